/*
 * Checks how the window list travels between memory and windows.json: its encoding, loading from
 * missing or damaged files, and saving through a manager. The tests that use files work in a
 * temporary folder, trigger a load or a save, and compare what is then on disk or in a second
 * manager. A process-wide flag set by a failed load decides whether an empty list may be written,
 * so the fixture clears it around each test. Where a test needs a window without loading one, it
 * enters it by hand in both the manager's map and its order list, under the manager's lock.
 */
#include "server/window/core/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/json.hpp"

#include "server/window/core/manager.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

// Directory order is unspecified, so callers rely on the number of copies, or on the first one
// when just one is expected.
std::vector<std::string> corruptCopies(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("windows.json.corrupt-")) out.push_back(e.path().string());
  return out;
}

persistedWindow named(std::string id, std::string dir, std::string title) {
  persistedWindow w;
  w.id = std::move(id);
  w.dir = std::move(dir);
  w.title = std::move(title);
  return w;
}

class StoreTest : public ::testing::Test {
 protected:
  // The flag outlives a single test. Left set, it would make a later test's empty save skip the
  // file and still report success.
  void SetUp() override { resetPersistLoadFailedForTest(); }
  void TearDown() override { resetPersistLoadFailedForTest(); }
};

TEST_F(StoreTest, EncodesTheFileFormat) {
  EXPECT_EQ(encodePersistedWindows({}), "[]");

  persistedWindow never, unpinned;
  never.id = "a";
  never.dir = "/d";
  unpinned = never;
  // An unset listPinned and a false one are different states: the first leaves the key out, the
  // second writes it. The two records differ here so that the round trip below can tell them
  // apart.
  unpinned.listPinned = false;
  // Zero in an optional field is a value in its own right and must reach the file, unlike an unset
  // field, which is left out.
  unpinned.compactAtWan = 0;
  unpinned.groupSolo = soloState{"Solo", false};
  unpinned.pending = {{"go", "", "", ""}};
  std::string text = encodePersistedWindows({never, unpinned});
  EXPECT_EQ(text.substr(0, 20), "[\n  {\n    \"id\": \"a\",");
  EXPECT_NE(text.back(), '\n');
  // The never-pinned window has no listPinned key and no empty fields at all.
  auto first = text.substr(0, text.find("},"));
  // The cut falls just before the closing brace, so the expected text ends with that brace's
  // indentation. An empty title is still written, while the other unset fields are absent.
  EXPECT_EQ(first, "[\n  {\n    \"id\": \"a\",\n    \"dir\": \"/d\",\n    \"title\": \"\"\n  ");
  auto second = text.substr(text.find("},"));
  EXPECT_NE(second.find("\"listPinned\": false"), std::string::npos);
  EXPECT_NE(second.find("\"compactAtWan\": 0"), std::string::npos);
  // The false flag inside groupSolo is left out, so the nested object holds its title alone.
  EXPECT_NE(second.find("\"groupSolo\": {\n      \"title\": \"Solo\"\n    }"), std::string::npos);
  EXPECT_NE(second.find("\"prompt\": \"go\""), std::string::npos);

  auto back = decodePersistedWindows(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], never);
  EXPECT_EQ((*back)[1], unpinned);
}

