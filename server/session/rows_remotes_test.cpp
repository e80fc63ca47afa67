// The host-store rows driven through sessions, as clients send them: the asker's reply, the
// broadcast to the clients that used remotes, refusals in the client's language.
#include "server/session/rows_remotes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "server/i18n/translate.hpp"
#include "server/session/manager_host.hpp"
#include "server/session/session.hpp"
#include "server/window/core/remotes.hpp"
#include "testing/fakeconn/queue_conn.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Inbound;
using protocol::Outbound;
using testing::QueueConn;

struct Client {
  std::shared_ptr<QueueConn> conn = std::make_shared<QueueConn>();
  std::shared_ptr<Session> s;
  std::thread t;

  Client(Host& host) {
    s = New(conn, host);
    t = std::thread([this] { s->Run(base::Context::Background()); });
  }
  ~Client() {
    conn->push(base::Failf("client went away"));
    t.join();
  }
  Outbound ask(Inbound in) {
    const std::string id = in.reqId;
    conn->push(in);
    auto got = conn->waitFor([&](const Outbound& f) { return f.reqId == id; }, 1);
    return got.empty() ? Outbound{} : got[0];
  }
  size_t broadcasts() {
    size_t n = 0;
    for (const auto& f : conn->written()) n += f.type == "remotes" && f.reqId.empty();
    return n;
  }
};

struct Rows : ::testing::Test {
  std::string root;
  std::shared_ptr<security::MemoryCredentials> creds = std::make_shared<security::MemoryCredentials>();
  std::unique_ptr<window::Manager> m;
  std::unique_ptr<ManagerHost> host;

  void SetUp() override {
    char tmpl[] = "/tmp/zvt-remoterows-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl)).string();
    fs::create_directories(root + "/state");
    window::ManagerOptions o;
    o.credentials = creds;
    m = window::NewManager(nullptr, "", root, root + "/state/windows.json", base::Context::Background(), o);
    registerRemoteRows(m.get());
    host = std::make_unique<ManagerHost>(*m);
  }
  void TearDown() override {
    host.reset();
    m.reset();
    fs::remove_all(root);
  }
};

Inbound req(std::string type, std::string id) {
  Inbound in;
  in.type = std::move(type);
  in.reqId = std::move(id);
  return in;
}

TEST_F(Rows, ASaveAnswersTheAskerAndRefreshesTheClientsThatUsedRemotes) {
  Client asker(*host), watcher(*host), bystander(*host);
  auto list = watcher.ask(req("remoteList", "l1"));
  ASSERT_EQ(list.type, "remotes");
  EXPECT_EQ(list.transferDir, root + "/state/transfers");

  Inbound save = req("remoteSave", "s1");
  save.remote = protocol::Remote{};
  save.remote->kind = "ssh";
  save.remote->host = "example.test";
  save.remote->password = "secret-pw";
  auto saved = asker.ask(save);
  ASSERT_EQ(saved.type, "remotes") << saved.message;
  ASSERT_EQ(saved.remotes.size(), 1u);
  EXPECT_EQ(saved.remoteId, saved.remotes[0].id);
  EXPECT_TRUE(saved.remotes[0].hasSecret);
  EXPECT_TRUE(saved.remotes[0].password.empty());
  EXPECT_EQ(creds->size(), 1u);

  EXPECT_FALSE(watcher.conn->waitFor([](const Outbound& f) { return f.type == "remotes" && f.reqId.empty(); }, 1).empty());
  EXPECT_FALSE(asker.conn->waitFor([](const Outbound& f) { return f.type == "remotes" && f.reqId.empty(); }, 1).empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bystander.broadcasts(), 0u) << "a client that never used remotes is not sent the list";

  auto del = asker.ask([&] {
    Inbound d = req("remoteDelete", "d1");
    d.remoteId = saved.remoteId;
    return d;
  }());
  EXPECT_EQ(del.type, "remotes");
  EXPECT_TRUE(del.remotes.empty());
  EXPECT_TRUE(del.remoteId.empty());
  EXPECT_EQ(creds->size(), 0u);
}

