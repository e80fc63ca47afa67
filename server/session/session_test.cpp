#include "server/session/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/localterm/manager.hpp"
#include "server/protocol/frames.hpp"
#include "server/rtc/fake_desktop.hpp"
#include "server/rtc/module.hpp"
#include "server/session/session_fixture.hpp"
#include "server/transport/client_socket.hpp"
#include "server/transport/ws_server.hpp"
#include "testing/fakeconn/queue_conn.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::session {
namespace {

using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;

using testing::QueueConn;
using namespace test;

// Runs a session on its own thread; ends it by ending the reads.
struct Running {
  std::shared_ptr<QueueConn> conn;
  FakeHost host;
  std::shared_ptr<Session> s;
  std::thread t;
  base::CancelFunc cancel;

  explicit Running(SessionSettings st = {}, std::shared_ptr<transport::Conn> wrapped = nullptr)
      : conn(std::make_shared<QueueConn>()) {
    s = New(wrapped ? wrapped : conn, host, st);
  }
  // `direct`: over a connection that takes frames without waiting while it has room.
  Running(SessionSettings st, bool direct) : conn(std::make_shared<QueueConn>(direct)) { s = New(conn, host, st); }
  void start() {
    auto [ctx, c] = base::Context::Background().with_cancel();
    cancel = c;
    t = std::thread([this, ctx = ctx] { s->Run(ctx); });
  }
  void end() {
    conn->hold(false);
    conn->push(base::Failf("client went away"));
    t.join();
    cancel();
  }
};

// Every rule of the send path holds whether frames go straight to a connection that takes
// them without waiting (a writer thread serving only what waits) or all through the writer.
class SessionPaths : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Session, SessionPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Direct" : "Writer"; });

TEST_P(SessionPaths, StartsWithTheWindowListAndDeviceInfoAndEndsCleanly) {
  LogCapture log;
  Running r({}, GetParam());
  r.host.windows = {win("w1")};
  r.start();
  auto w = r.conn->waitWritten(2);
  EXPECT_EQ(types(w), (std::vector<std::string>{"windows", "deviceInfo"}));
  r.conn->pushType("ping");
  EXPECT_EQ(protocol::encode_frame(r.conn->waitWritten(3).at(2)), R"({"type":"pong"})");
  r.end();
  EXPECT_TRUE(r.conn->closed());
  EXPECT_TRUE(r.host.unsubscribed);
  std::string text = log.text();
  EXPECT_NE(text.find("session ended after 0s (3 frames / ~192B written): client went away"), std::string::npos)
      << text;
  EXPECT_NE(text.find("session frames: "), std::string::npos);
}

TEST_P(SessionPaths, PongOvertakesQueuedOutput) {
  Running r({}, GetParam());
  r.start();
  r.conn->waitWritten(2);
  r.conn->hold(true);
  for (int i = 0; i < 200; ++i) r.s->send(frame("output", "w1"));
  r.s->send(frame("pong"));
  r.conn->hold(false);
  auto w = r.conn->waitWritten(2 + 201);
  ASSERT_EQ(w.size(), 203u);
  // At most the one output already being written goes first.
  auto t = types(w);
  auto pos = std::find(t.begin() + 2, t.end(), "pong") - (t.begin() + 2);
  EXPECT_LE(pos, 1);
  r.end();
}

TEST_P(SessionPaths, DroppedOutputIsResentAsOneHistoryAndTurnDoneIsKept) {
  SessionSettings st;
  st.resyncDelay = 50ms;
  Running r(st, GetParam());
  r.start();
  r.conn->waitWritten(2);
  r.conn->hold(true);
  for (int i = 0; i < 300; ++i) r.s->send(frame("output", "w1"));
  r.s->send(frame("turnDone", "w1"));  // finds the queue full; waits in a task
  r.s->send(frame("toast"));          // an ordinary frame: dropped
  r.conn->hold(false);
  auto w = r.conn->waitWritten(2 + 257 + 2);
  // Let the resync worker run its course, then count.
  std::this_thread::sleep_for(200ms);
  w = r.conn->written();
  auto t = types(w);
  EXPECT_EQ(std::count(t.begin(), t.end(), "output"), 257);
  EXPECT_EQ(std::count(t.begin(), t.end(), "turnDone"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "history"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "toast"), 0);
  EXPECT_EQ(r.host.historyAsks.load(), 1);
  r.end();
}

// A client that sends requests and never reads: its must-deliver answers wait in one
// bounded queue served by the writer, not in a thread each, and when that queue is full the
// session ends while the process goes on.
TEST_P(SessionPaths, ClientThatNeverReadsIsEndedNotTheProcess) {
  LogCapture log;
  SessionSettings st;
  st.heldCap = 64;
  Running r(st, GetParam());
  r.conn->hold(true);
  const size_t before = threadCount();
  r.start();
  for (int i = 0; i < 10'000; ++i) r.conn->pushType("ping");
  // The session ends by itself, without the 90 s write time-out.
  auto ended = std::async(std::launch::async, [&] { r.t.join(); });
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the session went on";
  EXPECT_LT(threadCount(), before + 20);
  r.cancel();
  std::string text = log.text();
  EXPECT_NE(text.find("session too slow: "), std::string::npos) << text;
  EXPECT_NE(text.find("): server side: context canceled"), std::string::npos) << text;
  EXPECT_TRUE(r.conn->closed());
}

// Held frames keep their order, go ahead of later ordinary frames, and the queues are
// bounded by bytes as well as by frames.
TEST_P(SessionPaths, HeldFramesAndByteBounds) {
  SessionSettings st;
  st.outCap = 4;
  st.outBytes = 3 * queuedFootprint(frame("output", "w1"));
  st.resyncDelay = 50ms;
  Running r(st, GetParam());
  r.start();
  r.conn->waitWritten(2);
  r.conn->hold(true);
  r.s->send(frame("toast"));  // taken by the writer, held there
  std::this_thread::sleep_for(50ms);
  Outbound big = frame("output", "w1");
  big.data = std::string(st.outBytes, 'x');
  r.s->send(frame("output", "w1"));
  r.s->send(big);  // over the byte bound: dropped, and the window resynced
  for (int i = 0; i < 4; ++i) {
    Outbound t = frame("turnDone", "w1");
    t.reqId = std::to_string(i);
    r.s->send(t);
  }
  r.s->send(frame("toast"));  // ordinary, while must-deliver frames wait: dropped
  r.conn->hold(false);
  std::this_thread::sleep_for(300ms);
  auto w = r.conn->written();
  auto t = types(w);
  std::vector<std::string> want{"windows", "deviceInfo", "toast", "output", "turnDone", "turnDone", "turnDone",
                                "turnDone", "history"};
  EXPECT_EQ(t, want);
  for (size_t i = 0; i < 4 && 4 + i < w.size(); ++i) EXPECT_EQ(w[4 + i].reqId, std::to_string(i));
  r.end();
}

// A client slower than a large answer holds at most the byte bound of it: a queued frame
// counts its texts twice (the record and the JSON its share keeps), what does not fit is
// dropped and its window re-sent once as history, and the turn's end still comes.
TEST_P(SessionPaths, LargeAnswerInFlightIsBoundedByBytes) {
  constexpr size_t kText = 64 << 10;
  SessionSettings st;
  st.outBytes = 1 << 20;
  // Long enough that the whole burst's drops fall into one gathering, however slow the machine.
  st.resyncDelay = 2s;
  Running r(st, GetParam());
  r.start();
  r.conn->waitWritten(2);
  r.conn->hold(true);
  for (int i = 0; i < 64; ++i) {
    Outbound o = frame("output", "w1");
    o.events.resize(1);
    o.events[0].kind = "text";
    o.events[0].text = std::string(kText, 'a' + i % 26);
    o.events[0].seq = i + 1;
    r.s->send(o);
  }
  r.s->send(frame("turnDone", "w1"));
  r.conn->hold(false);
  r.conn->waitType("turnDone", 1, 10s);
  r.conn->waitType("history", 1, 10s);
  auto w = r.conn->written();
  std::vector<int64_t> seqs;
  for (const auto& f : w)
    if (f.type == "output" && f.events.size() == 1) seqs.push_back(f.events[0].seq);
  // What fits the bound, and at most the one frame already on its way.
  EXPECT_LE(seqs.size(), st.outBytes / (2 * kText) + 1);
  EXPECT_GE(seqs.size(), 1u);
  // In order from the first; a frame may follow a drop once the writer made room.
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs[0], 1);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);
  auto t = types(w);
  EXPECT_EQ(std::count(t.begin(), t.end(), "turnDone"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "history"), 1);
  EXPECT_EQ(r.host.historyAsks.load(), 1);
  r.end();
}

