// Internal: the layer under a WebSocket's Beast stream. Reads go straight to the socket;
// every write, Beast's own (the upgrade's answer, handshake messages, pings, pongs, close
// frames) and the data frames a server socket frames itself, passes one outgoing byte queue
// under one mutex. A writer thread thus sends on its own thread while the strand reads, and
// what the kernel does not take at once goes out from the strand when the socket is writable.
#pragma once

#include <sys/uio.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/hold.hpp"

namespace zvt::transport {

// The shared half of a QueuedSocket: the socket, the queue and its counters. Everything
// here is guarded by `mu`, which a sender holds across its send so that a close on the
// strand can never close (and the kernel reuse) the descriptor under it.
class SendQueue : public std::enable_shared_from_this<SendQueue>, public base::Held {
 public:
  using tcp = boost::asio::ip::tcp;
  using Done = std::move_only_function<void(const boost::beast::error_code&)>;

  SendQueue(tcp::socket s, bool server) : sock_(std::move(s)), server_(server) {}

  tcp::socket& socket() { return sock_; }

  // Beast's write on the strand: sends or queues all of it; `done` runs once the kernel took
  // the last of its bytes (or the socket failed).
  void put(std::vector<iovec> iov, size_t total, Done done);
  // Runs `done` once everything queued so far went out; nothing may be sent after.
  void drainThenStop(Done done);
  // Closes the socket at once; what waits is told operation_aborted. On the strand.
  void close();
  // Called, on the strand, when bytes nobody waits for could not be sent.
  void onFail(std::function<void(const boost::beast::error_code&)> f) { on_fail_ = std::move(f); }
  // Wakes and refuses writers: the connection failed above this layer.
  void markFailed();
  // Holds what is sent in the kernel (TCP_CORK) until the hold ends, so that several small
  // frames leave as one segment; ending it sends what waits at once. Any thread.
  void cork(bool on);

  enum class Sent { kOk, kFull, kStopped, kFailed, kClosed };
  // A data frame, on the caller's thread: `head` then `payload`, sent at once while nothing
  // is queued, the rest queued. With a context it waits while `limit` bytes are queued
  // (kStopped: the context ended); without, kFull when they would not fit (nothing sent).
  // `reserved` bytes a TryWrite set aside are let go either way.
  Sent sendFrame(std::string_view head, std::string_view payload, size_t limit, const base::Context* ctx,
                 boost::beast::error_code& ec);
  // Sets aside room for a frame of `size` bytes before it is built; false: no room.
  bool reserve(size_t size, size_t limit);
  // Sends a frame for which reserve() set aside `reserved` bytes.
  Sent sendReserved(std::string_view head, std::string_view payload, size_t reserved, boost::beast::error_code& ec);
  // Bytes not yet taken by the kernel, with the room set aside.
  size_t ahead() const;
  // The end of the sender's burst (base::SendHold): sends what the burst held back.
  void release() override;

 private:
  struct Waiting {
    uint64_t end;  // put_total_ once its bytes were put
    Done done;
  };
  // All under mu_.
  // `hold`: a data frame, which a sender inside a burst holds back until the burst ends.
  bool putLocked(const iovec* iov, size_t n, size_t total, boost::beast::error_code& ec, bool hold = false);
  void unholdLocked();
  bool flushLocked(boost::beast::error_code& ec);
  std::vector<Done> takeDoneLocked();
  void armLocked();
  void waitWritable();  // on the strand
  void onWritable(const boost::beast::error_code& ec);

  tcp::socket sock_;
  const bool server_;
  std::function<void(const boost::beast::error_code&)> on_fail_;  // set before the first write

  mutable std::mutex mu_;
  std::condition_variable_any room_;
  std::deque<std::string> q_;
  size_t head_ = 0;    // bytes of q_.front() already sent
  size_t queued_ = 0;  // bytes in q_ not yet sent
  size_t reserved_ = 0;
  uint64_t put_total_ = 0, taken_total_ = 0;
  std::deque<Waiting> waiting_;
  bool armed_ = false;   // a wait for the socket to take more is on its way
  bool closed_ = false;  // the socket is closed or handed to its teardown
  bool closing_ = false; // a close frame is queued: no data may follow it
  bool failed_ = false;  // the connection failed above this layer
  bool held_ = false;    // q_ holds a burst's frames that no wait for the socket will send
  int waiters_ = 0;      // writers waiting on room_
  bool sending_ = false;  // a release sends q_'s bytes it took, without the lock
  std::condition_variable sent_;  // sending_ ended
  boost::beast::error_code err_;  // the send that failed
};

// The AsyncStream Beast's websocket stream runs on.
class QueuedSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;

  QueuedSocket(tcp::socket s, bool server) : q_(std::make_shared<SendQueue>(std::move(s), server)) {}

  executor_type get_executor() { return q_->socket().get_executor(); }
  tcp::socket& socket() { return q_->socket(); }
  SendQueue& queue() { return *q_; }
  const std::shared_ptr<SendQueue>& shared() const { return q_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return q_->socket().async_read_some(b, std::forward<Token>(t));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [q = q_](auto handler, const Buffers& bufs) {
          std::vector<iovec> iov;
          size_t total = 0;
          for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
            boost::asio::const_buffer cb(*it);
            if (cb.size() == 0) continue;
            iov.push_back({const_cast<void*>(cb.data()), cb.size()});
            total += cb.size();
          }
          auto ex = q->socket().get_executor();
          q->put(std::move(iov), total,
                 [h = std::move(handler), ex, total](const boost::beast::error_code& ec) mutable {
                   boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ec, ec ? 0 : total));
                 });
        },
        token, b);
  }

 private:
  std::shared_ptr<SendQueue> q_;
};

// The header of an unmasked server data frame: FIN, the opcode and the 7, 16 or 64-bit length.
struct FrameHead {
  uint8_t b[10];
  size_t n = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(b), n}; }
};
FrameHead serverFrameHead(size_t len, bool binary);

// Beast's hooks for a layer of its own: a timeout closes the socket; a close lets the
// queued bytes out and then shuts down as Beast does for TCP.
void beast_close_socket(QueuedSocket& s);
void teardown(boost::beast::role_type role, QueuedSocket& s, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, QueuedSocket& s, Handler&& handler) {
  s.queue().drainThenStop([q = s.shared(), role, h = std::forward<Handler>(handler)](
                              const boost::beast::error_code& ec) mutable {
    if (ec) {
      boost::asio::post(q->socket().get_executor(), boost::beast::bind_front_handler(std::move(h), ec));
      return;
    }
    boost::beast::websocket::async_teardown(role, q->socket(), std::move(h));
  });
}

}  // namespace zvt::transport
