// Window ids, the trash, quick folders, closing, replacing and opening windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/core/winid.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/lifecycle/quickdir.hpp"
#include "server/window/lifecycle/replace.hpp"
#include "server/window/record/carry.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Points HOME (and the freedesktop data folder) at a temporary folder for one test.
class FakeHome {
 public:
  // getenv returns a pointer into the environment, which setenv may invalidate, so the old values
  // are copied into strings before HOME is changed.
  FakeHome() {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    // XDG_DATA_HOME takes precedence over ~/.local/share in the freedesktop rules. It has to be
    // unset, or a value from the developer's shell would lead the trash out of the temporary
    // folder.
    if (const char* x = std::getenv("XDG_DATA_HOME")) oldData_ = x;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  // The body runs before dir_ is destroyed, so a saved HOME is back in place before the temporary
  // folder goes. With no saved XDG_DATA_HOME there is nothing to undo, because the constructor
  // left it unset.
  ~FakeHome() {
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    if (oldData_) ::setenv("XDG_DATA_HOME", oldData_->c_str(), 1);
  }
  std::string path(const std::string& rel) const { return dir_.file(rel); }

 private:
  TempDir dir_;
  std::optional<std::string> oldHome_, oldData_;
};

// Builds a time point from local wall-clock fields, so the names expected below hold in whatever
// time zone the test runs. tm counts years from 1900 and months from 0: 2026 and 3 are stored as
// 126 and 2.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out for itself whether daylight saving applies on that
  // date; 0 would shift summer times by an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Ids end up in file names such as state/chatlogs/a.jsonl. One dot is allowed, but two in a row
// are refused even inside a name, as are both kinds of slash, control characters, DEL and the
// empty id. The length limit is inclusive: kMaxWindowIdBytes passes and one byte more fails.
TEST(WindowId, RefusesWhatCouldEscapeAFileName) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"w-1", true},
      {"3f2a9c1e-7b7d-4c1e-9a53-0c5d2b7e1f00", true},
      {"a.b", true},
      {"", false},
      {std::string(kMaxWindowIdBytes, 'a'), true},
      {std::string(kMaxWindowIdBytes + 1, 'a'), false},
      {"a/b", false},
      {"a\\b", false},
      {"..", false},
      {"x..y", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeWindowId(c.id), c.ok) << c.id;
}

// Covers the fallback chain from its end: with no system trash the item goes to the folder passed
// in, and with no such folder either the move fails.
TEST(Trash, OwnTrashGetsStampedNameAndNoteWhenNoSystemTrash) {
  FakeHome home;  // has no .local/share/Trash
  TempDir d;
  std::string file = d.file("notes.md");
  testutil::writeText(file, "x");
  auto when = localTime(2026, 3, 7, 14, 3, 9);
  auto moved = moveToTrash(file, d.file("trash"), when);
  ASSERT_TRUE(moved) << moved.error().message();
  // The stamp is the local time as date, dash, time: 2026-03-07 14:03:09 becomes 20260307-140309,
  // followed by the original name.
  EXPECT_EQ(*moved, d.file("trash/20260307-140309-notes.md"));
  EXPECT_FALSE(fs::exists(file));
  // The note beside the item holds its original full path and a newline, which is what tells a
  // user where to put it back.
  EXPECT_EQ(base::read_file(*moved + ".from.txt").value_or(""), file + "\n");
  // The trash folder is created on demand, readable by its owner only.
  EXPECT_EQ(testutil::fileMode(d.file("trash")), 0700u);

  // The same name in the same second goes beside it.
  testutil::writeText(file, "y");
  // Same file name and same second give the same stamped name, so the time is added once more
  // before the extension, and the item already in the trash is not overwritten.
  auto again = moveToTrash(file, d.file("trash"), when);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, d.file("trash/20260307-140309-notes 140309.md"));

  testutil::writeText(file, "z");
  // An empty trash path means there is no own trash. The error must come back with the source file
  // untouched.
  auto nowhere = moveToTrash(file, "", when);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "没有地方放(系统废纸篓放不进去,也没有电脑端的回收站)");
  EXPECT_TRUE(fs::exists(file)) << "an item with nowhere to go stays";
}

