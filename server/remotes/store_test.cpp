// The host store over the in-memory credential store (and, for the key check, keys made by
// ssh-keygen): the rules of a save, secrets kept out of every file and frame, phone hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/remotes/store.hpp"

namespace zvt::remotes {
namespace {

namespace fs = std::filesystem;
using security::MemoryCredentials;

// Each test gets its own directory: mkdtemp creates it under a fresh name, and the destructor
// removes it with everything the store wrote in it.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, not a pointer to a literal, because mkdtemp overwrites the X's in place.
    char t[] = "/tmp/zvt-remotes-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal instead of throwing it, which in a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A record that passes the save rules as it stands, so a test that changes one field sees the
// effect of that field alone.
Remote ssh(std::string host = "example.test", std::string password = "pw") {
  Remote r;
  r.kind = "ssh";
  r.host = std::move(host);
  r.auth = "password";
  r.password = std::move(password);
  return r;
}

// The credential store belongs to the fixture, not to a store. Calling open() again therefore acts
// as a restart: what the first store held in memory is gone, while the file and the keyring
// remain.
struct StoreTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<MemoryCredentials> creds = std::make_shared<MemoryCredentials>();
  // The "state" directory is not there at first, so the store's first write has to create it.
  std::string file() const { return dir.path + "/state/remotes.json"; }
  std::unique_ptr<Store> open() { return NewStore(file(), creds); }
  // A missing file reads as empty text, the same as an empty one.
  std::string text() const { return base::read_file(file()).value_or(""); }
};


// Each case breaks one rule of an otherwise valid record, so the error key shows which rule
// refused it. The checks after the loop confirm that none of the refused records left a trace in
// the list or on disk.
TEST_F(StoreTest, SaveRefusesWhatBreaksARule) {
  auto s = open();
  struct Case {
    const char* what;
    std::function<void(Remote&)> change;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"kind", [](Remote& r) { r.kind = "SSH"; }, "不认识这种连接"},
      {"empty host", [](Remote& r) { r.host = "  "; }, "要填主机地址"},
      {"host with a space", [](Remote& r) { r.host = "a b"; }, "主机地址里有不能用的字符"},
      {"host with brackets", [](Remote& r) { r.host = "[::1]"; }, "主机地址里有不能用的字符"},
      {"port 65536", [](Remote& r) { r.port = 65536; }, "端口要在 1 到 65535 之间"},
      {"port -1", [](Remote& r) { r.port = -1; }, "端口要在 1 到 65535 之间"},
      {"user -x", [](Remote& r) { r.user = "-x"; }, "用户名里有不能用的字符"},
      {"user a b", [](Remote& r) { r.user = "a b"; }, "用户名里有不能用的字符"},
      {"user with a tab", [](Remote& r) { r.user = "a\tb"; }, "用户名里有不能用的字符"},
      {"81 CJK characters", [](Remote& r) {
         // The character takes three bytes in UTF-8, so this name is 243 bytes long. Together with
         // the 80 characters accepted in the next test, it pins a limit of 80 code points, not
         // bytes.
         r.name.clear();
         for (int i = 0; i < 81; ++i) r.name += "名";
       }, "名字太长了"},
      {"password of 1025 bytes", [](Remote& r) { r.password = std::string(1025, 'p'); }, "密码太长了"},
      {"FTP by key", [](Remote& r) { r.kind = "ftp", r.auth = "key"; }, "FTP 连接的登录方式只能是密码或匿名"},
      {"FTP TLS", [](Remote& r) { r.kind = "ftp", r.tls = "starttls"; }, "不认识这种加密方式"},
      {"SSH anonymous", [](Remote& r) { r.auth = "anonymous"; }, "SSH 连接的登录方式只能是密码、私钥,或这台电脑上现成的密钥"},
      {"unknown id", [](Remote& r) { r.id = "nosuchid"; }, "这条连接已经不在了"},
      {"bad id", [](Remote& r) { r.id = "a b"; }, "这条连接已经不在了"},
      {"no password", [](Remote& r) { r.password.clear(); }, "密码登录要填密码"},
      {"key without key", [](Remote& r) { r.auth = "key"; }, "私钥登录要填私钥"},
      {"key too long", [](Remote& r) { r.auth = "key", r.privateKey = std::string(32769, 'k'); }, "私钥太长了"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that one case's change does not leak into the next.
    Remote r = ssh();
    c.change(r);
    auto got = s->Save({}, r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Key, c.key) << c.what;
  }
  EXPECT_TRUE(s->List({}).empty());
  EXPECT_FALSE(fs::exists(file())) << "nothing refused reaches the file";
}

TEST_F(StoreTest, SaveAcceptsTheEdgesAndNormalises) {
  auto s = open();
  Remote r = ssh("  host.test  ");
  r.port = 65535;
  r.tls = "explicit";
  // Raw, this name has 82 code points once the loop is done. Without the leading space and the
  // newline 80 are left: a, b, the space that is now inside, and 77 more. The limit therefore has
  // to apply to the cleaned name.
  r.name = " a\nb ";
  for (int i = 0; i < 77; ++i) r.name += "名";  // 80 code points in all
  auto got = s->Save({}, r);
  ASSERT_TRUE(got) << got.error().Key;
  EXPECT_EQ(got->host, "host.test");
  EXPECT_EQ(got->tls, "") << "SSH keeps no TLS mode";
  EXPECT_TRUE(got->name.starts_with("ab")) << got->name;
  // The record was sent without an id, so this one was made by the store.
  EXPECT_EQ(got->id.size(), 24u);
  EXPECT_TRUE(got->hasSecret);
  // A saved record comes back with hasSecret set and the password blank: callers learn that there
  // is a secret, not what it is.
  EXPECT_TRUE(got->password.empty());

  // The login kind is left blank here, so the store picks it: anonymous without a user name,
  // password with one. That is why the same record is refused once it has a user. Port 0 stays 0
  // and is not replaced by a default.
  Remote ftp;
  ftp.kind = "ftp";
  ftp.host = "ftp.test";
  auto anon = s->Save({}, ftp);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->auth, "anonymous");
  EXPECT_EQ(anon->port, 0);
  ftp.user = "me";
  auto withUser = s->Save({}, ftp);
  ASSERT_FALSE(withUser);
  EXPECT_EQ(withUser.error().Key, "密码登录要填密码");
}

