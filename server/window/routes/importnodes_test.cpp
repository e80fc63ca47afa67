// Subscription fetches through the default route: a real tinyproxy that resolves the test's
// names from its own hosts file, and direct fetches run in a namespace of their own.
#include "server/window/routes/importnodes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "base/base64.hpp"
#include "base/strings.hpp"
#include "server/egress/nodeimport/importer.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/resolve.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace et = egress::testing;
using routes::fetchSubscription;

struct Home {
  TempDir dir;
  std::unique_ptr<Manager> m;
  explicit Home(const std::string& proxies = "") {
    installBookHooks();
    if (!proxies.empty()) testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  }
};

std::string viaProxy(int port) {
  return fmt::format(R"({{"version":1,"proxies":[{{"id":"pt","scheme":"http","host":"127.0.0.1","port":{}}}],)"
                     R"("default":{{"mode":"proxy","proxyId":"pt"}}}})",
                     port);
}

// What a fetch gave: the body, or "error: " and the message; "(fetch error)" marks the
// sentinel failure.
std::string fetched(Manager& m, const std::string& url) {
  auto r = fetchSubscription(m, url);
  if (r) return *r;
  return (r.error().is(routes::ErrSubscriptionFetch) ? "(fetch error) " : "error: ") + r.error().message();
}

testing::HttpResponse redirect(const std::string& to) {
  return {.status = 302, .body = "", .headers = {{"Location", to}}};
}

TEST(Subscriptions, ThroughTinyproxy) {
  std::string dir = et::make_temp_dir();
  et::write_text(dir + "/hosts", "127.0.0.1 localhost\n127.0.0.1 sub.example.test\n");
  et::Daemon proxy = et::start_tinyproxy(dir, {.hosts_file = dir + "/hosts"});
  int port = 0;
  testing::HttpFake origin([&port](const testing::HttpRequest& r) -> testing::HttpResponse {
    if (r.target == "/s") return {.body = "trojan://pw@t.example.test:443#T\n"};
    if (r.target == "/r1") return redirect("/r2");
    if (r.target == "/r2") return redirect(fmt::format("http://sub.example.test:{}/s", port));
    if (r.target == "/r0") return redirect("/r1");
    if (r.target == "/home") return redirect(fmt::format("http://127.0.0.1:{}/s", port));
    if (r.target == "/ftp") return redirect("ftp://sub.example.test/s");
    if (r.target == "/exact") return {.body = std::string(routes::kSubscriptionMax, 'a')};
    if (r.target == "/big") return {.body = std::string(routes::kSubscriptionMax + 1, 'a')};
    return {.status = 404, .body = "no"};
  });
  port = origin.port();
  Home h(viaProxy(proxy.port()));
  auto at = [&](const std::string& path) { return fmt::format("http://sub.example.test:{}{}", port, path); };

  EXPECT_EQ(fetched(*h.m, at("/s")), "trojan://pw@t.example.test:443#T\n");
  EXPECT_EQ(fetched(*h.m, at("/r1")), "trojan://pw@t.example.test:443#T\n") << "two redirects are followed";
  EXPECT_EQ(fetched(*h.m, at("/exact")).size(), routes::kSubscriptionMax);
  const size_t before = origin.requests().size();
  EXPECT_EQ(before, 5u);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.headers.at("user-agent"), "Orvane") << r.target;

  struct Case {
    std::string url, want;
    size_t requests;  // how many reach the origin
  };
  const Case cases[] = {
      {at("/r0"), "(fetch error) subscription could not be fetched", 3},
      {at("/home"), "(fetch error) subscription could not be fetched", 1},
      {at("/ftp"), "(fetch error) subscription could not be fetched", 1},
      {at("/big"), "(fetch error) subscription could not be fetched", 1},
      {at("/gone"), "(fetch error) subscription could not be fetched: HTTP 404", 1},
      {fmt::format("http://localhost:{}/s", port), "(fetch error) subscription could not be fetched", 0},
      {fmt::format("http://127.0.0.1:{}/s", port), "(fetch error) subscription could not be fetched", 0},
      {fmt::format("http://[::1]:{}/s", port), "(fetch error) subscription could not be fetched", 0},
      {"ftp://sub.example.test/s", "(fetch error) subscription could not be fetched", 0},
      {"not a url", "(fetch error) subscription could not be fetched", 0},
  };
  size_t seen = before;
  for (const auto& c : cases) {
    EXPECT_EQ(fetched(*h.m, c.url), c.want) << c.url;
    EXPECT_EQ(origin.requests().size(), seen + c.requests) << c.url;
    seen = origin.requests().size();
  }

  // A default route that cannot be followed is the answer; nothing goes out directly.
  Home broken(R"({"version":1,"proxies":[],"default":{"mode":"proxy","proxyId":"gone"}})");
  auto r = fetchSubscription(*broken.m, at("/s"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(routes::ErrSubscriptionFetch)) << r.error().message();
  EXPECT_EQ(origin.requests().size(), seen);
}

