/*
 * Checks pairing on two levels. The table tests call the parsers, the text builders and the QR
 * image directly with fixed input, passing the time and the language in, so their results depend
 * on neither the clock nor the locale. The PairingModelRun tests send loadQR and requestCode
 * through a real supervisor, with either the real server program or a small shell script behind
 * it. They go through Rig, which turns a manual loop until the model's `done` callback arrives,
 * and then look at the model's fields.
 */
#include "app/core/pairing.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <thread>

#include "app/core/manualloop.hpp"
#include "app/core/serverenv.hpp"
#include "app/core/supervisor.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = PairingModel::Clock;

// std::get throws when the result holds a Code, so a case that expected a message cannot pass by
// mistake.
const std::string& codeMessage(const PairingModel::CodeResult& r) { return std::get<std::string>(r); }

// The rule pinned here: output is judged line by line, a candidate line must begin with the brace
// itself, and of the lines that parse as a whole object the last is taken.
TEST(LastJSONObject, table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> pairing;  // the "pairing" member of the object taken; nothing: no object
  };
  // In the last case the byte ff is not valid UTF-8 and is replaced by U+FFFD, whose own UTF-8
  // bytes are ef bf bd.
  const Case cases[] = {
      {"warning then object", "warning: relay dial URL is loopback\n{\"pairing\":\"a\"}\n", "a"},
      {"object then non-JSON line", "{\"pairing\":\"b\"}\nnot json\n", "b"},
      {"the last object wins", "{\"pairing\":\"c\"}\n{\"pairing\":\"d\"}", "d"},
      {"a broken object line is skipped", "{\"pairing\":\"e\"}\n{\"pairing\":\n", "e"},
      {"leading blanks are not taken", "  {\"pairing\":\"f\"}\n", std::nullopt},
      {"an array is no object", "[{\"pairing\":\"g\"}]\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"blank lines dropped", "\n\n{\"pairing\":\"h\"}\n\n\n", "h"},
      {"invalid UTF-8 repaired", "{\"pairing\":\"\xff\"}", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto o = PairingModel::lastJSONObject(c.bytes);
    // Stops here when only one side has an object, since the comparison below dereferences the
    // expected value.
    ASSERT_EQ(o.has_value(), c.pairing.has_value()) << c.name;
    if (o) {
      EXPECT_EQ(o->at("pairing").str, *c.pairing) << c.name;
    }
  }
}

TEST(ParseQR, table) {
  auto direct = PairingModel::parseQR(R"({"lanIp":"192.168.1.5","mode":"direct","pairing":"tarn://x"})");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->mode, "direct");
  EXPECT_EQ(direct->pairing, "tarn://x");
  EXPECT_EQ(direct->lanIP, "192.168.1.5");

  // Only "pairing" is required. A mode of the wrong type becomes an empty string, a null address
  // becomes no address, and unknown members are ignored.
  auto bare = PairingModel::parseQR(R"({"mode":3,"pairing":"tarn://y","lanIp":null,"extra":1})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->mode, "");
  EXPECT_FALSE(bare->lanIP);

  // A missing, empty or non-string "pairing" refuses the whole result, as does output without an
  // object.
  for (const char* bad : {R"({"mode":"relay"})", R"({"pairing":""})", R"({"pairing":5})", "", "pairing"}) {
    EXPECT_FALSE(PairingModel::parseQR(bad)) << bad;
  }
}

TEST(ParseCode, table) {
  // One `now` serves both parsing and comparison, so expires - now is exactly the lifetime, with
  // no time passing in between.
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::string out;
    // A case sets either `failure` or `digits`; the loop dereferences `digits` whenever `failure`
    // is empty.
    std::optional<std::string> failure = std::nullopt;  // the message of a failure
    std::optional<std::string> digits = std::nullopt;   // or the code's digits
    Clock::duration ttl{};
    std::string relay = "";
  };
  // How a lifetime comes about: 1.5 gives 1500 ms, -5 is raised to 0 s, 1e300 is cut to 86400 s,
  // and a missing or non-number value gives the default of 600 s. An "error" counts only as a
  // string, and then no code is needed beside it.
  const Case cases[] = {
      {"relay error", R"({"error":"relay 500: boom"})", "Cannot reach the relay: relay 500: boom"},
      {"non-string error falls through", R"({"error":1,"code":"12345678","ttlSec":90,"relay":"r:1"})", std::nullopt,
       "12345678", 90s, "r:1"},
      {"ttlSec missing", R"({"code":"12345678"})", std::nullopt, "12345678", 600s},
      {"ttlSec a string", R"({"code":"1","ttlSec":"90","relay":7})", std::nullopt, "1", 600s},
      {"ttlSec fractional", R"({"code":"1","ttlSec":1.5})", std::nullopt, "1", 1500ms},
      {"ttlSec negative counts as 0", R"({"code":"1","ttlSec":-5})", std::nullopt, "1", 0s},
      {"ttlSec huge held at a day", R"({"code":"1","ttlSec":1e300})", std::nullopt, "1", 86400s},
      {"no code", R"({"ttlSec":90})", "zvt returned no pairing code."},
      {"empty code", R"({"code":""})", "zvt returned no pairing code."},
      {"warning then object", "warning: x\n{\"code\":\"87654321\",\"ttlSec\":60}\n", std::nullopt, "87654321", 60s},
  };
  for (const auto& c : cases) {
    auto r = PairingModel::parseCode(c.out, now, false);
    ASSERT_TRUE(r) << c.name;
    if (c.failure) {
      EXPECT_EQ(codeMessage(*r), *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PairingModel::Code>(*r)) << c.name;
    const auto& code = std::get<PairingModel::Code>(*r);
    EXPECT_EQ(code.digits, *c.digits) << c.name;
    EXPECT_EQ(code.expires - now, c.ttl) << c.name;
    EXPECT_EQ(code.relay, c.relay) << c.name;
  }
  // Text without any object gives no result at all, neither code nor message, which is what sends
  // requestCode on to errorText. An empty object, two lines below, does give a message.
  EXPECT_FALSE(PairingModel::parseCode("code: a relay server URL is required.\n", now, false));
  EXPECT_EQ(codeMessage(*PairingModel::parseCode(R"({"error":"x"})", now, true)), "连不上中转服务器:x");
  EXPECT_EQ(codeMessage(*PairingModel::parseCode("{}", now, true)), "zvt 没有返回配对码。");
}

TEST(ErrorText, table) {
  struct Case {
    std::string err;
    int32_t status;
    const char* english;
    const char* chinese;
  };
  // The message is the last line of standard error that is not blank, trimmed at both ends. The
  // ideographic space U+3000 and the no-break space U+00A0 count as blank too, so the second case
  // goes back to "real line". With no such line the exit status is named instead.
  const Case cases[] = {
      {"first\n  qr: -insecure mode has no key to pair with.\t\n\n", 1, "qr: -insecure mode has no key to pair with.",
       "qr: -insecure mode has no key to pair with."},
      {"real line\n   \n\u3000\u00a0\n", 1, "real line", "real line"},
      {"", 3, "zvt exited with 3", "zvt 退出码 3"},
      {" \t\n", 2, "zvt exited with 2", "zvt 退出码 2"},
  };
  for (const auto& c : cases) {
    CLIResult r{.status = c.status, .signaled = false, .out = "", .err = c.err};
    EXPECT_EQ(PairingModel::errorText(r, false), c.english);
    EXPECT_EQ(PairingModel::errorText(r, true), c.chinese);
  }
}

TEST(CodeDisplay, table) {
  const auto now = Clock::now();
  struct Case {
    std::string digits;
    Clock::duration left;
    const char* shown;
    const char* english;
    const char* chinese;
    double opacity;
  };
  // The languages need separate heads because Chinese puts the words for "left" before the number
  // and English puts them after it.
  const std::string en = "Phone app: Settings → Connections → Add Device → Enter code · ";
  const std::string zh = "手机 App:设置 → 连接管理 → 添加设备 → 输入配对码 · 还剩 ";
  // Worked through: 600 s is 10 whole minutes plus 1, so 11; 599 s is 9 plus 1, so 10; 1 ms is 0
  // plus 1, so 1. At exactly 0 s the code has expired; a null text marks those cases. Only 8
  // characters are split into two groups.
  const Case cases[] = {
      {"12345678", 600s, "1234 5678", "11 min left", "11 分钟", 1},  // whole minutes + 1
      {"12345678", 599s, "1234 5678", "10 min left", "10 分钟", 1},
      {"123456", 90s, "123456", "2 min left", "2 分钟", 1},
      {"12345678", 59s, "1234 5678", "1 min left", "1 分钟", 1},
      {"12345678", 1ms, "1234 5678", "1 min left", "1 分钟", 1},
      {"12345678", 0s, "1234 5678", nullptr, nullptr, 0.3},
      {"12345678", -5s, "1234 5678", nullptr, nullptr, 0.3},
  };
  for (const auto& c : cases) {
    PairingModel::Code code{c.digits, now + c.left, ""};
    auto e = codeDisplay(code, now, false);
    auto z = codeDisplay(code, now, true);
    EXPECT_EQ(e.digits, c.shown);
    EXPECT_EQ(e.opacity, c.opacity);
    EXPECT_EQ(e.line, c.english ? en + c.english : "Expired — get a new one.");
    EXPECT_EQ(z.line, c.chinese ? zh + c.chinese : "已过期,再获取一个。");
  }
}

TEST(QRCodeImage, wholeModulesBlackOnWhite) {
  const std::string text = "tarn://192.168.1.5:7290/?key=abc";
  // The three sides cover an image with room for whole modules, one smaller than the module count,
  // and none at all. In the last two the scale stays at 1 and the image comes out wider than
  // asked.
  for (double side : {236.0, 10.0, 0.0}) {
    auto img = QRCode::image(text, side);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->scale, std::max(1, static_cast<int>(side / img->modules))) << side;
    EXPECT_EQ(img->width, img->modules * img->scale);
    EXPECT_LE(img->width, std::max<int>(img->modules, static_cast<int>(side)));
    // Every pixel is pure black or white, and each module's pixels agree.
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        const uint8_t g = img->gray[y * img->width + x];
        ASSERT_TRUE(g == 0 || g == 255);
        // Dividing and multiplying by the scale rounds down to the module's first pixel: at scale
        // 4, x = 7 is compared with x = 4.
        ASSERT_EQ(img->dark(x, y), img->dark(x / img->scale * img->scale, y / img->scale * img->scale));
      }
    }
    // The finder pattern's corner module is dark.
    EXPECT_TRUE(img->dark(0, 0));
  }
}

