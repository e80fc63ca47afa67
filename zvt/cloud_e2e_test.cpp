// Cloud servers as the desktop app's page uses them: the built zvt (instance "t1") on a
// temporary home with its cloud calls pointed at the vendor's stand-in on 127.0.0.1, a real
// Secret Service on a private session bus, and a test client on the local page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/keyring/keyring.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/tcfake/tc_fake.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kKeyId = "AKID0123456789ABCDEF";
constexpr const char* kSecret = "legacy-secret-0123";
constexpr const char* kNewSecret = "second-secret-4567";

json::object reply(const json::value& response) {
  return json::object{{"body", json::serialize(json::object{{"Response", response}})}};
}

bool fileHolds(const fs::path& root, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto text = base::read_file(it->path().string());
    if (text && text->find(needle) != std::string::npos) return true;
  }
  return false;
}

class Frames {
 public:
  Frames(testing::TestClient* c, const base::Context& ctx) : c_(c), ctx_(ctx) {}
  // The next frame for which pick holds; none when the connection or the time ends.
  std::optional<json::object> until(const std::function<bool(const json::object&)>& pick) {
    for (;;) {
      auto f = c_->ReadFrame(ctx_);
      if (!f) return std::nullopt;
      boost::system::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      if (pick(v.as_object())) return v.as_object();
    }
  }
  std::optional<json::object> reqId(const std::string& id) {
    return until([&](const json::object& o) { return o.contains("reqId") && o.at("reqId").as_string() == id; });
  }

 private:
  testing::TestClient* c_;
  base::Context ctx_;
};

