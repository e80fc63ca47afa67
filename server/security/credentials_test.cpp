// The credential store against a real Secret Service (gnome-keyring-daemon on a private
// session bus) and the in-memory store the other tests use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "server/security/credentials.hpp"
#include "testing/keyring/keyring.hpp"

namespace zvt::security {
namespace {

namespace fs = std::filesystem;

struct Keyring : ::testing::Test {
  static inline std::string home;
  static inline std::unique_ptr<testing::PrivateKeyring> ring;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zvt-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    auto k = testing::PrivateKeyring::Start(home);
    ASSERT_TRUE(k) << k.error().message();
    ring = std::move(*k);
    // This process talks to that bus from now on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ring->busAddress().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ring.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

TEST_F(Keyring, OneItemPerIdHoldsTheThreeSecretsAndGoesAway) {
  ASSERT_TRUE(ring);
  auto store = NewSecretService({"/state/one", "remote"});
  const Secrets s{"pw \"quoted\"", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n", "phrase"};
  ASSERT_TRUE(store->put("r1", s));
  auto got = store->get("r1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, s);

  // Replacing keeps one item; secret-tool sees it with our attributes, not the secret in a label.
  ASSERT_TRUE(store->put("r1", Secrets{"new", "", ""}));
  std::string found = ring->secretTool({"search", "--all", "zvt-id", "r1"});
  EXPECT_NE(found.find("attribute.zvt-scope = /state/one"), std::string::npos) << found;
  EXPECT_NE(found.find("attribute.zvt-kind = remote"), std::string::npos) << found;
  EXPECT_EQ(found.find("label = zvt remote r1\n", found.find("label = zvt remote r1\n") + 1), std::string::npos)
      << "one item only:\n" << found;
  EXPECT_EQ(store->get("r1")->value().password, "new");

  ASSERT_TRUE(store->remove("r1"));
  EXPECT_FALSE(store->get("r1")->has_value());
  EXPECT_TRUE(store->remove("r1")) << "removing a missing item succeeds";
  EXPECT_EQ(ring->secretTool({"search", "--all", "zvt-id", "r1"}).find("zvt-id"), std::string::npos);
}

TEST_F(Keyring, TwoStateFoldersKeepApart) {
  ASSERT_TRUE(ring);
  auto a = NewSecretService({"/state/a", "remote"});
  auto b = NewSecretService({"/state/b", "remote"});
  auto cloud = NewSecretService({"/state/a", "cloud"});
  ASSERT_TRUE(a->put("same", Secrets{"for a", "", ""}));
  EXPECT_FALSE(b->get("same")->has_value());
  EXPECT_FALSE(cloud->get("same")->has_value());
  ASSERT_TRUE(b->remove("same"));
  EXPECT_EQ(a->get("same")->value().password, "for a");
}

// Last of the suite: it leaves the keyring locked.
TEST_F(Keyring, ALockedKeyringIsARefusalWithinTheLimit) {
  ASSERT_TRUE(ring);
  // The unlocked write gets the default limit: a loaded machine may take seconds to answer it.
  ASSERT_TRUE(NewSecretService({"/state/locked", "remote"})->put("before", Secrets{"pw", "", ""}));
  ASSERT_TRUE(ring->lock());
  auto store = NewSecretService({"/state/locked", "remote", 2});
  auto put = store->put("after", Secrets{"pw", "", ""});
  ASSERT_FALSE(put) << "stored into a locked keyring";
  EXPECT_TRUE(put.error().is(ErrNoKeyring)) << put.error().message();
}

TEST(NoKeyring, EveryCallIsRefusedAsNoKeyring) {
  // A bus address nobody listens on: the same answer as a machine without a session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zvt-no-bus", 1);
  auto store = NewSecretService({"/state/x", "remote", 2});
  auto put = store->put("r", Secrets{"pw", "", ""});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is(ErrNoKeyring)) << put.error().message();
  EXPECT_EQ(put.error().message().find("pw"), std::string::npos);
  auto got = store->get("r");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrNoKeyring));
}

TEST(MemoryCredentials, StoresAndFailsOnRequest) {
  MemoryCredentials m;
  ASSERT_TRUE(m.put("a", Secrets{"p", "", ""}));
  EXPECT_EQ(m.size(), 1u);
  m.setFailing(true);
  EXPECT_FALSE(m.put("b", Secrets{"p", "", ""}));
  EXPECT_FALSE(m.get("a"));
  m.setFailing(false);
  EXPECT_EQ(m.get("a")->value().password, "p");
  ASSERT_TRUE(m.remove("a"));
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace zvt::security
