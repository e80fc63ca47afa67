// The stored key pairs (cloud.json and the credential store) and the explanations of failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "server/cloud/store.hpp"
#include "server/i18n/translate.hpp"
#include "testing/keyring/keyring.hpp"

namespace zvt::cloud {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A fixed time, so the addedAt in the file can be compared as exact text.
const system_clock::time_point kAt = system_clock::from_time_t(1'700'000'000);

// A fresh directory per instance, removed with its content at the end of the scope, so tests share
// no files.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zvt-cloudstore-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that can't be read gives empty text, so a comparison with the expected content fails
// instead of the test breaking off.
std::string readAll(const std::string& p) {
  auto r = base::read_file(p);
  return r ? *r : "";
}

// The rows sit on the edges of the mask lengths, 7 and 19 to 20. The seven-rune Chinese id takes
// 21 bytes: counted in bytes it would wrongly get the long form.
TEST(CloudMask, CountsCodePoints) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"", ""},
      {"AKID012", "…"},                                       // 7
      {"AKID0123456789ABCDE", "AKID…"},                       // 19
      {"AKID0123456789ABCDEF", "AKID0123…CDEF"},              // 20
      {"密钥密钥密钥密", "…"},                                // 7 runes, 21 bytes
      {"密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥", "密钥密钥密钥密钥…密钥密钥"},  // 20 runes
  };
  for (const auto& c : cases) EXPECT_EQ(maskKeyId(c.id), c.want) << c.id;
}

// An empty wantErr marks a row that must succeed. Refusals are compared by message key, so no
// translation is involved.
TEST(CloudClean, TrimsAndRefuses) {
  struct Case {
    std::string id, secret, wantErr, wantId;
  } cases[] = {
      {"  AKID0123456789ABCDEF \n", "\tsecret ", "", "AKID0123456789ABCDEF"},
      {"\u3000AKID\u00a0", "s", "", "AKID"},  // wide and no-break spaces are trimmed too
      {"   ", "s", "还没有填 SecretId", ""},
      {"AKID", " \n", "还没有填 SecretKey", ""},
      {"AKID 123", "s", "密钥中间有空格或换行:重新复制一次", ""},
      {"AKID", "sec\nret", "密钥中间有空格或换行:重新复制一次", ""},
      {"AKID", "sec\u2003ret", "密钥中间有空格或换行:重新复制一次", ""},
  };
  for (const auto& c : cases) {
    auto r = Clean(c.id, c.secret);
    if (c.wantErr.empty()) {
      // ASSERT ends the test here; reading r->first from a failed result would be undefined.
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(r->first, c.wantId);
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().Key, c.wantErr) << c.id;
    }
  }
}

