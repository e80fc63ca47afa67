/*
 * Exercises a real Manager over a windows.json in a temporary directory, with gtest. Windows come
 * from that file before construction or are put straight into `windows` and `order` under the main
 * lock; subscriber callbacks gather the frames, and saves are checked by reading the file back.
 * The first list reaches a callback inside Subscribe, with the main lock held, while broadcasts
 * arrive without it, so a callback that uses the Manager first waits for a flag set after
 * Subscribe. Engine name mapping and trash cleanup are tested as plain functions, without a
 * Manager.
 */
#include "server/window/core/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

// Collects frames the way a session's send does: it only queues.
struct Queue {
  // Guards `frames`, since a broadcast may push from another thread than the one that reads.
  std::mutex mu;
  std::vector<protocol::Outbound> frames;
  // The returned function keeps a bare pointer to this Queue, so the Queue must stay at its
  // address for as long as a subscription may still send to it.
  SendFn fn() {
    return [this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      frames.push_back(f);
    };
  }
  // An output frame is listed by its data and any other by its type, so one vector shows both
  // order and content: a list followed by output "x" gives {"windows", "x"}.
  std::vector<std::string> types() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.type == "output" ? f.data : f.type);
    return out;
  }
};

// The file has to be written before NewManager, which loads it. With an empty `windowsJson` no
// file is made and the Manager starts without windows. There is no executor and no settings path.
std::unique_ptr<Manager> managerWith(const TempDir& dir, const std::string& windowsJson) {
  if (!windowsJson.empty()) testutil::writeText(dir.file("windows.json"), windowsJson);
  return NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
}

// Window lists asked for at the same time are built once for all of them, yet every caller
// returns only once a list showing its own change has gone out.
TEST(FanOut, ListsAskedTogetherAreSharedAndShowEveryChange) {
  TempDir dir;
  auto m = managerWith(dir, "");
  std::mutex mu;
  std::vector<std::set<std::string>> lists;
  // The call for the subscription's own list runs inside Subscribe and adds an empty set to
  // `lists`, as no window exists yet. It takes the test's `mu` while the main lock is held, so the
  // caller threads below must never take the main lock while holding `mu`.
  auto sub = m->Subscribe([&](const protocol::Outbound& f) {
    if (f.type != "windows") return;
    std::set<std::string> ids;
    for (const auto& w : f.windows) ids.insert(w.id);
    // A slow subscriber, so that the callers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken only after the sleep, so that callers checking `lists` are not held up by the slow
    // send.
    std::lock_guard l(mu);
    lists.push_back(std::move(ids));
  });
  constexpr int kCallers = 16;
  std::atomic<int> unseen{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      const std::string id = "w" + std::to_string(i);
      {
        // The change is complete, in both `windows` and `order`, and the lock released before
        // broadcastWindows, which needs the main lock itself.
        base::MutexLock l(m->mu);
        m->windows[id] = std::make_shared<Window>(id, dir.path(), "");
        m->order.push_back(id);
      }
      m->broadcastWindows();
      std::lock_guard l(mu);
      bool shown = false;
      // Any list gathered so far will do, not just the newest: the one that covered this caller
      // may have been built by another thread.
      for (const auto& ids : lists) shown = shown || ids.contains(id);
      if (!shown) ++unseen;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(unseen.load(), 0) << "a caller returned before a list showing its window went out";
  // With 16 callers the bound is 8 lists, the empty first one included. The last list must hold 16
  // windows, because the last build starts after the last caller took its number, and each caller
  // adds its window before taking one.
  std::lock_guard l(mu);
  // The subscription's own list, then a few shared ones, not one per caller.
  EXPECT_LE(lists.size(), static_cast<size_t>(kCallers) / 2) << "one list per caller";
  EXPECT_EQ(lists.back().size(), static_cast<size_t>(kCallers));
}

// What a window list shows is on disk when it goes out, whichever way it goes (a broadcast
// for another change, a reply, a new subscriber's first list): a change made in memory and
// not yet saved is saved first, and a window made but not yet saved is left out.
TEST(FanOut, EveryListShowsOnlyWhatWindowsJsonHolds) {
  TempDir dir;
  auto m = managerWith(dir, R"([{"id":"a","dir":"/a","title":"A"},{"id":"b","dir":"/b","title":"B"}])");
  // Reads the file anew at each call, so that a check made inside a send sees the disk as it is at
  // that moment.
  auto onDisk = [&] {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& r : loadPersistedWindows(dir.file("windows.json"))) out.insert({r.id, r.title});
    return out;
  };
  auto shown = [](const protocol::Outbound& f) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& w : f.windows) out.insert({w.id, w.title});
    return out;
  };
  std::mutex mu;
  std::vector<std::string> faults;
  // Comparing whole sets catches both directions: a window or title shown before it was saved, and
  // one on disk that the list lacks.
  auto check = [&](const char* how, const protocol::Outbound& f) {
    if (f.type != "windows") return;
    if (auto disk = onDisk(); shown(f) != disk) {
      std::lock_guard l(mu);
      faults.push_back(std::string(how) + ": shows " + std::to_string(f.windows.size()) + " windows, disk " +
                       std::to_string(disk.size()));
    }
  };
  auto sub = m->Subscribe([&](const protocol::Outbound& f) { check("broadcast", f); });
  // The changes build on each other: A becomes A2, c is added, b goes, A2 becomes A3, and finally
  // a new untitled window takes the place of a. That leaves a and c, both with empty titles.
  const std::function<void()> changes[] = {
      [&] { m->get("a")->setTitle("A2"); },
      [&] {
        base::MutexLock l(m->mu);
        m->windows["c"] = std::make_shared<Window>("c", "/c", "");
        m->order.push_back("c");
      },
      [&] {
        base::MutexLock l(m->mu);
        m->windows.erase("b");
        std::erase(m->order, "b");
      },
      [&] { m->get("a")->setTitle("A3"); },
      [&] {
        // Another window under the same id, in the same place, never locked: the order alone
        // does not tell.
        auto other = std::make_shared<Window>("a", "/a", "");
        base::MutexLock l(m->mu);
        m->windows["a"] = other;
      },
  };
  for (const auto& change : changes) {
    change();
    m->broadcastWindows();
    m->ListWindows([&](const protocol::Outbound& f) { check("reply", f); });
    // The first list is checked during Subscribe itself. Unsubscribing at once keeps this callback
    // out of the next round's broadcast, where its label would be wrong.
    auto late = m->Subscribe([&](const protocol::Outbound& f) { check("first list", f); });
    late.unsubscribe();
  }
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(onDisk(), (std::set<std::pair<std::string, std::string>>{{"a", ""}, {"c", ""}}));

  // Made but not saved yet: in windows.json once a list is built, shown only once made.
  auto d = std::make_shared<Window>("d", "/d", "");
  // The flag keeps the window out of lists but not out of the save that building a list triggers,
  // hence absent from `listed` below and yet present on disk.
  d->unsaved = true;
  {
    base::MutexLock l(m->mu);
    m->windows["d"] = d;
    m->order.push_back("d");
  }
  protocol::Outbound listed;
  m->ListWindows([&](const protocol::Outbound& f) { listed = f; });
  for (const auto& w : listed.windows) EXPECT_NE(w.id, "d");
  EXPECT_TRUE(onDisk().contains({"d", ""}));
}

