// Proxy tests: the service parsers, the failure sentences, and whole tests through a real
// tinyproxy to geo-IP and site stand-ins (TLS with the test CA, names only tinyproxy knows).
#include "server/window/routes/proxytest.hpp"

#include "server/window/routes/resolve.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/threads_testutil.hpp"
#include "server/egress/test_proxies.hpp"
#include "server/egress/xray.hpp"
#include "server/egress/xray_pool.hpp"
#include "server/window/core/testutil.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window::routes {
namespace {

namespace et = egress::testing;
using zvt::testing::HttpFake;
using zvt::testing::HttpRequest;
using zvt::testing::HttpResponse;

TEST(ProxyTestParsers, ServiceReplies) {
  auto who = parseIPWho(R"({"ip":"203.0.113.7","success":true,"country":"Japan","country_code":"JP","city":"Tokyo",)"
                        R"("connection":{"asn":2516,"org":"KDDI","isp":"KDDI Corp"},"timezone":{"id":"Asia/Tokyo"}})");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->query, "203.0.113.7");
  EXPECT_EQ(who->countryCode, "JP");
  EXPECT_EQ(who->country, "Japan");
  EXPECT_EQ(who->timezone, "Asia/Tokyo");
  EXPECT_EQ(who->isp, "KDDI Corp");
  EXPECT_EQ(who->as, "AS2516");
  auto noAsn = parseIPWho(R"({"ip":"203.0.113.7","connection":{"asn":0}})");
  ASSERT_TRUE(noAsn);
  EXPECT_EQ(noAsn->as, "");
  for (const char* huge : {"51888888888888888888888888888888", "1e300", "-5", "2.5e10"}) {
    SCOPED_TRACE(huge);
    auto r = parseIPWho(std::string(R"({"ip":"203.0.113.7","connection":{"asn":)") + huge + "}}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as, "");
  }
  auto whoFailed = parseIPWho(R"({"success":false,"message":"reserved range"})");
  ASSERT_FALSE(whoFailed);
  EXPECT_EQ(whoFailed.error().message(), "geo lookup failed");

  auto info = parseIPInfo(R"({"ip":"198.51.100.4","city":"Frankfurt","country":"DE","org":"AS3320 Deutsche Telekom AG",)"
                          R"("timezone":"Europe/Berlin"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->country, "DE");
  EXPECT_EQ(info->countryCode, "DE");
  EXPECT_EQ(info->as, "AS3320");
  EXPECT_EQ(info->isp, "Deutsche Telekom AG");
  EXPECT_EQ(info->org, "Deutsche Telekom AG");
  auto oneWord = parseIPInfo(R"({"ip":"198.51.100.4","org":"Telekom"})");
  ASSERT_TRUE(oneWord);
  EXPECT_EQ(oneWord->org, "Telekom");
  EXPECT_EQ(oneWord->as, "");
  EXPECT_EQ(oneWord->isp, "");

  auto api = parseIPAPI(R"({"status":"success","query":"192.0.2.9","country":"Canada","countryCode":"CA",)"
                        R"("city":"Montreal","timezone":"America/Toronto","isp":"X","org":"Y","as":"AS1 X"})");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->as, "AS1 X");
  EXPECT_EQ(api->city, "Montreal");
  auto apiFailed = parseIPAPI(R"({"status":"fail","message":"private range"})");
  ASSERT_FALSE(apiFailed);
  EXPECT_EQ(apiFailed.error().message(), "geo lookup failed: private range");

  EXPECT_EQ(parseBareIP("  2001:db8::1\n")->query, "2001:db8::1");

  // Outside input: not JSON, not an object, nested past the limit, overlong texts.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  for (auto& p : {geoParser(parseIPWho), geoParser(parseIPInfo), geoParser(parseIPAPI)}) {
    EXPECT_FALSE(p("<html>"));
    EXPECT_FALSE(p("[1]"));
    EXPECT_FALSE(p(R"({"ip":)" + deep + "}"));
  }
  auto longCity = parseIPInfo(R"({"ip":"198.51.100.4","city":")" + std::string(5000, 'x') + R"("})");
  ASSERT_TRUE(longCity);
  EXPECT_EQ(longCity->city.size(), 200u);
}

