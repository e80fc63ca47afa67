// The running server answers an independent WebRTC client (aiortc) that signals through its
// sealed WebSocket session; the whole test runs in a network namespace of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/rtcpeer/rtc_peer.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/sound_server.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "testing/wlclient/wlsession.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::PyPeer;

// What a test needs of a running server: the process to signal and reap, the state directory whose
// `token` file holds the client's key, and the port on 127.0.0.1. The port stays text because it
// is pasted into addresses.
struct Server {
  base::Process proc;
  std::string state, port;
};

// The server's listener may open a moment later; DialStarting waits for it.
Server start(const testing::TempHome& home, const std::string& port) {
  auto p = testing::StartZvt(home, {"-addr", "127.0.0.1:" + port, "-relay-url", "off"});
  EXPECT_TRUE(p);
  return {std::move(*p), home.state_dir(), port};
}

// Reads the WebSocket session's frames: signals go to the WebRTC client, the rest is kept.
class Pump {
 public:
  // The thread starts in the constructor's body, once all members are initialised, so run() finds
  // the mutex and the queue ready. It captures ctx by value because it outlives the constructor's
  // parameter.
  Pump(testing::TestClient* c, PyPeer* py, base::Context ctx) : c_(c), py_(py) {
    t_ = std::thread([this, ctx] { run(ctx); });
  }
  // run() returns only when ReadFrame gives no frame, so the session is closed before the pump is
  // destroyed; otherwise the join waits for the read to end some other way.
  ~Pump() { t_.join(); }
  std::string answer() {
    // The reader thread writes answer_, so it is copied under the lock. It is stored before the
    // client gets the answer command, so a caller that has seen "answered" finds it filled; before
    // that it is empty.
    std::lock_guard lk(mu_);
    return answer_;
  }
  // The next kept frame holding `part`.
  std::string until(const base::Context& ctx, std::string_view part) {
    std::unique_lock lk(mu_);
    for (;;) {
      // The oldest match wins and is the only frame taken out. Frames that do not match stay
      // queued for a later call, so two calls with the same part return two successive frames.
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->find(part) != std::string::npos) {
          std::string f = *it;
          frames_.erase(it);
          return f;
        }
      }
      // This check comes after the search, so a frame queued before the session ended is still
      // delivered. Callers must read "" as no such frame.
      if (ended_ || ctx.done()) return "";
      // Nothing signals cv_ when ctx ends. The 50 ms bound makes the loop look at ctx.done()
      // again, so an unanswered call returns shortly after the deadline instead of sleeping on.
      cv_.wait_for(lk, 50ms);
    }
  }

 private:
  void run(const base::Context& ctx) {
    for (;;) {
      auto f = c_->ReadFrame(ctx);
      if (!f) break;
      boost::system::error_code ec;
      // With the error code a frame that is not JSON does not throw on this thread. It falls
      // through and is kept, like any frame that is no object with an "rtc" key.
      auto v = boost::json::parse(*f, ec);
      if (!ec && v.is_object() && v.as_object().contains("rtc")) {
        const auto& rtc = v.as_object().at("rtc").as_object();
        std::string kind(rtc.at("kind").as_string());
        if (kind == "answer") {
          {
            // The lock covers only the store and is released before the command goes to the WebRTC
            // client, so answer() and until() do not wait for that command.
            std::lock_guard lk(mu_);
            answer_ = std::string(rtc.at("sdp").as_string());
          }
          (void)py_->Command({{"op", "answer"}, {"sdp", rtc.at("sdp")}});
        } else if (kind == "candidate") {
          boost::json::object cmd{{"op", "candidate"}, {"candidate", rtc.at("candidate")}};
          // Both position fields are optional in a candidate. They are copied only when the server
          // sent them, so the client can tell a missing field from one that is set.
          if (rtc.contains("sdpMid")) cmd["sdpMid"] = rtc.at("sdpMid");
          if (rtc.contains("sdpMLineIndex")) cmd["sdpMLineIndex"] = rtc.at("sdpMLineIndex");
          (void)py_->Command(cmd);
        }
        // No signal reaches frames_, so until() cannot return one. A kind other than "answer" and
        // "candidate" is dropped here.
        continue;
      }
      std::lock_guard lk(mu_);
      frames_.push_back(*f);
      cv_.notify_all();
    }
    // Because ended_ changes under the mutex, until() either sees it at its check or is already
    // waiting and is woken. A waiting test then gets "" at once instead of at its deadline.
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Both clients are borrowed: the thread uses them until it is joined, so they must outlive the
  // pump.
  testing::TestClient* c_;
  PyPeer* py_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Frames in order of arrival. The mutex guards this queue together with answer_ and ended_,
  // which the reader thread writes and the test's thread reads.
  std::deque<std::string> frames_;
  std::string answer_;
  bool ended_ = false;
  std::thread t_;
};

// Once per process: a namespace is taken by the thread that makes it, and threads the first
// test started (the I/O pool's) stay in the first one.
std::string skipReason() {
  // The static is initialised once and later tests reuse its result, an error text included. The
  // client is looked for first, so a process without it never changes its network namespace.
  static const std::string why = [] () -> std::string {
    if (auto w = testing::clientUnavailable(); !w.empty()) return w;
    if (auto st = testing::isolateNetwork(); !st) return st.error().message();
    return "";
  }();
  return why;
}

