/*
 * Signs calls to the Tencent Cloud API, sends them, and hands back either the JSON of the reply's
 * "Response" object or an APIError. Call checks the credentials, builds the body and sends it
 * through post, trying a second host after a network failure. For each attempt post has
 * tcAuthorization compute a signature over the host, action, body and time, and those values must
 * be the very ones that are sent. The signature is built in steps: canonical request, string to
 * sign, then a chain of HMACs.
 */
#include "server/cloud/tencent.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/cloud/jsonlookup.hpp"

namespace zvt::cloud {

namespace json = boost::json;

namespace {

constexpr std::string_view kAlgorithm = "TC3-HMAC-SHA256";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
// The names must match the header lines in tcCanonicalRequest, in the same order. Signing another
// header means changing both places.
constexpr std::string_view kSignedHeaders = "content-type;host;x-tc-action";

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0xf];
  }
  return out;
}

APIError bad_response(int status) { return {std::string(kBadResponse), fmt::format("HTTP {}", status)}; }

}  // namespace

std::string APIError::text() const { return Message.empty() ? Code : Code + ": " + Message; }

// The variable is read once, on the first call, and a later change has no effect. An empty value
// counts as unset.
std::string APIDomain() {
  static const std::string domain = [] {
    const char* v = std::getenv("ZVT_CLOUD_API_DOMAIN");
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(kDefaultAPIDomain);
  }();
  return domain;
}

std::string GeneralHost(std::string_view service) { return fmt::format("{}.{}", service, APIDomain()); }

std::string RegionalHost(std::string_view service) {
  return fmt::format("{}.{}.{}", service, kRetryRegion, APIDomain());
}

std::string hexSHA256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Returns the 32 raw bytes and not hex, because the result serves as the key of the next step. It
// may contain zero bytes, so its length has to travel with it.
std::string hmacSHA256(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The empty line after the path is the empty query string, and the one after the headers ends the
// header block. The action is lower-cased only here; the body enters as its hash.
std::string tcCanonicalRequest(std::string_view host, std::string_view action, std::string_view body) {
  return fmt::format("POST\n/\n\ncontent-type:{}\nhost:{}\nx-tc-action:{}\n\n{}\n{}", kContentType, host,
                     base::ascii_lower(action), kSignedHeaders, hexSHA256(body));
}

// UTC whatever the local zone, since the date has to agree with the timestamp: 1700000000 gives
// 2023-11-14, even where local clocks already show the 15th.
std::string utcDate(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The scope is returned beside the text because the Authorization header repeats it.
StringToSign tcStringToSign(int64_t timestamp, std::string_view service, std::string_view canonical) {
  std::string scope = fmt::format("{}/{}/tc3_request", utcDate(timestamp), service);
  std::string text = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, timestamp, scope, hexSHA256(canonical));
  return {std::move(text), std::move(scope)};
}

// Each HMAC result is the key of the next: date key, service key, signing key. Only the last
// result becomes hex.
std::string tcSignature(std::string_view dateKey, std::string_view service, std::string_view stringToSign) {
  std::string serviceKey = hmacSHA256(dateKey, service);
  std::string signingKey = hmacSHA256(serviceKey, "tc3_request");
  std::string sig = hmacSHA256(signingKey, stringToSign);
  return hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

std::string tcAuthorization(std::string_view keyId, std::string_view secret, std::string_view host,
                            std::string_view service, int64_t timestamp, std::string_view action,
                            std::string_view body) {
  StringToSign sts = tcStringToSign(timestamp, service, tcCanonicalRequest(host, action, body));
  // Uses the same timestamp as the string to sign, so the date in the key and the date in the
  // scope can't differ at midnight.
  std::string dateKey = hmacSHA256(fmt::format("TC3{}", secret), utcDate(timestamp));
  return fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm, keyId, sts.scope,
                     kSignedHeaders, tcSignature(dateKey, service, sts.text));
}

// Keeps what follows the last ": ", so "connect: host: connection refused" becomes "connection
// refused". Text without that mark, or ending in it, stays whole.
std::string netErrText(std::string_view text) {
  size_t at = text.rfind(": ");
  if (at == std::string_view::npos || at + 2 == text.size()) return std::string(text);
  return std::string(text.substr(at + 2));
}

Result<std::string> Tencent::Call(const base::Context& ctx, std::string_view service, std::string_view version,
                                  std::string_view action, std::string_view region, const Params& params) const {
  if (Cred.SecretID.empty() || Cred.SecretKey.empty()) return std::unexpected(APIError{std::string(kNoCredentials), ""});
  std::string body = "{}";
  if (params) {
    body.clear();
    base::JsonWriter w(body);
    if (auto st = params(w); !st) return std::unexpected(APIError{std::string(kBadResponse), st.error().message()});
  }
  auto r = post(ctx, GeneralHost(service), service, version, action, region, body);
  // Only a network failure earns a second try. An answer from the server, even an error, is final,
  // and so is a cancelled context.
  if (r || r.error().api() == nullptr || r.error().api()->Code != kNetwork || ctx.done()) return r;
  // The signature covers the host, so the first request can't be reused; post signs again with a
  // fresh time.
  return post(ctx, RegionalHost(service), service, version, action, region, body);
}

Result<std::string> Tencent::post(const base::Context& ctx, std::string_view host, std::string_view service,
                                  std::string_view version, std::string_view action, std::string_view region,
                                  std::string_view body) const {
  auto now = Now ? Now() : std::chrono::system_clock::now();
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  HTTPRequest req;
  // A URL hook changes only where the request goes. The Host header and the signature keep the
  // real host.
  req.url = URL ? URL(host) : fmt::format("https://{}/", host);
  req.body = std::string(body);
  // Host, Content-Type, action, timestamp and body must equal what was signed. The version and
  // region are not part of the signature.
  req.headers = {
      {"Host", std::string(host)},
      {"Authorization", tcAuthorization(Cred.SecretID, Cred.SecretKey, host, service, ts, action, body)},
      {"Content-Type", std::string(kContentType)},
      {"X-TC-Action", std::string(action)},
      {"X-TC-Version", std::string(version)},
      {"X-TC-Timestamp", std::to_string(ts)},
  };
  if (!region.empty()) req.headers.emplace_back("X-TC-Region", std::string(region));

  const auto& http = HTTP ? HTTP : DefaultHTTP();
  auto got = http->Post(ctx, req, kMaxReplyBytes);
  if (!got) {
    // ErrBadRequest keeps its full message; other errors are cut to their last part.
    const auto& e = got.error();
    return std::unexpected(APIError{std::string(kNetwork), e.is(ErrBadRequest) ? e.message() : netErrText(e.message())});
  }

  // A redirect would carry the signed request to another host; it is never taken as an answer.
  if (got->status >= 300 && got->status <= 399) return std::unexpected(bad_response(got->status));

  // Outside the 3xx range the body decides and not the status: an error status with a well-formed
  // reply still yields the server's own code and message.
  json::error_code ec;
  json::value doc = json::parse(json::string_view(got->body.data(), got->body.size()), ec);
  if (ec || !doc.is_object()) return std::unexpected(bad_response(got->status));
  const json::value* resp = member(doc.as_object(), "Response");
  if (resp == nullptr || !resp->is_object()) return std::unexpected(bad_response(got->status));
  // A null "Error" counts as none. Inside the object, a missing or null Code or Message stays
  // empty, while one of another type makes the whole reply a bad response.
  if (const json::value* e = member(resp->as_object(), "Error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return std::unexpected(bad_response(got->status));
    APIError out;
    for (auto [name, field] : {std::pair{"Code", &out.Code}, std::pair{"Message", &out.Message}}) {
      const json::value* v = member(e->as_object(), name);
      if (v == nullptr || v->is_null()) continue;
      if (!v->is_string()) return std::unexpected(bad_response(got->status));
      *field = std::string(v->as_string());
    }
    return std::unexpected(std::move(out));
  }
  return json::serialize(*resp);
}

}  // namespace zvt::cloud