// Rows for the branches of Explain, among them codes that fit two of them.
// "AuthFailure.SecretIdNotFound" also begins with "AuthFailure.", so it gets its own message only
// while the specific check comes first.
TEST(CloudExplain, RowsInOrder) {
  auto api = [](std::string code, std::string msg = "m") { return Error(APIError{std::move(code), std::move(msg)}); };
  struct Case {
    Error err;
    std::string key;
    i18n::Args args;
  } cases[] = {
      {Error(Err{"还不支持这家云", {}}), "还不支持这家云", {}},
      {Error(base::Error(base::ErrCanceled, "context canceled").wrap("scan")), "已取消", {}},
      {api("NoCredentials"), "还没有填云密钥", {}},
      {api("Network", "connection refused"), "连不上腾讯云:%s", {"connection refused"}},
      {api("BadResponse", "HTTP 502"), "腾讯云回来的内容看不懂(%s):过一会儿再试", {"HTTP 502"}},
      {api("AuthFailure.SecretIdNotFound"), "SecretId 不存在:检查是不是复制漏了字符", {}},
      {api("AuthFailure.InvalidSecretId.X"), "SecretId 不存在:检查是不是复制漏了字符", {}},
      {api("AuthFailure.SignatureFailure.X"), "SecretKey 不对:重新复制一次(注意别带空格)", {}},
      {api("AuthFailure.SignatureExpire"), "这台电脑的时间和腾讯云差了五分钟以上:校准系统时间再试", {}},
      {api("AuthFailure.UnauthorizedOperation"), "这把密钥没有这项操作的权限:用主账号的密钥,或者给子账号加上对应的策略", {}},
      {api("UnauthorizedOperation.CamNoAuth"), "这把密钥没有这项操作的权限:用主账号的密钥,或者给子账号加上对应的策略", {}},
      {api("AuthFailure.TokenFailure", "bad token"), "密钥验证没通过:%s", {"bad token"}},
      {api("RequestLimitExceeded.UinLimitExceeded"), "请求太频繁,过一会儿再试", {}},
      {api("ResourceNotFound.InstanceNotFound"), "这台机器已经不在了(可能刚被销毁):刷新一下列表", {}},
      {api("InvalidInstanceId.Malformed"), "这台机器已经不在了(可能刚被销毁):刷新一下列表", {}},
      {api("X.InstanceStateError"), "这台机器现在的状态做不了这件事(正在开机、关机,或者上一个操作还没完):过一会儿再试", {}},
      {api("FailedOperation.OperationInProgress"), "这台机器现在的状态做不了这件事(正在开机、关机,或者上一个操作还没完):过一会儿再试", {}},
      {api("OperationDenied.X"), "这台机器现在的状态做不了这件事(正在开机、关机,或者上一个操作还没完):过一会儿再试", {}},
      {api("Weird.Code", "m"), "%s(%s)", {"m", "Weird.Code"}},
      {Error(base::Error(base::ErrDeadlineExceeded, "context deadline exceeded")), "%s", {"context deadline exceeded"}},
  };
  for (const auto& c : cases) {
    // Key and arguments are compared apart, before any translation, so a wrong argument isn't
    // hidden in a finished sentence.
    auto [key, args] = Explain(c.err);
    EXPECT_EQ(key, c.key) << c.err.text();
    EXPECT_EQ(args, c.args) << c.err.text();
  }
  // The keys are the Chinese texts themselves, so zh-CN shows the key with its arguments filled
  // in.
  EXPECT_EQ(Localize("zh-CN", api("Weird.Code", "m")), "m(Weird.Code)");
  EXPECT_EQ(Localize("en-US", api("AuthFailure.SignatureFailure")),
            "The SecretKey is wrong: copy it again (watch out for stray spaces)");
  EXPECT_EQ(Localize("en", Error(Err{"密钥没存上:%s", {"no keyring"}})), "The key couldn't be saved: no keyring");
  // A percent sign in a vendor's message is text, not a placeholder.
  EXPECT_EQ(Localize("en", api("Network", "100% lost")), "Can't reach Tencent Cloud: 100% lost");
}

// Shows that the two checks overlap without one containing the other: one code is both, one is
// only an auth error and one only a permission error.
TEST(CloudExplain, AuthAndPermission) {
  struct Case {
    std::string code;
    bool auth, perm;
  } cases[] = {
      {"AuthFailure.SignatureFailure", true, false},
      {"AuthFailure.UnauthorizedOperation", true, true},
      {"UnauthorizedOperation", false, true},
      {"AuthFailureX", false, false},
      {"InvalidParameter", false, false},
  };
  for (const auto& c : cases) {
    Error e(APIError{c.code, ""});
    EXPECT_EQ(IsAuthError(e), c.auth) << c.code;
    EXPECT_EQ(IsPermissionError(e), c.perm) << c.code;
  }
  // An Err carries no API error, so there is no code to look at and the answer is false.
  EXPECT_FALSE(IsAuthError(Error(Err{"还没有填云密钥", {}})));
}

