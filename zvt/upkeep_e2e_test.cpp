// Upkeep through the built server with a loopback fake relay: a phone registered for
// pushes hears of a finished turn while it is away, a port shared through the relay comes
// back after a restart, keep-awake holds while a turn runs, and read cursors survive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/fakerelay/fake_relay.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

bool wait_for(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

json::object parseObj(const std::string& text) {
  json::error_code ec;
  auto v = json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : json::object();
}

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

// Every turn of the fake claude takes six seconds, long enough for a keep-awake tick.
constexpr char kSlowTurn[] =
    "read\n"
    "sleep 6000\n"
    R"(emit {"type":"assistant","uuid":"a1","session_id":"fake-session","message":{"id":"m1","role":"assistant","model":"fake-model","content":[{"type":"text","text":"done"}]}})"
    "\n"
    R"(emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"fake-session","duration_ms":6000,"usage":{"input_tokens":1,"output_tokens":2}})"
    "\n";

// A systemd-inhibit that records how it was asked and then runs the command it guards.
constexpr char kFakeInhibit[] =
    "#!/bin/sh\n"
    "echo \"$$ $*\" >> \"$HOME/inhibit.log\"\n"
    "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
    "exec \"$@\"\n";

class Server {
 public:
  explicit Server(const testing::TempHome& home) : home_(home) {
    bin_ = home.path() + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(FAKEENGINE_BIN, bin_ + "/claude");
    std::ofstream(bin_ + "/systemd-inhibit") << kFakeInhibit;
    ::chmod((bin_ + "/systemd-inhibit").c_str(), 0755);
    std::ofstream(home.path() + "/slow.script") << kSlowTurn;
    port_ = testing::FreePort();
  }
  ~Server() { stop(SIGKILL); }

  void start(const std::string& relayURL) {
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port_};
    // Without a relay the earlier start's settings (saved in daemon.json) are overridden.
    if (relayURL.empty())
      invocation.argv.insert(invocation.argv.end(), {"-mode", "direct", "-relay-url", "off"});
    else
      invocation.argv.insert(invocation.argv.end(), {"-relay-url", relayURL});
    base::Environ env;
    const base::Environ parent = base::Environ::current();
    for (const auto& [k, v] : parent.entries())
      if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0 &&
          k.rfind("ANTHROPIC_", 0) != 0 && k.rfind("CLAUDE", 0) != 0)
        env.set(k, v);
    env.set("HOME", home_.path());
    env.set("PATH", bin_ + ":" + parent.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    env.set("ZVT_FAKE_LOG", home_.path() + "/fake.log");
    env.set("ZVT_FAKE_SCRIPT", home_.path() + "/slow.script");
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Pipe;
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    proc_ = std::move(*p);
    {
      std::lock_guard l(logMu_);
      log_.clear();
    }
    const int fd = proc_->take_stderr();
    logReader_ = std::thread([this, fd] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard l(logMu_);
        log_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
    ASSERT_TRUE(wait_for([&] {
      auto [reply, ok] = ctlRequest(ctl(), "status");
      return ok && reply.find("\"ready\":true") != std::string::npos;
    })) << log();
  }
  void stop(int sig = SIGTERM) {
    if (!proc_) return;
    proc_->kill_group(sig);
    auto st = proc_->wait(base::Context::Background());
    if (sig == SIGTERM) {
      EXPECT_TRUE(st && st->code == 0);
    }
    proc_.reset();
    if (logReader_.joinable()) logReader_.join();
  }
  std::string ctl() const { return home_.state_dir() + "/ctl.sock"; }
  json::object status() const { return parseObj(ctlRequest(ctl(), "status").first); }
  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }
  std::unique_ptr<testing::TestClient> dial(const base::Context& ctx) {
    testing::TestClientOptions opts;
    opts.key = base::read_file(home_.state_dir() + "/token").value_or("");
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port_, opts);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

 private:
  const testing::TempHome& home_;
  std::string bin_, port_;
  std::optional<base::Process> proc_;
  std::thread logReader_;
  std::mutex logMu_;
  std::string log_;
};

// Reads frames until one of the type (and, when given, the request id) arrives.
std::optional<json::object> until(testing::TestClient& c, const base::Context& ctx, const std::string& type,
                                  const std::string& reqId = "") {
  for (int i = 0; i < 2000; ++i) {
    auto f = c.ReadFrame(ctx);
    if (!f) return std::nullopt;
    auto o = parseObj(*f);
    if (str(o, "type") == type && (reqId.empty() || str(o, "reqId") == reqId)) return o;
  }
  return std::nullopt;
}

