// The built-in presets: each provider's public Anthropic-compatible endpoint and models.
#include <algorithm>
#include <set>

#include "server/providers/providers.hpp"

namespace zvt::providers {

namespace {

constexpr std::string_view kToken = "ANTHROPIC_AUTH_TOKEN";

std::vector<Preset> build() {
  std::vector<Preset> p;
  p.push_back(Preset{
      .id = "zhipu",
      .nameZh = "智谱 GLM",
      .nameEn = "Zhipu GLM",
      .company = "Zhipu AI",
      .region = "cn",
      .baseUrl = "https://open.bigmodel.cn/api/anthropic",
      .authEnv = kToken,
      .model = "glm-4.7",
      .models = {"glm-4.5-air"},
      .env = {{"API_TIMEOUT_MS", "3000000"}},
      .keyUrl = "https://open.bigmodel.cn/usercenter/apikeys",
      .websiteUrl = "https://open.bigmodel.cn",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "国内直连;支持 GLM 编程套餐的 API Key",
      .noteEn = "Reached directly from China; takes GLM Coding Plan keys",
  });
  p.push_back(Preset{
      .id = "deepseek",
      .nameZh = "DeepSeek 深度求索",
      .nameEn = "DeepSeek",
      .company = "DeepSeek",
      .region = "cn",
      .baseUrl = "https://api.deepseek.com/anthropic",
      .authEnv = kToken,
      .model = "deepseek-v4-pro",
      .models = {"deepseek-flash"},
      .env = {{"API_TIMEOUT_MS", "600000"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
      .keyUrl = "https://platform.deepseek.com/api_keys",
      .websiteUrl = "https://platform.deepseek.com",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "按量计费",
      .noteEn = "Pay as you go",
  });
  p.push_back(Preset{
      .id = "kimi-coding",
      .nameZh = "Kimi 编程会员",
      .nameEn = "Kimi For Coding",
      .company = "Moonshot AI",
      .region = "cn",
      .baseUrl = "https://api.kimi.com/coding",
      .authEnv = kToken,
      .model = "kimi-for-coding",
      .models = {},
      .env = {},
      .keyUrl = "https://www.kimi.com/code",
      .websiteUrl = "https://www.kimi.com/code",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "Kimi 编程会员的专用 Key,和开放平台的 Key 不通用",
      .noteEn = "Kimi For Coding membership keys; open-platform keys do not work here",
  });
  p.push_back(Preset{
      .id = "kimi",
      .nameZh = "Kimi 开放平台",
      .nameEn = "Kimi (Moonshot)",
      .company = "Moonshot AI",
      .region = "cn",
      .baseUrl = "https://api.moonshot.cn/anthropic",
      .authEnv = kToken,
      .model = "kimi-k2.5",
      .models = {"kimi-k2-turbo-preview", "kimi-k2-thinking"},
      .env = {},
      .keyUrl = "https://platform.moonshot.cn/console/api-keys",
      .websiteUrl = "https://platform.moonshot.cn",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "按量计费",
      .noteEn = "Pay as you go",
  });
  p.push_back(Preset{
      .id = "qwen-tokenplan",
      .nameZh = "通义千问 Token Plan",
      .nameEn = "Qwen Token Plan",
      .company = "Alibaba Cloud",
      .region = "cn",
      .baseUrl = "https://token-plan.cn-beijing.maas.aliyuncs.com/apps/anthropic",
      .authEnv = kToken,
      .model = "qwen3.7-plus",
      .models = {"qwen3.7-max", "qwen3.6-flash"},
      .env = {},
      .keyUrl = "https://bailian.console.aliyun.com",
      .websiteUrl = "https://bailian.console.aliyun.com",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "百炼 Token Plan 套餐的专用 Key",
      .noteEn = "Keys of a Model Studio Token Plan",
  });
  p.push_back(Preset{
      .id = "qwen",
      .nameZh = "通义千问 百炼",
      .nameEn = "Qwen (Model Studio)",
      .company = "Alibaba Cloud",
      .region = "cn",
      .baseUrl = "https://dashscope.aliyuncs.com/apps/anthropic",
      .authEnv = kToken,
      .model = "qwen3-coder-plus",
      .models = {"qwen3-max", "qwen-plus"},
      .env = {},
      .keyUrl = "https://bailian.console.aliyun.com/?tab=model#/api-key",
      .websiteUrl = "https://bailian.console.aliyun.com",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "按量计费(北京地域)",
      .noteEn = "Pay as you go (Beijing region)",
  });
  p.push_back(Preset{
      .id = "minimax",
      .nameZh = "MiniMax",
      .nameEn = "MiniMax",
      .company = "MiniMax",
      .region = "cn",
      .baseUrl = "https://api.minimaxi.com/anthropic",
      .authEnv = kToken,
      .model = "MiniMax-M2.7",
      .models = {"MiniMax-M2.7-highspeed"},
      .env = {{"API_TIMEOUT_MS", "3000000"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}},
      .keyUrl = "https://platform.minimaxi.com/user-center/basic-information/interface-key",
      .websiteUrl = "https://platform.minimaxi.com",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "国内站;支持编程套餐的 Key",
      .noteEn = "China site; takes Coding Plan keys",
  });
  p.push_back(Preset{
      .id = "volc-agent",
      .nameZh = "火山方舟 Agent Plan",
      .nameEn = "Volcengine Ark Agent Plan",
      .company = "Volcengine",
      .region = "cn",
      .baseUrl = "https://ark.cn-beijing.volces.com/api/coding",
      .authEnv = kToken,
      .model = "doubao-seed-2.0-code",
      .models = {"ark-code-latest", "doubao-seed-2.0-pro"},
      .env = {{"API_TIMEOUT_MS", "3000000"}},
      .keyUrl = "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey",
      .websiteUrl = "https://www.volcengine.com/product/ark",
      .privacyUrl = "",
      .custom = false,
      .aggregator = false,
      .noteZh = "Agent Plan / Coding Plan 套餐的专用地址,不另外按量计费",
      .noteEn = "The Agent Plan / Coding Plan endpoint; not billed per token",
  });
  p.push_back(Preset{
      .id = "openrouter",
      .nameZh = "OpenRouter",
      .nameEn = "OpenRouter",
      .company = "OpenRouter",
      .region = "intl",
      .baseUrl = "https://openrouter.ai/api",
      .authEnv = kToken,
      .model = "anthropic/claude-sonnet-4.5",
      .models = {"anthropic/claude-opus-4.1", "anthropic/claude-haiku-4.5"},
      .env = {{"ANTHROPIC_API_KEY", ""}},
      .keyUrl = "https://openrouter.ai/settings/keys",
      .websiteUrl = "https://openrouter.ai",
      .privacyUrl = "https://openrouter.ai/privacy",
      .custom = false,
      .aggregator = true,
      .noteZh = "聚合平台,请求会转给背后的模型厂商",
      .noteEn = "An aggregator: requests are passed on to the model makers behind it",
  });
  p.push_back(Preset{
      .id = "custom",
      .nameZh = "自定义",
      .nameEn = "Custom",
      .company = "",
      .region = "intl",
      .baseUrl = "",
      .authEnv = kToken,
      .model = "",
      .models = {},
      .env = {},
      .keyUrl = "",
      .websiteUrl = "",
      .privacyUrl = "",
      .custom = true,
      .aggregator = false,
      .noteZh = "任何兼容 Anthropic 接口的地址",
      .noteEn = "Any Anthropic-compatible endpoint",
  });
  return p;
}

}  // namespace

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> presets = build();
  return presets;
}

const Preset* FindPreset(std::string_view id) {
  for (const Preset& p : Presets())
    if (p.id == id) return &p;
  return nullptr;
}

protocol::ProviderPreset Preset::Wire() const {
  protocol::ProviderPreset w;
  w.id = std::string(id);
  w.nameZh = std::string(nameZh);
  w.nameEn = std::string(nameEn);
  w.company = std::string(company);
  w.region = std::string(region);
  w.baseUrl = std::string(baseUrl);
  w.authEnv = std::string(authEnv);
  w.model = std::string(model);
  if (!model.empty()) w.models.push_back({std::string(model), std::string(model), {}});
  for (auto m : models) w.models.push_back({std::string(m), std::string(m), {}});
  w.keyUrl = std::string(keyUrl);
  w.websiteUrl = std::string(websiteUrl);
  w.privacyUrl = std::string(privacyUrl);
  w.consentKey = std::string(id);
  w.custom = custom;
  w.noteZh = std::string(noteZh);
  w.noteEn = std::string(noteEn);
  w.aggregator = aggregator;
  return w;
}

std::vector<std::string> ExtraEnvNames() {
  // What every resolved provider sets, and each preset's own extras.
  std::set<std::string> names = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"};
  for (auto v : kModelVars) names.insert(std::string(v));
  for (const Preset& p : Presets()) {
    names.insert(std::string(p.authEnv));
    for (auto& [k, v] : p.env) names.insert(std::string(k));
  }
  return {names.begin(), names.end()};
}

}  // namespace zvt::providers