TEST_F(Rows, RefusalsComeInTheClientsLanguage) {
  Client c(*host);
  Inbound loc;
  loc.type = "setLocale";
  loc.locale = "en";
  c.conn->push(loc);
  auto none = c.ask(req("remoteSave", "s0"));
  EXPECT_EQ(none.type, "error");
  EXPECT_EQ(none.message, "This connection no longer exists");

  creds->setFailing(true);
  Inbound save = req("remoteSave", "s1");
  save.remote = protocol::Remote{};
  save.remote->kind = "ssh";
  save.remote->host = "example.test";
  save.remote->password = "pw";
  auto refused = c.ask(save);
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.message,
            "Could not save on this computer: this computer has no usable keyring, so passwords and private keys "
            "cannot be stored");
  EXPECT_FALSE(fs::exists(root + "/state/remotes.json"));

  Inbound trust = req("remoteTrust", "t1");
  trust.remoteId = "nowhere";
  trust.payload = "abc";
  EXPECT_EQ(c.ask(trust).message, "The host fingerprint is not in the right format");
  trust.payload = "";
  trust.reqId = "t2";
  EXPECT_EQ(c.ask(trust).message, "This connection no longer exists");
}

TEST_F(Rows, PhoneHostsAreListedAndPinnedIntoTheStore) {
  Client phone(*host), other(*host);
  (void)other.ask(req("remoteList", "l0"));
  Inbound hosts;
  hosts.type = "sshHosts";
  hosts.sshHosts = {{"p1", "Phone", "p1.test", 0, "me", "key"}};
  phone.conn->push(hosts);
  auto b = other.conn->waitFor([](const Outbound& f) { return f.type == "remotes" && f.reqId.empty(); }, 1);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].remotes.size(), 1u);
  EXPECT_TRUE(b[0].remotes[0].fromPhone);
  EXPECT_EQ(b[0].remotes[0].port, 22);
  EXPECT_EQ(window::PhoneSSHHostsAt(*m).first.at(0).auth, "");
  EXPECT_GT(window::PhoneSSHHostsAt(*m).second, 0);
  EXPECT_TRUE(fs::exists(root + "/state/sshhosts.json"));

  Inbound trust = req("remoteTrust", "t1");
  trust.remoteId = "p1";
  trust.payload = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  auto pinned = phone.ask(trust);
  ASSERT_EQ(pinned.type, "remotes") << pinned.message;
  EXPECT_EQ(pinned.remoteId, "p1");
  EXPECT_EQ(pinned.remotes.at(0).hostKey, trust.payload);
  EXPECT_NE(base::read_file(root + "/state/remotes.json").value_or("").find("\"fromPhone\": true"), std::string::npos);
}

