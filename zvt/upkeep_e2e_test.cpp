// Upkeep through the built server with a loopback fake relay: a phone registered for
// pushes hears of a finished turn while it is away, a port shared through the relay comes
// back after a restart, keep-awake holds while a turn runs, and read cursors survive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/fakerelay/fake_relay.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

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

// The fake claude with slow turns and the recording systemd-inhibit on the server's PATH.
void prepare(Server& s, const testing::TempHome& home) {
  s.script("systemd-inhibit", kFakeInhibit);
  std::ofstream(home.path() + "/slow.script") << kSlowTurn;
  s.env.push_back("ZVT_FAKE_SCRIPT=" + home.path() + "/slow.script");
}

// Starts the server on the relay; without one the earlier start's settings (saved in
// daemon.json) are overridden.
bool startOn(Server& s, const std::string& relayURL) {
  if (relayURL.empty()) s.args = {"-mode", "direct", "-relay-url", "off"};
  else s.args = {"-relay-url", relayURL};
  return s.start();
}

// Reads frames until one of the type (and, when given, the request id) arrives.
std::optional<json::object> until(testing::TestClient& c, const base::Context& ctx, const std::string& type,
                                  const std::string& reqId = "") {
  return nextFrame(
      c, ctx, [&](const json::object& o) { return str(o, "type") == type && (reqId.empty() || str(o, "reqId") == reqId); },
      nullptr, 2000);
}

// The next control message of an op, skipping the others.
std::optional<json::object> nextOp(testing::FakeRelay& r, const base::Context& ctx, const std::string& op) {
  for (int i = 0; i < 100; ++i) {
    auto m = r.NextControl(ctx);
    if (!m) return std::nullopt;
    auto o = parseObject(*m);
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
  seedWindow(home, project);
  auto relay = testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  auto& r = **relay;
  Server s(home, FAKEENGINE_BIN);
  prepare(s, home);
  ASSERT_TRUE(startOn(s, r.url())) << s.log();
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
  ASSERT_TRUE(startOn(s, r.url())) << s.log();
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
  ASSERT_TRUE(startOn(s, "")) << s.log();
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