// The next control message of an op, skipping the others.
std::optional<json::object> nextOp(testing::FakeRelay& r, const base::Context& ctx, const std::string& op) {
  for (int i = 0; i < 100; ++i) {
    auto m = r.NextControl(ctx);
    if (!m) return std::nullopt;
    auto o = parseObj(*m);
    if (str(o, "op") == op) return o;
  }
  return std::nullopt;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST(UpkeepE2E, PushesSharesKeepAwakeAndCursorsThroughTheRelay) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json",
                                      R"([{"id":"w1","dir":")" + project + R"(","title":"Project"}])"));
  auto relay = testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  auto& r = **relay;
  Server s(home);
  s.start(r.url());
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  ASSERT_TRUE(r.WaitAgent(ctx));
  const std::string token(64, 'b');
  int64_t firstSeq = 0;
  std::string shareId;
  {
    // A phone registers and leaves; a malformed token is refused with a log line.
    auto phone = s.dial(ctx);
    ASSERT_TRUE(phone);
    ASSERT_TRUE(until(*phone, ctx, "windows"));
    ASSERT_TRUE(phone->Send(ctx, R"({"type":"hello","clientId":"phone-A-123"})"));
    ASSERT_TRUE(phone->Send(ctx, R"({"type":"registerPush","pushToken":")" + token + R"(","locale":"ja"})"));
    ASSERT_TRUE(phone->Send(ctx, R"({"type":"ping"})"));
    ASSERT_TRUE(until(*phone, ctx, "pong"));
    auto other = s.dial(ctx);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Send(ctx, R"({"type":"hello","clientId":"badphone-9"})"));
    ASSERT_TRUE(other->Send(ctx, R"({"type":"registerPush","pushToken":")" + std::string(63, 'c') + R"("})"));
    ASSERT_TRUE(wait_for([&] {
      return s.log().find("push: device badphone sent a malformed token (length 63), not recorded") !=
             std::string::npos;
    }));
    auto devices = base::read_file(home.state_dir() + "/push-devices.json").value_or("");
    EXPECT_NE(devices.find("phone-A-123"), std::string::npos);
    EXPECT_EQ(devices.find("badphone"), std::string::npos);
  }

  auto laptop = s.dial(ctx);
  ASSERT_TRUE(laptop);
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"hello","clientId":"laptop"})"));

  // Sharing: a bad port, then a share the relay publishes.
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"sharePort","reqId":"s0","port":70000})"));
  auto bad = until(*laptop, ctx, "shareError", "s0");
  ASSERT_TRUE(bad);
  EXPECT_EQ(str(*bad, "message"), "端口号不合法(1–65535)");
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"sharePort","reqId":"s1","port":4321,"ttlSec":0})"));
  auto share = nextOp(r, ctx, "share");
  ASSERT_TRUE(share);
  EXPECT_EQ(num(*share, "ttlSec"), 86400);
  shareId = str(*share, "shareId");
  EXPECT_EQ(shareId.size(), 16u);
  ASSERT_TRUE(until(*laptop, ctx, "shareState", "s1"));
  ASSERT_TRUE(r.SendControl(ctx, R"({"op":"shared","shareId":")" + shareId + R"(","url":"https://pub.test/x"})"));
  // The broadcast of the new share comes first, then the one with its address.
  std::string url;
  for (int i = 0; i < 5 && url.empty(); ++i) {
    auto published = until(*laptop, ctx, "shareState");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->at("shares").as_array().size(), 1u);
    url = str(published->at("shares").as_array()[0].as_object(), "url");
  }
  EXPECT_EQ(url, "https://pub.test/x");
  struct stat st{};
  ASSERT_EQ(::stat((home.state_dir() + "/shares.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A turn: keep-awake holds at the top level while it runs.
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"command","windowId":"w1","payload":"hi","cmdId":"c1"})"));
  ASSERT_TRUE(wait_for([&] { return str(s.status(), "awake") == "always"; }, 400));
  auto held = lines(home.path() + "/inhibit.log");
  ASSERT_FALSE(held.empty());
  EXPECT_NE(held[0].find("--what=sleep:idle"), std::string::npos) << held[0];
  EXPECT_NE(held[0].find("--mode=block tail --pid="), std::string::npos) << held[0];
  auto done = until(*laptop, ctx, "turnDone");
  ASSERT_TRUE(done);

  // The phone is away, so the relay is asked to push; the laptop being here does not count.
  auto pushed = nextOp(r, ctx, "push");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(str(*pushed, "kind"), "done");
  EXPECT_EQ(str(*pushed, "collapse"), "t-w1");
  EXPECT_EQ(str(*pushed, "window"), "w1");
  EXPECT_EQ(str(*pushed, "lang"), "ja");
  EXPECT_EQ(str(*pushed, "token"), token);
  EXPECT_EQ(s.log().find(token), std::string::npos);
  ASSERT_TRUE(r.SendControl(ctx, R"({"op":"pushed","pushId":")" + str(*pushed, "pushId") +
                                     R"(","status":"gone","msg":"BadDeviceToken"})"));
  ASSERT_TRUE(wait_for([&] {
    return base::read_file(home.state_dir() + "/push-devices.json").value_or("x").find("phone-A") == std::string::npos;
  }));

  // A second message; the laptop has read up to the first.
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"command","windowId":"w1","payload":"again","cmdId":"c2"})"));
  ASSERT_TRUE(until(*laptop, ctx, "turnDone"));
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"openWindow","windowId":"w1"})"));
  auto hist = until(*laptop, ctx, "history");
  ASSERT_TRUE(hist);
  ASSERT_TRUE(hist->contains("events")) << json::serialize(*hist);
  const auto& events = hist->at("events").as_array();
  ASSERT_GE(events.size(), 2u);
  firstSeq = num(events[0].as_object(), "logSeq");
  ASSERT_GT(firstSeq, 0);
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"ack","windowId":"w1","upto":)" + std::to_string(firstSeq) + "}"));

  // Switched off: the holder ends and every client hears it.
  const pid_t holder = std::stoi(held.back().substr(0, held.back().find(' ')));
  ASSERT_TRUE(laptop->Send(ctx, R"({"type":"setKeepAwake","reqId":"k1","enabled":false})"));
  auto cfg = until(*laptop, ctx, "config", "k1");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->contains("keepAwake")) << json::serialize(*cfg);
  EXPECT_FALSE(cfg->at("keepAwake").as_bool());
  auto all = until(*laptop, ctx, "config");
  ASSERT_TRUE(all);
  EXPECT_EQ(str(*all, "reqId"), "");
  EXPECT_TRUE(wait_for([&] { return processGone(holder); }));
  EXPECT_EQ(str(s.status(), "awake"), "");
  laptop.reset();
  s.stop();

  const std::string cursors = home.state_dir() + "/cursors.json";
  EXPECT_EQ(base::read_file(cursors).value_or(""), R"({"laptop":{"w1":)" + std::to_string(firstSeq) + "}}");
  ASSERT_EQ(::stat(cursors.c_str(), &st), 0);
  const auto written = st.st_mtim;

  // After a restart the share is back with its address and offered to the relay again, and
  // the laptop's catch-up starts after its cursor.
  s.start(r.url());
  ASSERT_TRUE(r.WaitAgent(ctx));
  auto again = nextOp(r, ctx, "share");
  ASSERT_TRUE(again);
  EXPECT_EQ(str(*again, "shareId"), shareId);
  EXPECT_GT(num(*again, "ttlSec"), 86000);
  auto back = s.dial(ctx);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Send(ctx, R"({"type":"hello","clientId":"laptop"})"));
  ASSERT_TRUE(back->Send(ctx, R"({"type":"listShares","reqId":"l1"})"));
  auto list = until(*back, ctx, "shareState", "l1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->at("shares").as_array().size(), 1u);
  EXPECT_EQ(str(list->at("shares").as_array()[0].as_object(), "url"), "https://pub.test/x");
  ASSERT_TRUE(back->Send(ctx, R"({"type":"openWindow","windowId":"w1","histSig":"stale"})"));
  auto tail = until(*back, ctx, "history");
  ASSERT_TRUE(tail);
  ASSERT_TRUE(tail->contains("events")) << json::serialize(*tail);
  const auto& tailEvents = tail->at("events").as_array();
  ASSERT_FALSE(tailEvents.empty());
  EXPECT_EQ(num(tailEvents[0].as_object(), "logSeq"), firstSeq + 1);
  EXPECT_EQ(str(tailEvents[0].as_object(), "text"), "again");
  EXPECT_EQ(str(s.status(), "awake"), "");  // the switch stayed off
  back.reset();
  s.stop();
  ASSERT_EQ(::stat(cursors.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, written.tv_sec);  // no new acknowledgement: not written again
  EXPECT_EQ(st.st_mtim.tv_nsec, written.tv_nsec);

  // Without a relay there is no public sharing.
  s.start("");
  auto direct = s.dial(ctx);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(direct->Send(ctx, R"({"type":"sharePort","reqId":"d1","port":4321})"));
  auto refused = until(*direct, ctx, "shareError", "d1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "message"), "外网访问需要通过中转连接(当前是局域网直连)");
  direct.reset();
  s.stop();
}

}  // namespace
}  // namespace zvt::cli