// A subscriber may ask for a list from inside the send of one: it gets its own at once.
TEST(FanOut, AListAskedForInsideASendGoesOutToo) {
  TempDir dir;
  auto m = managerWith(dir, R"([{"id":"a","dir":"/a","title":"A"}])");
  int lists = 0;
  // Stays false during Subscribe, whose first list is sent under the main lock, where calling
  // broadcastWindows is forbidden.
  bool subscribed = false;
  auto s = m->Subscribe([&](const protocol::Outbound& f) {
    if (f.type != "windows" || !subscribed) return;
    // Only the first counted list asks for another; without that condition each nested send would
    // start one more, without end. The outer list counts 1 and the nested one 2.
    if (++lists == 1) m->broadcastWindows();
  });
  subscribed = true;
  m->broadcastWindows();
  EXPECT_EQ(lists, 2);
}

TEST(FanOut, SubscribersGetTheListFirstThenEveryBroadcast) {
  TempDir dir;
  auto m = managerWith(dir, R"([{"id":"b","dir":"/b","title":"B"},{"id":"a","dir":"/a","title":"A"}])");
  Queue q1, q2;
  auto s1 = m->Subscribe(q1.fn());
  ASSERT_EQ(q1.frames.size(), 1u);
  EXPECT_EQ(q1.frames[0].type, "windows");
  ASSERT_EQ(q1.frames[0].windows.size(), 2u);
  // b comes before a because the list follows `order`, filled as in the file, and not the
  // `windows` map, which sorts by id.
  EXPECT_EQ(q1.frames[0].windows[0].id, "b");
  EXPECT_EQ(q1.frames[0].reqId, "");
  EXPECT_EQ(q1.frames[0].windowId, "");

  auto s2 = m->Subscribe(q2.fn());
  protocol::Outbound out;
  out.type = "output";
  out.data = "x";
  m->broadcast(out);
  s1.unsubscribe();
  s1.unsubscribe();  // harmless twice
  out.data = "y";
  m->broadcast(out);
  EXPECT_EQ(q1.types(), (std::vector<std::string>{"windows", "x"}));
  EXPECT_EQ(q2.types(), (std::vector<std::string>{"windows", "x", "y"}));

  Queue r;
  m->ListWindows(r.fn());
  EXPECT_EQ(r.types(), std::vector<std::string>{"windows"});
  // Only s2 is left: the second unsubscribe of s1 took nothing more away, and asking for a list
  // does not register the asker.
  EXPECT_EQ(m->StatusCounts().subscribers, 1);
}

