// A group chat through the built server: a phone creates a group of claude windows, posts
// to it, and watches the lead hand work on; the member windows run the fake claude (and
// once the installed claude agent against the loopback Messages API).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

bool wait_for(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// The server with `claude` first on its PATH and no windows; killed when the object goes.
struct GroupServer {
  testing::TempHome home;
  std::string port = testing::FreePort();
  std::optional<base::Process> proc;

  GroupServer(const std::string& claude, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(claude, bin + "/claude");
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port};
    base::Environ env;
    const base::Environ mine = base::Environ::current();
    for (const auto& [k, v] : mine.entries())
      if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0 &&
          k.rfind("ANTHROPIC_", 0) != 0 && k.rfind("CLAUDE", 0) != 0)
        env.set(k, v);
    env.set("HOME", home.path());
    env.set("PATH", bin + ":" + mine.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    env.set("ZVT_FAKE_LOG", home.path() + "/fake.log");
    for (const auto& [k, v] : extra) env.set(k, v);
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return;
    proc = std::move(*p);
    const std::string ctl = home.state_dir() + "/ctl.sock";
    if (!wait_for([&] {
          auto [reply, ok] = ctlRequest(ctl, "status");
          return ok && reply.find("\"ready\":true") != std::string::npos;
        }))
      proc.reset();
  }
  ~GroupServer() {
    if (!proc) return;
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
  }
  // The user messages the fake claude was given, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    auto text = base::read_file(home.path() + "/fake.log").value_or("");
    for (auto line : base::split(text, '\n')) {
      json::error_code ec;
      auto v = json::parse(line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("stdin")) continue;
      auto in = json::parse(std::string(v.as_object().at("stdin").as_string()), ec);
      if (ec || !in.is_object()) continue;
      auto* m = in.as_object().if_contains("message");
      if (m == nullptr || !m->is_object()) continue;
      if (auto* c = m->as_object().if_contains("content"); c != nullptr && c->is_string())
        out.emplace_back(c->as_string());
    }
    return out;
  }
};

// A phone on the server: sends requests and keeps every frame it reads.
struct Phone {
  std::unique_ptr<testing::TestClient> c;
  const base::Context& ctx;
  std::vector<json::object> seen;
  std::vector<std::string> chat;  // group message texts, in order

  Phone(GroupServer& s, const base::Context& cx) : ctx(cx) {
    testing::TestClientOptions opts;
    opts.key = base::read_file(s.home.state_dir() + "/token").value_or("");
    auto d = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + s.port, opts);
    if (d) c = std::move(*d);
  }
  bool send(const json::object& o) { return c->Send(ctx, json::serialize(o)).has_value(); }
  // Reads until `pred` holds for a frame; that frame.
  std::optional<json::object> until(const std::function<bool(const json::object&)>& pred) {
    for (int i = 0; i < 5000; ++i) {
      auto f = c->ReadFrame(ctx);
      if (!f) return std::nullopt;
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      auto& o = v.as_object();
      if (str(o, "type") == "groupMsg")
        if (auto* m = o.if_contains("msg"); m && m->is_object()) chat.push_back(str(m->as_object(), "text"));
      seen.push_back(o);
      if (pred(o)) return o;
    }
    return std::nullopt;
  }
  std::optional<json::object> reply(const std::string& reqId) {
    return until([&](const json::object& o) { return str(o, "reqId") == reqId; });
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
  GroupServer s(FAKEENGINE_BIN);
  ASSERT_TRUE(s.proc);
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
  size_t pauses = std::count(p.chat.begin(), p.chat.end(), "自动派活到了上限(2 次),已暂停 —— 你发一条消息就接着来");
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
  GroupServer s(std::filesystem::canonical(agent).string(), {{"ANTHROPIC_BASE_URL", api.url()},
                                                              {"ANTHROPIC_API_KEY", "test-key-not-secret"},
                                                              {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  ASSERT_TRUE(s.proc);
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Phone p(s, ctx);
  ASSERT_TRUE(p.c);
  // The agent refuses to skip permissions when run as root, as test machines often are.
  auto [gid, ids] = p.group({"L"}, {{"permMode", "default"}});
  ASSERT_EQ(ids.size(), 1u);
  p.send({{"type", "groupSend"}, {"reqId", "s1"}, {"groupId", gid}, {"text", "say hello"}});
  bool reported = p.said(testing::FakeMessagesAPI::kAnswer);
  std::string all;
  for (const auto& t : p.chat) all += t + "\n";
  ASSERT_TRUE(reported) << all;
  bool persona = false;
  for (const auto& body : api.messageBodies()) persona |= body.find("你是群聊「T」里的成员「L」") != std::string::npos;
  EXPECT_TRUE(persona);
  cancel();
}

}  // namespace
}  // namespace zvt::cli
