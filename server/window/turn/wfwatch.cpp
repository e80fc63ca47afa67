#include "server/window/turn/wfwatch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.hpp"
#include "base/mutex.hpp"
#include "base/sched.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/binding.hpp"

namespace zvt::window {

namespace {

namespace fs = std::filesystem;
using executor::AgentEvent;
using Clock = std::chrono::system_clock;

constexpr size_t kDirScansMax = 512;
constexpr size_t kDirScansKeep = 256;

// What one scan of a run folder found, so a settled folder is not listed every second.
struct dirScan {
  FileTime dirMod, newest;
};

struct DirScans {
  base::Mutex mu;
  std::map<std::string, dirScan> byDir GUARDED_BY(mu);
};

// The engine's cache is shared by every window's watcher: it holds only file times.
DirScans& wfDirScans() {
  static auto* s = new DirScans();
  return *s;
}

// The windows whose tail runs.
struct WfTails {
  base::Mutex mu;
  std::set<std::string> ids GUARDED_BY(mu);
};

int64_t unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The entries of a folder whose names pass keep, in lexical order.
std::vector<std::string> listNames(const std::string& dir, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (keep(n)) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string statusOf(const std::vector<wfAgentState>& entries, const std::string& agentID) {
  for (const auto& e : entries)
    if (e.agentID == agentID) return e.status;
  return "";
}

void sendTailUpdate(Manager& m, Window& w, const wfCarry& c, const std::string& status, int64_t tokens,
                    const std::string& summary) {
  protocol::AgentUpdate u;
  std::string group = base::base_name(c.dir);
  u.id = "wf:" + group + ":" + c.agentID;
  u.status = status;
  u.description = c.label;
  u.summary = summary;
  u.tokens = tokens;
  u.group = group;
  u.groupName = c.gname;
  u.groupStartMs = c.gstart;
  recordAgent(w, u);
  protocol::Outbound f;
  f.type = "agent";
  f.windowId = w.ID;
  f.agent = u;
  m.broadcast(f);
}

void runTail(Manager& m, const std::shared_ptr<Window>& w, const std::string& locale, std::vector<wfCarry> carries) {
  const auto& st = workflowSettings();
  std::map<std::string, std::vector<wfCarry>> groups;
  for (auto& c : carries) groups[c.dir].push_back(std::move(c));
  for (bool first = true; !groups.empty(); first = false) {
    if (!first && !m.baseCtx.sleep_for(st.scan)) return;
    if (m.baseCtx.done()) return;
    if (w->realTurnRunning()) {
      // The new turn's watcher takes over what still runs; report only what ended.
      for (const auto& [dir, list] : groups) {
        auto entries = readWorkflowJournal(base::path_join(dir, "journal.jsonl"));
        for (const auto& c : list) {
          std::string status = statusOf(entries, c.agentID);
          if (status != "done" && status != "error") continue;
          auto [out, in] = readAgentTokens(dir, c.agentID);
          sendTailUpdate(m, *w, c, status, std::max(out, c.tokens), "");
        }
      }
      return;
    }
    for (auto g = groups.begin(); g != groups.end();) {
      const std::string& dir = g->first;
      const std::string journal = base::path_join(dir, "journal.jsonl");
      auto entries = readWorkflowJournal(journal);
      FileTime journalMod = statMod(journal);
      auto& list = g->second;
      for (auto c = list.begin(); c != list.end();) {
        auto [out, in] = readAgentTokens(dir, c->agentID);
        if (out >= c->tokens) {
          c->tokens = out;
          c->in = in;
        }
        FileTime last = agentLastActivity(dir, c->agentID, journalMod);
        // A run folder that is gone can never say more: the agent ended without a result.
        bool gone = journalMod == FileTime{} && statMod(agentFile(dir, c->agentID)) == FileTime{};
        bool quiet = gone || (last != FileTime{} && Clock::now() - last > st.quiet);
        std::string status = statusOf(entries, c->agentID);
        if (status == "error") {
          sendTailUpdate(m, *w, *c, "error", c->tokens, i18n::T(locale, "子任务失败"));
        } else if (status == "done") {
          sendTailUpdate(m, *w, *c, "done", c->tokens, "");
        } else if (!quiet) {
          if (first || c->tokens > 0) sendTailUpdate(m, *w, *c, "running", c->tokens, "");
          ++c;
          continue;
        } else {
          sendTailUpdate(m, *w, *c, "error", c->tokens, i18n::T(locale, "回合结束,未返回结果"));
        }
        c = list.erase(c);
      }
      g = list.empty() ? groups.erase(g) : std::next(g);
    }
  }
}

// The watcher's memory of one sub-agent.
struct Seen {
  std::string status, label;
  int64_t tokens = 0, in = 0;
  bool reported = false;
};

struct RunSeen {
  std::string name;
  int64_t firstSeen = 0;
  int numbered = 0;
};

}  // namespace

WorkflowSettings& workflowSettings() {
  static WorkflowSettings s;
  return s;
}

FileTime statMod(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FileTime dirLastActivity(const std::string& dir) {
  FileTime dirMod = statMod(dir);
  FileTime journal = statMod(base::path_join(dir, "journal.jsonl"));
  auto& cache = wfDirScans();
  {
    base::MutexLock l(cache.mu);
    auto it = cache.byDir.find(dir);
    if (it != cache.byDir.end() && it->second.dirMod == dirMod &&
        Clock::now() - it->second.newest > workflowSettings().settledDir)
      return std::max(it->second.newest, journal);
  }
  FileTime newest{};
  for (const auto& n : listNames(dir, [](const std::string& n) { return n.starts_with("agent-") && n.ends_with(".jsonl"); }))
    newest = std::max(newest, statMod(base::path_join(dir, n)));
  {
    base::MutexLock l(cache.mu);
    cache.byDir[dir] = {dirMod, newest};
    if (cache.byDir.size() > kDirScansMax) {
      for (auto it = cache.byDir.begin(); it != cache.byDir.end() && cache.byDir.size() > kDirScansKeep;)
        it = it->first == dir ? std::next(it) : cache.byDir.erase(it);
    }
  }
  return std::max(newest, journal);
}

std::vector<std::string> findActiveWorkflowDirs(const std::string& home, const std::string& sessionID, FileTime since) {
  // The id names a folder: the engine's ids are checked like window ids and matched as they are.
  if (!sessionID.empty() && !safeWindowId(sessionID)) return {};
  const std::string root = base::path_join(home, ".claude/projects");
  auto any = [](const std::string& n) { return n != "." && n != ".."; };
  std::vector<std::string> runs;
  for (const auto& project : listNames(root, any)) {
    std::string pdir = base::path_join(root, project);
    std::vector<std::string> sessions;
    if (sessionID.empty()) {
      sessions = listNames(pdir, any);
    } else {
      sessions = {sessionID};
    }
    for (const auto& s : sessions) {
      std::string wdir = base::path_join(base::path_join(pdir, s), "subagents/workflows");
      for (const auto& run : listNames(wdir, [](const std::string& n) { return n.starts_with("wf_"); })) {
        std::string p = base::path_join(wdir, run);
        if (isDir(p)) runs.push_back(std::move(p));
      }
    }
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::string> out;
  const FileTime from = since - workflowSettings().activeSlack;
  for (auto& p : runs) {
    FileTime t = dirLastActivity(p);
    if (t != FileTime{} && t >= from) out.push_back(std::move(p));
  }
  return out;
}

std::string workflowName(const std::string& dir) {
  std::string session = base::dir_name(base::dir_name(base::dir_name(dir)));
  std::string suffix = "-" + base::base_name(dir) + ".js";
  auto names = listNames(base::path_join(session, "workflows/scripts"),
                         [&](const std::string& n) { return n.size() > suffix.size() && n.ends_with(suffix); });
  if (names.empty()) return "";
  return names.front().substr(0, names.front().size() - suffix.size());
}

FileTime agentLastActivity(const std::string& dir, const std::string& agentID, FileTime journalMod) {
  FileTime t = statMod(agentFile(dir, agentID));
  return t > journalMod ? t : journalMod;
}

namespace {

// A context's done callback, held where it cannot be moved.
struct DoneHook {
  base::Context::Callback cb;
  DoneHook(const base::Context& ctx, std::function<void()> fn) : cb(ctx.on_done(std::move(fn))) {}
};

// The watch of one turn, stepped on the shared timers; its last step lets it go.
struct WfWatch {
  Manager& m;
  base::Context turnCtx;
  std::shared_ptr<Window> w;
  std::string sessionID, locale, home;
  std::function<void(const AgentEvent&)> onAgent;
  std::function<void()> finished;
  FileTime start = Clock::now();
  std::map<std::string, Seen> seen;  // run folder + NUL + agent id
  std::map<std::string, RunSeen> runs;
  base::Scheduled task;
  std::unique_ptr<DoneHook> onDone;  // declared after task, so it goes first

  WfWatch(Manager& m, base::Context ctx) : m(m), turnCtx(std::move(ctx)) {}

  void scan() {
    std::string sid = session(*w);
    if (sid.empty()) sid = sessionID;
    for (const auto& dir : findActiveWorkflowDirs(home, sid, start)) {
      auto& run = runs[dir];
      if (run.firstSeen == 0) {
        run.name = workflowName(dir);
        run.firstSeen = unixNowMs();
      }
      const std::string group = base::base_name(dir);
      for (const auto& e : readWorkflowJournal(base::path_join(dir, "journal.jsonl"))) {
        auto& s = seen[dir + std::string(1, '\0') + e.agentID];
        int64_t out = s.tokens, in = s.in;
        if (e.status == "running" || s.status != "done") std::tie(out, in) = readAgentTokens(dir, e.agentID);
        if (e.status == s.status && s.tokens >= out) continue;
        s.status = e.status;
        s.tokens = out;
        s.in = in;
        if (!s.reported) {
          s.reported = true;
          s.label = workflowAgentLabel(dir, e.agentID, ++run.numbered);
        }
        AgentEvent ev;
        ev.ID = "wf:" + group + ":" + e.agentID;
        ev.Status = s.status;
        ev.Description = s.label;
        ev.Tokens = s.tokens;
        ev.InputTokens = s.in;
        ev.Group = group;
        ev.GroupName = run.name;
        ev.GroupStartMs = run.firstSeen;
        onAgent(ev);
      }
    }
  }

  // One scan a period while the turn runs, and one more when it has ended.
  void step() {
    if (!turnCtx.done()) {
      scan();
      task.after(workflowSettings().scan);
      return;
    }
    scan();
    std::vector<wfCarry> carries;
    for (const auto& [key, s] : seen) {
      if (s.status != "running") continue;
      auto nul = key.find('\0');
      wfCarry c;
      c.dir = key.substr(0, nul);
      c.agentID = key.substr(nul + 1);
      c.label = s.label;
      const auto& run = runs[c.dir];
      c.gname = run.name;
      c.gstart = run.firstSeen;
      c.tokens = s.tokens;
      c.in = s.in;
      carries.push_back(std::move(c));
    }
    if (!carries.empty()) continueWorkflowTail(m, w, locale, std::move(carries));
    task.stop();
    if (finished) finished();
  }
};

}  // namespace

void startWorkflowWatch(Manager& m, const base::Context& turnCtx, const std::shared_ptr<Window>& w,
                        const std::string& sessionID, const std::string& locale,
                        std::function<void(const AgentEvent&)> onAgent, std::function<void()> finished) {
  std::string home = base::home_dir();
  if (!onAgent || !w || home.empty()) {
    if (finished) finished();
    return;
  }
  auto watch = std::make_shared<WfWatch>(m, turnCtx);
  watch->w = w;
  watch->sessionID = sessionID;
  watch->locale = locale;
  watch->home = std::move(home);
  watch->onAgent = std::move(onAgent);
  watch->finished = std::move(finished);
  WfWatch* raw = watch.get();
  // The task holds the watch until its last step; `watch` holds it until this set-up ends.
  raw->task = base::Scheduler::shared().make([watch] { watch->step(); });
  raw->task.after(workflowSettings().scan);
  raw->onDone = std::make_unique<DoneHook>(raw->turnCtx, [raw] { raw->task.at(std::chrono::steady_clock::now()); });
}

void continueWorkflowTail(Manager& m, const std::shared_ptr<Window>& w, const std::string& locale,
                          std::vector<wfCarry> carries) {
  if (!w || carries.empty()) return;
  auto& tails = m.slot<WfTails>();
  {
    base::MutexLock l(tails.mu);
    if (!tails.ids.insert(w->ID).second) return;
  }
  m.runDetached([&m, w, locale, carries = std::move(carries)]() mutable {
    runTail(m, w, locale, std::move(carries));
    auto& t = m.slot<WfTails>();
    base::MutexLock l(t.mu);
    t.ids.erase(w->ID);
  });
}

}  // namespace zvt::window
