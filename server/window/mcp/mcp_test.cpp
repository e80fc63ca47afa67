/*
 * Checks the MCP catalogue, the parsing of the agent's listing, the per-turn configuration and the
 * lead grants against a real Manager and a shell script standing in for `claude`. The first three
 * tests call pure functions; the rest share a fixture that logs what the script receives, counts
 * mcpList broadcasts and decides which windows are leads. Asking for a window's configuration acts
 * as the start of its turn, so it issues or revokes that window's lead token, and the order of
 * those calls matters in the grant tests. Syncs and discoveries run in the background, so tests
 * wait on broadcasts or on log text before they assert.
 */
#include "server/window/mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/approval/approval.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/lifecycle/close.hpp"
#include "server/window/routes/proxybook.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {
namespace {

using namespace std::chrono_literals;
using protocol::MCPServerInfo;
namespace json = boost::json;

// The target lands in url only for "http"; any other transport, even a made-up one such as "x",
// puts it in command.
MCPServerInfo server(std::string name, std::string transport, std::string target, bool enabled = true) {
  MCPServerInfo s;
  s.name = std::move(name);
  s.transport = std::move(transport);
  (s.transport == "http" ? s.url : s.command) = std::move(target);
  s.enabled = enabled;
  return s;
}

TEST(MCPList, ParsesTheAgentsListing) {
  auto got = parseMCPList(
      "Checking MCP server health...\n"
      "\n"
      "fs: npx -y @x/fs /tmp - ✓ Connected\n"
      "  web: https://mcp.example.test/mcp (HTTP) - ✗ Failed to connect  \r\n"
      "gh: http://127.0.0.1:9/x - ⚠ Needs authentication\n"
      "bare: some-cmd\n"
      "no colon here\n"
      "odd: a - b - pending start\n");
  // Five of the eight lines are servers: the heading, the blank line and the one without a colon
  // are dropped.
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    const char *name, *transport, *target, *status;
    bool enabled;
  };
  // "odd: a - b - pending start" splits at its last " - ", so the command keeps "a - b". "bare"
  // has no status part, which leaves the status empty and the server disabled.
  const Want want[] = {
      {"fs", "stdio", "npx -y @x/fs /tmp", "connected", true},
      {"web", "http", "https://mcp.example.test/mcp", "error", false},
      {"gh", "http", "http://127.0.0.1:9/x", "needs-auth", false},
      {"bare", "stdio", "some-cmd", "", false},
      {"odd", "stdio", "a - b", "pending", false},
  };
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& s = got[i];
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.transport, want[i].transport) << s.name;
    EXPECT_EQ(s.transport == "http" ? s.url : s.command, want[i].target) << s.name;
    EXPECT_EQ(s.status, want[i].status) << s.name;
    EXPECT_EQ(s.enabled, want[i].enabled) << s.name;
    EXPECT_EQ(s.source, "discovered");
    EXPECT_TRUE(s.readOnly);
  }
  EXPECT_EQ(normalizeMCPStatus("DISCONNECTED"), "connected");  // substring order, as the agent words it
}

TEST(MCPList, EngineFamilies) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "claude"},          {"claude", "claude"},   {"claude-2", "claude"}, {"codex", "codex"},
      {"codex-work", "codex"}, {"codexy", "claude"},   {"gemini", "gemini"},   {"grok-x", "grok"},
      {"copilot", "copilot"},  {"copilot2", "claude"},
  };
  // A family name counts only alone or before a dash: "codex-work" is codex, while "codexy" and
  // "copilot2" fall back to claude.
  for (auto [name, family] : cases) EXPECT_EQ(engineFamily(name), family) << name;
}

