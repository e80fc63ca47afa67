/*
 * Exercises listing, opening, deleting and paging of recorded sessions against real files beneath
 * a temporary HOME. Helpers write JSON lines in the Claude and Codex shapes and stamp chosen
 * modification times, since both the listing order and the two caches depend on them. Requests go
 * through the public functions with a reply callback whose frames are collected and compared. The
 * caches and the engine look-up belong to the process, so tests use fresh folders and the fixture
 * clears the look-up on its way out. The second half covers anchor matching, page bounds, tail
 * growth and eviction of parsed files.
 */
#include "server/window/git/run/gitrun.hpp"
#include "server/window/record/sessionlist.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/window/core/services.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using protocol::Event;
using protocol::Outbound;
using testutil::TempDir;

// HOME points at a temporary folder for the life of the object.
struct FakeHome {
  TempDir dir;
  // Holds the previous HOME, which the destructor puts back after the test body has finished.
  std::string saved;
  FakeHome() {
    if (const char* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  ~FakeHome() {
    ::setenv("HOME", saved.c_str(), 1);
    // The look-up is process-wide; left installed, a test's lambda would go on naming engines in
    // later tests.
    setSessionEngineLookup(nullptr);
  }
  std::string home() const { return dir.path(); }
  // Asking for the path also creates its project folder, so a caller can write the file at once.
  // The folder name is the escaped cwd: "/p" becomes "-p".
  std::string claudeFile(const std::string& cwd, const std::string& id) const {
    std::string d = home() + "/.claude/projects/" + escapeProjectDir(cwd);
    EXPECT_TRUE(base::make_dirs(d, 0755));
    return d + "/" + id + ".jsonl";
  }
  // Every rollout shares one day folder and one time stamp in its name, so what tells two apart is
  // the id at the end and the Codex home they lie in.
  std::string rollout(const std::string& codexHome, const std::string& id) const {
    std::string d = codexHome + "/sessions/2024/05/01";
    EXPECT_TRUE(base::make_dirs(d, 0755));
    return d + "/rollout-2024-05-01T10-00-00-" + id + ".jsonl";
  }
};

// The text, cwd and extra go into the JSON unescaped, so a caller must pass strings that are
// already valid there. The extra fields must begin with their own comma, as in ,"isMeta":true,
// because the line is built from open pieces.
std::string userLine(const std::string& text, const std::string& cwd = "", const std::string& extra = "") {
  std::string l = R"({"type":"user")";
  if (!cwd.empty()) l += R"(,"cwd":")" + cwd + "\"";
  l += extra;
  return l + R"(,"message":{"content":")" + text + "\"}}\n";
}

std::string metaLine(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
}

