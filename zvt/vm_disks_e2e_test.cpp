// Creating, sharing, resetting and deleting the built-in machine through the built server and
// a test client on the computer's own page, with the helper's pretend machine.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/file.hpp"
#include "server/vm/manager.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

const json::object& vmOf(const json::object& f) {
  static const json::object none;
  auto* v = f.if_contains("vm");
  return v != nullptr && v->is_object() ? v->as_object() : none;
}

TEST(VMDisksE2E, CreateShareResetAndDeleteThroughTheRequests) {
  testing::TempHome home;
  const std::string vmDir = home.state_dir() + "/vm";
  fs::create_directories(vmDir);
  testing::HttpFake guest([](const testing::HttpRequest& r) {
    if (r.target != "/zvt-ping") return testing::HttpResponse{503, "no"};
    return testing::HttpResponse{200, R"({"quorrel":true,"id":"guest"})", "application/json"};
  });
  ASSERT_TRUE(base::write_file_atomic(vmDir + "/fake-guest.json",
                                      R"({"services":{"7280":)" + std::to_string(guest.port()) + "}}", 0600));
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/guest-zvt", "guest server", 0600));
  std::string disk(2 << 20, '\0');
  disk[510] = '\x55', disk[511] = '\xaa';
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/g.img", disk, 0600));
  fs::create_directories(home.path() + "/p");

  Server s(home, "", {"ORVANE_VM_HELPER=" ORVANE_VM_FAKE, "ORVANE_VM_GUEST_ZVT=" + home.path() + "/guest-zvt"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  const json::object spec{{"cpus", 1}, {"memoryMb", 1024}, {"diskGb", 10}};
  auto ask = [&](json::object o, const std::string& id) {
    o["reqId"] = id;
    EXPECT_TRUE(c.send(o));
    auto r = c.reply(id);
    EXPECT_TRUE(r) << id;
    return r.value_or(json::object{});
  };
  // `gone`: an instance id the machine must no longer have, as a state pushed before a reset
  // may still reach the client after the reset's reply.
  auto runningAgain = [&](const std::string& gone = "") {
    return c.until([&](const json::object& o) {
      return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "running" && flag(vmOf(o), "ready") &&
             !flag(vmOf(o), "reset") && (gone.empty() || vm::loadMeta(vmDir + "/vm.json")->instanceId != gone);
    });
  };

  struct Refusal {
    json::object req;
    std::string message;
  } refusals[] = {
      {{{"type", "vmCreate"}, {"vm", json::object{{"imagePath", home.path() + "/g.img"}}}}, "missing spec"},
      {{{"type", "vmUpdate"}}, "missing spec"},
      {{{"type", "vmCreate"}, {"vm", json::object{{"spec", spec}, {"imagePath", "g.img"}}}}, "镜像文件要写完整的路径"},
      {{{"type", "vmCancel"}}, "现在没有在创建虚拟机"},
      {{{"type", "vmShare"}, {"vm", json::object{{"share", json::object{{"path", "~/p"}}}}}}, "还没有创建虚拟机"},
  };
  int n = 0;
  for (const auto& r : refusals) {
    auto got = ask(r.req, "r" + std::to_string(n++));
    EXPECT_EQ(str(got, "type"), "error") << json::serialize(r.req);
    EXPECT_EQ(str(got, "message"), r.message) << json::serialize(r.req);
  }

  auto created = ask({{"type", "vmCreate"}, {"vm", json::object{{"spec", spec}, {"imagePath", "~/g.img"}}}}, "c1");
  EXPECT_EQ(str(created, "type"), "vmState") << json::serialize(created);
  EXPECT_EQ(str(vmOf(created), "phase"), "creating");
  ASSERT_TRUE(runningAgain()) << s.log();
  auto record = vm::loadMeta(vmDir + "/vm.json");
  ASSERT_TRUE(record && record->origin);
  EXPECT_EQ(record->origin->path, home.path() + "/g.img");

  auto shared = ask({{"type", "vmShare"}, {"vm", json::object{{"share", json::object{{"path", "~/p"}, {"readOnly", true}}}}}}, "s1");
  EXPECT_EQ(str(shared, "type"), "vmState");
  EXPECT_EQ(vm::loadMeta(vmDir + "/vm.json")->share, (protocol::VMShare{home.path() + "/p", true}));
  auto whole = ask({{"type", "vmShare"}, {"vm", json::object{{"share", json::object{{"path", "~"}}}}}}, "s2");
  EXPECT_EQ(str(whole, "message"), "不能把整个 " + home.path() + " 共享进虚拟机,选里面具体的一个文件夹");

  EXPECT_EQ(str(ask({{"type", "vmDelete"}}, "d1"), "message"), "先把虚拟机关掉,再删除");

  const std::string id = record->instanceId;
  EXPECT_EQ(str(ask({{"type", "vmReset"}}, "x1"), "type"), "vmState");
  ASSERT_TRUE(runningAgain(id)) << s.log();
  EXPECT_NE(vm::loadMeta(vmDir + "/vm.json")->instanceId, id);

  ASSERT_TRUE(c.send({{"type", "vmStop"}, {"reqId", "t1"}}));
  ASSERT_TRUE(c.until([](const json::object& o) { return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "stopped"; }));
  auto deleted = ask({{"type", "vmDelete"}, {"vm", json::object{{"purgeImage", true}}}}, "d2");
  EXPECT_EQ(str(vmOf(deleted), "phase"), "none");
  EXPECT_FALSE(fs::exists(vmDir + "/vm.json"));
  EXPECT_FALSE(fs::exists(vmDir + "/disk.raw"));
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e
