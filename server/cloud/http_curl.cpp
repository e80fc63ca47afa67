// The default transport, over libcurl (opened on first use through base's stand-ins).
#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/curl_body.hpp"
#include "server/cloud/http.hpp"

namespace zvt::cloud {

namespace {

bool loopback_host(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string host(u->host_address());
  if (host == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// The length 3 is spelled out because a view made from the bare literal would stop at its NUL, and
// a NUL would then go unnoticed.
bool clean_header(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Holds no state: each Post opens and closes its own handle, so threads can share one client, and
// no connection is kept from one call to the next.
class CurlHTTP final : public HTTPClient {
 public:
  base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& req, size_t max_body) const override {
    auto fail = [&](std::string_view why) { return base::Failf("Post \"{}\": {}", req.url, why); };
    // Both helpers name the URL, but only this one carries ErrBadRequest, which lets a caller tell
    // a malformed request from a failed transfer.
    auto refuse = [&](std::string_view why) { return base::Fail(ErrBadRequest, fmt::format("Post \"{}\": {}", req.url, why)); };
    // An ended context sends nothing.
    if (ctx.done()) return fail(ctx.err().message());
    for (const auto& [name, value] : req.headers) {
      // A line break in a value would start a header of the caller's choosing.
      if (!clean_header(name) || !clean_header(value))
        return refuse(fmt::format("invalid header field value for \"{}\"", name));
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail("cannot start an HTTP request");
    // Frees the list and the handle on each return below. libcurl does not copy the header list,
    // so it has to live until the transfer is over.
    struct Cleanup {
      CURL* c;
      curl_slist* h = nullptr;
      ~Cleanup() {
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
      }
    } cleanup{curl};
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      // A failed append returns null and leaves the old list intact, so cleanup.h is replaced only
      // on success and the old list is still freed.
      curl_slist* next = curl_slist_append(cleanup.h, line.c_str());
      if (next == nullptr) return fail("out of memory");
      cleanup.h = next;
    }
    // libcurl would add "Accept: */*", and "Expect: 100-continue" to larger bodies; the header
    // list is ours alone.
    for (const char* off : {"Accept:", "Expect:"})
      if (curl_slist* next = curl_slist_append(cleanup.h, off)) cleanup.h = next;

    base::CurlBody got;
    got.max = max_body;
    if (curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str()) != CURLE_OK) return refuse("invalid URL");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.h);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so req.body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, base::curl_body_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    // Progress is off by default; without this the callback would never run and the context could
    // not stop a transfer under way.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, base::curl_context_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    // A proxy from the environment never sees a call to this machine.
    if (loopback_host(req.url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");

    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return fail(ctx.err().message());
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return refuse(curl_easy_strerror(rc));
    // A write error with capped set means the body reached max_body: the reply counts as a
    // success, with its status and the bytes kept so far.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && got.capped)) return fail(curl_easy_strerror(rc));
    return HTTPResponse{static_cast<int>(code), std::move(got.data)};
  }
};

}  // namespace

std::shared_ptr<const HTTPClient> DefaultHTTP() {
  static const std::shared_ptr<const HTTPClient> client = std::make_shared<CurlHTTP>();
  return client;
}

}  // namespace zvt::cloud