std::string codexMsg(const std::string& role, const std::string& text) {
  return R"({"type":"response_item","payload":{"type":"message","role":")" + role +
         R"(","content":[{"text":")" + text + "\"}]}}\n";
}

// Sets access and modification time alike. The nanosecond part lets a test change the stamp
// without changing its whole second.
void setMtime(const std::string& path, int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

void writeAt(const std::string& path, const std::string& text, int64_t mtime) {
  testutil::writeText(path, text);
  // The stamp has to follow the write, because writing sets the modification time to the present.
  setMtime(path, mtime);
}

// Gathers the replies in the order they come. The callback refers to the local vector, so this
// suits calls that reply before they return; a later reply would write into a dead object.
std::vector<Outbound> collect(const std::function<void(const ReplyFn&)>& call) {
  std::vector<Outbound> got;
  call([&](const Outbound& f) { got.push_back(f); });
  return got;
}

std::vector<std::string> idsOf(const Outbound& f) {
  std::vector<std::string> out;
  for (const auto& s : f.sessions) out.push_back(s.id);
  return out;
}

std::vector<std::string> textsOf(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.text);
  return out;
}

// The tests declare the store folder before the manager, so the manager is destroyed first and its
// folder is still there while it lives.
std::unique_ptr<Manager> newManager(const TempDir& store) {
  return NewManager(nullptr, "", store.path(), store.file("windows.json"), base::Context::Background());
}

TEST(SessionList, ClaudeAndCodexSessionsNewestFirst) {
  FakeHome h;
  TempDir store;
  auto m = newManager(store);
  m->accounts.setInstances({{.ID = "codex-2", .Kind = "codex", .AccountDir = "~/acc2"}});
  // Seeds the commit time for the folder directly, so no git repository is needed; it must come
  // back as gitUnix of the session whose cwd is /p.
  noteLastCommitUnix("/p", 777);

  // The files are written in a different order from their times, so the expected order c2 (4000),
  // new (3000), c1 (2000), old (1000), long (500) can come from sorting alone. The entries that
  // must be left out carry 5000, 6000 and 7000 and would head the list if they slipped in.
  writeAt(h.claudeFile("/p", "old"), userLine("first question", "/p"), 1000);
  // A slash command and a meta note come first; the title is the first real text.
  writeAt(h.claudeFile("/q", "new"),
          userLine("<command-name>/clear</command-name>", "/q") + userLine("meta", "", R"(,"isMeta":true)") +
              userLine("side", "", R"(,"isSidechain":true)") + userLine("  second question  "),
          3000);
  // 100 characters exceed the title limit, so the title must be the first 80 followed by "…".
  writeAt(h.claudeFile("/p", "long"), userLine(std::string(100, 'x'), "/p"), 500);
  // Neither line counts as something the user typed, so the file has no title and is left out.
  writeAt(h.claudeFile("/p", "none"), userLine("Caveat: system note", "/p") + userLine("<command-name>/x</command-name>"),
          5000);
  writeAt(h.home() + "/.claude/projects/stray.jsonl", userLine("not in a folder", "/p"), 6000);
  // A folder whose name ends in .jsonl must not be taken for a session file.
  EXPECT_TRUE(base::make_dirs(h.home() + "/.claude/projects/-p/dir.jsonl", 0755));

  writeAt(h.rollout(h.home() + "/.codex", "c1"), metaLine("c1", "/w") + codexMsg("user", "codex task"), 2000);
  writeAt(h.rollout(h.home() + "/acc2", "c2"),
          metaLine("c2", "/w2") + codexMsg("user", "<environment_context>x") + codexMsg("user", "account task"), 4000);
  // A rollout whose meta record has an empty id could not be opened again, so it must not be
  // listed.
  writeAt(h.rollout(h.home() + "/.codex", "noid"), metaLine("", "/w") + codexMsg("user", "lost"), 7000);

  // Answers for "old" alone; "new" must therefore show an empty engine, while the Codex entries
  // take theirs from the home they were found in.
  setSessionEngineLookup([](const std::string& id) { return id == "old" ? std::string("provider-x") : std::string(); });
  auto got = collect([&](const ReplyFn& r) { ListSessions(*m, r, "r1"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "sessionList");
  EXPECT_EQ(got[0].reqId, "r1");
  ASSERT_EQ(idsOf(got[0]), (std::vector<std::string>{"c2", "new", "c1", "old", "long"}));
  const auto& s = got[0].sessions;
  EXPECT_EQ(s[0].engine, "codex-2");
  EXPECT_EQ(s[0].title, "account task");
  EXPECT_EQ(s[0].dir, "/w2");
  EXPECT_EQ(s[0].modified, 4000);
  EXPECT_EQ(s[1].title, "second question");
  EXPECT_EQ(s[1].dir, "/q");
  EXPECT_EQ(s[1].engine, "");
  EXPECT_EQ(s[2].engine, "codex");
  EXPECT_EQ(s[3].engine, "provider-x");
  EXPECT_EQ(s[3].gitUnix, 777);
  EXPECT_EQ(s[4].title, std::string(80, 'x') + "…");

  // Without a projects folder nothing is listed.
  fs::remove_all(h.home() + "/.claude");
  // The Codex rollouts are still on disk here, so the empty answer shows that the Claude folder
  // decides for the whole listing.
  got = collect([&](const ReplyFn& r) { ListSessions(*m, r, "r2"); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "sessionList");
  EXPECT_EQ(got[0].reqId, "r2");
  EXPECT_TRUE(got[0].sessions.empty());
}

TEST(SessionList, SummaryCacheIsReusedAndPruned) {
  FakeHome h;
  TempDir store;
  auto m = newManager(store);
  const std::string path = h.claudeFile("/c", "s1");
  // The texts swapped in below match in length, "alpha one" with "alpha two" and later "Caveat:
  // ab" with "beta three" and "gamma four", so the size stays equal and the time stamp alone
  // decides between hit and miss.
  writeAt(path, userLine("alpha one", "/c"), 1000);
  EXPECT_EQ(summarizeSessionCached(path).info.title, "alpha one");

  // Same size and time: the cached summary stands, with the folder's commit time read anew.
  writeAt(path, userLine("alpha two", "/c"), 1000);
  noteLastCommitUnix("/c", 42);
  auto hit = summarizeSessionCached(path);
  EXPECT_EQ(hit.info.title, "alpha one");
  EXPECT_EQ(hit.info.gitUnix, 42);
  // The uncached call reads the file and sees the new text, which shows that the old title above
  // came from the cache.
  EXPECT_EQ(summarizeSession(path).info.title, "alpha two");
  setMtime(path, 1000, 5);  // a change below the second still counts
  EXPECT_EQ(summarizeSessionCached(path).info.title, "alpha two");

  // Files without a summary are cached too, and a listing keeps what it still sees.
  writeAt(path, userLine("Caveat: ab", "/c"), 2000);
  EXPECT_FALSE(summarizeSessionCached(path).ok);
  auto list = [&] { return collect([&](const ReplyFn& r) { ListSessions(*m, r, ""); }).at(0); };
  writeAt(path, userLine("beta three", "/c"), 2000);  // same size as the cached empty summary
  // The listing sees the file, so its cached failure survives the pruning and still hides the new
  // text.
  EXPECT_TRUE(list().sessions.empty());

  // Once the file is gone a listing forgets it, so the same stamp is read afresh.
  fs::remove(path);
  // This listing has to run while the file is missing: it prunes the entry. Without it the file
  // written next, with the same size and time, would hit the cached failure.
  EXPECT_TRUE(list().sessions.empty());
  writeAt(path, userLine("gamma four", "/c"), 2000);
  auto after = list();
  ASSERT_EQ(idsOf(after), std::vector<std::string>{"s1"});
  EXPECT_EQ(after.sessions[0].title, "gamma four");
  EXPECT_FALSE(summarizeSessionCached(h.home() + "/nothing.jsonl").ok);
}

TEST(SessionList, SummariesReadAFewLinesOnly) {
  FakeHome h;
  std::string filler;
  for (int i = 0; i < 79; ++i) filler += R"({"type":"progress"})" "\n";
  const std::string late = h.claudeFile("/l", "late");
  writeAt(late, R"({"type":"x","cwd":"/l"})" "\n" + filler + userLine("ask"), 10);
  EXPECT_FALSE(summarizeSession(late).ok) << "the title stands on line 81";
  const std::string ok = h.claudeFile("/l", "ok");
  writeAt(ok, R"({"type":"x","cwd":"/l"})" "\n" + filler.substr(0, filler.size() - 20) + userLine("ask"), 10);
  EXPECT_TRUE(summarizeSession(ok).ok) << "the title stands on line 80";

  // A Codex line beyond 8 MiB ends the reading.
  const std::string big = h.rollout(h.home() + "/.codex", "big");
  // The 9 MiB message stands before the user text, so the title is never reached. The 1 MiB
  // message written next is read past, and " hi " gives the trimmed title.
  writeAt(big, metaLine("big", "/b") + codexMsg("assistant", std::string(9 << 20, 'z')) + codexMsg("user", "hi"), 10);
  EXPECT_FALSE(summarizeCodexSession(big, "codex").ok);
  writeAt(big, metaLine("big", "/b") + codexMsg("assistant", std::string(1 << 20, 'z')) + codexMsg("user", " hi "), 10);
  // The engine is whatever the caller passes; the summary does not derive it from the path.
  auto s = summarizeCodexSession(big, "codex-9");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.info.title, "hi");
  EXPECT_EQ(s.info.engine, "codex-9");
}

TEST(SessionList, ConcurrentListingsGiveEqualAnswers) {
  FakeHome h;
  TempDir store;
  auto m = newManager(store);
  // The files are spread over three folders with rising times, so s29 is the newest whichever
  // folder is walked first.
  for (int i = 0; i < 30; ++i)
    writeAt(h.claudeFile("/d" + std::to_string(i % 3), "s" + std::to_string(i)),
            userLine("question " + std::to_string(i), "/d"), 1000 + i);
  // Each thread fills its own vector, and both are read after the joins, so the code under test is
  // what the threads share.
  std::vector<Outbound> a, b;
  std::thread t1([&] { a = collect([&](const ReplyFn& r) { ListSessions(*m, r, "a"); }); });
  std::thread t2([&] { b = collect([&](const ReplyFn& r) { ListSessions(*m, r, "b"); }); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].sessions.size(), 30u);
  EXPECT_EQ(a[0].sessions, b[0].sessions);
  EXPECT_EQ(a[0].sessions.front().id, "s29");
}

TEST(SessionList, OpenAndDelete) {
  FakeHome h;
  TempDir store;
  auto m = newManager(store);
  const std::string claude = h.claudeFile("/p", "cs");
  writeAt(claude, userLine("hello", "/p") + R"({"type":"assistant","message":{"content":"hi"}})" "\n", 1000);
  const std::string codex = h.rollout(h.home() + "/.codex", "cx");
  // A rollout without a user message has no title to offer, yet it can still be opened; it then
  // shows "(untitled)".
  writeAt(codex, metaLine("cx", "/w") + codexMsg("assistant", "only output"), 2000);

  auto open = collect([&](const ReplyFn& r) { OpenSession(*m, r, "o1", "cs"); });
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].type, "sessionTranscript");
  EXPECT_EQ(open[0].windowId, "cs");
  EXPECT_EQ(open[0].dir, "/p");
  EXPECT_EQ(open[0].title, "hello");
  EXPECT_EQ(textsOf(open[0].events), (std::vector<std::string>{"hello", "hi"}));
  open = collect([&](const ReplyFn& r) { OpenSession(*m, r, "o2", "cx"); });
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].title, "(untitled)");
  EXPECT_EQ(open[0].dir, "/w");
  EXPECT_EQ(textsOf(open[0].events), std::vector<std::string>{"only output"});

  // A folder of the projects root that links elsewhere, and file names holding separators:
  // none of them is reachable through a client's id.
  TempDir outside;
  writeAt(outside.file("evil.jsonl"), userLine("outside", "/o"), 10);
  // Through the link, "evil" does name an existing .jsonl one level below the projects root, so
  // only resolving the link reveals that it lies outside.
  fs::create_directory_symlink(outside.path(), h.home() + "/.claude/projects/link");
  writeAt(h.home() + "/.codex/sessions/2024/05/01/rollout-x-a\\b.jsonl", metaLine("a\\b", "/w") + codexMsg("user", "q"), 10);
  for (std::string id : {"evil", "a\\b", "../p/cs", "-p/cs", "", "nosuch"}) {
    // Each id is tried for opening first and then for deleting; both must give the same error with
    // an empty windowId, so the reply does not echo the id.
    for (int del = 0; del < 2; ++del) {
      auto got = collect([&](const ReplyFn& r) {
        if (del != 0)
          DeleteSession(*m, r, "d", id);
        else
          OpenSession(*m, r, "d", id);
      });
      ASSERT_EQ(got.size(), 1u) << id;
      EXPECT_EQ(got[0].type, "error") << id;
      EXPECT_EQ(got[0].MsgKey, "找不到会话") << id;
      EXPECT_EQ(got[0].reqId, "d");
      EXPECT_EQ(got[0].windowId, "");
    }
  }
  EXPECT_TRUE(fs::exists(outside.file("evil.jsonl")));
  // Taken away so that this rollout plays no part in the last listing, which is expected to be
  // empty.
  fs::remove(h.home() + "/.codex/sessions/2024/05/01/rollout-x-a\\b.jsonl");
  EXPECT_EQ(clientSessionFile(*m, "cs"), claude);

  // A session a window still resumes is not deleted.
  {
    // No process runs in this window; holding the session id is enough to block the deletion. The
    // inner block releases the mutex before DeleteSession is called.
    auto w = std::make_shared<Window>("w", "/p", "");
    w->claudeSession = "cs";
    base::MutexLock l(m->mu);
    m->windows["w"] = w;
    m->order.push_back("w");
  }
  auto kept = collect([&](const ReplyFn& r) { DeleteSession(*m, r, "d0", "cs"); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].MsgKey, "这个会话正被一个窗口使用,不能删除");
  EXPECT_TRUE(fs::exists(claude));
  {
    // With the window gone, the same id can be deleted, which shows that the window was the sole
    // obstacle.
    base::MutexLock l(m->mu);
    m->windows.clear();
    m->order.clear();
  }

  auto del = collect([&](const ReplyFn& r) { DeleteSession(*m, r, "d1", "cs"); });
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].type, "sessionList");
  EXPECT_EQ(del[0].reqId, "d1");
  EXPECT_FALSE(fs::exists(claude));
  EXPECT_TRUE(fs::exists(h.home() + "/.claude/projects/-p")) << "only the file itself goes";
  // It went to the trash, not away for good.
  bool trashed = false;
  // The file may land in the desktop trash beneath the fake HOME or in the store's own trash
  // folder; either counts.
  for (const auto& root : {h.home() + "/.local/share/Trash/files", store.file("trash")}) {
    std::error_code ec;
    // With the error code, a root that does not exist gives an empty iteration instead of
    // throwing. The search is for a part of the name, so additions made by the trash do not
    // matter.
    for (const auto& e : fs::directory_iterator(root, ec)) trashed = trashed || e.path().filename().string().find("cs.jsonl") != std::string::npos;
  }
  EXPECT_TRUE(trashed);
  del = collect([&](const ReplyFn& r) { DeleteSession(*m, r, "d2", "cx"); });
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].type, "sessionList");
  EXPECT_FALSE(fs::exists(codex));
  EXPECT_TRUE(del[0].sessions.empty()) << idsOf(del[0]).size();

  // Root may write to a folder regardless of its mode, so the failure cannot be provoked there.
  if (::geteuid() != 0) {
    const std::string locked = h.claudeFile("/r", "ro");
    // The file is written before its folder becomes read-only; mode 0500 then forbids taking an
    // entry out while the file stays readable.
    writeAt(locked, userLine("keep", "/r"), 10);
    ::chmod(base::dir_name(locked).c_str(), 0500);
    // The mode is restored before any assertion can leave the test, so the temporary folder can
    // still be emptied.
    auto fail = collect([&](const ReplyFn& r) { DeleteSession(*m, r, "d3", "ro"); });
    ::chmod(base::dir_name(locked).c_str(), 0755);
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fail[0].MsgKey, "删除失败:%s");
    EXPECT_EQ(fail[0].MsgArgs.size(), 1u);
    EXPECT_TRUE(fs::exists(locked));
  }
}

