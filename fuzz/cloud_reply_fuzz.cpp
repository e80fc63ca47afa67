// A cloud vendor's reply as the API client reads it (the first two bytes pick the HTTP status,
// the rest is the body), for a raw call, the region list, the paged instance listing and a
// power action. A success is a JSON object; a redirect is never one; every server listed has
// an id and the product and region asked for; a listing stops within its page limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "server/cloud/instances.hpp"
#include "server/cloud/tencent.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

class Canned final : public cloud::HTTPClient {
 public:
  Canned(int status, std::string body) : status_(status), body_(std::move(body)) {}
  base::Result<cloud::HTTPResponse> Post(const base::Context&, const cloud::HTTPRequest&, size_t max) const override {
    ++calls;
    return cloud::HTTPResponse{status_, body_.substr(0, max)};
  }
  mutable int calls = 0;

 private:
  int status_;
  std::string body_;
};

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = 100 + (data[0] * 256 + data[1]) % 500;
  auto http = std::make_shared<Canned>(status, std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  cloud::Tencent t;
  t.Cred = {"AKIDFUZZ", "fuzz-secret"};
  t.HTTP = http;
  t.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  auto ctx = base::Context::Background();

  auto raw = t.Call(ctx, "cvm", "2017-03-12", "DescribeRegions", "");
  if (raw) {
    if (status >= 300 && status <= 399) fail("a redirect was taken as an answer");
    json::error_code ec;
    json::value v = json::parse(*raw, ec);
    if (ec || !v.is_object()) fail("a success that is not a JSON object");
  } else if (raw.error().api() == nullptr) {
    fail("a call failed without an APIError");
  } else if (raw.error().api()->Code == "BadResponse" && raw.error().api()->Message != "HTTP " + std::to_string(status)) {
    fail("a bad reply does not name its status");
  }

  if (auto regions = t.Regions(ctx, "lighthouse")) {
    for (const auto& r : *regions)
      if (r.ID.empty()) fail("a region without an id");
  }

  http->calls = 0;
  if (auto servers = t.Instances(ctx, "cvm", "ap-fuzz", "Fuzz")) {
    if (servers->size() > size_t(cloud::kPageSize) * cloud::kMaxPages) fail("more servers than the pages hold");
    for (const auto& s : *servers)
      if (s.id.empty() || s.vendor != "tencent" || s.product != "cvm" || s.region != "ap-fuzz") fail("a bad server");
  }
  if (http->calls > cloud::kMaxPages) fail("a listing went past its page limit");

  (void)t.Power(ctx, "lighthouse", "ap-fuzz", "ins-1", "reboot");
  return 0;
}
