#include "server/providers/sessions.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace zvt::providers {

namespace json = boost::json;

namespace {
constexpr std::string_view kFile = "provider-sessions.json";
}

bool isProviderEngine(std::string_view engine) { return engine.size() >= 9 && engine.starts_with("provider-"); }

void ProviderSessions::load(const std::string& statePath) {
  base::MutexLock l(mu_);
  m_.clear();
  path_.clear();
  if (statePath.empty()) return;
  path_ = base::path_join(base::dir_name(statePath), kFile);
  auto text = base::read_placed(path_, base::kStateFileMax);
  if (!text || text->empty()) return;
  json::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) {
    base::logf("{}: unreadable ({}) — provider session badges start empty", kFile,
               ec ? ec.message() : std::string("not an object"));
    return;
  }
  for (const auto& [id, rec] : v.as_object()) {
    if (id.empty() || !rec.is_object()) continue;
    const auto* engine = rec.as_object().if_contains("engine");
    if (engine == nullptr || !engine->is_string() || !isProviderEngine(engine->get_string())) continue;
    Entry e;
    e.engine = std::string(engine->get_string());
    if (const auto* at = rec.as_object().if_contains("at"); at != nullptr && at->is_int64()) e.at = at->get_int64();
    m_[std::string(id)] = std::move(e);
  }
}

void ProviderSessions::note(const std::string& sessionId, const std::string& engine, int64_t now) {
  if (sessionId.empty()) return;
  base::MutexLock l(mu_);
  auto it = m_.find(sessionId);
  if (isProviderEngine(engine)) {
    if (it != m_.end() && it->second.engine == engine) return;
    m_[sessionId] = Entry{engine, now};
    pruneLocked();
    saveLocked();
    return;
  }
  // The session went on on an engine of its own.
  if (it == m_.end()) return;
  m_.erase(it);
  saveLocked();
}

std::string ProviderSessions::engineOf(const std::string& sessionId) const {
  base::MutexLock l(mu_);
  auto it = m_.find(sessionId);
  return it == m_.end() ? "" : it->second.engine;
}

std::set<std::string> ProviderSessions::engineIDs() const {
  base::MutexLock l(mu_);
  std::set<std::string> out;
  for (const auto& [id, e] : m_) out.insert(e.engine);
  return out;
}

size_t ProviderSessions::size() const {
  base::MutexLock l(mu_);
  return m_.size();
}

void ProviderSessions::pruneLocked() {
  if (m_.size() <= kMaxEntries) return;
  std::vector<std::pair<int64_t, std::string>> byAge;
  byAge.reserve(m_.size());
  for (const auto& [id, e] : m_) byAge.emplace_back(e.at, id);
  const size_t drop = m_.size() - kMaxEntries;
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop - 1), byAge.end());
  for (size_t i = 0; i < drop; ++i) m_.erase(byAge[i].second);
}

void ProviderSessions::saveLocked() {
  if (path_.empty()) return;
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  for (const auto& [id, e] : m_) {
    w.key(id);
    w.begin_object();
    w.field("engine", e.engine);
    w.field("at", e.at);
    w.end_object();
  }
  w.end_object();
  if (auto st = base::make_dirs(base::dir_name(path_), 0700); !st) {
    base::logf("{}: save failed: {}", kFile, st.error().message());
    return;
  }
  // Synced before and after the rename: an empty record after a crash would free a
  // removed provider's id for a new provider.
  if (auto st = base::write_file_atomic_as(path_, ".provider-sessions-XXXXXX.tmp", out, 0600); !st)
    base::logf("{}: save failed: {}", kFile, st.error().message());
}

}  // namespace zvt::providers