// --- older pages ---

std::vector<Event> numbered(size_t n, const std::string& kind = "output") {
  // Each text carries its own index, so an expected match position can be read straight from the
  // anchor.
  std::vector<Event> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].kind = kind;
    out[i].text = "e" + std::to_string(i);
  }
  return out;
}

// The previews run parallel to the events: entry i belongs to event i, as matchAnchors expects of
// its two lists.
std::vector<std::string> prefixesOf(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(anchorPreview(e.text));
  return out;
}

TEST(OlderPages, AnchorMatching) {
  auto evs = numbered(200);
  // 161 code points but 162 bytes, since "é" takes two. The preview ends after 120 code points,
  // that is 60 a, "é" and 59 b; a cut by bytes would stop one b earlier. The event itself gets two
  // leading spaces, which the preview must drop.
  const std::string longText = std::string(60, 'a') + "é" + std::string(100, 'b');
  evs[150].text = "  " + longText;
  // These two events stand for several queued messages merged into one: the anchors begin a later
  // line, not the event. They lie three events apart, within kLooseAnchorReach, so the match
  // starts at 120.
  evs[120].kind = "command";
  evs[120].text = "intro\nqueued one\nmore";
  evs[123].kind = "command";
  evs[123].text = "x\nqueued two";
  auto pre = prefixesOf(evs);
  // The reach is counted from the previous anchor's event: e10 to e15 is five events and matches,
  // e10 to e16 is six and fails. "ueued one" does occur in event 120, but in the middle of a line,
  // so it must not match.
  struct {
    const char* name;
    std::vector<std::string> anchors;
    int64_t want;
  } cases[] = {
      {"first three", {"e0", "e1", "e2"}, 0},
      {"middle run", {"e100", "e101"}, 100},
      {"cut preview", {firstRunes(longText, kPreviewRunes)}, 150},
      {"merged queued messages", {"queued one", "queued two"}, 120},
      {"loose through an exact first", {"e119", "e122"}, 119},
      {"later anchor too far", {"e10", "e16"}, -1},
      {"later anchor at the reach", {"e10", "e15"}, 10},
      {"not at a line start", {"ueued one"}, -1},
      {"nowhere", {"zzz"}, -1},
      {"none", {}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(matchAnchors(evs, pre, c.anchors), c.want) << c.name;
  EXPECT_EQ(matchAnchors({}, {}, {"e1"}), -1);
  // The newest exact run wins.
  auto twice = numbered(10);
  // Now e2, e3 stands at 2 and again at 8; the later run has to win, because a client's anchors
  // are more likely to mean the recent one.
  twice[8].text = "e2";
  twice[9].text = "e3";
  EXPECT_EQ(matchAnchors(twice, prefixesOf(twice), {"e2", "e3"}), 8);

  // An empty needle matches nothing, and a space after the line feed already counts as text, so
  // the needle must follow the feed directly.
  struct {
    const char* text;
    const char* needle;
    bool want;
  } lines[] = {{"abc", "abc", true}, {"xabc", "abc", false}, {"xabc\nabc", "abc", true},
               {"x\n abc", "abc", false}, {"abc", "", false}, {"", "a", false}};
  for (const auto& l : lines) EXPECT_EQ(containsAtLineStart(l.text, l.needle), l.want) << l.text << "/" << l.needle;
  // "é" counts as one code point, so the cut never splits its two bytes; a limit beyond the end
  // returns the whole text.
  EXPECT_EQ(firstRunes("héllo", 2), "hé");
  EXPECT_EQ(firstRunes("hé", 5), "hé");
}

struct PagingServer {
  FakeHome home;
  TempDir store;
  // Members are built in the order they are declared, so store has to stand above the manager made
  // from it; on destruction the manager goes first.
  std::unique_ptr<Manager> m = newManager(store);
  std::shared_ptr<Window> add(const std::string& id, const std::string& dir, const std::string& engine,
                              const std::string& session) {
    auto w = std::make_shared<Window>(id, dir, "");
    w->engine = engine;
    // The same field carries the session id for Codex windows too, as the Codex test below relies
    // on.
    w->claudeSession = session;
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
    return w;
  }
  // Even a window that does not exist must get exactly one page that repeats its id. at(0) throws
  // when no reply came, so a failed count does not lead to reading past the end.
  Outbound older(const std::string& win, std::vector<std::string> anchors, const std::string& anchor = "") {
    auto got = collect([&](const ReplyFn& r) { LoadOlder(*m, r, "q", win, anchor, anchors); });
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).type, "historyPage");
    EXPECT_EQ(got.at(0).reqId, "q");
    EXPECT_EQ(got.at(0).windowId, win);
    return got.at(0);
  }
};

