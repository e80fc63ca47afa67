// The lead bridge through the built server: `zvt mcp-lead` speaks MCP on its standard input
// and output and asks the server over its ctl.sock; a lead's turns carry its token, on the fake
// claude and once on the installed claude agent against the loopback Messages API. The group's
// own tools are called from inside a lead turn the fake claude holds open.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <signal.h>

#include <map>
#include <thread>

#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The token has the length of an issued one but was granted to no window. The bridge still
// completes its handshake with it, because refusals start only where the server has to be asked,
// so initialize succeeds while tools/list and tools/call are turned down.
TEST(LeadE2E, BridgeReachesTheServerAndAnUngrantedTokenIsRefused) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN);
  ASSERT_TRUE(srv.start()) << srv.log();
  const std::string token(64, 'a');
  // Each JSON-RPC message must sit on a line of its own, so every raw string is followed by an
  // ordinary "\n" literal, since inside a raw string the escape would stay as two characters. The
  // bridge answers in the same order, which lets the checks below go by line index.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zz","arguments":{}}})"
      "\n";
  auto r = testing::RunZvt(home, {"mcp-lead"},
                           {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"}, input);
  EXPECT_EQ(r.code, 0) << r.err;
  // The size is asserted, not merely expected, because the lines are indexed next and a short
  // answer would read past the end of the vector.
  auto lines = base::split(r.out, '\n');
  ASSERT_GE(lines.size(), 3u) << r.out;
  auto init = parseObject(lines[0]);
  EXPECT_EQ(json::serialize(init.at("result").at("protocolVersion")), R"("2025-11-25")");
  // The same refusal takes two shapes. A failed list is a JSON-RPC error with code -32603 and the
  // server's reason behind a prefix, while a failed call is an ordinary result with isError set,
  // so the agent's model can read the reason as the tool's answer.
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"can't get the tool list from Orvane on this computer: lead tools are not available for this conversation"}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"lead tools are not available for this conversation","type":"text"}],"isError":true}})");
  // The server's side of the two lines.
  EXPECT_EQ(cli::ctlRequest(srv.ctl(), "mcp").first, "unknown");
  // A command without its argument is not recognised at all. The next request has a token and a
  // JSON line but no "tool" key, and gets the bad-request text even though "t" is no granted
  // token, so the shape of the line is checked before the token is.
  EXPECT_EQ(cli::ctlRequest(srv.ctl(), "mcp-tools").first, "unknown");
  EXPECT_EQ(cli::ctlRequest(srv.ctl(), "mcp t\n{\"args\":{}}").first,
            R"({"text":"bad request: the line after \"mcp \u003ctoken\u003e\" must be {\"tool\":...,\"args\":{...}}","isError":true})");
  const std::string log = srv.log();
  // The dash stands where a window id would be: an ungranted token leads to no window. The log
  // still names the tool, and the next check makes sure the token is not written beside it.
  EXPECT_NE(log.find(R"(lead tool "zz" (window -): refused in )"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token reaches no log";
  EXPECT_TRUE(srv.stop());
}

// A phone on the server that sets up a group of fake-claude windows, the first the lead.
struct LeadPhone : Client {
  using Client::Client;
  // Filled by group() from the server's reply and empty until then; later requests that concern
  // the group have to carry it.
  std::string gid;
  // Reading a name that group() did not create through operator[] adds an entry with an empty id
  // instead of failing, so a mistyped name shows up only as a turn that never finishes.
  std::map<std::string, std::string> windows;  // member name → window id
  // Creates the group and then its members one at a time, waiting for each reply under its own
  // reqId. For {"L", "A"} it sends m0 with lead set and m1 without it, and maps both names to
  // their window ids. Fields in extra go to every member, the lead included. A missing reply
  // returns false and leaves the members added so far in place.
  bool group(const std::vector<std::string>& names, const json::object& extra = {}) {
    // The locale goes first because the tests compare whole English sentences, and the lead's
    // configuration is expected to carry "en" as its language.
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
  bool turnDone(const std::string& windowId) { return type("turnDone", windowId).has_value(); }
};

// The configuration written for the lead names the server's binary by its resolved path, so the
// expected text must resolve symbolic links too. If realpath fails, the unresolved path is used
// and the comparison shows the difference.
std::string realZvt() {
  char buf[PATH_MAX];
  return ::realpath(testing::ZvtBinary().c_str(), buf) ? buf : testing::ZvtBinary();
}

// Follows one lead token through its whole life: handed to the lead's turns, accepted by the
// bridge, revoked when lead tools are switched off, replaced by another when they come back, and
// forgotten by a restart. The steps depend on one another and can't be reordered.
TEST(LeadE2E, TheLeadsTurnsGetTheOrvaneServerAndItsToken) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN);
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L", "A"}));
  const std::string lead = p.windows["L"], member = p.windows["A"];

  // The lead's own turn, and then a member's.
  for (const auto& [w, text] : std::vector<std::pair<std::string, std::string>>{{lead, "one"}, {member, "two"}, {lead, "three"}}) {
    // Each turn is finished before the next command goes out. The lead has a turn on either side
    // of the member's, so the comparison of configurations below covers a lead turn that comes
    // after another window's turn.
    ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", w}, {"payload", text}}));
    ASSERT_TRUE(p.turnDone(w)) << w;
  }
  std::vector<std::string> leadTexts, memberTexts;
  // A start record maps a flag to the content of the file it named, and the flag with ".mode" to
  // that file's permissions. A start without the flag leaves text empty and counts as a member's.
  for (const auto& rec : srv.fakeStarts()) {
    const auto& files = rec.at("files").as_object();
    std::string text, mode;
    if (auto* t = files.if_contains("--mcp-config")) text = std::string(t->as_string());
    if (auto* m = files.if_contains("--mcp-config.mode")) mode = std::string(m->as_string());
    // The mode is checked only where a file was passed. It has to be 600 because the file holds
    // the lead's token, which other users of the computer must not read.
    if (!text.empty()) {
      EXPECT_EQ(mode, "600");
    }
    (text.find("orvane") != std::string::npos ? leadTexts : memberTexts).push_back(text);
  }
  // Without this check the loop over leadTexts could pass on an empty list, and leadTexts[0] below
  // would be out of range.
  ASSERT_FALSE(leadTexts.empty()) << srv.log();
  for (const auto& t : leadTexts) EXPECT_EQ(t, leadTexts[0]) << "the same bytes at every turn";
  for (const auto& t : memberTexts) EXPECT_EQ(t, "") << "a member gets no lead server";
  auto cfg = parseObject(leadTexts[0]);
  const auto& orvane = cfg.at("mcpServers").at("orvane").as_object();
  // The token is random, so it is read from the parsed configuration and put back into the
  // expected text. Everything else in the file is then compared byte for byte, including the order
  // of the keys.
  const std::string token(orvane.at("env").at("ORVANE_LEAD_TOKEN").as_string());
  EXPECT_EQ(leadTexts[0], R"({"mcpServers":{"orvane":{"args":["mcp-lead"],"command":")" + realZvt() +
                              R"(","env":{"ORVANE_CTL":")" + srv.ctl() + R"(","ORVANE_LEAD_LOCALE":"en","ORVANE_LEAD_TOKEN":")" +
                              token + R"("},"type":"stdio"}}})");
  ASSERT_EQ(token.size(), 64u);

  // The bridge with that token: the table (the app's tools first, the group's own last, in their order), and an unknown tool.
  auto bridge = [&](const std::string& input) {
    return testing::RunZvt(home, {"mcp-lead"},
                           {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"}, input);
  };
  // This time the call leaves out "arguments" altogether, and the bridge must still pass it on and
  // not reject the message.
  auto r = bridge(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                  "\n"
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zz"}})"
                  "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  auto out = base::split(r.out, '\n');
  // Two answers and the empty piece after the last newline make three. A fourth piece would mean
  // the bridge printed something besides its answers, which would break the protocol on standard
  // output.
  ASSERT_EQ(out.size(), 3u) << r.out;
  auto listed = parseObject(out[0]);
  std::vector<std::string> names;
  for (const auto& t : listed.at("result").at("tools").as_array()) {
    names.emplace_back(t.at("name").as_string());
    EXPECT_TRUE(t.at("inputSchema").is_object()) << names.back();
  }
  const std::vector<std::string> group = {"group_info",    "group_history", "member_create", "member_update", "member_assign",
                                          "group_post",    "member_peek",   "member_stop",   "group_update"};
  // This guards the iterator arithmetic below: with fewer than nine names, end() minus nine would
  // point before the beginning. With 21 names the compared slice starts at index 12.
  ASSERT_GE(names.size(), group.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(group.size()), names.end()), group);
  // At least twelve rows must come before the group's nine. Only the first of them is named here;
  // the whole order of those twelve is checked in the test of the app tools.
  ASSERT_GE(names.size(), group.size() + 12);
  EXPECT_EQ(names.front(), "conversations_list");
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"No such tool: zz","type":"text"}],"isError":true}})");
  // A granted token ties the call to the lead's window, so the log shows its id where the
  // ungranted token left a dash, and the outcome reads "unknown tool" instead of "refused".
  EXPECT_NE(srv.log().find("lead tool \"zz\" (window " + lead + "): unknown tool in "), std::string::npos) << srv.log();

  // Lead tools off: the old token is refused, and the next turn has no entry.
  const size_t startsBefore = srv.fakeStarts().size();
  ASSERT_TRUE(p.send({{"type", "groupUpdate"}, {"reqId", "u"}, {"groupId", p.gid}, {"leadTools", false}}));
  // The group update is not awaited, so the bridge is asked again until the answer changes, with
  // up to 100 pauses of 50 ms, about five seconds in all. While the token is still good the answer
  // is "No such tool: zz"; that tool does not exist, so asking repeatedly changes nothing.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    r = bridge(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zz"}})"
               "\n");
    refused = r.out.find("lead tools are not available for this conversation") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused) << r.out;
  ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", lead}, {"payload", "four"}}));
  ASSERT_TRUE(p.turnDone(lead));
  // Only starts recorded after startsBefore are looked at, since earlier lead turns rightly had
  // the entry. The whole files object is searched, so the name may not turn up in any file given
  // to the agent.
  const auto starts = srv.fakeStarts();
  for (size_t i = startsBefore; i < starts.size(); ++i)
    EXPECT_EQ(json::serialize(starts[i].at("files")).find("orvane"), std::string::npos);

  // Back on, a fresh token; a restart forgets it.
  ASSERT_TRUE(p.send({{"type", "groupUpdate"}, {"reqId", "u2"}, {"groupId", p.gid}, {"leadTools", true}}));
  // A turn can start before the setting has been applied, so up to 20 turns are run, and after
  // each one the newest start is searched for the entry. The loop ends with the first token found.
  std::string fresh;
  for (int i = 0; i < 20 && fresh.empty(); ++i) {
    ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", lead}, {"payload", "five"}}));
    ASSERT_TRUE(p.turnDone(lead));
    const auto now = srv.fakeStarts();
    if (now.empty()) continue;
    auto* f = now.back().at("files").as_object().if_contains("--mcp-config");
    if (f && f->as_string().find("orvane") != std::string_view::npos)
      fresh = std::string(parseObject(f->as_string()).at("mcpServers").at("orvane").at("env").at("ORVANE_LEAD_TOKEN").as_string());
  }
  ASSERT_EQ(fresh.size(), 64u);
  // Switching the tools back on must not bring the revoked token back to life, or a bridge left
  // over from before the switch would regain access.
  EXPECT_NE(fresh, token);
  // The phone's context is cancelled before the server stops. The server then starts again on the
  // same home, so a refusal of the fresh token shows that grants do not survive in the state
  // directory.
  cancel();
  ASSERT_TRUE(srv.stop());
  ASSERT_TRUE(srv.start()) << srv.log();
  r = testing::RunZvt(home, {"mcp-lead"}, {"ORVANE_LEAD_TOKEN=" + fresh, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"},
                      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"zz"}})"
                      "\n");
  EXPECT_NE(r.out.find("lead tools are not available for this conversation"), std::string::npos) << r.out;
  EXPECT_EQ(srv.log().find(token), std::string::npos) << "the token reaches no log";
  EXPECT_EQ(srv.log().find(fresh), std::string::npos);
  EXPECT_TRUE(srv.stop());
}

