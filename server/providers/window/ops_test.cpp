// The provider operations on a Manager with an engine registry: validation, ids and labels,
// the frames clients get, changes that realign windows, usage totals, the key-refusal text,
// the provider-session record and the connection test against a loopback server.
#include "server/providers/window/ops.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "server/executor/caps.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/accounts/runtime/routebook.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/providers/window/gates.hpp"
#include "server/providers/window/conntest.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/turn/turnhooks.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace zvt::window {
namespace {

namespace json = boost::json;
using protocol::Outbound;
using protocol::ProviderSpec;
using testutil::TempDir;

class NullEngine : public executor::Executor {
 public:
  executor::RunResult Run(const base::Context&, const executor::Request&, const executor::OutputFunc&) override {
    return {};
  }
};

constexpr const char* kKey = "sk-test-0123456789abcdef";

ProviderSpec given(std::string preset, std::string key = kKey) {
  ProviderSpec s;
  s.preset = std::move(preset);
  s.apiKey = std::move(key);
  return s;
}

ProviderSpec custom(std::string url, std::string authEnv = "") {
  ProviderSpec s = given("custom");
  s.baseUrl = std::move(url);
  s.authEnv = std::move(authEnv);
  return s;
}

struct Providers {
  TempDir dir;
  std::shared_ptr<executor::Multi> multi = std::make_shared<executor::Multi>("claude");
  std::unique_ptr<Manager> m;
  std::vector<Outbound> replies;
  std::mutex broadcastMu;  // a model refresh broadcasts from a task of its own
  std::vector<Outbound> broadcastList;
  Subscription sub;
  std::vector<std::string> droppedRoutes;
  std::function<bool()> cliCheck = providerCLICheck();
  ReplyFn reply = [this](const Outbound& f) { replies.push_back(f); };

  Providers() {
    multi->Register("claude", std::make_shared<NullEngine>(), executor::ClaudeCaps(), "");
    m = NewManager(multi, "", dir.path(), dir.file("windows.json"), base::Context::Background());
    sub = m->Subscribe([this](const Outbound& f) {
      std::lock_guard l(broadcastMu);
      broadcastList.push_back(f);
    });
    providerCLICheck() = [] { return true; };
    SetProviderRuntime(
        *m, {},
        [](const providers::Instance& p) {
          return BuiltEngine{std::make_shared<NullEngine>(), executor::ProviderCaps(), p.Resolve().has_value()};
        },
        multiRegistry(multi));
    routeBook().dropRoute = [this](Manager&, const std::string& id) {
      droppedRoutes.push_back(id);
      return true;
    };
  }
  ~Providers() {
    m.reset();  // waits for its tasks, which may still broadcast
    routeBook() = {};
    providerCLICheck() = cliCheck;
  }
  Outbound add(const ProviderSpec& s, const std::string& locale = "zh") {
    replies.clear();
    AddProviderVia(*m, reply, "r1", s, locale, std::nullopt);
    return replies.empty() ? Outbound{} : replies.front();
  }
  std::vector<providers::Instance> list() const { return providerList(*m); }
  void window(const std::string& id, const std::string& engine, const std::string& model,
              const std::string& state = "idle") {
    auto w = std::make_shared<Window>(id, dir.path(), "");
    {
      base::MutexLock l(w->mu);
      w->engine = engine;
      w->model = model;
      w->effort = "high";
      w->state = state;
    }
    base::MutexLock l(m->mu);
    m->windows[id] = w;
    m->order.push_back(id);
  }
  std::vector<Outbound> broadcasts() {
    std::lock_guard l(broadcastMu);
    return broadcastList;
  }
  size_t broadcastsOf(const std::string& type) {
    size_t n = 0;
    for (const auto& f : broadcasts()) n += f.type == type;
    return n;
  }
};

TEST(ProviderSpecCheck, RefusesWhatCannotRun) {
  struct Case {
    const char* name;
    std::optional<ProviderSpec> given;
    std::string key;  // the message key; "" when accepted
  };
  ProviderSpec badModel = given("zhipu");
  badModel.model = "has space";
  const Case cases[] = {
      {"no record", std::nullopt, "缺少 AI 平台参数"},
      {"unknown preset", given("nope"), "未知的 AI 平台预设:%s"},
      {"empty key", given("zhipu", "  "), "请填写有效的 API Key(不能为空,也不能含空格或换行)"},
      {"key with a space", given("zhipu", "a b"), "请填写有效的 API Key(不能为空,也不能含空格或换行)"},
      {"non-ASCII host", custom("https://例子.中国/api"), "接口地址的域名请用 ASCII 写法(中文等域名先转成 xn-- 开头的形式)"},
      {"plain http outside", custom("http://example.com/api"),
       "接口地址无效:要 https:// 开头的完整地址(本机自测可以用 http://127.0.0.1 或 http://localhost)"},
      {"odd auth variable", custom("https://api.example.com", "OPENAI_API_KEY"),
       "鉴权方式只能是 ANTHROPIC_AUTH_TOKEN 或 ANTHROPIC_API_KEY"},
      {"bad model", badModel, "模型名无效"},
      {"preset", given(" zhipu "), ""},
      {"custom at loopback", custom("http://127.0.0.1:8080"), ""},
  };
  for (const auto& c : cases) {
    std::vector<Outbound> got;
    auto inst = providerFromSpec([&](const Outbound& f) { got.push_back(f); }, "r1", c.given);
    if (c.key.empty()) {
      EXPECT_TRUE(inst.has_value()) << c.name;
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(inst.has_value()) << c.name;
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].MsgKey, c.key) << c.name;
    EXPECT_EQ(got[0].reqId, "r1") << c.name;
  }