// Loops outlive their test: a background step may still post after the test ended.
testing::ManualLoop& newLoop() {
  // Never destroyed: a background step may post to one while the program exits.
  static auto& loops = *new std::deque<testing::ManualLoop>;
  // A deque keeps references to its elements valid when it grows at the end, so loops handed out
  // earlier stay where they are.
  return loops.emplace_back();
}

// One supervisor on a temporary home and a loop of its own. `sup` is declared last and is
// therefore destroyed first, while the home directory still exists.
struct Rig {
  zvt::testing::TempHome home;
  testing::ManualLoop& loop = newLoop();
  DaemonConfig config;
  DaemonSupervisor::Options options;
  std::unique_ptr<DaemonSupervisor> sup;

  explicit Rig(std::vector<std::string> extra = {}, std::string zvt = zvt::testing::ZvtBinary()) {
    config.home = home.path();
    config.stateDir = home.state_dir();
    config.zvtURL = std::move(zvt);
    config.extraArgs = std::move(extra);
    options.env.appEnv = envMap(zvt::testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"}));
    options.env.shell = "/bin/sh";
    // Finds nothing, whatever is asked of it.
    options.env.lookup = [](const std::string&) { return std::optional<std::string>(); };
    sup = std::make_unique<DaemonSupervisor>(loop, config, options);
  }
  // Hands `start` the callback to pass on as `done`, then turns the loop until it is called. The
  // 60 s limit lies well above the model's own 20 s, so a hung command ends by the model's timeout
  // and not by this one.
  void run(std::function<void(std::function<void()>)> start) {
    bool done = false;
    start([&] { done = true; });
    // A failed ASSERT leaves only this method; the test that called it goes on with its own
    // checks.
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 60s));
  }
};