TEST(MCPList, EntryTextForTheAgent) {
  auto fs = server("fs", "stdio", "npx");
  fs.env = {{"K", "s3cret"}};
  // Comparing the optional with a string also fails when it is empty, so no separate check for a
  // value is needed.
  EXPECT_EQ(mcpServerJSON(fs), R"({"command":"npx","env":{"K":"s3cret"},"type":"stdio"})");
  auto web = server("w", "http", "http://127.0.0.1:1/m");
  // Given as b then a, expected as a then b: the text must not depend on the order in which
  // headers were entered.
  web.headers = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(mcpServerJSON(web), R"({"headers":{"a":"1","b":"2"},"type":"http","url":"http://127.0.0.1:1/m"})");
  EXPECT_FALSE(mcpServerJSON(server("x", "stdio", "")));
  EXPECT_FALSE(mcpServerJSON(server("x", "http", "")));
}

// A Manager over windows.json, a fake `claude` on PATH that logs its arguments and input,
// and a lead lookup the test controls.
class MCPFixture : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::unique_ptr<testutil::ScopedEnv> path;
  std::unique_ptr<Manager> m;
  Subscription sub;
  // Guards lists and leads, which the Manager's callbacks touch while the test thread waits or
  // changes them.
  std::mutex mu;
  int lists = 0;
  std::set<std::string> leads;  // windows that are leads with lead tools on

  void SetUp() override {
    const std::string bin = dir.file("bin");
    std::filesystem::create_directories(bin);
    // `mcp list` prints the canned listing; every run appends its argv and input to the log.
    testutil::writeText(base::path_join(bin, "claude"),
                        "#!/bin/sh\n"
                        "log=\"" + dir.file("claude.log") + "\"\n"
                        "printf 'ARGV' >>\"$log\"; for a in \"$@\"; do printf ' %s' \"$a\" >>\"$log\"; done; echo >>\"$log\"\n"
                        "if [ \"$2\" = add-json ]; then printf 'IN ' >>\"$log\"; cat >>\"$log\"; echo >>\"$log\"; fi\n"
                        "if [ \"$2\" = list ]; then\n"
                        "  echo 'Checking MCP server health...'\n"
                        "  echo 'known: node /srv/known.js - ✓ Connected'\n"
                        "  echo 'remote: https://mcp.example.test/x (HTTP) - ✗ Failed to connect'\n"
                        "fi\n",
                        0755);
    // The script's directory comes first so that it wins over an installed claude; the system
    // directories stay because the script itself needs cat.
    path = std::make_unique<testutil::ScopedEnv>("PATH", bin + ":/usr/bin:/bin");
    // The four windows cover the cases the tests need: claude with a locale, a numbered codex
    // account, gemini without lead tools, and w4 with neither engine nor locale.
    testutil::writeText(dir.file("windows.json"),
                        R"([{"id":"w1","dir":"/tmp","engine":"claude","locale":"en"},)"
                        R"({"id":"w2","dir":"/tmp","engine":"codex-2"},)"
                        R"({"id":"w3","dir":"/tmp","engine":"gemini"},)"
                        R"({"id":"w4","dir":"/tmp"}])");
    m = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
    // Every mcpList broadcast counts, whether a catalogue change or a finished discovery sent it,
    // so tests have to add up both kinds.
    sub = m->Subscribe([this](const protocol::Outbound& f) {
      std::lock_guard l(mu);
      if (f.type == "mcpList") ++lists;
    });
    // The member id is built from the window id, so w1 yields g1 and mb-w1 and a test can tell
    // whose context reached a tool.
    SetLeadLookup(*m, [this](const std::string& id) -> std::tuple<std::string, std::string, bool> {
      std::lock_guard l(mu);
      if (!leads.contains(id)) return {"", "", false};
      return {"g1", "mb-" + id, true};
    });
  }
  void TearDown() override {
    // Background work must finish and the subscription must end before members are destroyed: mu
    // and lists are declared after m and therefore go first, yet the callback uses both.
    settle();
    sub.unsubscribe();
  }
  void setLead(const std::string& id, bool on) {
    std::lock_guard l(mu);
    // The casts to void give both branches one type; insert and erase return different ones.
    on ? (void)leads.insert(id) : (void)leads.erase(id);
  }
  // More than a getter: each call does what a turn start does, so it can grant a token, keep it or
  // revoke it.
  std::string config(const std::string& id) { return mcpConfigFor(*m, *m->get(id)); }
  std::string claudeLog() { return base::read_file(dir.file("claude.log")).value_or(""); }
  // The log once it holds every one of `parts` after `from` (the syncs run in the background,
  // each a process of its own, so a busy machine takes a while).
  std::string waitLog(std::initializer_list<std::string_view> parts, size_t from = 0) {
    std::string log;
    // Up to 1000 polls of 10 ms, ten seconds or more. On timeout the last log read is still
    // returned, so that the caller's own assertion can print it.
    for (int i = 0; i < 1000; ++i) {
      log = claudeLog();
      // Calling substr with a start beyond the end would throw, so a log not longer than `from`
      // gives an empty tail.
      const std::string_view tail = from < log.size() ? std::string_view(log).substr(from) : std::string_view();
      bool all = true;
      // Only presence is checked, not order; a test that cares about order compares positions
      // itself.
      for (auto p : parts) all = all && tail.find(p) != std::string_view::npos;
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
    return log;
  }
  // Waits until `want` mcpList broadcasts have been seen.
  void waitLists(int want) {
    // `want` is a running total since SetUp, not a number of further broadcasts. A timeout marks
    // the test failed, but FAIL returns only from this helper.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mu);
        if (lists >= want) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no mcpList broadcast";
  }
  // Lets the background syncs and discoveries end before the Manager goes.
  void settle() {
    // Quiet means ten polls of 20 ms in a row without a new broadcast, about 200 ms; after 250
    // polls, about five seconds, it gives up silently. Starting seen at -1 makes the first poll
    // count as a change. It watches broadcasts, not processes, which is why log checks still go
    // through waitLog.
    int seen = -1, quiet = 0;
    for (int i = 0; i < 250 && quiet < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard l(mu);
      quiet = lists == seen ? quiet + 1 : 0;
      seen = lists;
    }
  }
  std::string tokenOf(const std::string& cfg) {
    // An empty configuration or one without the lead entry makes this throw, so a test that gets a
    // token here has also proved that the window was granted one.
    auto v = json::parse(cfg);
    return std::string(v.at("mcpServers").at("orvane").at("env").at("ORVANE_LEAD_TOKEN").as_string());
  }
};

TEST_F(MCPFixture, CatalogueSyncsIntoClaudeWithTheSecretOnStandardInput) {
  // The transport "x" is deliberate: the stored entry is expected to say "stdio" further down.
  auto fs = server("fs", "x", "npx");
  fs.env = {{"K", "s3cret"}};
  AddMCP(*m, fs);
  waitLists(2);  // the change, then the forced discovery's
  settle();
  {
    base::MutexLock l(m->mu);
    ASSERT_EQ(m->mcpServers.size(), 1u);
    EXPECT_EQ(m->mcpServers[0].transport, "stdio");
  }
  auto saved = base::read_file(dir.file("config.json"));
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"mcpServers\""), std::string::npos);
  // Waiting for the end of the input line, not just for the command, avoids reading the log while
  // the script is still writing it.
  const std::string log = waitLog({"ARGV mcp remove -s user -- fs\n", "\"type\":\"stdio\"}\n"});
  const size_t rm = log.find("ARGV mcp remove -s user -- fs\n");
  const size_t add = log.find("ARGV mcp add-json -s user -- fs -\nIN {\"command\":\"npx\",\"env\":{\"K\":\"s3cret\"},\"type\":\"stdio\"}\n");
  ASSERT_NE(rm, std::string::npos) << log;
  ASSERT_NE(add, std::string::npos) << log;
  // The agent must drop the old entry before it is given the new one; the other way round, the
  // removal would take out what was just added.
  EXPECT_LT(rm, add);
  // Arguments can be seen in the system's process list, so environment values may appear only on
  // the IN line, which is the script's standard input.
  for (std::string_view line : base::split(log, '\n')) {
    if (line.starts_with("ARGV")) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }

  // The listing: the catalogue first, then what the agent knows besides.
  auto snap = mcpSnapshot(*m);
  // One from the catalogue plus the two the script lists, "known" and "remote".
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].name, "fs");
  EXPECT_EQ(snap[1].name, "known");
  EXPECT_EQ(snap[1].status, "connected");
  EXPECT_EQ(snap[2].url, "https://mcp.example.test/x");
  EXPECT_EQ(snap[2].status, "error");

  // Switching off takes it out of the agent's configuration; removing a name the catalogue
  // lacks still asks the agent to drop it.
  ToggleMCP(*m, "fs", false);
  RemoveMCP(*m, "known");
  settle();
  // Adding fs already logged a removal of fs, so only text past the old length can prove that the
  // toggle caused another.
  const std::string after =
      waitLog({"ARGV mcp remove -s user -- fs\n", "ARGV mcp remove -s user -- known\n"}, log.size()).substr(log.size());
  EXPECT_NE(after.find("ARGV mcp remove -s user -- fs\n"), std::string::npos) << after;
  EXPECT_NE(after.find("ARGV mcp remove -s user -- known\n"), std::string::npos) << after;
  // A disabled server is removed and not added back.
  EXPECT_EQ(after.find("add-json"), std::string::npos) << after;
}

