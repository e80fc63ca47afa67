// The store against the real server: a stand-in `claude` on its PATH (its `auth status`
// reads a `signed` file in the account's folder), a second Claude account that is signed in
// and a leftover slot folder.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/aiconfig/store.hpp"
#include "app/core/ctlclient.hpp"
#include "app/core/l10n.hpp"
#include "app/core/manualloop.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/realzvt.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;

const char* kClaude = R"(#!/bin/sh
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth status")
  if [ -f "$dir/signed" ]; then echo '{"loggedIn":true,"email":"a@x"}'; else echo '{"loggedIn":false}'; exit 1; fi ;;
esac
)";

// A base before the server's, so the home is made first and removed last.
struct OwnHome {
  zvt::testing::TempHome tempHome;
};

// The server on a temporary home with the stand-in first on its PATH.
class RealServer : private OwnHome, public orvane::testing::RealZvt {
 public:
  RealServer() : RealZvt(tempHome, {{"claude", kClaude}}, {"ANTHROPIC_", "CLAUDE"}) {
    std::filesystem::create_directories(tempHome.path() + "/.claude-2");
    EXPECT_TRUE(base::write_file_atomic(tempHome.path() + "/.claude-2/signed", "", 0600));
    std::filesystem::create_directories(tempHome.path() + "/.claude-3");  // no account owns it
    EXPECT_TRUE(base::write_file_atomic(tempHome.state_dir() + "/engines.json",
                                        R"([{"id":"claude-2","kind":"claude","label":"","accountDir":"~/.claude-2"}])",
                                        0600));
  }
};

const AIAccount* find(const AIConfigStore& cfg, const std::string& id) {
  for (const auto& a : cfg.accounts())
    if (a.id == id) return &a;
  return nullptr;
}

TEST(AIConfigRealServer, AccountsChangeOnlyThroughTheServer) {
  RealServer server;
  ASSERT_TRUE(server.start()) << server.log();
  testing::ManualLoop loop;
  AIConfigStore cfg(loop, server.ctl());
  bool done = false;
  auto run = [&](auto op) {
    done = false;
    op([&] { done = true; });
    ASSERT_TRUE(loop.runUntil([&] { return done; }, 120s));
  };

  run([&](auto d) { cfg.reload(d); });
  ASSERT_TRUE(cfg.loaded());
  const AIAccount* main = find(cfg, "claude");
  const AIAccount* two = find(cfg, "claude-2");
  const AIAccount* left = find(cfg, "claude-3");
  ASSERT_TRUE(main && two && left) << server.log();
  EXPECT_EQ(main->label, "Claude Main account");
  EXPECT_FALSE(main->loggedIn);
  EXPECT_TRUE(main->current);
  EXPECT_TRUE(two->loggedIn);
  EXPECT_EQ(two->email, "a@x");
  EXPECT_FALSE(two->current);
  EXPECT_TRUE(left->isOrphan());
  EXPECT_FALSE(cfg.presets().empty());  // the server's preset table

  run([&](auto d) { cfg.setCurrent("nope", d); });
  EXPECT_EQ(cfg.error(), "未知账号");
  ASSERT_TRUE(find(cfg, "claude-2"));

  // Stopped: the change fails with the unreachable text and the rows stay.
  server.stop();
  run([&](auto d) { cfg.setCurrent("claude-2", d); });
  EXPECT_EQ(cfg.error(), L10n::isChinese() ? "连不上服务,稍后再试" : "Can't reach the service — try again");
  EXPECT_EQ(cfg.accounts().size(), 3u);
  run([&](auto d) { cfg.reload(d); });
  EXPECT_EQ(cfg.accounts().size(), 3u);

  ASSERT_TRUE(server.start()) << server.log();
  run([&](auto d) { cfg.setCurrent("claude-2", d); });
  EXPECT_FALSE(cfg.error());
  ASSERT_TRUE(find(cfg, "claude-2"));
  EXPECT_TRUE(find(cfg, "claude-2")->current);
  EXPECT_FALSE(find(cfg, "claude")->current);

  // The main account, no longer current, goes from the list; the server's list agrees.
  run([&](auto d) { cfg.remove("claude", d); });
  EXPECT_FALSE(cfg.error()) << *cfg.error();
  EXPECT_FALSE(find(cfg, "claude"));
  AIConfigStore fresh(loop, server.ctl());
  run([&](auto d) { fresh.reload(d); });
  EXPECT_FALSE(find(fresh, "claude"));
  ASSERT_TRUE(find(fresh, "claude-2"));
  EXPECT_TRUE(find(fresh, "claude-2")->current);

  // The leftover folder is cleaned up through a sign-out.
  run([&](auto d) { cfg.logout("claude-3", d); });
  EXPECT_FALSE(cfg.error()) << *cfg.error();
  EXPECT_FALSE(find(cfg, "claude-3"));
}

}  // namespace
}  // namespace orvane