// Follows one key pair through its whole life: a refused vendor, a save, a reload by a second
// store, and the removal.
TEST(CloudStore, SavesTrimmedWithoutTheSecretInTheFile) {
  TempDir d;
  auto creds = std::make_shared<security::MemoryCredentials>();
  // The folder "sub" doesn't exist yet, so the first save has to create it, and its mode can be
  // checked below.
  const std::string path = d.file("sub/cloud.json");
  auto s = NewStore(path, creds);
  EXPECT_TRUE(s->Accounts().empty());
  EXPECT_EQ(s->Save("aws", "AKID0123456789ABCDEF", "secret", kAt)->Key, "还不支持这家云");
  EXPECT_FALSE(fs::exists(path)) << "a refused vendor writes nothing";

  ASSERT_EQ(s->Save("tencent", "  AKID0123456789ABCDEF  ", " topsecret\n", kAt), std::nullopt);
  const std::string text = readAll(path);
  // The whole text is compared, which proves that the id was trimmed and that no secret field was
  // written.
  EXPECT_EQ(text,
            "{\n  \"accounts\": {\n    \"tencent\": {\n      \"secretId\": \"AKID0123456789ABCDEF\",\n"
            "      \"addedAt\": 1700000000\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may read the file
  // or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.file("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(creds->size(), 1u);
  EXPECT_EQ(creds->get("tencent")->value().password, "topsecret");

  auto accs = s->Accounts();
  ASSERT_EQ(accs.size(), 1u);
  EXPECT_EQ(accs[0], (protocol::CloudAccount{"tencent", "AKID0123…CDEF", 1700000000}));

  // Another run reads the id from the file and the secret from the credential store.
  auto again = NewStore(path, creds);
  // This store's known_ is still empty, so the secret can only come from creds.
  auto c = again->Credentials("tencent");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SecretID, "AKID0123456789ABCDEF");
  EXPECT_EQ(c->SecretKey, "topsecret");

  EXPECT_TRUE(again->Delete("tencent"));
  // The account is already gone from the map, so the second call finds nothing to remove.
  EXPECT_FALSE(again->Delete("tencent"));
  EXPECT_EQ(creds->size(), 0u);
  // Removing the last account leaves a valid file with an empty object; the file itself isn't
  // deleted.
  EXPECT_EQ(readAll(path), "{\n  \"accounts\": {}\n}");
  EXPECT_FALSE(again->Credentials("tencent"));
}

// Covers both points where a save can stop: the credential store refuses the secret, or it takes
// the secret and the file can't be written.
TEST(CloudStore, AFailedSaveKeepsWhatWasThere) {
  TempDir d;
  auto creds = std::make_shared<security::MemoryCredentials>();
  const std::string path = d.file("cloud.json");
  auto s = NewStore(path, creds);
  ASSERT_EQ(s->Save("tencent", "AKIDOLD0123456789ABC", "old", kAt), std::nullopt);
  const std::string before = readAll(path);

  // No working credential store: the save fails with the reason and writes nothing.
  creds->setFailing(true);
  // The id, the secret and the time all differ from the first save, so any of them leaking into
  // the file or the maps would show.
  auto e = s->Save("tencent", "AKIDNEW0123456789ABC", "new", kAt + std::chrono::hours(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Key, "密钥没存上:%s");
  ASSERT_EQ(e->Args.size(), 1u);
  // The argument holds the reason. Only its presence is checked, not its wording.
  EXPECT_FALSE(std::get<std::string>(e->Args[0].value()).empty());
  EXPECT_EQ(readAll(path), before);
  creds->setFailing(false);
  // Save put the old value back into known_, so the pair is complete again.
  EXPECT_EQ(s->Credentials("tencent")->SecretKey, "old");
  EXPECT_EQ(s->Accounts()[0].keyId, "AKIDOLD0…9ABC");

  // The file can't be written (a folder stands in its place): the new secret is taken back out.
  TempDir d2;
  auto creds2 = std::make_shared<security::MemoryCredentials>();
  auto blocked = NewStore(d2.file("cloud.json"), creds2);
  // A first save that works gives the rollback something to return to: an account, a cached secret
  // and an item in creds2.
  ASSERT_EQ(blocked->Save("tencent", "AKIDOLD0123456789ABC", "old", kAt), std::nullopt);
  fs::remove(d2.file("cloud.json"));
  fs::create_directories(d2.file("cloud.json/keep"));
  // The put has succeeded by the time the write fails, so this runs the part of Save that restores
  // the credential store.
  auto e2 = blocked->Save("tencent", "AKIDNEW0123456789ABC", "new", kAt);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Key, "密钥没存上:%s");
  EXPECT_EQ(blocked->Accounts()[0].keyId, "AKIDOLD0…9ABC");
  EXPECT_EQ(creds2->get("tencent")->value().password, "old") << "the earlier secret is put back";
  EXPECT_EQ(blocked->Credentials("tencent")->SecretKey, "old");
}