TEST_F(MCPFixture, ADashedNameStaysAName) {
  // The name looks like the scope option; the "--" ahead of it makes the agent read it as a plain
  // argument.
  AddMCP(*m, server("-s", "stdio", "tool"));
  settle();
  EXPECT_NE(waitLog({"ARGV mcp add-json -s user -- -s -\n"}).find("ARGV mcp add-json -s user -- -s -\n"), std::string::npos) << claudeLog();
  AddMCP(*m, server("", "stdio", "tool"));  // no name: nothing at all
  base::MutexLock l(m->mu);
  EXPECT_EQ(m->mcpServers.size(), 1u);
}

TEST_F(MCPFixture, ANameWithANulNeverReachesTheAgent) {
  // The explicit length keeps all three characters; built from the bare literal, the string would
  // stop at the NUL and be just "a".
  const std::string nul = std::string("a\0b", 3);
  AddMCP(*m, server(nul, "stdio", "tool"));
  RemoveMCP(*m, nul);
  ToggleMCP(*m, nul, false);
  // A valid server added after the three refused calls gives the test something to wait for in the
  // log.
  AddMCP(*m, server("after", "stdio", "tool"));
  settle();
  const std::string log = waitLog({"ARGV mcp add-json -s user -- after -\n"});
  EXPECT_NE(log.find("ARGV mcp add-json -s user -- after -\n"), std::string::npos) << log;
  // Process arguments end at a NUL, so a leaked name would show up cut to "a": " -- a" from a
  // removal, " -- a -" from an add.
  for (std::string_view line : base::split(log, '\n'))
    EXPECT_FALSE(line.ends_with(" -- a") || line.ends_with(" -- a -")) << line;
  base::MutexLock l(m->mu);
  ASSERT_EQ(m->mcpServers.size(), 1u);
  EXPECT_EQ(m->mcpServers[0].name, "after");
}