TEST(ProxyTestTexts, FailureSentences) {
  using egress::DialError;
  struct Case {
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {DialError{&egress::ErrWrongType, "no proxy reply"}.error(), "isn't this type of proxy"},
      {DialError{&egress::ErrRefused, "403"}.error(), "won't connect out"},
      {DialError{&egress::ErrUnreachable, "cannot resolve the proxy host"}.error(), "doesn't resolve"},
      {DialError{&egress::ErrUnreachable, "connection refused"}.error(), "Nothing is listening"},
      {base::Error("context deadline exceeded"), "did not answer in time"},
      {DialError{&egress::ErrLoginRejected, ""}.error(), "needs a username and password"},
      {base::Error("HTTP 407"), "needs a username and password"},
      {base::Error("invalid port"), "isn't a valid proxy URL"},
      {base::Error("HTTP 502\nbad gateway"), "HTTP 502 bad gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_NE(friendlyProxyError(c.err).find(c.want), std::string::npos) << friendlyProxyError(c.err);
  }
  const Case nodes[] = {
      {DialError{&egress::ErrUnreachable, "the connection to the node went through a VPN on this computer"}.error(),
       "A VPN on this computer"},
      {base::Error(egress::ErrNodeDownloading, "x"), "still downloading"},
      {base::Error(egress::ErrNodeDownload, "x"), "could not be downloaded"},
      {base::Error(egress::ErrNodesUnsupported, "x"), "Nodes are not supported"},
      {base::Error(egress::ErrNodeCoreLacks,
                   "the component for nodes on this computer cannot carry this node: v2ray 4.34.0 lacks REALITY; "
                   "install Xray"),
       "The component for nodes on this computer cannot carry this node: v2ray 4.34.0 lacks REALITY; install Xray "
       "from the system's packages, or use another node."},
      {base::Error(egress::ErrNodeNotSetUp, "x"), "could not start"},
      {DialError{&egress::ErrLoginRejected, "the node rejected the REALITY key"}.error(),
       "The node rejected the connection — check its public key and short ID."},
      {DialError{&egress::ErrUnreachable, "x509: certificate is self-signed"}.error(), "it is self-signed"},
      {DialError{&egress::ErrUnreachable, "certificate has expired"}.error(), "check its SNI."},
      {DialError{&egress::ErrUnreachable, "TLS handshake failed"}.error(), "TLS handshake with the node"},
      {DialError{&egress::ErrUnreachable, "connection refused"}.error(), "Nothing is listening"},
      {DialError{&egress::ErrRefused, "the node closed the connection"}.error(), "The node closed the connection"},
  };
  for (const auto& c : nodes) {
    SCOPED_TRACE(c.err.message());
    EXPECT_NE(friendlyNodeError(c.err).find(c.want), std::string::npos) << friendlyNodeError(c.err);
  }
  std::string many;
  for (int i = 0; i < 30; ++i) many += "line " + std::to_string(i) + "\r\n";
  std::string one = oneLineTrim("  " + many + std::string(200, 'x'));
  EXPECT_EQ(one.find('\n'), std::string::npos);
  EXPECT_EQ(one.size(), 200u + std::string("…").size());
  EXPECT_TRUE(one.starts_with("line 0  line 1"));
  EXPECT_EQ(oneLineTrim(" short\n"), "short");
}

// Sets a variable for one test.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The outside world as tinyproxy sees it: api.example.test is a TLS stand-in serving the
// geo sources and the sites by path.
struct World {
  std::string dir = et::pki();
  std::atomic<int> whoStatus{500};
  HttpFake fake{[this](const HttpRequest& r) -> HttpResponse {
    if (r.target == "/who/") return {whoStatus.load(), R"({"ip":"203.0.113.50","success":true,"country_code":"NL"})",
                                     "application/json"};
    if (r.target == "/json")
      return {200, R"({"ip":"198.51.100.4","city":"Frankfurt","country":"DE","org":"AS3320 Telekom"})",
              "application/json"};
    if (r.target == "/v1/models") return {401, "{}"};
    if (r.target == "/") return {404, "nothing here"};
    if (r.target == "/generate_204") return {204, ""};
    return {500, "?"};
  }};
  et::Daemon tls = et::start_stunnel(dir, "api", fake.port());
  std::string base = "https://api.example.test:" + std::to_string(tls.port());
  EnvVar geo{"ZVT_NET_GEO", base + "/who/ " + base + "/json " + base + "/never"};
  EnvVar conn{"ZVT_NET_CONN", "Anthropic API|" + base + "/v1/models;claude.ai|" + base + "/;Google|" + base +
                                  "/generate_204"};
  EnvVar why{"ZVT_NET_WHY_HOST", "api.example.test:" + std::to_string(tls.port())};

  et::Daemon proxy(const et::TinyproxyOptions& extra = {}) {
    et::TinyproxyOptions o = extra;
    o.hosts_file = et::hosts_file();
    return et::start_tinyproxy(dir, o);
  }
  egress::Upstream hop(int port, std::string user = "", std::string pass = "") {
    return egress::Upstream{.Scheme = "http", .Host = "127.0.0.1", .Port = port, .User = user, .Pass = pass};
  }
};

TEST(ProxyTestRun, ThroughTinyproxyTheSecondSourceAnswersAndTheSitesAreChecked) {
  World w;
  auto proxy = w.proxy();
  auto r = testUpstream(w.hop(proxy.port()));
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.ip, "198.51.100.4");
  EXPECT_EQ(r.country, "DE");
  EXPECT_EQ(r.city, "Frankfurt");
  EXPECT_EQ(r.asn, "AS3320");
  EXPECT_EQ(r.isp, "Telekom");
  EXPECT_GE(r.latencyMs, 0);
  ASSERT_EQ(r.conn.size(), 3u);
  EXPECT_EQ(r.conn[0].name, "Anthropic API");
  EXPECT_TRUE(r.conn[0].ok);
  EXPECT_EQ(r.conn[0].status, 401);
  EXPECT_EQ(r.conn[1].status, 404);
  EXPECT_TRUE(r.conn[1].ok);
  EXPECT_EQ(r.conn[2].status, 204);
  auto seen = w.fake.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/who/");
  EXPECT_EQ(seen[0].headers["user-agent"], "curl/8");

  // A valid first source wins; one without an address counts as a failure of that source.
  w.whoStatus = 200;
  EXPECT_EQ(testUpstream(w.hop(proxy.port())).ip, "203.0.113.50");
}

