// The memory library, export and import.
#include "server/window/memory/memlib.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/replace_fixture.hpp"
#include "server/window/lifecycle/create.hpp"
#include "server/window/memory/memory.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// Every window the fixture makes uses this session id, and so does the transcript text, so an
// import can find the id already taken.
const std::string kSid = "12345678-1234-4234-8234-123456789abc";

struct Lib : testutil::HomeAndState {
  // In UTC this is 2026-01-01T10:00:00Z, the value the Codex index test expects; saved names use
  // the local form from stamp().
  Time now = Clock::from_time_t(1767261600);  // a fixed moment
  std::unique_ptr<Manager> m;
  testutil::ReplyFrames out;
  std::string lib = state.file("memories");

  Lib() {
    ManagerOptions o;
    // The manager reads the time through this lambda, so a test moves its clock just by changing
    // `now`. The lambda holds `this`, so the fixture has to stay where it was built.
    o.now = [this] { return now; };
    m = NewManager(nullptr, "", home.path(), store, base::Context::Background(), o);
  }
  // Builds the time suffix the save test expects, such as 0101-1000 where local time is UTC. It
  // goes through localtime_r, so the expectation follows whatever zone the test runs in.
  std::string stamp() const {
    std::time_t t = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%m%d-%H%M", &tm);
    return buf;
  }
  // A window whose Claude session file holds `text`.
  void window(const std::string& id, const std::string& title, const std::string& text) {
    std::string dir = home.file("proj");
    fs::create_directories(dir);
    persistedWindow rec;
    rec.id = id;
    rec.dir = dir;
    rec.title = title;
    rec.claudeSession = kSid;
    auto w = m->windowFromPersisted(rec);
    // The window map and its order are filled together under the manager's lock, so no reader sees
    // an id in just one of them.
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
    std::string proj = home.file(".claude/projects/" + escapeProjectDir(dir));
    fs::create_directories(proj);
    // All windows share one folder and one session id, so each call overwrites the transcript of
    // the windows made before it. A test has to save a window before it makes the next one.
    testutil::writeText(proj + "/" + kSid + ".jsonl", text);
  }
  // Reads the last reply only, so it is meaningful just after a call that answered with a listing.
  std::vector<std::string> names() {
    auto f = out.last();
    std::vector<std::string> n;
    for (auto& e : f.memories) n.push_back(e.name);
    return n;
  }
  // Puts a file where a client's upload would land, directly in `uploads/` of the library, and
  // returns its absolute path for MemoryAdd.
  std::string upload(const std::string& name, const std::string& text) {
    fs::create_directories(lib + "/uploads");
    std::string p = lib + "/uploads/" + name;
    testutil::writeText(p, text);
    return p;
  }
};

// The first record has neither a session id nor a folder, so a reader has to go on to the second.
// That one holds the folder twice: as a whole JSON string in `cwd`, and as the start of a longer
// path in the message, which an import must not change.
const std::string kClaude = R"({"type":"summary","summary":"s"})" "\n" R"({"type":"user","sessionId":")" + kSid +
                            R"(","cwd":"/a/b","message":{"content":"keep /a/b/x.go"}})" "\n";

TEST(MemLib, NamesAreCleaned) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b:c", "a-b-c"},   {"line\nbreak", "line break"}, {"???", "---"},
      {" .. ", ""},         {"\x01\x02", ""},              {"ok\x7f\xff", "ok"},
      {".hidden.", "hidden"}, {std::string(300, 'x'), std::string(200, 'x')},
  };
  for (auto& c : cases) EXPECT_EQ(cleanMemName(c.in), c.out) << c.in;
  // A valid name is checked, not repaired: what cleanMemName would mend is refused here. The name
  // with a NUL is given its length, as the literal would otherwise end after "a". Cleaned names
  // stop at 200 characters, below the 251 refused here.
  struct Valid {
    std::string name;
    bool ok;
  } valid[] = {{"notes", true}, {"", false}, {".x", false}, {"a/b", false}, {"a\\b", false},
               {std::string("a\0b", 3), false}, {std::string(251, 'n'), false}};
  for (auto& v : valid) EXPECT_EQ(validMemLibName(v.name), v.ok) << v.name;
}