// A client that is behind is sent the newest window list, not each one in between: a newer
// list takes the place of the one still waiting and goes behind every frame queued before it
// (behind waiting must-deliver frames too), a list that finds the queue full waits rather than
// being dropped, and no other frame is dropped or moved for it. Answers to a request are kept.
TEST_P(SessionPaths, AClientBehindGetsTheNewestWindowListOnly) {
  SessionSettings st;
  st.outCap = 4;
  st.resyncDelay = 50ms;
  Running r(st, GetParam());
  r.start();
  r.conn->waitWritten(2);
  auto list = [](const std::string& id) {
    Outbound f = frame("windows");
    f.windows = {win(id)};
    return f;
  };
  auto out = [](int seq) {
    Outbound f = frame("output", "w1");
    f.seq = seq;
    return f;
  };
  auto done = [](const std::string& req) {
    Outbound f = frame("turnDone", "w1");
    f.reqId = req;
    return f;
  };
  r.conn->hold(true);
  r.s->send(frame("toast"));  // taken by the writer, held there
  std::this_thread::sleep_for(50ms);
  Outbound answer = list("R");
  answer.reqId = "r1";
  r.s->send(out(1));
  r.s->send(list("A"));
  r.s->send(out(2));
  r.s->send(list("B"));  // A is stale
  r.s->send(answer);     // `out` is full now
  r.s->send(done("t1"));  // held
  r.s->send(list("C"));  // B is stale; C waits behind t1
  r.s->send(frame("toast"));  // ordinary, while must-deliver frames wait: dropped
  r.s->send(list("D"));  // C is stale
  r.s->send(done("t2"));
  r.conn->hold(false);
  auto w = r.conn->waitWritten(2 + 7);
  std::this_thread::sleep_for(100ms);
  w = r.conn->written();
  ASSERT_EQ(types(w), (std::vector<std::string>{"windows", "deviceInfo", "toast", "output", "output", "windows",
                                                "turnDone", "windows", "turnDone"}));
  EXPECT_EQ(w[3].seq, 1);
  EXPECT_EQ(w[4].seq, 2);
  EXPECT_EQ(w[5].reqId, "r1");
  EXPECT_EQ(w[6].reqId, "t1");
  ASSERT_EQ(w[7].windows.size(), 1u);
  EXPECT_EQ(w[7].windows[0].id, "D");
  EXPECT_EQ(w[8].reqId, "t2");

  // A list that finds the queue full of other frames waits for room instead of being lost;
  // the output dropped after it is resent as history, as before.
  r.conn->hold(true);
  r.s->send(out(3));  // taken by the writer
  std::this_thread::sleep_for(50ms);
  for (int i = 4; i <= 7; ++i) r.s->send(out(i));
  r.s->send(list("E"));
  r.s->send(out(8));
  r.conn->hold(false);
  w = r.conn->waitType("history", 1, 10s);
  ASSERT_EQ(w.size(), 1u);
  w = r.conn->written();
  std::vector<Outbound> tail(w.begin() + 9, w.end());
  ASSERT_EQ(types(tail),
            (std::vector<std::string>{"output", "output", "output", "output", "output", "windows", "history"}));
  EXPECT_EQ(tail[4].seq, 7);
  ASSERT_EQ(tail[5].windows.size(), 1u);
  EXPECT_EQ(tail[5].windows[0].id, "E");
  r.end();
}