  // A preset takes its own address and variable; its default model is never stored.
  ProviderSpec s = given("zhipu");
  s.baseUrl = "https://elsewhere.example";
  s.model = std::string(providers::FindPreset("zhipu")->model);
  auto inst = providerFromSpec([](const Outbound&) {}, "", s);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->baseUrl, providers::FindPreset("zhipu")->baseUrl);
  EXPECT_EQ(inst->model, "");
  EXPECT_EQ(inst->Info(0).model, providers::FindPreset("zhipu")->model);
  // A custom provider without a variable sends its key as a bearer token.
  inst = providerFromSpec([](const Outbound&) {}, "", custom("http://localhost:9"));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->authEnv, "ANTHROPIC_AUTH_TOKEN");
}

TEST(ProviderLabels, DefaultsAndRepeats) {
  const auto& kimi = *providers::FindPreset("kimi");
  const auto& any = *providers::FindPreset("custom");
  EXPECT_EQ(defaultProviderLabel("", "zh-Hant", kimi), kimi.nameZh);
  EXPECT_EQ(defaultProviderLabel("", "", kimi), kimi.nameZh);
  EXPECT_EQ(defaultProviderLabel("", "en", kimi), kimi.nameEn);
  EXPECT_EQ(defaultProviderLabel("https://api.example.com:8443/x", "en", any), "api.example.com");

  std::vector<providers::Instance> list(3);
  list[0].id = "a", list[0].label = "Kimi";
  list[1].id = "b", list[1].label = "Kimi 2";
  list[2].id = "c", list[2].label = "Other";
  EXPECT_EQ(uniqueProviderLabel("Kimi", list, ""), "Kimi 3");
  EXPECT_EQ(uniqueProviderLabel("Kimi", list, "a"), "Kimi") << "its own label is not taken";
  EXPECT_EQ(uniqueProviderLabel("Kimi 2", list, ""), "Kimi 2 2");
  EXPECT_EQ(uniqueProviderLabel("New", list, ""), "New");
}

