// The app's one client of the server's control socket: one connection, one line each way.
#pragma once

#include <optional>
#include <string>

namespace orvane {

struct CtlClient {
  // Sends `line` and returns the reply's first line, trimmed; nothing on any failure
  // (a path over 107 bytes, no server, a peer of another user, a reply past 1 MiB without
  // a line end, invalid UTF-8, a blank line). Blocking: never on the loop thread.
  static std::optional<std::string> request(const std::string& line, const std::string& socketPath, double timeout);
};

// A reply grows to at most this before it is given up.
inline constexpr size_t kCtlReplyMax = size_t{1} << 20;

}  // namespace orvane