TEST_P(SessionPaths, StuckWriterEndsTheSession) {
  LogCapture log;
  SessionSettings st;
  st.writeTimeout = 100ms;
  Running r(st, GetParam());
  r.conn->hold(true);
  r.start();
  r.t.join();  // the session ends by itself
  r.cancel();
  std::string text = log.text();
  EXPECT_NE(text.find("write failed on windows frame (session had written 0 frames / ~0B), closing: context "
                      "deadline exceeded"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("): server side: context canceled"), std::string::npos) << text;
}

TEST_P(SessionPaths, KeepAliveGivesUpButTheSessionGoesOn) {
  LogCapture log;
  SessionSettings st;
  st.pingEvery = 10ms;
  st.pingTimeout = 10ms;
  Running r(st, GetParam());
  r.conn->pingOK = false;
  r.start();
  // The opening frames first: a pong would overtake them in the queue.
  r.conn->waitWritten(2);
  for (int i = 0; i < 500 && log.text().find("keepalive:") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  r.conn->pushType("ping");
  auto w = r.conn->waitWritten(3);
  EXPECT_EQ(w.back().type, "pong");
  r.end();
  std::string text = log.text();
  auto first = text.find("keepalive: client does not answer WebSocket pings");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("keepalive:", first + 1), std::string::npos) << "logged once";
}

TEST_P(SessionPaths, SendPathRules) {
  Running r({}, GetParam());
  r.start();
  r.conn->waitWritten(2);
  Outbound h = frame("history", "w1");
  h.histSig = "sig1";
  h.events.resize(1);
  h.events[0].uid = "u1";
  Outbound skip = h;
  skip.SkipIfSent = true;
  Outbound remotesBroadcast = frame("remotes");
  Outbound remotesAnswer = frame("remotes");
  remotesAnswer.reqId = "r1";
  Outbound err = protocol::ErrorK("e1", "w9", "窗口不存在");

  r.s->send(h);                 // sent, and remembered
  r.s->send(skip);              // same signature, skippable: not sent
  r.s->send(h);                 // not skippable: sent
  r.s->send(remotesBroadcast);  // never asked for remotes: not sent
  r.s->send(remotesAnswer);     // its own answer: sent
  r.s->setLocale("en");
  r.s->send(err);
  auto w = r.conn->waitWritten(2 + 4);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(types(w), (std::vector<std::string>{"windows", "deviceInfo", "history", "history", "remotes", "error"}));
  EXPECT_EQ(w[5].message, "no such window");
  EXPECT_TRUE(w[5].MsgKey.empty());
  r.end();
}

// A connection with room takes each frame in the sender's own call, with no thread of the
// session in between; while it is full the frames wait in the session's queues for a writer
// thread, which ends once they are written, and the frames after it go straight again in
// their order.
TEST(Session, FramesGoStraightToAConnectionWithRoom) {
  // The process's timer thread, which the first timer or write deadline starts.
  (void)base::Context::Background().with_timeout(1s).second;
  Running r({}, true);
  r.start();
  r.conn->waitWritten(2);
  const size_t idle = threadCount();
  for (int i = 0; i < 20; ++i) {
    Outbound f = frame("output", "w1");
    f.reqId = std::to_string(i);
    r.s->send(f);
    ASSERT_EQ(r.conn->written().size(), 3u + i) << "taken before send returned";
  }
  EXPECT_EQ(threadCount(), idle) << "no writer thread while the connection takes frames";

  r.conn->hold(true);
  for (int i = 20; i < 40; ++i) {
    Outbound f = frame("output", "w1");
    f.reqId = std::to_string(i);
    r.s->send(f);
  }
  r.conn->hold(false);
  r.conn->waitWritten(2 + 40);
  for (int i = 0; i < 200 && threadCount() > idle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threadCount(), idle) << "the writer ends once nothing waits";
  Outbound last = frame("output", "w1");
  last.reqId = "40";
  r.s->send(last);
  auto w = r.conn->written();
  ASSERT_EQ(w.size(), 2u + 41);
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(w[2 + i].reqId, std::to_string(i));
  r.end();
}

// Records where the text of each frame written was, to tell one shared encoding apart.
class TextConn : public QueueConn {
 public:
  base::Status WriteText(const base::Context& ctx, const Outbound& f, std::string_view json) override {
    {
      std::lock_guard lk(mu);
      texts.emplace_back(std::string(json), json.data());
    }
    return Write(ctx, f);
  }
  std::vector<std::pair<std::string, const char*>> taken() {
    std::lock_guard lk(mu);
    return texts;
  }

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, const char*>> texts;
};

// One frame shared by three sessions is encoded once for the two of one locale and once
// for the third; each client gets its own language.
TEST(Session, ASharedFrameIsEncodedOncePerLocale) {
  std::vector<std::shared_ptr<TextConn>> conns;
  std::vector<std::unique_ptr<Running>> rs;
  for (const char* loc : {"en", "en", "ja"}) {
    auto c = std::make_shared<TextConn>();
    conns.push_back(c);
    rs.push_back(std::make_unique<Running>(SessionSettings{}, c));
    rs.back()->conn = c;
    rs.back()->s->setLocale(loc);
    rs.back()->start();
    c->waitWritten(2);
  }
  auto sf = protocol::share(protocol::ErrorK("", "w1", "窗口不存在"));
  for (auto& r : rs) r->s->sendShared(sf);
  std::vector<std::pair<std::string, const char*>> got;
  for (auto& c : conns) {
    auto w = c->waitWritten(3);
    ASSERT_EQ(w.size(), 3u);
    got.push_back(c->taken().back());
  }
  EXPECT_EQ(got[0].first, R"({"type":"error","windowId":"w1","message":"no such window"})");
  EXPECT_EQ(got[0].second, got[1].second) << "the two English clients share one text";
  EXPECT_NE(got[2].first, got[0].first);
  EXPECT_EQ(conns[2]->written().back().message, sf->text("ja").frame.message);
  EXPECT_EQ(sf->frame().message, "窗口不存在") << "the shared frame is not changed";
  for (auto& r : rs) r->end();
}

TEST(Dispatch, PingUnknownTypesAndExtensionRows) {
  LogCapture log;
  registerRow("testNoWindow", {Mode::kInline, [](Session&, const base::Context&, const ReplyFn& reply,
                                                 const Inbound& in) {
                                 reply(protocol::ErrorK(in.reqId, in.windowId, "窗口不存在"));
                               }});
  Running r;
  r.start();
  r.conn->waitWritten(2);
  for (const char* t : {"PING", "pingpingpingpingpingping", "pi", "ping"}) r.conn->pushType(t);
  auto w = r.conn->waitWritten(3);
  EXPECT_EQ(types(w).back(), "pong");
  EXPECT_EQ(w.size(), 3u);

  Inbound loc;
  loc.type = "setLocale";
  loc.locale = "en";
  r.conn->push(loc);
  r.conn->pushType("testNoWindow", "nope");
  w = r.conn->waitWritten(4);
  EXPECT_EQ(w.at(3).message, "no such window");

  Inbound hello;
  hello.type = "hello";
  hello.clientId = "phone-1";
  r.conn->push(hello);
  r.conn->pushType("listWindows");
  w = r.conn->waitWritten(7);
  EXPECT_EQ(types(w).at(4), "windows");
  EXPECT_EQ(w.at(5).windowId, "w1");
  EXPECT_EQ(w.at(6).windowId, "w2");
  r.end();
  EXPECT_EQ(r.host.clientNames, std::vector<std::string>{"phone-1"});
  std::string text = log.text();
  EXPECT_NE(text.find(R"(unknown message type: "PING")"), std::string::npos);
  EXPECT_NE(text.find(R"(unknown message type: "pingpingpingpingpingping")"), std::string::npos);
  EXPECT_NE(text.find(R"(unknown message type: "pi")"), std::string::npos);
}

TEST(LocalTerminals, RequestsReachTheTerminalsAndTheirListOnlyThoseWhoUseThem) {
  Running r;
  r.start();
  r.conn->waitWritten(2);
  Inbound list;
  list.type = "ltList";
  list.reqId = "l1";
  r.conn->push(list);
  auto w = r.conn->waitWritten(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].type, "error");
  EXPECT_EQ(w[2].reqId, "l1");
  EXPECT_EQ(w[2].message, "这台电脑上用不了本机终端");

  localterm::Options o;
  o.shells = [] { return std::vector<localterm::shell>{{"/bin/sh", "sh", "/bin/sh", {"-sh"}, {}, true}}; };
  o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "PS1="}; };
  o.home = [] { return std::string("/"); };
  auto m = localterm::Manager::New(o);
  Running s;
  s.host.localTerms = m.get();
  s.start();
  s.conn->waitWritten(2);
  Outbound news;
  news.type = "ltTerms";
  s.host.subscriber(protocol::share(news));  // a list broadcast before any terminal request: not sent
  list.reqId = "l2";
  s.conn->push(list);
  w = s.conn->waitWritten(3);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].type, "ltTerms");
  EXPECT_EQ(w[2].reqId, "l2");
  s.host.subscriber(protocol::share(news));  // now it is
  w = s.conn->waitWritten(4);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3].type, "ltTerms");

  Inbound open;
  open.type = "ltOpen";
  open.reqId = "o1";
  s.conn->push(open);
  auto opened = s.conn->waitFor([](const Outbound& f) { return f.type == "ltOpened"; }, 1);
  ASSERT_EQ(opened.size(), 1u);
  Inbound attach;
  attach.type = "ltAttach";
  attach.termId = opened[0].termId;
  s.conn->push(attach);
  Inbound in;
  in.type = "ltInput";
  in.termId = opened[0].termId;
  in.payload = "echo o''k\n";
  s.conn->push(in);
  auto data = s.conn->waitFor(
      [](const Outbound& f) {
        std::string raw;
        return f.type == "ltData" && localterm::base64Decode(f.data, raw) && raw.find("ok\r\n") != std::string::npos;
      },
      1);
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(s.conn->waitFor([](const Outbound& f) { return f.type == "ltSnapshot"; }, 1).size(), 1u);
  s.end();
  r.end();
  m->Shutdown();
}

