#include "server/transport/queued_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <utility>

namespace zvt::transport {

namespace asio = boost::asio;
using boost::beast::error_code;

namespace {

// Pieces gathered into one sendmsg; more wait for the next call.
constexpr size_t kMaxIov = 64;
// What a burst holds back at most before it sends; and the largest piece small ones join.
constexpr size_t kHoldMax = 64 * 1024;
constexpr size_t kJoinMax = 16 * 1024;

// One non-blocking send: the bytes taken (0 when the kernel takes none now), or -1 with `ec`.
ssize_t sendSome(int fd, const iovec* iov, size_t n, error_code& ec) {
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(iov);
  mh.msg_iovlen = n;
  for (;;) {
    ssize_t r = ::sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec.assign(errno, boost::system::system_category());
    return -1;
  }
}

}  // namespace

FrameHead serverFrameHead(size_t len, bool binary) {
  FrameHead h;
  h.b[0] = static_cast<uint8_t>(0x80 | (binary ? 0x2 : 0x1));  // FIN, one frame per message
  if (len < 126) {
    h.b[1] = static_cast<uint8_t>(len);
    h.n = 2;
  } else if (len <= 0xFFFF) {
    h.b[1] = 126;
    h.b[2] = static_cast<uint8_t>(len >> 8);
    h.b[3] = static_cast<uint8_t>(len);
    h.n = 4;
  } else {
    h.b[1] = 127;
    for (int i = 0; i < 8; ++i) h.b[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (56 - 8 * i));
    h.n = 10;
  }
  return h;
}

bool SendQueue::putLocked(const iovec* iov, size_t n, size_t total, error_code& ec, bool hold) {
  if (closed_) {
    ec = asio::error::operation_aborted;
    return false;
  }
  if (err_) {
    ec = err_;
    return false;
  }
  size_t sent = 0;
  // A burst's frames wait for its end while they are few; a large one goes at once.
  // A sender outside a burst sends what another one holds as well.
  hold = hold && total > 0 && (held_ || q_.empty()) && queued_ + total <= kHoldMax && base::SendHold::active();
  if (!hold && held_) unholdLocked();
  if (hold && !held_) {
    held_ = true;
    base::SendHold::defer(shared_from_this());
  }
  if (!hold && q_.empty() && !sending_ && n <= kMaxIov && total > 0) {
    ssize_t r = sendSome(sock_.native_handle(), iov, n, ec);
    if (r < 0) {
      err_ = ec;
      return false;
    }
    sent = static_cast<size_t>(r);
  }
  put_total_ += total;
  taken_total_ += sent;
  if (sent < total) {
    // Small pieces join the last one, so a burst is a few pieces, not one per frame.
    const bool join = !q_.empty() && q_.back().size() + (total - sent) <= kJoinMax;
    if (!join) {
      q_.emplace_back();
      q_.back().reserve(total - sent);
    }
    std::string& rest = q_.back();
    size_t skip = sent;
    for (size_t i = 0; i < n; ++i) {
      if (skip >= iov[i].iov_len) {
        skip -= iov[i].iov_len;
        continue;
      }
      rest.append(static_cast<const char*>(iov[i].iov_base) + skip, iov[i].iov_len - skip);
      skip = 0;
    }
    queued_ += total - sent;
    // A release sending outside the lock sends this too, or arms the wait.
    if (!held_ && !sending_) armLocked();
  }
  return true;
}

void SendQueue::unholdLocked() {
  held_ = false;
  if (q_.empty() || closed_ || sending_) return;
  // A failure is left to the wait on the strand, which sees it too and tells who waits.
  error_code ec;
  if (!flushLocked(ec) || !q_.empty()) armLocked();
}

void SendQueue::release() {
  std::unique_lock lk(mu_);
  if (!held_) return;
  held_ = false;
  // The bytes are sent without the lock, so the other senders of this connection (several
  // readers' bursts) queue behind them instead of waiting for the system call; meanwhile no one
  // else sends, and close() waits.
  error_code ec;
  bool failed = false, full = false;
  while (!q_.empty() && !held_ && !sending_ && !closed_ && !err_) {
    std::deque<std::string> batch;
    batch.swap(q_);
    size_t head = std::exchange(head_, 0);
    sending_ = true;
    lk.unlock();
    iovec iov[kMaxIov];
    size_t n = 0, off = head;
    for (auto& piece : batch) {
      if (n == kMaxIov) break;
      iov[n++] = {piece.data() + off, piece.size() - off};
      off = 0;
    }
    const ssize_t r = sendSome(sock_.native_handle(), iov, n, ec);
    lk.lock();
    sending_ = false;
    size_t took = r > 0 ? static_cast<size_t>(r) : 0;
    taken_total_ += took;
    queued_ -= took;
    while (took > 0) {
      const size_t left = batch.front().size() - head;
      if (took < left) {
        head += took;
        break;
      }
      took -= left;
      batch.pop_front();
      head = 0;
    }
    if (!batch.empty() && !err_) {
      // What the kernel did not take goes back ahead of what came meanwhile.
      for (auto& piece : q_) batch.push_back(std::move(piece));
      q_.swap(batch);
      head_ = head;
      failed = r < 0;
      full = true;
      break;
    }
  }
  sent_.notify_all();
  // A failure is left to the wait on the strand, which sees it too and tells who waits; so are
  // Beast's writes that wait for their bytes.
  if (!closed_ && ((full || failed) || (!q_.empty() && !held_) || !waiting_.empty())) armLocked();
  if (waiters_ == 0) return;
  lk.unlock();
  room_.notify_all();
}

void SendQueue::armLocked() {
  if (armed_) return;
  armed_ = true;
  asio::post(sock_.get_executor(), [self = shared_from_this()] { self->waitWritable(); });
}

void SendQueue::waitWritable() {
  sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) { self->onWritable(ec); });
}

