// Quota through the built server on a temporary home, its clock in Europe/Berlin and every
// outside address behind a loopback proxy that refuses: the installed claude agent against
// the loopback Messages API reporting the five-hour window (alerts at 80 and 95 %, a limit
// hit that waits for the reset), and a stand-in `claude` whose usage text comes from each
// account folder's usage.txt (the usage record, the rejected option, overlapping refreshes,
// and the automatic switch to another account).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "testing/agenthome/agent_home.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/run/free_port.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

const char* kZone = "Europe/Berlin";

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The wall clock of a moment in the server's zone, as the agent writes it: "1:05am".
std::string zoneClock(int64_t unix) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", kZone, 1);
  ::tzset();
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (old != nullptr) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  const int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string out = std::to_string(h);
  if (tm.tm_min != 0) out += fmt::format(":{:02}", tm.tm_min);
  return out + (tm.tm_hour < 12 ? "am" : "pm");
}

// A reset about an hour ahead that does not fall on a whole hour (the agent leaves those
// minutes out).
int64_t resetInAnHour() {
  int64_t r = nowUnix() + 3600;
  return r % 3600 < 60 ? r + 60 : r;
}

const json::object* objectAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

json::object readObject(const std::string& path) { return parseObject(base::read_file(path).value_or("")); }

// The record of window w1 in windows.json.
json::object windowRecord(const testing::TempHome& home) {
  json::error_code ec;
  auto v = json::parse(base::read_file(home.state_dir() + "/windows.json").value_or(""), ec);
  if (ec || !v.is_array()) return {};
  for (const auto& w : v.as_array())
    if (w.is_object() && str(w.as_object(), "id") == "w1") return w.as_object();
  return {};
}

bool pinHolds(const json::object& rec, const std::string& text) {
  auto* pins = rec.if_contains("pins");
  return pins != nullptr && json::serialize(*pins).find(text) != std::string::npos;
}

// windows.json with w1 on a project folder, and engines.json with the given accounts.
void seed(const testing::TempHome& home, const std::string& engines) {
  seedWindow(home, home.path() + "/project");
  EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/engines.json", engines, 0600));
}

// The server's environment: its zone, and outside addresses only through a proxy that
// refuses (nothing listens on its port) while the loopback goes direct.
std::vector<std::string> serverEnv(std::vector<std::string> more = {}) {
  const std::string proxy = "http://127.0.0.1:" + testing::FreePort();
  std::vector<std::string> env{std::string("TZ=") + kZone};
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::string(name) + "=" + proxy);
  env.push_back("NO_PROXY=127.0.0.1,localhost");
  env.push_back("no_proxy=127.0.0.1,localhost");
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// --- the installed agent against the loopback Messages API ---

struct AgentServer {
  testing::FakeMessagesAPI api;
  testing::TempHome home;
  std::unique_ptr<Server> server;

