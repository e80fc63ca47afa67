// Starts a server command (an installed zvt, perhaps inside a root of its own) and checks it
// as a phone would: pairs with the key from its state folder, optionally runs a turn on the
// window w1 against whatever `claude` the server finds, and opens a WebRTC data channel that
// carries the sealed protocol. With --rtc it first moves itself, and so the server it starts,
// into a network namespace with loopback only, so ICE can use nothing else.
//
//   zvt_pair_check --state DIR --port N [--turn] [--rtc] [--log FILE] -- COMMAND...
//
// Exit 0: every step held; 1: a step failed (said on stderr); 77: this machine cannot run a step.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/rtcpeer/rtc_peer.hpp"
#include "testing/testclient/test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zvt;
namespace json = boost::json;

struct Args {
  std::string state, port, log = "/dev/null";
  bool turn = false, rtc = false;
  std::vector<std::string> command;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "pair-check: %s\n", why.c_str());
  return 1;
}

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// Reads the session's frames on a thread of its own: WebRTC signals go to the peer, the rest
// is kept for `until`.
class Pump {
 public:
  Pump(testing::TestClient* c, base::Context ctx) : c_(c) {
    t_ = std::thread([this, ctx] { run(ctx); });
  }
  ~Pump() { t_.join(); }
  void attach(testing::PyPeer* py) {
    std::lock_guard lk(mu_);
    py_ = py;
  }
  // The next kept frame of the type; none when the session ends or the time is up.
  std::optional<json::object> until(const base::Context& ctx, std::string_view type) {
    std::unique_lock lk(mu_);
    for (;;) {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (str(*it, "type") == type) {
          json::object f = std::move(*it);
          frames_.erase(it);
          return f;
        }
      }
      if (ended_ || ctx.done()) return std::nullopt;
      cv_.wait_for(lk, 50ms);
    }
  }

 private:
  void run(const base::Context& ctx) {
    for (;;) {
      auto f = c_->ReadFrame(ctx);
      if (!f) break;
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      std::lock_guard lk(mu_);
      if (auto* rtc = v.as_object().if_contains("rtc"); rtc != nullptr && rtc->is_object() && py_ != nullptr) {
        const auto& r = rtc->as_object();
        const std::string kind = str(r, "kind");
        if (kind == "answer") {
          (void)py_->Command({{"op", "answer"}, {"sdp", r.at("sdp")}});
        } else if (kind == "candidate") {
          json::object cmd{{"op", "candidate"}, {"candidate", r.at("candidate")}};
          if (r.contains("sdpMid")) cmd["sdpMid"] = r.at("sdpMid");
          if (r.contains("sdpMLineIndex")) cmd["sdpMLineIndex"] = r.at("sdpMLineIndex");
          (void)py_->Command(cmd);
        }
        continue;
      }
      frames_.push_back(std::move(v.as_object()));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  testing::TestClient* c_;
  testing::PyPeer* py_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<json::object> frames_;
  bool ended_ = false;
  std::thread t_;
};

bool writeProc(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = base::write_all(fd, text).has_value();
  ::close(fd);
  return ok;
}

// A user namespace that maps us to root first, so that the server command may make one of its
// own inside (an unmapped user could not), then the network namespace.
base::Status ownNetwork() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid != 0) {
    if (::unshare(CLONE_NEWUSER) != 0) return base::Failf("cannot make a user namespace: {}", std::strerror(errno));
    if (!writeProc("/proc/self/setgroups", "deny") || !writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return base::Failf("cannot map the user namespace");
  }
  return testing::isolateNetwork();
}

int turn(const base::Context& ctx, testing::TestClient& c, Pump& pump) {
  if (!pump.until(ctx, "windows")) return fail("no window list after pairing");
  if (!c.Send(ctx, R"({"type":"hello","clientId":"pair-check"})")) return fail("cannot send hello");
  if (!c.Send(ctx, R"({"type":"command","windowId":"w1","payload":"hello","cmdId":"c1"})"))
    return fail("cannot send the message");
  auto done = pump.until(ctx, "turnDone");
  if (!done) return fail("the turn did not end");
  auto* ok = done->if_contains("ok");
  if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) return fail("the turn failed: " + json::serialize(*done));
  if (str(*done, "summary") != "echo: hello") return fail("the turn's reply was " + json::serialize(*done));
  std::printf("pair-check: a turn ran (%s)\n", str(*done, "summary").c_str());
  return 0;
}