TEST(Subscriptions, SubHostAndKind) {
  EXPECT_EQ(routes::subHost("https://sub.example.test:8443/s?x=1"), "sub.example.test");
  EXPECT_EQ(routes::subHost("http://[2001:db8::1]:80/s"), "2001:db8::1");
  EXPECT_EQ(routes::subHost("http:///s"), "?");
  EXPECT_EQ(routes::subHost("%zz"), "?");
  EXPECT_EQ(routes::proxyKindText(proxyRec{.scheme = "socks5"}), "SOCKS5");
  EXPECT_EQ(routes::proxyKindText(proxyRec{.scheme = "vless", .node = {.Proto = "vless", .Net = "ws", .Security = "tls"}}),
            "VLESS \u00B7 WS \u00B7 TLS");
}

// ---- the import request ----

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string vless(const std::string& host, const std::string& name = "") {
  return "vless://" + kUUID + "@" + host + ":443?security=tls&sni=" + host + (name.empty() ? "" : "#" + name);
}

// Counts the "proxyRoutes" frames every client gets while it lives.
struct Broadcasts {
  std::mutex mu;
  int count = 0;
  Subscription sub;
  explicit Broadcasts(Manager& m) {
    sub = m.Subscribe(SendFn([this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      if (f.type == "proxyRoutes") ++count;
    }));
  }
  ~Broadcasts() { sub.unsubscribe(); }
  int n() {
    std::lock_guard l(mu);
    return count;
  }
};

protocol::Outbound importText(Manager& m, const std::string& text) {
  std::vector<protocol::Outbound> got;
  protocol::Inbound in;
  in.type = "importProxyNodes";
  in.reqId = "r1";
  in.payload = text;
  routes::ImportProxyNodes(m, [&got](const protocol::Outbound& f) { got.push_back(f); }, in);
  EXPECT_EQ(got.size(), 1u) << "one reply";
  return got.empty() ? protocol::Outbound{} : got.front();
}

std::vector<std::string> addedOf(const protocol::Outbound& f) {
  std::vector<std::string> out;
  if (!f.proxyImport || !f.proxyImport->added) return out;
  for (const auto& a : *f.proxyImport->added) out.push_back(a.name + "|" + a.kind);
  return out;
}

std::vector<std::string> skippedOf(const protocol::Outbound& f) {
  std::vector<std::string> out;
  if (!f.proxyImport) return out;
  for (const auto& s : f.proxyImport->skipped) out.push_back(s.name + "/" + s.kind + "/" + s.what);
  return out;
}