TEST_F(Rows, FileRequestsGoToTheSessionsOwnHubWhichEndsWithTheSession) {
  std::string why;
  auto* sshd = testing::Sshd::Shared(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  auto relay = testing::Relay::Start(sshd->port());
  ASSERT_TRUE(relay);
  protocol::Remote r;
  r.kind = "ssh";
  r.host = "127.0.0.1";
  r.port = (*relay)->port();
  r.user = sshd->user();
  r.auth = "key";
  r.privateKey = sshd->clientKey();
  auto saved = window::RemoteStore(*m).Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string dir = root + "/files";
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_file_atomic(dir + "/x", "x", 0644));

  {
    Client c(*host);
    Inbound loc;
    loc.type = "setLocale";
    loc.locale = "en";
    c.conn->push(loc);
    Inbound list = req("fsList", "l1");
    list.remoteId = saved->id;
    auto entries = c.ask(list);
    ASSERT_EQ(entries.type, "fsEntries") << entries.message;
    EXPECT_FALSE(entries.path.empty());
    EXPECT_EQ(window::RemoteStore(*m).entry(saved->id, {})->hostKey, sshd->hostFingerprint());

    Inbound test = req("remoteTest", "t1");
    test.remoteId = saved->id;
    auto result = c.ask(test);
    EXPECT_EQ(result.type, "remoteResult");
    EXPECT_TRUE(result.ok) << result.message;

    Inbound del = req("fsDelete", "d1");
    del.remoteId = saved->id;
    del.paths = {dir + "/x", "/"};
    auto done = c.ask(del);
    EXPECT_EQ(done.type, "fsDone");
    EXPECT_EQ(done.message, i18n::T("en", "不能删最上面那一层"));
    EXPECT_FALSE(fs::exists(dir + "/x"));
    EXPECT_EQ((*relay)->open(), 1) << "one connection for the session's listing and deletion";
    EXPECT_EQ(window::remotesInUse(*m, std::chrono::system_clock::now()), 0);

    Client other(*host);
    list.reqId = "l2";
    EXPECT_EQ(other.ask(list).type, "fsEntries");
    // The listing, the test's connection of its own, and the other session's hub.
    EXPECT_EQ((*relay)->accepted(), 3);
  }
  // Both sessions ended: their hubs closed the connections.
  for (int i = 0; i < 250 && (*relay)->open() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*relay)->open(), 0);
}

TEST_F(Rows, TransfersAndTerminalsRunThroughTheSessionAndHoldBackUpdates) {
  std::string why;
  auto* sshd = testing::Sshd::Shared(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  protocol::Remote r;
  r.kind = "ssh";
  r.host = "127.0.0.1";
  r.port = sshd->port();
  r.user = sshd->user();
  r.auth = "key";
  r.privateKey = sshd->clientKey();
  auto saved = window::RemoteStore(*m).Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string dir = root + "/remote";
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_file_atomic(dir + "/x.txt", "from afar", 0644));

  Client c(*host);
  Inbound get = req("fsGet", "g1");
  get.remoteId = saved->id;
  get.path = dir + "/x.txt";
  c.conn->push(get);
  auto done = c.conn->waitFor(
      [](const Outbound& f) { return f.reqId == "g1" && f.transfer && f.transfer->state != "running"; }, 1);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].transfer->state, "done") << done[0].transfer->message;
  EXPECT_TRUE(done[0].transfer->local.starts_with(window::TransferDir(*m) + "/downloads/")) << done[0].transfer->local;
  EXPECT_EQ(base::read_file(done[0].transfer->local).value_or(""), "from afar");

  Inbound open = req("termOpen", "t1");
  open.remoteId = saved->id;
  auto opened = c.ask(open);
  ASSERT_EQ(opened.type, "termOpened") << opened.message;
  Inbound resize = req("termResize", "");
  resize.termId = opened.termId;
  resize.cols = 50;
  c.conn->push(resize);
  Inbound in = req("termInput", "");
  in.termId = opened.termId;
  in.payload = "stty size; echo hi-$((2+3))\n";
  c.conn->push(in);
  std::string out;
  for (int i = 0; i < 1500 && out.find("hi-5") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    out.clear();
    for (const auto& f : c.conn->written())
      if (f.type == "termData" && f.termId == opened.termId) out += base::base64_decode(f.data).value_or("");
  }
  EXPECT_NE(out.find("24 80"), std::string::npos) << "a size with rows 0 changes nothing: " << out;
  EXPECT_EQ(window::remotesInUse(*m, std::chrono::system_clock::now()), 1);

  Inbound close = req("termClose", "");
  close.termId = opened.termId;
  c.conn->push(close);
  for (int i = 0; i < 250 && window::remotesInUse(*m, std::chrono::system_clock::now()) > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(window::remotesInUse(*m, std::chrono::system_clock::now()), 0);
}

}  // namespace
}  // namespace zvt::session