TEST(FanOut, JoiningDuringBroadcastsSeesTheListFirstAndNoFrameTwice) {
  TempDir dir;
  auto m = managerWith(dir, "");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::jthread broadcaster([&] {
    protocol::Outbound f;
    f.type = "output";
    while (!stop) {
      // Numbers rise by one from 1, from this single thread, so a queue that sees a number not
      // above its last got a frame twice or out of order.
      f.seq = ++sent;
      m->broadcast(f);
    }
  });
  // Held by pointer because fn() captures the Queue's address, which must not change when the
  // vector grows.
  std::vector<std::unique_ptr<Queue>> queues;
  std::vector<Subscription> subsList;
  for (int i = 0; i < 50; ++i) {
    queues.push_back(std::make_unique<Queue>());
    subsList.push_back(m->Subscribe(queues.back()->fn()));
    std::this_thread::yield();
  }
  stop = true;
  broadcaster.join();
  for (auto& q : queues) {
    std::lock_guard l(q->mu);
    ASSERT_FALSE(q->frames.empty());
    EXPECT_EQ(q->frames[0].type, "windows");
    // Where a queue starts depends on when it joined, so only the rise is checked: 7, 8, 9 passes,
    // while 7, 8, 8 fails at the second 8.
    int64_t last = 0;
    for (size_t i = 1; i < q->frames.size(); ++i) {
      ASSERT_EQ(q->frames[i].type, "output");
      EXPECT_GT(q->frames[i].seq, last) << "a frame arrived twice or out of order";
      last = q->frames[i].seq;
    }
  }
}

TEST(FanOut, SendMayCallBackIntoTheManager) {
  TempDir dir;
  auto m = managerWith(dir, R"([{"id":"a","dir":"/a","title":"A"}])");
  int calls = 0;
  // A send that is not the subscriber's first frame may use the Manager (the main lock is
  // not held while broadcasting).
  bool subscribed = false;
  auto s = m->Subscribe([&](const protocol::Outbound&) {
    if (!subscribed) return;
    calls++;
    EXPECT_EQ(m->snapshot().size(), 1u);
    // Acks 1 and then 2, so the cursor read at the end also proves that both calls got through.
    m->Ack("c", "a", calls);
  });
  subscribed = true;
  protocol::Outbound f;
  f.type = "toast";
  m->broadcast(f);
  m->broadcast(f);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(m->Cursor("c", "a"), 2);
}

TEST(Cursors, AckNeverLowersACursor) {
  TempDir dir;
  auto m = managerWith(dir, "");
  struct Step {
    const char* client;
    const char* window;
    int64_t upto;
    int64_t want;
    bool dirty;
  } steps[] = {
      {"c", "w", 0, 0, false},   // ignored
      {"", "w", 5, 0, false},    // ignored
      {"c", "", 5, 0, false},    // ignored
      {"c", "w", -3, 0, false},  // ignored
      {"c", "w", 10, 10, true},
      {"c", "w", 4, 10, true},   // lower: unchanged, the flag as it was
      {"c", "w", 11, 11, true},
  };
  // The steps share one Manager, so each `want` includes what earlier steps left. The cursor read
  // is that of client c and window w even when the step names another pair.
  for (const auto& s : steps) {
    m->Ack(s.client, s.window, s.upto);
    EXPECT_EQ(m->Cursor("c", "w"), s.want) << s.upto;
    EXPECT_EQ(m->cursorsDirty(), s.dirty) << s.upto;
  }
  {
    base::MutexLock l(m->mu);
    m->cursorDirty = false;  // as the cursor saver does
  }
  // Repeats the lower ack with the flag cleared: in the table the flag was already set, which
  // could not show that such an ack leaves it alone. 7 is below 11, so nothing rises.
  m->Ack("c", "w", 7);
  EXPECT_FALSE(m->cursorsDirty());
  EXPECT_EQ(m->Cursor("other", "w"), 0);
}