// Both outcomes of the move that load tries for a secretKey found in the file.
TEST(CloudStore, ALegacySecretMovesIntoTheCredentialStore) {
  const std::string legacy =
      R"({"accounts":{"tencent":{"secretId":"AKID0123456789ABCDEF","secretKey":"inclear","addedAt":5}}})";
  // The store takes it: the file is rewritten without it.
  {
    TempDir d;
    std::ofstream(d.file("cloud.json")) << legacy;
    auto creds = std::make_shared<security::MemoryCredentials>();
    auto s = NewStore(d.file("cloud.json"), creds);
    EXPECT_EQ(readAll(d.file("cloud.json")).find("secretKey"), std::string::npos);
    EXPECT_EQ(creds->get("tencent")->value().password, "inclear");
    EXPECT_EQ(s->Credentials("tencent")->SecretKey, "inclear");
    // The move takes only the secret; the time read from the file stays with the account.
    EXPECT_EQ(s->Accounts()[0].addedAt, 5);
  }
  // It can't: the secret is used from the file, which stays as it was.
  {
    TempDir d;
    std::ofstream(d.file("cloud.json")) << legacy;
    auto creds = std::make_shared<security::MemoryCredentials>();
    // Must be set before NewStore, because the move is already tried in the constructor.
    creds->setFailing(true);
    auto s = NewStore(d.file("cloud.json"), creds);
    // Nothing moved, so load never rewrites the file and its text stays the same to the byte.
    EXPECT_EQ(readAll(d.file("cloud.json")), legacy);
    EXPECT_EQ(s->Credentials("tencent")->SecretKey, "inclear");
  }
}

TEST(CloudStore, DamagedFileAndMemoryOnly) {
  TempDir d;
  // Each text stops load at a different check: the parser, the top-level type, the type of
  // "accounts", and the type of one vendor's entry.
  for (const char* text : {"{not json", "[]", R"({"accounts":7})", R"({"accounts":{"tencent":3}})"}) {
    std::ofstream(d.file("cloud.json"), std::ios::trunc) << text;
    EXPECT_TRUE(NewStore(d.file("cloud.json"), std::make_shared<security::MemoryCredentials>())->Accounts().empty())
        << text;
  }
  // A damaged file is replaced on the next save.
  auto s = NewStore(d.file("cloud.json"), std::make_shared<security::MemoryCredentials>());
  // The file still holds the last damaged text here. The store started empty, so the save writes a
  // complete new file.
  ASSERT_EQ(s->Save("tencent", "AKID0123", "s", kAt), std::nullopt);
  EXPECT_NE(readAll(d.file("cloud.json")).find("\"AKID0123\""), std::string::npos);

  // Memory only: saves work, nothing reaches a file or a credential store.
  auto mem = NewStore("", nullptr);
  // Without a path the missing credential store doesn't matter: Save never reaches the put, and
  // the secret stays in known_.
  ASSERT_EQ(mem->Save("tencent", "AKID0123", "s", kAt), std::nullopt);
  EXPECT_EQ(mem->Credentials("tencent")->SecretKey, "s");
  // A second memory-only store starts empty, so the first one's content isn't shared.
  EXPECT_EQ(NewStore("", nullptr)->Accounts().size(), 0u);
}