TEST(MemLib, SaveNamesByTitleAndTimeThenNumbers) {
  Lib l;
  // The text ends in a record without its newline, as when the agent is still writing. The saved
  // copy must stop before it.
  l.window("w1", "My chat", kClaude + "{\"type\":\"user\",\"partial");
  MemorySave(*l.m, l.out.fn(), "r", "w1");
  EXPECT_EQ(l.out.last().type, "memoryLib");
  EXPECT_EQ(l.out.last().data, "My chat-" + l.stamp());
  // The clock stands still, so the second save arrives at the same base name and must take the
  // suffix -1 instead of replacing the first.
  MemorySave(*l.m, l.out.fn(), "r", "w1");
  EXPECT_EQ(l.out.last().data, "My chat-" + l.stamp() + "-1");
  EXPECT_EQ(l.out.last().dir, l.lib);
  // The line still being written stays out; the copy is owner-only.
  std::string saved = l.lib + "/My chat-" + l.stamp() + ".jsonl";
  EXPECT_EQ(base::read_file(saved).value_or(""), kClaude);
  EXPECT_EQ(testutil::fileMode(saved), 0600);
  EXPECT_EQ(testutil::fileMode(l.lib), 0700);
  ASSERT_EQ(l.out.last().memories.size(), 2u);
  EXPECT_EQ(l.out.last().memories[0].engine, "claude");
  EXPECT_EQ(l.out.last().memories[0].cwd, "/a/b");

  std::string cjk;
  // Each of these characters takes three bytes in UTF-8. The title is cut at 60 characters, which
  // is 180 bytes, so a limit counted in bytes would show up here as a different name.
  for (int i = 0; i < 70; ++i) cjk += "字";
  l.window("w2", cjk, kClaude);
  MemorySave(*l.m, l.out.fn(), "r", "w2");
  std::string want;
  for (int i = 0; i < 60; ++i) want += "字";
  EXPECT_EQ(l.out.last().data, want + "-" + l.stamp());
  // A title of dots cleans to nothing, so the name falls back to "memory" plus the time.
  l.window("w3", "...", kClaude);
  MemorySave(*l.m, l.out.fn(), "r", "w3");
  EXPECT_EQ(l.out.last().data, "memory-" + l.stamp());

  MemorySave(*l.m, l.out.fn(), "r", "nope");
  EXPECT_EQ(l.out.last().MsgKey, "窗口不存在");
  l.window("w4", "empty", "");
  // An empty transcript has no complete line to copy, so the save reports a failure with one
  // argument for the reason.
  MemorySave(*l.m, l.out.fn(), "r", "w4");
  EXPECT_EQ(l.out.last().MsgKey, "存进记忆库失败:%s");
  EXPECT_EQ(l.out.last().MsgArgs.size(), 1u);
}

TEST(MemLib, ListingRenameAndDelete) {
  Lib l;
  // A folder with the right extension, a hidden file, another extension and a symbolic link must
  // all stay out of the listing, although the last three lead to good transcript text.
  fs::create_directories(l.lib + "/x.jsonl");
  testutil::writeText(l.lib + "/.hidden.jsonl", kClaude);
  testutil::writeText(l.lib + "/b.jsonl", kClaude);
  testutil::writeText(l.lib + "/a.jsonl", kClaude);
  testutil::writeText(l.lib + "/note.txt", kClaude);
  fs::create_symlink(l.lib + "/a.jsonl", l.lib + "/link.jsonl");
  // Both files get the same modification time, so time cannot order them and the expected a, b
  // must come from the names.
  struct utimbuf t{1000, 1000};
  ::utime((l.lib + "/a.jsonl").c_str(), &t);
  ::utime((l.lib + "/b.jsonl").c_str(), &t);
  MemoryList(*l.m, l.out.fn(), "r");
  EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "b"}));

  MemoryRename(*l.m, l.out.fn(), "r", "a", "b");
  EXPECT_EQ(l.out.last().MsgKey, "已经有叫「%s」的记忆了");
  // Renaming an entry to its own name succeeds; the check for a taken name must not count the
  // entry itself.
  MemoryRename(*l.m, l.out.fn(), "r", "a", "a");
  EXPECT_EQ(l.out.last().data, "a");
  MemoryRename(*l.m, l.out.fn(), "r", "a", " ");
  EXPECT_EQ(l.out.last().MsgKey, "名字不能为空");
  // An old name that is not valid gets the same answer as a missing entry, before it can be used
  // as a path.
  MemoryRename(*l.m, l.out.fn(), "r", "../a", "c");
  EXPECT_EQ(l.out.last().MsgKey, "这份记忆已经不在记忆库里了");
  // The new name is cleaned first, so the reply carries the name really used, c-d, and not the one
  // asked for.
  MemoryRename(*l.m, l.out.fn(), "r", "a", "c:d");
  EXPECT_EQ(l.out.last().data, "c-d");

  // Deleting an entry that is already gone is answered with the listing, not an error, so a
  // repeated delete does no harm.
  MemoryDelete(*l.m, l.out.fn(), "r", "nope");
  EXPECT_EQ(l.out.last().type, "memoryLib");
  MemoryDelete(*l.m, l.out.fn(), "r", "b");
  EXPECT_EQ(l.names(), (std::vector<std::string>{"c-d"}));
  EXPECT_FALSE(fs::exists(l.lib + "/b.jsonl"));
  EXPECT_TRUE(fs::exists(l.state.file("trash")));

  // A library folder that does not exist lists as empty.
  fs::remove_all(l.lib);
  MemoryList(*l.m, l.out.fn(), "r");
  EXPECT_TRUE(l.out.last().memories.empty());
}

