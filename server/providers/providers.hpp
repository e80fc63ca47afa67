// Anthropic-compatible AI providers: the built-in presets, the configured instances kept in
// providers.json beside the state file, and what a claude agent needs to run on one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/protocol/records.hpp"

typedef void CURL;

namespace zvt::providers {

// One built-in preset.
struct Preset {
  std::string_view id;
  std::string_view nameZh, nameEn;
  std::string_view company;
  std::string_view region;  // "cn" or "intl"
  std::string_view baseUrl;
  std::string_view authEnv;
  std::string_view model;                // default model; empty for custom
  std::vector<std::string_view> models;  // further choices
  std::vector<std::pair<std::string_view, std::string_view>> env;  // extra environment
  std::string_view keyUrl, websiteUrl, privacyUrl;
  bool custom = false;
  bool aggregator = false;
  std::string_view noteZh, noteEn;

  protocol::ProviderPreset Wire() const;
};

// The ten presets in their order; the last one is "custom".
const std::vector<Preset>& Presets();
// Null when the id is not a preset.
const Preset* FindPreset(std::string_view id);

// The model variables a resolved provider with a model sets, all to that model.
inline constexpr std::string_view kModelVars[] = {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                                                  "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                  "ANTHROPIC_SMALL_FAST_MODEL"};

// Every variable name some preset sets, sorted, without repeats.
std::vector<std::string> ExtraEnvNames();

struct Resolved;

// One configured provider, as providers.json keeps it.
struct Instance {
  std::string id;
  std::string preset;
  std::string label;
  std::string baseUrl;
  std::string authEnv;
  std::string model;
  std::string apiKey;
  std::optional<bool> direct;
  int64_t createdAt = 0;
  int64_t totalIn = 0;
  int64_t totalOut = 0;
  int64_t turns = 0;

  // Fails when the preset is unknown or no base address results.
  std::optional<Resolved> Resolve() const;
  protocol::ProviderInfo Info(int windows) const;
  bool operator==(const Instance&) const = default;
};

// A provider resolved against its preset.
struct Resolved {
  const Preset* preset = nullptr;
  std::string baseUrl;
  std::string authEnv;
  std::string model;  // empty for a custom provider without one
  std::vector<protocol::ModelChoice> models;
  bool direct = false;
  std::string noProxyHost;  // the base URL's host when reached directly
  std::string consentKey;
  std::vector<std::string> env;  // "NAME=value" for the claude agent

  // The preset's company, else the base URL's host, else the fallback.
  std::string DisplayName(std::string_view fallback) const;
};

// The consent key: the preset id, or for "custom" "custom-" and the base URL's host.
std::string ConsentKeyFor(std::string_view preset, std::string_view base_url);

// providers.json next to the state file; empty for an empty state path.
std::string FilePath(const std::string& state_path);
// The configured providers in file order; empty when there are none or the file is bad.
std::vector<Instance> Load(const std::string& state_path);
// Writes the list (0600, two-space indent), retiring the ids that left it. Refuses to
// overwrite a file it cannot read; moves an undecodable one aside first.
base::Status Save(const std::string& state_path, const std::vector<Instance>& list);
// Ids that were once configured and removed.
std::vector<std::string> Retired(const std::string& state_path);
// "provider-<preset>", else the first free "provider-<preset>-N" (N = 2 ... 100000).
base::Result<std::string> NextID(std::string_view preset, const std::function<bool(const std::string&)>& taken);

inline constexpr base::ErrorId ErrNoStatePath{"no state path"};
inline constexpr base::ErrorId ErrNoFreeID{"no free provider id"};
inline constexpr base::ErrorId ErrBaseURLNotASCII{"the base URL's host must be ASCII"};
inline constexpr base::ErrorId ErrBaseURLInvalid{"invalid base URL"};

// Field checks of the provider forms.
std::optional<std::string> CleanKey(std::string_view s);
std::optional<std::string> CleanModel(std::string_view s);
std::string CleanLabel(std::string_view s);
base::Result<std::string> ValidateBaseURL(std::string_view s);

// How the connection test reaches the provider.
struct TestClient {
  std::string proxy;      // empty: no proxy
  bool proxy_from_env = false;  // with no proxy: the one the environment names, if any
  int64_t timeout_ms = 20000;
  int64_t connect_timeout_ms = 0;  // connection and TLS handshake; 0: only the overall limit
  size_t max_body = 64 * 1024;
};
inline constexpr std::string_view kDefaultClientVersion = "2.1.286";

// One one-token request to the provider's messages endpoint.
protocol::ProviderTestResult TestConnection(const base::Context& ctx, std::string_view base_url,
                                            std::string_view auth_env, std::string_view key,
                                            std::string_view model, std::string_view client_version,
                                            const TestClient& client = {});
// Makes an HTTP client hand back a redirect instead of following it.
void NoRedirect(CURL* curl);
// The message with every piece of the key of 8 or more bytes (and the key itself) hidden.
std::string MaskKey(std::string_view message, std::string_view key);

}  // namespace zvt::providers
