// A group chat through the built server: a phone creates a group of claude windows, posts
// to it, and watches the lead hand work on; the member windows run the fake claude (and
// once the installed claude agent against the loopback Messages API).
#include <gtest/gtest.h>

#include <map>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

// A phone on the server: sends requests and keeps every frame it reads.
struct Phone : Client {
  using Client::Client;
  // The group message texts read, in order.
  std::vector<std::string> chat() const {
    std::vector<std::string> out;
    for (const auto& o : seen)
      if (str(o, "type") == "groupMsg")
        if (auto* m = o.if_contains("msg"); m && m->is_object()) out.push_back(str(m->as_object(), "text"));
    return out;
  }
  bool said(const std::string& text) {
    return until([&](const json::object& o) {
             if (str(o, "type") != "groupMsg") return false;
             auto* m = o.if_contains("msg");
             return m && m->is_object() && str(m->as_object(), "text") == text;
           })
        .has_value();
  }
  // Creates group "T" with the members, the first of them the lead; their window ids by name.
  std::pair<std::string, std::map<std::string, std::pair<std::string, std::string>>> group(
      const std::vector<std::string>& names, const json::object& extra = {}) {
    send({{"type", "groupCreate"}, {"reqId", "g"}, {"title", "T"}});
    auto g = reply("g");
    std::string gid = g ? str(*g, "groupId") : "";
    std::map<std::string, std::pair<std::string, std::string>> ids;
    for (size_t i = 0; i < names.size(); i++) {
      json::object member = extra;
      member["name"] = names[i];
      if (i == 0) member["lead"] = true;
      std::string req = "m" + std::to_string(i);
      send({{"type", "memberAdd"}, {"reqId", req}, {"groupId", gid}, {"member", member}});
      auto a = reply(req);
      if (a) ids[names[i]] = {str(*a, "windowId"), str(*a, "memberId")};
    }
    return {gid, ids};
  }
};

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) n++;
  return n;
}

TEST(GroupsE2E, LeadTakesThePostAndHandsWorkOn) {
  testing::TempHome home;
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Phone p(s, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  auto [gid, ids] = p.group({"L", "A", "B"});
  ASSERT_EQ(ids.size(), 3u);
  p.send({{"type", "groupUpdate"}, {"reqId", "u"}, {"groupId", gid}, {"chainLimit", 2}});

  // No mentions: only the lead's window runs it; its reply hands the work to A.
  p.send({{"type", "groupSend"}, {"reqId", "s1"}, {"groupId", gid}, {"text", "go [[reply:@A write the parser]]"}});
  auto sent = p.reply("s1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(str(*sent, "type"), "groupSent");
  ASSERT_TRUE(p.said("@A write the parser"));
  ASSERT_TRUE(p.said("A 开始干活"));
  // A reports to the lead, and the lead's echo names everyone: the cap stops it.
  ASSERT_TRUE(p.said("自动派活到了上限(2 次),已暂停 —— 你发一条消息就接着来"));

  auto prompts = s.prompts();
  ASSERT_GE(prompts.size(), 3u);
  EXPECT_TRUE(prompts[0].starts_with("群聊「T」· 你:go [[reply:@A write the parser]]\n\n<group-chat-context>\n"))
      << prompts[0];
  EXPECT_EQ(count(prompts[0], "<group-chat-context>"), 1u);
  EXPECT_EQ(count(prompts[0], "</group-chat-context>"), 1u);
  EXPECT_TRUE(prompts[1].starts_with("群聊「T」· L:@A write the parser\n\n")) << prompts[1];
  EXPECT_TRUE(prompts[2].starts_with("群聊「T」· A:")) << prompts[2];
  EXPECT_NE(prompts[2].find("这是「A」的汇报"), std::string::npos);
  // B got nothing: A's mentions are its own, and the lead's last hand-offs hit the cap.
  const auto chat = p.chat();
  size_t pauses = std::count(chat.begin(), chat.end(), "自动派活到了上限(2 次),已暂停 —— 你发一条消息就接着来");
  EXPECT_EQ(pauses, 1u);

  // A's window closed elsewhere leaves the group.
  p.send({{"type", "closeWindow"}, {"windowId", ids["A"].first}});
  EXPECT_TRUE(p.said("A 的对话在别处被关掉了,已移出群聊"));
  cancel();
}

TEST(GroupsE2E, RealAgentMemberGetsThePersonaAndReports) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  Server s(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Phone p(s, ctx);
  ASSERT_TRUE(p.c);
  // The agent refuses to skip permissions when run as root, as test machines often are.
  auto [gid, ids] = p.group({"L"}, {{"permMode", "default"}});
  ASSERT_EQ(ids.size(), 1u);
  p.send({{"type", "groupSend"}, {"reqId", "s1"}, {"groupId", gid}, {"text", "say hello"}});
  bool reported = p.said(testing::FakeMessagesAPI::kAnswer);
  std::string all;
  for (const auto& t : p.chat()) all += t + "\n";
  ASSERT_TRUE(reported) << all;
  bool persona = false;
  for (const auto& body : api.messageBodies()) persona |= body.find("你是群聊「T」里的成员「L」") != std::string::npos;
  EXPECT_TRUE(persona);
  cancel();
}

}  // namespace
}  // namespace zvt::cli
