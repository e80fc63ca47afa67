// A tiny HTTP/1.1 server on 127.0.0.1 for tests that need an outside service.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zvt::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::map<std::string, std::string> headers = {};  // further response headers
  // Content-Length to announce when it is not the body's (a body cut short).
  std::optional<size_t> declared_length = std::nullopt;
  // After the body, keep the connection open this long or until the client closes it (a stall).
  int hold_ms = 0;
};

class HttpFake {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpFake(Handler h);
  ~HttpFake();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests();

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<HttpRequest> seen_;
  std::thread thread_;
};

}  // namespace zvt::testing