// Adds an MCP server through the phone and follows it into three places: the list sent back,
// config.json, and the claude commands that register it. The environment value "s3cret" may travel
// on standard input but never as an argument, because arguments are visible in the process list.
TEST(LeadE2E, CatalogueGoesIntoClaudeWithoutSecretsOnItsCommandLine) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN);
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  // "x" is not a transport the server knows. As the entry has a command, it is stored and sent
  // back as "stdio", which is checked both in the list and in the file.
  ASSERT_TRUE(p.send({{"type", "mcpAdd"},
                      {"mcp", {{"name", "fs"}, {"transport", "x"}, {"command", "npx"}, {"enabled", true},
                               {"env", {{"K", "s3cret"}}}}}}));
  // The change, then the discovery it forces.
  auto listed = p.until([](const json::object& o) {
    if (str(o, "type") != "mcpList") return false;
    auto* l = o.if_contains("mcps");
    return l && l->is_array() && l->as_array().size() == 3;
  });
  ASSERT_TRUE(listed) << srv.log();
  // The saved entry comes first and the two discovered ones follow. The predicate let through only
  // a list of exactly three, so these indexes are in range.
  const auto& mcps = listed->at("mcps").as_array();
  EXPECT_EQ(mcps[0].at("name").as_string(), "fs");
  EXPECT_EQ(mcps[0].at("transport").as_string(), "stdio");
  EXPECT_EQ(mcps[1].at("status").as_string(), "connected");
  EXPECT_EQ(mcps[2].at("url").as_string(), "https://mcp.example.test/x");
  EXPECT_EQ(mcps[2].at("status").as_string(), "error");
  auto config = parseObject(base::read_file(home.state_dir() + "/config.json").value_or(""));
  EXPECT_EQ(config.at("mcpServers").at(0).at("transport").as_string(), "stdio");

  // The sync runs in a task of its own: wait for its add.
  auto addSeen = [&] {
    for (const auto& rec : fakeRecords(home))
      if (auto* a = rec.if_contains("mcp"); a && a->as_array().size() > 1 && a->as_array()[1] == "add-json") return true;
    return false;
  };
  // Waits through up to 500 pauses of 20 ms, about ten seconds. If the add never shows up the loop
  // simply ends, and the comparison of runs below fails with whatever was recorded.
  for (int i = 0; i < 500 && !addSeen(); ++i) std::this_thread::sleep_for(20ms);
  std::vector<std::string> runs;
  std::string added;
  // Each record's arguments are joined with spaces, so one search covers the whole command line.
  // The secret is looked for in every mcp run, the listings included, before those are left out.
  for (const auto& rec : fakeRecords(home)) {
    if (!rec.contains("mcp")) continue;
    std::string line;
    for (const auto& a : rec.at("mcp").as_array()) line += (line.empty() ? "" : " ") + std::string(a.as_string());
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    if (line.starts_with("mcp add-json")) added = std::string(rec.at("input").as_string());
    // Listings are skipped because discovery runs them too and their number is not the point here;
    // the order of the changing commands is.
    if (line != "mcp list") runs.push_back(line);
  }
  // The old registration is removed before the new one is added, so saving an entry again replaces
  // it. "--" keeps a name from being read as an option, and the final "-" has the JSON taken from
  // standard input, which is where the secret belongs.
  EXPECT_EQ(runs, (std::vector<std::string>{"mcp remove -s user -- fs", "mcp add-json -s user -- fs -"}));
  EXPECT_EQ(added, R"({"command":"npx","env":{"K":"s3cret"},"type":"stdio"})");
  cancel();
  EXPECT_TRUE(srv.stop());
}