TEST(Trash, FreedesktopTrashTakesItWithInfoFile) {
  FakeHome home;
  // This folder's existence is what selects the system trash; without it the test above shows the
  // own trash being used.
  fs::create_directories(home.path(".local/share/Trash"));
  TempDir d;
  std::string file = d.file("my notes.md");
  testutil::writeText(file, "x");
  auto when = localTime(2026, 3, 7, 14, 3, 9);
  auto moved = moveToTrash(file, d.file("trash"), when);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, home.path(".local/share/Trash/files/my notes.md"));
  // The own trash is not even created when the system one took the item.
  EXPECT_FALSE(fs::exists(d.file("trash")));
  std::string info = base::read_file(home.path(".local/share/Trash/info/my notes.md.trashinfo")).value_or("");
  EXPECT_NE(info.find("[Trash Info]\nPath="), std::string::npos);
  // Path is percent-encoded, so the space in the name becomes %20. Only the tail is compared, as
  // the start is the random temporary folder.
  EXPECT_NE(info.find("my%20notes.md\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate=2026-03-07T14:03:09\n"), std::string::npos) << info;

  testutil::writeText(file, "y");
  auto second = moveToTrash(file, d.file("trash"), when);
  ASSERT_TRUE(second);
  // On a name clash the time 140309 goes before the extension, and the info file below must take
  // the same new name, because the two are paired by name.
  EXPECT_EQ(*second, home.path(".local/share/Trash/files/my notes 140309.md"));
  EXPECT_TRUE(fs::exists(home.path(".local/share/Trash/info/my notes 140309.md.trashinfo")));
}

// One fixed time is used throughout, so each call competes for the same minute. The first folder
// has no suffix, the loop gets -2 to -60, and the 61st call must fail instead of going on
// counting.
TEST(QuickFolder, NamesPerMinuteUpToSixty) {
  TempDir d;
  auto t = localTime(2026, 3, 7, 9, 5, 0);
  auto first = quickWindowDirIn(d.path(), t);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, d.file("对话/2026-03/2026-03-07 0905"));
  EXPECT_EQ(testutil::fileMode(*first), 0755u);
  for (int i = 2; i <= 60; ++i) {
    auto next = quickWindowDirIn(d.path(), t);
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(base::base_name(*next), "2026-03-07 0905-" + std::to_string(i));
  }
  auto full = quickWindowDirIn(d.path(), t);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "同一分钟内新建太多窗口,请稍后再试");

  EXPECT_EQ(playgroundBase("/", "/home/u"), "/home/u/Quorrel");
  // The root folder and the home folder itself both lead to the home folder; other bases are used
  // as they are.
  EXPECT_EQ(playgroundBase("/home/u", "/home/u"), "/home/u/Quorrel");
  EXPECT_EQ(playgroundBase("/srv/work", "/home/u"), "/srv/work/Quorrel");
  // Shares the text prefix /home/u with the home folder but is a different folder, so a plain
  // prefix comparison would give the wrong answer.
  EXPECT_EQ(playgroundBase("/home/us", "/home/u"), "/home/us/Quorrel");
}

// Only a name in the full shape, date, space and four digits, gets a colon in its time; a suffix
// such as -2 is kept. A letter among the digits, an underscore for the space or a missing digit
// leaves the name unchanged.
TEST(QuickFolder, Titles) {
  struct Case {
    const char *name, *title;
  } cases[] = {
      {"2026-03-07 0905", "2026-03-07 09:05"}, {"2026-03-07 0905-2", "2026-03-07 09:05-2"},
      {"notes", "notes"},                      {"2026-03-07 09x5", "2026-03-07 09x5"},
      {"2026-03-07_0905", "2026-03-07_0905"},  {"2026-03-07 090", "2026-03-07 090"},
  };
  for (const auto& c : cases) EXPECT_EQ(quickWindowTitle(c.name), c.title) << c.name;
}

