// The route refusal texts and the block check a turn makes before the engine is called.
#include "server/window/routes/routetexts.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/providers/runtime/state.hpp"

#include <gtest/gtest.h>

#include "server/executor/codex.hpp"
#include "server/executor/netroute.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/record/events.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

// The texts are written out again here, so rewording a row in the table fails this test until both
// agree. An empty locale must return the key itself; English must return something else, which
// proves that a translation exists for each row.
TEST(RouteTexts, KnownErrorsHaveTheirText) {
  struct Case {
    const base::ErrorId* id;
    const char* key;
  };
  const Case cases[] = {
      {&ErrProxyGone, "这个账号设的代理已经不在了。为了不漏,没有改走直连;到「设置 → 网络 → 代理」重新选一个。"},
      {&ErrProxyBookBroken, "代理设置的文件读不了。为了不漏,AI 先停着;到「设置 → 网络 → 代理」从头设置一次。"},
      {&ErrAccountUnknown, "这个对话用的账号已经不在了,不知道该走哪条线路,所以没有发出去。换一个账号再发。"},
      {&ErrHeldAccountUnavailable,
       "这个对话该用的账号现在用不了(读不出来,或者已经不在了),换成别的账号会走别的线路。为了不漏,没有发出去;换一个账号再发。"},
      {&executor::ErrStrictUnavailable,
       "这个账号开着严格模式,但这台电脑现在限不了网。为了不漏,没有发出去;要先关掉它的严格模式。"},
      {&executor::ErrCodexMCPUnknown,
       "这个 Codex 说不出它会起哪些 MCP 服务,它们会不走这个账号的代理。为了不漏,没有发出去;更新 Codex 再发。"},
      {&executor::ErrRouteChanged, "起这一轮的时候代理设置一直在变,没有发出去;再发一次。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id->name);
    // The extra wrap checks that the lookup finds the identity inside an error that was passed up
    // through a caller.
    base::Error err = base::Error(*c.id, c.id->name).wrap("turn");
    EXPECT_EQ(netErrText("", err), c.key);
    EXPECT_EQ(netErrText("en", err), i18n::T("en", c.key));
    EXPECT_NE(netErrText("en", err), c.key);
  }
  // Errors outside the table must give an empty text, including one that comes from the same
  // executor code as three of the rows.
  EXPECT_EQ(netErrText("", base::Error(base::ErrCanceled, "the local relay could not start")), "");
  EXPECT_EQ(netErrText("", base::Error(executor::ErrManagedProxy, executor::ErrManagedProxy.name)), "");
}

// A Manager over a temporary folder with one window, w1. The resolver and the route places belong
// to the whole process, so the fixture changes them for its lifetime and puts them back.
struct RouteFixture {
  TempDir dir;
  // Copied when the fixture is built, before a test body changes the places.
  executor::RoutePlaces saved = executor::routePlaces();
  executor::NetRoute route;
  std::unique_ptr<Manager> m;
  RouteFixture() {
    executor::SetNetResolver([this](const std::string&) { return route; });
    testutil::writeText(dir.file("windows.json"), R"([{"id":"w1","dir":"/tmp","title":"T"}])");
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background());
  }
  // The resolver captured this fixture, so it has to be cleared before the route member it reads
  // is gone.
  ~RouteFixture() {
    executor::SetNetResolver(nullptr);
    executor::routePlaces() = saved;
  }
  // The book's rules: none, the Claude platform direct, a default proxy, a broken file, or
  // a default proxy that is gone.
  enum class Book { Off, Direct, Proxy, Broken, Gone };
  // Writes the rules straight into the book's memory under its lock. Each call starts from empty
  // data, so cases do not add up: Proxy after Direct leaves no claude rule behind.
  void book(Book b) {
    auto& pb = proxyBookOf(*m);
    base::MutexLock l(pb.mu);
    pb.data = proxyData{};
    pb.broken = b == Book::Broken;
    if (b == Book::Direct) pb.data.platforms["claude"] = {"direct", ""};
    if (b == Book::Proxy || b == Book::Gone) {
      pb.data.proxies.push_back({.id = "pa", .scheme = "http", .host = "127.0.0.1", .port = 9});
      // Gone keeps pa in the list but points the default at an id that is not there, which is how
      // a deleted proxy looks to route resolution.
      pb.data.def = {"proxy", b == Book::Gone ? "gone" : "pa"};
    }
  }
};

// Both override files exist from the start, so the empty results for Off and Direct come from the
// route and not from a missing file.
TEST(RouteTexts, BlockTextFollowsTheRoute) {
  RouteFixture f;
  std::string managed = f.dir.file("managed-settings.json");
  testutil::writeText(managed, R"({"env":{"HTTPS_PROXY":"http://10.0.0.1:8080"}})");
  std::string codexHome = f.dir.file("codex");
  std::filesystem::create_directories(codexHome);
  testutil::writeText(codexHome + "/.env", "HTTPS_PROXY=http://10.0.0.1:8080\n");
  executor::routePlaces().managed_settings = {managed};
  executor::routePlaces().codex_home = codexHome;

  f.book(RouteFixture::Book::Off);
  EXPECT_EQ(netBlockText(*f.m, "claude", ""), "") << "no route: nothing to override";
  f.book(RouteFixture::Book::Direct);
  EXPECT_EQ(netBlockText(*f.m, "claude", ""), "") << "an override matters only on a proxy route";
  f.book(RouteFixture::Book::Proxy);
  {
    // Puts provider-x in the provider list, so the same check can run for a provider account,
    // which is held to the Claude Code settings file too.
    auto& ps = providerState(*f.m);
    base::MutexLock l(ps.mu);
    providers::Instance p;
    p.id = "provider-x";
    ps.list = {p};
  }
  EXPECT_EQ(netBlockText(*f.m, "claude", ""),
            "这台电脑上 Claude Code 的管理设置(" + managed + ")里写了代理,会盖过这个账号的代理。为了不漏,没有发出去。");
  EXPECT_NE(netBlockText(*f.m, "provider-x", "").find("Claude Code"), std::string::npos);
  EXPECT_EQ(netBlockText(*f.m, "codex", ""),
            "Codex 的 " + codexHome + "/.env 里写了代理,会盖过这个账号的代理。为了不漏,没有发出去;删掉里面代理那几行再发。");
  // Gemini is on the same default proxy, but neither override file applies to its platform.
  EXPECT_EQ(netBlockText(*f.m, "gemini", ""), "");
  f.book(RouteFixture::Book::Broken);
  EXPECT_EQ(netBlockText(*f.m, "claude", ""),
            "代理设置的文件读不了。为了不漏,AI 先停着;到「设置 → 网络 → 代理」从头设置一次。");
}

// A turn whose route is refused never reaches the engine and pins the reason.
TEST(RouteTexts, ABlockedTurnPinsTheReason) {
  RouteFixture f;
  // The hooks are shared by the whole process. They are restored right after the turn and ahead of
  // the assertions, so the ASSERT below, which leaves the test at once, cannot leave them
  // installed.
  auto saved = turnHooks();
  installRouteHooks();
  f.book(RouteFixture::Book::Gone);
  auto w = f.m->get("w1");
  auto out = runTurnOnce(*f.m, w, "hello");
  turnHooks() = saved;
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message, "这个账号设的代理已经不在了。为了不漏,没有改走直连;到「设置 → 网络 → 代理」重新选一个。");
  auto events = history(*w);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "error");
  EXPECT_EQ(events.back().text, "❌ " + out.message);
}

}  // namespace
}  // namespace zvt::window