// The lead's turn on the real agent, with the bridge in its configuration: a tool the bridge's
// list does not hold (no row of the table is named so) is answered by the agent itself, as an error
// result, and nobody is asked.
TEST(LeadE2E, RealClaudeStartsTheBridgeOnALeadsTurn) {
  // The skip has to come before canonical() below, which throws when the path does not exist; on a
  // computer without the agent the test would otherwise fail instead of being skipped.
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  Server srv(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  // The agent refuses to skip permissions when run as root, as test machines often are.
  ASSERT_TRUE(p.group({"L"}, {{"permMode", "acceptEdits"}}));
  const std::string lead = p.windows["L"];
  // The word tells the loopback API to make the agent call a tool, and the text after it names
  // that tool. The agent sees tools of an MCP server as mcp__server__tool, so "mcp__orvane__zz" is
  // tool zz of the server orvane.
  ASSERT_TRUE(p.send({{"type", "command"},
                      {"windowId", lead},
                      {"payload", std::string(testing::FakeMessagesAPI::kNamedToolWord) + "mcp__orvane__zz"}}));
  ASSERT_TRUE(p.turnDone(lead)) << srv.log();
  EXPECT_EQ(p.count("permissionAsk"), 0u);
  bool errorResult = false;
  // The agent returns a tool's outcome as a tool_result block inside the messages of its next
  // request. Message content may also be a plain string, which holds no blocks and is skipped.
  // Later requests repeat the conversation, so a match in any body is enough.
  for (const auto& body : api.messageBodies()) {
    auto v = parseObject(body);
    auto* msgs = v.if_contains("messages");
    if (!msgs || !msgs->is_array()) continue;
    for (const auto& m : msgs->as_array()) {
      auto* c = m.as_object().if_contains("content");
      if (!c || !c->is_array()) continue;
      for (const auto& b : c->as_array()) {
        const auto& o = b.as_object();
        if (str(o, "type") != "tool_result") continue;
        auto* e = o.if_contains("is_error");
        errorResult |= e && e->is_bool() && e->as_bool() && json::serialize(o).find("mcp__orvane__zz") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(errorResult) << "the next request carries the tool's error result";
  cancel();
}

// ---- the group's own tools, called from inside a held lead turn ----

// The lead token of the newest lead turn the fake claude was started for.
std::string leadToken(const Server& srv) {
  // Every matching start overwrites the last one, so the newest lead token wins. Starts without
  // the orvane entry are passed over, and if there is none the result is empty, which callers poll
  // on or catch by asserting the length.
  std::string token;
  for (const auto& rec : srv.fakeStarts()) {
    auto* f = rec.at("files").as_object().if_contains("--mcp-config");
    if (!f || f->as_string().find("orvane") == std::string_view::npos) continue;
    token = std::string(parseObject(f->as_string()).at("mcpServers").at("orvane").at("env").at("ORVANE_LEAD_TOKEN").as_string());
  }
  return token;
}

// The outcome of a call as the agent would see it: the text parts joined together, and whether the
// tool marked them as an error.
struct ToolAnswer {
  std::string text;
  bool isError = false;
};

// One tools/call through the built bridge.
ToolAnswer callTool(const testing::TempHome& home, const Server& srv, const std::string& token, const std::string& tool,
                    const std::string& argsJSON) {
  // The tool name and the arguments are pasted in unescaped, so argsJSON must itself be valid
  // JSON: "null", "{}" or an object, with quotes inside strings already escaped.
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                           R"(","arguments":)" + argsJSON + "}}\n";
  // Every call runs a bridge process of its own, which ends with its input. Nothing carries over
  // between calls except what the server keeps under the token.
  auto r = testing::RunZvt(home, {"mcp-lead"}, {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"},
                           line);
  auto o = parseObject(r.out);
  ToolAnswer a;
  auto* res = o.if_contains("result");
  // A reply without a result, such as a JSON-RPC error, becomes an error answer holding the
  // bridge's output and error output, so a failed comparison prints the cause.
  if (!res || !res->is_object()) return {"no result: " + r.out + r.err, true};
  a.isError = flag(res->as_object(), "isError");
  for (const auto& c : res->as_object().at("content").as_array()) a.text += str(c.as_object(), "text");
  return a;
}

// Walks a lead through its group while its own turn is running, then checks what changes once that
// turn is over. Assigning work depends on the lead's turn being open, so the hold file must not be
// written before those steps are done.
TEST(GroupLeadToolsE2E, TheLeadRunsItsGroupFromInsideItsTurn) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN, {"TZ=UTC"});
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L", "A", "B"}));
  // The fake claude keeps a turn open for a prompt with "[[hold:path]]" until a file appears at
  // that path. Both paths lie in the temporary home, so no earlier run can have left them there.
  const std::string leadHold = home.path() + "/lead-hold", bHold = home.path() + "/b-hold";

  // The lead's turn stays open while the tools are called.
  ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", p.windows["L"]}, {"payload", "plan [[hold:" + leadHold + "]]"}}));
  std::string token;
  // The command returns before the agent is started, so the start records are polled. Each try
  // stores its result in token, and the wait ends at the first non-empty one, by which time the
  // lead's turn is under way.
  ASSERT_TRUE(waitFor([&] { return !(token = leadToken(srv)).empty(); })) << srv.log();
  auto call = [&](const std::string& tool, const std::string& args) { return callTool(home, srv, token, tool, args); };

  // Each row has one thing wrong, and the whole text is compared because the lead has to correct
  // itself from it. "5" fails as a string before its range matters, while 0 is a whole number and
  // fails only the limit of 1 to 200. An unknown parameter is answered with the names that are
  // allowed.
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
  // ok says only that the socket gave a reply; the refusal itself is inside that reply as isError.
  // Only the start of the text is compared, since the schema follows in the brackets.
  ASSERT_TRUE(ok);
  auto rawReply = parseObject(raw);
  EXPECT_TRUE(flag(rawReply, "isError")) << raw;
  EXPECT_TRUE(str(rawReply, "text").starts_with("group_info: the arguments must be a JSON object matching the tool's schema ("))
      << raw;

  // Null arguments count as none, so a tool without parameters accepts them. The "working" status
  // comes from the lead's own held turn, as no member has been given work yet.
  auto info = call("group_info", "null");
  ASSERT_FALSE(info.isError) << info.text;
  EXPECT_TRUE(info.text.starts_with("Group \"T\" (id " + p.gid + ")\nFolder: ")) << info.text;
  EXPECT_NE(info.text.find(" — you, the lead\n"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("   status: working"), std::string::npos) << info.text;

  auto made = call("member_create", R"({"name":"C","role":"reviews"})");
  ASSERT_FALSE(made.isError) << made.text;
  EXPECT_TRUE(made.text.starts_with("Created member \"C\" (id ")) << made.text;
  // An engine that would send content to another company needs the user's consent in the app
  // first. The lead can't give that consent, so the call is refused.
  auto consent = call("member_create", R"({"name":"D","role":"r","engine":"gemini"})");
  EXPECT_TRUE(consent.isError);
  EXPECT_NE(consent.text.find("hasn't agreed in the App to send content to Google yet"), std::string::npos) << consent.text;

  // A has had no turn so far, which makes it the member to check the empty conversation on; B is
  // about to be given work.
  auto peek = call("member_peek", R"({"member":"A"})");
  EXPECT_TRUE(peek.text.ends_with("\nIts conversation is empty so far.")) << peek.text;

  // Work handed out mid-turn starts at once; B's turn is kept open too.
  auto assigned = call("member_assign", R"({"to":["B"],"text":"build it [[hold:)" + bHold + R"(]]"})");
  // The answer has two parts: the text is first posted to the group in the lead's name, then the
  // members that started are listed. B's turn begins although the lead's is still open.
  ASSERT_FALSE(assigned.isError) << assigned.text;
  EXPECT_TRUE(assigned.text.starts_with("Posted to the group as you (message ")) << assigned.text;
  EXPECT_NE(assigned.text.find(").\nStarted working: B.\n"), std::string::npos) << assigned.text;
  // B must be seen working before it is stopped. A stop sent too early could find no running turn
  // and give another answer than the one expected next.
  ASSERT_TRUE(waitFor([&] { return call("member_peek", R"({"member":"B"})").text.find("): working") != std::string::npos; }));
  EXPECT_EQ(call("member_stop", R"({"member":"B"})").text,
            "Stopped B's current turn. Tasks already queued for it still run afterwards.");

  // A value above the limit is lowered, not refused: 50 becomes 20. The reply names the value that
  // was applied, so the lead does not go on believing in the one it asked for.
  auto upd = call("group_update", R"({"maxBusy":50})");
  EXPECT_TRUE(upd.text.starts_with("Changed: maxBusy → 20.\nNow: title \"T\"; notice empty; at most 20 members")) << upd.text;

  // The lead's turn ends: nothing more is assigned through it.
  EXPECT_TRUE(base::write_file_atomic(leadHold, ""));
  EXPECT_TRUE(base::write_file_atomic(bHold, ""));
  // The late assignment below is only meaningful after the lead's turn has really ended, so its
  // end is awaited and not assumed from the hold file having been written.
  ASSERT_TRUE(p.type("turnDone", p.windows["L"]));
  // The token is still recognised here, or the answer would be that lead tools are not available.
  // What is missing is a running turn, and this tool insists on one. "to" is a plain string this
  // time, where the earlier call used an array.
  auto late = call("member_assign", R"({"to":"A","text":"more"})");
  EXPECT_TRUE(late.isError);
  EXPECT_EQ(late.text, "your turn is no longer running (it was stopped), so nothing was assigned");

  // The lead's group-chat context now names its tools.
  ASSERT_TRUE(p.send({{"type", "groupSend"}, {"reqId", "s"}, {"groupId", p.gid}, {"text", "status please"}}));
  // Both phrases must be in the same prompt: the phone's text alone would not show that the
  // description of the tools came with it. The prompt is recorded some time after the send, hence
  // the wait.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& pr : srv.prompts())
      if (pr.find("status please") != std::string::npos && pr.find("You have the orvane tools") != std::string::npos) return true;
    return false;
  })) << srv.log();
  cancel();
  EXPECT_TRUE(srv.stop());
}

