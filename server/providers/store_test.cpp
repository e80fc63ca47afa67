#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "server/providers/providers.hpp"

namespace zvt::providers {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zvt-providers-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    state_ = (dir_ / "windows.json").string();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::string file() const { return (dir_ / "providers.json").string(); }

  fs::path dir_;
  std::string state_;
};

Instance inst(std::string id, std::string preset, std::string key = "sk-0123456789abcdef") {
  Instance i;
  i.id = std::move(id);
  i.preset = std::move(preset);
  i.apiKey = std::move(key);
  i.createdAt = 1700000000;
  return i;
}

TEST(Presets, TenInOrderEndingWithCustom) {
  std::vector<std::string> ids;
  for (auto& p : Presets()) ids.emplace_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zhipu", "deepseek", "kimi-coding", "kimi", "qwen-tokenplan", "qwen",
                                           "minimax", "volc-agent", "openrouter", "custom"}));
  for (auto& p : Presets()) {
    if (p.custom) {
      EXPECT_EQ(p.id, "custom");
      EXPECT_TRUE(p.baseUrl.empty());
      EXPECT_TRUE(p.model.empty());
      EXPECT_TRUE(p.company.empty());
      continue;
    }
    EXPECT_TRUE(ValidateBaseURL(p.baseUrl)) << p.id;
    EXPECT_TRUE(p.baseUrl.starts_with("https://")) << p.id;
    EXPECT_FALSE(p.model.empty()) << p.id;
    EXPECT_EQ(p.region, p.id == "openrouter" ? "intl" : "cn") << p.id;
    EXPECT_EQ(p.aggregator, p.id == "openrouter") << p.id;
    EXPECT_EQ(p.Wire().consentKey, p.id);
  }
  auto names = ExtraEnvNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // Every name a resolved provider sets is listed.
  for (auto& p : Presets()) {
    Instance i = inst("provider-x", std::string(p.id));
    i.baseUrl = "https://llm.example.com";
    i.model = "m";
    auto r = i.Resolve();
    ASSERT_TRUE(r) << p.id;
    for (auto& e : r->env)
      EXPECT_TRUE(std::binary_search(names.begin(), names.end(), e.substr(0, e.find('=')))) << e;
  }
}

TEST(NextIDTest, CountsUpAndRunsOut) {
  std::set<std::string> taken;
  auto is_taken = [&](const std::string& id) { return taken.count(id) > 0; };
  EXPECT_EQ(*NextID("zhipu", is_taken), "provider-zhipu");
  taken.insert("provider-zhipu");
  EXPECT_EQ(*NextID("zhipu", is_taken), "provider-zhipu-2");
  taken.insert("provider-zhipu-3");
  EXPECT_EQ(*NextID("zhipu", is_taken), "provider-zhipu-2");
  auto full = NextID("zhipu", [](const std::string&) { return true; });
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrNoFreeID));
  EXPECT_EQ(full.error().message(), "no free provider id");
}

