// SSH remotes through the built server and a sealed client, against a real sshd on loopback
// behind a counting relay: pin on first use, browsing and changes, one connection shared by
// a session's requests, and failures in the client's words.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/file.hpp"
#include "testing/keyring/keyring.hpp"
#include "testing/sshd/sshd.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

// The built server on a temporary home with a private keyring, one client, and a remote that
// logs in to `sshd` with its key through a relay of its own.
struct Stage {
  // Members are destroyed in reverse order: the client goes before the server, and the server
  // before the keyring, the home folder and the relay it uses. Keep that order when adding one.
  std::unique_ptr<testing::Relay> relay;
  testing::TempHome home;
  std::unique_ptr<testing::PrivateKeyring> ring;
  std::unique_ptr<Server> s;
  // Optional because it is filled in by start(). Its 120 seconds run from there and cover
  // everything the client does afterwards.
  std::optional<base::Context> ctx;
  base::CancelFunc cancel;
  std::unique_ptr<Client> c;
  std::string id;

  // Empty when every step worked, else the step that failed.
  std::string start(const testing::Sshd& sshd) {
    // Comes first because the remote saved below must name the relay's port. With sshd's own port
    // the traffic would bypass the relay, and it could not be counted, slowed or cut.
    auto r = testing::Relay::Start(sshd.port());
    if (!r) return r.error().message();
    relay = std::move(*r);
    // Has to run before the server is created, since ring->env() is part of the server's
    // environment.
    auto k = testing::PrivateKeyring::Start(home.path());
    if (!k) return k.error().message();
    ring = std::move(*k);
    s = std::make_unique<Server>(home, "", ring->env());
    if (!s->start()) return "server: " + s->log();
    // Copied into members so that the context and its cancel function outlive this method, as the
    // client does.
    auto [cx, cn] = base::Context::Background().with_timeout(120s);
    ctx = cx;
    cancel = cn;
    c = std::make_unique<Client>(*s, *ctx);
    if (!c->c) return "no client";
    json::object remote{{"kind", "ssh"},       {"host", "127.0.0.1"}, {"port", relay->port()},
                        {"user", sshd.user()}, {"auth", "key"},      {"privateKey", sshd.clientKey()}};
    if (!c->send({{"type", "remoteSave"}, {"reqId", "s1"}, {"remote", remote}})) return "send";
    auto saved = c->reply("s1");
    if (!saved) return "no answer to the save";
    id = str(*saved, "remoteId");
    // Without an id the whole reply becomes the reason, so the caller's comparison with "" prints
    // what the server answered.
    return id.empty() ? json::serialize(*saved) : "";
  }
};