TEST(MemLib, Sniffing) {
  // The fourth text is not one record per line: it has an array first and several values on one
  // line, and the engine and the folder come from different objects. In the fifth the session id
  // decides for Claude, so the folder inside the Codex style payload is not taken.
  struct Case {
    std::string text, engine, cwd;
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":"x","cwd":"/c"}})", "codex", "/c"},
      {kClaude, "claude", "/a/b"},
      {"plain text here\n", "", ""},
      {R"([1,2] {"type":"user","sessionId":"s"} {"cwd":"/d"})", "claude", "/d"},
      {R"({"sessionId":"s"}{"type":"response_item","payload":{"cwd":"/e"}})", "claude", ""},
  };
  for (auto& c : cases) {
    auto s = sniffMemReader(c.text);
    EXPECT_EQ(s.engine, c.engine) << c.text;
    EXPECT_EQ(s.cwd, c.cwd) << c.text;
  }
}

TEST(MemLib, AddingAnUpload) {
  Lib l;
  // An upload that is no transcript is removed as well as refused, so it does not stay behind in
  // the uploads folder.
  std::string bad = l.upload("plain.jsonl", "just words\n");
  MemoryAdd(*l.m, l.out.fn(), "r", bad, "plain.jsonl");
  EXPECT_EQ(l.out.last().MsgKey, "这不是有效的会话记忆文件");
  EXPECT_FALSE(fs::exists(bad));

  // A file in the library itself is a saved entry, not an upload. It must be refused and, unlike a
  // bad upload, left in place.
  testutil::writeText(l.lib + "/direct.jsonl", kClaude);
  MemoryAdd(*l.m, l.out.fn(), "r", l.lib + "/direct.jsonl", "direct.jsonl");
  EXPECT_EQ(l.out.last().MsgKey, "记忆文件路径不合法");
  EXPECT_TRUE(fs::exists(l.lib + "/direct.jsonl"));
  // Only files directly in `uploads/` count, so one folder deeper is refused too.
  fs::create_directories(l.lib + "/uploads/sub");
  testutil::writeText(l.lib + "/uploads/sub/x.jsonl", kClaude);
  MemoryAdd(*l.m, l.out.fn(), "r", l.lib + "/uploads/sub/x.jsonl", "x.jsonl");
  EXPECT_EQ(l.out.last().MsgKey, "记忆文件路径不合法");
  // This path begins with the uploads folder as text but leaves the library through its dots, so
  // comparing prefixes would not be enough.
  MemoryAdd(*l.m, l.out.fn(), "r", l.lib + "/uploads/../../windows.json", "x");
  EXPECT_EQ(l.out.last().MsgKey, "记忆文件路径不合法");

  std::string good = l.upload("t.jsonl", kClaude);
  // The extension is taken off the client's name, giving "direct", which is already an entry;
  // hence direct-1. The upload itself is gone afterwards.
  MemoryAdd(*l.m, l.out.fn(), "r", good, "direct.jsonl");
  EXPECT_EQ(l.out.last().data, "direct-1");
  EXPECT_FALSE(fs::exists(good));

  // Old uploads are purged when the library is listed.
  std::string old = l.upload("old.jsonl", kClaude);
  // A modification time of zero is 1970, far past any age at which an upload would be kept.
  struct utimbuf t{0, 0};
  ::utime(old.c_str(), &t);
  MemoryList(*l.m, l.out.fn(), "r");
  EXPECT_FALSE(fs::exists(old));
}

