// The `call` exchange on the server's control socket as the app speaks it, and the account,
// platform and preset records the replies carry. Records are decoded only, requests encoded
// only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The AI platform settings of an add, update or test. Absent fields are left out; a present
// one is written even when empty. An absent `direct` keeps the stored setting.
struct CtlProviderSpec {
  std::optional<std::string> preset;
  std::optional<std::string> label;
  std::optional<std::string> baseUrl;
  std::optional<std::string> authEnv;
  std::optional<std::string> model;
  std::optional<std::string> apiKey;
  std::optional<bool> direct;
  bool operator==(const CtlProviderSpec&) const = default;
};

// The body of one `call` line.
struct CtlRequest {
  std::string type;
  std::string reqId;  // a new random UUID per request
  std::optional<std::string> payload;
  std::optional<std::string> accountId;
  std::optional<std::string> providerId;
  std::optional<CtlProviderSpec> provider;
  std::optional<std::string> locale;

  // A request of `type` with a fresh reqId.
  static CtlRequest make(std::string type);
};

struct AIAccount {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> email;
  bool loggedIn = false;
  bool current = false;
  std::optional<bool> orphan;
  bool operator==(const AIAccount&) const = default;

  bool isOrphan() const { return orphan.value_or(false); }
};

enum class AccountMenuItem { setCurrent, signOut, remove, cannotRemove };

// The menu an account row offers, in order.
std::vector<AccountMenuItem> menuItems(const AIAccount& a);
// The question and explanation of the sign-out or removal confirmation.
std::string confirmTitle(const AIAccount& a);
std::string confirmMessage(const AIAccount& a);

struct AIModelChoice {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> efforts;
  bool operator==(const AIModelChoice&) const = default;
};

struct AIProviderInfo {
  std::string id;
  std::string preset;
  std::optional<std::string> label;
  std::optional<std::string> baseUrl;
  std::optional<std::string> model;
  std::optional<std::vector<AIModelChoice>> models;
  std::optional<std::string> keyHint;
  std::optional<std::string> consentKey;
  std::optional<std::string> company;
  std::optional<std::string> region;
  std::optional<std::string> nameZh;
  std::optional<std::string> nameEn;
  std::optional<bool> direct;
  std::optional<int64_t> windows;
  std::optional<int64_t> totalIn;
  std::optional<int64_t> totalOut;
  std::optional<int64_t> turns;
  bool operator==(const AIProviderInfo&) const = default;
};

struct AIPreset {
  std::string id;
  std::optional<std::string> nameZh;
  std::optional<std::string> nameEn;
  std::optional<std::string> company;
  std::optional<std::string> region;
  std::optional<std::string> baseUrl;
  std::optional<std::string> authEnv;
  std::optional<std::string> model;
  std::optional<std::vector<AIModelChoice>> models;
  std::optional<std::string> keyUrl;
  std::optional<std::string> websiteUrl;
  std::optional<std::string> privacyUrl;
  // The server sends its notes per language; `note` is the one of the interface language.
  std::optional<std::string> note;
  std::optional<std::string> noteZh;
  std::optional<std::string> noteEn;
  bool operator==(const AIPreset&) const = default;
};

struct AITestResult {
  bool ok = false;
  std::string status;
  std::optional<int64_t> httpStatus;
  std::optional<int64_t> latencyMs;
  std::optional<std::string> model;
  std::optional<std::string> message;
  bool operator==(const AITestResult&) const = default;
};

// One reply frame.
struct CtlFrame {
  std::string type;
  std::optional<std::string> reqId;
  std::optional<std::string> message;
  std::optional<std::vector<AIAccount>> accounts;
  std::optional<std::string> current;
  std::optional<std::vector<AIProviderInfo>> providers;
  std::optional<std::vector<AIPreset>> providerPresets;
  std::optional<AITestResult> providerTest;
  std::optional<std::string> accountId;
  std::optional<std::string> data;
  std::optional<std::string> code;
  std::optional<bool> proxied;
  bool operator==(const CtlFrame&) const = default;
};

using CtlFrames = std::vector<CtlFrame>;

// Compact JSON of the request, on one line.
std::string encode(const CtlRequest& r);
// The same with an API key shown only as the server's hint of it, for debugging. The line
// itself, and the replies, are never logged.
std::string debugDump(const CtlRequest& r);
// "••••" and the key's last four bytes when it is longer than 7 bytes, the bullets alone
// otherwise.
std::string keyHint(std::string_view key);

// The one frame that stands for any answer the app cannot use.
CtlFrames fallbackReply(bool chinese);
CtlFrames fallbackReply();
// A reply line (nothing: no answer) as frames: "starting", nothing, non-JSON, null, anything
// but an array, or any record of the wrong shape give the fallback.
CtlFrames decodeReply(const std::optional<std::string>& line, bool chinese);
CtlFrames decodeReply(const std::optional<std::string>& line);
// Strict decoding of the array; nothing when it does not fit the records.
std::optional<CtlFrames> decodeFrames(std::string_view json, bool chinese);

// The message of the first error frame; an error frame without one still is a failure.
std::optional<std::string> firstError(const CtlFrames& frames, bool chinese);
std::optional<std::string> firstError(const CtlFrames& frames);
// The first frame of the type, or null.
const CtlFrame* firstOfType(const CtlFrames& frames, std::string_view type);

}  // namespace orvane