// Answers false for any other kind of message and for a list of the wrong shape, so it can be
// given every message the phone receives. The title must match exactly: "Made 2" does not count as
// "Made".
bool windowTitled(const json::object& o, const std::string& title) {
  if (str(o, "type") != "windows") return false;
  auto* ws = o.if_contains("windows");
  if (!ws || !ws->is_array()) return false;
  for (const auto& w : ws->as_array())
    if (str(w.as_object(), "title") == title) return true;
  return false;
}

// Runs the twelve app tools against ordinary conversations, that is, windows outside the group.
// The steps share one conversation, which is created, sent a message, read, stopped and renamed,
// so their order matters.
TEST(LeadE2E, AppToolsDriveOrdinaryConversationsThroughTheBridge) {
  testing::TempHome home;
  Server srv(home, FAKEENGINE_BIN);
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L"}));
  const std::string lead = p.windows["L"];
  ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", lead}, {"payload", "one"}}));
  ASSERT_TRUE(p.turnDone(lead));
  // The lead's turn is already over, yet its token keeps working for the calls below. Unlike
  // member_assign, these tools do not need the turn to be running.
  const std::string token = leadToken(srv);
  ASSERT_EQ(token.size(), 64u) << srv.log();

  // The list: the twelve app tools first, in order.
  auto listed = testing::RunZvt(home, {"mcp-lead"},
                                {"ORVANE_LEAD_TOKEN=" + token, "ORVANE_CTL=" + srv.ctl(), "ORVANE_LEAD_LOCALE=en"},
                                R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                                "\n");
  // The array is copied because the parsed object is a temporary that is gone at the end of the
  // statement; a reference into it would dangle.
  const auto tools = parseObject(base::trim_space(listed.out)).at("result").at("tools").as_array();
  std::vector<std::string> names;
  for (const auto& t : tools) names.emplace_back(t.at("name").as_string());
  ASSERT_GE(names.size(), 12u) << listed.out;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 12),
            (std::vector<std::string>{"conversations_list", "conversation_create", "conversation_send",
                                      "conversation_read", "conversation_stop", "conversation_update", "usage_get",
                                      "accounts_list", "catalog_list", "vm_status", "vm_control", "vm_region"}));
  // The schema allows no further properties, and the call with "x" below shows that the rule is
  // enforced and not only advertised.
  EXPECT_EQ(json::serialize(tools[0].at("inputSchema")), R"({"type":"object","properties":{},"additionalProperties":false})");

  auto call = [&](const std::string& name, const std::string& args) { return callTool(home, srv, token, name, args); };
  auto bad = call("conversations_list", R"({"x":1})");
  EXPECT_TRUE(bad.isError);
  EXPECT_TRUE(bad.text.starts_with("invalid arguments: ")) << bad.text;
  auto none = call("conversations_list", "null");
  EXPECT_FALSE(none.isError);
  EXPECT_EQ(none.text, "There are no ordinary conversations. Create one with conversation_create.") << "the lead is not listed";

  auto made = call("conversation_create", R"({"title":"Made"})");
  ASSERT_FALSE(made.isError) << made.text;
  ASSERT_TRUE(made.text.starts_with("Created conversation ")) << made.text;
  // "Created conversation " is 21 characters long, so the id starts at index 21 and runs to the
  // first comma. In "Created conversation w7, titled" the comma is at 23, and 23 - 21 gives the
  // two characters "w7". The assertion on the prefix above is what makes the fixed offset valid.
  const std::string id = made.text.substr(21, made.text.find(',') - 21);
  EXPECT_NE(made.text.find(", titled \"Made\", in folder "), std::string::npos) << made.text;
  // The new list and the note in the group are sent apart and may come in either order.
  bool inList = false, noted = false;
  EXPECT_TRUE(p.until([&](const json::object& o) {
    auto* m = o.if_contains("msg");
    inList = inList || windowTitled(o, "Made");
    noted = noted || (str(o, "type") == "groupMsg" && m && m->is_object() &&
                      str(m->as_object(), "text") == "L created the chat \"Made\"");
    return inList && noted;
  })) << "listed: " << inList << ", the note in the group: " << noted;
  // A title already in use gets a number instead of being refused, so "Made" stays unique and can
  // be used below to name the conversation.
  auto again = call("conversation_create", R"({"title":"Made"})");
  EXPECT_NE(again.text.find(", titled \"Made 2\", "), std::string::npos) << again.text;

  auto sent = call("conversation_send", R"({"id":")" + id + R"(","text":"hello there"})");
  EXPECT_EQ(sent.text, "Sent to \"Made\"; it is working on it now. Read the reply later with conversation_read.");
  // Sending returns while the conversation is still working, so its turn has to end before the
  // reading and before the stop that expects nothing to be running.
  ASSERT_TRUE(p.turnDone(id));
  EXPECT_NE(srv.log().find("window=" + id + " state=idle cmdID=\"lead-"), std::string::npos) << srv.log();
  // Here the conversation is named by its title, where the other calls use the id; the tools
  // accept either.
  auto read = call("conversation_read", R"({"id":"Made"})");
  EXPECT_NE(read.text.find("\n[user] hello there\n"), std::string::npos) << read.text;
  // Stopping an idle conversation is not an error: what the lead wanted is already the case, and
  // the text says so.
  auto stop = call("conversation_stop", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(stop.isError);
  EXPECT_EQ(stop.text, "\"Made\" is not running; there is nothing to stop.");
  // The id is used because the title changes in this very call. The answer already speaks of
  // "Renamed", so it is written after the change.
  auto upd = call("conversation_update", R"({"id":")" + id + R"(","permMode":"plan","title":"Renamed"})");
  EXPECT_EQ(upd.text,
            "Updated \"Renamed\": title → \"Renamed\", permission mode → plan. Model / effort / permission changes apply "
            "from its next turn.");

  // The read-only tools, with nothing secret in them.
  auto usage = call("usage_get", "{}");
  EXPECT_TRUE(usage.text.starts_with("Claude accounts (quota used):")) << usage.text;
  auto accounts = call("accounts_list", "{}");
  EXPECT_TRUE(accounts.text.starts_with("Current account (new conversations follow it unless an engine is chosen): "))
      << accounts.text;
  // The lead may learn which accounts exist but not their mail addresses, so no "@" may appear
  // anywhere in the text.
  EXPECT_EQ(accounts.text.find('@'), std::string::npos) << accounts.text;
  // The kind is accepted in capitals, although the refusal below lists the names in small letters.
  // The address of a catalogue server must not show either, since such addresses can carry keys.
  auto mcp = call("catalog_list", R"({"kind":"MCP"})");
  EXPECT_FALSE(mcp.isError) << mcp.text;
  EXPECT_EQ(mcp.text.find("https://"), std::string::npos) << mcp.text;
  EXPECT_EQ(call("catalog_list", R"({"kind":"foo"})").text, "unknown kind \"foo\": use one of mcp, skills, memories, proxies");
  // This has to run before the proxy is saved below, while the list is still empty.
  EXPECT_TRUE(call("catalog_list", R"({"kind":"proxies"})").text.starts_with("There are no proxies or nodes"));
  // A proxy saved on the proxy page reaches the lead by name and kind only.
  ASSERT_TRUE(p.send({{"type", "saveProxyEntry"},
                      {"reqId", "px"},
                      {"proxyEntry", json::object{{"name", "Home"}, {"scheme", "http"}, {"host", "127.0.0.1"},
                                                  {"port", 3128}, {"user", "u"}, {"pass", "secretpw"}}}}));
  auto savedProxy = p.reply("px");
  // A reply arrives for a failed save as well, so its type is checked too; otherwise a refused
  // proxy would show up only as a missing line in the list.
  ASSERT_TRUE(savedProxy);
  EXPECT_NE(str(*savedProxy, "type"), "error") << json::serialize(*savedProxy);
  auto proxies = call("catalog_list", R"({"kind":"proxies"})");
  EXPECT_NE(proxies.text.find("- Home (HTTP)"), std::string::npos) << proxies.text;
  EXPECT_EQ(proxies.text.find("secretpw"), std::string::npos) << proxies.text;
  // Without a machine, asking for its state is a question with a plain answer, while trying to
  // start it is an error.
  auto vm = call("vm_control", R"({"action":"start"})");
  EXPECT_TRUE(vm.isError);
  EXPECT_TRUE(vm.text.starts_with("this computer has no built-in virtual machine")) << vm.text;
  EXPECT_FALSE(call("vm_status", "{}").isError);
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
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  // The agent refuses to skip permissions when run as root, as test machines often are.
  ASSERT_TRUE(p.group({"L", "A"}, {{"permMode", "acceptEdits"}}));
  const std::string lead = p.windows["L"];
  // The text goes to the group and not straight to the lead's window, because the description of
  // the tools is added to the group-chat context, and that is checked here as well.
  ASSERT_TRUE(p.send({{"type", "groupSend"},
                      {"reqId", "s"},
                      {"groupId", p.gid},
                      {"text", std::string(testing::FakeMessagesAPI::kNamedToolWord) + "mcp__orvane__group_info"}}));
  ASSERT_TRUE(p.type("turnDone", lead)) << srv.log();
  EXPECT_EQ(p.count("permissionAsk"), 0u);
  bool context = false, answered = false;
  for (const auto& body : api.messageBodies()) {
    // The raw body is searched for this phrase, since it may stand anywhere in the request. The
    // tool's answer is looked for only inside tool_result blocks, so that quoting it elsewhere
    // does not count.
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
        // The block has been serialised again, so the quotes around the title appear with a
        // backslash before them, which is why the expected text escapes them twice.
        answered |= text.find("Group \\\"T\\\" (id " + p.gid + ")") != std::string::npos &&
                    text.find("— you, the lead") != std::string::npos;
      }
    }
  }
  EXPECT_TRUE(context) << "the lead's context names the tools";
  EXPECT_TRUE(answered) << "the next request carries the tool's answer\n" << srv.log();
  cancel();
}