// The model's pairing string is the server's own, asked with the extra arguments.
TEST(PairingModelRun, loadsTheServersPairing) {
  Rig rig({"-mode", "direct"});
  // Same home and same argument order as loadQR produces, so the two pairing strings can be
  // compared for equality.
  auto expected = zvt::testing::RunZvt(rig.home, {"qr", "-json", "-mode", "direct"});
  ASSERT_EQ(expected.code, 0) << expected.err;
  auto info = PairingModel::parseQR(expected.out);
  ASSERT_TRUE(info) << expected.out;
  ASSERT_TRUE(info->pairing.starts_with("tarn://"));

  PairingModel m;
  int changes = 0;
  m.observe([&] { ++changes; });
  rig.run([&](auto done) {
    m.loadQR(*rig.sup, done);
    // Already true before the loop has turned, because loadQR sets the flag before it starts the
    // run.
    EXPECT_TRUE(m.loadingQR());
  });
  EXPECT_FALSE(m.loadingQR());
  EXPECT_EQ(m.pairing(), info->pairing);
  EXPECT_EQ(m.mode(), "direct");
  EXPECT_EQ(m.lanIP(), info->lanIP);
  EXPECT_FALSE(m.qrError());
  // One notification when loading starts and one when it ends.
  EXPECT_GE(changes, 2);

  m.clear();
  EXPECT_FALSE(m.pairing() || m.mode() || m.lanIP() || m.qrError());
}