// Without threads for the site checks the test still answers: each site is reported as not
// checked, and the process goes on.
TEST(ProxyTestRun, NoThreadForTheSiteChecksIsReportedPerSite) {
  World w;
  auto proxy = w.proxy();
  ASSERT_TRUE(testUpstream(w.hop(proxy.port())).ok);  // the transport's own threads are up
  protocol::ProxyTestResult r;
  {
    base::testing::BusyWorkers busy;
    base::testing::NoNewThreads limit;
    ASSERT_TRUE(limit);
    r = testUpstream(w.hop(proxy.port()));
  }
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.ip, "198.51.100.4");
  ASSERT_EQ(r.conn.size(), 3u);
  for (const auto& c : r.conn) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.err, "no thread could be started");
    EXPECT_FALSE(c.url.empty());
  }
}

TEST(ProxyTestRun, FailuresBecomeOneSentence) {
  World w;
  et::TinyproxyOptions login;
  login.user = "alice";
  login.pass = "right";
  auto guarded = w.proxy(login);
  int stopped = et::free_port();
  struct Case {
    const char* what;
    egress::Upstream up;
    std::string want;
  };
  const Case cases[] = {
      {"nothing listens", w.hop(stopped), "Nothing is listening at that address — is the proxy running, and is the port right?"},
      {"wrong login", w.hop(guarded.port(), "alice", "wrong"), std::string(kNeedsLogin)},
      {"no login", w.hop(guarded.port()), std::string(kNeedsLogin)},
      {"no address", egress::Upstream{.Scheme = "http", .Host = "", .Port = 1}, std::string(kNotAProxyAddress)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = testUpstream(c.up);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, c.want);
    EXPECT_TRUE(r.conn.empty());
  }
  EXPECT_TRUE(testUpstream(w.hop(guarded.port(), "alice", "right")).ok);
}

// ---- the request ----

