// The built server on a temporary home with hand-written state files: the older single
// proxy taken over, a held book that keeps every engine from starting, and an engine whose
// traffic leaves through its account relay and a real tinyproxy.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "server/egress/test_proxies.hpp"
#include "server/executor/strict.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace et = egress::testing;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void writeState(const testing::TempHome& home, const std::string& name, const std::string& text) {
  ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/" + name, text, 0600));
}

// The first frame whose text holds `want`, for a turn that was refused.
bool refusedWith(Client& c, const std::string& want) {
  return c.until([&](const json::object& o) { return json::serialize(o).find(want) != std::string::npos; })
      .has_value();
}

TEST(RoutesE2E, TheOlderProxyIsTakenOver) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  writeState(home, "config.json", R"({"proxyUrl":"127.0.0.1:3128","proxyEnabled":true})");
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string book = home.state_dir() + "/proxies.json";
  auto text = base::read_file(book);
  ASSERT_TRUE(text) << s.log();
  EXPECT_EQ(*text, base::read_file(book + ".bak").value_or(""));
  EXPECT_EQ(modeOf(book), 0600u);
  EXPECT_EQ(modeOf(book + ".bak"), 0600u);
  auto o = parseObject(*text);
  ASSERT_EQ(o.at("proxies").as_array().size(), 1u);
  const auto& p = o.at("proxies").as_array()[0].as_object();
  const std::string id(p.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("p[0-9a-f]{12}"))) << id;
  EXPECT_EQ(p.at("scheme").as_string(), "http");
  EXPECT_EQ(p.at("port").as_int64(), 3128);
  EXPECT_EQ(o.at("legacy").as_string(), id);
  EXPECT_EQ(o.at("default").as_object().at("proxyId").as_string(), id);
  // The book is mirrored back at once: config.json carries its revision, so the mark of the
  // setting taken over is no longer needed.
  EXPECT_FALSE(o.contains("seen"));
  auto cfg = parseObject(base::read_file(home.state_dir() + "/config.json").value_or("{}"));
  ASSERT_TRUE(cfg.contains("proxyRev")) << json::serialize(cfg);
  EXPECT_EQ(cfg.at("proxyRev").as_int64(), o.at("rev").as_int64());
  EXPECT_EQ(modeOf(home.state_dir() + "/config.json"), 0600u);
  EXPECT_TRUE(s.stop());
}