TEST_F(StoreTest, SaveLoadAndRetire) {
  EXPECT_TRUE(Load(state_).empty());
  Instance a = inst("provider-zhipu", "zhipu");
  a.label = "work";
  a.direct = false;
  a.totalIn = 12;
  Instance b = inst("provider-deepseek", "deepseek");
  ASSERT_TRUE(Save(state_, {a, b}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = *base::read_file(file());
  EXPECT_NE(text.find("\n  \"providers\": [\n    {\n      \"id\": \"provider-zhipu\""), std::string::npos) << text;
  EXPECT_EQ(Load(state_), (std::vector<Instance>{a, b}));

  // Removed ids are retired, sorted; an id that comes back leaves the list.
  Instance c = inst("provider-kimi", "kimi");
  ASSERT_TRUE(Save(state_, {c}));
  EXPECT_EQ(Retired(state_), (std::vector<std::string>{"provider-deepseek", "provider-zhipu"}));
  ASSERT_TRUE(Save(state_, {c, b}));
  EXPECT_EQ(Retired(state_), (std::vector<std::string>{"provider-zhipu"}));
  EXPECT_EQ(Load(state_).size(), 2u);

  EXPECT_TRUE(Save("", {a}).error().is(ErrNoStatePath));
}

// Counts written by hand or by another tool: fractions are cut, values beyond 64 bits held.
TEST_F(StoreTest, OddCountsReadAsWholeNumbers) {
  ASSERT_TRUE(base::write_file_atomic(
      file(), R"({"providers":[{"id":"p","preset":"custom","createdAt":1.5,"totalIn":1e300,"totalOut":-1e300,)"
              R"("turns":18446744073709551615}]})"));
  auto list = Load(state_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].createdAt, 1);
  EXPECT_EQ(list[0].totalIn, INT64_MAX);
  EXPECT_EQ(list[0].totalOut, INT64_MIN);
  EXPECT_EQ(list[0].turns, INT64_MAX);
}

TEST_F(StoreTest, CorruptFileIsKeptAside) {
  ASSERT_TRUE(base::write_file_atomic(file(), "{not json", 0600));
  EXPECT_TRUE(Load(state_).empty());
  ASSERT_TRUE(Save(state_, {inst("provider-kimi", "kimi")}));
  int aside = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("providers.json.corrupt-")) {
      ++aside;
      EXPECT_GT(std::stoll(name.substr(23)), 1700000000);
      EXPECT_EQ(*base::read_file(e.path().string()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(Load(state_).size(), 1u);
}

TEST_F(StoreTest, UnreadableFileIsLeftAlone) {
  if (::geteuid() == 0) {
    // Root reads any file: make the path unreadable another way, as a folder.
    fs::create_directories(file());
  } else {
    ASSERT_TRUE(base::write_file_atomic(file(), R"({"providers":[]})", 0000));
  }
  testing::internal::CaptureStderr();
  auto st = Save(state_, {inst("provider-kimi", "kimi")});
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("providers.json unreadable, not overwriting it: ")) << st.error().message();
  EXPECT_NE(log.find("providers.json unreadable, not overwriting it: "), std::string::npos) << log;
  EXPECT_TRUE(Retired(state_).empty());
  EXPECT_TRUE(fs::exists(file()));
}

TEST(Cleaners, KeysModelsLabels) {
  EXPECT_EQ(CleanKey("  sk-abc\n").value_or("?"), "sk-abc");
  for (const std::string& bad : std::vector<std::string>{"", "   ", "sk abc", "sk\tabc", "sk\x01x", "sk\xc2\xa0x",
                                                         std::string(4097, 'k')})
    EXPECT_FALSE(CleanKey(bad)) << bad;
  EXPECT_TRUE(CleanKey(std::string(4096, 'k')));
  EXPECT_TRUE(CleanModel(std::string(200, 'm')));
  EXPECT_FALSE(CleanModel(std::string(201, 'm')));
  EXPECT_EQ(CleanModel("glm-4.7[1m]").value_or(""), "glm-4.7[1m]");

  EXPECT_EQ(CleanLabel("\tmy\nlabel "), "my label");
  std::string long_label;
  for (int i = 0; i < 70; ++i) long_label += "界";
  EXPECT_EQ(CleanLabel(long_label), long_label.substr(0, 64 * 3));
}

TEST(BaseURL, Validation) {
  struct Case {
    const char* url;
    const base::ErrorId* err;  // null: accepted
  } cases[] = {
      {"https://api.example.com/anthropic", nullptr},
      {"  https://api.example.com:8443/x/  ", nullptr},
      {"http://127.0.0.1:11434", nullptr},
      {"http://localhost:8080/v1", nullptr},
      {"http://[::1]:9000", nullptr},
      {"https://[2001:db8::1]/", nullptr},
      {"http://api.example.com", &ErrBaseURLInvalid},
      {"http://10.0.0.1:80", &ErrBaseURLInvalid},
      {"ftp://api.example.com", &ErrBaseURLInvalid},
      {"https://user:pw@api.example.com", &ErrBaseURLInvalid},
      {"https://api.example.com/?q=1", &ErrBaseURLInvalid},
      {"https://api.example.com/#frag", &ErrBaseURLInvalid},
      {"https:api.example.com", &ErrBaseURLInvalid},
      {"https://", &ErrBaseURLInvalid},
      {"https://bad_host-.com", &ErrBaseURLInvalid},
      {"not a url", &ErrBaseURLInvalid},
      {"https://例子.测试/api", &ErrBaseURLNotASCII},
      {"https://xn--fsqu00a.xn--0zwm56d/api", nullptr},
      {"https://%E4%BE%8B.com/", &ErrBaseURLNotASCII},
  };
  for (auto& c : cases) {
    auto r = ValidateBaseURL(c.url);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().is(*c.err)) << c.url << ": " << r.error().message();
    }
  }
  EXPECT_EQ(*ValidateBaseURL("  https://a.example.com/x  "), "https://a.example.com/x");
}