// The texts of the tool results in the requests the agent sent.
std::vector<std::string> toolResultTexts(const testing::FakeMessagesAPI& apiConst) {
  // messageBodies() can't be called on a const object. The cast is valid because the callers pass
  // objects that were not declared const.
  auto& api = const_cast<testing::FakeMessagesAPI&>(apiConst);
  std::vector<std::string> out;
  for (const auto& body : api.messageBodies()) {
    auto v = parseObject(body);
    auto* msgs = v.if_contains("messages");
    if (!msgs || !msgs->is_array()) continue;
    for (const auto& m : msgs->as_array()) {
      auto* c = m.as_object().if_contains("content");
      if (!c || !c->is_array()) continue;
      for (const auto& b : c->as_array()) {
        const auto& o = b.as_object();
        if (str(o, "type") != "tool_result") continue;
        auto* rc = o.if_contains("content");
        // The result's content may be one string or an array of parts, and both forms are
        // collected. Parts without a text are left out.
        if (rc && rc->is_string()) out.emplace_back(rc->as_string());
        if (rc && rc->is_array())
          for (const auto& part : rc->as_array())
            if (part.is_object() && part.as_object().contains("text")) out.emplace_back(part.at("text").as_string());
      }
    }
  }
  // The same text can be in here several times, as each request repeats the conversation before
  // it. Callers should search the list and not count on its length.
  return out;
}

