// AI providers through the built server: a custom provider at a loopback address in
// providers.json, the fake claude on PATH running its turns, and a phone over the sealed
// WebSocket that must bring the provider's consent key before anything is sent there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "server/providers/providers.hpp"
#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

// The tests look for this value in the engine's environment, in request headers and in client
// frames; its last four characters are also what the masked key hint must show.
constexpr const char* kKey = "sk-e2e-0123456789abcdef";

// The server on a temporary home with the fake claude first on PATH, the given
// providers.json and windows.json.
struct ProviderServer {
  // The order of the members matters: project and server are built from home, and destruction runs
  // in reverse, so the server goes before the directory it works in.
  testing::TempHome home;
  std::string project = home.path() + "/project";
  Server server;

  // Only prepares the files; start() is a separate step so that a test can first rewrite
  // windows.json with the project path, which exists only once this object does.
  ProviderServer(const std::string& providersJson, const std::string& windowsJson,
                 const std::string& claude = FAKEENGINE_BIN)
      : server(home, claude, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}) {
    std::filesystem::create_directories(project);
    // The file holds an API key, hence the owner-only mode.
    EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/providers.json", providersJson, 0600));
    EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json", windowsJson));
  }
  bool start() { return server.start(); }
  // The fake engine's start records of runs pointed at the address.
  std::vector<json::object> starts(const std::string& baseUrl) const {
    std::vector<json::object> out;
    // Records without an env are passed over, and the match is made on the serialized environment,
    // so its exact JSON shape does not matter here.
    for (auto& rec : fakeRecords(home))
      if (rec.contains("env") && json::serialize(rec.at("env")).find("ANTHROPIC_BASE_URL=" + baseUrl) != std::string::npos)
        out.push_back(std::move(rec));
    return out;
  }
};

// The id is what windows.json gives as a window's engine, and authEnv names the variable in which
// the engine must receive the key.
std::string customProvider(const std::string& baseUrl) {
  return R"({"providers":[{"id":"provider-custom","preset":"custom","label":"Local","baseUrl":")" + baseUrl +
         R"(","authEnv":"ANTHROPIC_API_KEY","apiKey":")" + kKey + R"(","createdAt":1}]})";
}

// The window is fixed to w1. An empty consent leaves the field out altogether, which is how the
// tests send a message from a phone that has not agreed.
std::string command(const std::string& cmd, const std::string& consent) {
  std::string s = R"({"type":"command","windowId":"w1","payload":"hello","cmdId":")" + cmd + R"(")";
  if (!consent.empty()) s += R"(,"consent":")" + consent + R"(")";
  return s + "}";
}