// Half open: range(60, 100, "t") gives t60 to t99.
std::vector<std::string> range(int from, int to, const char* prefix) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(OlderPages, ClaudeWindow) {
  PagingServer s;
  std::string text;
  for (int i = 0; i < 150; ++i)
    text += R"({"type":"assistant","uuid":"u)" + std::to_string(i) + R"(","message":{"content":"t)" +
            std::to_string(i) + "\"}}\n";
  testutil::writeText(s.home.claudeFile("/proj", "sess"), text);
  s.add("w1", "/proj", "", "sess");

  auto p = s.older("w1", {"t100", "t101"});
  // The page stops just before the first anchor: 100 - 40 = 60, so t60 to t99 are sent, and the 60
  // events before them set truncated.
  EXPECT_EQ(textsOf(p.events), range(60, 100, "t"));
  EXPECT_EQ(p.events.front().uid, "u60");
  EXPECT_TRUE(p.truncated);
  // The anchors match at event 0, so there is nothing older to send or to promise.
  p = s.older("w1", {"t0", "t1", "t2"});
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.truncated);
  // The fallback anchor is trimmed before matching, and " t50 " then gives the 40 events before
  // index 50.
  p = s.older("w1", {"  ", "\n"}, " t50 ");  // blank anchors fall back to the payload
  EXPECT_EQ(textsOf(p.events), range(10, 50, "t"));
  // With no usable anchor at all the page is the newest 40 events, 110 to 149.
  p = s.older("w1", {"  "}, "");
  EXPECT_EQ(textsOf(p.events), range(110, 150, "t"));
  EXPECT_TRUE(p.truncated);
  // Fewer than 40 events remain, so the page holds just those 20 and nothing lies before it.
  p = s.older("w1", {"t20"});
  EXPECT_EQ(textsOf(p.events), range(0, 20, "t"));
  EXPECT_FALSE(p.truncated);
  p = s.older("w1", {"missing"});
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.truncated) << "150 events are the whole file";

  // An unknown window and one without a session both get an empty page, not an error.
  p = s.older("nosuch", {"t1"});
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.truncated);
  s.add("w2", "/proj", "", "");  // no session yet
  p = s.older("w2", {});
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.truncated);
}