// A Manager on a temporary folder, with the replies collected in got. Member order matters: root
// is built first because m and deps use it, and it is destroyed after m. The lambdas capture this,
// so a Fixture must stay where it was built.
struct Fixture {
  TempDir root;
  std::unique_ptr<Manager> m = NewManager(nullptr, "", root.path(), root.file("state/windows.json"),
                                          base::Context::Background());
  std::vector<protocol::Outbound> got;
  ReplyFn reply = [this](const protocol::Outbound& f) { got.push_back(f); };
  CreateDeps deps{
      [](const std::string& d) -> base::Result<std::string> { return d; },
      [](const std::string&) -> std::vector<protocol::ModelChoice> { return {}; },
      [this]() -> base::Result<std::string> { return quickWindowDirIn(root.path(), std::chrono::system_clock::now()); },
      nullptr,
  };
  // Runs after the member initializers, so the Manager is created while the state folder is still
  // absent; the folder must exist before windows.json is written.
  Fixture() { fs::create_directories(root.file("state")); }
  std::string sub(const std::string& name) {
    std::string d = root.file(name);
    fs::create_directories(d);
    return d;
  }
  // Returns whether the window was created; a refusal also leaves an error frame in got. An empty
  // dir asks for a quick folder, made through the third entry of deps.
  bool make(const std::string& id, const std::string& dir, const std::string& title = "") {
    NewWindowRequest r;
    r.windowId = id;
    r.dir = dir;
    r.title = title;
    return newWindowWith(*m, deps, reply, r);
  }
};

// The order of checks is what counts: the id has to be judged before anything is written into the
// project folder.
TEST(CreateWindow, UnsafeIdRefusedBeforeTheFolderIsTouched) {
  Fixture f;
  std::string proj = f.sub("p");
  EXPECT_FALSE(f.make("../x", proj));
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].type, "error");
  EXPECT_EQ(f.got[0].MsgKey, "窗口 id 不合法");
  EXPECT_FALSE(fs::exists(proj + "/.claude")) << "nothing seeded for a refused id";
  EXPECT_TRUE(f.m->order.empty());

  f.got.clear();
  // The explicit length 10 keeps the NUL and the text after it in the session id; built from the
  // literal alone, the string would end at 4b1e and look like a normal id.
  NewWindowRequest r("w1", proj, "", std::string("4b1e\0other", 10), "", false);
  EXPECT_FALSE(newWindowWith(*f.m, f.deps, f.reply, r));
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].MsgKey, "会话 id 不合法");
  EXPECT_TRUE(f.m->order.empty());
}

TEST(CreateWindow, QuickFolderTitle) {
  Fixture f;
  ASSERT_TRUE(f.make("q", ""));
  std::string title = f.m->get("q")->titleOf();
  // Ten characters of date, a space and five of time make 16, with the colon at index 13. The root
  // is new, so the folder has no -2 suffix that would lengthen the title.
  EXPECT_EQ(title.size(), 16u) << title;  // "YYYY-MM-DD HH:MM"
  EXPECT_EQ(title[13], ':');
}

