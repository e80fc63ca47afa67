#include "server/window/lifecycle/options.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <set>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/window/core/settings.hpp"
#include "server/window/core/wraps.hpp"

namespace zvt::window {

namespace {

constexpr size_t kMaxWrapItems = 64;

protocol::Outbound errorFor(const std::string& windowId, std::string key) {
  protocol::Outbound f;
  f.type = "error";
  f.windowId = windowId;
  f.MsgKey = std::move(key);
  return f;
}

void saveAndTell(Manager& m) {
  m.persist();
  m.broadcastWindows();
}

}  // namespace

void SetWindowOpts(Manager& m, const std::string& windowId, std::string model, std::string effort,
                   std::string verbosity, std::string permMode) {
  auto w = m.get(windowId);
  if (!w) return;
  w->setOpts(std::move(model), std::move(effort), std::move(verbosity), std::move(permMode));
  saveAndTell(m);
}

void RenameWindow(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& title) {
  std::string t(base::trim_space(title));
  if (t.empty()) {
    reply(errorFor(windowId, "标题不能为空"));
    return;
  }
  auto w = m.get(windowId);
  if (!w) {
    reply(errorFor(windowId, "窗口不存在"));
    return;
  }
  w->setTitle(std::move(t));
  saveAndTell(m);
}

void SetPinned(Manager& m, const std::optional<bool>& pinned, const std::string& windowId) {
  if (!pinned) return;
  auto w = m.get(windowId);
  if (w && w->setPinned(*pinned, false)) saveAndTell(m);
}

void AdoptPins(Manager& m, const ReplyFn& reply, const std::vector<std::string>& windowIds,
               const std::string& reqId) {
  bool changed = false;
  for (const auto& id : windowIds) {
    if (auto w = m.get(id); w && w->setPinned(true, true)) changed = true;
  }
  if (changed) saveAndTell(m);
  protocol::Outbound f;
  f.type = "pinsAdopted";
  f.reqId = reqId;
  reply(f);
}

void ReorderWindows(Manager& m, const std::vector<std::string>& order) {
  {
    base::MutexLock l(m.mu);
    std::vector<std::string> next;
    std::set<std::string> placed;
    for (const auto& id : order) {
      if (m.windows.contains(id) && placed.insert(id).second) next.push_back(id);
    }
    for (const auto& id : m.order) {
      if (placed.insert(id).second) next.push_back(id);
    }
    m.order = std::move(next);
  }
  saveAndTell(m);
}

void SetWindowWrap(Manager& m, const std::string& windowId, bool override_, std::string prefix,
                   std::string suffix) {
  auto w = m.get(windowId);
  if (!w) return;
  w->setWrap(override_, prefix, suffix);
  saveAndTell(m);
  if (override_) learnWraps(m, {{prefix, suffix}});
}

std::vector<protocol::WrapItem> cleanWrapItems(std::vector<protocol::WrapItem> items) {
  if (items.size() > kMaxWrapItems) items.resize(kMaxWrapItems);
  std::vector<protocol::WrapItem> kept;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    if (it.prefix.empty() && it.suffix.empty() && it.title.empty()) continue;
    if (it.id.empty()) it.id = fmt::format("wi-{}", i + 1);
    kept.push_back(std::move(it));
  }
  return kept;
}

void SetWrapItems(Manager& m, std::vector<protocol::WrapItem> items) {
  auto kept = cleanWrapItems(std::move(items));
  {
    base::MutexLock l(m.mu);
    m.wrapItems = kept;
  }
  m.saveAppConfig();
  learnWraps(m, wrapPairsOf(kept));
}


void seedClaudeSettings(const Manager& m, const std::string& dir) {
  std::string folder = base::path_join(dir, ".claude");
  std::string file = base::path_join(folder, "settings.local.json");
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0) return;
  std::string content;
  std::string tmpl;
  {
    base::MutexLock l(m.mu);
    tmpl = m.settings;
  }
  if (!tmpl.empty()) content = base::read_placed(tmpl, base::kStateFileMax).value_or("");
  if (content.empty()) content = "{\n  \"permissions\": {\n    \"allow\": [],\n    \"deny\": []\n  }\n}\n";
  if (!base::make_dirs(folder, 0755)) return;
  (void)base::write_file_atomic(file, content, 0644);
}

}  // namespace zvt::window