TEST(Dispatch, TaskRequestsAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool release = false;
  registerRow("testSlowTask", {Mode::kTask, [&](Session&, const base::Context&, const ReplyFn&, const Inbound&) {
                                 std::unique_lock lk(mu);
                                 peak = std::max(peak, ++running);
                                 cv.notify_all();
                                 cv.wait(lk, [&] { return release; });
                                 --running;
                                 ++finished;
                                 cv.notify_all();
                               }});
  SessionSettings st;
  st.maxTasks = 2;
  Running r(st);
  r.start();
  r.conn->waitWritten(2);  // the opening frames, so that only a premature pong can add to them
  for (int i = 0; i < 5; ++i) r.conn->pushType("testSlowTask");
  r.conn->pushType("ping");
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return running == 2; });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.conn->written().size(), 2u) << "the reader waits for a free task slot";
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(r.conn->waitWritten(3).back().type, "pong");
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return finished == 5; });
    EXPECT_EQ(peak, 2);
  }
  r.end();
}

TEST(Guest, SeesOnlyItsWindowAndIsRefusedTheRest) {
  auto conn = std::make_shared<QueueConn>();
  auto scoped = std::make_shared<transport::scopedConn>(conn, "w1");
  Running r({}, scoped);
  r.conn = conn;
  r.host.windows = {win("w1"), win("w2")};
  r.start();
  auto w = r.conn->waitWritten(2);
  ASSERT_EQ(w[0].type, "windows");
  ASSERT_EQ(w[0].windows.size(), 1u);
  EXPECT_EQ(w[0].windows[0].id, "w1");
  EXPECT_EQ(w[1].host, "guest:w1");

  r.host.broadcast(frame("output", "w2"));
  r.host.broadcast(frame("toast"));
  r.host.broadcast(frame("output", "w1"));
  // The window switched engine: a fresh device-info frame follows the list.
  Outbound list = frame("windows");
  list.windows = {win("w1", "codex"), win("w2")};
  r.host.broadcast(list);
  w = r.conn->waitWritten(5);
  EXPECT_EQ(types(w), (std::vector<std::string>{"windows", "deviceInfo", "output", "windows", "deviceInfo"}));
  EXPECT_EQ(w[2].windowId, "w1");

  // Requests outside the whitelist, or for another window, get the guest error frame.
  const char* refused[][2] = {{"listDir", "w1"},     {"command", "w2"},  {"hookAdd", "w1"},
                              {"devStart", "w1"},    {"rtcSignal", "w1"}, {"setLocale", "w1"},
                              {"openWindow", "w2"}, {"runProcess", "w1"}, {"stopProcess", "w1"},
                              {"hookList", "w1"},   {"hookRemove", "w1"}, {"hookToggle", "w1"},
                              {"editChecklist", "w1"}};
  for (auto& [type, window] : refused) r.conn->pushType(type, window);
  w = r.conn->waitWritten(5 + std::size(refused));
  for (size_t i = 5; i < w.size(); ++i) {
    EXPECT_EQ(w[i].type, "error");
    EXPECT_EQ(w[i].message, "这个分享链接只能查看和操作被分享的那一个对话");
  }
  // listWindows is allowed and filtered; the waiting questions of other windows are left out.
  r.conn->pushType("listWindows");
  r.conn->pushType("ping");
  w = r.conn->waitWritten(5 + std::size(refused) + 3);
  // (the pong may overtake the listing's frames)
  std::vector<Outbound> tail(w.end() - 3, w.end());
  std::sort(tail.begin(), tail.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  EXPECT_EQ(types(tail), (std::vector<std::string>{"permissionAsk", "pong", "windows"}));
  EXPECT_EQ(tail[0].windowId, "w1");
  EXPECT_EQ(tail[2].windows.size(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.conn->written().size(), w.size()) << "no question of another window";
  r.end();
}

TEST(Accounting, SummaryAndSizes) {
  EXPECT_EQ(humanBytes(0), "0B");
  EXPECT_EQ(humanBytes(1023), "1023B");
  EXPECT_EQ(humanBytes(1024), "1KB");
  EXPECT_EQ(humanBytes(1048575), "1024KB");
  EXPECT_EQ(humanBytes(1048576), "1.0MB");
  EXPECT_EQ(humanBytes(1572864), "1.5MB");

  sessionAcct a;
  EXPECT_EQ(a.summary(), "");
  for (int i = 0; i < 10; ++i) {
    Outbound f = frame(fmt::format("t{}", i));
    f.data = std::string(static_cast<size_t>(i) * 100, 'x');
    a.note(f, protocol::encode_frame(f).size());
  }
  Outbound h = frame("history", "window-0123456789");
  h.events.resize(2);
  a.note(h, protocol::encode_frame(h).size());
  std::string s = a.summary();
  EXPECT_TRUE(s.starts_with("t9 1×964B, t8 1×864B, ")) << s;
  EXPECT_NE(s.find(", +3 more; history by window: window-0 1×192B"), std::string::npos) << s;
}

TEST(EndToEnd, RequestsOverASealedWebSocket) {
  LogCapture log;
  const std::string key = "q8H3vR2mX7cN1pL5tK9wZ4yB6dF0gJ2s";
  FakeHost host;
  host.windows = {win("w1")};
  auto srv = transport::WsServer::Listen("127.0.0.1:0").value();
  std::string addr = srv->Addr();
  auto [sctx, stop] = base::Context::Background().with_cancel();
  transport::ClientSocketOptions opts;
  opts.enc_key = key;
  std::thread serving([&, sctx = sctx] {
    (void)srv->Serve(sctx, "/ws", nullptr,
                     [&](const base::Context& c, const transport::HttpRequest& r, std::unique_ptr<transport::WebSocket> ws) {
                       transport::serveClientSocket(c, r, std::shared_ptr<transport::WebSocket>(std::move(ws)), opts,
                                                    [&](const base::Context& c2, std::shared_ptr<transport::Conn> conn) {
                                                      New(conn, host)->Run(c2);
                                                    });
                     });
  });

  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  testing::TestClientOptions copts;
  copts.key = key;
  auto c = testing::TestClient::Dial(ctx, addr, copts).value();
  EXPECT_NE(c->ReadFrame(ctx).value().find(R"("type":"windows")"), std::string::npos);
  EXPECT_NE(c->ReadFrame(ctx).value().find(R"("type":"deviceInfo")"), std::string::npos);
  ASSERT_TRUE(c->Send(ctx, R"({"type":"ping","reqId":"a"})"));
  EXPECT_EQ(c->ReadFrame(ctx).value(), R"({"type":"pong"})");
  ASSERT_TRUE(c->Send(ctx, R"({"type":"PING"})"));
  ASSERT_TRUE(c->Send(ctx, R"({"type":"ping"})"));
  EXPECT_EQ(c->ReadFrame(ctx).value(), R"({"type":"pong"})") << "no frame for the unknown type";
  // An integer field with a fraction does not decode: the session ends.
  ASSERT_TRUE(c->Send(ctx, R"({"type":"ack","upto":1.5})"));
  auto end = c->ReadRaw(ctx);
  ASSERT_FALSE(end);
  EXPECT_EQ(c->PeerClose().code, 1000);
  EXPECT_EQ(c->PeerClose().reason, "bye");

  stop();
  serving.join();
  cancel();
  std::string text = log.text();
  EXPECT_NE(text.find(R"(unknown message type: "PING")"), std::string::npos) << text;
  EXPECT_NE(text.find("session ended after "), std::string::npos) << text;
  EXPECT_NE(text.find("client disconnected: 127.0.0.1:"), std::string::npos) << text;
}

}  // namespace
}  // namespace zvt::session