TEST(PairingModelRun, failures) {
  {
    Rig rig({"-insecure"});
    PairingModel m;
    rig.run([&](auto done) { m.loadQR(*rig.sup, done); });
    // The program's own words, picked by errorText from its standard error.
    EXPECT_EQ(m.qrError(), "qr: -insecure mode has no key to pair with.");
    EXPECT_FALSE(m.pairing());
  }
  {
    // No relay configured: no JSON, the last line of standard error.
    Rig rig({"-relay-url", "off"});
    PairingModel m;
    rig.run([&](auto done) { m.requestCode(*rig.sup, done); });
    ASSERT_TRUE(m.codeError());
    // Only the subcommand's prefix is checked, so the rest of the server's wording may change.
    EXPECT_TRUE(m.codeError()->starts_with("code: ")) << *m.codeError();
    EXPECT_FALSE(m.loadingCode());
  }
  {
    // Status 0 with nothing on standard output: the warning on standard error is the reason.
    zvt::testing::TempHome scripts;
    const std::string warn = scripts.path() + "/zvt";
    {
      // The unnamed stream is closed at the end of this statement, so the script is complete on
      // disk before it is made executable and run.
      std::ofstream(warn) << "#!/bin/sh\necho 'warning: relay dial URL is loopback' >&2\nexit 0\n";
    }
    ::chmod(warn.c_str(), 0755);
    Rig rig({}, warn);
    PairingModel m;
    rig.run([&](auto done) { m.loadQR(*rig.sup, done); });
    EXPECT_EQ(m.qrError(), "warning: relay dial URL is loopback");
    EXPECT_FALSE(m.pairing());
    EXPECT_FALSE(m.loadingQR());
  }
  {
    // A program that cannot start is no result.
    Rig rig({}, "/nonexistent/zvt");
    PairingModel m;
    rig.run([&](auto done) { m.loadQR(*rig.sup, done); });
    EXPECT_EQ(m.qrError(), "Timed out reading the pairing info.");
    // The same model serves both runs: the QR error and the code error are separate fields, and
    // neither run resets the other's.
    rig.run([&](auto done) { m.requestCode(*rig.sup, done); });
    EXPECT_EQ(m.codeError(), "Timed out reaching the relay.");
  }
}

// A server command that never ends counts as no answer once the 20 s are up.
TEST(PairingModelRun, hungRunTimesOut) {
  zvt::testing::TempHome scripts;
  const std::string hang = scripts.path() + "/zvt";
  {
    // With exec the sleep takes the place of the shell, so the process the supervisor started is
    // the one that hangs and no child is left behind it.
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
  }
  ::chmod(hang.c_str(), 0755);
  Rig rig({}, hang);
  PairingModel m;
  const auto start = std::chrono::steady_clock::now();
  rig.run([&](auto done) { m.loadQR(*rig.sup, done); });
  EXPECT_EQ(m.qrError(), "Timed out reading the pairing info.");
  // A program that cannot start gives the same text at once, so only the time spent proves that
  // the limit was reached. The bound leaves one second of slack below the 20 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
}

}  // namespace
}  // namespace orvane
