// Leftover checklists: archived into their window's conversation, or deleted once a week
// old when their window is gone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "server/window/checklist/checklist.hpp"
#include "server/window/checklist/supervisor.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// What one directory entry looked like when it was listed. hasTime stays false when the stat
// failed, and mtime then holds the clock's epoch, so read mtime only after checking hasTime.
struct entry {
  std::string name;
  bool isDir = false;
  bool hasTime = false;
  std::chrono::system_clock::time_point mtime;
};

// The entries of dir/.quorrel, read without following a linked .quorrel; none when it
// cannot be opened.
std::optional<std::vector<entry>> listQuorrel(const std::string& dir) {
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  base::Fd topFd(top);
  auto sub = base::open_at_nofollow(topFd.get(), ".quorrel", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!sub) return std::nullopt;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; sub keeps its own for the fstatat calls in the loop.
  int fd = ::dup(sub->get());
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<entry> out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entry en{name};
    struct stat st{};
    // Looks at a link itself, not at its target, so a link to a folder does not count as a folder
    // here.
    if (::fstatat(sub->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      en.isDir = S_ISDIR(st.st_mode);
      en.hasTime = true;
      en.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    }
    out.push_back(std::move(en));
  }
  ::closedir(d);
  return out;
}

int64_t turnsOf(Window& w) {
  base::MutexLock l(w.mu);
  return w.totalTurns;
}

}  // namespace

// Parsing has to come before clearing, because clearing deletes the file. A file without items is
// removed with nothing written to the conversation.
void archiveChecklist(Manager& m, Window& w, const std::string& path) {
  checklistDetail d = parseChecklistDetail(path);
  if (!d.items.empty())
    supTranscribeChecklist(m, w, supT(w, "👁 遗留的清单已归档(%d/%d)", {d.done, d.total}), d.items);
  supClearChecklist(path);
}

int sweepStaleChecklists(Manager& m, std::chrono::system_clock::time_point now) {
  std::map<std::string, std::vector<std::shared_ptr<Window>>> byDir;
  {
    // m.mu covers only the copying; the shared pointers keep the windows alive during the file
    // work that follows.
    base::MutexLock l(m.mu);
    for (const auto& [id, w] : m.windows)
      if (!w->Dir.empty()) byDir[w->Dir].push_back(w);
  }
  static const RE2 perWindow(R"re(^checklist-([a-z0-9]{1,8})\.md$)re");
  int count = 0;
  for (auto& [dir, wins] : byDir) {
    auto entries = listQuorrel(dir);
    if (!entries) continue;
    struct ranked {
      std::shared_ptr<Window> w;
      bool on;
      int64_t turns;
    };
    // Flag and turn count are copied first so the comparison sees fixed values during the sort.
    // Supervised windows lead, then more turns, then the smaller ID: a supervised window with 3
    // turns precedes an unsupervised one with 90.
    std::vector<ranked> order;
    for (auto& w : wins) order.push_back({w, w->superviseOn(), turnsOf(*w)});
    std::sort(order.begin(), order.end(), [](const ranked& a, const ranked& b) {
      if (a.on != b.on) return a.on;
      if (a.turns != b.turns) return a.turns > b.turns;
      return a.w->ID < b.w->ID;
    });
    std::map<std::string, std::shared_ptr<Window>> byShort;
    bool anyRunning = false;
    for (auto& r : order) {
      byShort[supShortID(r.w->ID)] = r.w;
      if (getState(*r.w) == "running") anyRunning = true;
    }
    const std::string base = dir + "/.quorrel/";
    for (const auto& e : *entries) {
      if (e.isDir) continue;
      // This name carries no window id, so the first window in the ranking receives it, and the
      // file waits for a later sweep while any window of the folder runs.
      if (e.name == "checklist.md") {
        if (anyRunning) continue;
        archiveChecklist(m, *order.front().w, base + e.name);
        count++;
        continue;
      }
      std::string sid;
      if (!RE2::FullMatch(e.name, perWindow, &sid)) continue;
      if (auto it = byShort.find(sid); it != byShort.end()) {
        Window& w = *it->second;
        if (w.superviseOn() || w.supState().active || getState(w) == "running") continue;
        archiveChecklist(m, w, base + e.name);
        count++;
        continue;
      }
      // Without the hasTime test, an entry whose stat failed would look decades old and be deleted
      // at once. An age of exactly 168 hours already qualifies.
      if (e.hasTime && now - e.mtime >= std::chrono::hours(24 * 7)) {
        supClearChecklist(base + e.name);
        count++;
      }
    }
  }
  if (count > 0) m.persist();
  return count;
}

// Runs until sleep_for returns false, be it before the first sweep or between two sweeps.
void checklistJanitor(Manager& m, const base::Context& ctx) {
  if (!ctx.sleep_for(supClocks().janitorFirst)) return;
  for (;;) {
    int n = sweepStaleChecklists(m, std::chrono::system_clock::now());
    if (n > 0) base::logf("checklist janitor: cleared {} stale checklist file(s)", n);
    if (!ctx.sleep_for(supClocks().janitorEvery)) return;
  }
}

}  // namespace zvt::window