TEST_F(StoreTest, TheLimitCountsOnlyNewRemotes) {
  auto s = open();
  std::string last;
  for (int i = 0; i < 199; ++i) {
    Remote r = ssh("h" + std::to_string(i));
    // This login needs no secret, so 199 records can be saved without passwords.
    r.auth = "local";
    r.password.clear();
    auto got = s->Save({}, r);
    ASSERT_TRUE(got);
    last = got->id;
  }
  Remote more = ssh("h199");
  more.auth = "local";
  ASSERT_TRUE(s->Save({}, more)) << "the 200th";
  // Save does not write the new id into the caller's record, so `more` still has none and asks for
  // a 201st record.
  auto over = s->Save({}, more);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Key, "连接太多了,先删掉几条不用的");
  // With the id of the last record from the loop (host h198) this replaces that record, and the
  // count stays at 200.
  Remote update = more;
  update.id = last;
  EXPECT_TRUE(s->Save({}, update)) << "an update at 200";
}

// The first store is destroyed before the file is read, so what follows depends only on what it
// left on disk and in the keyring.
TEST_F(StoreTest, SecretsStayInTheKeyringAndOutOfTheFile) {
  std::string id;
  {
    auto s = open();
    auto got = s->Save({}, ssh("host.test", "hunter2-secret"));
    ASSERT_TRUE(got);
    id = got->id;
  }
  const std::string t = text();
  EXPECT_EQ(t.find("hunter2"), std::string::npos);
  // The search includes the quotes and the colon, so it finds a field named password but not the
  // value in "auth": "password", which may stand in the file.
  EXPECT_EQ(t.find("\"password\":"), std::string::npos);
  EXPECT_EQ(t.find("hasSecret"), std::string::npos);
  // Pins the file's layout: indented by two spaces, with the id as the first field of a record.
  EXPECT_TRUE(t.starts_with("{\n  \"remotes\": [\n    {\n      \"id\": ")) << t;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the file is for its
  // owner alone, and so is its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The keyring item is filed under the remote's id, which is how a reopened store finds it.
  EXPECT_EQ(creds->get(id)->value().password, "hunter2-secret");

  // After a restart the secret comes back from the keyring.
  auto again = open();
  auto e = again->entry(id, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->password, "hunter2-secret");
  EXPECT_TRUE(again->List({}).at(0).hasSecret);
  EXPECT_TRUE(again->Delete(id));
  EXPECT_EQ(creds->size(), 0u) << "deleting removes the item";
  // The id is already gone, so a second delete reports false.
  EXPECT_FALSE(again->Delete(id));
}