TEST(Clients, OnlineWhileAnyConnectionCarriesTheId) {
  TempDir dir;
  auto m = managerWith(dir, "");
  testutil::LogCapture log;
  Queue q;
  auto s1 = m->Subscribe(q.fn());
  auto s2 = m->Subscribe(q.fn());
  EXPECT_FALSE(m->clientOnline("phone"));
  s1.setClientName("");  // ignored
  s1.setClientName("phone");
  s1.setClientName("phone");  // logged once
  s2.setClientName("phone");
  EXPECT_TRUE(m->clientOnline("phone"));
  s1.unsubscribe();
  EXPECT_TRUE(m->clientOnline("phone"));
  s2.unsubscribe();
  EXPECT_FALSE(m->clientOnline("phone"));
  std::string text = log.text();
  EXPECT_NE(text.find("client phone attached (conn 0)"), std::string::npos) << text;
  EXPECT_NE(text.find("client phone attached (conn 1)"), std::string::npos);
  // The first and the last match are at the same place, so the line was logged exactly once
  // although the name was set twice.
  EXPECT_EQ(text.find("attached (conn 0)"), text.rfind("attached (conn 0)"));
}

TEST(Manager, LocalesCountsAndIceServers) {
  TempDir dir;
  auto m = managerWith(dir, R"([{"id":"a","dir":"/a","title":"A","locale":"en"},{"id":"b","dir":"/b","title":"B"}])");
  m->NoteWindowLocale("a", "");
  m->NoteWindowLocale("nope", "ja");
  EXPECT_EQ(m->get("a")->localeOf(), "en");
  m->NoteWindowLocale("a", "zh-TW");
  EXPECT_EQ(m->get("a")->localeOf(), "zh-TW");
  EXPECT_EQ(m->get("nope"), nullptr);

  {
    auto b = m->get("b");
    // Released at the end of this block, before StatusCounts: the main lock may not be taken while
    // a window's lock is held.
    base::MutexLock l(b->mu);
    b->state = "running";
    b->mirroring = true;  // a turn started outside the server counts too
    b->bgTasks = 1;
    b->bgLive = true;
  }
  auto c = m->StatusCounts();
  EXPECT_EQ(c.windows, 2);
  EXPECT_EQ(c.running, 1);
  EXPECT_EQ(m->BgWindows(), 1);

  EXPECT_TRUE(m->ICEServers().empty());
  Queue q;
  auto s = m->Subscribe(q.fn());
  protocol::ICEServer ice;
  ice.urls = std::vector<std::string>{"stun:127.0.0.1:3478"};
  m->SetICEServers({ice});
  EXPECT_EQ(m->ICEServers().size(), 1u);
  ASSERT_EQ(q.types(), (std::vector<std::string>{"windows", "iceConfig"}));
  EXPECT_EQ(q.frames[1].ice, std::vector<protocol::ICEServer>{ice});
}

TEST(Manager, EngineKinds) {
  // A name counts as a kind when it equals it or continues with a dash, as in "codex-work".
  // "codexx" and "-codex" do neither and, like the empty name, fall back to claude.
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"", "claude"},          {"claude", "claude"},     {"claude-2", "claude"}, {"codex", "codex"},
      {"codex-work", "codex"}, {"codexx", "claude"},     {"gemini", "gemini"},   {"grok-1", "grok"},
      {"copilot", "copilot"},  {"provider-x", "claude"}, {"-codex", "claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(engineKind(c.name), c.kind) << c.name;
}

// An engine with an executable of its own, registered in the server's engine registry.
class FakeEngine : public executor::Executor, public executor::BinaryHolder {
 public:
  explicit FakeEngine(std::string bin) : bin_(std::move(bin)) {}
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
  std::string BinPath() const override { return bin_; }

 private:
  std::string bin_;
};

