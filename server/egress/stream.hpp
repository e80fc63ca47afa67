// A blocking byte stream with a deadline, as the dialler hands it out: a TCP socket, TLS
// over another stream, or a stream that replays bytes already read from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zvt::egress {

using Clock = std::chrono::steady_clock;

// What kind of network failure an error is, from the system's codes (errno, getaddrinfo,
// OpenSSL), so that callers never read English texts to tell them apart.
inline constexpr base::ErrorId ErrNet{"network error"};
inline constexpr base::ErrorId ErrNetResolve{"cannot resolve host"};
inline constexpr base::ErrorId ErrNetTimeout{"i/o timeout"};
inline constexpr base::ErrorId ErrNetRefused{"connection refused"};
inline constexpr base::ErrorId ErrNetUnreachable{"network unreachable"};
inline constexpr base::ErrorId ErrNetReset{"connection reset"};
inline constexpr base::ErrorId ErrNetCert{"certificate not trusted"};
inline constexpr base::ErrorId ErrNetTLS{"tls handshake failed"};
inline constexpr base::ErrorId ErrNetEOF{"unexpected end of stream"};

// An error for a failed system call, classified by its errno.
base::Error net_errno(std::string_view context, int err);
// An error of a kind above (ErrNet added).
base::Error net_error(const base::ErrorId& kind, std::string_view text);

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes; 0 at the end of the stream. Fails with ErrNetTimeout past the deadline.
  virtual base::Result<size_t> read(char* p, size_t n) = 0;
  // All of b, or an error.
  virtual base::Status write(std::string_view b) = 0;
  // Blocks until a read would return at once (bytes, end of stream or an error).
  virtual base::Status wait_readable() = 0;
  // Whether a read would return at once, without waiting.
  virtual bool readable_now() { return true; }
  // Half-close: no more writes, reads go on. Streams that cannot do it answer false.
  virtual bool can_close_write() const { return false; }
  virtual base::Status close_write() { return base::Ok(); }
  virtual void close() = 0;
  // Bounds every read and write; none clears it. Safe from any thread: a blocked call
  // wakes up and sees the new deadline.
  virtual void set_deadline(std::optional<Clock::time_point> at) = 0;
  virtual std::string local_addr() const { return {}; }
  virtual std::string remote_addr() const { return {}; }
  // Streams through a node report whether their first byte came (a null error) or the
  // node failed first; other streams do not take the hook and answer false.
  virtual bool on_first_byte(std::function<void(const base::Error*)>) { return false; }
};

using StreamPtr = std::unique_ptr<Stream>;

// The package rule for half-closing: a stream that cannot half-close counts as done.
base::Status closeWrite(Stream& s);

// A connected TCP socket. Owns fd.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd);
  ~TcpStream() override;
  base::Result<size_t> read(char* p, size_t n) override;
  base::Status write(std::string_view b) override;
  base::Status wait_readable() override { return wait(0x001 /* POLLIN */); }
  bool readable_now() override;
  bool can_close_write() const override { return true; }
  base::Status close_write() override;
  void close() override;
  void set_deadline(std::optional<Clock::time_point> at) override;
  std::string local_addr() const override;
  std::string remote_addr() const override;
  int fd() const { return fd_; }

  // Waits until fd is ready for `events` (poll flags), the deadline passes or a wake-up.
  base::Status wait(short events);

 private:
  int fd_;
  int wake_;  // eventfd: set_deadline from another thread interrupts a blocked poll
  std::atomic<int64_t> deadline_ns_{0};  // steady clock; 0 = none
  std::atomic<bool> closed_{false};
};

// Direct TCP connection under ctx: `addr` is host:port, names resolved by the system.
// Connect time-out 15 s (with ctx's own deadline, whichever is first); keep-alive probes
// after 15 s idle, every 10 s, 3 of them.
base::Result<StreamPtr> dial_tcp(const base::Context& ctx, std::string_view addr);

// TLS over `inner`: verifies the chain against the system's roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the server's name or IP, TLS 1.2 at least, ALPN
// "http/1.1" only. The handshake runs under ctx.
// On success `s` is replaced by the TLS stream over it; on failure it is left as it was.
base::Status tls_client(const base::Context& ctx, StreamPtr& s, std::string_view server_name);

// A stream whose reads first return `held`, then go to `inner`.
class BufConn final : public Stream {
 public:
  BufConn(StreamPtr inner, std::string held) : inner_(std::move(inner)), held_(std::move(held)) {}
  base::Result<size_t> read(char* p, size_t n) override;
  base::Status write(std::string_view b) override { return inner_->write(b); }
  base::Status wait_readable() override { return off_ < held_.size() ? base::Ok() : inner_->wait_readable(); }
  bool readable_now() override { return off_ < held_.size() || inner_->readable_now(); }
  bool can_close_write() const override { return inner_->can_close_write(); }
  base::Status close_write() override { return closeWrite(*inner_); }
  void close() override { inner_->close(); }
  void set_deadline(std::optional<Clock::time_point> at) override { inner_->set_deadline(at); }
  std::string local_addr() const override { return inner_->local_addr(); }
  std::string remote_addr() const override { return inner_->remote_addr(); }
  bool on_first_byte(std::function<void(const base::Error*)> f) override { return inner_->on_first_byte(std::move(f)); }

 private:
  StreamPtr inner_;
  std::string held_;
  size_t off_ = 0;
};

// Reads exactly n bytes; a short stream is ErrNetEOF.
base::Status read_full(Stream& s, char* p, size_t n);

}  // namespace zvt::egress