// Saves follow one another with most records unchanged: each file is what one indented
// writer makes of the whole list, whatever changed, went back or moved since the last.
TEST_F(StoreTest, EverySaveWritesTheListAsItIsNow) {
  // The reference result: a new writer encodes the complete list on each call, so nothing from an
  // earlier save can leak into it.
  auto whole = [](const std::vector<persistedWindow>& records) {
    std::string out;
    base::JsonWriter w(out, "  ");
    protocol::Encoder e{w, {}};
    protocol::encode_value(e, records);
    return out;
  };
  std::vector<persistedWindow> list(3);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].id = "w" + std::to_string(i);
    list[i].dir = "/p/" + list[i].id;
    // The newline has to be escaped in the file, so a record's text differs from its raw bytes.
    list[i].title = "T\n" + list[i].id;
  }
  EXPECT_EQ(encodePersistedWindows(list), whole(list));
  const struct {
    const char* name;
    std::function<void(persistedWindow&)> change;
  } changes[] = {
      {"title", [](persistedWindow& w) { w.title = "renamed"; }},
      {"pending", [](persistedWindow& w) { w.pending.push_back({"go", "", "", ""}); }},
      {"nested", [](persistedWindow& w) { w.groupSolo = soloState{"Solo", true}; }},
      {"counter", [](persistedWindow& w) { w.totalTurns++; }},
      {"optional", [](persistedWindow& w) { w.listPinned = true; }},
  };
  // Each change is made, undone and made again, with a comparison after the first two steps. The
  // last step leaves it in place, so the following cases run on a record that already carries the
  // earlier changes, and the undo returns to that state and not to the original record.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const persistedWindow before = list[1];
    c.change(list[1]);
    EXPECT_EQ(encodePersistedWindows(list), whole(list));
    list[1] = before;
    EXPECT_EQ(encodePersistedWindows(list), whole(list));
    c.change(list[1]);
  }
  // Moves and shortens the list at once: w0, w1, w2 becomes w2, w1, w0 and then w2, w1, where w1
  // still carries the five changes. Text tied to a position instead of a record would show up
  // here.
  std::swap(list[0], list[2]);
  list.pop_back();
  EXPECT_EQ(encodePersistedWindows(list), whole(list));
  auto back = decodePersistedWindows(encodePersistedWindows(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

// Each row loads one file content and states the number of windows, whether the load counts as
// failed, whether the file is moved aside, and a fragment of the log. The same path is then saved
// to twice, first with an empty list and then with one window.
TEST_F(StoreTest, LoadNeverFailsAndKeepsWhatItCannotRead) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    size_t want;
    bool failed;
    bool setAside;
    const char* log;
  } cases[] = {
      {"missing file", nullptr, 0, false, false, ""},
      {"empty list", "[]", 0, false, false, ""},
      {"null", "null", 0, false, false, ""},
      {"one window, keys in any case", R"([{"ID":"w1","Dir":"/x","title":"t","LISTPINNED":true}])", 1, false,
       false, ""},
      {"empty file", "", 0, true, true, "windows.json: corrupt ("},
      {"truncated", R"([{"id":"w1","dir":)", 0, true, true, "— saved a copy at "},
      {"wrong kind", R"([{"id":5}])", 0, true, true, "starting with an empty list"},
      {"not a list", R"({"id":"w1"})", 0, true, true, "windows.json: corrupt ("},
      {"nested record of the wrong kind", R"([{"id":"a","pins":[{"ev":{"kind":5}}]}])", 0, true, true, "corrupt"},
      {"number out of range", R"([{"id":"a","totalIn":1e400}])", 0, true, true, "corrupt"},
      {"nested too deep", nullptr, 0, true, true, "corrupt"},
      {"invalid UTF-8 is replaced", "[{\"id\":\"a\",\"title\":\"x\xff\"}]", 1, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPersistLoadFailedForTest();
    TempDir dir;
    std::string path = dir.file("windows.json");
    std::string deep = std::string(200, '[') + std::string(200, ']');
    // The nested text is built at run time, so its row holds nullptr, which elsewhere means that
    // no file is written. The pointer stays valid because deep lives until the end of the round.
    const char* content = std::string_view(c.name) == "nested too deep" ? deep.c_str() : c.content;
    if (content) testutil::writeText(path, content);
    // Capture starts just before the load and logs into a temporary folder of its own, so the log
    // file does not appear beside windows.json.
    testutil::LogCapture log;
    auto got = loadPersistedWindows(path);
    EXPECT_EQ(got.size(), c.want);
    if (std::string_view(c.name).starts_with("invalid UTF-8") && !got.empty()) {
      // The single byte FF is replaced by U+FFFD, which is the three bytes EF BF BD in UTF-8; the
      // letter before it is kept.
      EXPECT_EQ(got[0].title, "x\xEF\xBF\xBD");
    }
    EXPECT_EQ(persistLoadFailed(), c.failed);
    auto copies = corruptCopies(dir);
    EXPECT_EQ(copies.size(), c.setAside ? 1u : 0u);
    if (c.setAside && !copies.empty()) {
      // The damaged file is moved, not duplicated: the original name is free again, and the copy
      // holds the same bytes for someone to recover.
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(base::read_file(copies[0]).value_or("?"), content);
      EXPECT_NE(log.text().find(copies[0]), std::string::npos);
    }
    // An empty fragment is found in any text, so this line proves nothing for the successful rows;
    // the check for an empty log covers them.
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    if (!c.failed) {
      EXPECT_EQ(log.text(), "");
    }

    // After a failed load an empty list is never written; a real one is.
    EXPECT_TRUE(savePersistedWindows(path, {}));
    // The save above returns true in both cases, so a skipped write shows only in the missing
    // file, not in the result.
    if (c.failed) {
      EXPECT_FALSE(fs::exists(path)) << "empty list written over a file that failed to load";
    } else {
      EXPECT_EQ(base::read_file(path).value_or(""), "[]");
    }
    persistedWindow w;
    w.id = "new";
    EXPECT_TRUE(savePersistedWindows(path, {w}));
    auto again = decodePersistedWindows(base::read_file(path).value_or(""));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    // The test files are created with mode 0644, so 0600 shows that a save sets its own mode and
    // does not inherit the old one.
    EXPECT_EQ(testutil::fileMode(path), 0600);
  }
}

// A file that cannot be read is treated differently from one that cannot be parsed: the load is
// marked as failed, but nothing is moved aside, because its content may be intact.
TEST_F(StoreTest, UnreadableFileStaysUntouched) {
  TempDir dir;
  std::string path = dir.file("windows.json");
  fs::create_directory(path);  // exists, but reading it fails
  testutil::writeText(base::path_join(path, "keep"), "x");
  testutil::LogCapture log;
  auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background());
  EXPECT_TRUE(m->snapshot().empty());
  EXPECT_TRUE(persistLoadFailed());
  EXPECT_NE(log.text().find("windows.json: cannot read " + path + " ("), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(") — keeping the file untouched"), std::string::npos);
  m->persist();  // no windows: the guard keeps the file
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::exists(base::path_join(path, "keep")));
  EXPECT_TRUE(corruptCopies(dir).empty());
}

