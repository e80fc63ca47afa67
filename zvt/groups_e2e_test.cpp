// A group chat through the built server: a phone creates a group of claude windows, posts
// to it, and watches the lead hand work on; the member windows run the fake claude (and
// once the installed claude agent against the loopback Messages API).
#include <gtest/gtest.h>

#include <map>

#include "base/file.hpp"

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

// A kill between the two saves of a member's adding: its window (made for it, or adopted) is
// on disk with the group's id, the group does not list it. The start puts them back in step
// before any client is served: the made window is closed, the adopted one is an ordinary
// conversation again, and windows.json says so already.
TEST(GroupsE2E, AWindowItsGroupDoesNotListIsReleasedAtTheStart) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project);
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  std::string gid, kept, made;
  {
    auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
    Phone p(s, ctx);
    ASSERT_TRUE(p.c);
    auto [g, ids] = p.group({"L", "A"});
    ASSERT_EQ(ids.size(), 2u);
    gid = g, kept = ids["L"].first, made = ids["A"].first;
    p.send({{"type", "memberAdd"}, {"reqId", "ad"}, {"groupId", gid},
            {"member", json::object{{"name", "C"}, {"windowId", "w1"}}}});
    auto adopted = p.reply("ad");
    ASSERT_TRUE(adopted);
    ASSERT_EQ(str(*adopted, "type"), "memberAdded");
    cancel();
  }
  ASSERT_TRUE(s.stop());

  // The torn state: groups.json without A and C, windows.json as the adding left it.
  const std::string groupsFile = home.state_dir() + "/groups.json";
  auto text = base::read_file(groupsFile);
  ASSERT_TRUE(text);
  json::value doc = json::parse(*text);
  for (auto& g : doc.as_object()["groups"].as_array()) {
    auto& members = g.as_object()["members"].as_array();
    json::array left;
    for (auto& m : members)
      if (str(m.as_object(), "windowId") == kept) left.push_back(m);
    ASSERT_EQ(left.size(), 1u);
    members = left;
  }
  ASSERT_TRUE(base::write_file_atomic(groupsFile, json::serialize(doc), 0600));
  auto inGroup = [&](const json::array& windows) {
    std::map<std::string, std::string> out;  // window id -> its group id
    for (const auto& w : windows) out[str(w.as_object(), "id")] = str(w.as_object(), "groupId");
    return out;
  };
  {
    // The made window also holds a message queued before the kill: it must not run there.
    const std::string windowsFile = home.state_dir() + "/windows.json";
    auto before = base::read_file(windowsFile);
    ASSERT_TRUE(before);
    json::value windows = json::parse(*before);
    auto on = inGroup(windows.as_array());
    ASSERT_EQ(on[made], gid);
    ASSERT_EQ(on["w1"], gid);
    for (auto& w : windows.as_array())
      if (str(w.as_object(), "id") == made)
        w.as_object()["pending"] = json::array{json::object{{"prompt", "left over"}, {"display", "left over"}}};
    ASSERT_TRUE(base::write_file_atomic(windowsFile, json::serialize(windows), 0600));
  }

  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Phone p(s, ctx);
  ASSERT_TRUE(p.c);
  auto first = p.type("windows");
  ASSERT_TRUE(first);
  auto shown = inGroup(first->at("windows").as_array());
  EXPECT_FALSE(shown.contains(made)) << "a window made for a member its group does not list is shown";
  ASSERT_TRUE(shown.contains("w1"));
  EXPECT_EQ(shown["w1"], "") << "an adopted window its group does not list is shown in the group";
  EXPECT_EQ(shown[kept], gid);
  for (const auto& w : first->at("windows").as_array())
    if (str(w.as_object(), "id") == "w1") {
      EXPECT_EQ(str(w.as_object(), "title"), "Project");
    }
  auto onDisk = base::read_file(home.state_dir() + "/windows.json");
  ASSERT_TRUE(onDisk);
  auto saved = inGroup(json::parse(*onDisk).as_array());
  EXPECT_FALSE(saved.contains(made));
  EXPECT_EQ(saved["w1"], "");
  EXPECT_EQ(saved[kept], gid);
  // Once the made window is gone from the list (at once here, later where the release came
  // after the queues), the queue resume has passed it: its message was never started.
  ASSERT_TRUE(waitFor([&] {
    Phone q(s, ctx);
    auto w = q.c ? q.type("windows") : std::nullopt;
    return w && !inGroup(w->at("windows").as_array()).contains(made);
  }, 200));
  EXPECT_EQ(s.log().find("window " + made + ": resuming a message queued"), std::string::npos) << s.log();
  cancel();
  EXPECT_TRUE(s.stop());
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