struct Home {
  testutil::TempDir dir;
  std::unique_ptr<Manager> m;
  std::vector<egress::Upstream> tested;
  std::function<protocol::ProxyTestResult(const egress::Upstream&)> saved = upstreamTester();
  explicit Home(const std::string& proxies) {
    window::installBookHooks();
    testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    upstreamTester() = [this](const egress::Upstream& up) {
      tested.push_back(up);
      protocol::ProxyTestResult r;
      r.ok = true;
      r.ip = "203.0.113.1";
      return r;
    };
  }
  ~Home() { upstreamTester() = saved; }
  protocol::Outbound ask(const std::string& url) {
    protocol::Outbound got;
    TestProxy(*m, [&](const protocol::Outbound& f) { got = f; }, "r1", url);
    return got;
  }
  std::map<std::string, proxyTested> tests() {
    auto& b = proxyBookOf(*m);
    base::MutexLock l(b.mu);
    return b.tests;
  }
};

const char* kLegacyBook =
    R"({"version":1,"proxies":[{"id":"pl","scheme":"http","host":"proxy.example.test","port":3128,)"
    R"("user":"bob","pass":"stored-secret"}],"default":{"mode":"proxy","proxyId":"pl"},"legacy":"pl"})";

TEST(ProxyTestRequest, TheSingleProxySetting) {
  Home h(kLegacyBook);
  struct Case {
    const char* url;
    std::string err;
    std::string pass;  // of the hop tested; none tested when err is set
    bool cached;
  };
  const Case cases[] = {
      {"   ", "", "stored-secret", true},  // the legacy entry itself
      {"http://bob:******@proxy.example.test:3128", "", "stored-secret", true},
      {"http://bob:******@PROXY.example.test:3128", "", "stored-secret", false},  // same host, another hop
      {"http://bob:******@other.example.test:3128", std::string(kNeedsLogin), "", false},
      {"http://bob:new@proxy.example.test:3128", "", "new", false},  // a changed hop is not kept
      {"http://[bad", std::string(kNotAProxyAddress), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    h.tested.clear();
    {
      auto& b = proxyBookOf(*h.m);
      base::MutexLock l(b.mu);
      b.tests.clear();
    }
    auto f = h.ask(c.url);
    EXPECT_EQ(f.type, "proxyTest");
    EXPECT_EQ(f.reqId, "r1");
    ASSERT_TRUE(f.proxyTest);
    EXPECT_EQ(f.proxyTest->err, c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(h.tested.empty()) << "nothing is dialled";
      continue;
    }
    ASSERT_EQ(h.tested.size(), 1u);
    EXPECT_EQ(h.tested[0].Pass, c.pass);
    EXPECT_EQ(h.tests().count("pl"), c.cached ? 1u : 0u);
  }
  Home empty(R"({"version":1,"proxies":[]})");
  EXPECT_EQ(empty.ask("").proxyTest->err, kNoProxyToTest);
  EXPECT_EQ(empty.ask("http://u:******@127.0.0.1:9").proxyTest->err, kNeedsLogin);
  EXPECT_TRUE(empty.tested.empty());
}

// Every frame in the order it came: the broadcasts and the replies of one Manager.
struct Heard {
  std::mutex mu;
  std::vector<std::string> frames;
  void add(const std::string& what) {
    std::lock_guard l(mu);
    frames.push_back(what);
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(frames, {});
  }
};

TEST(ProxyTestRequest, ABookEntryIsKeptOnlyAsSaved) {
  Home h(kLegacyBook);
  Heard heard;
  auto sub = h.m->Subscribe(SendFn([&](const protocol::Outbound& f) {
    if (f.type == "proxyRoutes") heard.add("broadcast proxyRoutes" + std::string(f.proxyRoutes ? "" : " without a table"));
  }));
  heard.take();
  auto ask = [&](protocol::Inbound in) {
    in.type = "testProxyEntry";
    in.reqId = "t1";
    protocol::Outbound got;
    TestProxyEntry(*h.m, [&](const protocol::Outbound& f) {
      got = f;
      heard.add("reply " + f.type);
    }, in);
    return got;
  };

  protocol::Inbound unchanged;
  unchanged.proxyId = "pl";
  auto f = ask(unchanged);
  EXPECT_EQ(f.type, "proxyTest");
  EXPECT_EQ(f.proxyId, "pl");
  ASSERT_TRUE(f.proxyTest);
  EXPECT_TRUE(f.proxyTest->ok);
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"broadcast proxyRoutes", "reply proxyTest"}));
  EXPECT_EQ(h.tests().count("pl"), 1u);
  ASSERT_EQ(h.tested.size(), 1u);
  EXPECT_EQ(h.tested[0].Pass, "stored-secret");

  // An edited port: tested with the stored password, neither kept nor broadcast.
  {
    auto& b = proxyBookOf(*h.m);
    base::MutexLock l(b.mu);
    b.tests.clear();
  }
  protocol::Inbound edited;
  edited.proxyId = "pl";
  edited.proxyEntry = protocol::ProxyEntry{};
  edited.proxyEntry->id = "pl";
  edited.proxyEntry->scheme = "http";
  edited.proxyEntry->host = "proxy.example.test";
  edited.proxyEntry->port = 3129;
  edited.proxyEntry->user = "bob";
  f = ask(edited);
  EXPECT_EQ(f.type, "proxyTest");
  EXPECT_EQ(f.proxyId, "");
  EXPECT_EQ(heard.take(), std::vector<std::string>{"reply proxyTest"});
  EXPECT_TRUE(h.tests().empty());
  ASSERT_EQ(h.tested.size(), 2u);
  EXPECT_EQ(h.tested[1].Port, 3129);
  EXPECT_EQ(h.tested[1].Pass, "stored-secret");

  // Book errors are error frames, and nothing is tested.
  protocol::Inbound gone;
  gone.proxyId = "nope";
  f = ask(gone);
  EXPECT_EQ(f.type, "error");
  EXPECT_EQ(f.MsgKey, "这个代理已经不在了,刷新一下再选");
  edited.proxyEntry->host = "elsewhere.example.test";  // the stored password stays with its host
  f = ask(edited);
  EXPECT_EQ(f.type, "error");
  EXPECT_EQ(f.reqId, "t1");
  EXPECT_EQ(h.tested.size(), 2u);
  sub.unsubscribe();
}

