// The AI platforms' logic: rows, the sheet value, the preset picker and the platform form,
// against a store whose exchange records each line and answers from a script. The program
// runs once per language; the tables hold both and check the one it runs in.
#include <deque>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/aiconfig/providers.hpp"
#include "app/core/aiconfig/sections.hpp"
#include "app/core/aiconfig/store.hpp"
#include "app/core/l10n.hpp"
#include "app/core/manualloop.hpp"

namespace orvane {
namespace {

namespace json = boost::json;

const bool zh = L10n::isChinese();
std::string pick(const std::string& c, const std::string& e) { return zh ? c : e; }

// The fields in their order, the random reqId left out.
json::object withoutReqId(const json::object& o) {
  json::object out;
  for (const auto& [k, v] : o)
    if (k != "reqId") out[k] = v;
  return out;
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> sent;
  std::deque<std::optional<std::string>> replies;
  AIConfigStore::Exchange exchange() {
    return [this](const std::string& line, const std::string&, double) -> std::optional<std::string> {
      std::lock_guard l(mu);
      sent.push_back(line);
      if (replies.empty()) return std::nullopt;
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return sent.size();
  }
  // The body of the i-th line without its random reqId.
  json::object body(size_t i) {
    std::lock_guard l(mu);
    EXPECT_TRUE(sent.at(i).starts_with("call ")) << sent.at(i);
    auto o = json::parse(sent.at(i).substr(5)).as_object();
    EXPECT_TRUE(o.contains("reqId"));
    return withoutReqId(o);
  }
};

std::string bodyOf(const CtlRequest& r) {
  return json::serialize(withoutReqId(json::parse(encode(r)).as_object()));
}

AIPreset presetNamed(std::string id, std::optional<std::string> region) {
  AIPreset p;
  p.id = std::move(id);
  p.region = std::move(region);
  return p;
}

AIPreset zhipu() {
  AIPreset p = presetNamed("zhipu", "cn");
  p.nameZh = "智谱 GLM";
  p.nameEn = "Zhipu GLM";
  p.company = "Zhipu AI";
  p.baseUrl = "https://open.example.cn/api/anthropic";
  p.model = "glm-4.6";
  p.models = std::vector<AIModelChoice>{{"glm-4.6", "GLM 4.6", std::nullopt}, {"glm-4.5-air", std::nullopt, std::nullopt}};
  p.keyUrl = "https://open.example.cn/keys";
  p.privacyUrl = "https://open.example.cn/privacy";
  return p;
}

AIPreset customPreset() {
  AIPreset p = presetNamed("custom", "intl");
  p.nameZh = "自定义";
  p.nameEn = "Custom";
  return p;
}

AIProviderInfo row(std::string id, std::string preset) {
  AIProviderInfo p;
  p.id = std::move(id);
  p.preset = std::move(preset);
  return p;
}

// --- rows and the sheet value ---

TEST(ProviderRows, LineTitleAndKey) {
  struct Case {
    AIProviderInfo p;
    std::string line;
  };
  AIProviderInfo all = row("p", "kimi");
  all.model = "kimi-k2";
  all.company = "Moonshot";
  all.totalIn = 1000;
  all.totalOut = 200;
  all.windows = 3;
  AIProviderInfo inOnly = row("p", "kimi");
  inOnly.totalIn = 1200;
  AIProviderInfo one = row("p", "kimi");
  one.windows = 1;
  // A company named with a right-to-left override (or any other bidi control) cannot turn
  // the app's words after it around.
  AIProviderInfo steering = all;
  steering.company = "\u202e" "ACME\u202c\u2066";
  steering.model = "\u200fm\u2069";
  AIProviderInfo zeros = row("p", "kimi");
  zeros.model = "";
  zeros.company = "";
  zeros.totalIn = 0;
  zeros.totalOut = 0;
  zeros.windows = 0;
  const Case cases[] = {
      {all, pick("kimi-k2 · Moonshot · 已用 1.2K tokens · 3 个窗口在用", "kimi-k2 · Moonshot · Used 1.2K tokens · 3 windows")},
      {inOnly, pick("已用 1.2K tokens", "Used 1.2K tokens")},
      {one, pick("1 个窗口在用", "1 windows")},
      {steering, pick("m · ACME · 已用 1.2K tokens · 3 个窗口在用", "m · ACME · Used 1.2K tokens · 3 windows")},
      {zeros, ""},
      {row("p", "kimi"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(providerLine(c.p), c.line);

  AIProviderInfo named = row("provider-zhipu", "zhipu");
  named.nameZh = "智谱 GLM";
  named.nameEn = "Zhipu GLM";
  EXPECT_EQ(providerTitle(named), pick("智谱 GLM", "Zhipu GLM"));
  named.label = "";
  EXPECT_EQ(providerTitle(named), pick("智谱 GLM", "Zhipu GLM"));  // an empty label is no label
  named.label = "Work";
  EXPECT_EQ(providerTitle(named), "Work");
  // The chosen language's name missing: the id, never the other name.
  AIProviderInfo half = row("provider-x", "x");
  (zh ? half.nameEn : half.nameZh) = "Other";
  EXPECT_EQ(providerTitle(half), "provider-x");

  EXPECT_FALSE(AIProvidersSectionModel::keyText(half));
  half.keyHint = "";
  EXPECT_FALSE(AIProvidersSectionModel::keyText(half));
  half.keyHint = "••••6789";
  EXPECT_EQ(AIProvidersSectionModel::keyText(half), "Key ••••6789");  // "Key " in both languages
}

TEST(ProviderRows, SheetIdentityAndTheSectionsActions) {
  AIProviderInfo a = row("provider-kimi", "kimi"), b = row("provider-kimi-2", "kimi");
  EXPECT_EQ(ProviderSheet::edit(a).id(), "edit-provider-kimi");
  EXPECT_EQ(ProviderSheet::edit(b).id(), "edit-provider-kimi-2");
  EXPECT_EQ(ProviderSheet::add(zhipu()).id(), "add-zhipu");
  EXPECT_EQ(ProviderSheet::pick().id(), "pick");
  EXPECT_EQ(ProviderSheet::pick().preset(), nullptr);

  AIConfigUI ui;
  AIProvidersSectionModel::openEdit(ui, a);
  a.label = "changed later";  // the sheet holds its own copy
  ASSERT_TRUE(ui.sheet);
  EXPECT_EQ(ui.sheet->kind(), ProviderSheet::Kind::edit);
  EXPECT_FALSE(ui.sheet->provider()->label);
  AIProvidersSectionModel::openPick(ui);
  EXPECT_EQ(ui.sheet->id(), "pick");

  testing::ManualLoop loop;
  Recorder rec;
  AIConfigStore cfg(loop, "/x", rec.exchange());
  EXPECT_TRUE(AIProvidersSectionModel::showsEmpty(cfg));
  EXPECT_TRUE(AIProvidersSectionModel::canAdd(cfg));
  cfg.beginChange();
  EXPECT_FALSE(AIProvidersSectionModel::canAdd(cfg));
  cfg.endChange({});
  EXPECT_TRUE(AIProvidersSectionModel::canAdd(cfg));
}

// --- the preset picker ---

TEST(PresetPicker, GroupsNamesAndCompanies) {
  AIPreset noRegion = presetNamed("solo", std::nullopt);
  AIPreset cnCustom = customPreset();
  cnCustom.region = "cn";
  AIPreset capsCn = presetNamed("loud", "CN");  // exact comparison: not China
  const std::vector<AIPreset> presets = {zhipu(), presetNamed("openrouter", "intl"), noRegion, cnCustom,
                                         presetNamed("deepseek", "cn"), capsCn};
  auto groups = PresetPickerModel::groups(presets);
  ASSERT_EQ(groups.size(), 3u);
  auto ids = [](const PresetGroup& g) {
    std::vector<std::string> out;
    for (const auto& p : g.presets) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(groups[0].title, pick("国内", "China"));
  EXPECT_EQ(ids(groups[0]), (std::vector<std::string>{"zhipu", "deepseek"}));
  EXPECT_EQ(groups[1].title, pick("海外", "International"));
  EXPECT_EQ(ids(groups[1]), (std::vector<std::string>{"openrouter", "solo", "loud"}));
  EXPECT_EQ(groups[2].title, pick("自定义", "Custom"));
  EXPECT_EQ(ids(groups[2]), (std::vector<std::string>{"custom"}));

  // Empty groups are left out, not shown with a bare header.
  auto intlOnly = PresetPickerModel::groups({presetNamed("openrouter", "intl")});
  ASSERT_EQ(intlOnly.size(), 1u);
  EXPECT_EQ(intlOnly[0].title, pick("海外", "International"));
  EXPECT_TRUE(PresetPickerModel::groups({}).empty());

  EXPECT_EQ(PresetPickerModel::name(zhipu()), pick("智谱 GLM", "Zhipu GLM"));
  AIPreset half = presetNamed("half", "cn");
  (zh ? half.nameEn : half.nameZh) = "Other";
  EXPECT_EQ(PresetPickerModel::name(half), "half");
  EXPECT_EQ(PresetPickerModel::company(zhipu()), "Zhipu AI");
  half.company = "";
  EXPECT_FALSE(PresetPickerModel::company(half));
}

TEST(PresetPicker, LoadingStartsOneReloadEachTimeItShows) {
  testing::ManualLoop loop;
  Recorder rec;
  const std::string withPresets = R"([{"type":"providers","providerPresets":[{"id":"kimi","region":"cn"}]}])";
  rec.replies = {"[]", "[]", "[]", withPresets};
  AIConfigStore cfg(loop, "/x", rec.exchange());
  PresetPickerModel picker;
  auto listings = [&] { return rec.count() / 2; };  // a reload reads both lists

  picker.shown(cfg);
  picker.shown(cfg);  // drawn again while still loading: no second reload
  ASSERT_TRUE(loop.runUntil([&] { return cfg.loaded(); }));
  picker.shown(cfg);
  loop.runPending();
  EXPECT_EQ(listings(), 1u);
  EXPECT_TRUE(PresetPickerModel::loading(cfg));

  PresetPickerModel again;  // the picker opened again
  again.shown(cfg);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count() == 4 && !PresetPickerModel::loading(cfg); }));
  again.shown(cfg);
  loop.runPending();
  EXPECT_EQ(listings(), 2u);
  EXPECT_EQ(cfg.presets().size(), 1u);
}

// --- the platform form ---

struct Form {
  testing::ManualLoop loop;
  Recorder rec;
  AIConfigStore cfg{loop, "/x", rec.exchange()};
  std::unique_ptr<ProviderEditModel> m;
  int dismissed = 0;

  void open(ProviderSheet s) {
    m = std::make_unique<ProviderEditModel>(cfg, std::move(s));
    m->dismiss = [this] { ++dismissed; };
    m->load();
  }
  void setPresets(const std::string& presetsJson) {
    rec.replies.push_back(R"([{"type":"providers","providerPresets":)" + presetsJson + "}]");
    CtlFrames frames;
    bool done = false;
    cfg.call(CtlRequest::make("listProviders"), 10, [&](CtlFrames f) {
      frames = std::move(f);
      done = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    cfg.applyProviders(frames);
  }
};

TEST(ProviderForm, LoadTitleAndSections) {
  Form f;
  f.open(ProviderSheet::add(zhipu()));
  auto& m = *f.m;
  EXPECT_EQ(m.title(), pick("智谱 GLM", "Zhipu GLM"));
  EXPECT_TRUE(m.direct);  // a China preset starts direct
  EXPECT_EQ(m.model, "glm-4.6");
  EXPECT_EQ(m.baseUrl, "https://open.example.cn/api/anthropic");
  EXPECT_EQ(m.authEnv, ProviderEditModel::kAuthToken);
  EXPECT_FALSE(m.custom());
  EXPECT_FALSE(m.showsEndpoint());
  EXPECT_EQ(m.modelList().size(), 2u);
  EXPECT_EQ(ProviderEditModel::choiceText(m.modelList()[0]), "GLM 4.6");
  EXPECT_EQ(ProviderEditModel::choiceText(m.modelList()[1]), "glm-4.5-air");
  auto intro = m.intro();
  ASSERT_TRUE(intro);
  EXPECT_EQ(intro->company, "Zhipu AI");
  EXPECT_EQ(intro->keyUrl, "https://open.example.cn/keys");
  EXPECT_EQ(intro->privacyUrl, "https://open.example.cn/privacy");
  EXPECT_EQ(m.texts().save, pick("添加", "Add"));
  EXPECT_EQ(m.texts().keyPlaceholder, pick("粘贴 API Key", "Paste API Key"));

  // A preset with models and no default model starts at the first; with a header of its own.
  AIPreset router = presetNamed("openrouter", "intl");
  router.models = std::vector<AIModelChoice>{{"a/one", std::nullopt, std::nullopt}, {"b/two", std::nullopt, std::nullopt}};
  router.authEnv = "ANTHROPIC_API_KEY";
  router.websiteUrl = "https://router.example";  // alone it brings no intro
  f.open(ProviderSheet::add(router));
  EXPECT_FALSE(f.m->direct);
  EXPECT_EQ(f.m->model, "a/one");
  EXPECT_EQ(f.m->authEnv, "ANTHROPIC_API_KEY");
  EXPECT_FALSE(f.m->intro());
  EXPECT_EQ(f.m->title(), "openrouter");  // no name in either language

  // Custom: an empty endpoint, the picker of the header, no model list.
  f.open(ProviderSheet::add(customPreset()));
  EXPECT_TRUE(f.m->custom());
  EXPECT_TRUE(f.m->showsAuthPicker());
  EXPECT_EQ(f.m->baseUrl, "");
  EXPECT_EQ(f.m->model, "");
  EXPECT_TRUE(f.m->modelList().empty());
  EXPECT_FALSE(f.m->direct);

  // No preset at all.
  f.open(ProviderSheet::pick());
  EXPECT_EQ(f.m->title(), pick("AI 平台", "AI Platform"));
  EXPECT_FALSE(f.m->intro());
  EXPECT_FALSE(f.m->showsEndpoint());
  f.m->apiKey = "sk-test-0123456789";
  EXPECT_FALSE(f.m->saveRequest());
  EXPECT_FALSE(f.m->save());
  f.loop.runPending();
  EXPECT_EQ(f.rec.count(), 0u);
}

TEST(ProviderForm, EditLoadsTheRowAndItsPreset) {
  Form f;
  f.setPresets(R"([{"id":"kimi","region":"cn","models":[{"id":"k1"},{"id":"k2"}]},{"id":"custom","region":"intl"}])");
  AIProviderInfo kimi = row("provider-kimi", "kimi");
  kimi.keyHint = "••••6789";
  kimi.baseUrl = "https://api.example.cn/anthropic";
  kimi.nameEn = "Kimi";
  kimi.nameZh = "月之暗面 Kimi";
  // No `direct`: the server leaves it out when off.
  f.open(ProviderSheet::edit(kimi));
  auto& m = *f.m;
  EXPECT_FALSE(m.direct);
  EXPECT_EQ(m.model, "k1");  // the preset's list, the row has none
  EXPECT_EQ(m.label, "");
  EXPECT_EQ(m.title(), pick("月之暗面 Kimi", "Kimi"));
  EXPECT_EQ(m.preset()->id, "kimi");
  EXPECT_EQ(m.texts().save, pick("保存", "Save"));
  EXPECT_EQ(m.texts().keyPlaceholder, pick("留空 = 不改 Key", "Leave blank = keep key"));
  EXPECT_EQ(m.savedKey(), "••••6789");
  m.apiKey = " \n";
  EXPECT_EQ(m.savedKey(), "••••6789");
  m.apiKey = "x";
  EXPECT_FALSE(m.savedKey());  // gone while a key is typed
  m.apiKey.clear();
  EXPECT_EQ(m.savedKey(), "••••6789");

  kimi.direct = true;
  kimi.label = "Mine";
  kimi.model = "k2";
  kimi.models = std::vector<AIModelChoice>{{"own", std::nullopt, std::nullopt}};
  f.open(ProviderSheet::edit(kimi));
  EXPECT_TRUE(f.m->direct);
  EXPECT_EQ(f.m->model, "k2");
  EXPECT_EQ(f.m->label, "Mine");
  EXPECT_EQ(f.m->title(), "Mine");
  ASSERT_EQ(f.m->modelList().size(), 1u);  // the row's own list first
  EXPECT_EQ(f.m->modelList()[0].id, "own");

  // A custom row: endpoint shown, its header not (the row carries none).
  AIProviderInfo own = row("provider-custom", "custom");
  own.baseUrl = "http://127.0.0.1:9/";
  f.open(ProviderSheet::edit(own));
  EXPECT_TRUE(f.m->custom());
  EXPECT_TRUE(f.m->showsEndpoint());
  EXPECT_FALSE(f.m->showsAuthPicker());
  EXPECT_EQ(f.m->baseUrl, "http://127.0.0.1:9/");
  // Its preset gone from the store: still custom by the row's own preset id.
  f.setPresets("[]");
  EXPECT_FALSE(f.m->preset());
  EXPECT_TRUE(f.m->custom());
  EXPECT_EQ(f.m->title(), "provider-custom");
}

TEST(ProviderForm, AddressRuleAndEnablement) {
  Form f;
  f.open(ProviderSheet::add(customPreset()));
  auto& m = *f.m;
  m.apiKey = "sk-test-0123456789";
  struct Case {
    const char* url;
    bool ok;
    bool hint;
  };
  const Case cases[] = {
      {"", false, false},  // no hint for an empty field, still not usable
      {"   ", false, false},
      {"https://ab", false, true},
      {"https://abc", true, false},
      {"  https://abc  ", true, false},
      {"HTTPS://abc", true, false},
      {"https://äöü", true, false},  // characters, not bytes
      {"https://ä", false, true},
      {"ftp://abc", false, true},
      {"http://abc.example", false, true},
      {"http://10.0.0.1", false, true},
      {"http://127.0.0.1", true, false},
      {"http://127.0.0.1:8080/v1", true, false},
      {"http://localhost:3000", true, false},
      {"HTTP://LOCALHOST", true, false},
      {"http://[::1]:9", true, false},
      {"http://127.0.0.1.example.com", false, true},
      {"http://user@127.0.0.1", false, true},
      {"http://127.0.0.1:x", false, true},
  };
  for (const auto& c : cases) {
    m.baseUrl = c.url;
    EXPECT_EQ(m.urlOK(), c.ok) << c.url;
    EXPECT_EQ(m.showsUrlHint(), c.hint) << c.url;
    EXPECT_EQ(m.canSave(), c.ok) << c.url;
    EXPECT_EQ(m.canTest(), c.ok) << c.url;
  }
  EXPECT_EQ(m.texts().urlHint, pick("要以 https:// 开头。", "Must start with https://"));

  // The key: needed to add, not to edit.
  m.baseUrl = "https://abc";
  for (const char* key : {"", "  ", "\u3000\n"}) {
    m.apiKey = key;
    EXPECT_FALSE(m.canSave()) << key;
    EXPECT_FALSE(m.canTest()) << key;
  }
  m.apiKey = "k";
  m.testing = true;
  EXPECT_TRUE(m.canSave());  // Save does not look at a running test
  EXPECT_FALSE(m.canTest());
  m.testing = false;
  f.cfg.beginChange();
  EXPECT_FALSE(m.canSave());
  EXPECT_FALSE(m.canTest());
  f.cfg.endChange({});

  f.open(ProviderSheet::edit(row("provider-kimi", "kimi")));
  EXPECT_TRUE(f.m->urlOK());  // not custom: no address rule
  EXPECT_TRUE(f.m->canSave());
  EXPECT_TRUE(f.m->canTest());
}

TEST(ProviderForm, TestLine) {
  struct Case {
    AITestResult r;
    std::string line;
  };
  const Case cases[] = {
      {{true, "ok", 200, 42, "glm-4.6", std::nullopt}, pick("连接正常 · 42ms · glm-4.6", "Connected · 42ms · glm-4.6")},
      {{true, "ok", 200, 0, "m", std::nullopt}, pick("连接正常 · m", "Connected · m")},
      {{true, "ok", 200, std::nullopt, std::nullopt, std::nullopt}, pick("连接正常", "Connected")},
      {{true, "ok", 200, 7, "", std::nullopt}, pick("连接正常 · 7ms · ", "Connected · 7ms · ")},
      {{false, "badKey", 401, 12, "m", "invalid x-api-key"}, pick("连接失败:invalid x-api-key", "Failed: invalid x-api-key")},
      {{false, "unreachable", std::nullopt, 3, "m", ""}, pick("连接失败:unreachable", "Failed: unreachable")},
      {{false, "error", 500, 3, "m", std::nullopt}, pick("连接失败:error", "Failed: error")},
      {{true, "ok", 200, 9, "\u202egm", std::nullopt}, pick("连接正常 · 9ms · gm", "Connected · 9ms · gm")},
      {{false, "badKey", 401, 1, "m", "\u2067no\u061c"}, pick("连接失败:no", "Failed: no")},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderEditModel::testLine(c.r), c.line);
}

// What the test button, Add and Save send, as the server reads it.
TEST(ProviderForm, RequestBodies) {
  Form f;
  f.open(ProviderSheet::add(customPreset()));
  auto& m = *f.m;
  m.baseUrl = " http://127.0.0.1:5000 ";
  m.apiKey = " sk-test-0123456789 ";
  m.label = "  ";  // sent as typed: only an empty name is left out
  m.authEnv = ProviderEditModel::kApiKey;
  auto add = m.saveRequest();
  ASSERT_TRUE(add);
  EXPECT_EQ(bodyOf(*add),
            std::string(R"({"type":"addProvider","provider":{"preset":"custom","label":"  ","baseUrl":"http://127.0.0.1:5000",)"
                        R"("authEnv":"ANTHROPIC_API_KEY","apiKey":"sk-test-0123456789","direct":false},"locale":")") +
                pick("zh-Hans", "en") + R"("})");
  auto [id, provider] = m.testRequest();
  EXPECT_FALSE(id);
  ASSERT_TRUE(provider);
  EXPECT_EQ(*provider, (CtlProviderSpec{"custom", std::nullopt, "http://127.0.0.1:5000", "ANTHROPIC_API_KEY", "",
                                    "sk-test-0123456789", false}));

  // A non-custom preset tests without address or header, sending an empty model; adds with the
  // preset's address as loaded.
  AIPreset kimi = presetNamed("kimi", "cn");
  kimi.baseUrl = "https://api.example.cn/anthropic";
  f.open(ProviderSheet::add(kimi));
  f.m->apiKey = "sk-abcdefgh";
  EXPECT_EQ(f.m->testRequest().second,
            (CtlProviderSpec{"kimi", std::nullopt, std::nullopt, std::nullopt, "", "sk-abcdefgh", true}));
  EXPECT_EQ(bodyOf(*f.m->saveRequest()),
            std::string(R"({"type":"addProvider","provider":{"preset":"kimi","baseUrl":"https://api.example.cn/anthropic",)"
                        R"("authEnv":"ANTHROPIC_AUTH_TOKEN","apiKey":"sk-abcdefgh","direct":true},"locale":")") +
                pick("zh-Hans", "en") + R"("})");

  // Editing a custom platform: no key typed sends no key and no header; a test is the id alone.
  AIProviderInfo own = row("provider-custom", "custom");
  own.baseUrl = "http://127.0.0.1:5000";
  own.label = "127.0.0.1";
  own.model = "m1";
  f.open(ProviderSheet::edit(own));
  f.m->authEnv = ProviderEditModel::kApiKey;  // whatever it holds, an update never sends it
  EXPECT_EQ(bodyOf(*f.m->saveRequest()),
            R"({"type":"updateProvider","providerId":"provider-custom","provider":{"label":"127.0.0.1",)"
            R"("baseUrl":"http://127.0.0.1:5000","model":"m1","direct":false}})");
  EXPECT_EQ(f.m->testRequest(), std::make_pair(std::optional<std::string>("provider-custom"),
                                               std::optional<CtlProviderSpec>()));
  // A new key for the saved platform: tried with its address, without a header the server would
  // compare with the saved one (and without a preset id: the store lists no presets here).
  f.m->apiKey = "\tsk-new-99999999 ";
  EXPECT_EQ(f.m->testRequest().second,
            (CtlProviderSpec{std::nullopt, std::nullopt, "http://127.0.0.1:5000", std::nullopt, "m1", "sk-new-99999999", false}));
  f.m->label = "";
  f.m->model = "";
  f.m->baseUrl = "  ";
  EXPECT_EQ(bodyOf(*f.m->saveRequest()),
            R"({"type":"updateProvider","providerId":"provider-custom","provider":{"apiKey":"sk-new-99999999","direct":false}})");
}

TEST(ProviderForm, SaveHoldsBusyFromThePressAndDismissesOnlyOnSuccess) {
  Form f;
  AIPreset kimi = presetNamed("kimi", "cn");
  f.open(ProviderSheet::add(kimi));
  f.m->apiKey = "sk-test-0123456789";
  f.rec.replies = {R"J([{"type":"error","message":"AI 平台最多添加 50 个"}])J",
                   R"([{"type":"providers","reqId":"r","providers":[{"id":"provider-kimi","preset":"kimi","keyHint":"••••6789"}],)"
                   R"("providerPresets":[{"id":"kimi","region":"cn"}]}])"};
  ASSERT_TRUE(f.m->save());
  EXPECT_TRUE(f.cfg.busy());
  EXPECT_FALSE(f.m->save());  // a second press before the reply
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_EQ(f.rec.count(), 1u);
  EXPECT_EQ(f.cfg.error(), "AI 平台最多添加 50 个");
  EXPECT_EQ(f.dismissed, 0);  // the form stays, as entered
  EXPECT_EQ(f.m->apiKey, "sk-test-0123456789");

  ASSERT_TRUE(f.m->save());
  EXPECT_FALSE(f.cfg.error());  // cleared at the start
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_EQ(f.dismissed, 1);
  ASSERT_EQ(f.cfg.providers().size(), 1u);
  EXPECT_EQ(f.cfg.providers()[0].keyHint, "••••6789");
  EXPECT_EQ(f.rec.body(1).at("type").as_string(), "addProvider");

  // Unreachable: the store's fallback text, the form open.
  f.open(ProviderSheet::edit(f.cfg.providers()[0]));
  ASSERT_TRUE(f.m->save());
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_EQ(f.cfg.error(), pick("连不上服务,稍后再试", "Can't reach the service — try again"));
  EXPECT_EQ(f.dismissed, 1);
  EXPECT_FALSE(f.rec.body(2).at("provider").as_object().contains("apiKey"));

  // The sheet closed before the reply: the store still gets it, nothing calls the gone form.
  f.rec.replies = {R"([{"type":"providers","providers":[]}])"};
  ASSERT_TRUE(f.m->save());
  f.m.reset();
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.cfg.busy(); }));
  EXPECT_TRUE(f.cfg.providers().empty());
  EXPECT_EQ(f.dismissed, 1);
}

TEST(ProviderForm, TestAndRemoval) {
  Form f;
  AIProviderInfo saved = row("provider-kimi", "kimi");
  f.open(ProviderSheet::edit(saved));
  int changes = 0;
  f.m->onChange = [&] { ++changes; };
  f.m->testResult = AITestResult{};
  f.rec.replies = {R"([{"type":"providerTest","providerTest":{"ok":true,"status":"ok","latencyMs":5,"model":"k2"}}])",
                   R"J([{"type":"error","message":"这个平台的代理有问题"}])J"};
  f.m->runTest();
  EXPECT_TRUE(f.m->testing);
  EXPECT_FALSE(f.m->testResult);  // cleared at the press
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.m->testing; }));
  ASSERT_TRUE(f.m->testResult);
  EXPECT_EQ(ProviderEditModel::testLine(*f.m->testResult), pick("连接正常 · 5ms · k2", "Connected · 5ms · k2"));
  EXPECT_EQ(changes, 1);
  auto b = f.rec.body(0);
  EXPECT_EQ(json::serialize(b), R"({"type":"testProvider","providerId":"provider-kimi"})");

  // Refused: no result line, the text in the store.
  f.m->runTest();
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.m->testing; }));
  EXPECT_FALSE(f.m->testResult);
  EXPECT_EQ(f.cfg.error(), "这个平台的代理有问题");

  // Removal closes the sheet even when the server refuses.
  f.rec.replies = {R"J([{"type":"error","message":"这个 AI 平台不存在(可能已被删除)"}])J"};
  f.m->confirmDelete = true;
  f.m->remove();
  EXPECT_FALSE(f.m->confirmDelete);
  ASSERT_TRUE(f.loop.runUntil([&] { return f.dismissed == 1; }));
  EXPECT_EQ(json::serialize(f.rec.body(2)), R"({"type":"removeProvider","providerId":"provider-kimi"})");

  // Leaving forgets the key.
  f.m->apiKey = "sk-test-0123456789";
  f.m->leave();
  EXPECT_EQ(f.m->apiKey, "");
}