// One peer carries two channels: `ctrl` repeats the sealed WebSocket protocol and `files` moves
// file contents. The exact texts compared below fix the order of keys and the absence of fields as
// well as the values.
TEST(WebRTC, ProtocolAndFilesOverDataChannels) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  testing::TempHome home;
  fs::create_directories(home.path() + "/proj");
  // 16385 is 16 KiB and one byte, and the head message below announces two chunks for it. The last
  // byte differs from the rest, so a lost or misplaced second chunk changes the joined text.
  std::string body(16385, 'q');
  body.back() = 'z';
  std::ofstream(home.path() + "/proj/f.bin", std::ios::binary) << body;
  // Opening the stream and dropping it at once leaves a file of zero bytes, the case whose head
  // names no size and no chunks.
  std::ofstream(home.path() + "/proj/empty.txt");

  Server s = start(home, testing::FreePort());
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  testing::TestClientOptions opts;
  // The key is in a file of the server's state directory, which may not be there yet. A missing
  // file and an empty one both count as not ready; 300 tries of 50 ms allow about 15 s.
  for (int i = 0; i < 300 && opts.key.empty(); ++i) {
    opts.key = base::read_file(s.state + "/token").value_or("");
    if (opts.key.empty()) std::this_thread::sleep_for(50ms);
  }
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port, opts);
  ASSERT_TRUE(c) << c.error().message();
  auto py = PyPeer::Start(ctx);
  ASSERT_TRUE(py) << py.error().message();
  {
    // The pump is built after the two clients it borrows, and its block ends before they are
    // destroyed. The Close at the end of the block lets its thread finish, so the join returns.
    Pump pump(c->get(), py->get(), ctx);
    ASSERT_TRUE((*py)->Command({{"op", "offer"}, {"channels", boost::json::array{"ctrl", "files"}}}));
    auto offer = (*py)->Next(ctx, "offer");
    ASSERT_TRUE(offer) << offer.error().message();
    // The offer travels over the WebSocket session, and the pump carries the answer back to the
    // client. The id "sig-1" names this peer; the bye further down must repeat it.
    boost::json::object req{{"type", "rtcSignal"},
                            {"rtc", {{"session", "sig-1"}, {"kind", "offer"}, {"sdp", offer->at("sdp")}}}};
    ASSERT_TRUE((*c)->Send(ctx, boost::json::serialize(req)));
    ASSERT_TRUE((*py)->Next(ctx, "answered"));
    // States on the way to "connected" are passed over. "failed" ends the test at once instead of
    // letting it wait out the 120 s.
    for (;;) {
      auto st = (*py)->Next(ctx, "state");
      ASSERT_TRUE(st) << st.error().message();
      if (st->at("state").as_string() == "connected") break;
      ASSERT_NE(st->at("state").as_string(), "failed");
    }

    // The sealed protocol over `ctrl`.
    auto ch = (*py)->Channel("ctrl");
    // The channel gets a handshake of its own with the key the WebSocket session used. Its sealer
    // then seals what the test sends on `ctrl` and opens what comes back.
    auto hs = testing::clientHandshakeOn(ctx, *ch, opts.key);
    ASSERT_TRUE(hs) << hs.error().message();
    // Returns the first opened message that holds the given part. Others, and those that do not
    // open, are discarded, up to 50 messages; "" means the read failed or the limit was reached.
    auto next = [&](std::string_view type) -> std::string {
      for (int i = 0; i < 50; ++i) {
        auto m = ch->ReadMsg(ctx);
        if (!m) return "";
        auto t = hs->sealer->Open(*m);
        if (t && t->find(type) != std::string::npos) return *t;
      }
      return "";
    };
    ASSERT_TRUE(ch->WriteMsg(ctx, hs->sealer->Seal(R"({"type":"ping"})")));
    EXPECT_EQ(next(R"("type":"pong")"), R"({"type":"pong"})");
    ASSERT_TRUE(ch->WriteMsg(ctx, hs->sealer->Seal(R"({"type":"listWindows"})")));
    std::string overDC = next(R"("type":"windows")");
    ASSERT_TRUE((*c)->Send(ctx, R"({"type":"listWindows"})"));
    std::string overWS = pump.until(ctx, R"("type":"windows")");
    // Both helpers return "" on failure, so without this check two missing replies would compare
    // equal and pass.
    ASSERT_FALSE(overDC.empty());
    EXPECT_EQ(overDC, overWS);

    // Files over their own channel, within the browse root.
    auto text = [&](std::string_view msg) { ASSERT_TRUE((*py)->SendOn("files", msg, false)); };
    // A failed read becomes "(none)", which equals no expected message, so the comparison fails
    // and prints what happened.
    auto msg = [&] {
      auto m = (*py)->NextMsg(ctx, "files");
      return m ? m->first : std::string("(none)");
    };
    text(R"({"op":"get","xfer":"g1","path":")" + home.path() + R"(/proj/f.bin"})");
    EXPECT_EQ(msg(), R"({"op":"head","xfer":"g1","name":"f.bin","mime":"application/octet-stream","size":16385,"chunks":2})");
    // A get is answered by a head, then the chunks, then a done. Two reads match the two chunks
    // announced, so a third chunk would turn up where the done is expected.
    std::string got = msg();
    got += msg();
    EXPECT_EQ(got, body);
    EXPECT_EQ(msg(), R"({"op":"done","xfer":"g1","ok":true})");
    text(R"({"op":"get","xfer":"g2","path":")" + home.path() + R"(/proj/empty.txt"})");
    // An empty file has a head without size and chunks, and the done follows directly with no data
    // message between them.
    EXPECT_EQ(msg(), R"({"op":"head","xfer":"g2","name":"empty.txt","mime":"application/octet-stream"})");
    EXPECT_EQ(msg(), R"({"op":"done","xfer":"g2","ok":true})");
    // The name ".." would point outside the upload directory. The put is refused from its
    // parameters alone, with a done that carries err, before any data has been sent.
    text(R"({"op":"put","xfer":"p1","dir":")" + home.path() + R"(/proj","name":"..","size":3})");
    EXPECT_EQ(msg(), R"({"op":"done","xfer":"p1","err":"bad params"})");

    std::string upload(2 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide 60000: the second message starts
    // with 90 where the first starts with 0. Messages lost or swapped therefore show when the file
    // is compared.
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 % 251);
    text(R"({"op":"put","xfer":"p2","dir":")" + home.path() + R"(/proj","name":"big.bin","size":2097152})");
    // 2097152 bytes make 35 messages: 34 of 60000 and a last one of 57152, since substr stops at
    // the end of the view.
    for (size_t off = 0; off < upload.size(); off += 60000)
      ASSERT_TRUE((*py)->SendOn("files", std::string_view(upload).substr(off, 60000), true));
    text(R"({"op":"eof","xfer":"p2"})");
    // The put names /proj, but the file lands in its `uploads` subdirectory. The done reports that
    // full path, and the test reads the file back from there.
    std::string final = home.path() + "/proj/uploads/big.bin";
    EXPECT_EQ(msg(), R"({"op":"done","xfer":"p2","ok":true,"absPath":")" + final + R"("})");
    EXPECT_EQ(base::read_file(final).value_or(""), upload);
    // The upload directory also holds a list with the names of uploaded files. value_or turns an
    // unreadable list into "", in which the name is not found, so the check fails.
    EXPECT_NE(base::read_file(home.path() + "/proj/uploads/.quorrel-uploads").value_or("").find("big.bin"),
              std::string::npos);

    // "bye" ends the peer; the WebSocket session goes on.
    ASSERT_TRUE((*c)->Send(ctx, R"({"type":"rtcSignal","rtc":{"session":"sig-1","kind":"bye"}})"));
    ASSERT_TRUE((*c)->Send(ctx, R"({"type":"ping"})"));
    // The earlier ping went over `ctrl`, and the pump sees only WebSocket frames, so a pong found
    // here answers the ping just sent.
    EXPECT_FALSE(pump.until(ctx, R"("type":"pong")").empty());
    (void)(*c)->Close();
  }
  // The signal goes to the whole process group. The exit code 0 checked below shows that the
  // server ended by itself on SIGTERM. The wait does not use ctx, so the test's deadline cannot
  // cut it short.
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  cancel();
}