TEST(RoutesE2E, AHeldBookStartsNoEngine) {
  struct Case {
    const char* name;
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {"both files gone after they were written", R"({"proxyRev":3})",
       "代理设置的文件读不了。为了不漏,AI 先停着;到「设置 → 网络 → 代理」从头设置一次。"},
      {"config.json lost the proxy's address", R"({"proxyUrl": 3, "proxyEnabled": true,)",
       "这个账号设的代理已经不在了。为了不漏,没有改走直连;到「设置 → 网络 → 代理」重新选一个。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    seedWindow(home, home.path() + "/project");
    writeState(home, "config.json", c.config);
    Server s(home, FAKEENGINE_BIN);
    ASSERT_TRUE(s.start()) << s.log();
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    Client cl(s, ctx);
    ASSERT_TRUE(cl.c);
    ASSERT_TRUE(cl.type("windows"));
    ASSERT_TRUE(cl.sendText(command("hello", "c1")));
    EXPECT_TRUE(refusedWith(cl, c.text)) << s.log();
    EXPECT_TRUE(s.fakeStarts().empty());
    cancel();
    EXPECT_TRUE(s.stop());
  }
}

// Strict mode for the main account while the local port survey cannot read the process
// table: held, on a proxy route and on a direct one alike, when this computer can confine
// (the server puts the system's folders on its own search path, so the case without
// bubblewrap is left to the unit tests, which replace the probe).
TEST(RoutesE2E, StrictModeIsHeldWithoutTheSurvey) {
  const std::string strictText = "这个账号开着严格模式,但这台电脑现在限不了网。为了不漏,没有发出去;要先关掉它的严格模式。";
  struct Case {
    const char* name;
    bool direct;
    bool held;
  };
  // Without confinement here a direct route runs unconfined.
  const Case cases[] = {
      {"proxy route", false, true},
      {"direct route", true, executor::StrictAvailable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    seedWindow(home, home.path() + "/project");
    writeState(home, "proxies.json",
               std::string(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)") +
                   R"("default":{"mode":"proxy","proxyId":"pa"},)" +
                   (c.direct ? R"("accounts":{"claude":{"mode":"direct"}},)" : "") + R"("strict":{"claude":true}})");
    Server s(home, FAKEENGINE_BIN);
    s.env.push_back("ZVT_TEST_PROC_ROOT=" + home.path() + "/no-proc");
    ASSERT_TRUE(s.start()) << s.log();
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    Client cl(s, ctx);
    ASSERT_TRUE(cl.type("windows"));
    ASSERT_TRUE(cl.sendText(command("hello", "c1")));
    if (c.held) {
      EXPECT_TRUE(refusedWith(cl, strictText)) << s.log();
      EXPECT_TRUE(s.fakeStarts().empty());
      if (executor::StrictAvailable()) {
        EXPECT_NE(s.log().find("strict mode: cannot list the listening ports and local sockets of this computer - holding claude"),
                  std::string::npos)
            << s.log();
      }
    } else {
      ASSERT_TRUE(cl.type("turnDone", "w1"));
      auto starts = s.fakeStarts();
      ASSERT_FALSE(starts.empty()) << s.log();
      EXPECT_EQ(json::serialize(starts[0]).find("ORVANE_STRICT"), std::string::npos);
    }
    cancel();
    EXPECT_TRUE(s.stop());
  }
}

TEST(RoutesE2E, AnEngineLeavesThroughItsRelayAndARealProxy) {
  std::string dir = et::make_temp_dir();
  std::string hosts = dir + "/hosts";
  et::write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  et::Daemon tiny = et::start_tinyproxy(dir, {.user = "zu", .pass = "zpass", .hosts_file = hosts});
  et::LoopServer origin([](int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nbackend";
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  });

  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  writeState(home, "proxies.json",
             fmt::format(R"({{"version":1,"proxies":[{{"id":"pa","scheme":"http","host":"127.0.0.1","port":{},)"
                         R"("user":"zu","pass":"zpass"}}],"default":{{"mode":"proxy","proxyId":"pa"}}}})",
                         tiny.port()));
  // The engine fetches through its proxy before it does its turn.
  Server s(home, "");
  // The fake engine takes its part from its name.
  std::filesystem::create_directories(home.path() + "/real");
  std::filesystem::create_symlink(FAKEENGINE_BIN, home.path() + "/real/claude");
  s.script("claude", fmt::format("#!/bin/sh\ncurl -s -S --max-time 20 --proxytunnel -x \"$HTTPS_PROXY\" "
                                 "http://api.example.test:{}/ > \"$HOME/fetched\" 2>&1\nexec '{}/real/claude' \"$@\"\n",
                                 origin.port(), home.path()));
  s.env.push_back("HTTPS_PROXY=http://127.0.0.1:1");
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1")) << s.log();
  EXPECT_EQ(base::read_file(home.path() + "/fetched").value_or(""), "backend");

  auto starts = s.fakeStarts();
  ASSERT_FALSE(starts.empty()) << base::read_file(home.path() + "/fake.log").value_or("<no log>") << s.log();
  std::map<std::string, std::string> env;
  for (const auto& e : starts[0].at("env").as_array()) {
    std::string kv(e.as_string());
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  EXPECT_TRUE(std::regex_match(env["HTTPS_PROXY"], std::regex(R"(http://zvt:[0-9a-f]{32}@127\.0\.0\.1:\d+)")))
      << env["HTTPS_PROXY"];
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  const std::string envFile = home.state_dir() + "/net-env/claude.sh";
  EXPECT_EQ(env["CLAUDE_ENV_FILE"], envFile);
  EXPECT_EQ(modeOf(envFile), 0600u);
  EXPECT_EQ(modeOf(home.state_dir() + "/net-env"), 0700u);
  const std::string file = base::read_file(envFile).value_or("");
  EXPECT_TRUE(file.starts_with("export HTTP_PROXY='" + env["HTTPS_PROXY"] + "'\n")) << file;
  EXPECT_NE(file.find("export NODE_USE_ENV_PROXY='1'\n"), std::string::npos) << file;
  // The server was started with a proxy of its own: recorded for its children.
  const std::string ambient = home.state_dir() + "/net-env/ambient.json";
  EXPECT_EQ(env["ORVANE_AMBIENT"], ambient);
  EXPECT_EQ(base::read_file(ambient).value_or(""), R"({"HTTPS_PROXY":"http://127.0.0.1:1"})");
  EXPECT_EQ(modeOf(ambient), 0600u);
  // The proxy's password never reaches the engine or the log.
  EXPECT_EQ(json::serialize(starts[0]).find("zpass"), std::string::npos);
  EXPECT_EQ(s.log().find("zpass"), std::string::npos);
  cancel();
  EXPECT_TRUE(s.stop());

  // Started again without a proxy of its own: the ambient file goes.
  s.env.clear();
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx2, cancel2] = base::Context::Background().with_timeout(90s);
  Client c2(s, ctx2);
  ASSERT_TRUE(c2.type("windows"));
  ASSERT_TRUE(c2.sendText(command("again", "c2")));
  ASSERT_TRUE(c2.type("turnDone", "w1")) << s.log();
  EXPECT_FALSE(std::filesystem::exists(ambient));
  cancel2();
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e

namespace zvt::e2e {
namespace {

// At start the terminal's route files follow the current account's route; the switch at
// start holds the route first, then writes it whole.
TEST(RoutesE2E, TheTerminalFilesFollowTheRouteAtStart) {
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  std::string dir = et::make_temp_dir();
  et::Daemon tiny = et::start_tinyproxy(dir, {});
  writeState(home, "proxies.json",
             fmt::format(R"({{"version":1,"proxies":[{{"id":"pa","scheme":"http","host":"127.0.0.1","port":{}}}],)"
                         R"("default":{{"mode":"proxy","proxyId":"pa"}}}})",
                         tiny.port()));
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string state = home.state_dir();
  const std::string net = state + "/current-account-net";
  auto text = [&] { return base::read_file(net).value_or(""); };
  for (int i = 0; i < 500 && (text().empty() || text() == "hold\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> lines;
  const std::string t = text();
  for (size_t i = 0, j; i < t.size(); i = j + 1) {
    j = t.find('\n', i);
    if (j == std::string::npos) j = t.size();
    lines.push_back(t.substr(i, j - i));
  }
  ASSERT_EQ(lines.size(), 5u) << t << s.log();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(http://zvt:[0-9a-f]{32}@127\.0\.0\.1:\d+)"))) << lines[0];
  EXPECT_EQ(lines[1], state + "/current-account-net.json");
  EXPECT_EQ(lines[2], "") << "not strict";
  EXPECT_EQ(lines[3], state + "/net-env/claude.sh");
  EXPECT_EQ(modeOf(net), 0600u);
  EXPECT_EQ(modeOf(state + "/current-account-net.json"), 0600u);
  EXPECT_EQ(base::read_file(state + "/current-account-dir").value_or("?"), "");
  EXPECT_EQ(modeOf(state + "/current-account-dir"), 0644u);
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e

namespace zvt::e2e {
namespace {

// A free loopback port in the development range 8000-8999 (the range strict mode opens).
int freeDevPort() {
  for (int tries = 0; tries < 200; ++tries) {
    int port = 8000 + static_cast<int>(::random() % 1000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// A strict account's terminal profile keeps out the ports that carry traffic out (a real
// microsocks, a listener named ssh with -fND, the user's configured proxy) and keeps a
// development server; the relay comes first.
TEST(RoutesE2E, TheStrictProfileLeavesOutCarriers) {
  if (!executor::StrictAvailable()) GTEST_SKIP() << executor::StrictUnavailableReason();
  ::srandom(static_cast<unsigned>(::getpid()));
  std::string dir = et::make_temp_dir();
  et::Daemon tiny = et::start_tinyproxy(dir, {});
  const int socksPort = freeDevPort();
  et::Daemon socks = et::Daemon::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, socksPort,
                                       dir + "/microsocks.log");
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::copy_file(ZVT_FAKELISTEN, dir + "/bin/ssh");
  std::filesystem::copy_file(ZVT_FAKELISTEN, dir + "/bin/node");
  std::filesystem::permissions(dir + "/bin/ssh", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir + "/bin/node", std::filesystem::perms::owner_all);
  const int sshPort = freeDevPort();
  et::Daemon ssh = et::Daemon::start({"env", fmt::format("FAKELISTEN_PORT={}", sshPort), dir + "/bin/ssh", "-fND",
                                      std::to_string(sshPort), "jump.test"},
                                     sshPort, dir + "/ssh.log");
  const int devPort = freeDevPort();
  et::Daemon dev = et::Daemon::start({"env", fmt::format("FAKELISTEN_PORT={}", devPort), dir + "/bin/node", "server.js"},
                                     devPort, dir + "/node.log");
  const int npmPort = freeDevPort();

  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  et::write_text(home.path() + "/.npmrc", fmt::format("proxy=http://127.0.0.1:{}\n", npmPort));
  writeState(home, "proxies.json",
             fmt::format(R"({{"version":1,"proxies":[{{"id":"pa","scheme":"http","host":"127.0.0.1","port":{}}}],)"
                         R"("default":{{"mode":"proxy","proxyId":"pa"}},"strict":{{"claude":true}}}})",
                         tiny.port()));
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string sb = home.state_dir() + "/current-account-net.sb";
  for (int i = 0; i < 500 && !std::filesystem::exists(sb); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto rules = executor::ParseStrictProfile(base::read_file(sb).value_or(""));
  ASSERT_TRUE(rules) << s.log();
  const std::string net = base::read_file(home.state_dir() + "/current-account-net").value_or("");
  const std::string relay = net.substr(0, net.find('\n'));
  ASSERT_FALSE(rules->ports.empty());
  EXPECT_EQ(rules->ports.front(), std::stoi(relay.substr(relay.rfind(':') + 1)));
  auto has = [&](int p) { return std::count(rules->ports.begin(), rules->ports.end(), p) > 0; };
  EXPECT_FALSE(has(socksPort)) << "microsocks";
  EXPECT_FALSE(has(sshPort)) << "ssh -fND";
  EXPECT_FALSE(has(npmPort)) << "the proxy in ~/.npmrc";
  EXPECT_FALSE(has(8888)) << "a well-known proxy port";
  EXPECT_TRUE(has(devPort)) << "node server.js carries nothing out";
  EXPECT_TRUE(s.stop());
}


// Two clients on the built server: an entry saved and made the default, both see the table
// then the single proxy, masked; the turn's engine then finds its proxy stopped and the
// turn says so once.
TEST(RoutesE2E, TheTableItsEditsAndTheNetworkWatch) {
  std::string dir = et::make_temp_dir();
  std::string hosts = dir + "/hosts";
  et::write_text(hosts, "127.0.0.1 localhost\n127.0.0.1 api.example.test\n");
  std::optional<et::Daemon> tiny = et::start_tinyproxy(dir, {.user = "zu", .pass = "zpass", .hosts_file = hosts});
  const int port = tiny->port();

  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, "");
  std::filesystem::create_directories(home.path() + "/real");
  std::filesystem::create_symlink(FAKEENGINE_BIN, home.path() + "/real/claude");
  // The engine's turn opens two tunnels through its proxy, then takes long enough for the
  // watch's look.
  s.script("claude", fmt::format("#!/bin/sh\nfor i in 1 2; do curl -s --max-time 5 --proxytunnel -x \"$HTTPS_PROXY\" "
                                 "http://api.example.test:9/ >/dev/null 2>&1; done\nsleep 4\n"
                                 "exec '{}/real/claude' \"$@\"\n",
                                 home.path()));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client a(s, ctx), b(s, ctx);
  ASSERT_TRUE(a.type("windows"));
  ASSERT_TRUE(b.type("windows"));

  ASSERT_TRUE(a.sendText(R"({"type":"getProxyRoutes","reqId":"g"})"));
  auto empty = a.reply("g");
  ASSERT_TRUE(empty);
  const std::string table = json::serialize(*empty);
  for (const char* want : {R"("proxies":[])", R"("default":{"mode":"off"})", R"("platforms":{})", R"("accounts":{})"})
    EXPECT_NE(table.find(want), std::string::npos) << table;

  ASSERT_TRUE(a.sendText(fmt::format(R"({{"type":"saveProxyEntry","reqId":"s","proxyEntry":{{"scheme":"http",)"
                                     R"("host":"127.0.0.1","port":{},"user":"zu","pass":"zpass"}}}})",
                                     port)));
  auto saved = a.reply("s");
  ASSERT_TRUE(saved);
  const std::string id = str(*saved, "proxyId");
  EXPECT_TRUE(std::regex_match(id, std::regex("p[0-9a-f]{12}"))) << json::serialize(*saved);
  EXPECT_EQ(json::serialize(*saved).find("zpass"), std::string::npos);

  ASSERT_TRUE(a.sendText(fmt::format(
      R"({{"type":"setProxyRoute","reqId":"r","proxyScope":"default","proxyRoute":{{"mode":"proxy","proxyId":"{}"}}}})",
      id)));
  ASSERT_TRUE(a.reply("r"));
  const std::string masked = fmt::format("http://zu:******@127.0.0.1:{}", port);
  auto isProxy = [](const json::object& o) { return str(o, "type") == "proxy" && flag(o, "proxyEnabled"); };
  // The asker had the broadcast before its own reply; the other client waits for it.
  auto mine = std::ranges::find_if(a.seen, isProxy);
  ASSERT_NE(mine, a.seen.end());
  EXPECT_EQ(str(*mine, "proxyUrl"), masked);
  auto theirs = b.until(isProxy);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(str(*theirs, "proxyUrl"), masked);
  for (const auto& o : b.seen) EXPECT_EQ(json::serialize(o).find("zpass"), std::string::npos);
  auto cfg = parseObject(base::read_file(home.state_dir() + "/config.json").value_or("{}"));
  auto book = parseObject(base::read_file(home.state_dir() + "/proxies.json").value_or("{}"));
  ASSERT_TRUE(cfg.contains("proxyRev") && book.contains("rev"));
  EXPECT_EQ(cfg.at("proxyRev").as_int64(), book.at("rev").as_int64());

  ASSERT_TRUE(a.sendText(R"({"type":"setProxyRoute","reqId":"x","proxyScope":"default","proxyRoute":{"mode":"direct"}})"));
  auto refused = a.reply("x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "type"), "error");
  EXPECT_EQ(str(*refused, "message"), "不认识要改的是哪一个");

  // The proxy goes away; the turn's two tunnels fail.
  tiny.reset();
  ASSERT_TRUE(a.sendText(command("hello", "c1")));
  const std::string warning =
      "这个账号的代理连不上,正在重试。没有改走直连;等代理恢复,或者到「设置 → 网络 → 代理」换一个。";
  ASSERT_TRUE(a.type("turnDone", "w1")) << s.log();
  size_t told = 0;
  for (const auto& o : a.seen) {
    const std::string text = json::serialize(o);
    for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) told++;
  }
  EXPECT_EQ(told, 1u) << "once for the turn\n" << s.log();
  ASSERT_TRUE(a.sendText(R"({"type":"getProxyRoutes","reqId":"g2"})"));
  auto after = a.reply("g2");
  ASSERT_TRUE(after);
  EXPECT_NE(json::serialize(*after).find(R"("errKind":"unreachable")"), std::string::npos) << json::serialize(*after);
  cancel();
  EXPECT_TRUE(s.stop());
}


// The stale count of claude in a "proxyRoutes" frame; -1 for any other frame.
int64_t staleOf(const json::object& o) {
  if (str(o, "type") != "proxyRoutes") return -1;
  auto* t = o.if_contains("proxyRoutes");
  if (!t || !t->is_object()) return -1;
  auto* eff = t->as_object().if_contains("effective");
  if (!eff || !eff->is_object()) return -1;
  auto* c = eff->as_object().if_contains("claude");
  return c && c->is_object() ? num(c->as_object(), "stale") : -1;
}

// Two kept claude processes busy with a turn of their own when the route changes: both are reported at
// once, each goes when its turn ends, and the last report is the empty one.
TEST(RoutesE2E, TheSweepRetiresProcessesOnAnOldRoute) {
  std::string dir = et::make_temp_dir();
  et::Daemon tiny = et::start_tinyproxy(dir, {});
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json",
                                      R"([{"id":"w1","dir":")" + project + R"(","title":"One"},)" +
                                          R"({"id":"w2","dir":")" + project + R"(","title":"Two"}])"));
  writeState(home, "proxies.json",
             fmt::format(R"({{"version":1,"proxies":[{{"id":"pa","scheme":"http","host":"127.0.0.1","port":{}}}],)"
                         R"("default":{{"mode":"proxy","proxyId":"pa"}}}})",
                         tiny.port()));
  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_MODE=stream"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(c.type("windows"));
  const std::string h1 = home.path() + "/hold1", h2 = home.path() + "/hold2";
  ASSERT_TRUE(c.sendText(R"({"type":"command","windowId":"w1","payload":"self-wait )" + h1 + R"(","cmdId":"c1"})"));
  ASSERT_TRUE(c.sendText(R"({"type":"command","windowId":"w2","payload":"self-wait )" + h2 + R"(","cmdId":"c2"})"));
  // Both engines answered and went on with a turn of their own, which holds them; the two
  // answers may come in either order.
  std::set<std::string> done;
  ASSERT_TRUE(c.until([&](const json::object& o) {
    if (str(o, "type") == "turnDone") done.insert(str(o, "windowId"));
    return done.size() == 2;
  })) << s.log();
  std::this_thread::sleep_for(500ms);

  ASSERT_TRUE(c.sendText(R"({"type":"setProxyRoute","reqId":"r","proxyScope":"default","proxyRoute":{"mode":"off"}})"));
  ASSERT_TRUE(c.until([](const json::object& o) { return staleOf(o) == 2; }))
      << s.log() << base::read_file(home.path() + "/fake.log").value_or("");
  ASSERT_TRUE(base::write_file_atomic(h1, "", 0600));
  ASSERT_TRUE(c.until([](const json::object& o) { return staleOf(o) == 1; })) << s.log();
  ASSERT_TRUE(base::write_file_atomic(h2, "", 0600));
  ASSERT_TRUE(c.until([](const json::object& o) { return staleOf(o) == 0; })) << s.log();
  cancel();
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e

namespace zvt::e2e {
namespace {

bool packagedV2ray() {
  return ::access("/usr/bin/v2ray", X_OK) == 0 && std::filesystem::exists("/var/lib/dpkg/info/v2ray.list");
}

// A fake claude that fetches api.example.test through its proxy before its turn.
void fetchingClaude(Server& s, const testing::TempHome& home, int port) {
  std::filesystem::create_directories(home.path() + "/real");
  std::filesystem::create_symlink(FAKEENGINE_BIN, home.path() + "/real/claude");
  s.script("claude", fmt::format("#!/bin/sh\ncurl -s -S --max-time 20 --proxytunnel -x \"$HTTPS_PROXY\" "
                                 "http://api.example.test:{}/ > \"$HOME/fetched\" 2>&1\nexec '{}/real/claude' \"$@\"\n",
                                 port, home.path()));
}

// Answers every request with `body`, `delay` after its head.
et::LoopServer backend(const std::string& body = "backend", std::chrono::milliseconds delay = {}) {
  return et::LoopServer([body, delay](int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head += ch;
    std::this_thread::sleep_for(delay);
    const std::string resp =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  });
}

// The exit lookup's sources and the site checks, all at a stand-in only the node's server can
// reach by name.
std::vector<std::string> lookupsAt(int port) {
  const std::string at = fmt::format("http://api.example.test:{}", port);
  return {fmt::format("ZVT_NET_GEO={0}/ {0}/json {0}/json/", at),
          fmt::format("ZVT_NET_CONN=Anthropic API|{0}/v1/models;claude.ai|{0}/;Google|{0}/generate_204", at),
          fmt::format("ZVT_NET_WHY_HOST=api.example.test:{}", port)};
}

// The node's test through the built server, for the book entry `id`.
std::optional<json::object> testEntry(Client& c, const std::string& id) {
  if (!c.sendText(json::serialize(json::object{{"type", "testProxyEntry"}, {"reqId", "t"}, {"proxyId", id}})))
    return std::nullopt;
  auto f = c.reply("t");
  if (!f || str(*f, "type") != "proxyTest" || !f->contains("proxyTest")) return std::nullopt;
  return f->at("proxyTest").as_object();
}

const char* kNodeID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string nodeBook(int port) {
  return fmt::format(R"({{"version":1,"proxies":[{{"id":"pv","scheme":"vmess","host":"127.0.0.1","port":{0},)"
                     R"("node":{{"proto":"vmess","server":"127.0.0.1","port":{0},"id":"{1}","method":"auto",)"
                     R"("net":"tcp","security":"none"}}}}],"default":{{"mode":"proxy","proxyId":"pv"}}}})",
                     port, kNodeID);
}

// A build without pins: a VMess link imported and made the default route; the engine's tunnel
// goes through its relay, Debian's v2ray found by dpkg's records, and a second v2ray serving
// the node (which knows api.example.test).
TEST(RoutesE2E, AnEngineLeavesThroughAVMessNodeOnThePackagedCore) {
  if (!packagedV2ray()) GTEST_SKIP() << "v2ray is not installed";
  auto origin = backend();
  std::string dir = et::make_temp_dir();
  const int port = et::free_port();
  const std::string conf = dir + "/node.json";
  // IPv4 only: the hosts entry also yields ::1, where nothing listens, and a dial that picks it
  // five times in a row fails the request.
  et::write_text(conf, fmt::format(R"({{"log":{{"loglevel":"warning"}},"dns":{{"hosts":{{"api.example.test":"127.0.0.1"}}}},)"
                                   R"("inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":)"
                                   R"({{"clients":[{{"id":"{}","alterId":0}}]}}}}],)"
                                   R"("outbounds":[{{"protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}}]}})",
                                   port, kNodeID));
  auto node = et::Daemon::start({"/usr/bin/v2ray", "-config", conf}, port, conf + ".log");

  // The lookup takes at least the stand-in's delay, so the test has a latency to report.
  auto geo = backend(R"({"ip":"198.51.100.4","success":true,"country":"Germany","country_code":"DE"})", 20ms);

  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  Server s(home, "", lookupsAt(geo.port()));
  fetchingClaude(s, home, origin.port());
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  // The node arrives as a share link and becomes the default route.
  const std::string link =
      "vmess://" + base::base64_encode(fmt::format(R"({{"v":"2","ps":"loop","add":"127.0.0.1","port":"{}","id":"{}",)"
                                                   R"("aid":"0","net":"tcp","type":"none","tls":""}})",
                                                   port, kNodeID));
  ASSERT_TRUE(c.sendText(json::serialize(json::object{{"type", "importProxyNodes"}, {"reqId", "i"}, {"payload", link}})));
  auto imported = c.reply("i");
  ASSERT_TRUE(imported);
  ASSERT_EQ(str(*imported, "type"), "proxyImported") << json::serialize(*imported);
  const auto& added = imported->at("proxyImport").as_object().at("added").as_array();
  ASSERT_EQ(added.size(), 1u) << json::serialize(*imported);
  const std::string id = str(added[0].as_object(), "id");
  ASSERT_TRUE(c.sendText(fmt::format(
      R"({{"type":"setProxyRoute","reqId":"r","proxyScope":"default","proxyRoute":{{"mode":"proxy","proxyId":"{}"}}}})",
      id)));
  ASSERT_TRUE(c.reply("r"));
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1")) << s.log();
  EXPECT_EQ(base::read_file(home.path() + "/fetched").value_or(""), "backend");
  // The node's test: the exit through the same core, with its latency.
  auto t = testEntry(c, id);
  ASSERT_TRUE(t) << s.log();
  EXPECT_TRUE(t->at("ok").as_bool()) << json::serialize(*t);
  EXPECT_EQ(str(*t, "ip"), "198.51.100.4");
  EXPECT_EQ(str(*t, "country"), "DE");
  ASSERT_TRUE(t->contains("latencyMs")) << json::serialize(*t);
  EXPECT_GE(t->at("latencyMs").to_number<int64_t>(), 20);
  ASSERT_TRUE(t->contains("conn"));
  for (const auto& site : t->at("conn").as_array()) EXPECT_TRUE(site.as_object().at("ok").as_bool()) << site;
  EXPECT_NE(s.log().find("nodes: using v2ray 4."), std::string::npos) << s.log();
  EXPECT_EQ(s.log().find(kNodeID), std::string::npos) << "the node's id stays out of the log";
  cancel();
  EXPECT_TRUE(s.stop());
  std::filesystem::remove_all(dir);
}

// A v2ray on PATH that no package owns, the package gone (dpkg's records an empty folder):
// never run; the engine's tunnel is refused and the log says why.
TEST(RoutesE2E, AnUnpackagedCoreOnPathIsNeverRun) {
  auto origin = backend();
  std::string records = et::make_temp_dir();
  testing::TempHome home;
  seedWindow(home, home.path() + "/project");
  writeState(home, "proxies.json", nodeBook(et::free_port()));
  Server s(home, "", {"ZVT_TEST_DPKG_DIR=" + records});
  fetchingClaude(s, home, origin.port());
  s.script("v2ray", "#!/bin/sh\ntouch \"$HOME/core-ran\"\necho 'V2Ray 4.34.0 (user)'\n");
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1")) << s.log();
  EXPECT_NE(base::read_file(home.path() + "/fetched").value_or(""), "backend");
  // The node's test answers the same, without running the copy either.
  auto t = testEntry(c, "pv");
  ASSERT_TRUE(t) << s.log();
  EXPECT_FALSE(t->at("ok").as_bool());
  EXPECT_EQ(str(*t, "err"), "Nodes are not supported on this computer.");
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/core-ran"));
  const std::string log = s.log();
  EXPECT_NE(log.find(fmt::format("nodes: not using the core at {}/bin/v2ray: no installed package owns it", home.path())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("nodes are not supported on this computer"), std::string::npos) << log;
  cancel();
  EXPECT_TRUE(s.stop());
  std::filesystem::remove_all(records);
}

}  // namespace
}  // namespace zvt::e2e