TEST(ProviderLinks, OnlyHttpWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://open.example.cn/keys", true}, {"http://example.com", true}, {"HTTPS://Example.com/x?y#z", true},
      {"https://", false},  {"https:///path", false}, {"javascript:alert(1)", false}, {"file:///etc/passwd", false},
      {"ftp://example.com", false}, {"https://exa mple.com", false}, {"https://example.com/\n", false},
      {"mailto:a@example.com", false}, {"", false}, {"example.com", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(linkOK(url), ok) << url;

  AIPreset p = presetNamed("bad", "intl");
  p.keyUrl = "javascript:alert(1)";
  p.privacyUrl = "file:///etc/passwd";
  p.websiteUrl = "https://ok.example";
  Form f;
  f.open(ProviderSheet::add(p));
  auto intro = f.m->intro();
  ASSERT_TRUE(intro);  // the preset has texts for it, its links are just not offered
  EXPECT_FALSE(intro->keyUrl);
  EXPECT_FALSE(intro->privacyUrl);  // a privacy link given is not replaced by the website
  p.privacyUrl.reset();
  f.open(ProviderSheet::add(p));
  EXPECT_EQ(f.m->intro()->privacyUrl, "https://ok.example");

  EXPECT_EQ(trimmed("\u3000 sk-1 \u00a0\n"), "sk-1");
  EXPECT_EQ(trimmed("a b"), "a b");
  EXPECT_EQ(trimmed(" \t"), "");
}

}  // namespace
}  // namespace orvane