TEST(OlderPages, CodexWindowAndTheFullList) {
  PagingServer s;
  const std::string path = s.home.rollout(s.home.home() + "/.codex", "cw");
  auto write = [&](int n) {
    std::string text = metaLine("cw", "/w");
    // Even numbers come from the user and odd ones from the assistant, so the kind of an event can
    // be told from its number.
    for (int i = 0; i < n; ++i) text += codexMsg(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i));
    testutil::writeText(path, text);
  };
  s.add("cx", "/w", "codex", "cw");
  write(1600);
  auto all = windowSessionEvents(*s.m, *s.m->get("cx"));
  ASSERT_EQ(all->events.size(), kPagedEvents);
  // The last 1500 of 1600 begin at 1600 - 1500 = 100. m100 is even, so it is a user message and
  // arrives as a "command".
  EXPECT_EQ(all->events.front().text, "m100");
  EXPECT_EQ(all->events.front().kind, "command");
  auto p = s.older("cx", {"m1000"});
  EXPECT_EQ(textsOf(p.events), range(960, 1000, "m"));
  EXPECT_TRUE(p.truncated);
  p = s.older("cx", {"nowhere"});
  EXPECT_TRUE(p.events.empty());
  EXPECT_TRUE(p.truncated) << "1500 events may have older ones before them";
  // One event below kPagedEvents: the list was not cut, so a failed match no longer suggests that
  // older events exist.
  write(1499);
  p = s.older("cx", {"nowhere"});
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.truncated);
}

