// Saved remote hosts through the built server and sealed clients: secrets into a real Secret
// Service (gnome-keyring-daemon on a private session bus) and never into a file or frame,
// refusals without one, the phone's SSH hosts in the list and the overview, and uploads into
// the transfer folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "testing/keyring/keyring.hpp"
#include "zvt/ctlsock.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "hunter2-e2e-secret";

json::object sshSave(const std::string& reqId, const std::string& password, const std::string& auth = "password") {
  return {{"type", "remoteSave"},
          {"reqId", reqId},
          {"remote", {{"kind", "ssh"}, {"host", "example.test"}, {"user", "me"}, {"auth", auth}, {"password", password}}}};
}

// No frame a client read carries a secret field or a secret's text.
void expectNoSecrets(const std::vector<json::object>& seen) {
  for (const auto& o : seen) {
    const std::string text = json::serialize(o);
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    auto* list = o.if_contains("remotes");
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& r : list->as_array())
      for (const char* k : {"password", "privateKey", "passphrase"}) EXPECT_FALSE(r.as_object().contains(k)) << text;
  }
}

const json::array* remotesOf(const json::object& f) {
  auto* r = f.if_contains("remotes");
  return r != nullptr && r->is_array() ? &r->as_array() : nullptr;
}

TEST(RemotesE2E, SecretsGoToTheKeyringAndEveryClientThatUsedRemotesSeesTheChange) {
  testing::TempHome home;
  auto ring = testing::PrivateKeyring::Start(home.path());
  ASSERT_TRUE(ring) << ring.error().message();
  Server s(home, "", (*ring)->env());
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client asker(s, ctx), watcher(s, ctx);
  ASSERT_TRUE(asker.c && watcher.c);
  ASSERT_TRUE(watcher.send({{"type", "remoteList"}, {"reqId", "l1"}}));
  auto first = watcher.reply("l1");
  ASSERT_TRUE(first);
  EXPECT_EQ(str(*first, "transferDir"), home.state_dir() + "/transfers");

  ASSERT_TRUE(asker.send(sshSave("s1", kSecret)));
  auto saved = asker.reply("s1");
  ASSERT_TRUE(saved);
  ASSERT_EQ(str(*saved, "type"), "remotes") << json::serialize(*saved);
  const std::string id = str(*saved, "remoteId");
  ASSERT_EQ(id.size(), 24u);
  ASSERT_EQ(remotesOf(*saved)->size(), 1u);
  EXPECT_TRUE(flag(remotesOf(*saved)->at(0).as_object(), "hasSecret"));
  auto pushed = watcher.until([](const json::object& o) { return str(o, "type") == "remotes" && !o.contains("reqId"); });
  ASSERT_TRUE(pushed) << "the watcher gets the list without a reqId";
  ASSERT_EQ(remotesOf(*pushed)->size(), 1u);

  // The file: two-space indentation, 0600, no secret; the keyring: one item.
  const std::string file = home.state_dir() + "/remotes.json";
  const std::string text = base::read_file(file).value_or("");
  EXPECT_TRUE(text.starts_with("{\n  \"remotes\": [\n")) << text;
  for (const char* k : {kSecret, "\"password\":", "\"privateKey\":", "\"passphrase\":", "hasSecret"})
    EXPECT_EQ(text.find(k), std::string::npos) << k << " in\n" << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string items = (*ring)->secretTool({"search", "--all", "zvt-id", id});
  EXPECT_NE(items.find("attribute.zvt-scope = " + home.state_dir()), std::string::npos) << items;
  EXPECT_EQ(items.find("[/", items.find("[/") + 1), std::string::npos) << "one item:\n" << items;

  // A host change needs the password again.
  json::object moved = sshSave("s2", "");
  moved["remote"].as_object()["id"] = id;
  moved["remote"].as_object()["host"] = "other.test";
  ASSERT_TRUE(asker.send(moved));
  auto refused = asker.reply("s2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "type"), "error");
  EXPECT_EQ(str(*refused, "message"), "密码登录要填密码");
  expectNoSecrets(asker.seen);
  expectNoSecrets(watcher.seen);

  // After a restart the secret is still there.
  asker.c.reset();
  watcher.c.reset();
  ASSERT_TRUE(s.stop());
  ASSERT_TRUE(s.start()) << s.log();
  Client again(s, ctx);
  ASSERT_TRUE(again.send({{"type", "remoteList"}, {"reqId", "l2"}}));
  auto listed = again.reply("l2");
  ASSERT_TRUE(listed);
  ASSERT_EQ(remotesOf(*listed)->size(), 1u);
  EXPECT_TRUE(flag(remotesOf(*listed)->at(0).as_object(), "hasSecret"));

  ASSERT_TRUE(again.send({{"type", "remoteDelete"}, {"reqId", "d1"}, {"remoteId", id}}));
  auto gone = again.reply("d1");
  ASSERT_TRUE(gone);
  EXPECT_EQ(remotesOf(*gone), nullptr) << "an empty list is left out";
  EXPECT_EQ((*ring)->secretTool({"search", "--all", "zvt-id", id}).find("zvt-id"), std::string::npos);
  expectNoSecrets(again.seen);
}

TEST(RemotesE2E, WithoutASessionBusASecretIsRefusedAndALocalLoginSaves) {
  testing::TempHome home;
  fs::create_directories(home.path() + "/run");
  Server s(home, "", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus", "XDG_RUNTIME_DIR=" + home.path() + "/run",
                      "DISPLAY="});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.send(sshSave("s1", kSecret)));
  auto refused = c.reply("s1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "type"), "error");
  EXPECT_EQ(str(*refused, "message"), "没能存到这台电脑上:这台电脑上没有可用的钥匙串,存不了密码和私钥");
  EXPECT_FALSE(fs::exists(home.state_dir() + "/remotes.json"));

  ASSERT_TRUE(c.send(sshSave("s2", "", "local")));
  auto local = c.reply("s2");
  ASSERT_TRUE(local);
  EXPECT_EQ(str(*local, "type"), "remotes");
  EXPECT_TRUE(fs::exists(home.state_dir() + "/remotes.json"));
  EXPECT_EQ(s.log().find(kSecret), std::string::npos) << "no secret in a log line";
  expectNoSecrets(c.seen);
}

