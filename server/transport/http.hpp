// The light view of one HTTP request and reply that the connection layer needs; the
// parsing and writing stay in the WebSocket server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zvt::transport {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string remote;  // peer address, host and port
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (names compare case-insensitively); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  std::string host() const { return header("Host").value_or(""); }
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void set(std::string name, std::string value);
};

}  // namespace zvt::transport