// The real agent calls an app tool: the conversation appears for the phone and the agent's
// next request carries the tool's answer; nobody is asked.
TEST(LeadE2E, RealClaudeCreatesAConversationThroughTheBridge) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  Server srv(home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L"}, {{"permMode", "acceptEdits"}}));
  const std::string lead = p.windows["L"];
  // The JSON right after the tool's name becomes its arguments, so the title "From lead" travels
  // from the agent through the bridge to the server.
  ASSERT_TRUE(p.send({{"type", "command"},
                      {"windowId", lead},
                      {"payload", std::string(testing::FakeMessagesAPI::kNamedToolWord) +
                                      R"(mcp__orvane__conversation_create{"title":"From lead"})"}}));
  ASSERT_TRUE(p.turnDone(lead)) << srv.log();
  EXPECT_EQ(p.count("permissionAsk"), 0u);
  std::string id;
  // Besides answering whether the title is in the list, this stores the window's id for the check
  // of the tool's answer, so it must have matched once before id is used.
  auto titled = [&](const json::object& o) {
    if (!windowTitled(o, "From lead")) return false;
    for (const auto& w : o.at("windows").as_array())
      if (str(w.as_object(), "title") == "From lead") id = str(w.as_object(), "id");
    return true;
  };
  // The list may have arrived while the test was waiting for the turn to end, and a message
  // already received is not sent again. So the messages seen so far are searched first, and only
  // then are new ones awaited.
  bool seen = std::ranges::any_of(p.seen, titled) || p.until(titled).has_value();
  ASSERT_TRUE(seen) << srv.log();
  bool answered = false;
  for (const auto& t : toolResultTexts(api))
    answered |= t.starts_with("Created conversation " + id + ", titled \"From lead\"");
  EXPECT_TRUE(answered) << "the next request holds the tool's answer";
  cancel();
}

