// The group lead tools through the built server: a lead's turn on the fake claude is kept running
// while the test calls the tools through the built `zvt mcp-lead` (and the ctl `mcp` line) with the
// token the lead's turn was given; once on the installed claude agent against the loopback
// Messages API, which calls a tool itself.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct Phone : Client {
  using Client::Client;
  std::string gid;
  std::map<std::string, std::string> windows;  // member name → window id
  bool group(const std::vector<std::string>& names, const json::object& extra = {}) {
    send({{"type", "setLocale"}, {"locale", "en"}});
    send({{"type", "groupCreate"}, {"reqId", "g"}, {"title", "T"}});
    auto g = reply("g");
    if (!g) return false;
    gid = str(*g, "groupId");
    for (size_t i = 0; i < names.size(); i++) {
      json::object member = extra;
      member["name"] = names[i];
      if (i == 0) member["lead"] = true;
      const std::string req = "m" + std::to_string(i);
      send({{"type", "memberAdd"}, {"reqId", req}, {"groupId", gid}, {"member", member}});
      auto a = reply(req);
      if (!a) return false;
      windows[names[i]] = str(*a, "windowId");
    }
    return true;
  }
};

// The lead token of the newest lead turn the fake claude was started for.
std::string leadToken(const Server& srv) {
  std::string token;
  for (const auto& rec : srv.fakeStarts()) {
    auto* f = rec.at("files").as_object().if_contains("--mcp-config");
    if (!f || f->as_string().find("orvane") == std::string_view::npos) continue;
    token = std::string(parseObject(f->as_string()).at("mcpServers").at("orvane").at("env").at("ORVANE_LEAD_TOKEN").as_string());
  }
  return token;
}

struct ToolAnswer {
  std::string text;
  bool isError = false;
};

// One tools/call through the built bridge.
ToolAnswer callTool(const testing::TempHome& home, const Server& srv, const std::string& token, const std::string& tool,
                    const std::string& argsJSON) {
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                           R"(","arguments":)" + argsJSON + "}}\n";
  auto r = testing::RunZvt(home, {"mcp-lead"}, {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"},
                           line);
  auto o = parseObject(r.out);
  ToolAnswer a;
  auto* res = o.if_contains("result");
  if (!res || !res->is_object()) return {"no result: " + r.out + r.err, true};
  a.isError = flag(res->as_object(), "isError");
  for (const auto& c : res->as_object().at("content").as_array()) a.text += str(c.as_object(), "text");
  return a;
}