TEST(Manager, OptionalEngineInterfaces) {
  TempDir dir;
  testutil::writeText(dir.file("windows.json"),
                      R"([{"id":"a","dir":"/a","title":"A","engine":"codex"},{"id":"b","dir":"/b","title":"B"}])");
  testutil::writeText(dir.file("codex-bin"), "v1");
  auto engine = std::make_shared<FakeEngine>(dir.file("codex-bin"));
  auto multi = std::make_shared<executor::Multi>();
  protocol::Capabilities caps;
  caps.resume = true;
  multi->Register("codex", engine, caps, "Codex");
  auto m = NewManager(multi, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  auto list = m->snapshot();
  ASSERT_TRUE(list[0].caps);
  EXPECT_TRUE(list[0].caps->resume);

  // A single engine is not a registry: no capabilities.
  auto plain = NewManager(engine, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  EXPECT_FALSE(plain->snapshot()[0].caps);
}

// Saves made at once are grouped, and none returns before windows.json holds its change:
// each task renames its own window, saves, and then finds its new title on disk.
TEST(Manager, GroupedSavesAreDurableWhenTheyReturn) {
  TempDir dir;
  auto m = managerWith(dir, "");
  constexpr int kTasks = 8, kRounds = 20;
  std::vector<std::shared_ptr<Window>> wins;
  for (int i = 0; i < kTasks; ++i) {
    auto w = std::make_shared<Window>("w" + std::to_string(i), dir.path(), "");
    base::MutexLock l(m->mu);
    m->windows[w->ID] = w;
    m->order.push_back(w->ID);
    wins.push_back(w);
  }
  std::atomic<int> missing{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        std::string title = "t" + std::to_string(i) + "-" + std::to_string(r);
        wins[size_t(i)]->setTitle(title);
        if (!m->persist()) ++missing;
        // Only this task renames this window, so a title from an earlier round, such as "t3-6"
        // when "t3-7" was just saved, means persist returned too early.
        bool found = false;
        for (const auto& rec : loadPersistedWindows(dir.file("windows.json")))
          if (rec.id == wins[size_t(i)]->ID) found = rec.title == title;
        if (!found) ++missing;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(missing.load(), 0);
}

// A save asked for soon gathers the changes that follow into one and reaches the disk on
// its own; one still waiting when the Manager ends is written then.
TEST(Manager, SavesAskedForSoonReachTheDisk) {
  auto titles = [](const std::string& path) {
    std::set<std::string> out;
    for (const auto& rec : loadPersistedWindows(path)) out.insert(rec.title);
    return out;
  };
  auto add = [](Manager& m, const std::string& id) {
    auto w = std::make_shared<Window>(id, "/d", "");
    w->setTitle("T " + id);
    base::MutexLock l(m.mu);
    m.windows[id] = w;
    m.order.push_back(id);
  };
  TempDir dir;
  std::string path = dir.file("windows.json");
  {
    ManagerOptions opts;
    opts.saveCoalesce = std::chrono::milliseconds(10);
    auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background(), opts);
    add(*m, "a");
    m->persistSoon();
    add(*m, "b");
    m->persistSoon();
    bool saved = false;
    // The save happens on a task of the Manager, so the file is polled, for about 5 seconds at
    // most, instead of being read once.
    for (int i = 0; i < 1000 && !saved; ++i) {
      saved = titles(path) == std::set<std::string>{"T a", "T b"};
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(saved);
  }
  {
    ManagerOptions opts;
    // An hour of gathering cannot run out during the test, so "T c" can reach the file only
    // through the Manager's end, when `m` leaves this block.
    opts.saveCoalesce = std::chrono::hours(1);
    auto m = NewManager(nullptr, "", dir.path(), path, base::Context::Background(), opts);
    add(*m, "c");
    m->persistSoon();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(titles(path).contains("T c")) << "still gathering";
  }
  EXPECT_TRUE(titles(path).contains("T c")) << "written when the Manager ended";
}

TEST(Upkeep, TrashCleanupRemovesOnlyOldStampedEntries) {
  TempDir dir;
  std::string trash = ownTrashDir(dir.file("windows.json"));
  EXPECT_EQ(trash, dir.file("trash"));
  EXPECT_EQ(ownTrashDir(""), "");
  // A folder with something inside, so that the cleanup has to remove an old entry together with
  // its contents.
  std::filesystem::create_directories(trash + "/20240101-120000-folder/inner");
  for (const char* n : {"20240101-120000-notes.txt", "20240301-120000-recent.txt", "20240101-120000",
                        "2024010-1200000-odd.txt", "plain.txt"})
    testutil::writeText(trash + "/" + n, "x");
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 15;
  tm.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&tm));  // 15 March 2024, local
  // The cutoff falls in mid-February 2024: the January entries are past it and the March one is
  // not. Age has to come from the stamp in the name, as the files themselves were made just now. A
  // bare stamp with no name after it stays, and so does one whose digits are split 7 and 7 instead
  // of 8 and 6.
  cleanOwnTrash(trash, now, std::chrono::hours(24 * 30));
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(trash)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"20240301-120000-recent.txt", "20240101-120000", "2024010-1200000-odd.txt",
                                         "plain.txt"}));
}

}  // namespace
}  // namespace zvt::window
