#include "zvt/pairing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/file.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/pincode.hpp"

namespace zvt::cli {
namespace {

Config config_of(const std::vector<std::string>& args) {
  auto c = ParseConfig(args);
  EXPECT_TRUE(c);
  return *c;
}

AddressSource fixed(std::string primary, std::string pub = "") {
  return {[primary] { return primary; }, [pub] { return pub; }};
}

TEST(Pairing, Strings) {
  {
    Config c = config_of({"-mode", "both", "-relay-url", "wss://h"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("192.168.1.5"), err);
    EXPECT_EQ(relayPairingString(c, ra, "K", "R", "T", "192.168.1.5"),
              "tarn://h:443/?key=K&lan=192.168.1.5%3A7280&mode=relay&room=R&rt=T&tls=1");
    EXPECT_EQ(err.str(), "");
  }
  {
    Config c = config_of({"-mode", "relay", "-relay-url", "ws://relay.test", "-path", "/x y"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("192.168.1.5"), err);
    EXPECT_EQ(relayPairingString(c, ra, "K", "R", "T", "192.168.1.5"), "tarn://relay.test:7290/?key=K&mode=relay&room=R&rt=T");
  }
  {
    Config c = config_of({"-path", "/x y", "-addr", "0.0.0.0:9000"});
    EXPECT_EQ(directPairingString(c, "K/+", "10.0.0.2").pairing, "tarn://10.0.0.2:9000/?key=K%2F%2B&path=%2Fx+y");
    EXPECT_EQ(directPairingString(c, "K", "").host, "<your-mac-ip>");
    Config odd = config_of({"-addr", "7280"});
    EXPECT_EQ(directPairingString(odd, "K", "").pairing, "tarn://<your-mac-ip>:7280/?key=K");
  }
  {
    // An IPv6 relay or LAN address keeps its brackets, or the phone reads its colons as a port.
    Config c = config_of({"-mode", "both", "-relay-url", "wss://r.test", "-relay-advertise", "[2001:db8::9]:443"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("fe80::1"), err);
    EXPECT_EQ(relayPairingString(c, ra, "K", "R", "T", "fe80::1"),
              "tarn://[2001:db8::9]:443/?key=K&lan=%5Bfe80%3A%3A1%5D%3A7280&mode=relay&room=R&rt=T");
    EXPECT_EQ(directPairingString(c, "K", "fe80::1").pairing, "tarn://[fe80::1]:7280/?key=K");
  }
}

TEST(Pairing, AdvertisedRelay) {
  {  // loopback relay with a known public address
    Config c = config_of({"-relay-url", "wss://127.0.0.1:8443/base"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("192.168.1.5", "203.0.113.9"), err);
    EXPECT_EQ(c.RelayAdvertise, "wss://203.0.113.9:8443");
    EXPECT_EQ(ra.host, "203.0.113.9");
    EXPECT_EQ(ra.port, "8443");
    EXPECT_EQ(err.str(), "relay: dialing 127.0.0.1 over loopback; auto-detected public IP 203.0.113.9 for the pairing "
                         "string (override with -relay-advertise / KG_RELAY_ADVERTISE).\n");
  }
  {  // loopback, no public address: the LAN address is advertised
    Config c = config_of({"-relay-url", "ws://localhost:7290"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("192.168.1.5"), err);
    EXPECT_EQ(ra.host, "192.168.1.5");
    EXPECT_NE(err.str().find("warning: relay dial URL is ws://localhost:7290 (loopback); advertising LAN IP 192.168.1.5"),
              std::string::npos);
  }
  {  // nothing better known
    Config c = config_of({"-relay-url", "ws://[::1]:7290"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed(""), err);
    EXPECT_EQ(ra.host, "::1");
    EXPECT_NE(err.str().find("warning: relay pairing would point at ws://[::1]:7290 (loopback)"), std::string::npos);
  }
  {  // an advertised host without a scheme
    Config c = config_of({"-relay-url", "ws://127.0.0.1:7290", "-relay-advertise", "relay.test:9"});
    std::ostringstream err;
    RelayAddress ra = resolveRelayAdvertise(c, fixed("192.168.1.5", "203.0.113.9"), err);
    EXPECT_EQ(ra.host, "relay.test");
    EXPECT_EQ(ra.port, "9");
    EXPECT_EQ(err.str(), "");
  }
  for (const char* h : {"localhost", "LocalHost", "127.1.2.3", "::1"}) EXPECT_TRUE(isLoopbackHost(h)) << h;
  for (const char* h : {"", "128.0.0.1", "localhost.test", "127.0.0.256"}) EXPECT_FALSE(isLoopbackHost(h)) << h;
}

TEST(Pairing, RelayHTTPBase) {
  EXPECT_EQ(*relayHTTPBase(" wss://relay.test:444/some/path?x=1 "), "https://relay.test:444");
  EXPECT_EQ(*relayHTTPBase("ws://relay.test"), "http://relay.test");
  EXPECT_EQ(*relayHTTPBase("https://relay.test"), "https://relay.test");
  EXPECT_EQ(relayHTTPBase("not a url").error().message(), "bad relay url \"not a url\"");
}

TEST(Pairing, CodeRequest) {
  testing::HttpFake ok([](const testing::HttpRequest& r) {
    if (r.target != "/code/new") return testing::HttpResponse{404, "no"};
    return testing::HttpResponse{200, R"({"code":"12345678","ttlSec":600})", "application/json"};
  });
  auto pc = requestPairingCode("ws://127.0.0.1:" + std::to_string(ok.port()) + "/ignored", "tarn://x");
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(pc->code, "12345678");
  EXPECT_EQ(pc->ttl_sec, 600);
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].body, "tarn://x");
  EXPECT_EQ(ok.requests()[0].headers["content-type"], "text/plain");

  testing::HttpFake busy([](const testing::HttpRequest&) {
    return testing::HttpResponse{503, "  " + std::string(2048, 'x')};
  });
  auto e = requestPairingCode(busy.url(), "p");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "relay 503: " + std::string(510, 'x'));

  testing::HttpFake empty([](const testing::HttpRequest&) { return testing::HttpResponse{200, R"({"code":""})"}; });
  EXPECT_EQ(requestPairingCode(empty.url(), "p").error().message(), "relay returned an empty code");
  testing::HttpFake junk([](const testing::HttpRequest&) { return testing::HttpResponse{200, "<html>"}; });
  EXPECT_FALSE(requestPairingCode(junk.url(), "p"));

  EXPECT_EQ(displayCode("12345678"), "1234 5678");
  EXPECT_EQ(displayCode("123"), "123");
  EXPECT_EQ(maskKey("abcdefghijkl"), "abcd…ijkl");
  EXPECT_EQ(maskKey("abcdefgh"), "****");
}

TEST(Pairing, SecretsNeverGoInTheClearToAnotherHost) {
  auto e = requestPairingCode("ws://relay.test:7290", "tarn://x/?key=K");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "refusing to send pairing secrets over plain http to relay.test (use a wss:// or https:// relay)");
  EXPECT_FALSE(pinFixedCode("ws://10.1.2.3", "12345678", "s", "b"));
}

TEST(Pairing, TerminalQRShape) {
  std::string qr = terminalQR("tarn://h:1/?key=K");
  // Version 1 is 21 modules plus a border of 4 on each side: 29 columns, 15 lines.
  size_t lines = 0, pos = 0;
  while ((pos = qr.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 15u);
  EXPECT_EQ(qr.substr(0, qr.find('\n')), [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "█";
    return s;
  }());
}

// The QR image carries the pairing key: it is written into the private state folder as a
// new 0600 file, and a link planted at its name (there or in the temporary folder) is not
// followed.
TEST(PairingCommands, QRImageIsPrivateAndFollowsNoLink) {
  testing::TempHome home;
  const std::string tmp = home.path() + "/tmp", state = home.state_dir(), victim = home.path() + "/victim";
  ASSERT_TRUE(base::make_dirs(tmp));
  ASSERT_TRUE(base::make_dirs(state));
  ASSERT_TRUE(base::write_file_atomic(victim, "", 0666));
  ASSERT_EQ(symlink(victim.c_str(), (tmp + "/tarn-pair-qr.png").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (state + "/tarn-pair-qr.png").c_str()), 0);
  auto r = testing::RunZvt(home, {"qr"}, {"TMPDIR=" + tmp});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(*base::read_file(victim), "");
  const std::string img = state + "/tarn-pair-qr.png";
  EXPECT_NE(r.out.find("QR image saved and opened: " + img), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat(img.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::read_file(img)->substr(1, 3), "PNG");
}

TEST(PinCode, Registration) {
  testing::HttpFake relay([](const testing::HttpRequest& r) {
    if (r.headers.at("authorization") != "Bearer s3cret") return testing::HttpResponse{401, "bad"};
    return testing::HttpResponse{200, ""};
  });
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/some/path";
  EXPECT_TRUE(pinFixedCode(url, "12345678", "  s3cret ", "tarn://b"));
  auto req = relay.requests().at(0);
  EXPECT_EQ(req.target, "/code/pin");
  EXPECT_EQ(req.body, R"({"blob":"tarn://b","code":"12345678"})");
  EXPECT_EQ(req.headers["content-type"], "application/json");

  EXPECT_EQ(pinFixedCode(url, "12345678", "wrong", "b").error().message(),
            "relay 401: wrong secret (-pin-secret must match the relay's RELAY_PIN_SECRET)");
  EXPECT_EQ(pinFixedCode(url, "1234-678", "x", "b").error().message(),
            "a fixed pairing code must be exactly 8 digits (got \"1234-678\")");
  EXPECT_EQ(pinFixedCode(url, "12345678", " ", "b").error().message(),
            "missing -pin-secret / KG_PIN_SECRET (it must match the relay's RELAY_PIN_SECRET)");
  testing::HttpFake old([](const testing::HttpRequest&) { return testing::HttpResponse{404, ""}; });
  EXPECT_EQ(pinFixedCode(old.url(), "12345678", "x", "b").error().message(),
            "relay 404: the relay does not offer fixed pairing codes (RELAY_PIN_SECRET is not set there, or the relay "
            "is too old)");
}

TEST(PinCode, LoopRegistersAndStops) {
  std::atomic<int> hits{0};
  testing::HttpFake relay([&](const testing::HttpRequest&) {
    hits++;
    return testing::HttpResponse{200, ""};
  });
  kPinRenewEvery = std::chrono::seconds(1);
  Config direct = config_of({"-mode", "direct", "-relay-url", relay.url(), "-pin-code", "12345678", "-pin-secret", "s"});
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  startPinLoop(ctx, direct, "b");  // direct mode: nothing
  Config bad = config_of({"-mode", "both", "-relay-url", relay.url(), "-pin-code", "1234567", "-pin-secret", "s"});
  startPinLoop(ctx, bad, "b");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hits.load(), 0);

  Config ok = config_of({"-mode", "both", "-relay-url", relay.url(), "-pin-code", "12345678", "-pin-secret", "s"});
  startPinLoop(ctx, ok, "b");
  for (int i = 0; i < 100 && hits.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(hits.load(), 1);
  cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The commands as the desktop app runs them.
TEST(PairingCommands, QrAndCodeJSON) {
  testing::TempHome home;
  auto r = testing::RunZvt(home, {"qr", "-json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find("{\"lanIp\":\""), 0u) << r.out;
  EXPECT_NE(r.out.find("\"mode\":\"direct\",\"pairing\":\"tarn://"), std::string::npos);
  const std::string key = *base::read_file(home.state_dir() + "/token");
  EXPECT_NE(r.out.find("key=" + key), std::string::npos);

  EXPECT_EQ(testing::RunZvt(home, {"qr", "-insecure"}).err, "qr: -insecure mode has no key to pair with.\n");
  EXPECT_EQ(testing::RunZvt(home, {"qr", "-nope"}).code, 2);

  testing::HttpFake relay([](const testing::HttpRequest& req) {
    if (req.target == "/code/new") return testing::HttpResponse{200, R"({"code":"87654321","ttlSec":599})"};
    return testing::HttpResponse{404, ""};
  });
  r = testing::RunZvt(home, {"code", "-json", "-relay-url", relay.url()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"code\":\"87654321\",\"relay\":\"127.0.0.1:" + std::to_string(relay.port()) +
                       "\",\"ttlSec\":599}\n");
  r = testing::RunZvt(home, {"code", "-relay-url", relay.url()});
  EXPECT_NE(r.out.find("Pairing code: 8765 4321\nValid for about 9 minutes."), std::string::npos) << r.out;

  // Two 4-digit words are no fixed code; the parser stops at the first one.
  r = testing::RunZvt(home, {"code", "-json", "-relay-url", relay.url(), "1234", "5678"});
  EXPECT_EQ(r.code, 0);
  r = testing::RunZvt(home, {"code", "12345678", "-mode", "direct", "-relay-url", relay.url()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("code: a fixed code needs relay mode"), std::string::npos);
  r = testing::RunZvt(home, {"code", "12345678", "-mode", "both", "-relay-url", relay.url(), "-pin-secret", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("code: failed to register the fixed pairing code: relay 404: the relay does not offer"),
            std::string::npos);
  r = testing::RunZvt(home, {"code", "-json", "-relay-url", "http://127.0.0.1:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.find("{\"error\":"), 0u);
  EXPECT_NE(testing::RunZvt(home, {"code"}).err.find("code: a relay server URL is required."), std::string::npos);
}

TEST(PairingCommands, StartupBlockHidesSecretsWhenNotATerminal) {
  testing::TempHome home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("ZVT_SHOW_PAIRING");
  Config c = config_of({});
  std::ostringstream out, err;
  printStartupPairing(c, "v1", "KEYKEYKEYKEY", "", "", fixed("192.168.1.5"), out, err);
  EXPECT_NE(out.str().find("   Quorrel · zvt v1\n"), std::string::npos);
  EXPECT_NE(out.str().find("pairing QR and code are hidden"), std::string::npos);
  EXPECT_NE(out.str().find("run in a terminal:  zvt qr\n"), std::string::npos);
  EXPECT_EQ(out.str().find("KEYKEY"), std::string::npos);
  EXPECT_NE(out.str().find("http://192.168.1.5:7280/"), std::string::npos);
  EXPECT_NE(out.str().find("  ⚙️  Commands: zvt status · zvt logs · zvt qr\n"), std::string::npos);

  setenv("ZVT_SHOW_PAIRING", " Yes ", 1);
  std::ostringstream shown;
  printStartupPairing(c, "v1", "KEYKEYKEYKEY", "", "", fixed("192.168.1.5"), shown, err);
  EXPECT_NE(shown.str().find("ZVT_SHOW_PAIRING=1: the QR/code below carry the access key"), std::string::npos);
  EXPECT_NE(shown.str().find("📱 Phone app"), std::string::npos);

  std::ostringstream note1, note2;
  ASSERT_TRUE(base::make_dirs(home.state_dir()));
  printPermissionsNote(c, note1);
  printPermissionsNote(c, note2);
#ifdef __APPLE__
  EXPECT_NE(note1.str().find("First run on macOS"), std::string::npos);
  EXPECT_EQ(note2.str(), "");
  EXPECT_EQ(*base::read_file(home.state_dir() + "/.perms-note-shown"), "1\n");
#else
  // No such prompts here: no note, and no marker.
  EXPECT_EQ(note1.str(), "");
  EXPECT_EQ(note2.str(), "");
  EXPECT_FALSE(base::read_file(home.state_dir() + "/.perms-note-shown"));
#endif
}

}  // namespace
}  // namespace zvt::cli