int dataChannel(const base::Context& ctx, testing::TestClient& c, Pump& pump, const std::string& key) {
  auto py = testing::PyPeer::Start(ctx);
  if (!py) return fail("cannot start the WebRTC client: " + py.error().message());
  pump.attach(py->get());
  int rc = [&] {
    if (!(*py)->Command({{"op", "offer"}, {"channels", json::array{"ctrl"}}})) return fail("the WebRTC client died");
    auto offer = (*py)->Next(ctx, "offer");
    if (!offer) return fail("no offer: " + offer.error().message());
    json::object req{{"type", "rtcSignal"}, {"rtc", {{"session", "pair-check"}, {"kind", "offer"}, {"sdp", offer->at("sdp")}}}};
    if (!c.Send(ctx, json::serialize(req))) return fail("cannot send the offer");
    if (auto a = (*py)->Next(ctx, "answered"); !a) {
      auto err = pump.until(ctx, "error");
      return fail("no answer to the offer: " + a.error().message() + (err ? " (" + json::serialize(*err) + ")" : ""));
    }
    for (;;) {
      auto st = (*py)->Next(ctx, "state");
      if (!st) return fail("the connection did not come up: " + st.error().message());
      if (st->at("state").as_string() == "connected") break;
      if (st->at("state").as_string() == "failed") return fail("the connection failed");
    }
    auto ch = (*py)->Channel("ctrl");
    auto hs = testing::clientHandshakeOn(ctx, *ch, key);
    if (!hs) return fail("no handshake on the data channel: " + hs.error().message());
    if (!ch->WriteMsg(ctx, hs->sealer->Seal(R"({"type":"ping"})"))) return fail("cannot write on the data channel");
    for (int i = 0; i < 50; ++i) {
      auto m = ch->ReadMsg(ctx);
      if (!m) break;
      if (auto t = hs->sealer->Open(*m); t && *t == R"({"type":"pong"})") {
        std::printf("pair-check: a WebRTC data channel carried the sealed protocol\n");
        return 0;
      }
    }
    return fail("no pong on the data channel");
  }();
  pump.attach(nullptr);
  if (rc != 0) std::fprintf(stderr, "%s", (*py)->stderrText().c_str());
  return rc;
}

int run(const Args& a) {
  if (a.rtc) {
    // Before any thread starts: a process with threads cannot enter a new user namespace.
    if (auto st = ownNetwork(); !st) {
      std::fprintf(stderr, "pair-check: %s\n", st.error().message().c_str());
      return 77;
    }
    if (auto why = testing::clientUnavailable(); !why.empty()) {
      std::fprintf(stderr, "pair-check: %s\n", why.c_str());
      return 77;
    }
  }
  base::ProcessSpec invocation;
  invocation.argv = a.command;
  invocation.new_process_group = true;
  invocation.in = base::Stdio::Null;
  int log = ::open(a.log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail("cannot open " + a.log);
  invocation.out = invocation.err = base::Stdio::Fd;
  invocation.out_fd = invocation.err_fd = log;
  auto server = base::Process::start(invocation);
  ::close(log);
  if (!server) return fail("cannot start the server: " + server.error().message());

  bool stopped = false;
  auto stop = [&] {
    if (stopped) return;
    stopped = true;
    server->kill_group(SIGTERM);
    auto [wctx, wcancel] = base::Context::Background().with_timeout(15s);
    if (!server->wait(wctx)) {
      server->kill_group(SIGKILL);
      (void)server->wait(base::Context::Background());
    }
  };
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  int rc = [&] {
    testing::TestClientOptions opts;
    for (int i = 0; i < 400 && opts.key.empty() && !ctx.done(); ++i) {
      opts.key = base::read_file(a.state + "/token").value_or("");
      if (opts.key.empty()) std::this_thread::sleep_for(50ms);
    }
    if (opts.key.empty()) return fail("the server wrote no pairing key to " + a.state + "/token");
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + a.port, opts);
    if (!c) return fail("pairing failed: " + c.error().message());
    std::printf("pair-check: paired\n");
    int r = 0;
    {
      Pump pump(c->get(), ctx);
      if (a.turn) r = turn(ctx, **c, pump);
      if (r == 0 && a.rtc) r = dataChannel(ctx, **c, pump, opts.key);
      // The server's end closes the session, which ends the pump's read.
      stop();
      cancel();
    }
    return r;
  }();
  stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--") {
      ++i;
      break;
    }
    if (s == "--turn") a.turn = true;
    else if (s == "--rtc") a.rtc = true;
    else if (s == "--state" && i + 1 < argc) a.state = argv[++i];
    else if (s == "--port" && i + 1 < argc) a.port = argv[++i];
    else if (s == "--log" && i + 1 < argc) a.log = argv[++i];
    else return fail("unknown argument " + s);
  }
  for (; i < argc; ++i) a.command.emplace_back(argv[i]);
  if (a.state.empty() || a.port.empty() || a.command.empty())
    return fail("usage: zvt_pair_check --state DIR --port N [--turn] [--rtc] [--log FILE] -- COMMAND...");
  ::signal(SIGPIPE, SIG_IGN);
  return run(a);
}