// Without the key nothing reaches the provider; with it the turn runs on the provider's
// settings; withdrawing the key stops the window again.
TEST(ProvidersE2E, ConsentGatesAProviderWindow) {
  const std::string base = "http://127.0.0.1:9";
  // The key is derived from the preset and the address, so the test can compute it without asking
  // the server.
  const std::string consent = providers::ConsentKeyFor("custom", base);
  ProviderServer s(customProvider(base), R"([{"id":"w1","dir":"/tmp","title":"P","engine":"provider-custom"}])");
  ASSERT_TRUE(s.start()) << s.server.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client r(s.server, ctx);
  ASSERT_TRUE(r.c);
  ASSERT_TRUE(r.type("windows"));

  ASSERT_TRUE(r.sendText(command("c1", "")));
  auto refused = r.type("error", "w1");
  ASSERT_TRUE(refused);
  // The text asks the user to agree in the new app to sending content to the named host; the host
  // appears without its port.
  EXPECT_EQ(str(*refused, "message"), "需要先在新版 App 里同意把内容发给 127.0.0.1");
  EXPECT_TRUE(s.starts(base).empty()) << "nothing ran before consent";

  // The same message again, now with the key: this is the one that may start the engine.
  ASSERT_TRUE(r.sendText(command("c2", consent)));
  auto done = r.type("turnDone", "w1");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->at("ok").is_bool() && done->at("ok").get_bool()) << json::serialize(*done);
  auto starts = s.starts(base);
  ASSERT_EQ(starts.size(), 1u);
  std::string env = json::serialize(starts[0].at("env"));
  EXPECT_NE(env.find("ANTHROPIC_BASE_URL=" + base), std::string::npos) << env;
  EXPECT_NE(env.find(std::string("ANTHROPIC_API_KEY=") + kKey), std::string::npos) << env;
  // The key came in with a command, and by the end of the turn it has been saved with the windows.
  EXPECT_NE(base::read_file(s.home.state_dir() + "/windows.json").value_or("").find(consent), std::string::npos)
      << "the window keeps the key across restarts";

  // The withdrawal names the key and no window.
  ASSERT_TRUE(r.sendText(R"({"type":"revokeConsent","consent":")" + consent + R"("})"));
  // Waiting for this frame comes first, because the file is read right after it and must already
  // reflect the withdrawal.
  ASSERT_TRUE(r.type("windows"));
  EXPECT_EQ(base::read_file(s.home.state_dir() + "/windows.json").value_or("").find(consent), std::string::npos);
  ASSERT_TRUE(r.sendText(command("c3", "")));
  refused = r.type("error", "w1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "message"), "需要先在新版 App 里同意把内容发给 127.0.0.1");
  // The one start is still that of c2; c3 added none.
  EXPECT_EQ(s.starts(base).size(), 1u) << "after the withdrawal the message never reached the provider";
}


// Works on a providers frame and on the parsed providers.json alike, as both keep their rows in a
// "providers" array. A missing list or id gives an empty object, so callers either test empty() or
// let at() throw.
json::object providerRow(const json::object& frame, const std::string& id) {
  if (auto* list = frame.if_contains("providers"); list != nullptr && list->is_array())
    for (const auto& p : list->as_array())
      if (str(p.as_object(), "id") == id) return p.as_object();
  return {};
}