TEST_F(StoreTest, WithoutAKeyringASecretIsRefusedAndNothingChanges) {
  auto s = open();
  Remote local = ssh();
  local.auth = "local";
  // Saved while the keyring still works, so there is a record and a file text to compare with
  // after the refusal.
  ASSERT_TRUE(s->Save({}, local));
  const std::string before = text();
  creds->setFailing(true);
  auto got = s->Save({}, ssh("other.test", "pw"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Key, "没能存到这台电脑上:%s");
  // The key keeps its %s, and the reason travels apart from it as the only argument.
  ASSERT_EQ(got.error().Args.size(), 1u);
  EXPECT_EQ(got.error().Args[0], i18n::Arg("这台电脑上没有可用的钥匙串,存不了密码和私钥"));
  EXPECT_EQ(s->List({}).size(), 1u);
  EXPECT_EQ(text(), before);
  // A login that keeps no secret saves as usual.
  Remote other = local;
  // `local` never received an id, so this copy is saved as a second record.
  other.host = "third.test";
  EXPECT_TRUE(s->Save({}, other));
  EXPECT_EQ(s->List({}).size(), 2u);
}

// A stored secret is bound to host, port and user. A save with a blank password means "keep the
// stored one", which holds only while those three are unchanged.
TEST_F(StoreTest, AStoredSecretIsReusedOnlyForTheSameLogin) {
  auto s = open();
  Remote r = ssh("a.test", "first");
  r.port = 2222;
  r.user = "me";
  auto saved = s->Save({}, r);
  ASSERT_TRUE(saved);
  // The made-up fingerprint has the right shape: 43 base64 characters after the prefix.
  // TrustHostKey returns an error or nothing, so nullopt means the pin was stored.
  ASSERT_TRUE(s->TrustHostKey(saved->id, "SHA256:" + std::string(42, 'A') + "A", {}) == std::nullopt);

  // A new name keeps the password and the pin.
  Remote rename = *saved;
  rename.name = "renamed";
  auto kept = s->Save({}, rename);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->hasSecret);
  EXPECT_FALSE(kept->hostKey.empty());
  EXPECT_EQ(s->entry(saved->id, {})->password, "first");

  // Another host, port or user must be sent the password again; a host change drops the pin.
  for (auto change : std::vector<std::function<void(Remote&)>>{[](Remote& x) { x.host = "b.test"; },
                                                               [](Remote& x) { x.port = 22; },
                                                               [](Remote& x) { x.user = "you"; }}) {
    // Each change is made to a new copy of the kept record, so exactly one part of the login
    // differs at a time.
    Remote moved = *kept;
    change(moved);
    auto refused = s->Save({}, moved);
    ASSERT_FALSE(refused);
    // The same key as for a new record without a password: the stored one does not count for the
    // changed login.
    EXPECT_EQ(refused.error().Key, "密码登录要填密码");
  }
  Remote moved = *kept;
  moved.host = "b.test";
  moved.password = "second";
  auto re = s->Save({}, moved);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->hostKey.empty());

  // Switching from password to key and back does not keep the other secret.
  Remote local = *re;
  local.auth = "local";
  ASSERT_TRUE(s->Save({}, local));
  EXPECT_FALSE(s->List({}).at(0).hasSecret);
  EXPECT_EQ(creds->size(), 0u) << "the unused item goes";
  // This copy dates from when a password was stored. Sending it back does not revive the secret,
  // because the keyring item has been removed.
  Remote back = *re;
  back.auth = "password";
  auto none = s->Save({}, back);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Key, "密码登录要填密码");
}