TEST(GroupLeadToolsE2E, TheLeadRunsItsGroupFromInsideItsTurn) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN, {"TZ=UTC"});
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Phone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L", "A", "B"}));
  const std::string leadHold = home.path() + "/lead-hold", bHold = home.path() + "/b-hold";

  // The lead's turn stays open while the tools are called.
  ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", p.windows["L"]}, {"payload", "plan [[hold:" + leadHold + "]]"}}));
  std::string token;
  ASSERT_TRUE(waitFor([&] { return !(token = leadToken(srv)).empty(); })) << srv.log();
  auto call = [&](const std::string& tool, const std::string& args) { return callTool(home, srv, token, tool, args); };

  struct Refusal {
    std::string tool, args, want;
  } refusals[] = {
      {"member_update", R"({"member":"A","dir":"x"})", "member_update: a member's folder can't be changed after it is created"},
      {"member_update", R"({"member":"A","zz":1})",
       R"(member_update: unknown parameter "zz" — the parameters are: color, effort, engine, member, model, name, permMode, role)"},
      {"group_info", R"({"a":1})", R"(group_info: unknown parameter "a" — this tool takes no parameters)"},
      {"group_history", R"({"limit":"5"})", R"(group_history: parameter "limit" must be a whole number, not string)"},
      {"group_history", R"({"limit":0})", "group_history: limit must be between 1 and 200 (got 0)"},
      {"member_create", R"({"name":"C"})",
       "member_create: \"role\" is required — what this member is responsible for, what it delivers and how it checks its work"},
      {"member_stop", R"({"member":"L"})", "member_stop: you can't stop yourself — just end your turn"},
  };
  for (const auto& r : refusals) {
    auto a = call(r.tool, r.args);
    EXPECT_TRUE(a.isError) << r.tool << " " << r.args;
    EXPECT_EQ(a.text, r.want) << r.tool << " " << r.args;
  }
  // Arguments that are not an object, on the control socket's own line.
  auto [raw, ok] = cli::ctlRequest(srv.ctl(), "mcp " + token + "\n" + R"({"tool":"group_info","args":[1]})");
  ASSERT_TRUE(ok);
  auto rawReply = parseObject(raw);
  EXPECT_TRUE(flag(rawReply, "isError")) << raw;
  EXPECT_TRUE(str(rawReply, "text").starts_with("group_info: the arguments must be a JSON object matching the tool's schema ("))
      << raw;

  auto info = call("group_info", "null");
  ASSERT_FALSE(info.isError) << info.text;
  EXPECT_TRUE(info.text.starts_with("Group \"T\" (id " + p.gid + ")\nFolder: ")) << info.text;
  EXPECT_NE(info.text.find(" — you, the lead\n"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("   status: working"), std::string::npos) << info.text;

  auto made = call("member_create", R"({"name":"C","role":"reviews"})");
  ASSERT_FALSE(made.isError) << made.text;
  EXPECT_TRUE(made.text.starts_with("Created member \"C\" (id ")) << made.text;
  auto consent = call("member_create", R"({"name":"D","role":"r","engine":"gemini"})");
  EXPECT_TRUE(consent.isError);
  EXPECT_NE(consent.text.find("hasn't agreed in the App to send content to Google yet"), std::string::npos) << consent.text;

  auto peek = call("member_peek", R"({"member":"A"})");
  EXPECT_TRUE(peek.text.ends_with("\nIts conversation is empty so far.")) << peek.text;

  // Work handed out mid-turn starts at once; B's turn is kept open too.
  auto assigned = call("member_assign", R"({"to":["B"],"text":"build it [[hold:)" + bHold + R"(]]"})");
  ASSERT_FALSE(assigned.isError) << assigned.text;
  EXPECT_TRUE(assigned.text.starts_with("Posted to the group as you (message ")) << assigned.text;
  EXPECT_NE(assigned.text.find(").\nStarted working: B.\n"), std::string::npos) << assigned.text;
  ASSERT_TRUE(waitFor([&] { return call("member_peek", R"({"member":"B"})").text.find("): working") != std::string::npos; }));
  EXPECT_EQ(call("member_stop", R"({"member":"B"})").text,
            "Stopped B's current turn. Tasks already queued for it still run afterwards.");

  auto upd = call("group_update", R"({"maxBusy":50})");
  EXPECT_TRUE(upd.text.starts_with("Changed: maxBusy → 20.\nNow: title \"T\"; notice empty; at most 20 members")) << upd.text;

  // The lead's turn ends: nothing more is assigned through it.
  EXPECT_TRUE(base::write_file_atomic(leadHold, ""));
  EXPECT_TRUE(base::write_file_atomic(bHold, ""));
  ASSERT_TRUE(p.type("turnDone", p.windows["L"]));
  auto late = call("member_assign", R"({"to":"A","text":"more"})");
  EXPECT_TRUE(late.isError);
  EXPECT_EQ(late.text, "your turn is no longer running (it was stopped), so nothing was assigned");

  // The lead's group-chat context now names its tools.
  ASSERT_TRUE(p.send({{"type", "groupSend"}, {"reqId", "s"}, {"groupId", p.gid}, {"text", "status please"}}));
  ASSERT_TRUE(waitFor([&] {
    for (const auto& pr : srv.prompts())
      if (pr.find("status please") != std::string::npos && pr.find("You have the orvane tools") != std::string::npos) return true;
    return false;
  })) << srv.log();
  cancel();
  EXPECT_TRUE(srv.stop());
}

// The installed claude agent calls group_info itself; its next request carries the answer.
TEST(GroupLeadToolsE2E, RealClaudeCallsGroupInfo) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  Server srv(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  Phone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  // The agent refuses to skip permissions when run as root, as test machines often are.
  ASSERT_TRUE(p.group({"L", "A"}, {{"permMode", "acceptEdits"}}));
  const std::string lead = p.windows["L"];
  ASSERT_TRUE(p.send({{"type", "groupSend"},
                      {"reqId", "s"},
                      {"groupId", p.gid},
                      {"text", std::string(testing::FakeMessagesAPI::kNamedToolWord) + "mcp__orvane__group_info"}}));
  ASSERT_TRUE(p.type("turnDone", lead)) << srv.log();
  EXPECT_EQ(p.count("permissionAsk"), 0u);
  bool context = false, answered = false;
  for (const auto& body : api.messageBodies()) {
    context |= body.find("You have the orvane tools") != std::string::npos;
    auto v = parseObject(body);
    auto* msgs = v.if_contains("messages");
    if (!msgs || !msgs->is_array()) continue;
    for (const auto& m : msgs->as_array()) {
      auto* c = m.as_object().if_contains("content");
      if (!c || !c->is_array()) continue;
      for (const auto& b : c->as_array()) {
        const auto& o = b.as_object();
        if (str(o, "type") != "tool_result") continue;
        const std::string text = json::serialize(o);
        answered |= text.find("Group \\\"T\\\" (id " + p.gid + ")") != std::string::npos &&
                    text.find("— you, the lead") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(context) << "the lead's context names the tools";
  EXPECT_TRUE(answered) << "the next request carries the tool's answer\n" << srv.log();
  cancel();
}

}  // namespace
}  // namespace zvt::cli