TEST_F(StoreTest, SavedSnapshotRestoresWindows) {
  TempDir dir;
  std::string path = dir.file("state/windows.json");
  std::string pins;
  for (int i = 0; i < 40; ++i)
    pins += (i ? "," : "") + std::string(R"({"after":-1,"ev":{"kind":"user","text":"p)") + std::to_string(i) +
            "\"}}";
  EXPECT_TRUE(base::make_dirs(dir.file("state")));
  testutil::writeText(path, R"([
    {"id":"b","dir":"/b","title":"B","compactAtWan":5,"pins":[)" + pins + R"(],
     "supActive":true,"supRound":4,"supervise":true,"quotaWait":{"account":"x","until":99}},
    {"id":"a","dir":"/a","title":"A","compactAtWan":200,"listPinned":false,"origin":"z",
     "pending":[{"prompt":"p1","display":"d1","cmdId":"c1"}]},
    {"id":"c","dir":"/c","title":"C","compactAtWan":96,"engine":"codex-2","listPinned":true}
  ])");
  auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background());
  auto list = m->snapshot();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "b");  // the file's order
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[2].id, "c");
  // Stored values are adjusted on restore: 5 comes back as 7 and 200 as 0, while 96 is kept.
  EXPECT_EQ(list[0].compactAtWan, std::optional<int64_t>(7));
  EXPECT_EQ(list[1].compactAtWan, std::optional<int64_t>(0));
  EXPECT_EQ(list[2].compactAtWan, std::optional<int64_t>(96));
  EXPECT_TRUE(list[0].supervise);
  EXPECT_FALSE(list[0].supActive);  // no supervision run survives a restart
  EXPECT_EQ(list[0].supRound, 0);
  EXPECT_EQ(list[2].engine, "codex-2");
  EXPECT_TRUE(list[2].pinned);
  // Of the 40 pins p0 to p39 the newest 32 are kept, so the first 40 - 32 = 8 are dropped and p8
  // leads.
  EXPECT_EQ(m->get("b")->pinsSnapshot().size(), 32u);
  EXPECT_EQ(m->get("b")->pinsSnapshot().front().ev.text, "p8");

  // A turn in progress with two queued messages: three entries, the running one first.
  auto a = m->get("a");
  {
    base::MutexLock l(a->mu);
    a->state = "running";
    a->inflight = {"p0", "d0", "", "c0"};
    a->pending.push_back({"p2", "d2", "g1", "c2"});
  }
  m->persist();
  EXPECT_EQ(testutil::fileMode(path), 0600);
  std::string text = base::read_file(path).value_or("");
  // Window b comes before a in the file. A search from b that reaches the same position as one
  // from a has found no key in b's own record.
  EXPECT_EQ(text.find("listPinned", text.find("\"id\": \"b\"")), text.find("listPinned", text.find("\"id\": \"a\"")))
      << "a never-pinned window has no listPinned key";

  // A second manager on the same file stands in for a restart; it knows just what persist wrote.
  auto m2 = NewManager(nullptr, "", dir.path(), path, base::Context::Background());
  auto a2 = m2->get("a");
  ASSERT_TRUE(a2);
  base::MutexLock l(a2->mu);
  // The running turn does not come back as running. Its message p0 returns at the head of the
  // queue, ahead of p1 from the first file and p2 added later.
  EXPECT_EQ(a2->state, "idle");
  ASSERT_EQ(a2->pending.size(), 3u);
  EXPECT_EQ(a2->pending[0], (pendingMsg{"p0", "d0", "", "c0"}));
  EXPECT_EQ(a2->pending[1], (pendingMsg{"p1", "d1", "", "c1"}));
  EXPECT_EQ(a2->pending[2], (pendingMsg{"p2", "d2", "g1", "c2"}));
  EXPECT_EQ(a2->pinned, std::optional<bool>(false));
  EXPECT_EQ(a2->origin, "z");
  EXPECT_EQ(m2->get("b")->persisted().quotaWait, (std::optional<quotaWaitState>(quotaWaitState{"x", 99, "", 0})));
}