// An FTP password follows only to a TLS mode at least as strong: never from TLS to plain.
TEST_F(StoreTest, AStoredFTPPasswordNeverFollowsToAWeakerTLSMode) {
  struct Case {
    std::string from, to;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"explicit", "", false},
                                         {"implicit", "", false},
                                         {"", "explicit", true},
                                         {"", "implicit", true},
                                         {"explicit", "implicit", true},
                                         {"implicit", "explicit", true},
                                         {"explicit", "explicit", true}}) {
    // All cases share one file, so records of earlier cases are still in it. Each first save has
    // no id and adds a record, which is why lookups below go by saved->id and not by position.
    auto s = open();
    Remote r;
    r.kind = "ftp";
    r.host = "ftp.test";
    r.user = "me";
    r.auth = "password";
    r.password = "secret";
    r.tls = c.from;
    auto saved = s->Save({}, r);
    ASSERT_TRUE(saved) << saved.error().text();
    Remote next = *saved;
    next.tls = c.to;
    // `next` comes from a saved record and so has a blank password; this save succeeds only if the
    // stored one may be reused.
    auto again = s->Save({}, next);
    const std::string label = "'" + c.from + "' to '" + c.to + "'";
    if (c.kept) {
      ASSERT_TRUE(again) << label << ": " << again.error().text();
      EXPECT_EQ(s->entry(saved->id, {})->password, "secret") << label;
    } else {
      ASSERT_FALSE(again) << label;
      EXPECT_EQ(again.error().Key, "密码登录要填密码") << label;
      EXPECT_EQ(s->entry(saved->id, {})->tls, c.from) << label << ": nothing changed";
      // The weaker mode itself is allowed. What is refused is carrying the stored password over to
      // it without being asked.
      next.password = "secret";
      EXPECT_TRUE(s->Save({}, next)) << label << ": given again, it saves";
    }
  }
}

TEST_F(StoreTest, TrustTakesOnlyAFingerprint) {
  auto s = open();
  auto saved = s->Save({}, ssh());
  ASSERT_TRUE(saved);
  // A SHA-256 digest has 256 bits and 43 base64 characters carry 258, so the last two bits must be
  // zero. The final U is 20 (010100) and fits; the V in the last bad case is 21 (010101) and does
  // not. Padding with "=" is refused as well.
  const std::string good = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  for (const char* bad : {"abc", "SHA256:short", "MD5:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
                          "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=",
                          "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV"}) {
    auto e = s->TrustHostKey(saved->id, bad, {});
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e->Key, "主机指纹的格式不对") << bad;
  }
  EXPECT_EQ(s->TrustHostKey(saved->id, good, {}), std::nullopt);
  EXPECT_EQ(s->List({}).at(0).hostKey, good);
  // An empty fingerprint is not a format error: it removes the pin.
  EXPECT_EQ(s->TrustHostKey(saved->id, "", {}), std::nullopt);
  EXPECT_EQ(s->List({}).at(0).hostKey, "");
  // The fingerprint is valid, so only the unknown id can cause this refusal.
  EXPECT_EQ(s->TrustHostKey("gone", good, {})->Key, "这条连接已经不在了");
}

