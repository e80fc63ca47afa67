// Importing proxies and nodes through the built server: zvt on a temporary home whose
// default route is a real tinyproxy that resolves the subscription hosts from its own hosts
// file, the bodies served on 127.0.0.1, and a test client sending importProxyNodes.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "server/egress/test_proxies.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace et = egress::testing;

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// No #name is attached, so the import has to make up a name: host a.example.test is expected as
// "VLESS a.example.test:443".
std::string vless(const std::string& host) {
  return "vless://" + kUUID + "@" + host + ":443?security=tls&sni=" + host;
}

std::string request(const std::string& reqId, const std::string& payload) {
  return json::serialize(json::object{{"type", "importProxyNodes"}, {"reqId", reqId}, {"payload", payload}});
}

TEST(ProxyImportE2E, PasteAndSubscriptionsThroughTheBuiltServer) {
  std::string dir = et::make_temp_dir();
  std::string hosts = "127.0.0.1 localhost\n";
  // These names are known only to the proxy's hosts file, so a fetch that went round the proxy
  // would not resolve them.
  for (int i = 1; i <= 6; ++i) hosts += fmt::format("127.0.0.1 sub{}.example.test\n", i);
  et::write_text(dir + "/hosts", hosts);
  et::Daemon proxy = et::start_tinyproxy(dir, {.hosts_file = dir + "/hosts"});
  // One server plays all six subscriptions and tells them apart by the Host header. Each body is a
  // base64 list with a single node named after its host.
  zvt::testing::HttpFake origin([](const zvt::testing::HttpRequest& r) {
    std::string host = r.headers.count("host") ? r.headers.at("host") : "";
    // Cuts the port: "sub1.example.test:8080" becomes "sub1.example.test". Without a colon, find
    // gives npos and the whole name stays.
    host = host.substr(0, host.find(':'));
    return zvt::testing::HttpResponse{.body = base::base64_encode("trojan://pw@" + host + ":443#" + host + "\n")};
  });

  zvt::testing::TempHome home;
  // The suffix has to match the -instance argument below, as the server keeps its token and
  // proxies here.
  const std::string state = home.path() + "/.kiln-gate-t1";
  fs::create_directories(state);
  const std::string book = state + "/proxies.json";
  // Written before the server starts, so the proxy is its default route from the beginning.
  // Doubled braces are how fmt writes a single one.
  std::ofstream(book) << fmt::format(
      R"({{"version":1,"proxies":[{{"id":"pt","name":"tiny","scheme":"http","host":"127.0.0.1","port":{}}}],)"
      R"("default":{{"mode":"proxy","proxyId":"pt"}}}})",
      proxy.port());
  fs::permissions(book, fs::perms::owner_read | fs::perms::owner_write);

  const std::string port = zvt::testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {zvt::testing::ZvtBinary(), "-instance", "t1", "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  // No packaged core either (dpkg's records in an empty folder): the component is still to come.
  invocation.env = zvt::testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1",
                                                   "ZVT_TEST_DPKG_DIR=" + dir});
  invocation.out = invocation.err = base::Stdio::Null;
  auto proc = base::Process::start(invocation);
  ASSERT_TRUE(proc) << proc.error().message();
  // A failed ASSERT returns from the test early; this destructor still ends the server. It is
  // declared after proc and so runs while proc exists.
  struct Stop {
    base::Process& p;
    ~Stop() { ::kill(p.pid(), SIGTERM); }
  } stop{*proc};

  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  zvt::testing::TestClientOptions opts;
  // Up to 600 waits of 50 ms, about 30 seconds, for the server to write its token, which the
  // client needs to connect.
  for (int i = 0; i < 600 && opts.key.empty(); ++i) {
    opts.key = base::read_file(state + "/token").value_or("");
    if (opts.key.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(opts.key.empty());
  auto c = zvt::testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  ASSERT_TRUE(c) << c.error().message();
  // Frames with another reqId or none are read and dropped, so replies must be awaited in the
  // order they come. A failed read, such as at the deadline, gives nullopt.
  auto replyTo = [&](const std::string& id) -> std::optional<json::object> {
    for (;;) {
      auto f = (*c)->ReadFrame(ctx);
      if (!f) return std::nullopt;
      boost::system::error_code ec;
      auto v = json::parse(*f, ec);
      if (!ec && v.is_object() && v.as_object().contains("reqId") && v.at("reqId").as_string() == id) return v.as_object();
    }
  };

  // One byte over 1 MiB is refused before anything is fetched.
  std::string text = vless("a.example.test") + " " + vless("b.example.test") + " " + vless("c.example.test") + "\n";
  for (int i = 1; i <= 6; ++i) text += fmt::format("http://sub{}.example.test:{}/s\n", i, origin.port());
  std::string big = text;
  // Pads with spaces to 1048577 bytes; the links stay intact at the front, so only the size can be
  // the reason for the refusal.
  big.resize((size_t{1} << 20) + 1, ' ');
  ASSERT_TRUE((*c)->Send(ctx, request("big", big)));
  auto refused = replyTo("big");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("type").as_string(), "error");
  EXPECT_EQ(refused->at("message").as_string(), "粘贴的内容太长了(最多 1MB)");
  EXPECT_TRUE(origin.requests().empty());

  // Exactly 1 MiB is read: three links on one line, five subscriptions fetched, the sixth listed.
  big.resize(size_t{1} << 20);
  // The same text less one trailing space, 1048576 bytes, now passes.
  ASSERT_TRUE((*c)->Send(ctx, request("ok", big)));
  auto done = replyTo("ok");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->at("type").as_string(), "proxyImported") << json::serialize(*done);
  const auto& rep = done->at("proxyImport").as_object();
  std::vector<std::string> names;
  for (const auto& a : rep.at("added").as_array()) names.emplace_back(a.at("name").as_string());
  // Pasted links come first and subscription nodes after them, each group in the order of the
  // text: 3 + 5 = 8 names.
  EXPECT_EQ(names, (std::vector<std::string>{"VLESS a.example.test:443", "VLESS b.example.test:443",
                                             "VLESS c.example.test:443", "sub1.example.test", "sub2.example.test",
                                             "sub3.example.test", "sub4.example.test", "sub5.example.test"}));
  EXPECT_EQ(rep.at("subsOk").as_int64(), 5);
  // The sixth is reported as failed although its host would have answered; the count of five
  // requests below shows that it was never asked.
  EXPECT_EQ(json::serialize(rep.at("subsFail")), R"(["sub6.example.test"])");
  EXPECT_TRUE(rep.at("fetching").as_bool());
  ASSERT_EQ(origin.requests().size(), 5u);
  // Every fetch has to carry this fixed user agent; at() throws if the header is missing.
  for (const auto& r : origin.requests()) EXPECT_EQ(r.headers.at("user-agent"), "Orvane");
  auto saved = base::read_file(book);
  ASSERT_TRUE(saved);
  // Checks the file rather than the reply: the node of the last subscription fetched has to be on
  // disk as well.
  EXPECT_NE(saved->find("sub5.example.test"), std::string::npos);
  (void)(*c)->Close();
}

}  // namespace
}  // namespace zvt::cli
