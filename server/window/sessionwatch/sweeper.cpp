#include <sys/stat.h>

#include <map>
#include <mutex>

#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/historytail.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

// What the sweeper last took into account per window: the session file's stamp and the
// history signature it broadcast or remembered. Entries live as long as the Manager.
struct SweepBook {
  std::mutex mu;
  std::map<std::string, std::string> stamp, sig;
};

bool anySubscriber(const Manager& m) {
  base::MutexLock l(m.mu);
  return !m.subs.empty();
}

}  // namespace

std::optional<std::string> sessionStampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(st.st_size);
}

void rememberSig(Manager& m, const std::string& windowId, const std::string& sig) {
  auto& book = m.slot<SweepBook>();
  std::lock_guard l(book.mu);
  book.sig[windowId] = sig;
}

bool pushIfSessionChanged(Manager& m, Window& w, const std::string& path) {
  auto stamp = sessionStampOf(path);
  if (!stamp || !anySubscriber(m)) return false;
  auto& book = m.slot<SweepBook>();
  std::string prev;
  {
    std::lock_guard l(book.mu);
    auto it = book.stamp.find(w.ID);
    if (it == book.stamp.end()) {
      // The first sight of a file sends nothing.
      book.stamp[w.ID] = *stamp;
      return false;
    }
    prev = it->second;
  }
  if (getState(w) == "running") {
    // The stamp stays, so the file is compared again once the window is idle.
    rememberSig(m, w.ID, protocol::HistorySig(history(w)));
    return false;
  }
  if (*stamp == prev) return false;
  auto t = readWindowTranscriptAt(m, w, path);
  if (t.events.empty() || !seedEvents(w, std::move(t.events))) return false;
  auto events = history(w);
  std::string sig = protocol::HistorySig(events), before;
  {
    std::lock_guard l(book.mu);
    book.stamp[w.ID] = *stamp;
    before = std::exchange(book.sig[w.ID], sig);
  }
  if (sig == before) return false;
  auto f = historyFrame(m, w.ID, events, sig, t.more);
  f.SkipIfSent = true;
  m.broadcast(f);
  return true;
}

void sweepSessions(Manager& m) {
  std::vector<std::shared_ptr<Window>> all;
  {
    base::MutexLock l(m.mu);
    if (m.subs.empty()) return;
    for (const auto& [id, w] : m.windows) all.push_back(w);
  }
  for (const auto& w : all) (void)pushIfSessionChanged(m, *w, windowSessionPath(m, *w));
}

void StartSessionWatch(Manager& m) {
  m.startTask([&m](const base::Context& ctx) {
    while (ctx.sleep_for(m.options().sessionWatchEvery)) sweepSessions(m);
  });
}

}  // namespace zvt::window