TEST(MemLib, PathGuard) {
  Lib l;
  // The path may name a file that is not there yet; what counts is where it would lie.
  EXPECT_TRUE(resolveInMemLib(*l.m, l.lib + "/uploads/new.jsonl"));
  EXPECT_FALSE(resolveInMemLib(*l.m, l.lib + "/../windows.json"));
  EXPECT_FALSE(resolveInMemLib(*l.m, "memories/x"));
  // The link lies inside the library but leads to the home folder, so the guard has to judge the
  // resolved path and not its spelling.
  fs::create_symlink(l.home.path(), l.lib + "/out");
  EXPECT_FALSE(resolveInMemLib(*l.m, l.lib + "/out/x.jsonl"));
  // Without a store path there is no library folder, so every path is refused and MemoryAdd
  // answers with its own message.
  auto none = NewManager(nullptr, "", "/", "", base::Context::Background());
  EXPECT_FALSE(resolveInMemLib(*none, "/x"));
  MemoryAdd(*none, l.out.fn(), "r", "/x", "x");
  EXPECT_EQ(l.out.last().MsgKey, "这台电脑上没有放记忆库的地方");
}

TEST(MemoryImport, ClaudeTwiceGetsANewIdAndTheFolderMoves) {
  Lib l;
  fs::create_directories(l.lib);
  testutil::writeText(l.lib + "/saved.jsonl", kClaude);
  std::string target = l.home.file("a/c");
  // An empty path with a name imports from the library. The target folder does not exist yet and
  // is created on the way.
  ImportMemory(*l.m, l.out.fn(), "r", target, "", "saved");
  ASSERT_EQ(l.out.last().type, "memoryImported") << l.out.last().MsgKey;
  EXPECT_EQ(l.out.last().data, kSid);
  std::string proj = l.home.file(".claude/projects/" + escapeProjectDir(target));
  std::string first = base::read_file(proj + "/" + kSid + ".jsonl").value_or("");
  std::string want = kClaude;
  // The 6 is the length of "/a/b" with its two quotes. With the quotes in the search, only the
  // whole string matches and /a/b/x.go stays as it was.
  want.replace(want.find("\"/a/b\""), 6, "\"" + target + "\"");
  EXPECT_EQ(first, want);  // the path below the old folder is left alone
  EXPECT_EQ(testutil::fileMode(proj + "/" + kSid + ".jsonl"), 0600);

  // The first import left a file with this session id, so the second must get a new id, both in
  // the file name and in every record.
  ImportMemory(*l.m, l.out.fn(), "r", target, "", "saved");
  std::string id = l.out.last().data;
  ASSERT_NE(id, kSid);
  std::string second = base::read_file(proj + "/" + id + ".jsonl").value_or("");
  EXPECT_EQ(second.find(kSid), std::string::npos);
  EXPECT_NE(second.find(id), std::string::npos);
  EXPECT_TRUE(fs::exists(l.lib + "/saved.jsonl"));

  // The mark is taken by the first window that opens the session, and only once.
  {
    // takeImportedLocked expects the manager's lock to be held by its caller, as its name says.
    base::MutexLock g(l.m->mu);
    EXPECT_TRUE(takeImportedLocked(*l.m, id));
    EXPECT_FALSE(takeImportedLocked(*l.m, id));
  }

  ImportMemory(*l.m, l.out.fn(), "r", "/etc", "", "saved");
  EXPECT_EQ(l.out.last().MsgKey, "这个位置在「浏览目录」允许的范围之外,无法读写。");
  ImportMemory(*l.m, l.out.fn(), "r", target, "", "gone");
  EXPECT_EQ(l.out.last().MsgKey, "这份记忆已经不在记忆库里了");
}