TEST(SSHRemotesE2E, BrowseAndChangeFilesOverOneSharedConnection) {
  std::string why;
  // A null result comes with its reason in `why`, and the test is skipped rather than failed.
  auto* sshd = testing::Sshd::Shared(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  Stage st;
  ASSERT_EQ(st.start(*sshd), "");
  Client& c = *st.c;
  Server& s = *st.s;
  auto& relay = st.relay;
  const std::string& id = st.id;
  const std::string homePath = st.home.path();

  // The home folder first; the key it showed is pinned.
  ASSERT_TRUE(c.send({{"type", "fsList"}, {"reqId", "l1"}, {"remoteId", id}, {"path", ""}}));
  auto first = c.reply("l1");
  ASSERT_TRUE(first);
  ASSERT_EQ(str(*first, "type"), "fsEntries") << json::serialize(*first);
  // An empty path lists the login's home folder. sshd takes that from the account, so the expected
  // path is the passwd entry and not the temporary home the server runs on.
  const passwd* pw = ::getpwuid(::getuid());
  EXPECT_EQ(str(*first, "path"), pw != nullptr ? pw->pw_dir : "");
  ASSERT_TRUE(c.send({{"type", "remoteList"}, {"reqId", "r1"}}));
  auto listed = c.reply("r1");
  ASSERT_TRUE(listed);
  // One remote was saved on this fresh home, so the first entry is the one to look at.
  EXPECT_EQ(str(listed->at("remotes").as_array().at(0).as_object(), "hostKey"), sshd->hostFingerprint());

  // Changes in a folder of the test's own.
  const std::string t = homePath + "/t";
  fs::create_directories(t + "/z");
  ASSERT_TRUE(base::write_file_atomic(t + "/x", "x", 0644));
  ASSERT_TRUE(base::write_file_atomic(t + "/a", "a", 0644));
  // All five go out before any answer is read, so the requests can overlap on the connection.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(c.send({{"type", "fsList"}, {"reqId", "p" + std::to_string(i)}, {"remoteId", id}, {"path", t}}));
  int answered = 0;
  auto lists = c.until([&](const json::object& o) {
    // Counts listings in whatever order they arrive. An answer of another type is not counted, so
    // a failed request leaves the total below five and the wait ends without success.
    answered += str(o, "reqId").starts_with("p") && str(o, "type") == "fsEntries";
    return answered == 5;
  });
  ASSERT_TRUE(lists);
  // The count also covers the earlier "l1" listing: six listings, one accepted connection.
  EXPECT_EQ(relay->accepted(), 1) << "one connection for every request of the session";

  // The target exists already. The two files hold different letters, so reading "x" back proves
  // that the rename did not overwrite it with "a".
  ASSERT_TRUE(c.send({{"type", "fsRename"}, {"reqId", "n1"}, {"remoteId", id}, {"path", t + "/a"}, {"to", t + "/x"}}));
  auto clash = c.reply("n1");
  ASSERT_TRUE(clash);
  EXPECT_EQ(str(*clash, "type"), "fsDone");
  EXPECT_EQ(str(*clash, "message"), "已经有同名的了");
  EXPECT_EQ(base::read_file(t + "/x").value_or(""), "x");

  // One path that can go and one that is refused. The refusal is what the message reports, yet the
  // file is gone, so a delete of several paths is not all or nothing.
  ASSERT_TRUE(c.send({{"type", "fsDelete"}, {"reqId", "d1"}, {"remoteId", id}, {"paths", json::array{t + "/x", "/"}}}));
  auto del = c.reply("d1");
  ASSERT_TRUE(del);
  EXPECT_EQ(str(*del, "message"), "不能删最上面那一层");
  EXPECT_FALSE(fs::exists(t + "/x"));

  ASSERT_TRUE(c.send({{"type", "fsMkdir"}, {"reqId", "m1"}, {"remoteId", id}, {"path", t + "/new"}}));
  auto made = c.reply("m1");
  ASSERT_TRUE(made);
  EXPECT_TRUE(flag(*made, "ok")) << json::serialize(*made);
  EXPECT_TRUE(fs::is_directory(t + "/new"));

  // Tests answer in the client's language; a refused port names the address.
  ASSERT_TRUE(c.send({{"type", "setLocale"}, {"locale", "en"}}));
  // Port 0 stands for the default, shown as 22 in the message, and the IPv6 address is put in
  // brackets so that its colons and the port's stay apart.
  json::object refused{{"kind", "ssh"}, {"host", "::1"}, {"port", 0}, {"auth", "password"}, {"password", "x"}};
  ASSERT_TRUE(c.send({{"type", "remoteTest"}, {"reqId", "t1"}, {"remote", refused}}));
  auto test = c.reply("t1");
  ASSERT_TRUE(test);
  EXPECT_EQ(str(*test, "type"), "remoteResult");
  EXPECT_EQ(str(*test, "message"), "Cannot reach [::1]:22: connection refused; is the port right?");
  // Names the saved remote by id instead of sending its fields, so the login has to use the stored
  // key.
  ASSERT_TRUE(c.send({{"type", "remoteTest"}, {"reqId", "t2"}, {"remoteId", id}}));
  auto ok = c.reply("t2");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(flag(*ok, "ok")) << json::serialize(*ok);
  // The private key was sent with the save in start(), so a server that logged its requests would
  // show it here.
  EXPECT_EQ(s.log().find("PRIVATE KEY"), std::string::npos) << "no secret in a log line";

  // The session's end closes its connection.
  c.c.reset();
  EXPECT_TRUE(waitFor([&] { return relay->open() == 0; }));
}

TEST(SSHRemotesE2E, AChangedHostKeyWaitsForTheUsersTrust) {
  // A server of its own: its host key changes.
  auto sshd = testing::Sshd::Start();
  if (!sshd) GTEST_SKIP() << sshd.error().message();
  Stage st;
  ASSERT_EQ(st.start(**sshd), "");
  Client& c = *st.c;
  auto& relay = st.relay;
  const std::string& id = st.id;
  // A missing answer becomes an empty object, so the caller's check of the type fails instead of
  // the lambda dereferencing nothing.
  auto listing = [&](const std::string& reqId) {
    EXPECT_TRUE(c.send({{"type", "fsList"}, {"reqId", reqId}, {"remoteId", id}, {"path", "/"}}));
    return c.reply(reqId).value_or(json::object());
  };
  ASSERT_EQ(str(listing("l1"), "type"), "fsEntries");

  ASSERT_TRUE((*sshd)->rotateHostKey());
  // The key is checked when a connection is set up. Cutting the live one forces the next listing
  // to connect again and meet the new key.
  relay->cut();
  // The first listing already left an "Accepted" line in sshd's log, so the search below starts
  // from the log's present length.
  const size_t mark = (*sshd)->log().size();
  auto changed = listing("l2");
  EXPECT_EQ(str(changed, "type"), "fsDone");
  EXPECT_FALSE(flag(changed, "ok"));
  EXPECT_EQ(str(changed, "state"), "hostkey");
  EXPECT_EQ(str(changed, "data"), (*sshd)->hostFingerprint());
  EXPECT_EQ(str(changed, "message"), "主机指纹和上次不一样了");
  EXPECT_EQ((*sshd)->log().find("Accepted", mark), std::string::npos) << "no login with a changed key";

  // Sends back exactly the fingerprint from the refusal, so trust is given to the key the user was
  // shown.
  ASSERT_TRUE(c.send({{"type", "remoteTrust"}, {"reqId", "t1"}, {"remoteId", id}, {"payload", str(changed, "data")}}));
  auto trusted = c.reply("t1");
  ASSERT_TRUE(trusted);
  EXPECT_EQ(str(*trusted, "type"), "remotes") << json::serialize(*trusted);
  // The same listing that was refused as "l2" now goes through on the new key.
  EXPECT_EQ(str(listing("l3"), "type"), "fsEntries");
}

TEST(SSHRemotesE2E, TransfersAndTerminalsThroughTheBuiltServer) {
  std::string why;
  auto* sshd = testing::Sshd::Shared(&why);
  if (sshd == nullptr) GTEST_SKIP() << why;
  Stage st;
  ASSERT_EQ(st.start(*sshd), "");
  Client& c = *st.c;
  const std::string& id = st.id;
  const std::string transfers = st.home.state_dir() + "/transfers";
  const std::string remote = st.home.path() + "/remote";
  fs::create_directories(remote);

  // A file staged with filePut goes up; its staging folders go, the transfer folder stays.
  ASSERT_TRUE(c.send({{"type", "filePut"}, {"reqId", "u1"}, {"dir", transfers + "/x"}, {"name", "up.txt"},
                      {"offset", 0}, {"data", "aGk="}, {"eof", true}}));
  auto staged = c.reply("u1");
  ASSERT_TRUE(staged);
  // The data is sent as base64; once uploaded, the file reads "hi". The staged file lies in an
  // uploads folder under the given dir, as the path in the next request shows.
  ASSERT_EQ(str(*staged, "type"), "filePutOk") << json::serialize(*staged);
  ASSERT_TRUE(c.send({{"type", "fsPut"}, {"reqId", "p1"}, {"remoteId", id}, {"path", transfers + "/x/uploads/up.txt"},
                      {"dir", remote}, {"title", "up.txt"}}));
  // Progress frames share the request's id, so the wait goes on until the state is no longer
  // "running". That includes failures, which the check below then prints. contains() comes first
  // because at() throws on a missing key.
  auto up = c.until([](const json::object& o) {
    return str(o, "reqId") == "p1" && o.contains("transfer") && str(o.at("transfer").as_object(), "state") != "running";
  });
  ASSERT_TRUE(up);
  EXPECT_EQ(str(up->at("transfer").as_object(), "state"), "done") << json::serialize(*up);
  EXPECT_EQ(base::read_file(remote + "/up.txt").value_or(""), "hi");
  // The staging folder may outlive the "done" frame for a moment, so its removal is polled.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(transfers + "/x"); }));
  EXPECT_TRUE(fs::is_directory(transfers));

  // And comes back down, for the client to fetch with fileRead.
  ASSERT_TRUE(c.send({{"type", "fsGet"}, {"reqId", "d1"}, {"remoteId", id}, {"path", remote + "/up.txt"}}));
  auto down = c.until([](const json::object& o) {
    return str(o, "reqId") == "d1" && o.contains("transfer") && str(o.at("transfer").as_object(), "state") != "running";
  });
  ASSERT_TRUE(down);
  // The server picks the local path; the client learns it from the finished transfer and passes it
  // to fileRead.
  const std::string local = str(down->at("transfer").as_object(), "local");
  EXPECT_TRUE(local.starts_with(transfers + "/downloads/")) << json::serialize(*down);
  ASSERT_TRUE(c.send({{"type", "fileRead"}, {"reqId", "r1"}, {"path", local}, {"offset", 0}}));
  auto read = c.reply("r1");
  ASSERT_TRUE(read);
  EXPECT_EQ(str(*read, "type"), "fileData") << json::serialize(*read);
  // The same base64 text that was staged, so the content survived the way up and down unchanged.
  EXPECT_EQ(str(*read, "data"), "aGk=");

  // A running transfer holds back updates until it is cancelled.
  std::string big(4 << 20, 'z');
  ASSERT_TRUE(base::write_file_atomic(remote + "/big.bin", big, 0644));
  st.relay->throttle(16 << 10);
  ASSERT_TRUE(c.send({{"type", "fsGet"}, {"reqId", "g1"}, {"remoteId", id}, {"path", remote + "/big.bin"}}));
  // Waits for the first frame alone, which shows that the transfer has begun, not that it has
  // ended.
  ASSERT_TRUE(c.reply("g1"));
  const std::string status = json::serialize(st.s->status());
  EXPECT_NE(status.find("\"updateBlockedBy\":\"a terminal or file transfer is in use\""), std::string::npos) << status;
  // The cancel has no reqId of its own: its payload names the download's, and the outcome arrives
  // as a frame of "g1".
  ASSERT_TRUE(c.send({{"type", "fsCancel"}, {"payload", "g1"}}));
  auto cancelled = c.until([](const json::object& o) {
    return str(o, "reqId") == "g1" && o.contains("transfer") && str(o.at("transfer").as_object(), "state") != "running";
  });
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(str(cancelled->at("transfer").as_object(), "state"), "cancelled");
  // Only the finished download's folder is left.
  EXPECT_TRUE(waitFor([&] {
    // Counts the entries other than the folder of the earlier download. While the cancelled one
    // still has its folder n is 1, and the check is repeated until it drops to 0.
    int n = 0;
    for (const auto& e : fs::directory_iterator(transfers + "/downloads")) n += e.path() != fs::path(local).parent_path();
    return n == 0;
  }));
  st.relay->throttle(0);

  // A shell: its status comes back as the exit text.
  ASSERT_TRUE(c.send({{"type", "termOpen"}, {"reqId", "o1"}, {"remoteId", id}, {"cols", 0}, {"rows", 0}}));
  auto opened = c.reply("o1");
  ASSERT_TRUE(opened);
  // Zero columns and rows are accepted: the terminal opens all the same.
  ASSERT_EQ(str(*opened, "type"), "termOpened") << json::serialize(*opened);
  const std::string term = str(*opened, "termId");
  // The newline is what makes the shell run the line; its exit status 3 is the number expected in
  // the message below.
  ASSERT_TRUE(c.send({{"type", "termInput"}, {"termId", term}, {"payload", "exit 3\n"}}));
  // Matched by terminal id, as the frame belongs to the terminal and not to a request. Output
  // frames that arrive before it are passed over.
  auto exit = c.until([&](const json::object& o) { return str(o, "type") == "termExit" && str(o, "termId") == term; });
  ASSERT_TRUE(exit);
  EXPECT_EQ(str(*exit, "message"), "退出状态 3");
}

}  // namespace
}  // namespace zvt::e2e
