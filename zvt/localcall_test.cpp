/*
 * Checks the port against a real manager, without a server or a socket. The first test runs a
 * refused type, an allowed type without a handler, and a handler registered on the spot that
 * replies from two threads and broadcasts. The second follows the account cache from empty to
 * filled to invalidated, polling because the refill runs on its own thread.
 */
#include "zvt/localcall.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/session/session.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;

// Declared before the LocalPort in each test, so the manager is destroyed after the port that
// refers to it.
struct Port {
  std::unique_ptr<window::Manager> m =
      window::NewManager(nullptr, "", "/", "", base::Context::Background());
};

TEST(LocalCall, AllowListAndReplies) {
  Port p;
  LocalPort port(*p.m);

  protocol::Inbound cmd;
  cmd.type = "command";
  cmd.reqId = "r1";
  auto refused = port.LocalCall(cmd);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type, "error");
  EXPECT_EQ(refused[0].reqId, "r1");
  EXPECT_EQ(refused[0].windowId, "");
  EXPECT_EQ(refused[0].message, "电脑端控制口不支持这个操作");

  // Session-only requests are not on the list either, even though a row exists.
  cmd.type = "ping";
  // One frame means the list refused it; a type that passed the list but had no handler would give
  // none.
  EXPECT_EQ(port.LocalCall(cmd).size(), 1u);

  EXPECT_TRUE(localCallAllowed("setKeepAwake"));
  EXPECT_FALSE(localCallAllowed("SetKeepAwake"));

  // An allowed request whose handler this server lacks answers like an unknown request.
  protocol::Inbound close;
  // This relies on no handler for the type being registered in the test program.
  close.type = "closeLoginWindow";
  EXPECT_TRUE(port.LocalCall(close).empty());

  // Replies come back in order, from other threads too; broadcasts do not.
  std::vector<protocol::Outbound> broadcast;
  auto sub = p.m->Subscribe([&](const protocol::Outbound& f) { broadcast.push_back(f); });
  // Drops whatever arrived while subscribing, so that the count below covers the handler's
  // broadcast alone.
  broadcast.clear();
  session::registerRow("setAutoSwitch", {session::Mode::kInline, [&p](session::Session& s, const base::Context&,
                                                                      const session::ReplyFn& reply,
                                                                      const protocol::Inbound& in) {
                                           protocol::Outbound a;
                                           a.type = "config";
                                           a.reqId = in.reqId;
                                           a.autoSwitch = in.enabled;
                                           reply(a);
                                           // Joined before the handler returns, which fixes the
                                           // order: the config frame first, the toast second.
                                           std::thread([&] {
                                             protocol::Outbound b;
                                             b.type = "toast";
                                             b.message = s.localeOf();
                                             reply(b);
                                           }).join();
                                           // Without a request id the broadcast copy can be told
                                           // from the reply it was made from.
                                           protocol::Outbound all = a;
                                           all.reqId.clear();
                                           p.m->broadcast(all);
                                         }});
  protocol::Inbound sw;
  sw.type = "setAutoSwitch";
  sw.reqId = "r2";
  sw.enabled = true;
  sw.locale = "en";
  auto got = port.LocalCall(sw);
  // The handler sends three frames, but the broadcast one must not be among the replies.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "config");
  EXPECT_EQ(got[0].reqId, "r2");
  EXPECT_EQ(got[0].autoSwitch, std::optional<bool>(true));
  EXPECT_EQ(got[1].message, "en") << "the request's own locale";
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(broadcast[0].reqId, "");
  // Ends the subscription while the vector it writes to still exists.
  sub.unsubscribe();
}

TEST(LocalCall, OverviewFromCachedAccounts) {
  Port p;
  // Atomic because accountList runs on the refill thread while the test reads the count.
  std::atomic<int> listed{0};
  OverviewSources src;
  src.accountList = [&] {
    listed++;
    std::vector<protocol::AiAccount> list(2);
    list[0].id = "claude";
    list[0].current = true;  // stale: the current account is read on every call
    list[1].id = "claude-2";
    return list;
  };
  // Created after listed, so it is destroyed first, and its destructor joins any refill that still
  // counts there.
  LocalPort port(*p.m, src);
  // This call starts the refill but took its copy of the cache before that, so the accounts are
  // empty however fast the refill is.
  std::string first = port.Overview();
  EXPECT_TRUE(first.starts_with(R"({"usage":{)")) << first;
  EXPECT_NE(first.find(R"(},"accounts":[],"providers":[],"sshHosts":[],"autoSwitch":false,"autoRestoreModel":false})"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("accountsAt"), std::string::npos);
  EXPECT_EQ(first.find("restoreTargets"), std::string::npos);
  // Waits up to 400 times 5 ms, about 2 s, for the time to appear, which shows that the list has
  // been stored.
  for (int i = 0; i < 400 && port.Overview().find("accountsAt") == std::string::npos; ++i)
    std::this_thread::sleep_for(5ms);
  // Changes the manager's state only; the cached list still flags the first account.
  p.m->accounts.setCurrent("claude-2");
  std::string second = port.Overview();
  EXPECT_NE(second.find(R"("accounts":[{"id":"claude")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("id":"claude-2")"), std::string::npos);
  EXPECT_NE(second.find(R"("accountsAt":)"), std::string::npos);
  EXPECT_EQ(listed.load(), 1) << "a fresh list starts no refill";
  auto pos = [&](const char* k) { return second.find(k); };
  EXPECT_LT(pos("\"usage\""), pos("\"accounts\""));
  EXPECT_LT(pos("\"accountsAt\""), pos("\"providers\""));
  EXPECT_LT(pos("\"sshHosts\""), pos("\"autoSwitch\""));
  // current follows the account state, not the cached flag
  auto c2 = second.find(R"("id":"claude-2")");
  // Searching from the second account's id onwards finds its flag; the part before it, which holds
  // the first account, must have none set.
  EXPECT_NE(second.find("\"current\":true", c2), std::string::npos);
  EXPECT_EQ(second.substr(0, c2).find("\"current\":true"), std::string::npos) << second;

  // An invalidated cache keeps its list without a time and refills.
  port.invalidateOverviewAccounts();
  // The copy is taken with the time already cleared, so accountsAt is absent even if the refill
  // this call starts ends at once.
  std::string third = port.Overview();
  EXPECT_EQ(third.find("accountsAt"), std::string::npos);
  EXPECT_NE(third.find("claude-2"), std::string::npos);
  // Waits on the counter, since the old and the new list have the same content.
  for (int i = 0; i < 400 && listed.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(listed.load(), 2);
}

}  // namespace
}  // namespace zvt::cli