TEST(CloseWindow, PurgeMovesOnlyThisWindowsSessionAndStopsItsTurn) {
  FakeHome home;
  Fixture f;
  std::string proj = f.sub("proj");
  // Windows a and b share one project folder and therefore one session store, while c lives
  // elsewhere. This shows that purging a goes by its session and not by the folder.
  ASSERT_TRUE(f.make("a", proj));
  ASSERT_TRUE(f.make("b", proj));
  ASSERT_TRUE(f.make("c", f.sub("other")));
  std::string store = home.path(".claude/projects/" + escapeProjectDir(proj));
  fs::create_directories(store);
  testutil::writeText(store + "/s-a.jsonl", "{}\n");
  testutil::writeText(store + "/s-b.jsonl", "{}\n");
  int cancelled = 0, procStopped = 0;
  {
    auto a = f.m->get("a");
    // These fields are guarded by the window's mutex. Together they stand for a turn in progress:
    // one text starting, one in flight and one queued.
    base::MutexLock l(a->mu);
    a->claudeSession = "s-a";
    a->cancel = [&] { cancelled++; };
    a->pending.push_back({});
    a->starting = "starting text";
    a->inflight = {"p", "in flight", "", "c1"};
  }
  // Keeps hold of the window, so its queue can still be examined once the Manager has dropped it.
  auto closed = f.m->get("a");
  // The callback is how closing stops a running process; the counter proves it was called exactly
  // once.
  ASSERT_TRUE(f.m->get("a")->tryBeginProcess([&] { procStopped++; }));
  fs::create_directories(f.root.file("state/chatlogs"));
  testutil::writeText(f.root.file("state/chatlogs/a.jsonl"), "{}\n");
  f.m->get("b")->claudeSession = "s-b";

  std::vector<protocol::Outbound> seen;
  auto sub = f.m->Subscribe([&](const protocol::Outbound& fr) { seen.push_back(fr); });
  // Drops whatever arrived on subscribing, so that the single frame counted below can only come
  // from the close.
  seen.clear();
  testutil::LogCapture log;
  CloseWindow(*f.m, "a", true);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(procStopped, 1);
  EXPECT_FALSE(f.m->get("a"));
  // Nothing of its queue is left for the turn still ending to pick up or report.
  EXPECT_TRUE(closed->info().pending.empty());
  EXPECT_TRUE(closed->persisted().pending.empty());
  // Newest comes first: after creating a, b and c the order is c, b, a, and removing a leaves c,
  // b.
  EXPECT_EQ(f.m->order, (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(fs::exists(store + "/s-a.jsonl"));
  EXPECT_TRUE(fs::exists(store + "/s-b.jsonl"));
  EXPECT_NE(log.text().find("delete window: session file moved to "), std::string::npos);
  EXPECT_FALSE(fs::exists(f.root.file("state/chatlogs/a.jsonl")));
  bool chatLogKept = false;
  for (const auto& e : fs::directory_iterator(f.root.file("state/trash")))
    chatLogKept = chatLogKept || e.path().filename().string().ends_with("-a.jsonl");
  EXPECT_TRUE(chatLogKept) << "the chat log went to the server's own trash";
  // Window b still uses the folder, so a was not its last window.
  EXPECT_NE(log.text().find("(last window in dir: false)"), std::string::npos) << log.text();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, "windows");
  EXPECT_EQ(seen[0].windows.size(), 2u);
  EXPECT_EQ(base::read_file(f.root.file("state/windows.json")).value_or("").find("\"a\""), std::string::npos);

  // Without purge the session file stays; the last window of a folder says so when purged.
  CloseWindow(*f.m, "b", false);
  EXPECT_TRUE(fs::exists(store + "/s-b.jsonl"));
  CloseWindow(*f.m, "nosuch", true);  // nothing happens
  // The unknown id has changed nothing: b went with the call before it, and c is still there.
  EXPECT_EQ(f.m->order, std::vector<std::string>{"c"});
  sub.unsubscribe();
}

// A replacement takes the pin and title from a window that still exists. For an id that no longer
// exists only the origin is recorded.
TEST(ReplaceWindow, CarriesPinAndTitleOrTheMissingOrigin) {
  Fixture f;
  std::string proj = f.sub("p");
  ASSERT_TRUE(f.make("old", proj, "Work"));
  ASSERT_TRUE(f.m->get("old")->setPinned(true, false));
  NewWindowRequest r;
  r.windowId = "new";
  r.dir = proj;
  NewWindowReplacing(*f.m, f.deps, f.reply, r, "old");
  // gtest evaluates the streamed message only on failure, which here means got has a first element
  // to read.
  ASSERT_TRUE(f.got.empty()) << f.got[0].MsgKey;
  auto w = f.m->get("new");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->titleOf(), "Work") << "a replacement keeps the title, not made unique";
  EXPECT_EQ(w->pinnedRecorded(), std::optional<bool>(true));
  EXPECT_EQ(w->originOf(), "old");
  EXPECT_TRUE(f.m->get("old")) << "the replaced window is closed by the client";

  r.windowId = "new2";
  NewWindowReplacing(*f.m, f.deps, f.reply, r, "gone");
  auto w2 = f.m->get("new2");
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->originOf(), "gone");
  // With no window called gone there is no title to inherit, so the title falls back to the
  // folder's name.
  EXPECT_EQ(w2->titleOf(), "p");
  // An empty optional, meaning that no pin choice was recorded, which differs from a recorded
  // false.
  EXPECT_FALSE(w2->pinnedRecorded());

  // Replacing itself is a plain creation.
  r.windowId = "solo";
  r.title = "Work";
  NewWindowReplacing(*f.m, f.deps, f.reply, r, "solo");
  // The title is already taken, and a plain creation makes titles unique; the replacement above
  // kept the very same title instead.
  EXPECT_EQ(f.m->get("solo")->titleOf(), "Work 2");
}

