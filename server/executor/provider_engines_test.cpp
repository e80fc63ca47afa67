#include "server/executor/provider_engines.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/claude.hpp"

namespace zvt::executor {
namespace {

namespace fs = std::filesystem;

class NotClaude : public Executor {
 public:
  RunResult Run(const base::Context&, const Request&, const OutputFunc&) override { return {}; }
};

ClaudeBuilder claude_builder(std::vector<std::string>* names = nullptr) {
  return [names](const std::string& name, const std::string& bin, const std::string& dir, const std::string& token) {
    if (names) names->push_back(name + "|" + bin + "|" + dir + "|" + token);
    auto c = std::make_shared<Claude>();
    c->InstanceID = name;
    return std::shared_ptr<Executor>(c);
  };
}

providers::Instance provider(std::string id, std::string preset, std::string label = {}) {
  providers::Instance i;
  i.id = std::move(id);
  i.preset = std::move(preset);
  i.label = std::move(label);
  i.apiKey = "sk-test-key-000000";
  return i;
}

TEST(ProviderEngines, BuildsAClaudeEnginePointedAtTheProvider) {
  std::vector<std::string> calls;
  auto e = newProviderEngine(claude_builder(&calls), provider("provider-kimi", "kimi"));
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(calls, std::vector<std::string>{"provider-kimi|||"});
  auto c = std::dynamic_pointer_cast<Claude>(e.engine);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ProviderID, "provider-kimi");
  EXPECT_EQ(c->InstanceID, "provider-kimi");
  EXPECT_EQ(c->ProviderEnv[0], "ANTHROPIC_BASE_URL=https://api.moonshot.cn/anthropic");
  ASSERT_FALSE(c->StaticModels.empty());
  EXPECT_EQ(c->StaticModels[0].id, "kimi-k2.5");
  EXPECT_EQ(c->ProviderNoProxy, "api.moonshot.cn");
  EXPECT_EQ(e.caps, ProviderCaps());
  EXPECT_FALSE(e.caps.effort);
  EXPECT_FALSE(e.caps.costUsd);
  EXPECT_FALSE(e.caps.skillArchive);
  EXPECT_TRUE(e.caps.skills && e.caps.workflows && e.caps.mcp && e.caps.resume && e.caps.modelPick && e.caps.fork &&
              e.caps.forget && e.caps.forgetTurns && e.caps.editReply && e.caps.skipApproval && e.caps.supGoal);
  EXPECT_EQ(e.caps.approval, "hook");

  // Reached through the proxy: no host bypasses it.
  auto o = newProviderEngine(claude_builder(), provider("provider-openrouter", "openrouter"));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(std::dynamic_pointer_cast<Claude>(o.engine)->ProviderNoProxy, "");

  EXPECT_FALSE(newProviderEngine(claude_builder(), provider("provider-x", "gone")).ok);
  auto other = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return std::shared_ptr<Executor>(std::make_shared<NotClaude>());
  };
  EXPECT_FALSE(newProviderEngine(other, provider("provider-kimi", "kimi")).ok);
}

TEST(ProviderEngines, RegistersTheFileInOrderSkippingWhatCannotRun) {
  fs::path dir = fs::temp_directory_path() / ("zvt-provider-engines-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string state = (dir / "windows.json").string();
  ASSERT_TRUE(providers::Save(state, {provider("kimi-mine", "kimi"), provider("provider-kimi", "kimi", "Work"),
                                      provider("provider-kimi", "deepseek"), provider("provider-old", "gone"),
                                      provider("claude", "kimi"), provider("provider-zhipu", "zhipu")}));
  std::map<std::string, std::shared_ptr<Executor>> engines{{"claude", nullptr}};
  std::map<std::string, Capabilities> caps;
  std::map<std::string, std::string> labels;
  auto build = [](const providers::Instance& p) { return newProviderEngine(claude_builder(), p); };
  ::testing::internal::CaptureStderr();
  auto list = registerProviders(state, build, engines, caps, labels);
  std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove_all(dir);

  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(engines.size(), 3u);
  EXPECT_TRUE(engines.at("provider-kimi"));
  EXPECT_TRUE(engines.at("provider-zhipu"));
  EXPECT_EQ(std::dynamic_pointer_cast<Claude>(engines.at("provider-kimi"))->ProviderEnv[0],
            "ANTHROPIC_BASE_URL=https://api.moonshot.cn/anthropic");
  EXPECT_EQ(caps.size(), 2u);
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"provider-kimi", "Work"}}));
  EXPECT_NE(log.find("AI provider \"kimi-mine\": not a provider id — skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("AI provider \"claude\": not a provider id — skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("AI provider provider-kimi: duplicate id — skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("AI provider provider-old: preset \"gone\" is not available in this version — skipped"),
            std::string::npos)
      << log;
}

TEST(ProviderEngines, CloudTestEndpoint) {
  struct Case {
    const char* instance;
    const char* value;
    const char* want;
  } cases[] = {
      {"dev", "http://127.0.0.1:9000/some/path?x=1#f", "http://127.0.0.1:9000/"},
      {"dev", "http://localhost:8080", "http://localhost:8080/"},
      {"dev", "http://LOCALHOST", "http://LOCALHOST/"},
      {"dev", "http://[::1]:7000/x", "http://[::1]:7000/"},
      {"dev", "http://127.9.9.9:1", "http://127.9.9.9:1/"},
      {"dev", "https://127.0.0.1:9000", ""},
      {"dev", "http://10.0.0.1:9000", ""},
      {"dev", "http://cloud.example.com", ""},
      {"dev", "not a url", ""},
      {"", "http://127.0.0.1:9000", ""},
      {"dev", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(cloudTestEndpoint(c.instance, c.value), c.want) << c.instance << " " << c.value;
}

}  // namespace
}  // namespace zvt::executor