bool SendQueue::flushLocked(error_code& ec) {
  while (!q_.empty()) {
    iovec iov[kMaxIov];
    size_t n = 0, off = head_;
    for (auto& s : q_) {
      if (n == kMaxIov) break;
      iov[n++] = {s.data() + off, s.size() - off};
      off = 0;
    }
    ssize_t r = sendSome(sock_.native_handle(), iov, n, ec);
    if (r < 0) return false;
    if (r == 0) return true;
    auto took = static_cast<size_t>(r);
    taken_total_ += took;
    queued_ -= took;
    while (took > 0) {
      size_t left = q_.front().size() - head_;
      if (took < left) {
        head_ += took;
        break;
      }
      took -= left;
      q_.pop_front();
      head_ = 0;
    }
  }
  return true;
}

std::vector<SendQueue::Done> SendQueue::takeDoneLocked() {
  std::vector<Done> out;
  while (!waiting_.empty() && waiting_.front().end <= taken_total_) {
    out.push_back(std::move(waiting_.front().done));
    waiting_.pop_front();
  }
  return out;
}

void SendQueue::onWritable(const error_code& ec) {
  std::vector<Done> done;
  error_code bad;
  bool more = false;
  {
    std::lock_guard lk(mu_);
    armed_ = false;
    if (closed_) return;  // close() told whatever waited
    if (ec) {
      bad = ec;
    } else if (!sending_) {
      (void)flushLocked(bad);
    }
    if (bad) {
      err_ = bad;
      for (auto& w : waiting_) done.push_back(std::move(w.done));
      waiting_.clear();
      q_.clear();
      queued_ = head_ = 0;
    } else {
      done = takeDoneLocked();
      // A release sending now arms the wait again if it cannot send everything.
      more = armed_ = !q_.empty() && !sending_;
    }
  }
  room_.notify_all();
  for (auto& d : done) d(bad);
  if (bad && on_fail_) on_fail_(bad);
  if (more) waitWritable();
}

void SendQueue::put(std::vector<iovec> iov, size_t total, Done done) {
  error_code ec;
  {
    std::lock_guard lk(mu_);
    if (putLocked(iov.data(), iov.size(), total, ec)) {
      // A server's Beast writes are whole frames (we take all of each), so the first byte
      // tells a close frame, after which no data may go.
      if (server_ && !iov.empty() && iov[0].iov_len > 0 && *static_cast<const uint8_t*>(iov[0].iov_base) == 0x88) {
        closing_ = true;
      }
      if (taken_total_ < put_total_) {
        waiting_.push_back({put_total_, std::move(done)});
        return;
      }
    }
  }
  done(ec);
}