// An unknown window gets one error frame naming the id. A known one gets a fixed sequence, whose
// order the test pins down.
TEST(OpenWindow, FramesForTheAskingClient) {
  Fixture f;
  std::string proj = f.sub("p");
  f.got.clear();
  OpenWindowWith(*f.m, f.reply, "nosuch", {});
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].type, "error");
  EXPECT_EQ(f.got[0].MsgKey, "窗口不存在");
  EXPECT_EQ(f.got[0].windowId, "nosuch");

  ASSERT_TRUE(f.make("w", proj, "T"));
  auto w = f.m->get("w");
  {
    base::MutexLock l(w->mu);
    protocol::Event e;
    e.kind = "user";
    e.text = "hi";
    w->events.push_back(e);
    protocol::AgentUpdate a;
    a.id = "t1";
    w->agentPanel.push_back(a);
  }
  // Gives the processState frame something to report. The state checked below is still idle, since
  // a running process is not a turn.
  ASSERT_TRUE(w->tryBeginProcess([] {}));
  w->setPreviewURL("http://127.0.0.1:5173/");
  f.got.clear();
  OpenWindowWith(*f.m, f.reply, "w", {});
  std::vector<std::string> types;
  for (const auto& fr : f.got) types.push_back(fr.type);
  EXPECT_EQ(types, (std::vector<std::string>{"history", "windowState", "agent", "processState", "previewUrl"}));
  EXPECT_EQ(f.got[0].events.size(), 1u);
  EXPECT_EQ(f.got[1].title, "T");
  EXPECT_EQ(f.got[1].state, "idle");
  EXPECT_EQ(f.got[4].url, "http://127.0.0.1:5173/");
}

}  // namespace
}  // namespace zvt::window

namespace zvt::window {
namespace {

// Splits a file into lines without their newlines. A final newline adds no empty line, so "a\n"
// gives one entry, and a missing file gives none.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::string text = base::read_file(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // Without a further newline nl is npos, and the resulting huge count is cut by substr to the
    // end of the text.
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// A dropped record's children must be tied to its nearest kept ancestor. r1 points to a2, a2 to a1
// and a1 to u1, so r1 ends up under u1, and its logical parent a1 resolves to u1 too. a3 has no
// parent, so u2 gets null.
TEST(CarrySession, ProviderCopyLeavesOutListingsAndRelinksChildren) {
  TempDir d;
  std::string src = d.file("old-id.jsonl");
  testutil::writeText(src,
                      R"({"type":"user","uuid":"u1","sessionId":"old-id"})"
                      "\n"
                      R"({"type":"attachment","uuid":"a1","parentUuid":"u1","attachment":{"type":"skill_listing"}})"
                      "\n   \n"
                      R"({"type":"attachment","uuid":"a2","parentUuid":"a1","attachment":{"type":"mcp_instructions_delta"}})"
                      "\n"
                      R"({"type":"assistant","uuid":"r1","parentUuid":"a2","logicalParentUuid":"a1","sessionId":"old-id"})"
                      "\n"
                      R"({"type":"attachment","uuid":"a3","attachment":{"type":"deferred_tools_delta"}})"
                      "\n"
                      R"({"type":"user","uuid":"u2","parentUuid":"a3","sessionId":"old-id"})"
                      "\n"
                      R"(not json "sessionId":"old-id")"
                      "\n");
  auto forked = forkSession(src, DropRule::kProvider);
  ASSERT_TRUE(forked) << forked.error().message();
  // Counts the three attachments; the blank line is not copied either but isn't counted.
  EXPECT_EQ(forked->dropped, 3);
  ASSERT_FALSE(forked->id.empty());
  std::string copy = d.file(forked->id + ".jsonl");
  EXPECT_EQ(testutil::fileMode(copy), 0600u);
  // No partial file may remain under the temporary name after a successful copy.
  EXPECT_FALSE(fs::exists(copy + ".part"));
  // Each old session id is replaced by the new one, even in the line that is not JSON, which is
  // otherwise kept as it is.
  std::string sid = "\"sessionId\":\"" + forked->id + "\"";
  EXPECT_EQ(linesOf(copy), (std::vector<std::string>{
                               R"({"type":"user","uuid":"u1",)" + sid + "}",
                               R"({"type":"assistant","uuid":"r1","parentUuid":"u1","logicalParentUuid":"u1",)" + sid +
                                   "}",
                               R"({"type":"user","uuid":"u2","parentUuid":null,)" + sid + "}",
                               R"(not json )" + sid,
                           }));
  EXPECT_TRUE(fs::exists(src)) << "the source stays";
}

TEST(CarrySession, ClaudeRuleAndNothingToLeaveOut) {
  TempDir d;
  std::string src = d.file("s.jsonl");
  // The three records mark the rule's edges: thinking alone stays when the model is a claude one,
  // and another model's record stays if it also has text. Only another model's record with nothing
  // but thinking is left out.
  const std::string keep1 = R"({"type":"assistant","uuid":"k1","message":{"model":"claude-x","content":[{"type":"thinking"}]}})";
  const std::string keep2 = R"({"type":"assistant","uuid":"k2","message":{"model":"kimi","content":[{"type":"thinking"},{"type":"text"}]}})";
  const std::string drop = R"({"type":"assistant","uuid":"x","message":{"model":"kimi","content":[{"type":"redacted_thinking"}]}})";
  testutil::writeText(src, keep1 + "\n" + keep2 + "\n");
  auto none = forkSession(src, DropRule::kClaude);
  ASSERT_TRUE(none);
  // An empty id with a successful result means there was nothing to leave out, so the original can
  // be used and no copy is made.
  EXPECT_TRUE(none->id.empty());
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.path())) files++;
  EXPECT_EQ(files, 1u) << "no copy, no leftover";
  testutil::writeText(src, keep1 + "\n" + drop + "\n" + keep2 + "\n");
  auto one = forkSession(src, DropRule::kClaude);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->dropped, 1);
  EXPECT_EQ(linesOf(d.file(one->id + ".jsonl")), (std::vector<std::string>{keep1, keep2}));
  // An unreadable source is an error, not the empty id that means no copy was needed.
  EXPECT_FALSE(forkSession(d.file("missing.jsonl"), DropRule::kClaude));

  struct Case {
    const char *rec, *oldv, *newv, *want;
  } cases[] = {
      {R"({"parentUuid":"a","x":"a"})", "a", "b", R"({"parentUuid":"b","x":"a"})"},
      {R"({"parentUuid":"a"})", "a", "", R"({"parentUuid":null})"},
      {R"({"parentUuid": "a"})", "a", "b", R"({"parentUuid": "a"})"},
      // Ids are decoded texts: an escaped one is found, and a new one is written escaped.
      {R"({"parentUuid":"x\"y","z":1})", "x\"y", "b", R"({"parentUuid":"b","z":1})"},
      {R"({"parentUuid":"a"})", "a", "r\"s\\", R"({"parentUuid":"r\"s\\"})"},
  };
  // Only the named field changes, even if another holds the same value. An empty new id is written
  // as null without quotes, and a space after the colon keeps the field from matching.
  for (const auto& c : cases) EXPECT_EQ(relinkField(c.rec, "parentUuid", c.oldv, c.newv), c.want) << c.rec;
}