TEST(OlderPages, AcpWindowPagesItsChatLog) {
  PagingServer s;
  s.add("g1", "/g", "gemini", "");
  std::vector<Event> evs = numbered(60, "command");
  // Distinct times make the round trip through the log visible: the page before e50 begins at e10,
  // whose time must be 1010.
  for (size_t i = 0; i < evs.size(); ++i) evs[i].ts = 1000 + static_cast<int64_t>(i);
  // This window has no session id, so its events can come only from the chat log stored under its
  // window id.
  appendChatLog(chatLogPath(*s.m, "g1"), evs);
  auto p = s.older("g1", {"e50", "e51"});
  EXPECT_EQ(textsOf(p.events), range(10, 50, "e"));
  EXPECT_EQ(p.events.front().ts, 1010);
  EXPECT_TRUE(p.truncated);
  p = s.older("g1", {"e5"});
  EXPECT_EQ(textsOf(p.events), range(0, 5, "e"));
  EXPECT_FALSE(p.truncated);
}

TEST(OlderPages, AdaptiveTailAndEventCache) {
  FakeHome h;
  const std::string path = h.claudeFile("/a", "big");
  std::string text;
  for (int i = 0; i < 100; ++i) text += R"({"type":"assistant","message":{"content":"x)" + std::to_string(i) + "\"}}\n";
  testutil::writeText(path, text);
  const int64_t line = 50;  // the lines of x10 to x99 are 49 bytes
  // With 49-byte lines a first tail of 1000 bytes holds 20 whole lines, enough for 10. From 100
  // bytes the tail grows to 400, 1600 and 6400, past the 4890 bytes of the file, and gives all
  // 100. Capped at 1600 it holds 32 whole lines, and the piece of a line at its front yields no
  // event.
  struct {
    const char* name;
    int64_t start, max;
    size_t want, count;
  } cases[] = {
      {"the first tail is enough", 20 * line, 1 << 20, 10, 10},
      {"grows until the whole file is read", 2 * line, 1 << 20, 1000, 100},
      {"stops at the largest tail", 2 * line, 32 * line, 1000, 32},
  };
  for (const auto& c : cases) {
    auto evs = readSessionEventsAdaptive(path, c.start, c.max, c.want);
    EXPECT_EQ(evs.size(), c.count) << c.name;
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(evs.empty()) << c.name;
    EXPECT_EQ(evs.back().text, "x99") << c.name;
  }

  // A hit needs the same size and time; four files stay parsed, the least recently used
  // goes when a fifth comes.
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(h.claudeFile("/a", "f" + std::to_string(i)));
    writeAt(files.back(), R"({"type":"user","message":{"content":"v1"}})" "\n", 100);
  }
  auto first = cachedSessionEvents(files[0]);
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->prefixes, std::vector<std::string>{"v1"});
  // f1 to f3 fill the remaining places. Asking for f0 again next makes it the most recently used,
  // which leaves f1 as the oldest when f4 arrives.
  for (int i = 1; i < 4; ++i) cachedSessionEvents(files[i]);
  EXPECT_EQ(cachedSessionEvents(files[0]), first) << "the same parsed list is shared";
  cachedSessionEvents(files[4]);  // evicts f1, the least recently used
  // "v1" and "v2" have the same length and the stamp stays 100, so a file still cached must go on
  // showing v1; seeing v2 proves that it was evicted and parsed again.
  for (const auto& f : files) writeAt(f, R"({"type":"user","message":{"content":"v2"}})" "\n", 100);
  EXPECT_EQ(cachedSessionEvents(files[0])->events.at(0).text, "v1");
  EXPECT_EQ(cachedSessionEvents(files[1])->events.at(0).text, "v2");
  // A new time alone, with the size unchanged, is enough to make the cached list stale.
  setMtime(files[0], 101);
  EXPECT_EQ(cachedSessionEvents(files[0])->events.at(0).text, "v2");
  // A file that does not exist yields an empty list, not a null pointer, so callers can
  // dereference the result unchecked.
  EXPECT_TRUE(cachedSessionEvents(h.home() + "/none.jsonl")->events.empty());
}

}  // namespace
}  // namespace zvt::window
