// A loopback stand-in for an agent's model API: an HTTP/1.1 server on 127.0.0.1 that hands
// each request to a handler and closes the connection after the answer. Header names are
// matched without regard to case, as the agents send them in lower case.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"

namespace zvt::executor {

struct ModelCall {
  std::string method, target, body;
  // Begins with the request line, lower-cased like the rest, and stops before the CRLF that ends
  // the last header.
  std::string head;  // the request's header lines, in lower case
};

struct ModelAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

class LoopbackModelAPI {
 public:
  using Handler = std::function<ModelAnswer(const ModelCall&)>;
  explicit LoopbackModelAPI(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port in a is still 0, so bind picked a free one; getsockname reads it back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joining takes up to one poll of serve(), plus the time open connections need. The socket is
  // closed after the join, so serve() never polls a closed descriptor.
  ~LoopbackModelAPI() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy. A call is recorded after its handler returns and before its answer is sent, so
  // a client holding an answer finds its call here.
  std::vector<ModelCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is how soon a set stop_ is noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One thread per connection: agents open several at once.
      ++active_;
      // The count went up before the thread exists, so the wait below cannot see zero while a
      // connection is about to start.
      std::thread([this, c] { handle(c); }).detach();
    }
    // Let the connection threads finish before the object goes.
    while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Reads until the request is complete, the peer closes or 10 seconds pass in silence. Without a
  // full head there is no answer and no record.
  void handle(int c) {
    std::string data;
    char buf[65536];
    size_t head_end = std::string::npos, need = 0;
    bool chunked = false;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, size_t(n));
      if (head_end == std::string::npos) {
        // Searches all the data so far, since the blank line may be split between two reads.
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string head = base::ascii_lower(data.substr(0, head_end));
        // The leading CRLF ties the match to the start of a header line; 17 is the length of the
        // searched text.
        if (auto pos = head.find("\r\ncontent-length:"); pos != std::string::npos)
          need = std::stoul(head.substr(pos + 17));
        chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      }
      // The 4 is the blank line itself: with head_end 100 and need 20, the request is whole at 124
      // bytes.
      if (!chunked && data.size() >= head_end + 4 + need) break;
      if (chunked && data.size() >= 5 && data.ends_with("0\r\n\r\n")) break;
    }
    ModelCall call;
    if (head_end != std::string::npos) {
      std::string line = data.substr(0, data.find("\r\n"));
      auto parts = base::split(line, ' ');
      if (parts.size() >= 2) {
        call.method = std::string(parts[0]);
        call.target = std::string(parts[1]);
      }
      call.head = base::ascii_lower(data.substr(0, head_end));
      std::string raw = data.substr(head_end + 4);
      if (!chunked) {
        call.body = raw.substr(0, need);
      } else {
        // For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and len 5, so "hello" is taken and pos moves to
        // 1+2+5+2 = 10, where length 0 ends the loop.
        size_t pos = 0;
        for (;;) {
          size_t eol = raw.find("\r\n", pos);
          if (eol == std::string::npos) break;
          size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
          if (len == 0) break;
          call.body += raw.substr(eol + 2, len);
          pos = eol + 2 + len + 2;
        }
      }
      // Runs without mu_, so calls on several connections may overlap and the handler must guard
      // its own state.
      ModelAnswer ans = handler_(call);
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
      }
      std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " OK\r\nContent-Type: " + ans.content_type +
                        "\r\nContent-Length: " + std::to_string(ans.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        ans.body;
      size_t off = 0;
      // One send may take just a part; MSG_NOSIGNAL turns a departed client into an error instead
      // of SIGPIPE.
      while (off < out.size()) {
        ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += size_t(w);
      }
    }
    ::close(c);
    // Must stay the last use of the object: at zero, serve() may return and the destructor go on.
    --active_;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  std::mutex mu_;
  std::vector<ModelCall> calls_;
  std::thread thread_;
};

// One server-sent event.
inline std::string SSE(const std::string& event, const std::string& data) {
  // SSE("done", "{}") gives "event: done\ndata: {}\n\n". The data goes out as one data line, so it
  // must hold no line break.
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data + "\n\n";
}

}  // namespace zvt::executor