TEST_F(StoreTest, PhoneHostsAreListedAfterTheSavedOnesAndBecomeSavedWhenPinnedOrSaved) {
  auto s = open();
  auto saved = s->Save({}, ssh("saved.test"));
  ASSERT_TRUE(saved);
  // Two of these five get through. The second has the id of a saved record, which wins; the third
  // repeats p1, where the first one wins; the fourth has a space in its host. With the saved
  // record that makes three.
  std::vector<SSHHost> phone = {{"p1", "Phone one", "p1.test", 22, "me", "privateKey"},
                                {saved->id, "shadowed", "x.test", 22, "", ""},
                                {"p1", "duplicate", "dup.test", 22, "", ""},
                                {"p2", "", "bad host", 22, "", ""},
                                {"p3", "", "p3.test", 2200, "", "password"}};
  auto list = s->List(phone);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, saved->id);
  EXPECT_EQ(list[0].host, "saved.test");
  EXPECT_EQ(list[1].host, "p1.test");
  // The phone's word "privateKey" becomes the store's "key", while "password" stays as it is.
  EXPECT_EQ(list[1].auth, "key");
  EXPECT_TRUE(list[1].fromPhone);
  EXPECT_EQ(list[2].auth, "password");

  const std::string pin = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  // A pin needs a stored record to live in, so trusting a phone host's key turns that host into a
  // saved one.
  EXPECT_EQ(s->TrustHostKey("p1", pin, phone), std::nullopt);
  Remote p3 = ssh("p3.test", "pw3");
  // An id the store has not saved is accepted here because the phone list passed to Save contains
  // it; with an empty list an unknown id is refused.
  p3.id = "p3";
  auto stored = s->Save(phone, p3);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->fromPhone);
  list = s->List(phone);
  ASSERT_EQ(list.size(), 3u) << "each phone host once, as its stored record";
  EXPECT_EQ(list[1].id, "p1");
  EXPECT_EQ(list[1].hostKey, pin);
  EXPECT_TRUE(list[1].fromPhone);
  EXPECT_EQ(list[2].id, "p3");
  EXPECT_TRUE(list[2].hasSecret);
  EXPECT_FALSE(s->Delete("p9"));
}

TEST_F(StoreTest, LoadingKeepsValidRecordsAndMovesOldSecretsAtTheNextWrite) {
  // The test writes the file itself, before any store has had a reason to create the directory.
  fs::create_directories(dir.path + "/state");
  // Only old1 and the first f1 survive loading. The others have an unknown kind, a host with a
  // space, or an id already taken. The unknown field "extra" does not cost old1 its place.
  ASSERT_TRUE(base::write_file_atomic(file(), R"({"remotes":[
    {"id":"old1","kind":"ssh","host":"old.test","auth":"password","password":"legacy-pw","extra":1},
    {"id":"odd","kind":"telnet","host":"t.test"},
    {"id":"space","kind":"ssh","host":"a b"},
    {"id":"f1","kind":"ftp","host":"f.test","hasSecret":true},
    {"id":"f1","kind":"ftp","host":"second-of-an-id.test"}
  ]})"));
  auto s = open();
  auto list = s->List({});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].hasSecret);
  EXPECT_FALSE(list[1].hasSecret) << "hasSecret is never read from the file";
  EXPECT_EQ(creds->size(), 0u) << "nothing moves before a write";

  // A secret that cannot move leaves the file as it is.
  creds->setFailing(true);
  Remote f = list[1];
  f.name = "changed";
  // The changed record has no secret of its own, yet its save fails: writing the file would also
  // have to move old1's password, and that cannot be stored now.
  EXPECT_FALSE(s->Save({}, f));
  EXPECT_NE(text().find("legacy-pw"), std::string::npos);
  creds->setFailing(false);
  // The same save succeeds once the keyring works. It rewrites the whole file, so the old password
  // moves out and the records skipped at loading disappear from it.
  ASSERT_TRUE(s->Save({}, f));
  EXPECT_EQ(text().find("legacy-pw"), std::string::npos);
  EXPECT_EQ(text().find("telnet"), std::string::npos);
  EXPECT_EQ(text().find("second-of-an-id"), std::string::npos);
  EXPECT_EQ(creds->get("old1")->value().password, "legacy-pw");
  EXPECT_EQ(open()->entry("old1", {})->password, "legacy-pw") << "the password still works";

  // A file that does not parse gives an empty list, not a failure to open.
  ASSERT_TRUE(base::write_file_atomic(file(), "not json"));
  EXPECT_TRUE(open()->List({}).empty());
}

