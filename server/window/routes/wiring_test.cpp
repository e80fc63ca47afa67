// The server's own downloads on the default route: the proxy URL handed to tools, and the
// transport of the node core's download, through a real tinyproxy, direct, or refused.
#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/egress/test_proxies.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace et = egress::testing;

// Counts the requests that reach it.
struct countingOrigin {
  std::atomic<int> hits{0};
  et::LoopServer server{[this](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    ++hits;
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  }};
};

struct home {
  TempDir dir;
  std::unique_ptr<Manager> m;
  explicit home(const std::string& proxies) {
    installBookHooks();
    testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  }
};

// Loopback targets never go through a proxy, so the proxied download names a host that
// only the proxy (with its own hosts file) knows.
base::Result<int> fetch(const std::shared_ptr<egress::HttpTransport>& t, int port, const std::string& host = "127.0.0.1") {
  egress::HttpRequest req;
  req.url = fmt::format("http://{}:{}/core.zip", host, port);
  auto resp = ZVT_TRY(t->RoundTrip(base::Context::Background(), req));
  return resp->status;
}

TEST(DefaultRouteDownloads, FollowTheDefaultRoute) {
  std::string tmp = et::make_temp_dir();
  et::write_text(tmp + "/hosts", "127.0.0.1 localhost\n127.0.0.1 core.test\n");
  et::Daemon proxy = et::start_tinyproxy(tmp, {.user = "du", .pass = "dpw", .hosts_file = tmp + "/hosts"});
  const std::string node =
      R"({"id":"n1","scheme":"vless","host":"127.0.0.1","port":9,"node":{"proto":"vless","server":"127.0.0.1",)"
      R"("port":9,"id":"0b6a43f2-7e1f-4b7c-9f59-3b43c0b5a1a1"}})";
  const std::string viaProxy = fmt::format(
      R"({{"id":"tp","scheme":"http","host":"127.0.0.1","port":{},"user":"du","pass":"dpw"}})", proxy.port());
  struct row {
    const char* what;
    std::string def;
    std::string url;    // defaultProxyURL; "relay" for the default relay's
    bool refused;       // the download fails with the route's error, nothing sent
    bool throughProxy;  // tinyproxy saw the request
  } rows[] = {
      {"off", R"({"mode":"off"})", "", false, false},
      {"proxy", R"({"mode":"proxy","proxyId":"tp"})", fmt::format("http://du:dpw@127.0.0.1:{}", proxy.port()), false, true},
      {"missing proxy", R"({"mode":"proxy","proxyId":"gone"})", "", true, false},
      {"node", R"({"mode":"proxy","proxyId":"n1"})", "relay", false, false},
  };
  for (const auto& r : rows) {
    home h(fmt::format(R"({{"version":1,"proxies":[{},{}],"default":{}}})", viaProxy, node, r.def));
    countingOrigin origin;
    auto url = routes::defaultProxyURL(*h.m);
    if (r.refused) {
      EXPECT_FALSE(url) << r.what;
    } else if (r.url == "relay") {
      // Resolving a node route starts its core, which this build may not have; either way
      // the answer is never the node's own address.
      if (url) {
        EXPECT_TRUE(url->starts_with("http://zvt:")) << *url;
      }
    } else {
      ASSERT_TRUE(url) << r.what << ": " << url.error().message();
      EXPECT_EQ(*url, r.url) << r.what;
    }
    auto got = fetch(routes::nodeFetchTransport(*h.m), origin.server.port(), r.throughProxy ? "core.test" : "127.0.0.1");
    if (r.refused) {
      ASSERT_FALSE(got) << r.what;
      EXPECT_EQ(got.error().message(), url.error().message()) << "the route's own error";
      EXPECT_EQ(origin.hits.load(), 0);
      continue;
    }
    ASSERT_TRUE(got) << r.what << ": " << got.error().message();
    EXPECT_EQ(*got, 200) << r.what;
    EXPECT_EQ(origin.hits.load(), 1) << r.what;
  }
  // tinyproxy logs each request it forwards: only the proxy row went through it.
  std::ifstream in(fmt::format("{}/tinyproxy-{}.log", tmp, proxy.port()));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("core.zip"), std::string::npos) << log;
}

TEST(DefaultRouteDownloads, AFailingTransportSendsNothing) {
  countingOrigin origin;
  auto t = routes::failTransport(base::Error("the default proxy is missing"));
  auto got = fetch(t, origin.server.port());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the default proxy is missing");
  EXPECT_EQ(origin.hits.load(), 0);
}

}  // namespace
}  // namespace zvt::window
