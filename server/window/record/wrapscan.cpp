#include "server/window/record/wrapscan.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <ext/stdio_filebuf.h>

#include "base/file.hpp"
#include "server/window/core/settings.hpp"
#include "server/window/record/msglog.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

constexpr size_t kLedgerLineMax = 16u << 20;

bool serverCommandUid(std::string_view uid) { return uid.starts_with("cmd-"); }

std::string strOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

WrapPair wrapsFromClaim(std::string_view text, std::string_view claim) {
  if (text.empty() || claim.empty() || text == claim) return {};
  std::string head = std::string(text) + "\n\n";
  if (claim.starts_with(head)) return {"", std::string(claim.substr(head.size()))};
  std::string tail = "\n\n" + std::string(text);
  if (claim.ends_with(tail)) return {std::string(claim.substr(0, claim.size() - tail.size())), ""};
  std::string mid = tail + "\n\n";
  size_t at = claim.find(mid);
  if (at != std::string_view::npos && at > 0)
    return {std::string(claim.substr(0, at)), std::string(claim.substr(at + mid.size()))};
  return {};
}

std::vector<WrapPair> wrapsFromLedgerFile(const std::string& path) {
  std::vector<WrapPair> out;
  auto placed = base::open_placed(path);
  if (!placed) return out;
  __gnu_cxx::stdio_filebuf<char> inBuf(placed->fd.release(), std::ios::in | std::ios::binary);
  std::istream in(&inBuf);
  std::string line;
  while (true) {
    line.clear();
    // A line past 16 MiB ends the file: what was found so far stands.
    char c;
    bool any = false, tooLong = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= kLedgerLineMax) {
        tooLong = true;
        break;
      }
      line.push_back(c);
    }
    if (tooLong || !any) break;
    if (line.find("\"claim\"") == std::string::npos) continue;
    std::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.get_object();
    std::string claim = strOf(o, "claim");
    if (strOf(o, "kind") != "command" || claim.empty()) continue;
    auto pair = wrapsFromClaim(strOf(o, "text"), claim);
    if (!pair.first.empty() || !pair.second.empty()) out.push_back(std::move(pair));
  }
  return out;
}

void learnWrapsFromLedger(Manager& m, const std::string& windowId) {
  std::string path = msgLogPath(m.storePath, windowId);
  if (!path.empty()) learnWraps(m, wrapsFromLedgerFile(path));
}

void StartWrapHistoryScan(Manager& m) {
  {
    base::MutexLock l(m.mu);
    if (m.wrapHist && m.wrapHist->scanned) return;
  }
  if (m.storePath.empty()) return;
  m.startTask([&m](const base::Context&) { scanLedgersForWraps(m); });
}

void scanLedgersForWraps(Manager& m) {
  if (m.storePath.empty()) return;
  std::vector<std::string> files;
  std::error_code ec;
  std::string folder = base::path_join(base::dir_name(m.storePath), "transcripts");
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") files.push_back(it->path().string());
  std::sort(files.begin(), files.end());
  std::vector<WrapPair> pairs;
  for (const auto& f : files)
    for (auto& p : wrapsFromLedgerFile(f)) pairs.push_back(std::move(p));
  {
    base::MutexLock l(m.mu);
    for (const auto& [p, s] : pairs) (void)learnWrapLocked(m, p, s);
    if (!m.wrapHist) m.wrapHist.emplace();
    m.wrapHist->scanned = true;
  }
  (void)m.saveAppConfig();
}

std::vector<protocol::Event> displayCommands(Manager& m, const Window* w, std::vector<protocol::Event> events) {
  if (w == nullptr || events.empty()) return events;
  auto engineRecorded = [](const protocol::Event& e) { return e.kind == "command" && !serverCommandUid(e.uid); };
  if (std::none_of(events.begin(), events.end(), engineRecorded)) return events;
  auto [prefix, suffix] = effectiveWrap(m, *w);
  auto [prefixes, suffixes] = knownWrapsForStrip(m);
  std::map<std::string, std::string> shown;
  if (!msgLogPath(m.storePath, w->ID).empty()) {
    auto s = loadMsgLog(m, w->ID);
    base::MutexLock l(s->mu);
    for (const auto& e : events) {
      if (!engineRecorded(e)) continue;
      auto it = s->alias.find(e.uid);
      if (it != s->alias.end() && !it->second.text.empty()) shown[e.uid] = it->second.text;
    }
  }
  for (auto& e : events) {
    if (!engineRecorded(e)) continue;
    auto it = shown.find(e.uid);
    e.text = it != shown.end() ? it->second : stripWrapForDisplay(e.text, prefix, suffix, prefixes, suffixes);
  }
  return events;
}

}  // namespace zvt::window
