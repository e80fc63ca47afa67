// The Pair a Phone pane with the real orvane and zvt on a temporary home: the QR code a
// scanner reads, the pairing string nowhere in the accessibility tree, log or settings, and
// the relay's one-time code from a fake relay on 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/core/pairing.hpp"
#include "base/file.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/fakerelay/fake_relay.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;

// No guessing of a public address beyond this machine.
const std::string kNoPublicIP = "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1";

std::string testName() { return std::string("orvane_gui_pairing_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string shoot(GuiSession& s, const std::string& suffix = "") {
  const std::string path = GuiSession::shotPath(testName() + suffix);
  EXPECT_TRUE(s.screenshot(path));
  return path;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// On a machine with no private address (a documentation or public one only) `qr -json`
// names none, and the pane rightly shows no code. The tests of the drawn code then use a
// stand-in that names this private one in its place.
constexpr const char* kStandInLan = "192.168.77.2";

std::string withStandInLan(std::string out) {
  for (const std::string& from : {std::string("\\u003cyour-mac-ip\\u003e"), std::string(kNoLanAddress)})
    for (size_t at; (at = out.find(from)) != std::string::npos;) out.replace(at, from.size(), kStandInLan);
  return out;
}

// The stand-in: the real zvt, its `qr` output passed through the same replacement.
const std::string& lanStandIn() {
  static const std::string path = [] {
    char dir[] = "/tmp/orvane-pairing-lan-XXXXXX";
    if (!::mkdtemp(dir)) return std::string();
    const std::string p = std::string(dir) + "/zvt", zvt = std::getenv("ZVT_BIN");
    (void)zvt::base::write_file_atomic(
        p, "#!/bin/sh\nif [ \"$1\" = qr ]; then " + zvt + " \"$@\" | sed -e 's/\\\\u003cyour-mac-ip\\\\u003e/" +
               kStandInLan + "/g' -e 's/<your-mac-ip>/" + kStandInLan + "/g'; exit 0; fi\nexec " + zvt +
               " \"$@\"\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }();
  return path;
}

// The pairing string `zvt qr -json` prints on that home.
std::string serverPairing(GuiSession& s) {
  // On the address the app's server was given.
  auto r = zvt::testing::RunZvt(s.tempHome(), {"qr", "-json"},
                                {kNoPublicIP, "KG_ADDR=" + s.environ().get("KG_ADDR").value_or("")});
  EXPECT_EQ(r.code, 0) << r.err;
  auto info = PairingModel::parseQR(withStandInLan(r.out));
  return info ? info->pairing : "";
}

void openPairing(GuiSession& s, const char* frame = "Orvane Service", const char* row = "Pair a Phone") {
  ASSERT_TRUE(s.startApp());
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(s.driver().wait("frame", frame)) << s.appLog();
  ASSERT_TRUE(s.driver().click(row)) << s.driver().tree();
}

// The pairing string appears nowhere a person or another program could read it as text.
void expectNoPairingText(GuiSession& s) {
  const std::string tree = s.driver().tree();
  EXPECT_EQ(tree.find("tarn://"), std::string::npos) << tree;
  EXPECT_EQ(s.appLog().find("tarn://"), std::string::npos);
  for (const char* f : {"/.config/orvane/settings.json", "/.local/state/orvane/windows.json"}) {
    EXPECT_EQ(zvt::base::read_file(s.home() + f).value_or("").find("tarn://"), std::string::npos) << f;
  }
}

// A session whose app guesses no public address and (for the code) uses a relay on loopback.
GuiOptions options(std::vector<std::string> env = {}, bool chinese = false) {
  env.push_back(kNoPublicIP);
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ORVANE_ZVT_PATH="); }))
    env.push_back("ORVANE_ZVT_PATH=" + lanStandIn());
  GuiOptions o;
  if (chinese) o.lang = "zh_CN.UTF-8", o.language = "zh_CN:en";
  o.env = std::move(env);
  return o;
}

void useRelay(GuiSession& s, const zvt::testing::FakeRelay& relay) {
  std::filesystem::create_directories(s.tempHome().state_dir());
  ASSERT_TRUE(zvt::base::write_file_atomic(s.tempHome().state_dir() + "/daemon.json",
                                           R"({"mode":"relay","relayUrl":")" + relay.url() + R"("})"));
}

// Decodes the QR card as it is on the screen.
// `scale`: display pixels per toolkit unit.
std::string scanCard(GuiSession& s, int scale = 1) {
  auto box = s.driver().extents("QR code");
  if (!box) return "";
  const std::string shot = shoot(s, "_screen");
  const std::string card = GuiSession::shotPath(testName() + "_card");
  const auto [x, y, w, h] = *box;
  // The card's white padding around the picture is the quiet zone.
  capture("convert " + shot + " -crop " + std::to_string(scale * (w + 24)) + "x" + std::to_string(scale * (h + 24)) +
          "+" + std::to_string(scale * (x - 12)) + "+" + std::to_string(scale * (y - 12)) + " +repage " + card);
  return capture("zbarimg --raw -q " + card);
}

TEST(PairingGui, direct) {
  GuiSession s(options());
  ASSERT_EQ(s.error(), "");
  const std::string pairing = serverPairing(s);
  ASSERT_TRUE(pairing.starts_with("tarn://")) << pairing;
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "Scan with the Orvane phone app")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Phone app: Settings → Connections → Add Device → Scan"));
  ASSERT_TRUE(d.wait("image", "QR code")) << d.tree() << s.appLog();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scanCard(s), pairing);
  // Direct mode: no code section.
  EXPECT_EQ(d.count("label", "Can't scan? Use an 8-digit code"), 0) << d.tree();
  EXPECT_EQ(d.count("push_button", "Get a Code"), 0);
  expectNoPairingText(s);
  ASSERT_EQ(::kill(s.appPid(), SIGTERM), 0);
  ASSERT_TRUE(s.waitAppExit(20));
  expectNoPairingText(s);
}

// A computer with no private LAN address (a stand-in for `qr -json`, as this machine has
// one): no code a phone cannot use, but what was found and what to do, in both languages.
TEST(PairingGui, noLanAddress) {
  char dir[] = "/tmp/orvane-pairing-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string wrapper = std::string(dir) + "/zvt";
  ASSERT_TRUE(zvt::base::write_file_atomic(
      wrapper, std::string("#!/bin/sh\nif [ \"$1\" = qr ]; then ") + std::getenv("ZVT_BIN") +
                   " \"$@\" | sed 's/\"lanIp\":\"[^\"]*\"/\"lanIp\":\"<your-mac-ip>\"/'; exit 0; fi\nexec " +
                   std::getenv("ZVT_BIN") + " \"$@\"\n"));
  ::chmod(wrapper.c_str(), 0755);
  for (bool zh : {false, true}) {
    GuiSession s(options({"ORVANE_ZVT_PATH=" + wrapper}, zh));
    ASSERT_EQ(s.error(), "");
    if (zh) openPairing(s, "电脑端管理", "配对手机");
    else openPairing(s);
    auto& d = s.driver();
    const std::string title = PairingModel::noLanAddressTitle(zh);
    ASSERT_TRUE(d.wait("label", title)) << d.tree() << s.appLog();
    EXPECT_TRUE(d.wait("label", PairingModel::noLanAddressText(zh))) << d.tree();
    EXPECT_EQ(d.count("image", zh ? "二维码" : "QR code"), 0) << d.tree();
    EXPECT_GE(d.count("push_button", zh ? "重试" : "Retry"), 1) << d.tree();
    shoot(s, zh ? "_zh" : "");
    // Retry asks again, and without an address it says so again.
    ASSERT_TRUE(d.click(zh ? "重试" : "Retry"));
    EXPECT_TRUE(d.wait("label", title)) << d.tree();
    EXPECT_EQ(d.count("image", zh ? "二维码" : "QR code"), 0);
    expectNoPairingText(s);
  }
  std::filesystem::remove_all(dir);
}

TEST(PairingGui, chinese) {
  GuiSession s(options({}, true));
  ASSERT_EQ(s.error(), "");
  openPairing(s, "电脑端管理", "配对手机");
  auto& d = s.driver();
  EXPECT_TRUE(d.wait("label", "用手机 App 扫码配对")) << d.tree();
  EXPECT_TRUE(d.wait("image", "二维码")) << d.tree();
  shoot(s);
}

// At the main window's default size the relay code's digits, its countdown and its button are
// on screen without a scroll.
TEST(PairingGui, relayCodeAtDefaultSize) {
  auto relay = zvt::testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  GuiSession s(options({"KG_RELAY_URL=" + (*relay)->url()}));
  ASSERT_EQ(s.error(), "");
  useRelay(s, **relay);
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("image", "QR code")) << d.tree() << s.appLog();
  (*relay)->SetCodeAnswer(200, R"({"code":"12345678","ttlSec":600})");
  ASSERT_TRUE(d.click("Get a Code"));
  ASSERT_TRUE(d.wait("label", "1234 5678")) << d.tree();
  const std::string line = "Phone app: Settings → Connections → Add Device → Enter code · 10 min left";
  ASSERT_TRUE(d.wait("label", line)) << d.tree();
  auto size = s.xWindowSize(s.xWindow("Orvane Service"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(860, 600));
  std::optional<std::array<int, 4>> window;
  for (auto& [name, box] : d.windows()) {
    std::array<int, 4> b{};
    if (name == "Orvane Service" && std::sscanf(box.c_str(), "%d %d %d %d", &b[0], &b[1], &b[2], &b[3]) == 4) window = b;
  }
  ASSERT_TRUE(window);
  for (const std::string& name : {std::string("1234 5678"), line, std::string("Get a New Code"), std::string("QR code")}) {
    auto box = d.extents(name);
    ASSERT_TRUE(box) << name;
    EXPECT_GE((*box)[1], (*window)[1]) << name;
    EXPECT_LE((*box)[1] + (*box)[3], (*window)[1] + (*window)[3]) << name << " ends below the window";
  }
  shoot(s);
}

TEST(PairingGui, relayCode) {
  auto relay = zvt::testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  GuiSession s(options({"KG_RELAY_URL=" + (*relay)->url()}));
  ASSERT_EQ(s.error(), "");
  useRelay(s, **relay);
  openPairing(s);
  auto& d = s.driver();
  // Tall enough for the whole pane in the screenshots.
  ASSERT_TRUE(s.xResize(s.xWindow("Orvane Service"), 860, 960));
  ASSERT_TRUE(d.wait("image", "QR code")) << d.tree() << s.appLog();
  ASSERT_TRUE(d.wait("label", "Can't scan? Use an 8-digit code")) << d.tree();
  EXPECT_EQ(scanCard(s), serverPairing(s));

  (*relay)->SetCodeAnswer(200, R"({"code":"12345678","ttlSec":600})");
  ASSERT_TRUE(d.click("Get a Code"));
  ASSERT_TRUE(d.wait("label", "1234 5678")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Phone app: Settings → Connections → Add Device → Enter code · 10 min left")) << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Get a New Code")) << d.tree();
  shoot(s, "_code");

  (*relay)->SetCodeAnswer(200, R"({"code":"22223333","ttlSec":90})");
  ASSERT_TRUE(d.click("Get a New Code"));
  ASSERT_TRUE(d.wait("label", "2222 3333")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Phone app: Settings → Connections → Add Device → Enter code · 2 min left")) << d.tree();

  // The relay failing keeps the code and its countdown, with the server's words in red.
  (*relay)->SetCodeAnswer(500, "boom");
  ASSERT_TRUE(d.click("Get a New Code"));
  ASSERT_TRUE(d.wait("label", "Cannot reach the relay: relay 500: boom")) << d.tree();
  EXPECT_EQ(d.count("label", "2222 3333"), 1);
  shoot(s, "_relay500");

  (*relay)->SetCodeAnswer(200, R"({"code":"44445555","ttlSec":1})");
  ASSERT_TRUE(d.click("Get a New Code"));
  ASSERT_TRUE(d.wait("label", "4444 5555")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Expired — get a new one.", 3)) << d.tree();
  EXPECT_EQ(d.count("label", "Cannot reach the relay: relay 500: boom"), 0);
  shoot(s, "_expired");

  // Every post to the relay carried the pairing string, and still none of it is text here.
  for (const auto& p : (*relay)->Posts()) EXPECT_TRUE(p.body.starts_with("tarn://")) << p.path;
  expectNoPairingText(s);

  // The relay gone: its network error, the code kept.
  relay->reset();
  ASSERT_TRUE(d.click("Get a New Code"));
  for (int i = 0; i < 100; ++i) {
    if (d.tree().find("'Cannot reach the relay: ") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(d.tree().find("'Cannot reach the relay: "), std::string::npos) << d.tree();
  EXPECT_EQ(d.count("label", "4444 5555"), 1);
}

TEST(PairingGui, relayCodeChinese) {
  auto relay = zvt::testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  GuiSession s(options({"KG_RELAY_URL=" + (*relay)->url()}, true));
  ASSERT_EQ(s.error(), "");
  useRelay(s, **relay);
  openPairing(s, "电脑端管理", "配对手机");
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "扫不了码?用 8 位配对码")) << d.tree();
  ASSERT_TRUE(d.click("获取配对码"));
  EXPECT_TRUE(d.wait("label", "手机 App:设置 → 连接管理 → 添加设备 → 输入配对码 · 还剩 10 分钟")) << d.tree();
  (*relay)->SetCodeAnswer(200, R"({"code":"44445555","ttlSec":1})");
  ASSERT_TRUE(d.click("换一个"));
  EXPECT_TRUE(d.wait("label", "已过期,再获取一个。", 5)) << d.tree();
  shoot(s);
}

// The server refuses: its own words and a Retry that runs it again.
TEST(PairingGui, insecure) {
  GuiSession s(options({"ORVANE_DEV_ARGS=-insecure"}));
  ASSERT_EQ(s.error(), "");
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "qr: -insecure mode has no key to pair with.")) << d.tree() << s.appLog();
  ASSERT_TRUE(d.wait("push_button", "Retry"));
  // With no mode known the code section shows.
  EXPECT_TRUE(d.wait("label", "Can't scan? Use an 8-digit code"));
  ASSERT_TRUE(d.click("Retry"));
  EXPECT_TRUE(d.wait("label", "qr: -insecure mode has no key to pair with."));
  shoot(s);
}

// One code request at a time: the button takes no click while `code -json` runs, and the code
// shown stays until the new one comes.
TEST(PairingGui, buttonWaitsForTheRequest) {
  auto relay = zvt::testing::FakeRelay::Start();
  ASSERT_TRUE(relay);
  char dir[] = "/tmp/orvane-pairing-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The real zvt, with each "code" run held back until the test lets it go.
  const std::string wrapper = std::string(dir) + "/zvt", gate = std::string(dir) + "/go";
  ASSERT_TRUE(zvt::base::write_file_atomic(
      wrapper, "#!/bin/sh\nif [ \"$1\" = code ]; then while [ ! -e " + gate + " ]; do sleep 0.1; done; rm -f " + gate +
                   "; fi\nexec " + std::getenv("ZVT_BIN") + " \"$@\"\n"));
  ::chmod(wrapper.c_str(), 0755);
  GuiSession s(options({"ORVANE_ZVT_PATH=" + wrapper, "KG_RELAY_URL=" + (*relay)->url()}));
  ASSERT_EQ(s.error(), "");
  useRelay(s, **relay);
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("push_button", "Get a Code")) << d.tree() << s.appLog();
  EXPECT_EQ(d.sensitive("Get a Code"), true);
  ASSERT_TRUE(d.click("Get a Code"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.sensitive("Get a Code"), false);
  ASSERT_TRUE(zvt::base::write_file_atomic(gate, ""));
  ASSERT_TRUE(d.wait("label", "1234 5678")) << d.tree();
  ASSERT_TRUE(d.wait("push_button", "Get a New Code"));
  EXPECT_EQ(d.sensitive("Get a New Code"), true);

  (*relay)->SetCodeAnswer(200, R"({"code":"87654321","ttlSec":600})");
  ASSERT_TRUE(d.click("Get a New Code"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(d.sensitive("Get a New Code"), false);
  EXPECT_EQ(d.count("label", "1234 5678"), 1);  // the old code while the new one is asked for
  ASSERT_TRUE(zvt::base::write_file_atomic(gate, ""));
  EXPECT_TRUE(d.wait("label", "8765 4321")) << d.tree();
  EXPECT_EQ(d.sensitive("Get a New Code"), true);
  std::filesystem::remove_all(dir);
}

// On a display of twice the density the picture keeps sharp module edges: every pixel of it
// is black or white, and it still scans as the server's pairing.
TEST(PairingGui, sharpAtDoubleScale) {
  GuiOptions o = options({"GDK_SCALE=2"});
  o.xvfbArgs = {"-screen", "0", "1800x2000x24"};  // the doubled window with its card fits
  GuiSession s(o);
  ASSERT_EQ(s.error(), "");
  const std::string pairing = serverPairing(s);
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("image", "QR code")) << d.tree() << s.appLog();
  std::this_thread::sleep_for(300ms);
  auto box = d.extents("QR code");
  ASSERT_TRUE(box);
  const std::string shot = shoot(s, "_screen");
  const std::string pic = GuiSession::shotPath(testName() + "_picture");
  // The accessible extents are in the toolkit's units, the screenshot in the display's pixels.
  const auto [x, y, w, h] = *box;
  capture("convert " + shot + " -crop " + std::to_string(2 * w) + "x" + std::to_string(2 * h) + "+" +
          std::to_string(2 * x) + "+" + std::to_string(2 * y) + " +repage " + pic);
  // The distinct colours of the picture, one "count: (r,g,b) ..." line each.
  const std::string colours = capture("convert " + pic + " -format %c histogram:info:-");
  EXPECT_EQ(std::count(colours.begin(), colours.end(), '\n'), 1) << colours;
  EXPECT_NE(colours.find("#000000"), std::string::npos) << colours;
  EXPECT_NE(colours.find("#FFFFFF"), std::string::npos) << colours;
  EXPECT_EQ(scanCard(s, 2), pairing);
}

// Leaving the section clears it; coming back runs `qr -json` again.
TEST(PairingGui, reloadOnReturn) {
  // A wrapper that notes each run's subcommand, then hands over to the real zvt.
  char dir[] = "/tmp/orvane-pairing-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string wrapper = std::string(dir) + "/zvt", runs = std::string(dir) + "/runs";
  ASSERT_TRUE(zvt::base::write_file_atomic(
      wrapper, "#!/bin/sh\necho \"$1\" >> " + runs + "\nexec " + std::getenv("ZVT_BIN") + " \"$@\"\n"));
  ::chmod(wrapper.c_str(), 0755);
  GuiSession s(options({"ORVANE_DEV_ARGS=-insecure", "ORVANE_ZVT_PATH=" + wrapper}));
  ASSERT_EQ(s.error(), "");
  openPairing(s);
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "qr: -insecure mode has no key to pair with.")) << d.tree() << s.appLog();
  ASSERT_TRUE(d.click("Overview"));
  for (int i = 0; i < 50 && d.count("label", "qr: -insecure mode has no key to pair with.") != 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.count("label", "qr: -insecure mode has no key to pair with."), 0);
  ASSERT_TRUE(d.click("Pair a Phone"));
  ASSERT_TRUE(d.wait("label", "qr: -insecure mode has no key to pair with."));
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text = zvt::base::read_file(runs).value_or("");
    if (text.find("qr\nqr\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // Other runs (the version probe) may be there too; the two loads are.
  size_t qr = 0;
  for (size_t at = text.find("qr\n"); at != std::string::npos; at = text.find("qr\n", at + 3)) ++qr;
  EXPECT_EQ(qr, 2u) << text;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane
