// The Tencent Cloud API 3.0 client: signed POSTs of JSON bodies (TC3-HMAC-SHA256), bounded
// and decoded replies, every failure an APIError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "server/cloud/http.hpp"
#include "server/i18n/args.hpp"
#include "server/protocol/records.hpp"

namespace zvt::cloud {

struct Credentials {
  std::string SecretID;   // JSON key secretId
  std::string SecretKey;  // JSON key secretKey
};

struct APIError {
  std::string Code;
  std::string Message;
  // Code + ": " + Message, or Code alone.
  std::string text() const;
  bool operator==(const APIError&) const = default;
};

// The client's own codes; every other code is the vendor's.
inline constexpr std::string_view kNoCredentials = "NoCredentials";
inline constexpr std::string_view kNetwork = "Network";
inline constexpr std::string_view kBadResponse = "BadResponse";
inline constexpr std::string_view kInvalidParameter = "InvalidParameter";

// A refusal meant for the user: a message key (the Simplified-Chinese source text) and the
// values of its placeholders, translated at the session's edge.
struct Err {
  std::string Key;
  i18n::Args Args;
  // The key with its arguments filled in.
  std::string text() const;
  bool operator==(const Err&) const = default;
};

// What a cloud call fails with: an APIError, a refusal for the user, or (a scan) the end of
// the caller's context.
class Error {
 public:
  Error(APIError e) : api_(std::move(e)) {}  // NOLINT: an APIError is an Error
  Error(Err e) : err_(std::move(e)) {}  // NOLINT
  Error(base::Error e) : other_(std::move(e)) {}  // NOLINT
  const APIError* api() const { return api_ ? &*api_ : nullptr; }
  const Err* err() const { return err_ ? &*err_ : nullptr; }
  bool is(const base::ErrorId& id) const { return !api_ && !err_ && other_.is(id); }
  std::string text() const { return api_ ? api_->text() : err_ ? err_->text() : other_.message(); }

 private:
  std::optional<APIError> api_;
  std::optional<Err> err_;
  base::Error other_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The vendor's API domain; ZVT_CLOUD_API_DOMAIN overrides it.
inline constexpr std::string_view kDefaultAPIDomain = "tencentcloudapi.com";
std::string APIDomain();
// The region whose host a failed network call is tried on once more.
inline constexpr std::string_view kRetryRegion = "ap-guangzhou";
// "<service>.<domain>" and "<service>.ap-guangzhou.<domain>".
std::string GeneralHost(std::string_view service);
std::string RegionalHost(std::string_view service);

// At most this much of a reply body is read.
inline constexpr size_t kMaxReplyBytes = 8 << 20;

// The request body, written by the caller; a failed status is an encoding failure.
using Params = std::function<base::Status(base::JsonWriter&)>;

struct Region {
  std::string ID;
  std::string Name;
  bool operator==(const Region&) const = default;
};

struct ScanProgress {
  std::vector<protocol::CloudServer> Servers;
  int64_t Done = 0;
  int64_t Total = 0;
  std::vector<std::string> Failed;
};

// Never changed once made, so one client serves many tasks at once.
struct Tencent {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using URLFunc = std::function<std::string(std::string_view host)>;

  Credentials Cred;
  std::shared_ptr<const HTTPClient> HTTP;  // none: the shared default client
  Clock Now;                               // none: the system clock
  URLFunc URL;                             // none: "https://" + host + "/"

  // The raw JSON of the reply's Response object. No params: the body is "{}".
  Result<std::string> Call(const base::Context& ctx, std::string_view service, std::string_view version,
                           std::string_view action, std::string_view region, const Params& params = {}) const;
  // One attempt against one host.
  Result<std::string> post(const base::Context& ctx, std::string_view host, std::string_view service,
                           std::string_view version, std::string_view action, std::string_view region,
                           std::string_view body) const;

  Result<std::vector<Region>> Regions(const base::Context& ctx, std::string_view product) const;
  Result<std::vector<protocol::CloudServer>> Instances(const base::Context& ctx, std::string_view product,
                                                       std::string_view region, std::string_view regionName) const;
  Result<> Power(const base::Context& ctx, std::string_view product, std::string_view region,
                 std::string_view instanceId, std::string_view op) const;
  // Runs under the scan's progress mutex: it must not block for long nor call into the scan.
  using ProgressFunc = std::function<void(const ScanProgress&)>;
  Result<ScanProgress> Scan(const base::Context& ctx, const ProgressFunc& progress = {}) const;
};

// Signing, all pure.
std::string hexSHA256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view text);  // 32 raw bytes
std::string tcCanonicalRequest(std::string_view host, std::string_view action, std::string_view body);
struct StringToSign {
  std::string text;
  std::string scope;  // date + "/" + service + "/tc3_request"
};
StringToSign tcStringToSign(int64_t timestamp, std::string_view service, std::string_view canonical);
std::string tcSignature(std::string_view dateKey, std::string_view service, std::string_view stringToSign);
std::string tcAuthorization(std::string_view keyId, std::string_view secret, std::string_view host,
                            std::string_view service, int64_t timestamp, std::string_view action,
                            std::string_view body);
// The UTC date of a Unix time, YYYY-MM-DD.
std::string utcDate(int64_t timestamp);

// A transport error's last clause ("... : no such host" → "no such host").
std::string netErrText(std::string_view text);

}  // namespace zvt::cloud