TEST_F(StoreTest, TouchStampsAndAMemoryStoreWritesNothing) {
  auto s = open();
  auto saved = s->Save({}, ssh());
  ASSERT_TRUE(saved);
  s->touch(saved->id);
  EXPECT_GT(s->List({}).at(0).lastUsed, 0);
  EXPECT_NE(text().find("lastUsed"), std::string::npos);
  // An unknown id is passed over; there is no result to check, the call just has to return.
  s->touch("unknown");

  // An empty path gives a store without a file. It gets the same credential store on purpose: the
  // count below shows that its secret stayed in its own memory.
  auto mem = NewStore("", creds);
  auto m = mem->Save({}, ssh("m.test", "mem-pw"));
  ASSERT_TRUE(m);
  EXPECT_EQ(mem->entry(m->id, {})->password, "mem-pw");
  EXPECT_EQ(creds->size(), 1u) << "only the file store's item";
}

// Keys made by the system's ssh-keygen.
std::string makeKey(const std::string& dir, const std::string& name, const std::string& phrase) {
  const std::string path = dir + "/" + name;
  base::ProcessSpec p;
  // An empty argument after -N makes a key without a passphrase and keeps ssh-keygen from
  // prompting for one.
  p.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", phrase, "-f", path};
  p.out = base::Stdio::Null;
  p.err = base::Stdio::Null;
  auto out = base::run_process(base::Context::Background(), p);
  EXPECT_TRUE(out && out->status.ok());
  return base::read_file(path).value_or("");
}

TEST_F(StoreTest, CheckKeyTellsAMissingOrWrongPassphrase) {
  const std::string plain = makeKey(dir.path, "plain", "");
  const std::string locked = makeKey(dir.path, "locked", "pw");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(locked.empty());
  EXPECT_EQ(CheckKey(plain, ""), std::nullopt);
  EXPECT_EQ(CheckKey(locked, "pw"), std::nullopt);
  // The message depends on whether a passphrase was given. Without one, a locked key and text that
  // is no key get different answers; with one, both get the same, which names both causes. White
  // space alone counts as no key.
  struct Case {
    std::string key, phrase;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{locked, "", "这把私钥带口令,请把口令也填上"},
                                         {locked, "wrong", "私钥读不出来:口令不对,或者不是私钥"},
                                         {"abc", "", "这不是一把能用的私钥(要粘贴整段,从 -----BEGIN 到 -----END)"},
                                         {"abc", "x", "私钥读不出来:口令不对,或者不是私钥"},
                                         {" \n", "", "私钥登录要填私钥"}}) {
    auto e = CheckKey(c.key, c.phrase);
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e->Key, c.want);
  }

  // Saved by key: an empty key on the same login keeps the stored one and its passphrase.
  auto s = open();
  Remote r = ssh();
  r.password.clear();
  r.auth = "key";
  r.privateKey = locked;
  r.passphrase = "pw";
  auto saved = s->Save({}, r);
  ASSERT_TRUE(saved) << saved.error().Key;
  Remote again = *saved;
  again.name = "n";
  ASSERT_TRUE(s->Save({}, again));
  EXPECT_EQ(s->entry(saved->id, {})->passphrase, "pw");
  // Only the key is new here; the passphrase is left blank, and the old one must not be joined to
  // a key it does not belong to.
  again.privateKey = plain;
  ASSERT_TRUE(s->Save({}, again));
  EXPECT_EQ(s->entry(saved->id, {})->passphrase, "") << "a new key is stored without the old passphrase";
}

}  // namespace
}  // namespace zvt::remotes
