#include "server/window/core/wraps.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "server/window/core/settings.hpp"

namespace zvt::window {

namespace {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Texts the server adds for its own features, never a user's wrap.
constexpr std::string_view kNotWraps[] = {"【监工模式】", "<group", "[The user attached files; please read/view them]:",
                                          "ultracode", "`"};

std::vector<std::string> longestFirst(std::vector<std::string> v) {
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return v;
}

}  // namespace

bool wrapLearnable(std::string_view text) {
  if (base::trim_space(text).empty()) return false;
  size_t n = runeCount(text);
  if (n < 2 || n > 2000) return false;
  for (auto bad : kNotWraps)
    if (text.find(bad) != std::string_view::npos) return false;
  return true;
}

bool addWrapUnique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) != list.end()) return false;
  list.push_back(text);
  if (list.size() > kWrapHistoryMax) list.erase(list.begin(), list.end() - kWrapHistoryMax);
  return true;
}

bool learnWrapLocked(Manager& m, const std::string& prefix, const std::string& suffix) {
  if (!m.wrapHist) m.wrapHist.emplace();
  bool added = false;
  if (wrapLearnable(prefix)) added = addWrapUnique(m.wrapHist->prefixes, prefix) || added;
  if (wrapLearnable(suffix)) added = addWrapUnique(m.wrapHist->suffixes, suffix) || added;
  return added;
}

void learnWraps(Manager& m, const std::vector<WrapPair>& pairs) {
  bool added = false;
  {
    base::MutexLock l(m.mu);
    for (const auto& [p, s] : pairs) added = learnWrapLocked(m, p, s) || added;
  }
  if (added) (void)m.saveAppConfig();
}

std::vector<WrapPair> wrapPairsOf(const std::vector<protocol::WrapItem>& items) {
  std::vector<WrapPair> pairs;
  pairs.reserve(items.size() + 1);
  for (const auto& it : items) pairs.emplace_back(it.prefix, it.suffix);
  pairs.push_back(joinWrapItems(items));
  return pairs;
}

void learnCurrentWraps(Manager& m) {
  std::vector<WrapPair> pairs;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<protocol::WrapItem> items;
  {
    base::MutexLock l(m.mu);
    for (const auto& id : m.order)
      if (auto it = m.windows.find(id); it != m.windows.end()) windows.push_back(it->second);
    items = m.wrapItems;
  }
  for (const auto& w : windows) {
    Window::Wrap own = w->wrap();
    if (own.override_) pairs.emplace_back(own.prefix, own.suffix);
  }
  for (auto& p : wrapPairsOf(items)) pairs.push_back(std::move(p));
  base::MutexLock l(m.mu);
  for (const auto& [p, s] : pairs) (void)learnWrapLocked(m, p, s);
}

std::pair<std::vector<std::string>, std::vector<std::string>> knownWrapsForStrip(const Manager& m) {
  std::vector<std::string> p, s;
  {
    base::MutexLock l(m.mu);
    if (m.wrapHist) {
      p = m.wrapHist->prefixes;
      s = m.wrapHist->suffixes;
    }
  }
  return {longestFirst(std::move(p)), longestFirst(std::move(s))};
}

std::string stripWrapForDisplay(std::string_view text, const std::string& prefix, const std::string& suffix,
                                const std::vector<std::string>& prefixes, const std::vector<std::string>& suffixes) {
  std::string_view t = text;
  auto tryEnd = [&](const std::string& s) {
    if (s.empty()) return false;
    std::string mark = "\n\n" + s;
    if (mark.size() >= t.size() || !t.ends_with(mark)) return false;
    t.remove_suffix(mark.size());
    return true;
  };
  auto tryFront = [&](const std::string& p) {
    if (p.empty()) return false;
    std::string mark = p + "\n\n";
    if (mark.size() >= t.size() || !t.starts_with(mark)) return false;
    t.remove_prefix(mark.size());
    return true;
  };
  if (!tryEnd(suffix))
    for (const auto& s : suffixes)
      if (tryEnd(s)) break;
  if (!tryFront(prefix))
    for (const auto& p : prefixes)
      if (tryFront(p)) break;
  return std::string(t);
}

}  // namespace zvt::window