// No session bus at all (this runs before anything in the process has reached one).
TEST(CloudStoreNoBus, SaveFailsWithTheReasonAndALegacySecretStaysInUse) {
  // The bus address is pointed at a socket path in this new, empty directory, so connecting to it
  // fails.
  TempDir d;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + d.file("no-bus")).c_str(), 1);
  const std::string legacy = R"({"accounts":{"tencent":{"secretId":"AKID0123","secretKey":"inclear"}}})";
  std::ofstream(d.file("cloud.json")) << legacy;
  auto s = NewStore(d.file("cloud.json"), security::NewSecretService({d.path, "cloud", 2}));
  // load tried to move the secret and couldn't, so it had no reason to rewrite the file.
  EXPECT_EQ(readAll(d.file("cloud.json")), legacy);
  EXPECT_EQ(s->Credentials("tencent")->SecretKey, "inclear");

  auto e = s->Save("tencent", "AKID0123456789ABCDEF", "s", kAt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Key, "密钥没存上:%s");
  const std::string text = e->text();
  // The text must be longer than the fixed part, which shows that a reason was filled in for the
  // placeholder.
  EXPECT_TRUE(text.starts_with("密钥没存上:") && text.size() > std::string("密钥没存上:").size()) << text;
  EXPECT_EQ(readAll(d.file("cloud.json")), legacy) << "nothing written";
  // Save drops the legacy secret before it tries the put, so this value is there only because the
  // rollback restored it.
  EXPECT_EQ(s->Credentials("tencent")->SecretKey, "inclear");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The real Secret Service on a private bus, looked at with secret-tool.
TEST(CloudStoreKeyring, OneItemPerVendorNamedByFolderAndVendor) {
  // Declared before ring and so destroyed after it: the keyring is gone before its directory is
  // removed.
  TempDir home;
  auto ring = testing::PrivateKeyring::Start(home.path);
  ASSERT_TRUE(ring) << ring.error().message();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*ring)->busAddress().c_str(), 1);
  // A directory apart from the keyring's own; its path is expected as the item's scope below.
  TempDir state;
  auto creds = security::NewSecretService({state.path, "cloud"});
  auto s = NewStore(state.file("cloud.json"), creds);
  ASSERT_EQ(s->Save("tencent", "AKID0123456789ABCDEF", "first-secret", kAt), std::nullopt);
  // A second save for the same vendor must replace the item and not add another, which the search
  // below checks.
  ASSERT_EQ(s->Save("tencent", "AKID0123456789ABCDEF", "ring-secret", kAt), std::nullopt);

  std::string found = (*ring)->secretTool({"search", "--all", "zvt-kind", "cloud"});
  EXPECT_NE(found.find("attribute.zvt-scope = " + state.path), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.zvt-id = tencent"), std::string::npos) << found;
  EXPECT_NE(found.find("\"password\":\"ring-secret\""), std::string::npos) << found;
  // Searches again from just behind the first hit; finding nothing means that there is exactly one
  // item.
  EXPECT_EQ(found.find("zvt-id", found.find("zvt-id") + 1), std::string::npos) << "one item:\n" << found;
  // The closing quote makes this match the end of either saved secret, but not the field name
  // "secretId".
  EXPECT_EQ(readAll(state.file("cloud.json")).find("secret\""), std::string::npos);

  // A fresh store (a restart) reads the secret back from the keyring.
  EXPECT_EQ(NewStore(state.file("cloud.json"), creds)->Credentials("tencent")->SecretKey, "ring-secret");
  EXPECT_TRUE(s->Delete("tencent"));
  // Checked with the outside tool, so the item is gone from the keyring itself and not just from
  // the store's maps.
  EXPECT_EQ((*ring)->secretTool({"search", "--all", "zvt-kind", "cloud"}).find("zvt-id"), std::string::npos);

  // A locked keyring (as after a screen lock): the save fails with the reason, nothing written.
  ASSERT_TRUE((*ring)->lock());
  TempDir other;
  auto off = NewStore(other.file("cloud.json"), security::NewSecretService({other.path, "cloud", 2}));
  // This store had no account before, so the rollback has to erase the new entry, and the file
  // must never appear.
  auto e = off->Save("tencent", "AKID0123456789ABCDEF", "s", kAt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Key, "密钥没存上:%s");
  EXPECT_FALSE(fs::exists(other.file("cloud.json")));
  EXPECT_TRUE(off->Accounts().empty());
}

}  // namespace
}  // namespace zvt::cloud