TEST(MemoryImport, TheFirstWindowOnAnImportedSessionStartsDone) {
  Lib l;
  markImported(*l.m, kSid);
  CreateDeps deps{[](const std::string& d) -> base::Result<std::string> { return d; },
                  [](const std::string&) { return std::vector<protocol::ModelChoice>{}; }, nullptr, nullptr};
  // Copies the value out under the window's own lock; a window that was not created shows as
  // "missing" instead of crashing the test.
  auto endOf = [&](const std::string& id) {
    auto w = l.m->get(id);
    if (!w) return std::string("missing");
    base::MutexLock g(w->mu);
    return w->lastTurnEnd;
  };
  ASSERT_TRUE(newWindowWith(*l.m, deps, l.out.fn(), NewWindowRequest("w8", l.home.path(), "t", kSid, "", true)));
  EXPECT_EQ(endOf("w8"), "");  // a fork leaves the mark
  ASSERT_TRUE(newWindowWith(*l.m, deps, l.out.fn(), NewWindowRequest("w9", l.home.path(), "t", kSid, "", false)));
  EXPECT_EQ(endOf("w9"), "done");
  ASSERT_TRUE(newWindowWith(*l.m, deps, l.out.fn(), NewWindowRequest("w10", l.home.path(), "t", kSid, "", false)));
  EXPECT_EQ(endOf("w10"), "");
  // A mark older than ten minutes is spent.
  markImported(*l.m, "other");
  // One second over ten minutes, so the mark has just run out.
  l.now += std::chrono::seconds(601);
  base::MutexLock g(l.m->mu);
  EXPECT_FALSE(takeImportedLocked(*l.m, "other"));
}

TEST(MemoryImport, ByPathDeletesOnlyAnUpload) {
  Lib l;
  std::string target = l.home.file("t");
  // This file lies in the home folder but not in a folder called uploads, so the import must leave
  // it alone.
  std::string mine = l.home.file("mine.jsonl");
  testutil::writeText(mine, kClaude);
  ImportMemory(*l.m, l.out.fn(), "r", target, mine, "");
  ASSERT_EQ(l.out.last().type, "memoryImported") << l.out.last().MsgKey;
  EXPECT_TRUE(fs::exists(mine));
  // An upload is told by the name of the folder right above it, so `uploads/` below the target
  // counts as well as the one in the library.
  fs::create_directories(l.home.file("t/uploads"));
  std::string up = l.home.file("t/uploads/u.jsonl");
  testutil::writeText(up, kClaude);
  ImportMemory(*l.m, l.out.fn(), "r", target, up, "");
  ASSERT_EQ(l.out.last().type, "memoryImported");
  EXPECT_FALSE(fs::exists(up));
  testutil::writeText(mine, "no session here\n");
  ImportMemory(*l.m, l.out.fn(), "r", target, mine, "");
  EXPECT_EQ(l.out.last().MsgKey, "这不是有效的会话记忆文件");
}

TEST(MemoryImport, CodexRolloutAndItsIndexLine) {
  Lib l;
  const std::string cx = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  // The first user message is only spaces and the second begins with empty lines, so the title has
  // to come from the first line with text, "fix the bug".
  std::string rollout = R"({"type":"session_meta","payload":{"id":")" + cx + R"(","cwd":"/old"}})" "\n"
                        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"  "}]}})" "\n"
                        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"\n\nfix the bug\nplease"}]}})" "\n";
  std::string src = l.home.file("r.jsonl");
  testutil::writeText(src, rollout);
  std::string target = l.home.file("w");
  ImportMemory(*l.m, l.out.fn(), "r", target, src, "");
  ASSERT_EQ(l.out.last().type, "memoryImported") << l.out.last().MsgKey;
  EXPECT_EQ(l.out.last().data, cx);
  std::string index = base::read_file(l.home.file(".codex/session_index.jsonl")).value_or("");
  EXPECT_EQ(index, R"({"id":")" + cx + R"(","thread_name":"fix the bug","updated_at":"2026-01-01T10:00:00Z"})" "\n");
  // Finds the rollout by its id alone, which also shows that the file was written where later
  // lookups search.
  std::string found = findCodexRollout(l.home.file(".codex"), cx);
  ASSERT_FALSE(found.empty());
  EXPECT_NE(base::read_file(found).value_or("").find("\"" + target + "\""), std::string::npos);
  // The id may also stand under `session_id`, and a rollout without a user message gets a fixed
  // title.
  EXPECT_EQ(sniffCodexRollout(R"({"type":"session_meta","payload":{"session_id":"z"}})").title, "Imported session");
  EXPECT_TRUE(isCodexRollout(rollout));
  // The session_meta record must come first; the same rollout behind another record is not taken
  // for Codex.
  EXPECT_FALSE(isCodexRollout(R"({"type":"summary"})" "\n" + rollout));
}

