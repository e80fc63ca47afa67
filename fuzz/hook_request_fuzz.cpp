// The approval hook socket's request, read from one end of a socket pair as the server reads
// an accepted connection: one JSON value within the limits, then the call it names. A call
// read hands on its tool input as JSON.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/window/approval/hookrequest.hpp"

using namespace zvt;
namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // one write into the pair must not block
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += size_t(n);
  }
  ::shutdown(sv[0], SHUT_WR);
  // A small byte limit now and then, so the limit's edge is crossed too.
  const window::HookLimits limits{size % 7 == 0 ? size / 2 : size_t(32) << 20, std::chrono::seconds(5)};
  auto call = window::readHookCall(sv[1], limits, nullptr);
  ::close(sv[0]);
  ::close(sv[1]);
  if (call && !call->toolInput.empty()) {
    json::error_code ec;
    (void)json::parse(call->toolInput, ec);
    if (ec) {
      fprintf(stderr, "the tool input handed on is not JSON: %s\n", call->toolInput.c_str());
      std::abort();
    }
  }
  return 0;
}
