// Each window keeps its list entry and its windows.json record as last encoded, reused while
// none of the locks guarding its fields was released by a writer. Every kind of change must
// reach the next entry and the next record: a kept text that missed one fails here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "server/protocol/codec.hpp"
#include "server/protocol/frames.hpp"
#include "server/protocol/shared_frame.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/core/window.hpp"
#include "server/window/git/run/gitrun.hpp"

namespace zvt::window {
namespace {

std::string entryText(const protocol::WindowInfo& wi) {
  std::string out;
  base::JsonWriter w(out);
  protocol::encode(w, wi);
  return out;
}

// The kept entry and record against what the window's fields make now.
void expectFresh(const Window& w, const std::string& what) {
  auto entry = w.listed();
  EXPECT_EQ(entry->info, w.info()) << what;
  EXPECT_EQ(entry->json, entryText(w.info())) << what;
  auto record = w.recordText();
  EXPECT_EQ(record->record, w.persisted()) << what;
  EXPECT_EQ(record->text, encodePersistedRecord(w.persisted())->text) << what;
}

TEST(WindowMemo, EveryChangeReachesTheNextEntryAndRecord) {
  struct Change {
    const char* name;
    std::function<void(Window&)> apply;
    bool listShows, fileShows;
  };
  const std::vector<Change> changes = {
      {"title", [](Window& w) { w.setTitle("renamed"); }, true, true},
      {"options", [](Window& w) { w.setOpts("m2", "low", "brief", "plan"); }, true, true},
      {"wrap", [](Window& w) { w.setWrap(true, "pre", "post"); }, true, true},
      {"usage", [](Window& w) { w.addTurnUsage(10, 20); }, true, true},
      {"locale", [](Window& w) { w.setLocale("de"); }, false, true},
      {"compaction", [](Window& w) { w.setCompactAt(7); }, true, true},
      {"pinned", [](Window& w) { w.setPinned(true, false); }, true, true},
      {"group", [](Window& w) { w.joinGroup("g1", "m1", "critic", "member"); }, true, true},
      {"supervision", [](Window& w) { w.setSupervise(true); }, true, true},
      {"supervision counters", [](Window& w) { w.setSupState(true, 3, 1, 2, 4, 9); }, true, true},
      {"state under a scoped lock",
       [](Window& w) {
         base::MutexLock l(w.mu);
         w.state = "running";
       },
       true, false},
      {"queue under a unique lock",
       [](Window& w) {
         base::UniqueMutexLock l(w.mu);
         w.pending.push_back({"do it", "do it", "", "c1"});
       },
       true, true},
      {"queue changed before a wait",
       [](Window& w) {
         std::condition_variable cv;
         base::UniqueMutexLock l(w.mu);
         w.pending.clear();
         cv.wait_for(l.native(), std::chrono::milliseconds(1));
       },
       true, true},
      {"session under std::unique_lock",
       [](Window& w) {
         std::unique_lock<base::Mutex> l(w.mu);
         w.claudeSession = "s-1";
       },
       true, true},
      {"output sequence", [](Window& w) { w.outSeq.fetch_add(5); }, true, false},
      {"dev process", [](Window& w) { EXPECT_TRUE(w.tryBeginProcess([] {})); }, true, false},
      {"dev process ended", [](Window& w) { w.endProcess(); }, true, false},
  };
  Window w("w1", "/tmp/nowhere-memo", "");
  {
    base::MutexLock l(w.mu);
    w.Title = "first";
    w.model = "m1";
  }
  expectFresh(w, "start");
  for (const auto& c : changes) {
    const std::string entryBefore = w.listed()->json, recordBefore = w.recordText()->text;
    // Readers in between change nothing and must not hide the change that follows.
    (void)w.titleOf();
    (void)w.opts();
    c.apply(w);
    expectFresh(w, c.name);
    EXPECT_EQ(w.listed()->json != entryBefore, c.listShows) << c.name;
    EXPECT_EQ(w.recordText()->text != recordBefore, c.fileShows) << c.name;
  }
}

TEST(WindowMemo, ReusedWhileNothingChanged) {
  Window w("w1", "/tmp/nowhere-memo", "");
  auto entry = w.listed();
  auto record = w.recordText();
  (void)w.info();
  (void)w.persisted();
  (void)w.titleOf();
  (void)w.superviseOn();
  EXPECT_EQ(w.listed(), entry);
  EXPECT_EQ(w.recordText(), record);
  // A writer that changed nothing the record holds: checked, and the record kept.
  w.setActualModel("other");
  EXPECT_EQ(w.recordText(), record);
  EXPECT_NE(w.listed(), entry);
}

TEST(WindowMemo, ANewCommitTimeReachesTheNextEntryAtOnce) {
  // Lists within a second of each other skip the commit cache; a changed answer must not be missed.
  const std::string dir = "/tmp/nowhere-memo-git";
  Window w("w1", dir, "");
  Window other("w2", "/tmp/nowhere-memo-git-other", "");
  noteLastCommitUnix(dir, 1700000001);
  auto entry = w.listed();
  EXPECT_EQ(entry->info.gitUnix, 1700000001);
  EXPECT_EQ(w.listed(), entry);
  noteLastCommitUnix(dir, 1700000001);  // the same answer again keeps the entry
  EXPECT_EQ(w.listed(), entry);
  noteLastCommitUnix(dir, 1700000002);
  EXPECT_EQ(w.listed()->info.gitUnix, 1700000002);
  (void)other.listed();
  noteLastCommitUnix(other.Dir, 1700000003);  // another folder's change: this one's entry stays right
  EXPECT_EQ(w.listed()->info.gitUnix, 1700000002);
  EXPECT_EQ(other.listed()->info.gitUnix, 1700000003);
}

TEST(WindowMemo, AnAgingCountIsNeverReused) {
  Window w("w1", "/tmp/nowhere-memo", "");
  auto now = Window::clock()();
  {
    base::MutexLock l(w.mu);
    w.bgTasks = 2;
    w.bgSetAt = now;
  }
  auto saved = Window::clock();
  Window::clock() = [&] { return now; };
  EXPECT_EQ(w.listed()->info.bgTasks, 2);
  Window::clock() = [&] { return now + std::chrono::hours(24); };
  EXPECT_EQ(w.listed()->info.bgTasks, 0);  // no lock was taken, yet the count went stale
  Window::clock() = saved;
}

// The list's text joined from kept entries is the text of the whole frame encoded at once.
TEST(WindowsFrame, JoinedTextIsTheEncodedFrame) {
  std::vector<std::vector<protocol::WindowInfo>> lists(3);
  lists[1].push_back({});
  lists[1][0].id = "a";
  lists[1][0].title = "quote \" and \xe2\x80\xa8 line";
  for (int i = 0; i < 3; ++i) {
    protocol::WindowInfo wi;
    wi.id = "w" + std::to_string(i);
    wi.dir = "/p/" + std::to_string(i);
    wi.totalIn = i * 1000;
    wi.pending = {"x", "y"};
    lists[2].push_back(wi);
  }
  for (const auto& list : lists) {
    protocol::Outbound f;
    f.type = "windows";
    f.windows = list;
    std::vector<std::string> texts;
    for (const auto& wi : list) texts.push_back(entryText(wi));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    EXPECT_EQ(protocol::encode_windows_frame(views), protocol::encode_frame(f)) << list.size();
  }
}

TEST(WindowsFrame, ManagerListAndFileMatchFreshEncoding) {
  testutil::TempDir dir;
  auto m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  for (const char* id : {"a", "b", "c"}) {
    auto w = std::make_shared<Window>(id, dir.path(), "");
    {
      base::MutexLock l(w->mu);
      w->Title = std::string("t-") + id;
    }
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
  }
  auto check = [&](const std::string& what) {
    auto shared = m->windowsShared();
    protocol::Outbound fresh = m->windowsFrame();
    EXPECT_EQ(shared->frame().windows, fresh.windows) << what;
    EXPECT_EQ(shared->text("").json, protocol::encode_frame(fresh)) << what;
    ASSERT_TRUE(m->persist()) << what;
    std::vector<persistedWindow> records;
    for (const auto& id : {"a", "b", "c"}) records.push_back(m->get(id)->persisted());
    EXPECT_EQ(base::read_file(dir.file("windows.json")).value_or(""), encodePersistedWindows(records)) << what;
  };
  check("first");
  m->get("b")->setTitle("renamed");
  check("renamed");
  m->get("c")->addTurnUsage(1, 2);
  check("usage");
}

}  // namespace
}  // namespace zvt::window