// This text and the next are compared in full. They tell the lead why nothing can be done and that
// the user has to act in the desktop app, so it does not go looking for a tool that creates a
// machine.
const std::string kNoVMText =
    "this computer has no built-in virtual machine (the feature comes with the Orvane desktop app on a Mac)";
const std::string kNotCreatedText =
    "the built-in virtual machine has not been created yet; the user can create it in the Orvane desktop app (Virtual "
    "machine page) — creating it is not available as a tool";

// The server's VM manager with the helper's pretend machine: supported, nothing created.
std::vector<std::string> pretendVMEnv(const testing::TempHome& home) {
  // A failure is only expected here, since an ASSERT can't be used in a function that returns a
  // value. The file lies in the temporary home, so the home has to outlive the server that is
  // given this path.
  EXPECT_TRUE(base::write_file_atomic(home.path() + "/guest-zvt", "guest server", 0600));
  return {"ORVANE_VM_HELPER=" ORVANE_VM_FAKE, "ORVANE_VM_GUEST_ZVT=" + home.path() + "/guest-zvt"};
}

// The VM tools through the bridge: once on a server without the feature, once with a
// supported machine that is not created yet.
TEST(LeadE2E, VMToolsWithoutTheFeatureAndBeforeTheMachineIsCreated) {
  struct Answer {
    std::string tool, args, text;
    bool isError;
  };
  // The rows also fix the order of the checks. " Restart " is trimmed and lowered and so gets as
  // far as the missing machine, while "reset" and an empty vm_region are turned down for their
  // arguments first. Only vm_status reports the missing feature without an error.
  const std::vector<Answer> without = {
      {"vm_status", "{}", kNoVMText, false},
      {"vm_control", R"({"action":"start"})", kNoVMText, true},
      {"vm_control", R"({"action":" Restart "})", kNoVMText, true},
      {"vm_control", R"({"action":"reset"})",
       "unknown action \"reset\": use start, stop or restart (creating, deleting, resetting or resizing the virtual "
       "machine is not available here)",
       true},
      {"vm_region", "{}", "nothing to change: give at least one of country, timezone, route", true},
      {"vm_region", R"({"route":"direct"})", kNoVMText, true},
  };
  const std::vector<Answer> notCreated = {
      {"vm_status", "{}", kNotCreatedText, false},
      {"vm_control", R"({"action":"start"})", kNotCreatedText, true},
      {"vm_region", R"({"country":"default"})", kNotCreatedText, true},
  };
  // Each pass has a home and a server of its own, because the helper is chosen through the
  // environment the server starts with.
  for (bool supported : {false, true}) {
    testing::TempHome home;
    // The unsupported case names a helper that does not exist, so the outcome does not depend on
    // what is installed on the computer running the test.
    auto env = supported ? pretendVMEnv(home) : std::vector<std::string>{"ORVANE_VM_HELPER=" + home.path() + "/none"};
    Server srv(home, FAKEENGINE_BIN, env);
    ASSERT_TRUE(srv.start()) << srv.log();
    auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
    LeadPhone p(srv, ctx);
    ASSERT_TRUE(p.c);
    ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
    ASSERT_TRUE(p.group({"L"}));
    ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", p.windows["L"]}, {"payload", "one"}}));
    ASSERT_TRUE(p.turnDone(p.windows["L"]));
    const std::string token = leadToken(srv);
    ASSERT_EQ(token.size(), 64u) << srv.log();
    for (const auto& a : supported ? notCreated : without) {
      auto got = callTool(home, srv, token, a.tool, a.args);
      EXPECT_EQ(got.text, a.text) << supported << " " << a.tool << " " << a.args;
      EXPECT_EQ(got.isError, a.isError) << supported << " " << a.tool << " " << a.args;
    }
    cancel();
    EXPECT_TRUE(srv.stop());
  }
}

// The installed claude agent asks vm_status itself on a supported computer; its next request
// carries the not-created text.
TEST(LeadE2E, RealClaudeReadsTheVMStatusThroughTheBridge) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  auto env = fakeAPIEnv(api);
  // The server needs both sets of variables: one turns the agent to the loopback API, the other
  // offers the pretend machine. Without the second the answer would be the text for a missing
  // feature.
  for (auto& e : pretendVMEnv(home)) env.push_back(e);
  Server srv(home, std::filesystem::canonical(agent).string(), env);
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(150s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L"}, {{"permMode", "acceptEdits"}}));
  const std::string lead = p.windows["L"];
  ASSERT_TRUE(p.send({{"type", "command"},
                      {"windowId", lead},
                      {"payload", std::string(testing::FakeMessagesAPI::kNamedToolWord) + "mcp__orvane__vm_status{}"}}));
  ASSERT_TRUE(p.turnDone(lead)) << srv.log();
  EXPECT_EQ(p.count("permissionAsk"), 0u);
  auto texts = toolResultTexts(api);
  // The whole text must be equal to one of the results, so the bridge and the agent may neither
  // shorten nor wrap what the server said.
  EXPECT_NE(std::find(texts.begin(), texts.end(), kNotCreatedText), texts.end())
      << "the next request holds the tool's answer\n" << srv.log();
  cancel();
}