TEST(ProxyTestRequest, ARealEntryThroughTinyproxy) {
  World w;
  std::optional<et::Daemon> proxy;
  proxy.emplace(w.proxy());
  Home h(R"({"version":1,"proxies":[{"id":"pt","scheme":"http","host":"127.0.0.1","port":)" +
         std::to_string(proxy->port()) + "}]}");
  upstreamTester() = h.saved;
  protocol::Inbound in;
  in.proxyId = "pt";
  protocol::Outbound got;
  TestProxyEntry(*h.m, [&](const protocol::Outbound& f) { got = f; }, in);
  ASSERT_TRUE(got.proxyTest);
  EXPECT_TRUE(got.proxyTest->ok) << got.proxyTest->err;
  EXPECT_EQ(got.proxyTest->ip, "198.51.100.4");
  EXPECT_EQ(h.tests()["pt"].result.ip, "198.51.100.4");
  // A failed test of a kept entry replaces the kept result.
  proxy.reset();
  TestProxyEntry(*h.m, [&](const protocol::Outbound& f) { got = f; }, in);
  EXPECT_EQ(got.proxyTest->err, "Nothing is listening at that address — is the proxy running, and is the port right?");
  EXPECT_FALSE(h.tests()["pt"].result.ok);
}

// A node whose core (the stand-in) rejects every connection as a REALITY key mismatch.
TEST(ProxyTestRequest, ANodeThatRejectsTheKey) {
  World w;
  testutil::TempDir home;
  const std::string binDir = home.file("bin/xray-v26.11.9");
  std::filesystem::create_directories(binDir);
  const std::string core = et::slurp(ZVT_FAKECORE);
  et::write_text(binDir + "/orvane-xray", core);
  ::chmod((binDir + "/orvane-xray").c_str(), 0755);
  et::write_text(binDir + "/fakecore-mode", "reality\n");
  auto pool = std::make_shared<egress::xrayPool>(
      egress::xrayOptions{},
      egress::xrayAssets{{egress::buildKey(), egress::xrayAsset{"Xray-linux-64.zip", et::sha("unused"), "xray", et::sha(core)}}},
      std::vector<std::string>{});
  pool->SetNodeHome(home.path());
  egress::setPoolForTest(pool);
  et::LoopServer closer([](int) {});
  Home h(R"({"version":1,"proxies":[{"id":"pn","scheme":"trojan","host":"127.0.0.1","port":)" +
         std::to_string(closer.port()) + R"(,"node":{"proto":"trojan","server":"127.0.0.1","port":)" +
         std::to_string(closer.port()) + R"(,"pass":"node-pass","net":"tcp","security":"tls"}}],)"
         R"("default":{"mode":"proxy","proxyId":"pn"}})");
  upstreamTester() = h.saved;
  auto f = h.ask("");
  ASSERT_TRUE(f.proxyTest);
  EXPECT_FALSE(f.proxyTest->ok);
  EXPECT_EQ(f.proxyTest->err, "The node rejected the connection — check its public key and short ID.");
  EXPECT_FALSE(h.tests()["pn"].result.ok) << "a failed test of the entry is kept too";
  pool->StopNodes();
  egress::setPoolForTest(nullptr);
}