TEST(ImportNodes, PasteAndSubscriptionsThroughTinyproxy) {
  std::string dir = et::make_temp_dir();
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 1; i <= 6; ++i) hosts += fmt::format("127.0.0.1 sub{}.example.test\n", i);
  et::write_text(dir + "/hosts", hosts);
  et::Daemon proxy = et::start_tinyproxy(dir, {.hosts_file = dir + "/hosts"});
  testing::HttpFake origin([](const testing::HttpRequest& r) -> testing::HttpResponse {
    if (r.target == "/fail") return {.status = 500, .body = "no"};
    // Each body names the host it came from, base64 as subscriptions are.
    std::string host = r.headers.count("host") ? r.headers.at("host") : "";
    host = host.substr(0, host.find(':'));
    return {.body = base::base64_encode("trojan://pw@" + host + ":443?allowInsecure=1#" + host + "\n")};
  });
  Home h(viaProxy(proxy.port()));
  Broadcasts casts(*h.m);
  const int p = origin.port();
  std::string text = vless("a.example.test") + " " + vless("b.example.test") + " " + vless("c.example.test") + "\n";
  for (int i = 1; i <= 6; ++i) text += fmt::format("http://sub{}.example.test:{}/{}\n", i, p, i == 4 ? "fail" : "s");
  text += "  proxies:  \n";
  auto f = importText(*h.m, text);
  // The Clash line refuses the whole paste; its subscriptions are not read either.
  ASSERT_EQ(f.type, "proxyImported");
  EXPECT_EQ(skippedOf(f), (std::vector<std::string>{"Clash/clash/"}));
  EXPECT_TRUE(addedOf(f).empty());
  EXPECT_TRUE(f.proxyImport->added.has_value()) << "always present";
  EXPECT_EQ(casts.n(), 0);
  EXPECT_TRUE(origin.requests().empty());

  text.resize(text.find("  proxies:"));
  f = importText(*h.m, text);
  ASSERT_EQ(f.type, "proxyImported");
  const std::string vk = "VLESS \u00B7 TLS", tk = "Trojan";
  EXPECT_EQ(addedOf(f), (std::vector<std::string>{"VLESS a.example.test:443|" + vk, "VLESS b.example.test:443|" + vk,
                                                  "VLESS c.example.test:443|" + vk, "sub1.example.test|" + tk,
                                                  "sub2.example.test|" + tk, "sub3.example.test|" + tk,
                                                  "sub5.example.test|" + tk}));
  EXPECT_EQ(f.proxyImport->subsOk, 4);
  EXPECT_EQ(f.proxyImport->subsFail, (std::vector<std::string>{"sub4.example.test", "sub6.example.test"}));
  EXPECT_EQ(f.proxyImport->insecure, 4);
  EXPECT_TRUE(f.proxyImport->fetching) << "the node component is not ready in a test";
  EXPECT_EQ(casts.n(), 1);
  ASSERT_EQ(origin.requests().size(), 5u);
  for (const auto& r : origin.requests()) EXPECT_EQ(r.headers.at("user-agent"), "Orvane");
  {
    base::MutexLock l(proxyBookOf(*h.m).mu);
    EXPECT_EQ(proxyBookOf(*h.m).data.proxies.size(), 8u);
  }

  // The same paste again: nothing new, so no save and no broadcast.
  const std::string before = et::slurp(h.dir.file("proxies.json"));
  f = importText(*h.m, text);
  ASSERT_EQ(f.type, "proxyImported");
  EXPECT_TRUE(addedOf(f).empty());
  EXPECT_EQ(skippedOf(f).front(), "VLESS a.example.test:443/have/");
  EXPECT_EQ(skippedOf(f).size(), 7u);
  EXPECT_FALSE(f.proxyImport->fetching);
  EXPECT_EQ(casts.n(), 1);
  EXPECT_EQ(et::slurp(h.dir.file("proxies.json")), before);
}

TEST(ImportNodes, BookLimitsAndNames) {
  std::string entries;
  for (int i = 0; i < 299; ++i) {
    entries += fmt::format(R"({}{{"id":"p{}","name":"n","scheme":"http","host":"10.0.0.1","port":{}}})", i ? "," : "", i,
                           1000 + i);
  }
  Home h(R"({"version":1,"proxies":[)" + entries + R"(],"default":{"mode":"off"}})");
  std::optional<Broadcasts> casts;
  casts.emplace(*h.m);
  std::string long_name(70, 'x');
  auto f = importText(*h.m, vless("a.example.test", long_name) + "\n" + vless("b.example.test") + "\n" +
                                "http://10.0.0.1:1000\nsocks5://10.0.0.9:1080#S\n");
  ASSERT_EQ(f.type, "proxyImported");
  EXPECT_EQ(addedOf(f), (std::vector<std::string>{std::string(39, 'x') + "\u2026|VLESS \u00B7 TLS"}));
  EXPECT_EQ(skippedOf(f), (std::vector<std::string>{"VLESS b.example.test:443/limit/",
                                                    "http://10.0.0.1:1000/have/", "S/limit/"}));
  EXPECT_EQ(casts->n(), 1);
  {
    base::MutexLock l(proxyBookOf(*h.m).mu);
    ASSERT_EQ(proxyBookOf(*h.m).data.proxies.size(), 300u);
    EXPECT_EQ(proxyBookOf(*h.m).data.proxies.back().node.Server, "a.example.test");
  }
  // The importer cut the name to 60 and "…" first; the book keeps 39 and "…". A node read
  // back from the saved file is still the same hop.
  casts.reset();
  h.m.reset();
  h.m = NewManager(nullptr, "", h.dir.path(), h.dir.file("windows.json"), base::Context::Background());
  EXPECT_EQ(skippedOf(importText(*h.m, vless("a.example.test", long_name))).front(),
            std::string(60, 'x') + "\u2026/have/");
}

