// The provider connection test: one one-token request to the messages endpoint.
#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/curl_body.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/providers/providers.hpp"

namespace zvt::providers {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessageRunes = 300;
constexpr std::string_view kMask = "••••";

// The provider's own error text: error.message, a string error, or message.
std::string error_text(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (!ec && v.is_object()) {
    const json::object& o = v.as_object();
    if (auto* e = o.if_contains("error")) {
      if (e->is_object())
        if (auto* m = e->as_object().if_contains("message"); m != nullptr && m->is_string())
          return std::string(m->as_string());
      if (e->is_string()) return std::string(e->as_string());
    }
    if (auto* m = o.if_contains("message"); m != nullptr && m->is_string()) return std::string(m->as_string());
  }
  return std::string(base::trim_space(body));
}

std::string cut_message(std::string_view s) {
  std::string valid = base::to_valid_utf8(s);
  if (base::rune_count(valid) <= kMessageRunes) return valid;
  return std::string(base::truncate_runes(valid, kMessageRunes - 1)) + "…";
}

std::string test_model(std::string_view model) {
  std::string_view m = base::trim_space(model);
  if (m.size() >= 4 && base::iequals_ascii(m.substr(m.size() - 4), "[1m]")) m.remove_suffix(4);
  return std::string(m);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void NoRedirect(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
}

std::string MaskKey(std::string_view message, std::string_view key) {
  if (key.empty()) return std::string(message);
  constexpr size_t kPiece = 8;
  std::string out;
  if (key.size() < kPiece) {
    // A short key has no long pieces; the key itself must still not show.
    size_t i = 0;
    while (i < message.size()) {
      if (message.substr(i, key.size()) == key) {
        out += kMask;
        i += key.size();
      } else {
        out.push_back(message[i++]);
      }
    }
    return out;
  }
  std::unordered_set<std::string_view> grams;
  for (size_t i = 0; i + kPiece <= key.size(); ++i) grams.insert(key.substr(i, kPiece));
  size_t i = 0;
  while (i < message.size()) {
    if (i + kPiece <= message.size() && grams.count(message.substr(i, kPiece))) {
      size_t len = kPiece;
      while (i + len < message.size() && key.find(message.substr(i, len + 1)) != std::string_view::npos) ++len;
      out += kMask;
      i += len;
    } else {
      out.push_back(message[i++]);
    }
  }
  return out;
}

protocol::ProviderTestResult TestConnection(const base::Context& ctx, std::string_view base_url,
                                            std::string_view auth_env, std::string_view key,
                                            std::string_view model, std::string_view client_version,
                                            const TestClient& client) {
  protocol::ProviderTestResult res;
  res.model = test_model(model);
  auto fail_build = [&](std::string_view why) {
    res.status = "error";
    res.message = cut_message(MaskKey(why, key));
    return res;
  };

  std::string url(base::trim_space(base_url));
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/messages";

  std::string body;
  {
    base::JsonWriter w(body);
    w.begin_object();
    w.field("model", res.model);
    w.field("max_tokens", 1);
    w.key("messages");
    w.begin_array();
    w.begin_object();
    w.field("role", "user");
    w.field("content", "ping");
    w.end_object();
    w.end_array();
    w.end_object();
  }

  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail_build("cannot start an HTTP request");
  struct Cleanup {
    CURL* c;
    curl_slist* h = nullptr;
    ~Cleanup() {
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
    }
  } cleanup{curl};

  std::string version = client_version.empty() ? std::string(kDefaultClientVersion) : std::string(client_version);
  std::vector<std::string> headers = {"anthropic-version: 2023-06-01", "content-type: application/json",
                                      fmt::format("User-Agent: claude-cli/{} (external, cli)", version)};
  if (auth_env == "ANTHROPIC_API_KEY")
    headers.push_back(fmt::format("x-api-key: {}", key));
  else
    headers.push_back(fmt::format("Authorization: Bearer {}", key));
  for (auto& h : headers) {
    if (h.find_first_of("\r\n") != std::string::npos) return fail_build("the key or version holds a line break");
    cleanup.h = curl_slist_append(cleanup.h, h.c_str());
  }

  base::CurlBody got;
  got.max = client.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) return fail_build("invalid base URL");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(client.timeout_ms));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::curl_body_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, base::curl_context_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // The proxy is the one given; the environment's only when asked for.
  if (!client.proxy.empty() || !client.proxy_from_env) curl_easy_setopt(curl, CURLOPT_PROXY, client.proxy.c_str());
  if (client.connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(client.connect_timeout_ms));
  NoRedirect(curl);

  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  res.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  bool answered = code > 0 && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && got.capped));
  if (!answered) {
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      res.latencyMs = 0;
      return fail_build(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    }
    res.status = "unreachable";
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) why = ctx.err().message();
    res.message = cut_message(MaskKey(why, key));
    return res;
  }
  res.httpStatus = code;
  if (code >= 200 && code <= 299) {
    res.ok = true;
    res.status = "ok";
    return res;
  }
  if (code == 401 || code == 403)
    res.status = "badKey";
  else if (code == 429)
    res.status = "rateLimited";
  else if ((code == 400 || code == 404) && base::ascii_lower(got.data).find("model") != std::string::npos)
    res.status = "badModel";
  else
    res.status = "error";
  std::string text = error_text(got.data);
  if (text.empty()) text = fmt::format("HTTP {}", code);
  res.message = cut_message(MaskKey(text, key));
  return res;
}

}  // namespace zvt::providers