// ---- WebRTC signalling ----

namespace zvt::session {
namespace {

using rtc::test::FakeDesktop;

struct FakePeer : rtc::SignalPeer {
  std::vector<protocol::ICEServer> ice;
  std::vector<std::string> kinds;
  rtc::SignalSender send;
  bool connected = false;
  int closes = 0;
  base::Status HandleSignal(const protocol::RTCSignal& s) override {
    kinds.push_back(s.kind);
    if (s.kind == "bye") return Close();
    return base::Ok();
  }
  bool EverConnected() override { return connected; }
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
};

// Installs a fake desktop and a factory of fake peers for one test.
struct RTCFixture {
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  std::map<std::string, std::shared_ptr<FakePeer>> made;
  PeerFactory saved = rtcPeerFactory();
  RTCFixture(bool withDesktop = true) {
    RTCHooks h;
    if (withDesktop) h.Desktop = desk;
    SetRTCHooks(h);
    rtcPeerFactory() = [this](const std::string& id, const std::vector<protocol::ICEServer>& ice, rtc::SignalSender send,
                              rtc::Resolvers) -> base::Result<std::shared_ptr<rtc::SignalPeer>> {
      auto p = std::make_shared<FakePeer>();
      p->ice = ice;
      p->send = send;
      made[id] = p;
      return std::shared_ptr<rtc::SignalPeer>(p);
    };
  }
  ~RTCFixture() {
    rtcPeerFactory() = saved;
    SetRTCHooks({});
  }
};

protocol::RTCSignal sig(std::string session, std::string kind, std::string sdp = "v=0\r\nm=application 9 x\r\n") {
  protocol::RTCSignal s;
  s.session = std::move(session);
  s.kind = std::move(kind);
  s.sdp = std::move(sdp);
  return s;
}

protocol::ICEServer server(std::vector<std::string> urls, std::string user = "", std::string cred = "") {
  protocol::ICEServer s;
  s.urls = std::move(urls);
  s.username = std::move(user);
  s.credential = std::move(cred);
  return s;
}

std::vector<std::string> urlsOf(const std::vector<protocol::ICEServer>& list) {
  std::vector<std::string> out;
  for (const auto& s : list)
    for (const auto& u : *s.urls) out.push_back(u + (s.credential.empty() ? "" : "#" + s.credential));
  return out;
}

TEST(RTC, DesktopRoundsWithholdTurnUntilAnAttemptNeverConnected) {
  LogCapture log;
  RTCFixture fx;
  FakeHost host;
  host.ice = {server({"stun:127.0.0.1:3478"}), server({"turn:127.0.0.1:3478", "stun:127.0.0.9:1"}, "u", "pw")};
  auto s = New(std::make_shared<QueueConn>(), host);
  ReplyFn reply = [](const Outbound&) {};
  const std::string video = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  const std::vector<std::string> stunOnlyList = {"stun:127.0.0.1:3478", "stun:127.0.0.9:1"};
  const std::vector<std::string> full = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478#pw", "stun:127.0.0.9:1#pw"};

  s->handleRTCSignal(reply, sig("d1", "offer", video));
  EXPECT_EQ(urlsOf(fx.made["d1"]->ice), stunOnlyList);
  s->handleRTCSignal(reply, sig("d2", "offer", video));  // d1 never connected
  EXPECT_EQ(urlsOf(fx.made["d2"]->ice), full);
  fx.made["d2"]->connected = true;
  s->handleRTCSignal(reply, sig("d3", "offer", video));
  EXPECT_EQ(urlsOf(fx.made["d3"]->ice), stunOnlyList);
  s->handleRTCSignal(reply, sig("c1", "offer", "v=0\r\nm=application 9 x\r\n"));  // no video: all of it
  EXPECT_EQ(urlsOf(fx.made["c1"]->ice), full);
  std::string text = log.text();
  EXPECT_NE(text.find("rtc: desktop session=\"d1\" — hole-punch round: withholding TURN on this side too"),
            std::string::npos) << text;
  EXPECT_NE(text.find("rtc: desktop session=\"d2\" — relay-fallback round: the previous attempt never connected, "
                      "offering TURN"),
            std::string::npos);
  EXPECT_NE(text.find("rtc: desktop session=\"d3\" — hole-punch round"), std::string::npos);

  // Only TURN configured: the full list, said so.
  FakeHost turnOnly;
  turnOnly.ice = {server({"turn:127.0.0.1:3478"}, "u", "pw")};
  auto s2 = New(std::make_shared<QueueConn>(), turnOnly);
  s2->handleRTCSignal(reply, sig("t1", "offer", video));
  EXPECT_EQ(urlsOf(fx.made["t1"]->ice), std::vector<std::string>{"turn:127.0.0.1:3478#pw"});
  EXPECT_NE(log.text().find("rtc: desktop session=\"t1\" — no STUN URL configured, keeping TURN for this round"),
            std::string::npos);
}

TEST(RTC, TheClientsListIsUsedWhenTheManagerHasNoneAndKeepsOnlyIceAddresses) {
  RTCFixture fx(false);
  FakeHost host;
  auto s = New(std::make_shared<QueueConn>(), host);
  auto offer = sig("p", "offer", "v=0\r\nm=video 9 x 96\r\n");
  offer.ice = {server({"stun:127.0.0.1:3478", "http://127.0.0.1/x", "stun:"}),
               server({"file:///etc/passwd"}), server({"turns:127.0.0.1:5349"}, "u", "c")};
  s->handleRTCSignal([](const Outbound&) {}, offer);
  EXPECT_EQ(urlsOf(fx.made["p"]->ice), (std::vector<std::string>{"stun:127.0.0.1:3478", "turns:127.0.0.1:5349#c"}));
}

TEST(RTC, SignalsReachTheirPeerAndByeForgetsIt) {
  RTCFixture fx;
  FakeHost host;
  auto s = New(std::make_shared<QueueConn>(), host);
  std::vector<Outbound> frames;
  ReplyFn reply = [&](const Outbound& f) { frames.push_back(f); };
  s->handleRTCSignal(reply, std::nullopt);
  s->handleRTCSignal(reply, sig("", "offer"));
  s->handleRTCSignal(reply, sig("x", "candidate"));  // no peer: ignored
  // An offer that is no session description costs no peer.
  for (const char* bad : {"this is not sdp", "", "m=video 9 x 96\r\n", "v=0\r\n", "v=0\r\nnot a line\r\nm=x\r\n"})
    s->handleRTCSignal(reply, sig("n", "offer", bad));
  EXPECT_TRUE(fx.made.empty());
  EXPECT_TRUE(frames.empty());

  s->handleRTCSignal(reply, sig("a", "offer"));
  auto a = fx.made["a"];
  s->handleRTCSignal(reply, sig("a", "candidate"));
  s->handleRTCSignal(reply, sig("a", "offer"));  // a renegotiation goes to the same peer
  EXPECT_EQ(fx.made.size(), 1u);
  protocol::RTCSignal ans = sig("a", "answer", "v=0");
  a->send(ans);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(protocol::encode_frame(frames[0]), R"({"type":"rtcSignal","rtc":{"session":"a","kind":"answer","sdp":"v=0"}})");
  s->handleRTCSignal(reply, sig("a", "bye"));
  EXPECT_EQ(a->kinds, (std::vector<std::string>{"offer", "candidate", "offer", "bye"}));
  EXPECT_EQ(a->closes, 1);
  s->handleRTCSignal(reply, sig("a", "offer"));  // a new peer under the same id
  EXPECT_NE(fx.made["a"], a);
  s->closeRTC();
  EXPECT_EQ(fx.made["a"]->closes, 1);
}

TEST(RTC, PeersPerSessionAreCapped) {
  RTCFixture fx(false);
  FakeHost host;
  auto s = New(std::make_shared<QueueConn>(), host);
  std::vector<Outbound> frames;
  ReplyFn reply = [&](const Outbound& f) { frames.push_back(f); };
  for (size_t i = 0; i < kMaxPeers; ++i) s->handleRTCSignal(reply, sig("p" + std::to_string(i), "offer"));
  EXPECT_TRUE(frames.empty());
  s->handleRTCSignal(reply, sig("one-too-many", "offer"));
  EXPECT_EQ(fx.made.size(), kMaxPeers);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "error");
  EXPECT_EQ(frames[0].MsgKey, "这个连接上的 WebRTC 会话太多了，请关闭一些后再试");
  s->handleRTCSignal(reply, sig("p0", "candidate"));  // live peers still get their signals
  EXPECT_EQ(fx.made["p0"]->kinds.back(), "candidate");
}

// This test program carries no WebRTC module and none is installed: an offer is answered with
// an error frame naming its session and why WebRTC is off, instead of silence, and no peer is
// kept for it; a later offer for that session is tried again.
TEST(RTC, AnOfferToAServerWithoutItsModuleIsAnsweredWithTheReason) {
  if (std::filesystem::exists(std::string(rtc::kSystemModuleDir) + "/" + rtc::kModuleFile))
    GTEST_SKIP() << "a WebRTC module is installed on this machine";
  LogCapture log;
  RTCFixture fx(false);
  rtcPeerFactory() = fx.saved;  // the program's own loader
  FakeHost host;
  auto s = New(std::make_shared<QueueConn>(), host);
  std::vector<Outbound> frames;
  ReplyFn reply = [&](const Outbound& f) { frames.push_back(f); };
  s->handleRTCSignal(reply, sig("s1", "offer"));
  s->handleRTCSignal(reply, sig("s1", "candidate"));  // no peer: nothing more is said
  s->handleRTCSignal(reply, sig("s1", "offer"));
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.reqId, "s1");
    EXPECT_TRUE(f.MsgKey.starts_with("WebRTC: off — ")) << f.MsgKey;
    EXPECT_NE(f.MsgKey.find(std::string(rtc::kSystemModuleDir) + "/" + rtc::kModuleFile), std::string::npos) << f.MsgKey;
  }
  // Said on a line of its own once per process; each offer's line names its session.
  const std::string text = log.text();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("rtc: new peer \"s1\": WebRTC: off — "), 2u) << text;
  static int runs = 0;  // the line of its own is said by the first run only under --gtest_repeat
  EXPECT_EQ(count("WebRTC: off — "), ++runs == 1 ? 3u : 2u) << text;
}