TEST(ImportNodes, RefusalsAndRollback) {
  {
    Home h;
    auto f = importText(*h.m, std::string(routes::kImportTextMax + 1, ' '));
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.message, "粘贴的内容太长了(最多 1MB)");
    std::string exact = "socks5://10.0.0.9:1080";
    exact.resize(routes::kImportTextMax, ' ');
    f = importText(*h.m, exact);
    ASSERT_EQ(f.type, "proxyImported");
    EXPECT_EQ(addedOf(f), (std::vector<std::string>{"socks5://10.0.0.9:1080|SOCKS5"}));
    EXPECT_FALSE(f.proxyImport->fetching) << "plain proxies need no node component";
  }
  {
    // A save that fails puts the book back and reports nothing.
    Home h;
    std::filesystem::create_directory(h.dir.file("proxies.json.tmp"));
    Broadcasts casts(*h.m);
    auto f = importText(*h.m, "socks5://10.0.0.9:1080");
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.message, "代理设置存不下来,检查一下磁盘");
    EXPECT_FALSE(f.proxyImport);
    EXPECT_EQ(casts.n(), 0);
    base::MutexLock l(proxyBookOf(*h.m).mu);
    EXPECT_TRUE(proxyBookOf(*h.m).data.proxies.empty());
  }
  {
    // A book that cannot be read refuses the import.
    std::string dir = et::make_temp_dir();
    et::write_text(dir + "/hosts", "127.0.0.1 localhost sub.example.test\n");
    et::Daemon proxy = et::start_tinyproxy(dir, {.hosts_file = dir + "/hosts"});
    testing::HttpFake origin([](const testing::HttpRequest&) { return testing::HttpResponse{.body = "x"}; });
    Home h(viaProxy(proxy.port()));
    testutil::writeText(h.dir.file("proxies.json"), "{broken", 0600);
    testutil::writeText(h.dir.file("proxies.json.bak"), "{broken", 0600);
    h.m.reset();
    h.m = NewManager(nullptr, "", h.dir.path(), h.dir.file("windows.json"), base::Context::Background());
    auto f = importText(*h.m, fmt::format("http://sub.example.test:{}/s", origin.port()));
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.message, "代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次");
    EXPECT_FALSE(f.proxyImport);
    // The fetch is tried first, but a broken book gives no default route, so nothing goes out.
    EXPECT_TRUE(origin.requests().empty());
  }
}

// Text that is no list at all, pasted and from five subscriptions through a real proxy,
// gives a reply naming at most kMaxSkips entries.
TEST(ImportNodes, SkipsAreCappedInTheReply) {
  std::string dir = et::make_temp_dir();
  std::string hosts = "127.0.0.1 localhost\n";
  for (int i = 1; i <= 5; ++i) hosts += fmt::format("127.0.0.1 prose{}.example.test\n", i);
  et::write_text(dir + "/hosts", hosts);
  et::Daemon proxy = et::start_tinyproxy(dir, {.hosts_file = dir + "/hosts"});
  std::string prose;
  for (int i = 0; i < 4000; ++i) prose += "words of a page line " + std::to_string(i) + "\n";
  testing::HttpFake origin([&prose](const testing::HttpRequest&) { return testing::HttpResponse{.body = prose}; });
  Home h(viaProxy(proxy.port()));
  std::string text = prose.substr(0, 64 << 10) + "\n" + vless("a.example.test") + "\n";
  for (int i = 1; i <= 5; ++i) text += fmt::format("http://prose{}.example.test:{}/s\n", i, origin.port());
  auto f = importText(*h.m, text);
  ASSERT_EQ(f.type, "proxyImported");
  EXPECT_EQ(f.proxyImport->subsOk, 5);
  EXPECT_EQ(addedOf(f).size(), 1u);
  EXPECT_EQ(f.proxyImport->skipped.size(), egress::nodeimport::kMaxSkips);
  for (const auto& sk : f.proxyImport->skipped) EXPECT_LE(base::rune_count(sk.name), 61u);
}

