// The failure texts and model-name check that one-shot runs outside a window share.
#include "server/window/turn/oneshot.hpp"

#include <gtest/gtest.h>

#include "server/window/core/testutil.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

struct AccountFailureTest : ::testing::Test {
  // Declared before the Manager, so the folder exists when the Manager is built and is removed
  // only after it is gone.
  TempDir tmp;
  std::unique_ptr<Manager> m = NewManager(nullptr, "", tmp.path(), "", base::Context::Background());
  // The hooks are one process-wide object. This copy is taken before SetUp replaces one of them,
  // and TearDown puts it back so that later tests do not meet the stub.
  TurnHooks saved = turnHooks();

  void SetUp() override {
    // The stub echoes engine and locale, so a row can prove that accountFailure passes both on in
    // the right order.
    turnHooks().providerAuthMessage = [](Manager&, const std::string& engine, const std::string& locale,
                                         const std::string&) { return "auth:" + engine + ":" + locale; };
  }
  void TearDown() override { turnHooks() = saved; }
  // The lock ends with the helper, so it is not held while accountFailure runs.
  void cache(const std::string& id) {
    std::lock_guard l(m->accounts.mu);
    m->accounts.emailByID[id] = EmailCache{"a@b", true, std::chrono::steady_clock::now()};
  }
  // Looks only for the entry's presence, not at its contents.
  bool cached(const std::string& id) {
    std::lock_guard l(m->accounts.mu);
    return m->accounts.emailByID.contains(id);
  }
};

TEST_F(AccountFailureTest, SignInProblemsGetTheirOwnTextsAndEverythingElseNone) {
  // The expected key is the untranslated text with its %s still in place, even though the calls
  // use the "en" locale; the name travels separately in MsgArgs.
  constexpr std::string_view kGone =
      "账号「%s」没有登录(已退出或过期)。到「AI 管理」重新登录它,或换一个已登录的账号再生成。";
  constexpr std::string_view kVerify =
      "账号「%s」要先完成身份验证才能继续用(Anthropic 的要求)。用浏览器登录 %s 上的这个账号、按提示验证完再回来生成。";
  struct Case {
    std::string engine;
    bool provider;
    std::string failure;
    std::string key, message, name;  // key or message empty: that part is not expected
    bool none = false;
  } cases[] = {
      {"provider-ds", true, "API Error: 401 invalid x-api-key", "", "auth:provider-ds:en", ""},
      {"provider-ds", true, "Not logged in · Please run /login", "", "auth:provider-ds:en", ""},
      {"provider-ds", true, "rate limited", "", "", "", true},
      {"claude", false, "Invalid API key · Please run /login", std::string(kGone), "", "Claude main account"},
      {"claude-2", false, "OAuth token has expired", std::string(kGone), "", "Claude-2"},
      {"claude-2", false, "Identity verification is required", std::string(kVerify), "", "Claude-2"},
      // A provider's auth failure text on a Claude account is no provider problem.
      {"claude", false, "API Error: 401", "", "", "", true},
      {"codex", false, "not logged in", "", "", "", true},
      {"claude", false, "boom", "", "", "", true},
  };
  for (const auto& c : cases) {
    auto f = accountFailure(*m, "en", c.engine, c.provider, c.failure);
    SCOPED_TRACE(c.engine + " " + c.failure);
    if (c.none) {
      EXPECT_FALSE(f);
      continue;
    }
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, "error");
    // Compared even when empty, so the provider rows also prove that a ready-made message comes
    // without a key.
    EXPECT_EQ(f->MsgKey, c.key);
    if (!c.message.empty()) {
      EXPECT_EQ(f->message, c.message);
    }
    if (!c.name.empty()) {
      ASSERT_FALSE(f->MsgArgs.empty());
      // Only the first argument is compared; the verification text carries the site host as a
      // second one.
      EXPECT_EQ(f->MsgArgs[0], i18n::Arg(c.name));
    }
  }
}

TEST_F(AccountFailureTest, OnlyAGoneLoginDropsTheCachedSignIn) {
  cache("claude-2");
  // The verification failure comes first, to show that the entry survives it before the lost login
  // removes it.
  ASSERT_TRUE(accountFailure(*m, "", "claude-2", false, "identity verification is required"));
  EXPECT_TRUE(cached("claude-2"));
  ASSERT_TRUE(accountFailure(*m, "", "claude-2", false, "not logged in"));
  EXPECT_FALSE(cached("claude-2"));
  // A provider whose key was refused leaves the Claude accounts alone.
  cache("claude");
  // The same words dropped the entry for claude-2 above; with the provider flag set they must not
  // touch the cache.
  ASSERT_TRUE(accountFailure(*m, "", "provider-x", true, "not logged in"));
  EXPECT_TRUE(cached("claude"));
}

// The 200 and 201 byte names sit on either side of the length limit. U+3000 stands for white space
// outside ASCII, and the Chinese name shows that other non-ASCII characters pass. An empty name is
// accepted.
TEST(OneShot, ModelNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true}, {"claude-sonnet-4", true}, {"模型", true}, {"-x", false}, {"a b", false},
               {"a\tb", false}, {"a\x7f", false}, {"a\u3000b", false}, {std::string(200, 'a'), true},
               {std::string(201, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(modelNameOK(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace zvt::window
