#include "server/session/dispatch_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "server/session/session.hpp"
#include "testing/fakeconn/queue_conn.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;

using testing::QueueConn;

class NoHost : public Host {
 public:
  Subscription Subscribe(FrameFn) override { return {[] {}, [](const std::string&) {}}; }
  std::pair<std::string, std::string> DeviceInfo() override { return {"box", "Linux"}; }
  std::vector<protocol::ICEServer> ICEServers() override { return {}; }
  Outbound DeviceInfoFrame() override { return Outbound{}; }
  Outbound GuestDeviceInfoFrame(const std::string&) override { return Outbound{}; }
  std::optional<Outbound> WindowHistoryFrame(const std::string&) override { return std::nullopt; }
  void NoteInbound(const std::string&) override {}
  void ListWindows(const ReplyFn&) override {}
  std::vector<Outbound> PendingAsks() override { return {}; }
  void Ack(const std::string&, const std::string&, int64_t) override {}
  void NoteWindowLocale(const std::string&, const std::string&) override {}
  Outbound configFrame(const std::string&) override { return Outbound{}; }
  void SetConfig(const ReplyFn&, const std::string&, const std::string&) override {}
  void SetUploadTTL(const ReplyFn&, const std::string&, int64_t) override {}
};

Inbound req(std::string type, std::string reqId, std::string path, std::string payload = "", std::string dir = "") {
  Inbound in;
  in.type = std::move(type);
  in.reqId = std::move(reqId);
  in.path = std::move(path);
  in.payload = std::move(payload);
  in.dir = std::move(dir);
  return in;
}

TEST(FileRows, RequestFieldsReachTheOperations) {
  char tmpl[] = "/tmp/zvt-rows-XXXXXX";
  const std::string root = fs::canonical(::mkdtemp(tmpl)).string();
  fs::create_directories(root + "/proj");
  ASSERT_TRUE(base::write_file_atomic(root + "/proj/a.txt", "a", 0644));
  registerFileRows(std::make_shared<window::Files>(root));

  auto conn = std::make_shared<QueueConn>();
  NoHost host;
  auto s = New(conn, host);
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  std::thread t([s, ctx = ctx] { s->Run(ctx); });

  conn->push(req("makeDir", "1", root, "made"));
  EXPECT_EQ(conn->waitType("dirList", 1).at(0).path, root + "/made");
  conn->push(req("renamePath", "2", root + "/made", "renamed"));
  conn->push(req("movePath", "3", root + "/renamed", "", root + "/proj"));
  conn->push(req("listDir", "4", root + "/proj"));
  auto lists = conn->waitType("dirList", 2);
  ASSERT_EQ(lists.at(1).entries.size(), 1u);
  EXPECT_EQ(lists[1].entries[0].name, "renamed") << "renamed, then moved into proj";

  // compressPath with only `path` set packs that one path.
  conn->push(req("compressPath", "5", root + "/proj"));
  auto files = conn->waitType("fileList", 1);
  EXPECT_EQ(files.at(0).reqId, "5");
  EXPECT_TRUE(fs::exists(root + "/proj.zip"));
  conn->push(req("extractPath", "6", root + "/proj.zip", "", ""));
  files = conn->waitType("fileList", 2);
  EXPECT_EQ(files.at(1).reqId, "6");
  EXPECT_TRUE(fs::exists(root + "/proj-1/a.txt")) << "proj exists, so the archive unpacks as proj-1";
  conn->push(req("listFiles", "7", root + "/proj-1"));
  EXPECT_EQ(conn->waitType("fileList", 3).at(2).path, root + "/proj-1");
  conn->push(req("deletePath", "8", root + "/proj-1"));
  conn->push(req("compressPath", "9", ""));
  auto errs = conn->waitType("error", 1);
  EXPECT_EQ(errs.at(0).reqId, "9");
  EXPECT_FALSE(fs::exists(root + "/proj-1"));

  conn->push(base::Failf("client went away"));
  t.join();
  cancel();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zvt::session