TEST(MemoryImport, AnIdThatIsNotASessionIdIsRefused) {
  // The id names the file written: one that climbs out of the engine's folder writes nothing.
  struct Case {
    std::string id;
    // Chooses the transcript format, and with it the message expected for a refused id.
    bool codex;
  } cases[] = {
      {"../../../escape", false},
      {"..%2F..%2Fescape", false},
      {"12345678-1234-4234-8234-123456789ab/", false},
      {"../../escape", true},
      {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5/", true},
  };
  // The two ids that end in a slash have the right length of 36 and dashes in the right places, so
  // only the check of each single character refuses them.
  for (const auto& c : cases) {
    Lib l;
    std::string text = c.codex
        ? R"({"type":"session_meta","payload":{"id":")" + c.id + R"(","cwd":"/old"}})" "\n"
        : R"({"type":"user","sessionId":")" + c.id + R"(","cwd":"/a/b","message":{"content":"x"}})" "\n";
    std::string src = l.home.file("in.jsonl");
    testutil::writeText(src, text);
    std::string target = l.home.file("t");
    // Takes every path below the home folder, so a file written anywhere in it is noticed, not
    // just one in the expected place.
    auto before = [&] {
      std::set<std::string> all;
      for (const auto& e : fs::recursive_directory_iterator(l.home.path())) all.insert(e.path().string());
      return all;
    };
    auto had = before();
    ImportMemory(*l.m, l.out.fn(), "r", target, src, "");
    EXPECT_EQ(l.out.last().type, "error") << c.id;
    EXPECT_EQ(l.out.last().MsgKey, c.codex ? "这不是有效的 Codex 会话记忆" : "这不是有效的会话记忆文件") << c.id;
    for (const auto& p : before()) {
      if (!had.contains(p)) {
        // New folders are allowed, because the target is created before the transcript is read. A
        // new file is a failure.
        EXPECT_TRUE(fs::is_directory(p)) << c.id << " wrote " << p;
      }
    }
  }
}

TEST(MemLib, ACopyIsWholeOrAbsent) {
  Lib l;
  l.window("w1", "chat", kClaude);
  fs::create_directories(l.lib);
  // What a save cut short by a crash leaves: a hidden partial copy.
  std::string partial = l.lib + "/.chat-0101-1000.jsonl.tmp-a1B2c3";
  testutil::writeText(partial, R"({"type":"user","sess)");
  // Listing both hides the partial copy and removes it, so nothing is left for a later save to
  // trip over.
  MemoryList(*l.m, l.out.fn(), "r");
  EXPECT_TRUE(l.names().empty());
  EXPECT_FALSE(fs::exists(partial)) << "swept";
  MemorySave(*l.m, l.out.fn(), "r", "w1");
  ASSERT_EQ(l.names().size(), 1u);
  // After a good save no temporary file may remain beside the entry.
  for (const auto& e : fs::directory_iterator(l.lib))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  EXPECT_EQ(base::read_file(l.lib + "/" + l.names()[0] + ".jsonl").value_or(""), kClaude);
}

TEST(MemoryExport, FindsTheTranscriptOrSaysWhy) {
  Lib l;
  l.window("w1", "chat", kClaude);
  ExportMemory(*l.m, l.out.fn(), "r", "w1");
  auto f = l.out.last();
  ASSERT_EQ(f.type, "memoryFile") << f.MsgKey;
  EXPECT_EQ(f.data, kSid);
  EXPECT_EQ(f.engine, "claude");
  // The size is that of the whole transcript file on disk.
  EXPECT_EQ(f.size, static_cast<int64_t>(kClaude.size()));
  {
    auto w = l.m->get("w1");
    base::MutexLock g(w->mu);
    // The engine is changed under the window's lock, as ExportMemory reads it under the same one.
    w->engine = "gemini";
  }
  ExportMemory(*l.m, l.out.fn(), "r", "w1");
  EXPECT_EQ(l.out.last().MsgKey, "%s 的对话还不能下载记忆");
  ASSERT_EQ(l.out.last().MsgArgs.size(), 1u);
}

}  // namespace
}  // namespace zvt::window