// Ids go "provider-<preset>", "-2", and a removed id (retired) or one a remembered session
// still names is never given out again; the 51st provider is refused.
TEST(ProviderAdd, IdsFramesAndTheLimit) {
  Providers p;
  Outbound f = p.add(given("deepseek"));
  ASSERT_EQ(f.type, "providers") << f.message;
  EXPECT_EQ(f.reqId, "r1");
  ASSERT_EQ(f.providers.size(), 1u);
  EXPECT_EQ(f.providers[0].id, "provider-deepseek");
  EXPECT_EQ(f.providers[0].keyHint, "••••cdef");
  EXPECT_EQ(f.providers[0].label, providers::FindPreset("deepseek")->nameZh);
  EXPECT_EQ(f.providerPresets.size(), providers::Presets().size());
  EXPECT_EQ(p.broadcastsOf("providers"), 1u);
  ASSERT_GE(p.broadcastsOf("deviceInfo"), 1u);
  for (const auto& b : p.broadcasts()) {
    if (b.type != "deviceInfo") continue;
    ASSERT_EQ(b.providerEngines.size(), 1u);
    EXPECT_EQ(b.providerEngines[0].name, "provider-deepseek");
    EXPECT_TRUE(b.providerEngines[0].caps->skillArchive);
    EXPECT_EQ(b.providerEngines[0].provider->consentKey, "deepseek");
  }
  EXPECT_TRUE(p.multi->Enabled("provider-deepseek"));
  std::string file = base::read_file(p.dir.file("providers.json")).value_or("");
  EXPECT_NE(file.find(kKey), std::string::npos);
  EXPECT_EQ(testutil::fileMode(p.dir.file("providers.json")), 0600);

  EXPECT_EQ(p.add(given("deepseek")).providers.back().id, "provider-deepseek-2");
  EXPECT_EQ(p.list().back().label, std::string(providers::FindPreset("deepseek")->nameZh) + " 2");
  RemoveProvider(*p.m, p.reply, "r2", "provider-deepseek");
  EXPECT_FALSE(p.multi->Enabled("provider-deepseek"));
  EXPECT_EQ(p.add(given("deepseek")).providers.back().id, "provider-deepseek-3");

  // A session that ran on provider-kimi keeps that id taken.
  p.m->slot<providers::ProviderSessions>().note("s1", "provider-kimi", 1);
  EXPECT_EQ(p.add(given("kimi")).providers.back().id, "provider-kimi-2");

  while (p.list().size() < kMaxProviders) ASSERT_EQ(p.add(given("zhipu")).type, "providers");
  Outbound refused = p.add(given("zhipu"));
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.MsgKey, "AI 平台最多添加 %d 个");
  EXPECT_EQ(refused.message, "AI 平台最多添加 50 个");
  EXPECT_EQ(p.list().size(), kMaxProviders);
}

TEST(ProviderAdd, RefusalsLeaveNothingBehind) {
  Providers p;
  providerCLICheck() = [] { return false; };
  EXPECT_EQ(p.add(given("zhipu")).MsgKey, "电脑上还没装 Claude Code(AI 平台要靠它来执行),先在「AI 管理」里安装");
  providerCLICheck() = [] { return true; };

  // providers.json cannot be written: the new route rule goes again.
  ASSERT_EQ(::mkdir(p.dir.file("providers.json").c_str(), 0700), 0);
  Outbound f = p.add(given("zhipu"));
  EXPECT_EQ(f.MsgKey, "保存 AI 平台失败:%s");
  EXPECT_EQ(p.droppedRoutes, std::vector<std::string>{"provider-zhipu"});
  EXPECT_TRUE(p.list().empty());
  EXPECT_FALSE(p.multi->Enabled("provider-zhipu"));
  EXPECT_EQ(p.broadcastsOf("providers"), 0u);
}