// A book its reader would refuse is never written: an import that would make it so is
// refused whole, and the book reads back after a restart.
TEST(ImportNodes, AnImportTheBookCannotHoldIsRefusedWhole) {
  // One entry whose password brings the file to just under the reader's bound.
  proxyData d;
  d.proxies.push_back(proxyRec{.id = "pbig", .name = "big", .scheme = "http", .host = "10.0.0.1", .port = 3128,
                               .user = "u", .pass = ""});
  const size_t bare = encodeProxyData(d).size();
  d.proxies[0].pass.assign(kProxyFileMax - 200 - bare, 'p');
  const std::string book = encodeProxyData(d);
  ASSERT_LE(book.size(), kProxyFileMax);
  Home h(book);
  {
    base::MutexLock l(proxyBookOf(*h.m).mu);
    ASSERT_FALSE(proxyBookOf(*h.m).broken);
    ASSERT_EQ(proxyBookOf(*h.m).data.proxies.size(), 1u);
  }
  const std::string before = et::slurp(h.dir.file("proxies.json"));
  ASSERT_LE(before.size(), kProxyFileMax);
  std::optional<Broadcasts> casts;
  casts.emplace(*h.m);
  auto f = importText(*h.m, vless("a.example.test") + "\n" + vless("b.example.test") + "\n");
  EXPECT_EQ(f.type, "error");
  EXPECT_EQ(f.message, "导入的节点太多太长,代理设置存不下了,这次什么都没有导入");
  EXPECT_EQ(casts->n(), 0);
  casts.reset();
  {
    base::MutexLock l(proxyBookOf(*h.m).mu);
    EXPECT_EQ(proxyBookOf(*h.m).data.proxies.size(), 1u);
  }
  EXPECT_TRUE(et::slurp(h.dir.file("proxies.json")) == before) << "the saved book changed";
  h.m.reset();
  h.m = NewManager(nullptr, "", h.dir.path(), h.dir.file("windows.json"), base::Context::Background());
  base::MutexLock l(proxyBookOf(*h.m).mu);
  EXPECT_FALSE(proxyBookOf(*h.m).broken);
  EXPECT_EQ(proxyBookOf(*h.m).data.proxies.size(), 1u);
}

// The direct case runs this binary again in user, mount and network namespaces of its own:
// /etc/hosts there maps loop.example.test to 127.0.0.1 and pub.example.test to an address
// on the namespace's own loopback device that is not a loopback address.
constexpr const char* kInner = "ZVT_SUBSCRIPTION_INNER";
constexpr const char* kPublic = "10.99.0.1";

// A one-connection-at-a-time HTTP server on kPublic: "/s" gives "ok", "/r" redirects to loop.
class PublicOrigin {
 public:
  explicit PublicOrigin(int loop_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPublic, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, loop_port] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        std::string reply = head.starts_with("GET /s ")
                                ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                                : fmt::format("HTTP/1.1 302 Found\r\nLocation: http://loop.example.test:{}/s\r\n"
                                              "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                              loop_port);
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~PublicOrigin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(Subscriptions, DirectResolvesBeforeItConnects) {
  if (std::getenv(kInner) != nullptr) {
    testing::HttpFake loop([](const testing::HttpRequest&) { return testing::HttpResponse{.body = "reached"}; });
    PublicOrigin pub(loop.port());
    ASSERT_NE(pub.port(), 0);
    Home h;  // no book: the default route is off, fetches go direct
    const std::string refused = "(fetch error) subscription could not be fetched";
    EXPECT_EQ(fetched(*h.m, fmt::format("http://pub.example.test:{}/s", pub.port())), "ok");
    EXPECT_EQ(fetched(*h.m, fmt::format("http://loop.example.test:{}/s", loop.port())), refused);
    EXPECT_EQ(fetched(*h.m, fmt::format("http://localhost:{}/s", loop.port())), refused);
    EXPECT_EQ(fetched(*h.m, fmt::format("http://pub.example.test:{}/r", pub.port())), refused);
    EXPECT_EQ(fetched(*h.m, fmt::format("http://zero.example.test:{}/s", loop.port())), refused);
    EXPECT_TRUE(loop.requests().empty());
    return;
  }
  std::string dir = et::make_temp_dir();
  et::write_text(dir + "/hosts", fmt::format("127.0.0.1 localhost loop.example.test\n{} pub.example.test\n"
                                             "0.0.0.0 zero.example.test\n",
                                             kPublic));
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string cmd = fmt::format(
      "{}=1 unshare -rmn sh -c \"ip link set lo up && ip addr add {}/32 dev lo && mount --bind '{}/hosts' /etc/hosts && "
      "exec '{}' --gtest_filter=Subscriptions.DirectResolvesBeforeItConnects\" > '{}/inner.log' 2>&1",
      kInner, kPublic, dir, self, dir);
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << et::slurp(dir + "/inner.log");
}

}  // namespace
}  // namespace zvt::window