// The server with its log in a file of the home; adjust changes its environment.
Server startWith(const testing::TempHome& home, const std::string& port,
                 const std::function<void(base::Environ&)>& adjust) {
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  base::Environ env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  // adjust runs after the test environment is built, so what it sets or unsets wins. It is called
  // before startWith returns, which lets callers pass lambdas that capture their locals by
  // reference.
  adjust(env);
  invocation.env = std::move(env);
  invocation.out = base::Stdio::Null;
  // The child gets this descriptor as its standard error, and the parent closes its own copy once
  // the process is started. O_CLOEXEC keeps the original number from leaking into the child, and
  // O_APPEND puts each write at the end of the log.
  int log = ::open((home.path() + "/server.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = log;
  auto p = base::Process::start(invocation);
  ::close(log);
  EXPECT_TRUE(p);
  // When the start failed there is nothing to move from, so the caller gets an empty Process and
  // the failed expectation above.
  return {p ? std::move(*p) : base::Process{}, home.state_dir(), port};
}

// No display, so nothing to capture, unless the test names its own environment for it.
Server startLogged(const testing::TempHome& home, const std::string& port,
                   const std::vector<std::pair<std::string, std::string>>& desktop = {}) {
  return startWith(home, port, [&](base::Environ& env) {
    // DISPLAY is removed before the test's own pairs are applied. In the other order a DISPLAY
    // named by the test would be lost.
    env.unset("DISPLAY");
    for (const auto& [k, v] : desktop) env.set(k, v);
  });
}

// A client session with a WebRTC peer that offers the channels (and video) under a signal id.
struct DesktopClient {
  // The order of these members matters. The destructor closes the session first; then the members
  // go in reverse, so the pump joins its thread while both clients it borrows still exist.
  std::unique_ptr<testing::TestClient> c;
  std::unique_ptr<PyPeer> py;
  std::unique_ptr<Pump> pump;

  // The pump ends once its session is closed.
  ~DesktopClient() {
    if (c) (void)c->Close();
  }

  // Starts both clients and exchanges offer and answer, returning the first step's error. With
  // video it returns as soon as the answer is in, so the caller must wait for "frame" or "open"
  // itself; without video the input channel is open on return.
  base::Status connect(const base::Context& ctx, const Server& s, const std::string& sid, bool video,
                       bool audio = false) {
    testing::TestClientOptions opts;
    for (int i = 0; i < 300 && opts.key.empty(); ++i) {
      opts.key = base::read_file(s.state + "/token").value_or("");
      if (opts.key.empty()) std::this_thread::sleep_for(50ms);
    }
    auto dialed = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port, opts);
    if (!dialed) return base::Fail(dialed.error());
    c = std::move(*dialed);
    auto p = PyPeer::Start(ctx);
    if (!p) return base::Fail(p.error());
    py = std::move(*p);
    // The pump has to read before the offer is sent, because the server's answer reaches the
    // WebRTC client only through it.
    pump = std::make_unique<Pump>(c.get(), py.get(), ctx);
    ZVT_TRYV(py->Command({{"op", "offer"}, {"channels", boost::json::array{"input"}}, {"video", video}, {"audio", audio}}));
    auto offer = ZVT_TRY(py->Next(ctx, "offer"));
    boost::json::object req{{"type", "rtcSignal"},
                            {"rtc", {{"session", sid}, {"kind", "offer"}, {"sdp", offer.at("sdp")}}}};
    ZVT_TRYV(c->Send(ctx, boost::json::serialize(req)));
    ZVT_TRYV(py->Next(ctx, "answered"));
    // With its bundle's first section refused this client never connects: only the answer
    // is looked at then.
    if (video) return base::Ok();
    ZVT_TRYV(py->Next(ctx, "open"));
    return base::Ok();
  }
  // The next message on "input" other than stats, or "" when none comes before ctx ends.
  std::string next(const base::Context& ctx) {
    // The server sends stats unasked, so they can come between a request and its reply. They are
    // dropped here, which lets tests compare the next message exactly.
    for (;;) {
      auto m = py->NextMsg(ctx, "input");
      if (!m) return "";
      if (m->first.find(R"("t":"stats")") == std::string::npos) return m->first;
    }
  }
  // The counterpart of next(): anything that is not stats is read and thrown away. A reply still
  // wanted must be taken with next() before this is called.
  std::string nextStats(const base::Context& ctx) {
    for (;;) {
      auto m = py->NextMsg(ctx, "input");
      if (!m) return "";
      if (m->first.find(R"("t":"stats")") != std::string::npos) return m->first;
    }
  }
  // Ends the WebRTC client first and then the session, which also lets the pump's thread finish.
  // The destructor closes the session again; both results are ignored.
  void close() {
    (void)py->Command({{"op", "close"}});
    if (c) (void)c->Close();
  }
};

// Without a display the server must refuse the video, yet still open "input", say hello with no
// capabilities, answer pings and send stats. The newest session's channel takes over from the one
// before it.
TEST(WebRTC, DesktopWithoutCaptureStillServesTheInputChannel) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  testing::TempHome home;
  Server s = startLogged(home, testing::FreePort());
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  {
    // A video offer: the capture cannot start here, so the video is refused.
    DesktopClient video;
    auto st = video.connect(ctx, s, "v1", true);
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::read_file(home.path() + "/server.log").value_or("");
    // In SDP a media line with port 0 means the section is refused. The answer still holds the
    // section, so the offer was answered and not rejected as a whole.
    EXPECT_NE(video.pump->answer().find("m=video 0 "), std::string::npos) << video.pump->answer();
    video.close();

    DesktopClient first;
    st = first.connect(ctx, s, "p1", false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(first.next(ctx),
              R"({"t":"hello","v":2,"os":"linux","screens":[],"caps":{"codecs":[],"keyframe":false,"bitrate":false,)"
              R"("cursor":false,"multiscreen":false,"input":false,"audio":false,"clipboard":false,"lock":false,)"
              R"("annotate":false,"relmove":false,"pcursor":false,"autokb":false,"privacy":false,"resolution":false},)"
              R"("err":"unsupported"})");
    ASSERT_TRUE(first.py->SendOn("input", R"({"t":"ping","ts":12.5})", false));
    EXPECT_EQ(first.next(ctx), R"({"t":"pong","ts":12.5})");
    // Two stats in a row show that they keep coming. With no capture running the rates stay at
    // zero.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(first.nextStats(ctx), R"({"t":"stats","fps":0,"kbps":0,"loss":0,"codec":"h264"})");

    // A second session's channel is the one served from now on.
    DesktopClient second;
    st = second.connect(ctx, s, "p2", false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(second.next(ctx).find(R"("t":"hello")"), std::string::npos);
    // The first channel is asked before the second, so an answer sent to the wrong channel would
    // reach the second as ts 1. The pong with ts 2 must be the next message there.
    ASSERT_TRUE(first.py->SendOn("input", R"({"t":"ping","ts":1})", false));
    ASSERT_TRUE(second.py->SendOn("input", R"({"t":"ping","ts":2})", false));
    EXPECT_EQ(second.next(ctx), R"({"t":"pong","ts":2})") << "the first channel's ping is answered on neither";
    {
      // Silence can only be shown by waiting. A child context ends this read after 1.5 s and
      // leaves ctx usable for the steps that follow.
      auto [quiet, stopQuiet] = ctx.with_timeout(1500ms);
      EXPECT_EQ(first.next(quiet), "");
      stopQuiet();
    }
    second.close();
    first.close();
  }
  std::string log = base::read_file(home.path() + "/server.log").value_or("");
  EXPECT_NE(log.find(R"(rtc: desktop start session="v1": desktop: not supported on this platform yet)"), std::string::npos)
      << log;
  // With neither an X nor a Wayland session in play the start-up line about the remote desktop is
  // not written at all.
  EXPECT_EQ(log.find("remote desktop:"), std::string::npos);
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  cancel();
}

// The next half second of the client's decoded audio that meets pred; null when none comes.
template <typename Pred>
std::optional<boost::json::object> heard(const base::Context& ctx, PyPeer& py, Pred pred) {
  // Events that do not meet pred are consumed. The loop has no limit of its own: it ends when Next
  // fails, for example once ctx is over.
  for (;;) {
    auto ev = py.Next(ctx, "audio");
    if (!ev) return std::nullopt;
    if (pred(*ev)) return *ev;
  }
}

// to_number converts integers as well as floating-point values, so a level the client writes as
// 440 and one written as 440.5 both work. A missing key throws.
double num(const boost::json::object& o, const char* k) { return o.at(k).to_number<double>(); }

// Follows the sound through three peers on one server: one that connects before the sound server
// runs, one that hears a tone and then silence, and one that offers no audio and must cause no
// recording.
TEST(WebRTC, TheComputersSoundReachesTheClient) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"Xvfb", "pulseaudio", "pactl", "paplay", "sox"})
    if (!base::look_path(tool)) GTEST_SKIP() << tool << " is not installed";
  testing::Xvfb x({}, "640x480x24");
  ASSERT_FALSE(x.display().empty());
  // Only the object is made here; start() comes later. Its address is already known, so the zvt
  // server can be pointed at a sound server that does not answer yet.
  testing::soundServer sound;
  testing::TempHome home;
  Server s = startLogged(home, testing::FreePort(),
                         {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", sound.address()}});
  const auto log = [&] { return base::read_file(home.path() + "/server.log").value_or(""); };
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  {
    // No sound server yet: the video streams, no audio comes; started later, it does.
    DesktopClient late;
    auto st = late.connect(ctx, s, "a0", true, true);
    ASSERT_TRUE(st) << st.error().message() << "\n" << log();
    // A video frame must arrive while there is no sound server, which shows that the missing audio
    // does not hold up the picture.
    ASSERT_TRUE(late.py->Next(ctx, "frame")) << log();
    {
      auto [quiet, stopQuiet] = ctx.with_timeout(2500ms);
      EXPECT_FALSE(late.py->Next(quiet, "audio")) << "no audio without a sound server";
      stopQuiet();
    }
    EXPECT_NE(log().find("desktop: no audio, the video goes on: no sound server"), std::string::npos) << log();
    ASSERT_TRUE(sound.start());
    // The capturer tries again every 2 s; the bound only keeps a busy machine from failing it.
    auto [soon, stopSoon] = ctx.with_timeout(20s);
    EXPECT_TRUE(late.py->Next(soon, "audio")) << "audio once the server is there, without a new offer";
    stopSoon();
    // This peer is ended before the next one connects. The next part expects exactly one
    // recording, and a stream left over from here would make it two.
    ASSERT_TRUE(late.c->Send(ctx, R"({"type":"rtcSignal","rtc":{"session":"a0","kind":"bye"}})"));
    late.close();
  }
  ASSERT_TRUE(sound.playTone(440));
  {
    DesktopClient av;
    auto st = av.connect(ctx, s, "a1", true, true);
    ASSERT_TRUE(st) << st.error().message() << "\n" << log();
    // The tone must exceed 3000 and the silence below must stay under 100. Half seconds in which
    // the tone starts or stops may fall between the two bounds and are skipped.
    auto tone = heard(ctx, *av.py, [](const auto& e) { return num(e, "rms") > 3000; });
    ASSERT_TRUE(tone) << "the tone is heard";
    EXPECT_NEAR(num(*tone, "hz"), 440, 10);
    // At a 48 kHz RTP clock 960 ticks are 20 ms. The list must hold this one value, so a gap or an
    // overlap in the timestamps would add another and fail.
    EXPECT_EQ(boost::json::serialize(tone->at("steps")), "[960]") << "RTP timestamps step by 960";
    EXPECT_EQ(sound.recordings(), 1u);

    sound.stopTone();
    auto quiet = heard(ctx, *av.py, [](const auto& e) { return num(e, "rms") < 100; });
    ASSERT_TRUE(quiet) << "near silence once the tone stops";
    EXPECT_TRUE(av.py->Next(ctx, "audio")) << "the track goes on";

    // "bye": the recording stream is gone within 2 s.
    ASSERT_TRUE(av.c->Send(ctx, R"({"type":"rtcSignal","rtc":{"session":"a1","kind":"bye"}})"));
    bool gone = false;
    // 40 looks 50 ms apart give the 2 s. The loop stops at the first look that finds no recording.
    for (int i = 0; i < 40 && !gone; i++) {
      gone = sound.recordings() == 0;
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the recording stream closes with the capture";
    av.close();
  }
  {
    // A video-only offer: no audio track and nothing recorded.
    DesktopClient video;
    auto st = video.connect(ctx, s, "v1", true, false);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(video.py->Next(ctx, "frame"));
    EXPECT_EQ(video.pump->answer().find("m=audio"), std::string::npos) << video.pump->answer();
    // The earlier recording was seen to end, so a count above zero here could only come from this
    // offer, which has no audio.
    EXPECT_EQ(sound.recordings(), 0u);
    video.close();
  }
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  cancel();
}

// The server on an X display; pathFirst, when given, goes before the PATH.
Server startOnDisplay(const testing::TempHome& home, const std::string& display, const std::string& port,
                      const std::string& pathFirst = "", const std::string& bus = "") {
  return startWith(home, port, [&](base::Environ& env) {
    env.set("DISPLAY", display);
    // An empty WAYLAND_DISPLAY replaces whatever the tester's own session has set, so the server
    // works with the X display given here.
    env.set("WAYLAND_DISPLAY", "");
    if (!bus.empty()) env.set("DBUS_SESSION_BUS_ADDRESS", bus);
    // PATH is searched from the front, so a tool in pathFirst hides the system's tool of the same
    // name: "/h/bin" before "/usr/bin:/bin" gives "/h/bin:/usr/bin:/bin".
    if (!pathFirst.empty()) env.set("PATH", pathFirst + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
  });
}

// Stops the server when the test leaves, also through a failed assertion.
struct StopAtEnd {
  // Held by reference, so the guard is declared after its Server and is destroyed before it. It
  // does not look at the exit code; tests that care about it wait for the process themselves.
  Server& s;
  ~StopAtEnd() {
    s.proc.kill_group(SIGTERM);
    (void)s.proc.wait(base::Context::Background());
  }
};

// A tool on the test's display, run to its end; its standard output.
std::string xtool(const std::string& display, std::vector<std::string> argv, std::string_view input = {}) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  base::Environ env = base::Environ::current();
  env.set("DISPLAY", display);
  invocation.env = std::move(env);
  // A tool without input reads from the null device and sees the end at once. A failed start or
  // the 20 s limit yields "", so callers compare with text that is not empty.
  invocation.in = input.empty() ? base::Stdio::Null : base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(20s);
  auto out = base::run_process(ctx, invocation, input);
  cancel();
  return out ? out->out : "";
}

// Drives a real X server through the input channel and checks the effect with outside tools:
// pointer moves, clipboard both ways, the keyboard hint for text focus, and the lock command.
TEST(WebRTC, DesktopInputOnX11) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop.so"))
    GTEST_SKIP() << "the desktop module is not built beside the program";
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  testing::TempHome home;
  // Stand-in lock tools first on the server's PATH: loginctl refuses, the screensaver notes it.
  const std::string bin = home.path() + "/bin";
  fs::create_directories(bin);
  const std::string calls = home.path() + "/lock-calls";
  ASSERT_TRUE(base::write_file_atomic(bin + "/loginctl", "#!/bin/sh\necho \"loginctl $*\" >> " + calls + "\nexit 1\n", 0755));
  ASSERT_TRUE(base::write_file_atomic(bin + "/xdg-screensaver", "#!/bin/sh\necho \"xdg-screensaver $*\" >> " + calls + "\n", 0755));

  // A private session bus for the text focus.
  base::ProcessSpec busSpec;
  busSpec.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  busSpec.in = base::Stdio::Null;
  // --print-address=1 makes the daemon write its address to standard output, where it is read as
  // the first line. Server and test window both get this address, so focus changes in the one
  // reach the other.
  testing::LineChild bus(busSpec);
  auto busAddr = bus.line(20s);
  ASSERT_TRUE(busAddr && !busAddr->empty());
  const std::string logPath = home.path() + "/server.log";
  Server s = startOnDisplay(home, x.display(), testing::FreePort(), bin, *busAddr);
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  {
    DesktopClient c;
    auto st = c.connect(ctx, s, "p1", false);
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::read_file(logPath).value_or("");
    const std::string hello = c.next(ctx);
    for (const char* cap : {R"("input":true)", R"("clipboard":true)", R"("lock":true)", R"("relmove":true)",
                            R"("autokb":true)"})
      EXPECT_NE(hello.find(cap), std::string::npos) << cap << " in " << hello;
    auto send = [&](const std::string& m) { ASSERT_TRUE(c.py->SendOn("input", m, false)); };
    // Messages of one channel are handled in order: a ping's answer means those before it ran.
    int pings = 0;
    // Each ping has a number of its own, so an older pong cannot be taken for this one. Messages
    // before it are dropped, but a clipboard frame among them fails the test: that is how an echo
    // of the client's own text is caught.
    auto settle = [&] {
      const std::string ts = std::to_string(++pings);
      send(R"({"t":"ping","ts":)" + ts + "}");
      std::string m;
      while (!(m = c.next(ctx)).empty() && m != R"({"t":"pong","ts":)" + ts + "}")
        EXPECT_EQ(m.find(R"("t":"clip")"), std::string::npos) << m;
    };

    send(R"({"t":"mm","x":0.5,"y":0.5})");
    settle();
    // The positions are fractions of the screen: 0.5 gives x 1280 and y 800. rfind from position 0
    // tests the start of the output, and the space after 800 keeps 8001 from matching.
    EXPECT_EQ(xtool(x.display(), {"xdotool", "getmouselocation"}).rfind("x:1280 y:800 ", 0), 0u);
    // From x 1280 a step of 5000 would lead to 6280. The pointer stops at 2559, the last column,
    // and y stays as it was.
    send(R"({"t":"mr","dx":5000,"dy":0})");
    settle();
    EXPECT_EQ(xtool(x.display(), {"xdotool", "getmouselocation"}).rfind("x:2559 y:800 ", 0), 0u);

    // The client's text lands on the computer and is not sent back.
    send(R"({"t":"clip","s":"abc"})");
    settle();
    EXPECT_EQ(xtool(x.display(), {"xclip", "-o", "-selection", "clipboard"}), "abc");
    // The next clipboard frame; the text focus reports on the way are passed over.
    auto nextClip = [&] {
      std::string m;
      while (!(m = c.next(ctx)).empty() && m.find(R"("t":"clip")") == std::string::npos) {
      }
      return m;
    };
    // Polls the log for up to 200 times 50 ms, about 10 s. The log is read whole each time, so a
    // line written before the call is found too.
    auto logged = [&](std::string_view part) {
      for (int i = 0; i < 200; i++) {
        if (base::read_file(logPath).value_or("").find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    ASSERT_TRUE(testing::XclipSet(x.display(), "xyz"));
    EXPECT_EQ(nextClip(), R"({"t":"clip","s":"xyz"})");
    ASSERT_TRUE(testing::XclipSet(x.display(), "abc"));  // the client's own text again: not echoed
    ASSERT_TRUE(testing::XclipSet(x.display(), std::string(1 << 20, 'm')));  // too large for the channel: skipped
    // Waiting for this log line makes sure the large selection was handled before the next one
    // replaces it. Otherwise "q" could take its place unseen.
    EXPECT_TRUE(logged("too large for the input channel"));
    ASSERT_TRUE(testing::XclipSet(x.display(), "q"));
    // "q" must be the very next clipboard frame. Had the client's own "abc" or the large text been
    // sent, nextClip would return that one instead.
    EXPECT_EQ(nextClip(), R"({"t":"clip","s":"q"})");

    // A GTK entry focused on the computer raises the phone's keyboard; its button lowers it.
    base::ProcessSpec winSpec;
    winSpec.argv = {"/usr/bin/python3", ZVT_FOCUS_WINDOW};
    base::Environ winEnv = base::Environ::current();
    winEnv.set("DISPLAY", x.display());
    winEnv.set("DBUS_SESSION_BUS_ADDRESS", *busAddr);
    winEnv.unset("NO_AT_BRIDGE");
    winSpec.env = std::move(winEnv);
    winSpec.in = base::Stdio::Pipe;
    testing::LineChild win(winSpec);
    ASSERT_EQ(win.line(20s), "ready");
    // Reads until exactly the wanted frame comes, discarding others, with 15 s of its own so that
    // a missing frame does not use up the whole test's time.
    auto kbWithin = [&](const std::string& want) {
      auto [soon, stop] = ctx.with_timeout(15s);
      std::string m;
      bool found = false;
      while (!found && !(m = c.next(soon)).empty()) found = m == want;
      stop();
      return found;
    };
    auto focus = [&](const std::string& name) {
      ASSERT_TRUE(win.say(name + "\n"));
      // The window confirms each change of focus before the test goes on, so two changes cannot
      // run into each other.
      ASSERT_EQ(win.line(), "focused " + name);
    };
    focus("button");  // as first reported: no frame
    focus("entry");
    EXPECT_TRUE(kbWithin(R"({"t":"kb","on":true})"));
    focus("button");
    EXPECT_TRUE(kbWithin(R"({"t":"kb","on":false})"));

    send(R"({"t":"lock"})");
    settle();
    // settle() has returned, so the lock message was already handled. Two lines in this order show
    // that loginctl was tried first and that its exit code 1 led on to the screensaver tool.
    EXPECT_EQ(base::read_file(calls).value_or(""), "loginctl lock-session\nxdg-screensaver lock\n");
    c.close();
  }
  const std::string log = base::read_file(logPath).value_or("");
  EXPECT_NE(log.find("accessibility=granted"), std::string::npos) << log;
  s.proc.kill_group(SIGTERM);
  auto st = s.proc.wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  cancel();
}

// A DISPLAY whose server is not running: the desktop module loads and cannot capture, and
// WebRTC goes on — the video alone is refused, with the reason in the log.
TEST(WebRTC, ADeadDisplayRefusesOnlyTheVideo) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop.so"))
    GTEST_SKIP() << "the desktop module is not built beside the program";
  testing::TempHome home;
  const std::string logPath = home.path() + "/server.log";
  // No X server listens on this display number, so the variable is set but connecting to it fails.
  // This differs from the earlier test, where DISPLAY is not set at all.
  Server s = startOnDisplay(home, ":65531", testing::FreePort());
  StopAtEnd stop{s};
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  {
    DesktopClient video;
    auto st = video.connect(ctx, s, "dead1", true);
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::read_file(logPath).value_or("");
    EXPECT_NE(video.pump->answer().find("m=video 0 "), std::string::npos) << video.pump->answer();
    video.close();

    DesktopClient input;
    st = input.connect(ctx, s, "dead2", false);
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::read_file(logPath).value_or("");
    EXPECT_NE(input.next(ctx).find(R"("t":"hello")"), std::string::npos);
    ASSERT_TRUE(input.py->SendOn("input", R"({"t":"ping","ts":3})", false));
    EXPECT_EQ(input.next(ctx), R"({"t":"pong","ts":3})");
    input.close();
  }
  const std::string log = base::read_file(logPath).value_or("");
  EXPECT_EQ(log.find("WebRTC: off"), std::string::npos) << log;
  // The session id ties the failure to the video offer "dead1". The input-only peer "dead2"
  // connects and answers on the same server.
  EXPECT_NE(log.find(R"(rtc: desktop start session="dead1": desktop: capture failed to start (permission, rc=4))"),
            std::string::npos)
      << log;
  cancel();
}

// Keys and buttons the phone left down are let go when its peer says bye or its client goes.
TEST(WebRTC, ByeLetsGoOfHeldKeysAndButtons) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop.so"))
    GTEST_SKIP() << "the desktop module is not built beside the program";
  if (std::string_view(ZVT_XRECORDER).empty()) GTEST_SKIP() << "the X test client is not built";
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  base::ProcessSpec recSpec;
  recSpec.argv = {ZVT_XRECORDER};
  base::Environ recEnv = base::Environ::current();
  recEnv.set("DISPLAY", x.display());
  recSpec.env = std::move(recEnv);
  recSpec.in = base::Stdio::Null;
  testing::LineChild rec(recSpec);
  // The recorder must be listening before the first key goes down, or the presses would be missing
  // from its list.
  ASSERT_EQ(rec.line(10s), "ready");
  testing::TempHome home;
  Server s = startOnDisplay(home, x.display(), testing::FreePort());
  StopAtEnd stop{s};
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  // The peer's bye, and the client's connection lost without one (its session ends, and with
  // it the peer, while the phone's side of the peer is still there).
  struct End {
    const char* name;
    const char* sid;
    bool bye;
  };
  // Both ways to end run against the same server and recorder, each with its own session id. The
  // second round can match only if the first left nothing held and no lines unread.
  for (const End& end : {End{"bye", "held1", true}, End{"lost connection", "held2", false}}) {
    DesktopClient c;
    auto st = c.connect(ctx, s, end.sid, false);
    ASSERT_TRUE(st) << end.name << ": " << st.error().message();
    ASSERT_NE(c.next(ctx).find(R"("input":true)"), std::string::npos) << end.name;
    for (const char* m : {R"({"t":"mm","x":0.5,"y":0.5})", R"({"t":"kd","c":"ControlLeft"})", R"({"t":"md","b":0})",
                          R"({"t":"ping","ts":1})"})
      ASSERT_TRUE(c.py->SendOn("input", m, false)) << end.name;
    // The pong shows that the presses were handled. The bye and the close travel over the
    // WebSocket, not this channel, and could otherwise overtake them.
    ASSERT_EQ(c.next(ctx), R"({"t":"pong","ts":1})") << end.name;
    if (end.bye) {
      // X11 has no privacy cover: the client hears so, in its language (the source text here).
      ASSERT_TRUE(c.py->SendOn("input", R"({"t":"priv","on":true})", false));
      EXPECT_EQ(c.next(ctx), R"({"t":"err","code":"unsupported","msg":"这台电脑上还不能用隐私遮挡"})");
      ASSERT_TRUE(c.c->Send(ctx, std::string(R"({"type":"rtcSignal","rtc":{"session":")") + end.sid +
                                     R"(","kind":"bye"}})"));
    } else {
      (void)c.c->Close();
    }
    std::vector<std::string> seen;
    // Ends when both releases have been seen, or when 5 s pass without a line. Motion lines are
    // left out so that the comparison below holds only presses and releases.
    while (auto l = rec.line(5s)) {
      if (l->starts_with("motion")) continue;
      seen.push_back(*l);
      if (std::find(seen.begin(), seen.end(), "key 37 up") != seen.end() &&
          std::find(seen.begin(), seen.end(), "button 1 up") != seen.end())
        break;
    }
    // Left Control is X key code 37, and the phone's button 0 is X button 1. On release the button
    // comes first, then the key; each goes up exactly once.
    EXPECT_EQ(seen, (std::vector<std::string>{"key 37 down", "button 1 down", "button 1 up", "key 37 up"})) << end.name;
    c.close();
  }
  cancel();
}

// The start-up line of a Wayland session names what its desktop offers, asked on the session
// bus: first a bus with nothing on it, then one with a real headless mutter.
TEST(WebRTC, DesktopStartLineOnWayland) {
  for (const char* tool : {"dbus-daemon", "gdbus", "mutter"})
    if (!base::look_path(tool)) GTEST_SKIP() << tool << " is not installed";
  testing::TempHome home;
  const std::string runtime = home.path() + "/run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // A bus of its own that starts no services, so the system's installed portal is not offered.
  const std::string busConf = home.path() + "/bus.conf";
  ASSERT_TRUE(base::write_file_atomic(busConf,
                                      "<busconfig><type>session</type><listen>unix:tmpdir=" + runtime +
                                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                          "<allow own=\"*\"/></policy></busconfig>\n",
                                      0600));
  base::ProcessSpec busSpec;
  busSpec.argv = {"dbus-daemon", "--config-file=" + busConf, "--nofork", "--print-address=1"};
  busSpec.in = base::Stdio::Null;
  testing::LineChild bus(busSpec);
  auto busAddr = bus.line(20s);
  ASSERT_TRUE(busAddr && !busAddr->empty());
  // Used for the server and for mutter, so that both share the bus, the runtime directory and the
  // Wayland socket name. With DISPLAY gone there is no X session to fall back on.
  auto sessionEnv = [&](base::Environ& env) {
    env.unset("DISPLAY");
    env.set("WAYLAND_DISPLAY", "wl-zvt-test");
    env.set("XDG_RUNTIME_DIR", runtime);
    env.set("DBUS_SESSION_BUS_ADDRESS", *busAddr);
  };
  // Each start has a fresh home, so the log holds only the line of this run. It waits up to 400
  // times 50 ms, about 20 s, and returns "" when the line never comes.
  auto startLine = [&]() {
    testing::TempHome h;
    const std::string logPath = h.path() + "/server.log";
    Server s = startWith(h, testing::FreePort(), sessionEnv);
    std::string line;
    for (int i = 0; i < 400 && line.empty(); i++) {
      std::this_thread::sleep_for(50ms);
      const std::string text = base::read_file(logPath).value_or("");
      auto at = text.find("remote desktop:");
      // The line counts only once its newline is there; a log read in the middle of a write would
      // otherwise give a cut-off text.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        line = text.substr(at, text.find('\n', at) - at);
    }
    s.proc.kill_group(SIGTERM);
    (void)s.proc.wait(base::Context::Background());
    return line;
  };
  // This run has to come before mutter is started, while nothing on the bus owns the names the
  // server asks for.
  EXPECT_EQ(startLine(),
            "remote desktop: session=wayland — the session bus has neither org.gnome.Mutter.ScreenCast with "
            "org.gnome.Mutter.RemoteDesktop nor org.freedesktop.portal.ScreenCast");

  base::ProcessSpec mutterSpec;
  mutterSpec.argv = {"mutter", "--headless", "--virtual-monitor", "1280x720", "--wayland-display=wl-zvt-test",
                     "--no-x11"};
  base::Environ menv = base::Environ::current();
  sessionEnv(menv);
  mutterSpec.env = std::move(menv);
  mutterSpec.in = base::Stdio::Null;
  mutterSpec.err = base::Stdio::Null;
  testing::LineChild mutter(mutterSpec);
  ASSERT_TRUE(mutter.started());
  bool up = false;
  // A started mutter is not yet on the bus. NameHasOwner asks without starting any service, and
  // gdbus prints true once the name is taken; the loop asks up to 200 times.
  for (int i = 0; i < 200 && !up; i++) {
    std::this_thread::sleep_for(100ms);
    base::ProcessSpec ask;
    ask.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", "org.gnome.Mutter.RemoteDesktop"};
    base::Environ aenv = base::Environ::current();
    aenv.set("DBUS_SESSION_BUS_ADDRESS", *busAddr);
    ask.env = std::move(aenv);
    ask.in = base::Stdio::Null;
    auto out = base::run_process(base::Context::Background(), ask);
    up = out && out->out.find("true") != std::string::npos;
  }
  ASSERT_TRUE(up) << "mutter did not come up on the session bus";
  // The compositor's interfaces are there: the Wayland module captures through them.
  const std::string line = startLine();
  // With the module present only the start of the line is compared, so whatever follows h264 in
  // the codec list may differ. Without it the whole text is fixed.
  if (fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop_wayland.so"))
    EXPECT_EQ(line.rfind("remote desktop: session=wayland codecs=[h264", 0), 0u) << line;
  else
    EXPECT_EQ(line,
              "remote desktop: session=wayland — the desktop offers org.gnome.Mutter.ScreenCast and "
              "org.gnome.Mutter.RemoteDesktop, but the Wayland desktop module did not load");
}

// A phone on a Wayland session: its video offer is answered with the compositor's picture,
// and its clicks, keys and clipboard reach a client there.
TEST(WebRTC, DesktopOnWayland) {
  if (auto why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = testing::WaylandDesktop::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop_wayland.so") ||
      std::string(ZVT_WLCLIENT).empty())
    GTEST_SKIP() << "the Wayland desktop module or its test client is not built";
  testing::WaylandDesktop desk;
  ASSERT_TRUE(desk.up()) << "the headless desktop did not come up";
  auto win = desk.client(ZVT_WLCLIENT);
  ASSERT_TRUE(win) << "the test client did not draw";
  testing::TempHome home;
  // A stand-in loginctl first on the server's PATH notes the lock.
  const std::string bin = home.path() + "/bin", calls = home.path() + "/lock-calls";
  fs::create_directories(bin);
  ASSERT_TRUE(base::write_file_atomic(bin + "/loginctl", "#!/bin/sh\necho \"loginctl $*\" >> " + calls + "\n", 0755));
  const std::string logPath = home.path() + "/server.log";
  Server s = startWith(home, testing::FreePort(), [&](base::Environ& env) {
    desk.apply(env);
    env.set("PATH", bin + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
  });
  StopAtEnd stop{s};
  // Returns the next line of the test client that starts with prefix and drops those before it. 50
  // reads of at most 200 ms bound the wait to about 10 s; "" means none came.
  auto heard = [&](const std::string& prefix) {
    for (int i = 0; i < 50; i++) {
      auto l = win->line(200ms);
      if (l && l->rfind(prefix, 0) == 0) return *l;
    }
    return std::string();
  };
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  {
    DesktopClient c;
    auto st = c.connect(ctx, s, "w1", true);
    ASSERT_TRUE(st) << st.error().message() << "\n" << base::read_file(logPath).value_or("");
    // The refusal mark from the tests without capture must be missing here: this compositor can be
    // captured, so the video section is accepted.
    EXPECT_EQ(c.pump->answer().find("m=video 0 "), std::string::npos) << c.pump->answer();
    auto frame = c.py->Next(ctx, "frame");
    ASSERT_TRUE(frame) << base::read_file(logPath).value_or("");
    EXPECT_EQ(frame->at("width").to_number<int>(), 1280);
    EXPECT_EQ(frame->at("height").to_number<int>(), 720);
    // connect() returns early for a video offer, so the opening of the input channel is waited for
    // here, before anything is sent on it.
    ASSERT_TRUE(c.py->Next(ctx, "open"));
    const std::string hello = c.next(ctx);
    for (const char* cap : {R"("input":true)", R"("clipboard":true)", R"("lock":true)", R"("relmove":true)",
                            R"("audio":false)", R"("resolution":false)", R"("pcursor":false)", R"("autokb":false)"})
      EXPECT_NE(hello.find(cap), std::string::npos) << cap << " in " << hello;
    auto send = [&](const std::string& m) { ASSERT_TRUE(c.py->SendOn("input", m, false)); };
    send(R"({"t":"mm","x":0.25,"y":0.5})");
    send(R"({"t":"md","b":0})");
    send(R"({"t":"mu","b":0})");
    // On the 1280 by 720 picture 0.25 and 0.5 give 320 and 360, and the phone's button 0 arrives
    // as button 1. Pointer, scale and button are checked in one line.
    EXPECT_EQ(heard("click"), "click 1 320 360");
    send(R"({"t":"tx","s":"ok"})");
    EXPECT_EQ(heard("key"), "key o");
    EXPECT_EQ(heard("key"), "key k");

    send(R"({"t":"clip","s":"to the desktop"})");
    std::string pasted;
    // The new clipboard may reach the test client a little later, so the paste is asked for again,
    // up to 20 times, until the text is the expected one.
    for (int i = 0; i < 20 && pasted != "paste to the desktop"; i++) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(win->say("paste\n"));
      pasted = heard("paste");
    }
    EXPECT_EQ(pasted, "paste to the desktop");
    ASSERT_TRUE(win->say("copy to the phone\n"));
    std::string m;
    while (!(m = c.next(ctx)).empty() && m.find(R"("t":"clip")") == std::string::npos) {
    }
    EXPECT_EQ(m, R"({"t":"clip","s":"to the phone"})");

    send(R"({"t":"lock"})");
    // Messages are handled in order, so the pong to this ping shows that the lock has run. Reading
    // the call list earlier could find it still empty.
    send(R"({"t":"ping","ts":9})");
    while (!(m = c.next(ctx)).empty() && m != R"({"t":"pong","ts":9})") {
    }
    // Here loginctl succeeds, so no second tool follows. In the X11 test the same message leaves
    // two lines because loginctl fails.
    EXPECT_EQ(base::read_file(calls).value_or(""), "loginctl lock-session\n");
    c.close();
  }
  const std::string log = base::read_file(logPath).value_or("");
  EXPECT_NE(log.find("remote desktop: session=wayland codecs=[h264"), std::string::npos) << log;
  cancel();
}

TEST(WebRTC, DesktopStartLineWithoutXTest) {
  if (!fs::exists(fs::path(testing::ZvtBinary()).parent_path() / "libzvt_desktop.so"))
    GTEST_SKIP() << "the desktop module is not built beside the program";
  // Without the XTEST extension the screen can still be read but input cannot be injected. The
  // start-up line must therefore grant the one and deny the other.
  testing::Xvfb x({"-extension", "XTEST"});
  ASSERT_FALSE(x.display().empty());
  testing::TempHome home;
  const std::string logPath = home.path() + "/server.log";
  Server s = startOnDisplay(home, x.display(), testing::FreePort());
  std::string line;
  // Waits about 20 s at most for the complete line, newline included. The server is stopped before
  // the line is checked, so a failed check leaves no process behind.
  for (int i = 0; i < 400 && line.empty(); i++) {
    std::this_thread::sleep_for(50ms);
    const std::string text = base::read_file(logPath).value_or("");
    auto at = text.find("remote desktop:");
    if (at != std::string::npos && text.find('\n', at) != std::string::npos)
      line = text.substr(at, text.find('\n', at) - at);
  }
  s.proc.kill_group(SIGTERM);
  (void)s.proc.wait(base::Context::Background());
  EXPECT_NE(line.find("screen-recording=granted accessibility=denied — start zvt inside the graphical session"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace zvt::cli