TEST_F(StoreTest, EmptyStorePathTouchesNoFiles) {
  TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), "", base::Context::Background());
  auto w = m->windowFromPersisted(named("w", dir.path(), "t"));
  {
    base::MutexLock l(m->mu);
    m->windows["w"] = w;
    m->order.push_back("w");
  }
  // With no path there is nothing to write, and that counts as success, not as a failed save.
  EXPECT_TRUE(m->persist());
  EXPECT_TRUE(m->saveAppConfig());
  EXPECT_EQ(m->snapshot().size(), 1u);  // windows still work in memory
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(StoreTest, AFailedSaveIsLoggedAndTheNextChangeSavesAgain) {
  TempDir dir;
  // The state folder is a plain file, so no save can succeed (even for root).
  testutil::writeText(dir.file("state"), "");
  std::string path = dir.file("state/windows.json");
  auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background());
  auto w = m->windowFromPersisted(named("w", "/w", "first"));
  {
    base::MutexLock l(m->mu);
    m->windows["w"] = w;
    m->order.push_back("w");
  }
  testutil::LogCapture log;
  // The list holds a window, so the guard for empty lists does not apply and the write is really
  // tried.
  EXPECT_FALSE(m->persist());
  EXPECT_FALSE(m->saveAppConfig());
  EXPECT_NE(log.text().find("windows.json: save failed: windows.json: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("config.json: save failed: config.json: "), std::string::npos) << log.text();

  fs::remove(dir.file("state"));
  fs::create_directory(dir.file("state"));
  w->setTitle("second");
  EXPECT_TRUE(m->persist());
  EXPECT_TRUE(m->saveAppConfig());
  auto saved = decodePersistedWindows(base::read_file(path).value_or(""));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].title, "second");
  // The settings file sits in the folder of windows.json, not in the folder given to the manager
  // as its third argument.
  EXPECT_TRUE(fs::exists(dir.file("state/config.json")));
}

// Eight threads make 25 changes each, 200 in all, and save after each one. A save that took its
// snapshot early must not overwrite a newer one, or the file would end with an old title.
TEST_F(StoreTest, ConcurrentPersistsEndWithTheLatestSnapshot) {
  TempDir dir;
  std::string path = dir.file("windows.json");
  auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background());
  auto w = m->windowFromPersisted(named("w", "/w", "t0"));
  {
    base::MutexLock l(m->mu);
    m->windows["w"] = w;
    m->order.push_back("w");
  }
  std::vector<std::jthread> threads;
  std::atomic<int> next{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The counter makes titles unique, but a thread may set its number after a higher one is
        // in place. The final title need not be t200, so the check asks the window.
        w->setTitle("t" + std::to_string(++next));
        m->persist();
      }
    });
  // Destroying the threads joins them. This must happen before the file is read, and while next,
  // which is declared after the vector and so destroyed before it, still exists.
  threads.clear();
  auto got = decodePersistedWindows(base::read_file(path).value_or(""));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].title, w->titleOf());
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "windows.json") << "temporary file left behind";
}

}  // namespace
}  // namespace zvt::window
