// The insights store on a hand-driven loop against a scripted control socket, and against
// the built server with the stand-in engine as `claude`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/insights/aipanemodel.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/manualloop.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;
using K = InsightsStore::Kind;

// Left without its closing brace so that a test can append members: kBare + "}" is the smallest
// overview used here, kBare + R"(,"accountsAt":0})" one with an extra field.
const std::string kBare = R"({"usage":{},"accounts":[],"providers":[],"sshHosts":[])";

// A control socket that answers from a script; it can hold its answers back.
struct FakeSocket {
  // Guards the fields below, which worker threads and the test thread share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, double>> calls;
  // With no script set the reply is nullopt, which the store reads as offline and so polls every
  // 20 s.
  std::function<std::optional<std::string>(const std::string&)> reply = [](const std::string&) {
    return std::optional<std::string>();
  };
  bool hold = false;
  // Answers given so far; equal to calls.size() when no request is waiting in the socket.
  size_t done = 0;

  InsightsStore::Request request() {
    // Captures `this`, so the socket must outlive each exchange that uses the function.
    return [this](const std::string& line, const std::string&, double timeout) {
      std::unique_lock lk(mu);
      // Recorded before the wait, so a test can see that a call has arrived while its answer is
      // still held back.
      calls.emplace_back(line, timeout);
      cv.notify_all();
      // Waiting releases the mutex, so the test can still read `calls` or lift the hold.
      cv.wait(lk, [&] { return !hold; });
      // The script runs with the mutex held: calls to it are serialized, and it must not use this
      // socket's locking methods.
      auto r = reply(line);
      ++done;
      return r;
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  void setReply(std::function<std::optional<std::string>(const std::string&)> f) {
    std::lock_guard lk(mu);
    reply = std::move(f);
  }
  void setHold(bool h) {
    std::lock_guard lk(mu);
    hold = h;
    // Wakes the held requests; without it they would sleep on after the hold is lifted.
    cv.notify_all();
  }
  // Returns a copy, so the caller can walk it without the lock while further calls come in.
  std::vector<std::pair<std::string, double>> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Members are destroyed in reverse order: the store goes before the socket and the loop that its
// exchanges use.
struct Fixture {
  ManualLoop loop;
  FakeSocket sock;
  std::shared_ptr<InsightsStore> store = InsightsStore::create(loop, "/nowhere/ctl.sock", sock.request());
  std::vector<InsightsStore::State> told;
  Fixture() {
    // Records each state as it is announced, which is just before it is stored. Both happen in one
    // callback on the loop, so once assigned(n) returns true the state has been stored too.
    store->observe([this](const InsightsStore::State& next) { told.push_back(next); });
  }
  // Runs the loop until `n` assignments have been made in all.
  bool assigned(size_t n) { return loop.runUntil([&] { return told.size() >= n; }); }
  // Lets every exchange started so far finish and its result land.
  void settle() {
    loop.runUntil([&] {
      // The workers change both numbers, so they are compared under the lock.
      std::lock_guard lk(sock.mu);
      return sock.done == sock.calls.size();
    });
    // An answered request still has its completion to run on the loop.
    loop.runPending();
  }
  // Held requests would never finish, so the hold is lifted first; settling then keeps workers
  // from using a destroyed socket.
  ~Fixture() {
    sock.setHold(false);
    settle();
  }
};

TEST(InsightsStore, Parse) {
  EXPECT_EQ(InsightsStore::parse(std::nullopt).kind, K::offline);
  EXPECT_EQ(InsightsStore::parse("unknown").kind, K::unsupported);
  EXPECT_EQ(InsightsStore::parse("Unknown").kind, K::unsupported);  // not an overview either
  EXPECT_EQ(InsightsStore::parse("starting").kind, K::starting);
  EXPECT_EQ(InsightsStore::parse("STARTING").kind, K::unsupported);
  EXPECT_EQ(InsightsStore::parse("error: busy").kind, K::unsupported);
  // Valid JSON is not enough: an object that does not decode as an overview is treated like
  // unknown text.
  EXPECT_EQ(InsightsStore::parse(R"({"usage":{}})").kind, K::unsupported);
  auto ok = InsightsStore::parse(kBare + "}");
  EXPECT_EQ(ok.kind, K::ok);
  // A member the decoder does not know leaves the overview equal; a known one, as on the next
  // line, makes it differ.
  EXPECT_EQ(ok, InsightsStore::parse(kBare + R"(,"other":1})"));
  EXPECT_NE(ok, InsightsStore::parse(kBare + R"(,"autoSwitch":true})"));
}

// 3 s while the server starts and while the overview has no account time, then 20 s; the
// first pass at once, the pause only after the exchange.
TEST(InsightsStore, PollIntervals) {
  Fixture f;
  EXPECT_EQ(f.store->state().kind, K::loading);
  // Counts the exchanges to choose the reply; it is increased on worker threads.
  std::atomic<int> n{0};
  f.sock.setReply([&](const std::string&) -> std::optional<std::string> {
    switch (n++) {
      case 0: return "starting";
      case 1: return kBare + "}";
      case 2: return kBare + R"(,"accountsAt":0})";
      default: return kBare + R"(,"accountsAt":1767225600})";
    }
  });
  f.store->startWatching();
  // No time has been advanced yet, so this reply comes from the immediate first pass.
  ASSERT_TRUE(f.assigned(1));
  EXPECT_EQ(f.store->state().kind, K::starting);
  struct Step {
    std::chrono::milliseconds wait;
    size_t calls;
  } steps[] = {{2999ms, 1}, {1ms, 2}, {2999ms, 2}, {1ms, 3}, {3s, 4}, {19999ms, 4}, {1ms, 5}, {20s, 6}};
  // Each wait is tried 1 ms short and then completed. Calls 2, 3 and 4 fall at 3, 6 and 9 s; the
  // fourth reply carries an account time, so calls 5 and 6 fall at 29 and 49 s.
  for (const auto& s : steps) {
    f.loop.advance(s.wait);
    // A new call is due only when `calls` exceeds the assignments so far. Waiting for its
    // assignment also means that the next timer is set before time moves again, since the pause
    // starts only once the reply has landed.
    if (s.calls > f.told.size()) {
      ASSERT_TRUE(f.assigned(s.calls));
    }
    f.loop.runPending();
    EXPECT_EQ(f.sock.count(), s.calls) << "after " << s.wait.count() << " ms";
  }
  EXPECT_EQ(f.store->state().overview->accountsAt, 1767225600);
  for (const auto& [line, timeout] : f.sock.seen()) {
    EXPECT_EQ(line, "overview");
    EXPECT_EQ(timeout, 4);
  }
  // Offline, like unsupported, waits 20 s.
  f.sock.setReply([](const std::string&) { return std::optional<std::string>(); });
  // Ends the 20 s pause left by the last overview; the seventh call gets the offline reply.
  f.loop.advance(20s);
  ASSERT_TRUE(f.assigned(7));
  EXPECT_EQ(f.store->state().kind, K::offline);
  // 3 s would be enough for a fast poll, so a count still at 7 shows the slow one; the 17 s below
  // complete the 20.
  f.loop.advance(3s);
  f.loop.runPending();
  EXPECT_EQ(f.sock.count(), 7u);
  f.loop.advance(17s);
  ASSERT_TRUE(f.assigned(8));
  f.store->stopWatching();
}

TEST(InsightsStore, WatchersShareOneLoop) {
  Fixture f;
  // The count must not go negative, or the next start would bring it to 0 with a loop running.
  f.store->stopWatching();  // without a start: stays at 0
  EXPECT_EQ(f.store->watchers(), 0);
  f.store->startWatching();
  f.store->startWatching();
  EXPECT_EQ(f.store->watchers(), 2);
  ASSERT_TRUE(f.assigned(1));
  f.loop.runPending();
  EXPECT_EQ(f.sock.count(), 1u);  // one loop, not two
  // Goes from 2 watchers to 1, so the loop and its pending pause stay.
  f.store->stopWatching();
  EXPECT_TRUE(f.store->looping());
  f.loop.advance(20s);
  ASSERT_TRUE(f.assigned(2));
  f.store->stopWatching();
  EXPECT_FALSE(f.store->looping());
  EXPECT_EQ(f.store->watchers(), 0);
  EXPECT_EQ(f.loop.active(), 0u);  // the pause ended at once
  // Three times the slow interval, so a timer that survived the stop would show up as a third
  // call.
  f.loop.advance(60s);
  f.loop.runPending();
  EXPECT_EQ(f.sock.count(), 2u);
  // A later start makes a new loop with its first pass at once.
  f.store->startWatching();
  ASSERT_TRUE(f.assigned(3));
  EXPECT_EQ(f.sock.count(), 3u);
  f.store->stopWatching();
}

TEST(InsightsStore, AReplyInFlightStillAssignsAfterTheStop) {
  Fixture f;
  // "starting" would normally bring another call after 3 s, which makes a missing one at the end
  // telling.
  f.sock.setReply([](const std::string&) { return std::optional<std::string>("starting"); });
  f.sock.setHold(true);
  f.store->startWatching();
  std::unique_lock lk(f.sock.mu);
  // The stop has to come while the request is under way, so the test first waits for it to reach
  // the socket.
  ASSERT_TRUE(f.sock.cv.wait_for(lk, 10s, [&] { return f.sock.calls.size() == 1; }));
  // setHold() takes the same mutex, so keeping it locked here would deadlock.
  lk.unlock();
  f.store->stopWatching();
  f.sock.setHold(false);
  ASSERT_TRUE(f.assigned(1));
  EXPECT_EQ(f.store->state().kind, K::starting);
  // The completion saw the cancelled loop and set no timer, so no amount of time leads to another
  // call.
  f.loop.advance(60s);
  f.loop.runPending();
  EXPECT_EQ(f.sock.count(), 1u);
  EXPECT_EQ(f.loop.active(), 0u);
}

TEST(InsightsStore, ObserversAreToldBeforeEveryAssignment) {
  Fixture f;
  const std::string same = kBare + R"(,"autoSwitch":true})";
  f.sock.setReply([&](const std::string&) { return std::optional<std::string>(same); });
  std::vector<K> before;
  // Reads the store rather than the argument, to catch what state() returns while observers are
  // being told.
  f.store->observe([&](const InsightsStore::State&) { before.push_back(f.store->state().kind); });
  f.store->refresh();
  // Both exchanges may be in flight together; their replies are the same, so it does not matter
  // which lands first.
  f.store->refresh();
  ASSERT_TRUE(f.assigned(2));
  EXPECT_EQ(before, (std::vector<K>{K::loading, K::ok}));  // the old value still stands when told
  EXPECT_EQ(f.told[0], f.told[1]);                         // told even when equal
}

TEST(InsightsStore, SettersDoNothingWithoutTheirSetting) {
  Fixture f;
  // Loading, then offline: nothing sent, nothing told.
  f.store->setAutoSwitch(true);
  f.store->setAutoRestoreModel(true);
  f.store->setRestoreTarget("claude", "");
  f.store->refresh();
  ASSERT_TRUE(f.assigned(1));
  EXPECT_EQ(f.store->state().kind, K::offline);
  f.store->setAutoSwitch(true);
  f.store->setRestoreTarget("claude", "");
  // Gives a wrongly sent call time to reach the socket; the count of 1 is the refresh alone.
  f.settle();
  EXPECT_EQ(f.sock.count(), 1u);
  // An overview without the settings, and targets that cannot be chosen.
  f.sock.setReply([](const std::string&) {
    // Neither switch is present, so both are refused. The "codex" entry has another mode. For
    // "claude" the first entry decides, and its "Session" differs in case, so the later "session"
    // entry is not reached.
    return std::optional<std::string>(kBare + R"(,"restoreTargets":[{"platform":"codex","mode":"perRequest"},)"
                                              R"({"platform":"claude","mode":"Session"},{"platform":"claude","mode":"session"}]})");
  });
  f.store->refresh();
  ASSERT_TRUE(f.assigned(2));
  for (auto set : std::vector<std::function<void()>>{
           [&] { f.store->setAutoSwitch(true); }, [&] { f.store->setAutoRestoreModel(false); },
           [&] { f.store->setRestoreTarget("codex", "x"); }, [&] { f.store->setRestoreTarget("claude", "x"); },
           [&] { f.store->setRestoreTarget("gemini", "x"); }, [&] { f.store->setRestoreTarget("Claude", "x"); }})
    set();
  f.settle();
  EXPECT_EQ(f.sock.count(), 2u);
  EXPECT_EQ(f.told.size(), 2u);
}

TEST(InsightsStore, SettersShowAtOnceSendAndRefresh) {
  Fixture f;
  // The script gives this overview to each request, setter calls included, so the server seems to
  // ignore every change.
  const std::string shown = kBare +
                            R"(,"autoSwitch":true,"autoRestoreModel":false,"restoreTargets":[)"
                            R"({"platform":"claude","mode":"session","target":"opus"},{"platform":"codex","mode":"perRequest"}]})";
  f.sock.setReply([&](const std::string&) { return std::optional<std::string>(shown); });
  f.store->refresh();
  ASSERT_TRUE(f.assigned(1));
  // With answers held back, the only assignment that can follow a setter is its own.
  f.sock.setHold(true);

  // A random version 4 UUID in upper case: the third group starts with 4 and the fourth with 8, 9,
  // A or B.
  const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
  // `line` is a regular expression, because the request id differs on each call; hence the escaped
  // braces.
  struct Case {
    std::function<void()> set;
    std::function<bool(const OverviewData&)> changed;
    std::string line;
    double timeout;
  } cases[] = {
      {[&] { f.store->setAutoSwitch(false); }, [](const OverviewData& o) { return o.autoSwitch == false; },
       R"(call \{"type":"setAutoSwitch","reqId":")" + uuid + R"(","enabled":false\})", 5},
      {[&] { f.store->setAutoRestoreModel(true); }, [](const OverviewData& o) { return o.autoRestoreModel == true; },
       R"(call \{"type":"setAutoRestoreModel","reqId":")" + uuid + R"(","enabled":true\})", 5},
      {[&] { f.store->setRestoreTarget("claude", ""); },
       [](const OverviewData& o) { return o.restoreTargets->at(0).target == ""; },
       R"(call \{"engine":"claude","model":"","reqId":")" + uuid + R"(","type":"setAutoRestoreTarget"\})", 8},
  };
  for (auto& c : cases) {
    // Taken before the setter runs. With told = 1 and calls = 1 in the first case, the setter
    // makes both 2, and the follow-up refresh makes both 3.
    const size_t told = f.told.size(), calls = f.sock.count();
    c.set();
    // Shown at once, before any reply.
    ASSERT_EQ(f.told.size(), told + 1);
    EXPECT_TRUE(c.changed(*f.store->state().overview));
    std::unique_lock lk(f.sock.mu);
    // The call is made on a worker, so it may arrive after the setter has returned.
    ASSERT_TRUE(f.sock.cv.wait_for(lk, 10s, [&] { return f.sock.calls.size() == calls + 1; }));
    EXPECT_TRUE(std::regex_match(f.sock.calls.back().first, std::regex(c.line))) << f.sock.calls.back().first;
    EXPECT_EQ(f.sock.calls.back().second, c.timeout);
    // Must be released before setHold(), which locks the same mutex.
    lk.unlock();
    // The server kept its value: the follow-up refresh brings it back.
    f.sock.setHold(false);
    // One assignment from the setter and one from the refresh that send() starts when its call
    // comes back.
    ASSERT_TRUE(f.assigned(told + 2));
    EXPECT_EQ(f.sock.seen().back().first, "overview");
    EXPECT_EQ(*f.store->state().overview, *OverviewData::decode(shown));
    // Holds answers again, so the next case also sees its own value before any reply.
    f.sock.setHold(true);
  }
  f.sock.setHold(false);
}

TEST(InsightsStore, CallLines) {
  EXPECT_TRUE(InsightsStore::autoSwitchCall(true).ends_with(R"(","enabled":true})"));
  EXPECT_TRUE(InsightsStore::autoRestoreModelCall(false).starts_with(R"(call {"type":"setAutoRestoreModel","reqId":")"));
  auto a = InsightsStore::restoreTargetCall("claude", "opus"), b = InsightsStore::restoreTargetCall("claude", "opus");
  EXPECT_NE(a, b);
  // 46 characters: 8 for "reqId": with its quotes and colon, then 38 for the 36-character id in
  // quotes.
  const auto reqId = [](const std::string& s) { return s.substr(s.find("\"reqId\":"), 46); };
  // Up to the request id the two lines are equal, so the id alone sets them apart.
  EXPECT_EQ(a.substr(0, a.find("\"reqId\"")), b.substr(0, b.find("\"reqId\"")));
  EXPECT_NE(reqId(a), reqId(b));
  // Strings escaped as JSON asks; the line stays one line.
  auto odd = InsightsStore::restoreTargetCall("cl\"au\nde", "a\\b");
  EXPECT_EQ(odd.find('\n'), std::string::npos);
  // Drops the five characters of "call " to leave the JSON object.
  auto v = boost::json::parse(odd.substr(5)).as_object();
  EXPECT_EQ(v.at("engine").as_string(), "cl\"au\nde");
  EXPECT_EQ(v.at("model").as_string(), "a\\b");
  EXPECT_EQ(v.at("type").as_string(), "setAutoRestoreTarget");
}

TEST(InsightsStore, AGoneStoreEndsItsLoopQuietly) {
  ManualLoop loop;
  FakeSocket sock;
  auto store = InsightsStore::create(loop, "/nowhere", sock.request());
  store->startWatching();
  // Makes sure the exchange is under way before the store goes.
  loop.runUntil([&] { return sock.count() == 1; });
  // The last owner: callbacks hold the store weakly, so the pending exchange does not keep it
  // alive.
  store.reset();
  loop.runUntil([&] {
    std::lock_guard lk(sock.mu);
    return sock.done == 1;
  });
  loop.runPending();
  // The completion found no store and so set no timer; a surviving loop would call again within 20
  // s.
  loop.advance(60s);
  loop.runPending();
  EXPECT_EQ(sock.count(), 1u);
}

// --- the built server ---

// The built server on a temporary home, with the stand-in engine first on its PATH as
// `claude`.
class RealServer {
 public:
  // `engines` is the text of engines.json; when empty, no such file is written. It has to be in
  // place before the server starts.
  explicit RealServer(const std::string& engines = "") {
    const std::string bin = home_.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(FAKEENGINE_BIN, bin + "/claude");
    std::filesystem::create_directories(home_.state_dir());
    ::chmod(home_.state_dir().c_str(), 0700);
    if (!engines.empty()) {
      EXPECT_TRUE(zvt::base::write_file_atomic(home_.state_dir() + "/engines.json", engines, 0600));
    }
    auto env = zvt::testing::ZvtEnviron(home_);
    // Settings of the machine that runs the tests must not reach the server or its engine.
    for (const auto& [k, v] : env.entries())
      if (k.starts_with("ANTHROPIC_") || k.starts_with("CLAUDE")) env.unset(k);
    // Put in front, so that "claude" resolves to the link made above even where a real one is
    // installed.
    env.set("PATH", bin + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    // The model restore test looks for this version in the first engine row.
    env.set("ZVT_FAKE_VERSION", "9.8.7");
    zvt::base::ProcessSpec invocation;
    invocation.argv = {zvt::testing::ZvtBinary(), "-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    invocation.env = std::move(env);
    invocation.out = zvt::base::Stdio::Null;
    invocation.err = zvt::base::Stdio::Null;
    auto p = zvt::base::Process::start(invocation);
    // A failed start leaves proc_ empty; tests check started() before they go on.
    if (p) proc_ = std::move(*p);
  }
  // Stops the server and waits for it before the members go, so the temporary home is not removed
  // under a running process.
  ~RealServer() {
    if (proc_) {
      ::kill(proc_->pid(), SIGTERM);
      (void)proc_->wait(zvt::base::Context::Background());
    }
  }
  bool started() const { return proc_.has_value(); }
  std::string socket() const { return home_.state_dir() + "/ctl.sock"; }
  const zvt::testing::TempHome& home() const { return home_; }

 private:
  zvt::testing::TempHome home_;
  std::optional<zvt::base::Process> proc_;
};

// Lets the store's exchanges land before the loop goes.
struct Drain {
  ManualLoop& loop;
  std::shared_ptr<InsightsStore>& store;
  ~Drain() {
    // A setter's completion lowers the count and starts its refresh in the same callback, so 0 is
    // not seen between the two.
    loop.runUntil([&] { return store->inFlight() == 0; });
  }
};

// Refreshes until `pred` holds for an overview (the server lists its accounts a moment
// after it is ready).
bool refreshUntil(ManualLoop& loop, InsightsStore& store, const std::function<bool(const OverviewData&)>& pred) {
  for (int i = 0; i < 300; ++i) {
    bool landed = false;
    store.refresh([&] { landed = true; });
    if (!loop.runUntil([&] { return landed; })) return false;
    // Checked only after a refresh has landed, so a value that a setter merely showed in advance
    // does not satisfy it by itself.
    if (store.state().kind == K::ok && pred(*store.state().overview)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(InsightsStoreRealServer, OverviewAndModelRestore) {
  RealServer server;
  ASSERT_TRUE(server.started());
  ManualLoop loop;
  auto store = InsightsStore::create(loop, server.socket());
  Drain drain{loop, store};
  ASSERT_TRUE(refreshUntil(loop, *store, [](const OverviewData& o) {
    return o.accountsAt.value_or(0) != 0 && o.usage.engines && !o.usage.engines->empty();
  }));
  // A copy, as the stored overview is replaced by each later reply.
  const OverviewData o = *store->state().overview;
  ASSERT_TRUE(o.autoSwitch && o.autoRestoreModel && o.restoreTargets);
  EXPECT_EQ(o.autoRestoreModel, false);
  auto m = AIPaneModel::make(store->state(), false);
  ASSERT_FALSE(m.engines.empty());
  EXPECT_EQ(m.engines[0].header, "Claude Code");
  ASSERT_FALSE(m.engines[0].rows.empty());
  EXPECT_EQ(m.engines[0].rows[0].label, "Version");
  EXPECT_NE(m.engines[0].rows[0].value.find("9.8.7"), std::string::npos) << m.engines[0].rows[0].value;
  for (const auto& r : m.engines[0].rows) EXPECT_NE(r.kind, EngineRowView::Kind::quota);
  EXPECT_FALSE(m.accountQuota);
  ASSERT_TRUE(m.modelRestore);
  // Points into `m`, which is neither changed nor rebuilt below, so it stays valid through later
  // refreshes.
  const TargetRowView* claude = nullptr;
  for (const auto& t : m.modelRestore->targets)
    if (t.platform == "claude") claude = &t;
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->title, "Claude: switch back to");
  ASSERT_TRUE(claude->picker);
  EXPECT_EQ(claude->choices.front(), (RestoreChoice{"", "The original model"}));

  // Switched on: on at once, and the server's next overview has it on.
  store->setAutoRestoreModel(true);
  EXPECT_EQ(store->state().overview->autoRestoreModel, true);
  // The setter's call and this refresh run side by side, so an early reply may still say off; the
  // retries cover that.
  ASSERT_TRUE(refreshUntil(loop, *store, [](const OverviewData& o) { return o.autoRestoreModel == true; }));

  // A target picked and dropped again.
  std::string model = claude->choices.size() > 1 ? claude->choices[1].id : "some-model";
  store->setRestoreTarget("claude", model);
  auto targetOf = [](const OverviewData& o) {
    for (const auto& t : *o.restoreTargets)
      if (t.platform == "claude") return t.target;
    // Tells a missing row from a row without a target; otherwise the last wait below would pass
    // when the row is gone.
    return std::optional<std::string>("missing");
  };
  EXPECT_EQ(targetOf(*store->state().overview), model);
  ASSERT_TRUE(refreshUntil(loop, *store, [&](const OverviewData& o) { return targetOf(o) == model; }));
  store->setRestoreTarget("claude", "");
  // The setter itself shows an empty string, which still has a value; only a server reply without
  // a target ends this wait.
  ASSERT_TRUE(refreshUntil(loop, *store, [&](const OverviewData& o) { return !targetOf(o).has_value(); }));
}

TEST(InsightsStoreRealServer, TwoAccountsAndTheAutomaticSwitch) {
  // Declared before the server, so the second account's directory outlives it.
  zvt::testing::TempHome other;
  RealServer server(R"([{"id":"claude","kind":"claude","label":"","accountDir":""},)"
                    R"({"id":"claude-2","kind":"claude","label":"Two","accountDir":")" +
                    other.path() + R"("}])");
  ASSERT_TRUE(server.started());
  ManualLoop loop;
  auto store = InsightsStore::create(loop, server.socket());
  Drain drain{loop, store};
  // Waits for both accounts and for the switch setting, since setAutoSwitch() does nothing while
  // that setting is absent.
  ASSERT_TRUE(refreshUntil(loop, *store, [](const OverviewData& o) {
    return o.usage.accounts && o.usage.accounts->size() >= 2 && o.autoSwitch;
  }));
  auto m = AIPaneModel::make(store->state(), false);
  ASSERT_TRUE(m.accountQuota);
  ASSERT_EQ(m.accountQuota->blocks.size(), 2u);
  EXPECT_EQ(m.accountQuota->blocks[0].currentBadge, "Current");
  EXPECT_EQ(m.accountQuota->blocks[0].noData, "No data yet");
  EXPECT_EQ(m.accountQuota->blocks[1].name, "Two");
  ASSERT_TRUE(m.autoSwitch);
  EXPECT_FALSE(m.autoSwitch->toggle.on);

  store->setAutoSwitch(true);
  EXPECT_EQ(store->state().overview->autoSwitch, true);
  // Must be confirmed before switching off: the server's earlier state was off too, so the last
  // wait could otherwise pass on an old reply.
  ASSERT_TRUE(refreshUntil(loop, *store, [](const OverviewData& o) { return o.autoSwitch == true; }));
  store->setAutoSwitch(false);
  ASSERT_TRUE(refreshUntil(loop, *store, [](const OverviewData& o) { return o.autoSwitch == false; }));
}

TEST(InsightsStoreRealServer, NoServerIsOffline) {
  zvt::testing::TempHome home;
  ManualLoop loop;
  // No request function is given, so this goes through CtlClient::request to a socket path where
  // no server was started.
  auto store = InsightsStore::create(loop, home.state_dir() + "/ctl.sock");
  bool landed = false;
  store->refresh([&] { landed = true; });
  // `done` also runs when the exchange fails, so a caller is not left waiting.
  ASSERT_TRUE(loop.runUntil([&] { return landed; }));
  EXPECT_EQ(store->state().kind, K::offline);
}

}  // namespace
}  // namespace orvane