TEST(ProviderUpdate, ChangesRealignIdleWindowsAndWaitForRunningOnes) {
  Providers p;
  ProviderSpec first = given("kimi");
  first.label = "Mine";
  ASSERT_EQ(p.add(first).type, "providers");
  const auto* kimi = providers::FindPreset("kimi");
  p.window("on-default", "provider-kimi", std::string(kimi->model));
  p.window("on-other", "provider-kimi", "some-old-model");
  p.window("elsewhere", "claude", "opus");

  // Empty fields keep what is there; an address for a preset is ignored.
  const size_t windowFrames = p.broadcastsOf("windows");
  ProviderSpec none;
  none.baseUrl = "https://elsewhere.example";
  p.replies.clear();
  UpdateProvider(*p.m, p.reply, "u1", "provider-kimi", none);
  ASSERT_EQ(p.replies.size(), 1u);
  EXPECT_EQ(p.replies[0].type, "providers");
  auto inst = p.list().at(0);
  EXPECT_EQ(inst.label, "Mine");
  EXPECT_EQ(inst.apiKey, kKey);
  EXPECT_EQ(inst.baseUrl, kimi->baseUrl);
  // The window whose model the provider does not offer got the provider's model.
  EXPECT_EQ(p.m->get("on-other")->opts().model, kimi->model);
  EXPECT_EQ(p.m->get("on-other")->opts().effort, "");
  EXPECT_EQ(p.m->get("on-default")->opts().effort, "high");
  EXPECT_EQ(p.m->get("elsewhere")->opts().model, "opus");
  EXPECT_EQ(p.broadcastsOf("windows"), windowFrames + 1);

  ProviderSpec key;
  key.apiKey = "sk-new-key-99999999";
  key.model = "kimi-k2-thinking";
  p.window("busy", "provider-kimi", "x", "running");
  p.replies.clear();
  UpdateProvider(*p.m, p.reply, "u2", "provider-kimi", key);
  EXPECT_EQ(p.replies.at(0).MsgKey, "有窗口正在用这个 AI 平台跑任务,等这一轮结束再操作");
  RemoveProvider(*p.m, p.reply, "u3", "provider-kimi");
  EXPECT_EQ(p.replies.at(1).MsgKey, "有窗口正在用这个 AI 平台跑任务,等这一轮结束再操作");
  EXPECT_EQ(p.list().at(0).apiKey, kKey);
  {
    auto w = p.m->get("busy");
    base::MutexLock l(w->mu);
    w->state = "idle";
  }
  p.replies.clear();
  UpdateProvider(*p.m, p.reply, "u4", "provider-kimi", key);
  EXPECT_EQ(p.replies.at(0).type, "providers");
  EXPECT_EQ(p.list().at(0).apiKey, "sk-new-key-99999999");
  EXPECT_EQ(p.list().at(0).model, "kimi-k2-thinking");
  p.replies.clear();
  UpdateProvider(*p.m, p.reply, "u5", "provider-nope", key);
  EXPECT_EQ(p.replies.at(0).MsgKey, "这个 AI 平台不存在(可能已被删除)");
}

TEST(ProviderUsage, TurnsAddToTheTotalsAndSessionsAreRemembered) {
  Providers p;
  ASSERT_EQ(p.add(given("zhipu")).type, "providers");
  installProviderHooks();
  auto& h = turnHooks();
  p.window("w1", "provider-zhipu", "");
  auto w = p.m->get("w1");
  executor::Result ok;
  ok.SessionID = "sess-a";
  ok.InputTokens = 100;
  ok.OutputTokens = 7;
  h.turnRecorded(*p.m, *w, "provider-zhipu", true, ok);
  executor::Result failedEmpty;
  failedEmpty.SessionID = "sess-a";
  h.turnRecorded(*p.m, *w, "provider-zhipu", false, failedEmpty);
  executor::Result failedUsed = ok;
  failedUsed.InputTokens = 5;
  failedUsed.OutputTokens = 0;
  h.turnRecorded(*p.m, *w, "provider-zhipu", false, failedUsed);
  auto inst = p.list().at(0);
  EXPECT_EQ(inst.totalIn, 105);
  EXPECT_EQ(inst.totalOut, 7);
  EXPECT_EQ(inst.turns, 2) << "a failed turn that used nothing does not count";
  json::value file = json::parse(base::read_file(p.dir.file("providers.json")).value_or("{}"));
  EXPECT_EQ(file.at("providers").at(0).at("totalIn").as_int64(), 105);
  EXPECT_EQ(p.m->slot<providers::ProviderSessions>().engineOf("sess-a"), "provider-zhipu");
  // The session went on on claude: it no longer carries the provider.
  h.turnRecorded(*p.m, *w, "claude", true, ok);
  EXPECT_EQ(p.m->slot<providers::ProviderSessions>().engineOf("sess-a"), "");
  turnHooks() = {};
}