void SendQueue::drainThenStop(Done done) {
  error_code ec;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    if (held_) unholdLocked();
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else if (err_) {
      ec = err_;
    } else if (!q_.empty() || sending_) {
      waiting_.push_back({put_total_, std::move(done)});
      return;
    }
  }
  room_.notify_all();
  done(ec);
}

void SendQueue::close() {
  std::vector<Done> done;
  {
    std::unique_lock lk(mu_);
    // Never under a send in progress: the kernel could reuse the descriptor.
    sent_.wait(lk, [&] { return !sending_; });
    closed_ = closing_ = true;
    for (auto& w : waiting_) done.push_back(std::move(w.done));
    waiting_.clear();
    q_.clear();
    queued_ = head_ = 0;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }
  room_.notify_all();
  for (auto& d : done) d(asio::error::operation_aborted);
}

void SendQueue::cork(bool on) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  int v = on ? 1 : 0;
  // A socket that cannot cork just sends each write as before.
  (void)::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void SendQueue::markFailed() {
  {
    std::lock_guard lk(mu_);
    failed_ = true;
  }
  room_.notify_all();
}

size_t SendQueue::ahead() const {
  std::lock_guard lk(mu_);
  return queued_ + reserved_;
}

bool SendQueue::reserve(size_t size, size_t limit) {
  std::lock_guard lk(mu_);
  size_t a = queued_ + reserved_;
  if (a != 0 && a + size > limit) return false;
  reserved_ += size;
  return true;
}

namespace {

SendQueue::Sent refusal(bool failed, bool closing, const error_code& err, error_code& ec) {
  if (failed) return SendQueue::Sent::kFailed;
  if (closing) return SendQueue::Sent::kClosed;
  ec = err;
  return SendQueue::Sent::kFailed;
}

}  // namespace

SendQueue::Sent SendQueue::sendFrame(std::string_view head, std::string_view payload, size_t limit,
                                     const base::Context* ctx, error_code& ec) {
  const size_t total = head.size() + payload.size();
  std::unique_lock lk(mu_);
  auto fits = [&] {
    size_t a = queued_ + reserved_;
    return a == 0 || a + total <= limit;
  };
  auto refused = [&] { return failed_ || closing_ || closed_ || bool(err_); };
  // A writer that may wait for room never waits for bytes its own burst holds back.
  if (held_ && !fits()) unholdLocked();
  if (ctx != nullptr && !refused() && !fits()) {
    ++waiters_;
    room_.wait(lk, ctx->stop_token(), [&] { return refused() || fits(); });
    --waiters_;
  }
  if (refused()) return refusal(failed_, closing_ || closed_, err_, ec);
  if (!fits()) return ctx != nullptr ? Sent::kStopped : Sent::kFull;
  const iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(payload.data()), payload.size()}};
  return putLocked(iov, 2, total, ec, /*hold=*/true) ? Sent::kOk : Sent::kFailed;
}

SendQueue::Sent SendQueue::sendReserved(std::string_view head, std::string_view payload, size_t reserved,
                                        error_code& ec) {
  Sent r;
  {
    std::lock_guard lk(mu_);
    reserved_ -= reserved;
    if (failed_ || closing_ || closed_ || err_) {
      r = refusal(failed_, closing_ || closed_, err_, ec);
    } else {
      const iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                            {const_cast<char*>(payload.data()), payload.size()}};
      r = putLocked(iov, 2, head.size() + payload.size(), ec, /*hold=*/true) ? Sent::kOk : Sent::kFailed;
    }
    // Only a waiting writer is woken: notifying takes the condition's own lock each time.
    if (waiters_ == 0) return r;
  }
  room_.notify_all();
  return r;
}

void beast_close_socket(QueuedSocket& s) { s.queue().close(); }

void teardown(boost::beast::role_type role, QueuedSocket& s, error_code& ec) {
  // Only a blocking close reaches here, which this server does not use; the bytes still
  // queued are dropped with the socket.
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

}  // namespace zvt::transport