// A provider added from the phone: its id, frames and engine row; a window switched to it
// runs turns with the provider's settings once the phone consents, the turns add to its
// totals, and the session list shows which provider ran the session.
TEST(ProvidersE2E, AddedProviderRunsTurnsAndKeepsItsTotals) {
  // Declared before the server so that it outlives it: the engine may talk to this address until
  // the server is gone.
  testing::FakeMessagesAPI api;
  ProviderServer s(R"({"providers":[]})", "");
  // Written again here because dir needs s.project. The window names no engine, so it starts off
  // the provider and is moved to it later.
  ASSERT_TRUE(base::write_file_atomic(s.home.state_dir() + "/windows.json",
                                      R"([{"id":"w1","dir":")" + s.project + R"(","title":"P"}])"));
  ASSERT_TRUE(s.start()) << s.server.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  Client r(s.server, ctx);
  ASSERT_TRUE(r.c);
  ASSERT_TRUE(r.type("windows"));
  // The request carries no id; the server chooses one from the preset, here provider-custom.
  const std::string add = R"({"type":"addProvider","reqId":"a1","provider":{"preset":"custom","baseUrl":")" +
                          api.url() + R"(","authEnv":"ANTHROPIC_API_KEY","apiKey":")" + kKey + R"("}})";
  ASSERT_TRUE(r.sendText(add));
  // Two kinds of providers frame arrive: the answer, which repeats the reqId, and one without a
  // reqId, awaited further down. Matching on the type alone could pick the wrong one.
  auto mine = r.until([](const json::object& o) { return str(o, "type") == "providers" && str(o, "reqId") == "a1"; });
  ASSERT_TRUE(mine);
  json::object row = providerRow(*mine, "provider-custom");
  ASSERT_FALSE(row.empty()) << json::serialize(*mine);
  EXPECT_EQ(str(row, "keyHint"), "••••cdef");
  const std::string consent = str(row, "consentKey");
  // Both sides must derive the same key, or the consent a phone sends back would never match.
  EXPECT_EQ(consent, providers::ConsentKeyFor("custom", api.url()));
  ASSERT_TRUE(r.until([](const json::object& o) { return str(o, "type") == "providers" && str(o, "reqId").empty(); }));
  auto info = r.type("deviceInfo");
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->contains("providerEngines")) << json::serialize(*info);
  EXPECT_EQ(str(info->at("providerEngines").at(0).as_object(), "name"), "provider-custom");

  // The next add of the preset gets "-2"; after removing the first, a new add gets "-3".
  ASSERT_TRUE(r.sendText(R"({"type":"addProvider","reqId":"a2","provider":{"preset":"custom","baseUrl":")" + api.url() +
                               R"(","apiKey":")" + kKey + R"("}})"));
  auto second = r.until([](const json::object& o) { return str(o, "type") == "providers" && str(o, "reqId") == "a2"; });
  ASSERT_TRUE(second);
  EXPECT_FALSE(providerRow(*second, "provider-custom-2").empty());
  // The entry removed is provider-custom-2; provider-custom has to stay, as the window moves to it
  // below.
  ASSERT_TRUE(r.sendText(R"({"type":"removeProvider","reqId":"d1","providerId":"provider-custom-2"})"));
  ASSERT_TRUE(r.until([](const json::object& o) { return str(o, "type") == "providers" && str(o, "reqId") == "d1"; }));
  ASSERT_TRUE(r.sendText(R"({"type":"addProvider","reqId":"a3","provider":{"preset":"custom","baseUrl":")" + api.url() +
                               R"(","apiKey":")" + kKey + R"("}})"));
  auto third = r.until([](const json::object& o) { return str(o, "type") == "providers" && str(o, "reqId") == "a3"; });
  ASSERT_TRUE(third);
  // The number of a removed provider is not handed out again: with -2 gone and only
  // provider-custom left, the next one is still -3.
  EXPECT_FALSE(providerRow(*third, "provider-custom-3").empty()) << json::serialize(*third);

  // The window moves to the provider with the phone's consent, then runs a turn on it.
  ASSERT_TRUE(r.sendText(R"({"type":"setWindowEngine","reqId":"e1","windowId":"w1","engine":"provider-custom","consent":")" +
                               consent + R"("})"));
  ASSERT_TRUE(r.type("windows"));
  // The consent given with the switch of engine does not cover this message: a command without the
  // key is refused all the same.
  ASSERT_TRUE(r.sendText(command("c1", "")));
  auto refused = r.type("error", "w1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "message"), "需要先在新版 App 里同意把内容发给 127.0.0.1");
  ASSERT_TRUE(r.sendText(command("c2", consent)));
  auto done = r.type("turnDone", "w1");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->at("ok").is_bool() && done->at("ok").get_bool()) << json::serialize(*done);
  auto starts = s.starts(api.url());
  // One start for two commands shows that the refused c1 never reached the engine.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(json::serialize(starts[0].at("env")).find(std::string("ANTHROPIC_API_KEY=") + kKey), std::string::npos);

  // If the file cannot be read, "{}" yields an empty row and the at() calls below throw, which
  // fails the test.
  json::value file = json::parse(base::read_file(s.home.state_dir() + "/providers.json").value_or("{}"));
  json::object saved = providerRow(file.as_object(), "provider-custom");
  EXPECT_EQ(saved.at("totalIn").as_int64(), 10);
  // Only the turn that ran is counted; the refused command leaves no trace in the totals.
  EXPECT_EQ(saved.at("turns").as_int64(), 1);
  const std::string record = s.home.state_dir() + "/provider-sessions.json";
  std::string sessions = base::read_file(record).value_or("");
  // rfind with position 0 tests for a prefix. It stops after "at": because the value that follows
  // differs from run to run.
  EXPECT_EQ(sessions.rfind(R"({"fake-session":{"engine":"provider-custom","at":)", 0), 0u) << sessions;
  EXPECT_EQ(sessions.find('\n'), std::string::npos) << "written compact";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The session list names the provider that ran the session.
  const std::string projects = s.home.path() + "/.claude/projects/-project";
  std::filesystem::create_directories(projects);
  // The file name repeats the session id in provider-sessions.json, and cwd is the window's
  // directory; the list can only show the engine if the ids agree.
  ASSERT_TRUE(base::write_file_atomic(projects + "/fake-session.jsonl",
                                      R"({"type":"user","cwd":")" + s.project + R"(","message":{"content":"hello"}})" "\n"));
  ASSERT_TRUE(r.sendText(R"({"type":"listSessions","reqId":"l1"})"));
  auto listed = r.type("sessionList");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->contains("sessions")) << json::serialize(*listed);
  bool badge = false;
  for (const auto& e : listed->at("sessions").as_array())
    badge |= str(e.as_object(), "id") == "fake-session" && str(e.as_object(), "engine") == "provider-custom";
  EXPECT_TRUE(badge) << json::serialize(*listed);

  // A saved provider tested with another address is refused before anything is sent.
  const size_t seen = api.messageBodies().size();
  ASSERT_TRUE(r.sendText(R"({"type":"testProvider","reqId":"t1","providerId":"provider-custom","provider":{"baseUrl":"http://127.0.0.2:9"}})"));
  // Matched by reqId alone, because the answer may be an error or a result; the type is checked
  // afterwards, so a wrong kind fails at once instead of waiting for the deadline.
  auto moved = r.until([](const json::object& o) { return str(o, "reqId") == "t1"; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(str(*moved, "type"), "error");
  // The message says that testing a saved provider may change only the key and the model; a new
  // address or auth method has to be saved first.
  EXPECT_EQ(str(*moved, "message"), "测试已保存的 AI 平台时只能换 Key 和模型;改了地址或鉴权方式请先保存再测试");
  ASSERT_TRUE(r.sendText(R"({"type":"testProvider","reqId":"t2","providerId":"provider-custom"})"));
  auto tested = r.until([](const json::object& o) { return str(o, "reqId") == "t2"; });
  ASSERT_TRUE(tested);
  ASSERT_EQ(str(*tested, "type"), "providerTest") << json::serialize(*tested);
  EXPECT_EQ(str(tested->at("providerTest").as_object(), "status"), "ok") << json::serialize(*tested);
  EXPECT_EQ(api.messageBodies().size(), seen + 1);
}

// The installed claude agent runs a provider turn against the loopback stand-in, sending the
// provider's key the way its auth variable says.
TEST(ProvidersE2E, RealAgentSendsTheProvidersKey) {
  std::string agent = testing::ClaudeAgentBin();
  // A machine without the agent skips the test rather than failing it.
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  for (const char* authEnv : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) {
    SCOPED_TRACE(authEnv);
    // Each round has its own API, home and server, so the requests and the turn count start from
    // nothing for each auth variable.
    testing::FakeMessagesAPI api;
    const std::string consent = providers::ConsentKeyFor("custom", api.url());
    ProviderServer s(R"({"providers":[{"id":"provider-custom","preset":"custom","label":"Local","baseUrl":")" + api.url() +
                         R"(","authEnv":")" + authEnv + R"(","apiKey":")" + kKey + R"(","createdAt":1}]})",
                     "", std::filesystem::canonical(agent).string());
    // The consent is already stored with the window here, and the command below carries it as
    // well.
    ASSERT_TRUE(base::write_file_atomic(s.home.state_dir() + "/windows.json",
                                        R"([{"id":"w1","dir":")" + s.project +
                                            R"(","title":"P","engine":"provider-custom","providerConsent":")" + consent +
                                            R"("}])"));
    ASSERT_TRUE(s.start()) << s.server.log();
    auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
    Client r(s.server, ctx);
    ASSERT_TRUE(r.c);
    ASSERT_TRUE(r.type("windows"));
    ASSERT_TRUE(r.sendText(command("c1", consent)));
    auto done = r.type("turnDone", "w1");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->at("ok").is_bool() && done->at("ok").get_bool()) << json::serialize(*done);
    auto seen = api.messageRequests();
    ASSERT_FALSE(seen.empty());
    // The agent may send more than one request in a turn; the last one is examined.
    const auto& h = seen.back().headers;
    if (std::string_view(authEnv) == "ANTHROPIC_API_KEY") {
      // The key goes in x-api-key as it is. A missing header becomes "" and fails the comparison,
      // where at() alone would throw.
      EXPECT_EQ(h.count("x-api-key") ? h.at("x-api-key") : "", kKey);
    } else {
      // The token variable calls for the Authorization header with the Bearer scheme.
      EXPECT_EQ(h.count("authorization") ? h.at("authorization") : "", std::string("Bearer ") + kKey);
    }
    json::value file = json::parse(base::read_file(s.home.state_dir() + "/providers.json").value_or("{}"));
    // Turns are counted, not requests, so this is 1 however many calls the agent made.
    EXPECT_EQ(providerRow(file.as_object(), "provider-custom").at("turns").as_int64(), 1);
  }
}

