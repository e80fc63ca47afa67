/*
 * Writes the text of a sandbox profile, reads such text back into ports, sockets and a state
 * folder, and tests from inside a process whether the network is really closed to it.
 * StrictProfile and ParseStrictProfile share three rule prefixes, so both sides change together
 * when a rule's wording does. Paths are quoted by sb_string on the way out and unquoted by
 * sb_read_string on the way in. Confined uses none of this: it goes by an environment variable and
 * the kernel's answer to a UDP connect.
 */
#include "server/executor/strict.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace zvt::executor {

namespace {

// True when the only network interface this process sees is the loopback one.
bool loopback_only() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return false;
  bool only_lo = true;
  int n = 0;
  for (auto* p = list; p->if_index != 0; ++p, ++n)
    if (std::string_view(p->if_name) != "lo") only_lo = false;
  ::if_freenameindex(list);
  // An empty list leaves only_lo at its initial true, so at least one interface must have been
  // seen.
  return only_lo && n > 0;
}

// A string literal of the profile language.
std::string sb_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Reads the string literal that starts at s[i] (a '"'); npos when there is none.
size_t sb_read_string(std::string_view s, size_t i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  out.clear();
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is taken as it stands, so an escaped quote does not end the
    // literal.
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      out.push_back(s[i]);
    }
  }
  return std::string_view::npos;
}

bool under(std::string_view path, std::string_view dir) {
  if (dir.empty() || path.size() < dir.size() || !path.starts_with(dir)) return false;
  // The match must end at a path separator: /a/b and /a/b/c are under /a/b, /a/bc is not.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

// Each prefix stops exactly where its variable part begins: at the digits here, at the opening
// quote in the next two.
constexpr std::string_view kTcpRule = "(allow network-outbound (remote tcp \"localhost:";
constexpr std::string_view kSockRule = "(allow network-outbound (remote unix-socket (path-literal ";
constexpr std::string_view kStateRule = "(deny file-read* file-write* (subpath ";

}  // namespace

bool Confined() {
  if (std::getenv("ORVANE_STRICT") == nullptr) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Failing for another reason, such as too many open descriptors, says nothing about a sandbox
  // and counts as not confined.
  if (fd < 0) return errno == EPERM || errno == EACCES;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);
  // Connecting a UDP socket sends nothing; a sandbox refuses it outright, and a network
  // namespace with nothing but loopback has no way there.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc == 0) return false;
  if (err == EPERM || err == EACCES) return true;
  // A machine that is merely offline can give the same error, so the interface list has to confirm
  // it.
  return err == ENETUNREACH && loopback_only();
}

std::string StrictProfile(const std::vector<int>& ports, const std::string& state_dir,
                          const std::vector<std::string>& sockets) {
  std::string p;
  p += "(version 1)\n";
  p += "(allow default)\n";
  p += "(deny network-outbound)\n";
  // The exceptions come after the general deny because a later matching rule overrides an earlier
  // one.
  for (const auto& s : sockets) p += fmt::format("{}{})))\n", kSockRule, sb_string(s));
  for (int port : ports)
    if (port > 0 && port < 65536) p += fmt::format("{}{}\"))\n", kTcpRule, port);
  if (!state_dir.empty()) {
    p += fmt::format("{}{}))\n", kStateRule, sb_string(state_dir));
    // The sockets it holds stay reachable; the route files under it stay unwritable.
    for (const auto& s : sockets)
      if (under(s, state_dir)) p += fmt::format("(allow file-read* file-write* (literal {}))\n", sb_string(s));
  }
  p += "(deny file-write* (regex #\"/net-env/[^/]+$\"))\n";
  return p;
}

std::optional<StrictRules> ParseStrictProfile(std::string_view profile) {
  if (!profile.starts_with("(version 1)")) return std::nullopt;
  StrictRules r;
  for (auto line : base::split(profile, '\n')) {
    std::string s;
    if (line.starts_with(kTcpRule)) {
      std::string_view rest = line.substr(kTcpRule.size());
      int port = 0;
      size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && port < 65536) port = port * 10 + (rest[i++] - '0');
      // The digit loop stops once the value passes 65535, so a long number cannot overflow: 99999
      // is read and then refused here. One bad port rule voids the whole profile.
      if (i == 0 || port <= 0 || port > 65535 || rest.substr(i) != "\"))") return std::nullopt;
      r.ports.push_back(port);
    } else if (line.starts_with(kSockRule)) {
      if (sb_read_string(line, kSockRule.size(), s) == std::string_view::npos) return std::nullopt;
      r.sockets.push_back(s);
    } else if (line.starts_with(kStateRule)) {
      if (sb_read_string(line, kStateRule.size(), s) == std::string_view::npos) return std::nullopt;
      r.state_dir = s;
    }
  }
  return r;
}

}  // namespace zvt::executor