  // The main account signed in with a token; the agent's Messages API is the stand-in.
  void start(const std::string& agent) {
    seed(home, R"([{"id":"claude","kind":"claude","label":"","accountDir":"","token":"sk-ant-oat01-test-only"}])");
    server = std::make_unique<Server>(
        home, std::filesystem::canonical(agent).string(),
        serverEnv({"ANTHROPIC_BASE_URL=" + api.url(), "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}));
    ASSERT_TRUE(server->start()) << server->log();
  }
};

// The agent reports the window's use after each reply; the alerts come after the turn, once
// at 80 % and once at 95 % in one reset period.
TEST(QuotaE2E, RealAgentsRateLimitReportsAlertAt80And95) {
  const std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  AgentServer a;
  const int64_t reset = resetInAnHour();
  a.api.setFiveHour(0.85, reset);
  ASSERT_NO_FATAL_FAILURE(a.start(agent));
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(*a.server, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1")) << a.server->log();
  EXPECT_EQ(c.count("quotaNotice"), 0u) << "held until the turn ended";
  auto first = c.type("quotaNotice", "w1");
  ASSERT_TRUE(first) << a.server->log();
  const json::object* q = objectAt(*first, "quota");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(str(*q, "account"), "claude");
  EXPECT_EQ(str(*q, "window"), "five_hour");
  EXPECT_EQ(num(*q, "pct"), 85);
  EXPECT_EQ(num(*q, "resetsAt"), reset);
  EXPECT_EQ(num(*q, "targetPct"), -1);
  EXPECT_EQ(str(*q, "id"), fmt::format("warn|claude|five_hour|80|{}", reset));
  EXPECT_NE(str(*first, "message").find("已用 85%"), std::string::npos) << str(*first, "message");
  const json::object cfg = readObject(a.home.state_dir() + "/config.json");
  const json::object* warned = objectAt(cfg, "quotaWarned");
  ASSERT_NE(warned, nullptr) << json::serialize(cfg);
  const json::object* mark = objectAt(*warned, "claude|five_hour");
  ASSERT_NE(mark, nullptr) << json::serialize(cfg);
  EXPECT_EQ(num(*mark, "level"), 80);
  EXPECT_EQ(num(*mark, "resetsAt"), reset);
  EXPECT_TRUE(pinHolds(windowRecord(a.home), "已用 85%")) << json::serialize(windowRecord(a.home));

  // 86 % in the same period says nothing; 96 % alerts at 95.
  a.api.setFiveHour(0.86, reset);
  ASSERT_TRUE(c.sendText(command("again", "c2")));
  ASSERT_TRUE(c.type("turnDone", "w1"));
  a.api.setFiveHour(0.96, reset);
  ASSERT_TRUE(c.sendText(command("and again", "c3")));
  ASSERT_TRUE(c.type("turnDone", "w1"));
  auto second = c.type("quotaNotice", "w1");
  ASSERT_TRUE(second) << a.server->log();
  q = objectAt(*second, "quota");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(num(*q, "pct"), 96);
  EXPECT_EQ(str(*q, "id"), fmt::format("warn|claude|five_hour|95|{}", reset));
  EXPECT_EQ(c.count("quotaNotice"), 2u);
  const json::object later = readObject(a.home.state_dir() + "/config.json");
  warned = objectAt(later, "quotaWarned");
  ASSERT_NE(warned, nullptr) << json::serialize(later);
  mark = objectAt(*warned, "claude|five_hour");
  ASSERT_NE(mark, nullptr) << json::serialize(later);
  EXPECT_EQ(num(*mark, "level"), 95);
}

// The stand-in refuses with the rejected headers: the agent's own words name the limit and
// its reset, the turn ends with a hit notice, and the window waits for the reset, over a
// restart too, until the user turns that off.
TEST(QuotaE2E, RealAgentsLimitHitWaitsForTheReset) {
  const std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::ClaudeAgentMissing(); !why.empty()) GTEST_SKIP() << why;
  AgentServer a;
  const int64_t reset = resetInAnHour();
  a.api.setFiveHour(1.0, reset, true);
  ASSERT_NO_FATAL_FAILURE(a.start(agent));
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(*a.server, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  auto done = c.type("turnDone", "w1");
  ASSERT_TRUE(done) << a.server->log();

  const std::string said = "You've hit your 5-hour limit · resets " + zoneClock(reset) + " (" + kZone + ")";
  bool heard = false;
  for (const auto& f : c.seen) heard = heard || json::serialize(f).find(said) != std::string::npos;
  EXPECT_TRUE(heard) << "the agent's words: " << said;

  const json::object* q = objectAt(*done, "quota");
  ASSERT_NE(q, nullptr) << json::serialize(*done);
  EXPECT_TRUE(q->contains("hit") && q->at("hit").as_bool());
  EXPECT_EQ(str(*q, "window"), "five_hour");
  EXPECT_EQ(num(*q, "targetPct"), -1);
  const std::string text = str(*done, "message");
  EXPECT_NE(text.find("没有别的可用账号。"), std::string::npos) << text;
  EXPECT_NE(text.find("恢复后自动接着做。"), std::string::npos) << text;

  const json::object rec = windowRecord(a.home);
  const json::object* wait = objectAt(rec, "quotaWait");
  ASSERT_NE(wait, nullptr) << json::serialize(rec);
  EXPECT_EQ(str(*wait, "account"), "claude");
  EXPECT_EQ(str(*wait, "kind"), "five_hour");
  // The report's reset to the second, or the message's to the minute.
  EXPECT_LE(num(*wait, "until"), reset);
  EXPECT_GT(num(*wait, "until"), reset - 60);
  EXPECT_EQ(num(*q, "autoResumeAt"), num(*wait, "until"));

  // A restart keeps the wait and shows it in the window list.
  c.c.reset();
  ASSERT_TRUE(a.server->stop());
  ASSERT_TRUE(a.server->start()) << a.server->log();
  EXPECT_TRUE(waitFor([&] {
    return a.server->log().find("quota: window w1 — still waiting for account claude") != std::string::npos;
  })) << a.server->log();
  Client again(*a.server, ctx);
  ASSERT_TRUE(again.c);
  auto listed = again.type("windows");
  ASSERT_TRUE(listed);
  EXPECT_NE(json::serialize(*listed).find(fmt::format(R"("quotaWaitUntil":{})", num(*wait, "until"))),
            std::string::npos)
      << json::serialize(*listed);

  // The user turns the carry-on off: the window's state shows no wait, and the record says so.
  ASSERT_TRUE(again.send({{"type", "quotaWaitCancel"}, {"reqId", "r1"}, {"windowId", "w1"}}));
  auto state = again.type("windowState", "w1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->contains("quotaWaitUntil")) << json::serialize(*state);
  ASSERT_TRUE(waitFor([&] { return !windowRecord(a.home).contains("quotaWait"); }));
  EXPECT_TRUE(pinHolds(windowRecord(a.home), "好,额度恢复后不自动接着做了;到时发一条消息就接着做。"));
}

// --- a stand-in claude on the search path ---

// Usage text and sign-in status from the account folder (the main account's is ~/.claude);
// everything else goes to the fake engine.
std::string standIn() {
  return std::string(
      "#!/bin/bash\n"
      "d=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"\n"
      "if [ \"$1 $2\" = \"-p /usage\" ]; then\n"
      "  echo \"$*\" >> \"$d/usage-calls\"\n"
      "  [ -f \"$d/slow\" ] && sleep 4\n"
      "  if [ -f \"$d/rejects-option\" ]; then\n"
      "    for a in \"$@\"; do\n"
      "      [ \"$a\" = --no-session-persistence ] && { echo \"error: unknown option "
      "'--no-session-persistence'\" >&2; exit 1; }\n"
      "    done\n"
      "  fi\n"
      "  cat \"$d/usage.txt\"\n"
      "  exit 0\n"
      "fi\n"
      "if [ \"$1 $2\" = \"auth status\" ]; then\n"
      "  echo '{\"loggedIn\":true,\"authMethod\":\"oauth_token\"}'\n"
      "  exit 0\n"
      "fi\n"
      "exec -a claude ") +
         FAKEENGINE_BIN + " \"$@\"\n";
}

std::string folderWith(const std::string& dir, const std::string& usage) {
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(base::write_file_atomic(dir + "/usage.txt", usage));
  return dir;
}

std::vector<std::string> usageCalls(const std::string& dir) {
  std::vector<std::string> out;
  const std::string text = base::read_file(dir + "/usage-calls").value_or("");
  for (auto line : base::split(text, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

const char* kUsage =
    "Current session 41% used, resets 4pm (Europe/Berlin)\n"
    "Current week (all models) 12% used · resets Jan 5 at 4am (Europe/Berlin)\n"
    "Current week (Sonnet only) 7% used\n";

const json::object* usageOf(const json::object& f) { return objectAt(f, "usage"); }

// The usage record reads the current account's text; the engine that rejects the option is
// asked again without it and never with it again, and a refresh that overlaps the running
// one runs no command of its own.
TEST(QuotaE2E, UsageRecordFromTheEnginesText) {
  testing::TempHome home;
  const std::string main = folderWith(home.path() + "/.claude", kUsage);
  EXPECT_TRUE(base::write_file_atomic(main + "/slow", ""));
  EXPECT_TRUE(base::write_file_atomic(main + "/rejects-option", ""));
  const std::string two = folderWith(home.path() + "/acct-2", "Current session 30% used\n");
  seed(home, R"([{"id":"claude","kind":"claude","label":"","accountDir":""},)"
             R"({"id":"claude-2","kind":"claude","label":"Two","accountDir":")" + two + R"("}])");
  Server s(home, "", serverEnv());
  s.script("claude", standIn());
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  // A request while the first refresh's command still runs: answered from the empty cache.
  ASSERT_TRUE(waitFor([&] { return !usageCalls(main).empty(); }));
  ASSERT_TRUE(c.send({{"type", "usage"}, {"reqId", "u1"}}));
  auto early = c.reply("u1");
  ASSERT_TRUE(early);
  ASSERT_NE(usageOf(*early), nullptr);
  EXPECT_EQ(num(*usageOf(*early), "sessionPct"), 0);

  auto filled = c.until([](const json::object& f) {
    return str(f, "type") == "usageInfo" && usageOf(f) != nullptr && num(*usageOf(f), "sessionPct") == 41;
  });
  ASSERT_TRUE(filled) << s.log();
  const json::object& u = *usageOf(*filled);
  EXPECT_EQ(str(u, "sessionReset"), "4pm (Europe/Berlin)");
  EXPECT_EQ(num(u, "weekPct"), 12);
  EXPECT_EQ(str(u, "weekModel"), "Sonnet only");
  EXPECT_EQ(num(u, "sonnetPct"), 7);
  EXPECT_EQ(str(u, "claudeVersion"), "2.1.328 (Claude Code)");

  // Once with the option, once without; the overlapping refresh added nothing.
  const auto calls = usageCalls(main);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("--no-session-persistence"), std::string::npos);
  EXPECT_EQ(calls[1], "-p /usage --output-format text");
  // The other account, asked after that, never gets the option.
  ASSERT_TRUE(waitFor([&] { return !usageCalls(two).empty(); }));
  EXPECT_EQ(usageCalls(two), std::vector<std::string>{"-p /usage --output-format text"});
}

// With automatic switching on, a hit moves the window to the least used signed-in account
// and carries on there; the carry-on hitting again is not switched a second time but waits.
TEST(QuotaE2E, AutoSwitchMovesOnceThenWaits) {
  testing::TempHome home;
  const std::string reset = zoneClock(nowUnix() + 2 * 3600) + " (" + kZone + ")";
  folderWith(home.path() + "/.claude", "Current session 10% used · resets " + reset + "\n");
  const std::string two = folderWith(home.path() + "/acct-2", "Current session 30% used · resets " + reset + "\n");
  const std::string three = folderWith(home.path() + "/acct-3", "Current session 50% used · resets " + reset + "\n");
  seed(home, R"([{"id":"claude","kind":"claude","label":"","accountDir":""},)"
             R"({"id":"claude-2","kind":"claude","label":"Two","accountDir":")" + two + R"("},)"
             R"({"id":"claude-3","kind":"claude","label":"Three","accountDir":")" + three + R"("}])");
  const std::string hit = "You've hit your 5-hour limit · resets " + reset;
  const std::string script = home.path() + "/hit.script";
  ASSERT_TRUE(base::write_file_atomic(
      script, std::string("read\nemit ") +
                  R"({"type":"system","subtype":"init","session_id":"fake-session","model":"fake-model","cwd":".","tools":[]})" +
                  "\nemit " +
                  json::serialize(json::object{{"type", "result"},
                                               {"subtype", "success"},
                                               {"is_error", true},
                                               {"result", hit},
                                               {"session_id", "fake-session"},
                                               {"duration_ms", 5},
                                               {"total_cost_usd", 0}}) +
                  "\nread\n"));
  Server s(home, "", serverEnv({scriptEnv(script)}));
  s.script("claude", standIn());
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  // The first refresh has read every account's use.
  ASSERT_TRUE(waitFor([&] { return !usageCalls(two).empty() && !usageCalls(three).empty(); }));
  ASSERT_TRUE(waitFor([&] {
    if (!c.send({{"type", "usage"}, {"reqId", "u"}})) return false;
    auto r = c.reply("u");
    return r && usageOf(*r) != nullptr && json::serialize(*usageOf(*r)).find(R"("pct":50)") != std::string::npos;
  }, 100));
  ASSERT_TRUE(c.send({{"type", "setAutoSwitch"}, {"reqId", "s1"}, {"enabled", true}}));
  auto cfg = c.reply("s1");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(str(*cfg, "type"), "config");

  ASSERT_TRUE(c.sendText(command("work", "c1")));
  auto first = c.type("turnDone", "w1");
  ASSERT_TRUE(first) << s.log();
  const json::object* q = objectAt(*first, "quota");
  ASSERT_NE(q, nullptr) << json::serialize(*first);
  EXPECT_EQ(str(*q, "switched"), "claude-2");
  EXPECT_EQ(str(*q, "target"), "");
  EXPECT_EQ(num(*q, "targetPct"), -1);
  EXPECT_EQ(num(*q, "autoResumeAt"), 0);

  auto second = c.type("turnDone", "w1");
  ASSERT_TRUE(second) << s.log();
  q = objectAt(*second, "quota");
  ASSERT_NE(q, nullptr) << json::serialize(*second);
  EXPECT_EQ(str(*q, "account"), "claude-2");
  EXPECT_EQ(str(*q, "switched"), "");
  EXPECT_EQ(str(*q, "target"), "claude-3");
  EXPECT_EQ(num(*q, "targetPct"), 50);
  EXPECT_GT(num(*q, "autoResumeAt"), nowUnix());

  EXPECT_EQ(str(readObject(home.state_dir() + "/config.json"), "currentAccount"), "claude-2");
  EXPECT_EQ(s.prompts(), (std::vector<std::string>{"work", "继续"}));
  const json::object rec = windowRecord(home);
  const json::object* wait = objectAt(rec, "quotaWait");
  ASSERT_NE(wait, nullptr) << json::serialize(rec);
  EXPECT_EQ(str(*wait, "account"), "claude-2");
  EXPECT_EQ(num(*wait, "until"), num(*q, "autoResumeAt"));
}

}  // namespace
}  // namespace zvt::e2e