// A hand-made stopped machine on the helper's pretend machine: the lead starts it, sees it
// answer (never its address or key), is told it already runs, and shuts it down.
TEST(LeadE2E, VMControlRunsAHandMadeMachine) {
  testing::TempHome home;
  // The machine's files are put where the server looks for them, before it starts, so it finds a
  // machine that exists and is stopped.
  const std::string vmDir = home.state_dir() + "/vm";
  std::filesystem::create_directories(vmDir);
  // The guest server's stand-in, which the pretend machine forwards guest port 7280 to.
  testing::HttpFake guest([](const testing::HttpRequest& r) {
    // Only the ping is answered, which is enough for the machine to count as answering; other
    // paths get a 404.
    if (r.target != "/zvt-ping") return testing::HttpResponse{404, "no"};
    return testing::HttpResponse{200, R"({"quorrel":true,"id":"guest"})", "application/json"};
  });
  ASSERT_TRUE(base::write_file_atomic(vmDir + "/fake-guest.json",
                                      R"({"services":{"7280":)" + std::to_string(guest.port()) + "}}", 0600));
  ASSERT_TRUE(base::write_file_atomic(vmDir + "/disk.raw", std::string(4096, '\0'), 0600));
  // These values come back in the status text: the spec {1, 512, 1} reads as 1 CPU, 512 MB of
  // memory and a 1 GB disk, and the image becomes the system's name.
  vm::Meta meta;
  meta.image = "Test guest";
  meta.arch = "amd64";
  meta.spec = {1, 512, 1};
  meta.mac = "52:54:00:00:00:01";
  ASSERT_TRUE(vm::saveMeta(vmDir + "/vm.json", meta));
  // The helper outlives the server by design; a failed test must not leave it running.
  struct Reaper {
    std::string dir;
    ~Reaper() {
      // The process id comes from a file and may by now belong to another process, so it is killed
      // only if it is a helper started with this run.json. The object is declared after the home
      // and before the server, so it acts once the server is gone but while the files are still
      // there.
      if (auto s = vm::readStatus(dir + "/status.json"); s && vm::isHelperProcess(pid_t(s->pid), dir + "/run.json"))
        ::kill(pid_t(s->pid), SIGKILL);
    }
  } reaper{vmDir};

  Server srv(home, FAKEENGINE_BIN, pretendVMEnv(home));
  ASSERT_TRUE(srv.start()) << srv.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  LeadPhone p(srv, ctx);
  ASSERT_TRUE(p.c);
  ASSERT_TRUE(p.send({{"type", "hello"}, {"clientId", "phone"}}));
  ASSERT_TRUE(p.group({"L"}));
  ASSERT_TRUE(p.send({{"type", "command"}, {"windowId", p.windows["L"]}, {"payload", "one"}}));
  ASSERT_TRUE(p.turnDone(p.windows["L"]));
  const std::string token = leadToken(srv);
  ASSERT_EQ(token.size(), 64u) << srv.log();
  auto call = [&](const std::string& tool, const std::string& args) { return callTool(home, srv, token, tool, args); };
  // Waits for a group message with exactly this text. Everything done to the machine is also told
  // to the group, so its people can see what the lead did.
  auto noted = [&](const std::string& text) {
    return p.until([&](const json::object& o) {
      auto* m = o.if_contains("msg");
      return str(o, "type") == "groupMsg" && m && m->is_object() && str(m->as_object(), "text") == text;
    });
  };

  // Used both before the start and after the shutdown: the machine must end up described exactly
  // as it began, with no trace of the run in between.
  const std::string stopped =
      "The virtual machine is stopped.\nSystem: Test guest\nSize: 1 CPUs, 512 MB memory, 1 GB disk\nCountry "
      "environment: default (C.UTF-8, UTC), network: same network as this computer (direct)\nCountries for "
      "vm_region: US, JP, GB, SG, HK, TW, KR, DE, CA, AU, FR, NL, IE, CH, SE, ES, IT, PL, TR, NZ, IN, MY, TH, VN, ID, PH, "
      "BR, MX, AR, ZA, RU, CN";
  EXPECT_EQ(call("vm_status", "{}").text, stopped);
  // Restarting a stopped machine simply starts it, and the note in the group says "started" as
  // well.
  auto started = call("vm_control", R"({"action":"restart"})");
  EXPECT_FALSE(started.isError);
  EXPECT_EQ(started.text, "The virtual machine was stopped, so it is starting now; check with vm_status in a minute.");
  EXPECT_TRUE(noted("L started the virtual machine"));
  std::string status;
  // Starting takes a while and the call returns at once, so the status is asked for repeatedly.
  // The last text is kept for the checks below and for the failure message.
  ASSERT_TRUE(waitFor([&] {
    status = call("vm_status", "{}").text;
    return status.starts_with("The virtual machine is running and Orvane inside is answering.\nStarted: ");
  })) << status << "\n" << srv.log();
  // The port and the key are read from the machine's own files and then looked for in the status,
  // so the checks use the real values of this run.
  auto stored = vm::loadMeta(vmDir + "/vm.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(status.find(std::to_string(stored->port)), std::string::npos) << status;
  auto key = vm::readToken(vmDir + "/share");
  ASSERT_TRUE(key);
  EXPECT_EQ(status.find(*key), std::string::npos) << "the machine's key never reaches the lead";

  // Unlike the restart above, starting a machine that already runs is reported as an error, so the
  // lead does not take it for a fresh start.
  auto again = call("vm_control", R"({"action":"start"})");
  EXPECT_TRUE(again.isError);
  EXPECT_EQ(again.text, "The virtual machine is already running");
  auto down = call("vm_control", R"({"action":"stop"})");
  EXPECT_EQ(down.text,
            "Shutting the virtual machine down (it is asked to shut down cleanly and forced off if it does not within "
            "about a minute).");
  EXPECT_TRUE(noted("L shut down the virtual machine"));
  // The shutdown also goes on after the call has returned, so the status is polled until it equals
  // the first text again.
  ASSERT_TRUE(waitFor([&] { return (status = call("vm_status", "{}").text) == stopped; })) << status;
  // The wish to have the machine running is stored with it and must be cleared by the stop, not
  // just the process ended.
  EXPECT_FALSE(vm::loadMeta(vmDir + "/vm.json")->wantRunning);
  cancel();
  EXPECT_TRUE(srv.stop());
}
}  // namespace
}  // namespace zvt::cli