TEST(CloudE2E, KeyringSaveListAndStopThroughTheBuiltServer) {
  testing::TempHome home;
  char tmpl[] = "/tmp/zvt-cloudring-XXXXXX";
  const std::string ringHome = ::mkdtemp(tmpl);
  auto ring = testing::PrivateKeyring::Start(ringHome);
  ASSERT_TRUE(ring) << ring.error().message();
  auto fake = testing::TcFake::Start(kKeyId, kSecret);
  ASSERT_TRUE(fake) << fake.error().message();

  // A file from before the keyring: its secret still in the clear.
  const std::string state = home.path() + "/.kiln-gate-t1";
  fs::create_directories(state);
  const std::string cloudJson = state + "/cloud.json";
  std::ofstream(cloudJson) << R"({"accounts":{"tencent":{"secretId":")" << kKeyId << R"(","secretKey":")" << kSecret
                           << R"(","addedAt":7}}})";
  ::chmod(cloudJson.c_str(), 0600);

  json::array regions{json::object{{"Region", "ap-a"}, {"RegionName", "A"}}};
  auto listing = [](const char* st) {
    return reply(json::object{{"TotalCount", 1},
                              {"InstanceSet", json::array{json::object{{"InstanceId", "ins-{service}"}, {"InstanceState", st}}}}});
  };
  json::array rules{
      json::object{{"action", "DescribeRegions"}, {"replies", json::array{reply(json::object{{"RegionSet", regions}})}}},
      json::object{{"action", "StopInstances"}, {"replies", json::array{reply(json::object{})}}},
      json::object{{"action", "DescribeInstances"},
                   {"replies", json::array{listing("RUNNING"), listing("RUNNING"), listing("RUNNING"), listing("STOPPING"),
                                           listing("STOPPED")}}},
  };
  ASSERT_TRUE((*fake)->SetRules(json::serialize(rules)));

  const std::string port = testing::FreePort();
  std::vector<std::string> env = {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "ZVT_CLOUD_TEST_ENDPOINT=" + (*fake)->url()};
  for (auto& e : (*ring)->env()) env.push_back(e);
  base::ProcessSpec invocation;
  invocation.argv = {testing::ZvtBinary(), "-instance", "t1", "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  invocation.env = testing::ZvtEnviron(home, env);
  invocation.out = invocation.err = base::Stdio::Null;
  auto proc = base::Process::start(invocation);
  ASSERT_TRUE(proc) << proc.error().message();
  struct Stop {
    base::Process& p;
    ~Stop() { ::kill(p.pid(), SIGTERM); }
  } stop{*proc};

  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  testing::TestClientOptions opts;
  for (int i = 0; i < 600 && opts.key.empty(); ++i) {
    opts.key = base::read_file(state + "/token").value_or("");
    if (opts.key.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(opts.key.empty());
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  ASSERT_TRUE(c) << c.error().message();
  Frames frames(c->get(), ctx);
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"setLocale","locale":"en"})"));

  // At start the clear secret moved into the keyring and out of the file.
  auto text = base::read_file(cloudJson);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secretKey"), std::string::npos) << *text;
  EXPECT_NE((*ring)->secretTool({"search", "--all", "zvt-kind", "cloud"}).find(kSecret), std::string::npos);

  // The listing works with it, every call signed with the pair the stand-in knows.
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"cloudServerList","reqId":"l1"})"));
  auto done = frames.until([](const json::object& o) {
    return o.contains("reqId") && o.at("reqId").as_string() == "l1" && o.contains("cloudScan") &&
           o.at("cloudScan").as_object().contains("finished");
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("cloudScan").at("done").as_int64(), 2);
  EXPECT_TRUE(done->at("cloudScan").as_object().contains("at"));
  auto log = json::parse((*fake)->Log().value_or("{}"));
  ASSERT_TRUE(log.as_object().contains("requests"));
  for (const auto& r : log.at("requests").as_array()) EXPECT_TRUE(r.at("verified").as_bool()) << r;

  // Stop: the result, then pushes without reqId until it reads STOPPED.
  ASSERT_TRUE((*c)->Send(
      ctx, R"({"type":"cloudServerPower","reqId":"p1","cloud":{"product":"cvm","region":"ap-a","instanceId":"ins-cvm","op":"stop"}})"));
  // The follow-up runs as a task of its own, so its first push may come before the result.
  std::vector<std::string> states;
  auto note = [&](const json::object& o) {
    if (o.at("type").as_string() != "cloudServers" || o.contains("reqId")) return;
    for (const auto& s : o.at("cloudScan").at("servers").as_array())
      if (s.at("id").as_string() == "ins-cvm") states.push_back(std::string(s.at("state").as_string()));
  };
  auto result = frames.until([&](const json::object& o) {
    note(o);
    return o.contains("reqId") && o.at("reqId").as_string() == "p1";
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->at("type").as_string(), "cloudResult");
  EXPECT_TRUE(result->at("ok").as_bool());
  if (states.empty() || states.back() != "STOPPED") {
    ASSERT_TRUE(frames.until([&](const json::object& o) {
      note(o);
      return !states.empty() && states.back() == "STOPPED";
    })) << "pushes so far: " << states.size();
  }
  EXPECT_EQ(states, (std::vector<std::string>{"RUNNING", "STOPPING", "STOPPED"}));

  // A new pair, spaces around the id: saved trimmed, the secret only in the keyring.
  ASSERT_TRUE((*c)->Send(ctx, std::string(R"({"type":"cloudAccountSave","reqId":"s1","cloud":{"secretId":"  )") + kKeyId +
                                  R"(  ","secretKey":")" + kNewSecret + R"("}})"));
  auto saved = frames.reqId("s1");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->at("type").as_string(), "cloudAccounts") << json::serialize(*saved);
  EXPECT_EQ(saved->at("cloudAccounts").at(0).at("keyId").as_string(), "AKID0123…CDEF");
  text = base::read_file(cloudJson);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"accounts\": {\n    \"tencent\": {\n      \"secretId\": \"AKID0123456789ABCDEF\",\n"))
      << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(cloudJson.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileHolds(home.path(), kNewSecret)) << "the secret is nowhere under HOME";
  EXPECT_FALSE(fileHolds(home.path(), kSecret));
  std::string items = (*ring)->secretTool({"search", "--all", "zvt-kind", "cloud"});
  EXPECT_NE(items.find(kNewSecret), std::string::npos);
  EXPECT_EQ(items.find("zvt-id", items.find("zvt-id") + 1), std::string::npos) << "one item:\n" << items;

  // Delete: no account, no item.
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"cloudAccountDelete","reqId":"d1"})"));
  auto gone = frames.reqId("d1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->at("cloudAccounts").as_array().empty());
  EXPECT_EQ((*ring)->secretTool({"search", "--all", "zvt-kind", "cloud"}).find("zvt-id"), std::string::npos);
  ASSERT_TRUE((*c)->Send(ctx, R"({"type":"cloudServerList","reqId":"l2"})"));
  auto none = frames.reqId("l2");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("type").as_string(), "error");
  EXPECT_EQ(none->at("message").as_string(), "No cloud API key has been added yet");

  (void)(*c)->Close();
  std::error_code ec;
  fs::remove_all(ringHome, ec);
}

}  // namespace
}  // namespace zvt::cli