TEST(RemotesE2E, PhoneHostsTheOverviewAndTheTransferFolder) {
  testing::TempHome home;
  Server s(home, "", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus"});
  // The browse root elsewhere, so only the transfer folder's own guard lets an upload in.
  fs::create_directories(home.path() + "/proj");
  s.args = {"-browse-root", home.path() + "/proj"};
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client phone(s, ctx), browser(s, ctx);
  ASSERT_TRUE(phone.c && browser.c);
  ASSERT_TRUE(browser.send({{"type", "remoteList"}, {"reqId", "l1"}}));
  ASSERT_TRUE(browser.reply("l1"));

  // A saved remote first, then 250 phone hosts, one of them a duplicate id.
  ASSERT_TRUE(browser.send(sshSave("s1", "", "local")));
  ASSERT_TRUE(browser.reply("s1"));
  json::array hosts;
  hosts.push_back({{"id", "dup"}, {"host", "first.test"}, {"auth", "key"}});
  hosts.push_back({{"id", "dup"}, {"host", "second.test"}});
  for (int i = 0; i < 248; ++i) hosts.push_back({{"id", "h" + std::to_string(i)}, {"host", "h.test"}, {"port", 2222}});
  ASSERT_TRUE(phone.send({{"type", "sshHosts"}, {"sshHosts", hosts}}));
  auto pushed = browser.until([](const json::object& o) {
    auto* r = o.if_contains("remotes");
    return str(o, "type") == "remotes" && !o.contains("reqId") && r != nullptr && r->as_array().size() > 1;
  });
  ASSERT_TRUE(pushed);
  const auto& list = *remotesOf(*pushed);
  ASSERT_EQ(list.size(), 201u) << "the saved remote, then the first 200 phone hosts";
  EXPECT_EQ(str(list.at(0).as_object(), "host"), "example.test");
  EXPECT_EQ(str(list.at(1).as_object(), "host"), "first.test");
  EXPECT_EQ(num(list.at(1).as_object(), "port"), 22);
  EXPECT_EQ(str(list.at(1).as_object(), "auth"), "password") << "the phone's auth \"key\" was emptied";
  EXPECT_TRUE(flag(list.at(1).as_object(), "fromPhone"));

  auto overview = parseObject(cli::ctlRequest(s.ctl(), "overview").first);
  ASSERT_TRUE(overview.contains("sshHosts")) << json::serialize(overview);
  EXPECT_EQ(overview.at("sshHosts").as_array().size(), 200u);
  EXPECT_GT(num(overview, "sshHostsAt"), 0);

  // Trust: a phone-only id becomes a stored remote with that pin; bad input is refused.
  const std::string pin = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  ASSERT_TRUE(phone.send({{"type", "remoteTrust"}, {"reqId", "t1"}, {"remoteId", "h5"}, {"payload", pin}}));
  auto pinned = phone.reply("t1");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(str(*pinned, "remoteId"), "h5");
  EXPECT_NE(base::read_file(home.state_dir() + "/remotes.json").value_or("").find(pin), std::string::npos);
  ASSERT_TRUE(phone.send({{"type", "remoteTrust"}, {"reqId", "t2"}, {"remoteId", "nope"}, {"payload", pin}}));
  EXPECT_EQ(str(*phone.reply("t2"), "message"), "这条连接已经不在了");
  ASSERT_TRUE(phone.send({{"type", "remoteTrust"}, {"reqId", "t3"}, {"remoteId", "h5"}, {"payload", "abc"}}));
  EXPECT_EQ(str(*phone.reply("t3"), "message"), "主机指纹的格式不对");

  // An upload into the transfer folder lands in its uploads folder; the folder's way out is shut.
  const std::string transfers = home.state_dir() + "/transfers";
  ASSERT_TRUE(phone.send({{"type", "filePut"}, {"reqId", "u1"}, {"dir", transfers + "/x"}, {"name", "up.txt"},
                          {"offset", 0}, {"data", "aGk="}, {"eof", true}}));
  auto put = phone.reply("u1");
  ASSERT_TRUE(put);
  EXPECT_EQ(str(*put, "type"), "filePutOk") << json::serialize(*put);
  EXPECT_EQ(base::read_file(transfers + "/x/uploads/up.txt").value_or(""), "hi");
  fs::create_directories(home.path() + "/elsewhere");
  fs::create_symlink(home.path() + "/elsewhere", transfers + "/out");
  ASSERT_TRUE(phone.send({{"type", "filePut"}, {"reqId", "u2"}, {"dir", transfers + "/out"}, {"name", "x.txt"},
                          {"offset", 0}, {"data", "aGk="}, {"eof", true}}));
  auto out = phone.reply("u2");
  ASSERT_TRUE(out);
  EXPECT_EQ(str(*out, "type"), "error");
  EXPECT_FALSE(fs::exists(home.path() + "/elsewhere/uploads"));
}

}  // namespace
}  // namespace zvt::e2e