TEST(ProviderAuthText, BaseTextAndTheComplaintWithoutTheKey) {
  const std::string base = "AI 平台拒绝了这个 Key(可能无效或已过期),请到「AI 平台」里更新 Key";
  EXPECT_EQ(providerAuthMessage("zh", std::string("claude reported error: invalid x-api-key ") + kKey, kKey),
            base + "\ninvalid x-api-key ••••");
  EXPECT_EQ(providerAuthMessage("zh", "claude reported error: Not logged in · Please run /login", kKey), base);
  EXPECT_EQ(providerAuthMessage("zh", "claude reported error:   ", kKey), base);
  std::string longer(250, 'x');
  EXPECT_EQ(providerAuthMessage("zh", "claude reported error: 401 " + longer, ""),
            base + "\n" + "401 " + std::string(196, 'x') + "…");
  EXPECT_EQ(providerAuthMessage("en", "401", "").substr(0, 3), "The") << "translated for the locale";
}

TEST(ProviderSessionRecord, LoadNoteAndPrune) {
  TempDir dir;
  const std::string state = dir.file("state/windows.json");
  const std::string file = dir.file("state/provider-sessions.json");
  {
    testutil::LogCapture log;
    ASSERT_TRUE(base::make_dirs(dir.file("state")));
    testutil::writeText(file, "[]");
    providers::ProviderSessions s;
    s.load(state);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_NE(log.text().find("provider-sessions.json: unreadable"), std::string::npos) << log.text();
  }
  testutil::writeText(file, R"({"a":{"engine":"provider-x","at":5},"b":{"engine":"claude","at":1},"":{"engine":"provider-y","at":1}})");
  providers::ProviderSessions s;
  s.load(state);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.engineOf("a"), "provider-x");

  // The same provider again writes nothing; a new entry writes the whole record compactly.
  ::chmod(file.c_str(), 0644);
  s.note("a", "provider-x", 9);
  EXPECT_EQ(testutil::fileMode(file), 0644u) << "unchanged entry, no write";
  s.note("", "provider-x", 9);
  s.note("c", "provider-z", 7);
  s.note("0", "provider-z", 8);
  EXPECT_EQ(base::read_file(file).value_or(""),
            R"({"0":{"engine":"provider-z","at":8},"a":{"engine":"provider-x","at":5},"c":{"engine":"provider-z","at":7}})");
  EXPECT_EQ(testutil::fileMode(file), 0600u);
  EXPECT_EQ(s.engineIDs(), (std::set<std::string>{"provider-x", "provider-z"}));

  // A fresh folder is made owner-only.
  providers::ProviderSessions fresh;
  fresh.load(dir.file("fresh/windows.json"));
  fresh.note("x", "provider-x", 1);
  EXPECT_EQ(testutil::fileMode(dir.file("fresh")), 0700u);
  EXPECT_EQ(testutil::fileMode(dir.file("fresh/provider-sessions.json")), 0600u);

  // At the bound the least recently written entry goes (kept in memory only here).
  providers::ProviderSessions big;
  big.load("");
  for (size_t i = 0; i < providers::ProviderSessions::kMaxEntries; ++i) big.note("s" + std::to_string(i), "provider-x", 100 + int64_t(i));
  big.note("old", "provider-x", 1);
  EXPECT_EQ(big.size(), providers::ProviderSessions::kMaxEntries);
  EXPECT_EQ(big.engineOf("old"), "");
  big.note("new", "provider-x", 999999);
  EXPECT_EQ(big.engineOf("new"), "provider-x");
  EXPECT_EQ(big.engineOf("s0"), "") << "the least recently written entry went";
}