TEST(Resolve, PresetAndCustomProviders) {
  Instance z = inst("provider-zhipu", "zhipu", "sk-zhipu-key-0001");
  auto r = z.Resolve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->baseUrl, "https://open.bigmodel.cn/api/anthropic");
  EXPECT_EQ(r->authEnv, "ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(r->model, "glm-4.7");
  ASSERT_GE(r->models.size(), 2u);
  EXPECT_EQ(r->models[0].id, "glm-4.7");
  EXPECT_TRUE(r->direct);
  EXPECT_EQ(r->noProxyHost, "open.bigmodel.cn");
  EXPECT_EQ(r->consentKey, "zhipu");
  EXPECT_EQ(r->DisplayName("x"), "Zhipu AI");
  EXPECT_EQ(r->env[0], "ANTHROPIC_BASE_URL=https://open.bigmodel.cn/api/anthropic");
  EXPECT_EQ(r->env[1], "ANTHROPIC_AUTH_TOKEN=sk-zhipu-key-0001");
  EXPECT_NE(std::find(r->env.begin(), r->env.end(), "ANTHROPIC_MODEL=glm-4.7"), r->env.end());

  // The instance's model goes first; its direct flag wins over the region.
  z.model = "glm-4.5-air";
  z.direct = false;
  r = z.Resolve();
  EXPECT_EQ(r->models[0].id, "glm-4.5-air");
  EXPECT_EQ(std::count_if(r->models.begin(), r->models.end(), [](auto& m) { return m.id == "glm-4.5-air"; }), 1);
  EXPECT_FALSE(r->direct);
  EXPECT_EQ(r->noProxyHost, "");
  // A preset's own base URL is not replaced by the instance's.
  z.baseUrl = "https://elsewhere.example.com";
  EXPECT_EQ(z.Resolve()->baseUrl, "https://open.bigmodel.cn/api/anthropic");

  Instance c = inst("provider-custom", "custom");
  EXPECT_FALSE(c.Resolve());  // no base URL
  c.baseUrl = "https://LLM.Example.com:8443/api";
  c.authEnv = "ANTHROPIC_API_KEY";
  r = c.Resolve();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->authEnv, "ANTHROPIC_API_KEY");
  EXPECT_EQ(r->model, "");
  EXPECT_TRUE(r->models.empty());
  EXPECT_FALSE(r->direct);
  EXPECT_EQ(r->consentKey, "custom-llm.example.com");
  EXPECT_EQ(r->DisplayName("fallback"), "LLM.Example.com");
  EXPECT_EQ(r->env, (std::vector<std::string>{"ANTHROPIC_BASE_URL=https://LLM.Example.com:8443/api",
                                              "ANTHROPIC_API_KEY=sk-0123456789abcdef"}));
  c.authEnv = "OPENAI_API_KEY";
  EXPECT_EQ(c.Resolve()->authEnv, "ANTHROPIC_AUTH_TOKEN");

  EXPECT_FALSE(inst("provider-gone", "no-such-preset").Resolve());
}

TEST(ConsentKey, CustomHostsAreEncoded) {
  EXPECT_EQ(ConsentKeyFor("kimi", "https://whatever"), "kimi");
  EXPECT_EQ(ConsentKeyFor("custom", "http://[::1]:9000/x"), "custom---1");
  EXPECT_EQ(ConsentKeyFor("custom", "https://a_b-c.Example.COM/"), "custom-a_b-c.example.com");
  EXPECT_EQ(ConsentKeyFor("custom", "https://a%2Bb.example.com/"), "custom-a-2bb.example.com");
}

TEST(InfoTest, ResolvedAndStaleProviders) {
  Instance k = inst("provider-kimi", "kimi", "sk-abcdefgh1234");
  k.label = "mine";
  k.turns = 3;
  protocol::ProviderInfo i = k.Info(2);
  EXPECT_EQ(i.keyHint, "••••1234");
  EXPECT_EQ(i.baseUrl, "https://api.moonshot.cn/anthropic");
  EXPECT_EQ(i.company, "Moonshot AI");
  EXPECT_EQ(i.region, "cn");
  EXPECT_TRUE(i.direct);
  EXPECT_EQ(i.windows, 2);
  EXPECT_EQ(i.turns, 3);
  EXPECT_EQ(i.consentKey, "kimi");
  EXPECT_EQ(inst("p", "kimi", "1234567").Info(0).keyHint, "••••");

  Instance gone = inst("provider-old", "retired-preset");
  gone.baseUrl = "https://x.example.com";
  gone.model = "m1";
  i = gone.Info(0);
  EXPECT_EQ(i.baseUrl, "https://x.example.com");
  EXPECT_EQ(i.model, "m1");
  EXPECT_TRUE(i.company.empty());
  EXPECT_TRUE(i.models.empty());
}

}  // namespace
}  // namespace zvt::providers