TEST_F(MCPFixture, TurnConfigurationPerEngineAndRole) {
  EXPECT_EQ(config("w1"), "");
  {
    // Filled directly under the lock, since AddMCP would also force a discovery and the next check
    // needs the state before one. The order is deliberately unsorted.
    base::MutexLock l(m->mu);
    auto known = server("known", "stdio", "mine");
    auto off = server("off", "stdio", "x", false);
    auto web = server("web", "http", "http://127.0.0.1:1/m");
    auto orv = server("orvane", "stdio", "user-orvane");
    m->mcpServers = {web, known, off, orv};
  }
  // Before discovery both families get the whole enabled catalogue.
  EXPECT_EQ(config("w1"), config("w2"));
  // Starts the first discovery; its broadcast means the listing with "known" has arrived.
  ListMCP(*m, [](const protocol::Outbound&) {}, "r1");
  waitLists(1);
  // The claude agent lists "known" itself; codex does not.
  const std::string claude = config("w1"), codex = config("w2");
  // "off" is absent because it is disabled and "known" because the agent brings it along itself;
  // the two left come out sorted by name.
  EXPECT_EQ(claude,
            R"({"mcpServers":{"orvane":{"command":"user-orvane","type":"stdio"},"web":{"type":"http","url":"http://127.0.0.1:1/m"}}})");
  EXPECT_NE(codex.find(R"("known":{"command":"mine","type":"stdio"})"), std::string::npos) << codex;

  // A lead: its entry replaces a catalogue server of that name, the same bytes every turn.
  SetLeadMCP(*m, "/opt/zvt", dir.file("ctl.sock"));
  setLead("w1", true);
  const std::string lead = config("w1");
  // The token must survive from turn to turn while the window stays lead, or the two texts would
  // differ.
  EXPECT_EQ(config("w1"), lead);
  auto v = json::parse(lead);
  const auto& orvane = v.at("mcpServers").at("orvane").as_object();
  EXPECT_EQ(json::serialize(orvane.at("args")), R"(["mcp-lead"])");
  EXPECT_EQ(orvane.at("command").as_string(), "/opt/zvt");
  EXPECT_EQ(orvane.at("env").at("ORVANE_CTL").as_string(), dir.file("ctl.sock"));
  EXPECT_EQ(orvane.at("env").at("ORVANE_LEAD_LOCALE").as_string(), "en");
  const std::string token = tokenOf(lead);
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(lead.find(R"("web":)"), std::string::npos);
  EXPECT_NE(config("w2").find("user-orvane"), std::string::npos);  // not a lead
}

TEST_F(MCPFixture, GrantLifetime) {
  SetLeadMCP(*m, "/opt/zvt", dir.file("ctl.sock"));
  for (const char* id : {"w1", "w2", "w3", "w4"}) setLead(id, true);
  const std::string t1 = tokenOf(config("w1")), t2 = tokenOf(config("w2"));
  EXPECT_NE(t1, t2);
  EXPECT_EQ(config("w3"), "");  // gemini: no lead entry
  EXPECT_TRUE(LeadToolList(*m, t1)) << "a granted token lists the tools";
  // No table has been set in this test, so a valid token gets an empty list and not a refusal.
  EXPECT_EQ(*LeadToolList(*m, t1), "[]");

  // The lead stops being the lead: its next turn revokes the token.
  setLead("w1", false);
  // This call performs the revocation. Making w1 lead again right after does not bring t1 back;
  // only the next configuration grants a token, and it is a new one.
  EXPECT_EQ(config("w1"), "");
  setLead("w1", true);
  const auto refused = LeadTool(*m, t1, "x", "{}");
  EXPECT_EQ(refused.text, "lead tools are not available for this conversation");
  EXPECT_TRUE(refused.isError);
  EXPECT_NE(tokenOf(config("w1")), t1);

  // A use after the lead role ended refuses and revokes as well.
  setLead("w2", false);
  EXPECT_FALSE(LeadToolList(*m, t2));
  setLead("w2", true);
  // w2 is lead again here, so this refusal shows that the failed use above deleted the grant and
  // did not merely turn down one call.
  EXPECT_FALSE(LeadToolList(*m, t2));
  for (const char* bad : {"", "feed", "  "}) EXPECT_TRUE(LeadTool(*m, bad, "x", "").isError);

  // The engine moves to a family without lead tools: the next turn start revokes.
  const std::string t4 = tokenOf(config("w4"));
  EXPECT_TRUE(LeadToolList(*m, t4));
  {
    // The window's own lock covers its engine, and it is released before config is called.
    auto w = m->get("w4");
    base::MutexLock l(w->mu);
    w->engine = "grok-2";
  }
  EXPECT_TRUE(LeadToolList(*m, t4)) << "only a turn start looks at the engine";
  // Nothing is left to configure for a grok window, and the same call drops the grant that still
  // worked a moment ago.
  EXPECT_EQ(config("w4"), "");
  EXPECT_FALSE(LeadToolList(*m, t4));

  // A closed window's token is refused at its next use.
  const std::string t2b = tokenOf(config("w2"));
  // w2 is still in the lead set, so the refusal below comes from the window being gone.
  CloseWindow(*m, "w2", false);
  EXPECT_FALSE(LeadToolList(*m, t2b));

  // Without the paths (ctl.sock failed to open) nobody qualifies.
  auto fresh = NewManager(nullptr, "", dir.path(), dir.file("windows.json"), base::Context::Background(), ManagerOptions{});
  // This lookup says yes to every window, which leaves the unset paths as the only reason for an
  // empty configuration.
  SetLeadLookup(*fresh, [](const std::string&) { return std::tuple<std::string, std::string, bool>{"g", "m", true}; });
  EXPECT_EQ(mcpConfigFor(*fresh, *fresh->get("w1")), "");
  EXPECT_FALSE(leadToolsReady(*fresh, "w1"));
  EXPECT_TRUE(leadToolsReady(*m, "w1"));
  EXPECT_FALSE(leadToolsReady(*m, "w3"));
  EXPECT_FALSE(leadToolsReady(*m, "nope"));
}

// Lead tools go to the claude and codex families, and not to an account confined by strict
// mode (its engine could not reach the control socket's tools through its confinement).
TEST_F(MCPFixture, EnginesAndStrictAccountsThatGetLeadTools) {
  // The probe is shared by the whole process, so a copy is kept and put back by a destructor,
  // which also runs if the test leaves early. The copy is declared first because Restore only
  // refers to it.
  const std::function<bool()> savedProbe = routes::strictProbe();
  struct Restore {
    const std::function<bool()>& saved;
    ~Restore() { routes::strictProbe() = saved; }
  } restore{savedProbe};
  routes::strictProbe() = [] { return true; };
  EXPECT_TRUE(leadEngineReady(*m, "codex-work"));
  EXPECT_TRUE(leadEngineReady(*m, "claude"));
  EXPECT_FALSE(leadEngineReady(*m, "gemini"));
  EXPECT_FALSE(leadEngineReady(*m, "grok-2"));

  SetLeadMCP(*m, "/opt/zvt", dir.file("ctl.sock"));
  setLead("w1", true);
  setLead("w4", true);
  // Taken while no account is strict; the first row of the table below already costs w1 this
  // grant.
  const std::string t1 = tokenOf(config("w1"));
  {
    // Strict mode is kept per account name, so w4, which names no engine, follows the "claude"
    // entry.
    auto& b = proxyBookOf(*m);
    base::MutexLock l(b.mu);
    b.data.strict["claude"] = true;
    b.data.strict["codex-2"] = true;  // codex cannot be confined: strict stays a wish
  }
  struct Case {
    const char* window;
    bool probe, ready;
  };
  // Each row combines the account's strict setting with whether confinement works on this machine.
  // Only both together block lead tools: w1 is refused with the probe true and ready with it
  // false, while codex-2 stays ready although marked strict.
  const Case cases[] = {
      {"w1", true, false},  // claude, strict and confinable
      {"w4", true, false},  // no engine: the "claude" account
      {"w2", true, true},
      {"w1", false, true},  // confinement impossible here: strict does not hold
  };
  for (const auto& c : cases) {
    routes::strictProbe() = [p = c.probe] { return p; };
    setLead(c.window, true);
    EXPECT_EQ(leadToolsReady(*m, c.window), c.ready) << c.window << " probe " << c.probe;
    EXPECT_EQ(config(c.window).find("ORVANE_LEAD_TOKEN") != std::string::npos, c.ready) << c.window;
  }
  routes::strictProbe() = [] { return true; };
  // The last row gave w1 a fresh grant under a false probe; with the probe true again, this turn
  // start takes it away.
  EXPECT_EQ(config("w1"), "");
  EXPECT_FALSE(LeadToolList(*m, t1)) << "the strict account's next turn revoked the grant";
  {
    auto& b = proxyBookOf(*m);
    base::MutexLock l(b.mu);
    b.data.strict["claude"] = false;
  }
  EXPECT_TRUE(leadToolsReady(*m, "w1"));
}

TEST_F(MCPFixture, DispatchToTheTable) {
  // echo and boom share this counter, which is why it is reset before boom is tried.
  int calls = 0;
  std::string gotArgs;
  std::vector<LeadToolRow> rows;
  rows.push_back({"echo", "Echoes.", R"({"type":"object"})",
                  [&](const LeadCall& c, const std::string& args) -> base::Result<std::string> {
                    ++calls;
                    gotArgs = args;
                    return c.groupID + "/" + c.memberID + "/" + c.windowID;
                  }});
  // This schema does not parse and the next one is blank; the listing at the end must replace both
  // with an empty object schema so that it stays valid JSON.
  rows.push_back({"fails", "", "not json", [](const LeadCall&, const std::string&) -> base::Result<std::string> {
                    return base::Fail(base::Error("member busy"));
                  }});
  rows.push_back({"boom", "", "  ", [&](const LeadCall&, const std::string&) -> base::Result<std::string> {
                    // With calls set to 1 the first run throws and leaves 2, so the second run
                    // returns "fine".
                    if (calls++ == 1) throw std::runtime_error("bad state");
                    return std::string("fine");
                  }});
  SetLeadTools(*m, std::move(rows));
  SetLeadMCP(*m, "/opt/zvt", dir.file("ctl.sock"));
  setLead("w1", true);
  setLead("w4", true);
  // w1 has the locale "en"; w4 has none and gets its replies in Chinese.
  const std::string tEn = tokenOf(config("w1")), tZh = tokenOf(config("w4"));

  testutil::LogCapture log;
  // Missing, blank and null arguments all reach the tool as "{}", so a tool need not handle them;
  // other JSON, such as "[]" below, goes through unchanged.
  for (const char* args : {"", "  ", "null", " null "}) {
    EXPECT_EQ(LeadTool(*m, tEn, "echo", args).text, "g1/mb-w1/w1");
    EXPECT_EQ(gotArgs, "{}") << args;
  }
  (void)LeadTool(*m, tEn, "echo", "[]");
  EXPECT_EQ(gotArgs, "[]");
  auto unknown = LeadTool(*m, tEn, "zz", "{}");
  EXPECT_EQ(unknown.text, "No such tool: zz");
  EXPECT_TRUE(unknown.isError);
  EXPECT_EQ(LeadTool(*m, tZh, "zz", "{}").text, "没有这个工具:zz");
  auto failed = LeadTool(*m, tEn, "fails", "{}");
  EXPECT_EQ(failed.text, "member busy");
  EXPECT_TRUE(failed.isError);
  calls = 1;
  auto boom = LeadTool(*m, tEn, "boom", "{}");
  EXPECT_EQ(boom.text, "the tool boom hit an internal error and did not finish (details are in the computer's log)");
  EXPECT_TRUE(boom.isError);
  EXPECT_EQ(LeadTool(*m, tEn, "boom", "{}").text, "fine");  // the server and the tool go on
  EXPECT_TRUE(LeadTool(*m, "feed", "x", "{}").isError);

  const std::string text = log.text();
  // Only the fixed part of each line is matched, as the duration after "in" varies.
  EXPECT_NE(text.find("lead tool \"zz\" (window w1): unknown tool in "), std::string::npos) << text;
  EXPECT_NE(text.find("lead tool \"fails\" (window w1): error in "), std::string::npos);
  EXPECT_NE(text.find("lead tool \"boom\" (window w1): panic in "), std::string::npos);
  EXPECT_NE(text.find("lead tool boom panicked: bad state\n"), std::string::npos);
  EXPECT_NE(text.find("lead tool \"x\" (window -): refused in "), std::string::npos) << "refusals are logged too";
  EXPECT_EQ(text.find(tEn), std::string::npos) << "the token reaches no log";

  auto list = LeadToolList(*m, tEn);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            R"([{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}},)"
            R"({"name":"fails","description":"","inputSchema":{"type":"object","properties":{}}},)"
            R"({"name":"boom","description":"","inputSchema":{"type":"object","properties":{}}}])");
}