// A provider that quotes the key back in its error: the text reaches the phone, the key does
// not, in any frame (the streamed output, the turn's end, its summary).
TEST(ProvidersE2E, AKeyTheProviderQuotesBackReachesNoClient) {
  // Drops the seven characters of the common prefix, so a frame that cut or masked only the prefix
  // would still be caught, while a hint of the last four characters would not count.
  const std::string secret = std::string(kKey).substr(7);  // what would give the key away
  std::string agent = testing::ClaudeAgentBin();
  // The fake engine is told in its prompt what to answer, key included; the installed agent gets
  // the quoted key from the API's refusal.
  struct Case {
    std::string name, claude, prompt;
  } cases[] = {
      {"stand-in", FAKEENGINE_BIN, std::string("[[reply:upstream said: invalid api key ") + kKey + "]]"},
      {"installed claude", agent, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.claude == agent) {
      if (auto why = testing::AgentMissing("claude", agent); !why.empty()) {
        std::cerr << "skipping the installed claude: " << why << "\n";
        continue;
      }
    }
    testing::FakeMessagesAPI api;
    api.refuseQuotingKey();
    const std::string consent = providers::ConsentKeyFor("custom", api.url());
    const std::string bin = c.claude == agent ? std::filesystem::canonical(agent).string() : c.claude;
    ProviderServer s(customProvider(api.url()), "", bin);
    ASSERT_TRUE(base::write_file_atomic(s.home.state_dir() + "/windows.json",
                                        R"([{"id":"w1","dir":")" + s.project +
                                            R"(","title":"P","engine":"provider-custom","providerConsent":")" + consent +
                                            R"("}])"));
    ASSERT_TRUE(s.start()) << s.server.log();
    auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
    Client r(s.server, ctx);
    ASSERT_TRUE(r.c);
    ASSERT_TRUE(r.type("windows"));
    // Built as an object because the prompt differs by case and serializing takes care of the
    // escaping.
    json::object cmd{{"type", "command"}, {"windowId", "w1"}, {"payload", c.prompt}, {"cmdId", "c1"}, {"consent", consent}};
    ASSERT_TRUE(r.sendText(json::serialize(cmd)));
    // Only the end of the turn is required, not its success, since the API refuses the request in
    // one of the cases.
    auto done = r.type("turnDone", "w1");
    ASSERT_TRUE(done);
    bool quoted = false;
    for (const auto& f : r.seen) {
      // Searching the whole serialized frame finds the key in whatever field it sits; its
      // characters are ones that JSON leaves unescaped.
      const std::string text = json::serialize(f);
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      // Without this flag the test would also pass if the error text had been dropped entirely.
      quoted |= text.find("invalid api key") != std::string::npos;
    }
    EXPECT_TRUE(quoted) << "the provider's complaint itself still reaches the phone";
    if (c.claude == agent) {
      EXPECT_FALSE(api.messageRequests().empty());
    }
  }
}

}  // namespace
}  // namespace zvt::cli