TEST(RTC, ALateByeReleasesACaptureOnlyForTheSameClient) {
  LogCapture log;
  RTCFixture fx;
  FakeHost host;
  ReplyFn reply = [](const Outbound&) {};
  auto first = New(std::make_shared<QueueConn>(), host);
  first->clientID = "phone-1";
  first->handleRTCSignal(reply, sig("desk", "offer", "v=0\r\nm=video 9 x 96\r\n"));

  auto stranger = New(std::make_shared<QueueConn>(), host);
  stranger->clientID = "someone-else";
  stranger->handleRTCSignal(reply, sig("desk", "bye"));
  EXPECT_TRUE(fx.desk->released.empty());

  auto again = New(std::make_shared<QueueConn>(), host);
  again->clientID = "phone-1";
  again->handleRTCSignal(reply, sig("desk", "bye"));
  EXPECT_EQ(fx.desk->released, std::vector<std::string>{"desk"});
  EXPECT_NE(log.text().find("rtc: released desktop capture for stale session \"desk\" (bye arrived on another connection)"),
            std::string::npos);
}

TEST(RTC, TheSessionsEndClosesItsPeers) {
  RTCFixture fx(false);
  Running r;
  r.start();
  r.conn->waitWritten(2);
  Inbound in;
  in.type = "rtcSignal";
  in.rtc = sig("e1", "offer");
  r.conn->push(in);
  for (int i = 0; i < 200 && !fx.made.contains("e1"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fx.made.contains("e1"));
  r.end();
  EXPECT_EQ(fx.made["e1"]->closes, 1);
}

}  // namespace
}  // namespace zvt::session
