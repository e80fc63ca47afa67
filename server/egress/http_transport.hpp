// An HTTP/1.1 client whose connections leave through one hop; loopback targets go direct.
// Never reads proxy settings from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "server/egress/stream.hpp"

namespace zvt::egress {

struct Upstream;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute: http://host[:port]/path or https://...
  Headers headers;  // sent as given; Host comes from the URL
  // The body, read in pieces until it answers 0; none for no body.
  std::function<base::Result<size_t>(char*, size_t)> body;
  // With a body: its length when known, else it goes chunked.
  std::optional<uint64_t> content_length;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  // Whether the body's end is marked by the end of the connection (no length, not chunked).
  bool body_until_close = false;
  std::optional<uint64_t> content_length;
  // Up to n body bytes; 0 at its end.
  virtual base::Result<size_t> read(char* p, size_t n) = 0;
  // After a 101: the connection itself, with any bytes already read of it first.
  virtual StreamPtr take_stream() = 0;
  // Cuts the connection from any thread; a read in progress fails. Not after take_stream.
  virtual void abort() = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual base::Result<std::unique_ptr<HttpResponse>> RoundTrip(const base::Context& ctx, HttpRequest& req) = 0;
  // Closes kept-alive connections that no request uses.
  virtual void CloseIdle() = 0;
};

struct HttpTransportOptions {
  std::chrono::steady_clock::duration tls_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  bool keep_alive = true;
  // Opens the TCP connection of a direct target (host:port) instead of dialHost, so that a
  // caller can check the addresses a name resolves to and connect to the one it checked.
  std::function<base::Result<StreamPtr>(const base::Context&, std::string_view addr)> direct_dial{};
};

// Through `up` (none: every target direct).
std::shared_ptr<HttpTransport> make_http_transport(std::optional<Upstream> up, HttpTransportOptions o = {});

}  // namespace zvt::egress
