/*
 * Reads one JSON value from a hook connection and turns it into a HookCall. The socket is polled
 * in short steps and its bytes go straight into an incremental parser, so no message framing is
 * needed: the request ends where the value ends. Decoding then separates a malformed request,
 * which gives nothing, from a malformed payload, which still gives a call carrying the window id.
 * The descriptor is only read here; closing it stays with the caller.
 */
#include "server/window/approval/hookrequest.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cerrno>

namespace zvt::window {

namespace json = boost::json;
using steady = std::chrono::steady_clock;

namespace {

// One JSON value from the connection, within the size and time limits.
std::optional<json::value> readHookRequest(int fd, const HookLimits& lim, const std::atomic<bool>* stop) {
  json::parse_options po;
  po.max_depth = 128;
  json::stream_parser p({}, po);
  const auto end = steady::now() + lim.readTime;
  size_t total = 0;
  char buf[16384];
  for (;;) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    // Waits are cut into slices of at most 200 ms so that a raised stop flag is noticed soon, even
    // with several seconds of read time left.
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 200)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;  // ended before a value was complete
    total += static_cast<size_t>(n);
    // The limit counts bytes received, not bytes parsed: with maxBytes 100, a 150-byte read is
    // refused even if the value ends at byte 20.
    if (total > lim.maxBytes) return std::nullopt;
    size_t off = 0;
    while (off < static_cast<size_t>(n) && !p.done()) {
      boost::system::error_code ec;
      off += p.write_some(buf + off, static_cast<size_t>(n) - off, ec);
      if (ec) return std::nullopt;
    }
    if (p.done()) return p.release();
  }
}

// The request record; none when it does not have the request's shape.
std::optional<HookCall> decodeHookRequest(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  HookCall c;
  if (auto* w = o.if_contains("windowId"); w != nullptr && !w->is_null()) {
    if (!w->is_string()) return std::nullopt;
    c.windowId = w->get_string();
  }
  auto* p = o.if_contains("payload");
  if (p == nullptr || !p->is_object()) return c;
  // A payload of another shape is decided as a call with no tool at all.
  const auto& po = p->get_object();
  // Filled as a copy, so a bad tool_use_id found after a good tool_name returns c, with no
  // half-filled tool.
  HookCall got = c;
  auto text = [&](std::string_view key, std::string& into) {
    auto* f = po.if_contains(key);
    if (f == nullptr || f->is_null()) return true;
    if (!f->is_string()) return false;
    into = f->get_string();
    return true;
  };
  if (!text("tool_name", got.tool) || !text("tool_use_id", got.toolUseId)) return c;
  // Any JSON type is accepted here: a missing key leaves toolInput empty, while an explicit null
  // becomes the text "null".
  if (auto* in = po.if_contains("tool_input"); in != nullptr) got.toolInput = json::serialize(*in);
  return got;
}

}  // namespace

std::optional<HookCall> readHookCall(int fd, const HookLimits& limits, const std::atomic<bool>* stop) {
  auto v = readHookRequest(fd, limits, stop);
  if (!v) return std::nullopt;
  return decodeHookRequest(*v);
}

}  // namespace zvt::window