// Debian's v2ray found through dpkg's records (no pins) carries a VMess node: the second v2ray
// serving the node knows api.example.test from its own hosts table. The node's test answers
// with the exit and its latency, and the account's engine tunnels through its relay, the
// packaged core and the node.
TEST(ProxyTestRequest, ANodeThroughThePackagedCore) {
  if (::access("/usr/bin/v2ray", X_OK) != 0 || !std::filesystem::exists("/var/lib/dpkg/info/v2ray.list"))
    GTEST_SKIP() << "v2ray is not installed";
  World w;
  testutil::TempDir home;
  auto pool = std::make_shared<egress::xrayPool>(egress::xrayOptions{.dpkg_dir = "/var/lib/dpkg"}, egress::xrayAssets{},
                                                 std::vector<std::string>{});
  pool->SetNodeHome(home.path());
  egress::setPoolForTest(pool);
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const int port = et::free_port();
  const std::string conf = home.file("server.json");
  // IPv4 only: the hosts entry also yields ::1, where nothing listens, and a dial that picks it
  // five times in a row fails the check.
  et::write_text(conf, fmt::format(R"({{"log":{{"loglevel":"warning"}},"dns":{{"hosts":{{"api.example.test":"127.0.0.1"}}}},)"
                                   R"("inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess","settings":)"
                                   R"({{"clients":[{{"id":"{}","alterId":0}}]}}}}],)"
                                   R"("outbounds":[{{"protocol":"freedom","settings":{{"domainStrategy":"UseIPv4"}}}}]}})",
                                   port, uuid));
  auto server = et::Daemon::start({"/usr/bin/v2ray", "-config", conf}, port, conf + ".log");
  Home h(fmt::format(R"({{"version":1,"proxies":[{{"id":"pv","scheme":"vmess","host":"127.0.0.1","port":{0},)"
                     R"("node":{{"proto":"vmess","server":"127.0.0.1","port":{0},"id":"{1}","method":"auto",)"
                     R"("net":"tcp","security":"none"}}}}],"default":{{"mode":"proxy","proxyId":"pv"}}}})",
                     port, uuid));
  upstreamTester() = h.saved;
  auto f = h.ask("");
  ASSERT_TRUE(f.proxyTest);
  EXPECT_TRUE(f.proxyTest->ok) << f.proxyTest->err;
  EXPECT_EQ(f.proxyTest->ip, "198.51.100.4");
  EXPECT_EQ(f.proxyTest->country, "DE");
  EXPECT_GE(f.proxyTest->latencyMs, 0);
  ASSERT_EQ(f.proxyTest->conn.size(), 3u);
  for (const auto& site : f.proxyTest->conn) EXPECT_TRUE(site.ok) << site.name << ": " << site.err;
  EXPECT_EQ(f.proxyTest->conn[2].status, 204);
  EXPECT_TRUE(h.tests()["pv"].result.ok);

  executor::NetRoute r = routes::netRoute(*h.m, "claude");
  ASSERT_FALSE(r.Err) << r.Err->message();
  base::ProcessSpec invocation;
  invocation.argv = {"sh", "-c",
                     "curl -s -S --max-time 20 --cacert \"$CA\" --proxytunnel -x \"$HTTPS_PROXY\" \"$URL\" 2>&1"};
  base::Environ env = r.environ();
  env.set("CA", w.dir + "/ca.pem");
  env.set("URL", w.base + "/json");
  invocation.env = env;
  auto out = base::run_process(base::Context::Background(), invocation);
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("198.51.100.4"), std::string::npos) << out->out;
  pool->StopNodes();
  egress::setPoolForTest(nullptr);
}

}  // namespace
}  // namespace zvt::window::routes
