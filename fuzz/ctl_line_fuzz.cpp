// The control socket's request lines, served on one end of a socket pair as an accepted
// connection is: the first line picks the request ("call", "mcp" with its second line,
// "mcp-tools", the single words), and the answer must come back as one line.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "zvt/ctlsock.hpp"

using namespace zvt;
namespace json = boost::json;

namespace {

std::string g_lastArgs;

void install() {
  cli::setCtlStatus([](cli::daemonStatus& s) { s.mode = "direct"; });
  cli::setCtlOverview([] { return std::string("{}"); });
  cli::setCtlCall([](const protocol::Inbound& in) {
    // Echo what was decoded, so every decoded field goes through the encoder too.
    protocol::Outbound o;
    o.type = in.type;
    o.reqId = in.reqId;
    o.windowId = in.windowId;
    o.path = in.path;
    o.cmdId = in.cmdId;
    o.message = in.payload;
    return std::vector<protocol::Outbound>{o};
  });
  cli::setCtlLead(
      [](const std::string& token, const std::string& tool, const std::string& args) {
        g_lastArgs = args;
        return cli::LeadReply{token + tool, false};
      },
      [](const std::string& token) -> base::Result<std::string> { return "{\"tools\":[]," + base::quote(token) + ":1}"; });
}

// The raw "args" member handed on must be the very value the client wrote.
void checkArgs(std::string_view second) {
  std::string_view t = base::trim_space(second);
  json::error_code ec;
  json::value v = json::parse(json::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return;
  if (g_lastArgs.empty()) return;
  json::value a = json::parse(g_lastArgs, ec);
  if (ec) {
    fprintf(stderr, "args handed on are not JSON: %s\n", g_lastArgs.c_str());
    std::abort();
  }
  // Compare with the decoded member only when the line names it once and plainly.
  std::string lower = base::ascii_lower(t);
  size_t first = lower.find("\"args\"");
  if (first == std::string::npos || lower.find("\"args\"", first + 1) != std::string::npos ||
      lower.find('\\') != std::string::npos)
    return;
  for (const auto& kv : v.get_object()) {
    if (base::ascii_lower(kv.key()) == "args" && kv.value() != a) {
      fprintf(stderr, "args handed on differ from the line's: %s\n", g_lastArgs.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (install(), true);
  (void)once;
  if (size > 64 * 1024) return 0;  // one write into the pair must not block
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "shutdown" would cancel the server; here it cancels nothing.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  int buf = 256 * 1024;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  size_t off = 0;
  while (off < in.size()) {
    ssize_t n = ::send(sv[0], in.data() + off, in.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += size_t(n);
  }
  ::shutdown(sv[0], SHUT_WR);
  g_lastArgs.clear();
  cli::serveCtlConn(sv[1], [] {});
  std::string reply;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(sv[0], chunk, sizeof chunk);
    if (n <= 0) break;
    reply.append(chunk, size_t(n));
  }
  ::close(sv[0]);
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
    fprintf(stderr, "the answer is not one line: %zu bytes\n", reply.size());
    std::abort();
  }
  std::string_view first = in.substr(0, in.find('\n'));
  first = base::trim_space(first);
  if (first.starts_with("call ")) {
    json::error_code ec;
    json::value v = json::parse(reply, ec);
    if (ec || !v.is_array()) {
      fprintf(stderr, "a call answered with %s", reply.c_str());
      std::abort();
    }
  } else if (first.starts_with("mcp ")) {
    size_t nl = in.find('\n');
    if (nl != std::string_view::npos) checkArgs(in.substr(nl + 1, in.find('\n', nl + 1) - nl - 1));
  }
  return 0;
}