TEST(CarrySession, FromTheWindowsFolder) {
  FakeHome home;
  Fixture f;
  std::string proj = f.sub("proj");
  ASSERT_TRUE(f.make("w", proj));
  std::string store = home.path(".claude/projects/" + escapeProjectDir(proj));
  fs::create_directories(store);
  testutil::writeText(store + "/s1.jsonl",
                      R"({"type":"attachment","uuid":"a","attachment":{"type":"skill_listing"},"sessionId":"s1"})"
                      "\n");
  testutil::writeText(store + "/s2.jsonl", R"({"type":"user","uuid":"u","sessionId":"s2"})" "\n");
  auto w = f.m->get("w");
  // claudeSession is guarded by the window's mutex, so each switch of session takes it briefly and
  // releases it before carrySession runs.
  auto setSession = [&](const char* s) {
    base::MutexLock l(w->mu);
    w->claudeSession = s;
  };
  setSession("s1");
  testutil::LogCapture log;
  // Session s1 holds a skill listing, which the provider can't take, so the result is the id of a
  // copy without it.
  std::string copy = carrySession(*f.m, *w, "claude", "provider-kimi");
  EXPECT_FALSE(copy.empty());
  EXPECT_NE(copy, "s1");
  EXPECT_TRUE(fs::exists(store + "/" + copy + ".jsonl"));
  EXPECT_NE(log.text().find("carries on a copy of session s1 as " + copy + " (1 record(s) it can't take left out)"),
            std::string::npos)
      << log.text();
  setSession("s2");
  // Nothing in s2 needs leaving out, so the same id is carried on without a copy.
  EXPECT_EQ(carrySession(*f.m, *w, "claude", "provider-kimi"), "s2");
  // An empty result means no session is carried over: here because the target is codex, below
  // because the session file does not exist.
  EXPECT_EQ(carrySession(*f.m, *w, "claude", "codex"), "");
  setSession("nosuch");
  EXPECT_EQ(carrySession(*f.m, *w, "claude", "claude-2"), "");
}

}  // namespace
}  // namespace zvt::window
