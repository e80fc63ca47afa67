// The stall watch over a scripted engine: warnings on their schedule and with the right
// reason, the delivery self-heal of a reply that never reached the live stream, and the
// settle after a turn.
#include "server/window/turn/stallwatch.hpp"

#include <atomic>
#include <thread>

#include "server/window/record/events.hpp"
#include "server/window/turn/stall_fixture.hpp"

namespace zvt::window {
namespace {

using namespace stalltest;
using Clock = std::chrono::system_clock;
using executor::AgentEvent;
using protocol::Event;

AgentEvent agentEv(std::string id, std::string status, bool command = false, bool background = false) {
  AgentEvent e;
  e.ID = std::move(id);
  e.Status = std::move(status);
  e.Command = command;
  e.Background = background;
  return e;
}

int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A clock that moves one tick per look, so a watch ticking every millisecond sees minutes.
struct TickClock {
  Clock::time_point base = Clock::now() + 10s;
  Clock::duration tick;
  std::atomic<int> calls{0};
  std::function<void(int, Clock::time_point)> onTick;
  std::function<Clock::time_point()> fn() {
    return [this] {
      int n = ++calls;
      auto t = base + tick * n;
      if (onTick) onTick(n, t);
      return t;
    };
  }
};

TEST(StallWatch, WarnsOnItsSchedule) {
  struct Case {
    const char* name;
    StallVerdict verdict;
    std::vector<int> outputAt;  // ticks at which the engine streams
    std::vector<int> wantEmits;
    bool wantProbe;
  };
  const std::vector<Case> cases = {
      {"silent, the file does not grow", StallVerdict::kStalled, {}, {30, 90, 150}, true},
      {"output every minute", StallVerdict::kStalled, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20}, {}, false},
      {"the file keeps growing", StallVerdict::kFine, {}, {}, true},
      {"output resumes after two warnings", StallVerdict::kStalled, {100}, {30, 90, 130, 190}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TickClock clock;
    clock.tick = 30s;
    std::atomic<int64_t> last{ns(clock.base)};
    std::vector<int> emits;
    bool probed = false;
    int ticks = c.outputAt.size() > 1 ? c.outputAt.back() + 1 : 200;
    clock.onTick = [&](int n, Clock::time_point t) {
      if (std::find(c.outputAt.begin(), c.outputAt.end(), n) != c.outputAt.end()) last = ns(t);
    };
    StallWatch watch(
        last, 2min, 15min, 30min, 3,
        [&](std::chrono::nanoseconds) {
          probed = true;
          return c.verdict;
        },
        [&](std::chrono::nanoseconds) { emits.push_back(clock.calls.load()); }, clock.fn());
    while (clock.calls < ticks) watch.look();
    EXPECT_EQ(emits, c.wantEmits);
    EXPECT_EQ(probed, c.wantProbe);
  }
}

TEST(StallWatch, TurnTasksCountWhatRuns) {
  turnTasks t;
  EXPECT_TRUE(t.note(agentEv("a1", "running")));
  EXPECT_FALSE(t.note(agentEv("c1", "running", true)));
  EXPECT_FALSE(t.note(agentEv("b1", "running", true, true)));
  EXPECT_EQ(t.running(), std::make_pair(1, 1));
  EXPECT_TRUE(t.note(agentEv("a1", "done")));
  EXPECT_FALSE(t.note(agentEv("c1", "error", true)));
  EXPECT_EQ(t.running(), std::make_pair(0, 0));
}

std::string outputText(Frames& frames) {
  std::string out;
  for (const auto& f : frames.of("output")) out += f.data;
  return out;
}

// A silent engine whose session file does not grow: lines at the first, third and fifth
// step of the shortened schedule, then none.
TEST(Stall, SilentTurnWarnsThreeTimes) {
  Fixture f;
  TickClock clock;
  clock.tick = 1min;
  Latch enough;
  clock.onTick = [&](int n, Clock::time_point) {
    if (n == 8) enough.open();
  };
  auto& st = stallSettings();
  st.period = 2ms;
  st.threshold = 1min;
  st.first = 1min;
  st.step = 2min;
  st.count = 3;
  st.now = clock.fn();
  f.engine->add([&](const base::Context&, const executor::Request&, const executor::OutputFunc&) {
    enough.wait();
    return executor::Result{};
  });
  f.send("hello");
  f.frames.waitFor("turnDone");
  // Batched into frames as output of the turn; together exactly the three lines.
  std::string want;
  for (const char* minutes : {"1", "3", "5"})
    want += "\n⚠️ 已核实:" + std::string(minutes) +
            " 分钟没有新输出,会话文件也没在写。可能卡住了,也可能在跑一条很长的命令 —— 可以在 App 里停掉重发。\n";
  EXPECT_EQ(outputText(f.frames), want);
}

// The warning names what is still running.
TEST(Stall, WarningSaysWhatRuns) {
  struct Case {
    const char* name;
    std::vector<AgentEvent> events;
    std::string want;
    size_t agentFrames;
  };
  const std::vector<Case> cases = {
      {"a sub-agent", {agentEv("a1", "running")}, "⏳ 子代理已经跑了 1 分钟", 1},
      {"a command", {agentEv("c1", "running", true)}, "有一条命令还在跑", 0},
      {"a background command", {agentEv("b1", "running", true, true)}, "已核实", 0},
      {"a sub-agent that ended",
       {agentEv("a1", "running"), agentEv("a1", "done")},
       "已核实",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TickClock clock;
    clock.tick = 1min;
    Latch enough;
    clock.onTick = [&](int n, Clock::time_point) {
      if (n == 3) enough.open();
    };
    auto& st = stallSettings();
    st.period = 2ms;
    st.threshold = 1min;
    st.first = 1min;
    st.count = 1;
    // The watch's time stands still until the engine has reported all it runs, so no look
    // falls between two of its reports.
    std::atomic<bool> reported{false};
    st.now = [&reported, tick = clock.fn()] { return reported ? tick() : Clock::now(); };
    f.engine->add([&](const base::Context&, const executor::Request& req, const executor::OutputFunc&) {
      for (const auto& e : c.events) req.OnAgent(e);
      reported = true;
      enough.wait();
      return executor::Result{};
    });
    f.send("hello");
    f.frames.waitFor("turnDone");
    auto text = outputText(f.frames);
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "one line: " << text;
    EXPECT_EQ(f.frames.of("agent").size(), c.agentFrames);
  }
}

// A growing session file whose newest reply never reached the live stream: the transcript
// goes out again, at most once a minute.
TEST(Stall, HealsAMissingReplyOncePerMinute) {
  Fixture f;
  testutil::LogCapture log;
  testutil::writeText(f.sessionFile(), R"({"type":"user","uuid":"u0","message":{"role":"user","content":"hi"}})" "\n");
  TickClock clock;
  clock.tick = 30s;
  Latch enough;
  clock.onTick = [&](int n, Clock::time_point) {
    if (n <= 6) appendText(f.sessionFile(), replyLine("r" + std::to_string(n), "reply " + std::to_string(n), realNowMs()));
    if (n == 7) enough.open();
  };
  auto& st = stallSettings();
  st.period = 2ms;
  st.threshold = 30s;
  st.cutoff = 0ms;
  st.now = [&clock]() -> Clock::time_point {
    // Past the seventh look time stands still: nothing more grows or heals.
    if (clock.calls.load() >= 7) return clock.base + clock.tick * 7;
    return clock.fn()();
  };
  f.engine->add([&](const base::Context&, const executor::Request&, const executor::OutputFunc&) {
    enough.wait();
    return executor::Result{};
  });
  f.send("hello");
  auto all = f.frames.waitFor("turnDone");
  std::vector<Outbound> heals;
  for (const auto& fr : all) {
    if (fr.type == "turnDone") break;
    if (fr.type == "history") heals.push_back(fr);
  }
  ASSERT_EQ(heals.size(), 3u);
  const char* newest[] = {"reply 2", "reply 4", "reply 6"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(heals[i].events.empty());
    EXPECT_EQ(heals[i].events.back().text, newest[i]);
  }
  EXPECT_NE(log.text().find("re-broadcasting authoritative transcript (delivery self-heal)"), std::string::npos)
      << log.text();
}

// What the engine wrote to its file after the stream is what the window shows once the
// turn has settled, even when the file gets it only after the engine returned.
TEST(Stall, SettleShowsTheFilesFinalReply) {
  Fixture f;
  std::thread late;
  f.engine->add([&](const base::Context&, const executor::Request&, const executor::OutputFunc& out) {
    out("streamed text");
    late = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      appendText(f.sessionFile(), replyLine("u-final", "final from file", realNowMs()));
    });
    executor::Result r;
    r.LastUid = "u-final";
    return r;
  });
  f.send("hello");
  f.frames.waitFor("turnDone");
  auto all = f.frames.waitFor("history");
  late.join();
  auto hist = f.frames.of("history");
  ASSERT_EQ(hist.size(), 1u);
  bool found = false;
  for (const auto& e : hist[0].events) found |= e.text == "final from file";
  EXPECT_TRUE(found);
  auto done = std::find_if(all.begin(), all.end(), [](const Outbound& o) { return o.type == "turnDone"; });
  auto h = std::find_if(all.begin(), all.end(), [](const Outbound& o) { return o.type == "history"; });
  EXPECT_LT(done - all.begin(), h - all.begin()) << "the settle comes after the turn's report";
}

TEST(Stall, LacksLatestReply) {
  Fixture f;
  auto w = f.m->get("w1");
  auto ev = [](std::string kind, std::string text, std::string uid, int64_t ts = 0, std::string alt = "") {
    Event e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    e.uid = std::move(uid);
    e.ts = ts;
    e.altUid = std::move(alt);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Event> transcript;
    std::vector<Event> live;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no uid anywhere", {ev("output", "x", "")}, {}, true},
      {"only a command carries a uid", {ev("command", "hi", "u1")}, {}, false},
      {"not stamped", {ev("output", "x", "r1", 0)}, {}, false},
      {"from before the turn", {ev("output", "x", "r1", 50)}, {}, false},
      {"too fresh", {ev("output", "x", "r1", 5000)}, {}, false},
      {"missing", {ev("output", "answer", "r1", 500)}, {ev("output", "other", "")}, true},
      {"same uid", {ev("output", "answer", "r1", 500)}, {ev("output", "zzz", "r1")}, false},
      {"live altUid", {ev("output", "answer", "r1", 500)}, {ev("output", "zzz", "x1", 0, "r1")}, false},
      {"reply altUid", {ev("output", "answer", "r1", 500, "x1")}, {ev("output", "zzz", "x1")}, false},
      {"text inside live output", {ev("output", "  answer \n", "r1", 500)}, {ev("output", "the answer here", "")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock l(w->mu);
      w->events = c.live;
    }
    EXPECT_EQ(lacksLatestReply(*w, c.transcript, 100, 1000), c.want);
  }
  // The reply still streaming into the open output event has arrived.
  {
    base::MutexLock l(w->mu);
    w->events = std::vector<Event>{};
  }
  addOutput(*w, "so: ans");
  addOutput(*w, "wer, done");
  EXPECT_FALSE(lacksLatestReply(*w, {ev("output", "answer", "r1", 500)}, 100, 1000));
}

}  // namespace
}  // namespace zvt::window
