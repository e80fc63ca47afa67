// `zvt __hook`'s standard input, as the claude agent writes it. The first byte picks whether
// the server can be reached: if not, the hook decides by itself from the tool's name; if so,
// the line it sends must carry the input as the very JSON value it read, and the hook prints
// the server's answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "zvt/hook.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

constexpr const char* kAnswer =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\"}}\n";

struct Server {
  std::string dir, path;
  int fd = -1;
  std::mutex mu;
  std::string line;  // the last request line received

  Server() {
    char tmpl[] = "/tmp/zvt-hook-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/hook.sock";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) std::abort();
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string got;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        if (got.find('\n') != std::string::npos) break;
      }
      {
        std::lock_guard l(mu);
        line = got;
      }
      (void)!::send(c, kAnswer, std::strlen(kAnswer), MSG_NOSIGNAL);
      ::close(c);
    }
  }
};

// The same JSON value. Boost.JSON's parser can round a long decimal fraction a unit in
// the last place apart at the end of the input and inside an object, so doubles that close
// count as the same (and two NaNs, which it makes of a zero with a huge exponent): the hook
// passes the text on unchanged.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = a.to_number<double>(), y = b.to_number<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!sameValue(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    if (x.size() != y.size()) return false;
    auto i = x.begin(), j = y.begin();
    for (; i != x.end(); ++i, ++j)
      if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = new Server();  // lives until the process ends
  cli::kHookConnectWindow = std::chrono::milliseconds(0);
  if (size == 0 || size > 256 * 1024) return 0;
  const bool reachable = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::istringstream in(input);
  std::ostringstream out;
  {
    std::lock_guard l(server->mu);
    server->line.clear();
  }
  const std::string sock = reachable ? server->path : server->dir + "/absent.sock";
  cli::hookMain({sock, "w-1"}, in, out);

  const std::string printed = out.str();
  json::error_code ec;
  json::value answer = json::parse(printed, ec);
  if (ec || !answer.is_object() || printed.back() != '\n') {
    fprintf(stderr, "the hook printed no decision: %s\n", printed.c_str());
    std::abort();
  }
  json::value parsed = json::parse(input, ec);
  const bool is_json = !ec;
  if (!reachable || !is_json) {
    // Decided by the hook itself: anything but a read-only tool is denied.
    const auto& hso = answer.at("hookSpecificOutput").as_object();
    if (hso.at("permissionDecision") == "allow") {
      std::string tool;
      if (is_json && parsed.is_object())
        if (auto* t = parsed.as_object().if_contains("tool_name"); t && t->is_string()) tool = t->as_string();
      if (!reachable && cli::readOnlyTool(tool)) return 0;
      fprintf(stderr, "allowed without the server: %s\n", input.c_str());
      std::abort();
    }
    return 0;
  }
  std::string line;
  {
    std::lock_guard l(server->mu);
    line = server->line;
  }
  json::value sent = json::parse(line, ec);
  if (ec || !sent.is_object() || line.back() != '\n') {
    fprintf(stderr, "the hook sent an unreadable line: %s\n", line.c_str());
    std::abort();
  }
  const auto& o = sent.as_object();
  if (o.if_contains("windowId") == nullptr || o.at("windowId") != "w-1" || o.if_contains("payload") == nullptr ||
      !sameValue(o.at("payload"), parsed)) {
    fprintf(stderr, "the hook sent another value than it read: %s\n", line.c_str());
    std::abort();
  }
  if (printed != kAnswer) {
    fprintf(stderr, "the hook printed another answer than the server's: %s\n", printed.c_str());
    std::abort();
  }
  return 0;
}