TEST_F(MCPFixture, LeadToolsPassTheApprovalGateOnlyForALead) {
  // Connects the lead check to the approval gate; the RequestApproval call at the end relies on
  // it.
  InstallMCP(*m);
  setLead("w1", true);
  const std::string tool = "mcp__orvane__group_info";
  // No paths are set and no token exists in this test: the answer rests on the lead role and on
  // the tool belonging to the "orvane" server.
  EXPECT_TRUE(leadToolAutoAllow(*m, "w1", tool));
  EXPECT_FALSE(leadToolAutoAllow(*m, "w1", "mcp__other__x"));
  EXPECT_FALSE(leadToolAutoAllow(*m, "w2", tool));
  EXPECT_EQ(RequestApproval(*m, "w1", "tu1", tool, "{}").behavior, "allow");
}

TEST_F(MCPFixture, DiscoveryRunsAtMostEvery30sUnlessAChangeForcesIt) {
  // Counts how often the script was asked for its listing; inside this test the name hides the
  // fixture's broadcast counter. The log is held in a local because the split lines are views into
  // it.
  auto lists = [&] {
    size_t n = 0;
    const std::string log = claudeLog();
    for (std::string_view line : base::split(log, '\n')) n += line == "ARGV mcp list";
    return n;
  };
  ListMCP(*m, [](const protocol::Outbound&) {}, "a");
  waitLists(1);
  ListMCP(*m, [](const protocol::Outbound&) {}, "b");
  ListMCP(*m, [](const protocol::Outbound&) {}, "c");
  settle();
  // The second and third requests fall within 30 seconds of the first discovery and start none.
  EXPECT_EQ(lists(), 1u);
  AddMCP(*m, server("x", "stdio", "tool", false));
  // One broadcast from the first discovery, one for the added server and one from the discovery it
  // forced.
  waitLists(3);
  settle();
  EXPECT_EQ(lists(), 2u);
  // A server the agent lists itself shows once, as the catalogue's.
  AddMCP(*m, server("known", "stdio", "mine"));
  settle();
  auto snap = mcpSnapshot(*m);
  // "known" is now in both the catalogue and the agent's listing, and the editable catalogue entry
  // must be the one that stays.
  EXPECT_EQ(std::ranges::count(snap, std::string("known"), &MCPServerInfo::name), 1);
  EXPECT_FALSE(std::ranges::find(snap, std::string("known"), &MCPServerInfo::name)->readOnly);
}

}  // namespace
}  // namespace zvt::window