// The test reaches a loopback provider and reports what it answered; a test of a saved
// provider may change only the key and model, never the address.
TEST(ProviderConnectionTest, VerdictsAndTheOverrideRule) {
  Providers p;
  int status = 200;
  std::string body = R"({"id":"m"})";
  testing::HttpFake fake([&](const testing::HttpRequest&) { return testing::HttpResponse{status, body, "application/json"}; });
  struct Case {
    int status;
    std::string body, verdict;
  };
  const Case cases[] = {
      {200, R"({"id":"m"})", "ok"},
      {401, R"({"error":{"message":"bad key"}})", "badKey"},
      {429, "slow down", "rateLimited"},
      {400, R"({"error":{"message":"unknown model"}})", "badModel"},
      {302, "", "error"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    p.replies.clear();
    TestProviderVia(*p.m, p.reply, "t1", "", custom(fake.url(), "ANTHROPIC_API_KEY"), std::nullopt);
    ASSERT_EQ(p.replies.size(), 1u);
    ASSERT_TRUE(p.replies[0].providerTest) << p.replies[0].message;
    EXPECT_EQ(p.replies[0].providerTest->status, c.verdict) << c.status;
    EXPECT_EQ(p.replies[0].providerTest->httpStatus, c.status);
  }
  EXPECT_EQ(fake.requests().size(), std::size(cases)) << "the redirect was not followed";
  EXPECT_EQ(fake.requests().back().headers.at("x-api-key"), kKey);
  p.replies.clear();
  TestProviderVia(*p.m, p.reply, "t2", "", custom("http://127.0.0.1:1"), std::nullopt);
  EXPECT_EQ(p.replies.at(0).providerTest->status, "unreachable");

  status = 200;
  ASSERT_EQ(p.add(custom(fake.url())).type, "providers");
  const size_t before = fake.requests().size();
  ProviderSpec moved;
  moved.baseUrl = "http://127.0.0.2:9";
  p.replies.clear();
  TestProviderVia(*p.m, p.reply, "t3", "provider-custom", moved, std::nullopt);
  EXPECT_EQ(p.replies.at(0).MsgKey, "测试已保存的 AI 平台时只能换 Key 和模型;改了地址或鉴权方式请先保存再测试");
  EXPECT_EQ(fake.requests().size(), before) << "nothing was sent";

  ProviderSpec sameWithKey;
  sameWithKey.baseUrl = fake.url() + "/";
  sameWithKey.apiKey = "sk-other-77777777";
  p.replies.clear();
  TestProviderVia(*p.m, p.reply, "t4", "provider-custom", sameWithKey, std::nullopt);
  EXPECT_TRUE(p.replies.at(0).providerTest->ok);
  EXPECT_EQ(fake.requests().back().headers.at("authorization"), "Bearer sk-other-77777777");
  EXPECT_EQ(p.list().at(0).apiKey, kKey) << "the saved key is unchanged";
  p.replies.clear();
  TestProviderVia(*p.m, p.reply, "t5", "provider-gone", std::nullopt, std::nullopt);
  EXPECT_EQ(p.replies.at(0).MsgKey, "这个 AI 平台不存在(可能已被删除)");
}

TEST(ProviderConnectionTest, RouteDecidesThePath) {
  struct Case {
    const char* name;
    RouteBook::Upstream route;
    bool providerDirect;
    std::string proxy;
    bool fromEnv;
  };
  auto hop = [](const char* url) { return std::optional<egress::Upstream>(egress::Parse(url).first); };
  const Case cases[] = {
      {"own rule's proxy", {hop("http://p:1"), false, true, {}}, true, "http://p:1", false},
      {"default proxy", {hop("http://p:1"), false, false, {}}, false, "http://p:1", false},
      {"default proxy, direct provider", {hop("http://p:1"), false, false, {}}, true, "", false},
      {"SOCKS: the proxy resolves the names", {hop("socks5://u:pw@p:1080"), false, true, {}}, false,
       "socks5h://u:pw@p:1080", false},
      {"direct rule", {std::nullopt, true, true, {}}, false, "", false},
      {"no rule", {}, false, "", true},
      {"no rule, direct provider", {}, true, "", false},
  };
  for (const auto& c : cases) {
    auto client = providerClientOn(c.route, c.providerDirect);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(client->proxy, c.proxy) << c.name;
    EXPECT_EQ(client->proxy_from_env, c.fromEnv) << c.name;
    EXPECT_EQ(client->timeout_ms, 20000) << c.name;
  }
  RouteBook::Upstream broken;
  broken.err = base::Error("no such proxy");
  EXPECT_FALSE(providerClientOn(broken, false));
  // A node has no address of its own for the client: it gets a loopback relay with a token.
  RouteBook::Upstream node;
  node.hop = egress::Upstream{.Scheme = "vless", .Host = "n.example.test", .Port = 443};
  node.hop->Node.Proto = "vless";
  node.explicit_ = true;
  auto viaNode = providerClientOn(node, false);
  ASSERT_TRUE(viaNode);
  EXPECT_TRUE(std::regex_match(viaNode->proxy, std::regex(R"(http://zvt:[0-9a-f]{32}@127\.0\.0\.1:\d+)")))
      << viaNode->proxy;
}

}  // namespace
}  // namespace zvt::window
