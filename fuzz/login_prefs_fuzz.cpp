// A login window's browser preferences (Default/Preferences of its throw-away profile) as the
// server rewrites them before the browser starts: the file written back is one JSON object
// with WebRTC kept to the proxy and DNS prefetching off, and every other member of a file that
// was an object is kept as it was.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/window/accounts/state/loginprofile.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-login-prefs-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    if (!base::make_dirs(std::string(tmpl) + "/Default", 0700)) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = dir + "/Default/Preferences";
  if (!base::write_file_atomic(file, text, 0600)) fail("the fixture could not write");
  if (!window::writeLoginPrefs(dir)) fail("the preferences could not be written");

  json::error_code ec;
  const json::value got = json::parse(base::read_file(file).value_or(""), ec);
  if (ec || !got.is_object()) fail("the preferences written are not one JSON object");
  const auto& o = got.as_object();
  const auto* rtc = o.if_contains("webrtc");
  if (!rtc || !rtc->is_object() || rtc->as_object().at("ip_handling_policy") != "disable_non_proxied_udp")
    fail("WebRTC is not kept to the proxy");
  const auto* dns = o.if_contains("dns_prefetching");
  if (!dns || !dns->is_object() || dns->as_object().at("enabled") != false) fail("DNS prefetching is on");
  const json::value before = json::parse(text, ec);
  if (!ec && before.is_object())
    for (const auto& [k, v] : before.as_object()) {
      if (k == "webrtc" || k == "dns_prefetching") continue;
      const auto* kept = o.if_contains(k);
      if (!kept || *kept != v) fail("a member of the browser's own was lost or changed");
    }
  return 0;
}
