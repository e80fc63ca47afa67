/*
 * Checks which engine a window really runs on, which account names count as removed, and what text
 * a failed sign-in leads to, all without starting a program. Each fixture holds a manager in a
 * temporary folder, engines that do nothing, three account entries and a route lookup answered
 * from a map. The tests change the current account, the hidden main account or the routes, then
 * ask the runtime for its decision. The route hook is shared by the process, so one fixture must
 * be gone before the next is built.
 */
#include <gtest/gtest.h>

#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/accounts/turnhooks.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/engineswitch.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;

class NullEngine : public executor::Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

struct Accounts {
  TempDir dir;
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  std::map<std::string, RoutePick> routes;

  Accounts() {
    for (const char* id : {"claude", "claude-2", "codex-2"}) multi->Register(id, std::make_shared<NullEngine>(), {}, id);
    m = NewManager(multi, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    // Entries and engines differ on purpose of the checks: claude-3 has an entry but no engine, so
    // resolving it has to fall back to another account.
    m->accounts.setInstances({{.ID = "claude-2", .Kind = "claude", .AccountDir = "~/.claude-2"},
                              {.ID = "claude-3", .Kind = "claude"},
                              {.ID = "codex-2", .Kind = "codex"}});
    // An id missing from the map gives an empty pick, which stands for an account without a route.
    // The function refers to this fixture, so the destructor replaces the whole book before routes
    // is gone.
    routeBook().pickOfAny = [this](Manager&, const std::string& id) {
      auto it = routes.find(id);
      return it == routes.end() ? RoutePick{} : it->second;
    };
  }
  ~Accounts() { routeBook() = {}; }
  // The two locks are taken one after the other and not nested, so this sets no lock order. The id
  // goes into order as well as windows; a map entry alone would leave the window without a place
  // in the sequence.
  void window(const std::string& id, const std::string& engine, const std::string& state = "idle") {
    auto w = std::make_shared<Window>(id, dir.path(), "");
    {
      std::lock_guard l(w->mu);
      w->engine = engine;
      w->state = state;
    }
    std::lock_guard l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
  }
};

// The scheme and port are fixed, so two picks made here differ only in host and strictness.
RoutePick proxy(std::string host, bool strict = false) {
  egress::Upstream up;
  up.Scheme = "http", up.Host = std::move(host), up.Port = 3128;
  return {"proxy", up, std::nullopt, strict};
}

TEST(AccountRuntime, CurrentAccountAndWhatAWindowRunsOn) {
  Accounts a;
  EXPECT_EQ(a.m->accounts.currentAccountID(), "claude");
  EXPECT_EQ(a.m->accounts.currentClaudeID(), "claude");
  EXPECT_EQ(resolveEngine(*a.m, ""), "claude");

  // A following window runs on the main account while a Codex account is current.
  a.m->accounts.setCurrent("codex-2");
  // The current account and the current Claude account are separate answers: with codex-2 current,
  // the first is codex-2 and the second stays claude.
  EXPECT_EQ(a.m->accounts.currentClaudeID(), "claude");
  EXPECT_EQ(resolveEngine(*a.m, ""), "claude");

  a.m->accounts.setCurrent("claude-2");
  EXPECT_EQ(resolveEngine(*a.m, ""), "claude-2");
  // Naming "claude" pins the window to the main account, while an empty name follows the current
  // one.
  EXPECT_EQ(resolveEngine(*a.m, "claude"), "claude");
  // Other engines and removed non-Claude slots are run as named.
  for (const char* name : {"codex", "codex-3", "provider-kimi", "gemini"}) EXPECT_EQ(resolveEngine(*a.m, name), name);
  // claude-3 is registered as an account but has no engine: it falls back to the current one.
  EXPECT_EQ(resolveEngine(*a.m, "claude-3"), "claude-2");

  EXPECT_EQ(a.m->accounts.accountDirFor("claude"), "");
  EXPECT_EQ(a.m->accounts.accountDirFor("claude-2"), ExpandHome("~/.claude-2"));
  EXPECT_EQ(a.m->accounts.accountKind("claude-3"), "claude");
  // An unknown id counts as claude, so callers get a usable kind even for an account that has
  // gone.
  EXPECT_EQ(a.m->accounts.accountKind("nobody"), "claude");
  EXPECT_EQ(a.m->accounts.accountKind("codex-2"), "codex");
}

// A window pinned to a hidden main account moves only onto an account with the same path out.
TEST(AccountRuntime, FallbackKeepsTheNetworkPath) {
  struct Case {
    const char* name;
    RoutePick claude, other;
    std::string want;
  };
  // The "held:" name is the answer when moving to claude-2 would change the way out. A direct
  // route may move onto a proxy, but a proxy needs the same host: p1 to p1 moves, p1 to p2 or to
  // direct is held. A strict proxy also needs a strict counterpart, and a broken wanted route is
  // held whatever the alternative is.
  const std::string held = "held:claude";
  const Case cases[] = {
      {"no routes", {}, {}, "claude-2"},
      {"wanted goes direct", {"direct"}, proxy("p1"), "claude-2"},
      {"same proxy", proxy("p1"), proxy("p1"), "claude-2"},
      {"same proxy, both strict", proxy("p1", true), proxy("p1", true), "claude-2"},
      {"same proxy, only wanted strict", proxy("p1", true), proxy("p1"), held},
      {"other proxy", proxy("p1"), proxy("p2"), held},
      {"proxy to direct", proxy("p1"), {"direct"}, held},
      {"wanted route broken", {"proxy", std::nullopt, base::Error("bad"), false}, {}, held},
      {"alternative route broken", proxy("p1"), {"direct", std::nullopt, base::Error("bad"), false}, "claude-2"},
  };
  for (const auto& c : cases) {
    Accounts a;
    a.m->accounts.setCurrent("claude-2");
    a.m->accounts.setMainRemoved(true);
    a.routes = {{"claude", c.claude}, {"claude-2", c.other}};
    EXPECT_EQ(resolveEngine(*a.m, "claude"), c.want) << c.name;
  }
  Accounts a;
  a.routes = {{"claude-9", proxy("p1")}, {"claude", proxy("p1")}};
  // A name that is already held comes back unchanged, without a second prefix.
  EXPECT_EQ(fallback(*a.m, "x", "held:y"), "held:y");
  EXPECT_EQ(fallback(*a.m, "claude", "claude"), "claude");
}

TEST(AccountRuntime, RemovedAccountsAndPinnedWindows) {
  Accounts a;
  // A known kind followed by a suffix counts as a removed slot when it has no entry, and the
  // suffix need not be a number. A bare kind, a name ending in the dash and an unknown prefix do
  // not.
  for (const char* name : {"codex-3", "claude-7", "gemini-2", "copilot-x"}) EXPECT_TRUE(staleAccountEngine(*a.m, name)) << name;
  for (const char* name : {"codex", "codex-2", "claude-2", "provider-kimi", "claude-", "other-2", "claude"})
    EXPECT_FALSE(staleAccountEngine(*a.m, name)) << name;

  a.window("w1", "claude-2");
  a.window("w2", "claude-2", "running");
  a.window("w3", "");
  a.window("w4", "claude-2", "waiting");
  auto [idle, running] = pinnedWindowIDs(*a.m, "claude-2");
  // Only "running" is kept apart: the waiting window w4 is listed with the idle ones, in the order
  // the windows were added.
  EXPECT_EQ(idle, (std::vector<std::string>{"w1", "w4"}));
  EXPECT_EQ(running, (std::vector<std::string>{"w2"}));
  // Following windows are never pinned, not even to the current account.
  EXPECT_TRUE(pinnedWindowIDs(*a.m, "").first.empty());

  // The id stays claimed until endSlotDelete, so a second deletion of the same slot is refused in
  // between.
  EXPECT_TRUE(a.m->accounts.beginSlotDelete("claude-5"));
  EXPECT_FALSE(a.m->accounts.beginSlotDelete("claude-5"));
  a.m->accounts.endSlotDelete("claude-5");
  EXPECT_TRUE(a.m->accounts.beginSlotDelete("claude-5"));
}

TEST(AccountRuntime, LoginTextsOfAFailedTurn) {
  EXPECT_EQ(accountShortName("en", ""), "Claude main account");
  EXPECT_EQ(accountShortName("zh", "claude"), "Claude 主账号");
  EXPECT_EQ(accountShortName("en", "claude-"), "Claude-");
  EXPECT_EQ(accountShortName("en", "claude-2"), "Claude-2");
  EXPECT_EQ(accountShortName("en", "codex-2"), "codex-2");

  EXPECT_TRUE(claudeLoginGone("Error: Not logged in · Please run /login"));
  EXPECT_TRUE(claudeLoginGone("OAuth token has expired"));
  EXPECT_FALSE(claudeLoginGone("rate limited"));
  EXPECT_TRUE(claudeNeedsVerification("Identity verification is required"));

  Accounts a;
  a.window("w", "claude-2");
  auto w = a.m->get("w");
  {
    std::lock_guard l(a.m->accounts.mu);
    // Seeds the cache as signed in. The lock has its own block because accountErrorMessage works
    // on the same map. An unrelated error and the verification error leave this entry alone; "not
    // logged in" removes it, so the next listing asks the engine again.
    a.m->accounts.emailByID["claude-2"] = {"a@b", true, std::chrono::steady_clock::now()};
  }
  EXPECT_EQ(accountErrorMessage(*a.m, *w, "claude-2", "boom"), "");
  std::string verify = accountErrorMessage(*a.m, *w, "claude-2", "identity verification is required");
  EXPECT_NE(verify.find("Claude-2"), std::string::npos);
  EXPECT_NE(verify.find(accountSettings().chatSiteHost), std::string::npos);
  {
    std::lock_guard l(a.m->accounts.mu);
    EXPECT_EQ(a.m->accounts.emailByID.count("claude-2"), 1u);
  }
  std::string gone = accountErrorMessage(*a.m, *w, "claude-2", "not logged in");
  EXPECT_EQ(gone, accountLoginMessage(w->localeOf(), "claude-2", true));
  {
    std::lock_guard l(a.m->accounts.mu);
    EXPECT_EQ(a.m->accounts.emailByID.count("claude-2"), 0u);
  }
  EXPECT_NE(accountLoginMessage("zh", "claude", false), accountLoginMessage("zh", "claude", true));
}

}  // namespace
}  // namespace zvt::window
