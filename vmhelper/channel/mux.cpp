/*
 * Moves bytes between one channel descriptor and many local sockets on a single thread, which runs
 * loop(). Other threads reach it through open(), which queues a command and wakes the poll. Bytes
 * from the channel go through read_channel(), parse() and handle() into a stream's `in`, then out
 * by write_local(); local bytes go through read_local() into `out_`, then out by flush_channel().
 * Credit ties the two together: a side reads its socket only as far as the peer has room. A HELLO
 * must come before other frames, and a lost boundary or broken rule drops the streams until the
 * next one.
 */
#include "vmhelper/channel/mux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace zvt::vmchannel {

namespace {

constexpr size_t kOutHigh = 512 * 1024;   // stop reading local streams above this
// A peer that sends requests without reading the answers is not read from above this.
constexpr size_t kOutMax = 4 * 1024 * 1024;
// A quarter of the window: credit goes back in batches, well before the sender has used up its 256
// KiB.
constexpr uint32_t kCreditBatch = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// The steady clock keeps the hello and retry timers right when the wall clock is changed.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Mux::Mux(base::Fd channel, Options opts) : ch_(std::move(channel)), opts_(std::move(opts)) {
  wake_ = base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  nonblocking(ch_.get());
  next_id_ = opts_.side == Side::Host ? 1 : 2;
}

// The write to the eventfd ends a poll that could otherwise sleep for up to a second. The join
// comes before the members the thread uses are destroyed.
Mux::~Mux() {
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void Mux::start() { thread_ = std::thread([this] { loop(); }); }

void Mux::open(uint32_t port, base::Fd local, std::function<void(bool)> done) {
  if (!ready_) return done(false);
  // std::function needs a copyable callable; the shared pointer lets the command own the
  // descriptor and still be copied.
  auto fd = std::make_shared<base::Fd>(std::move(local));
  {
    std::lock_guard l(mu_);
    commands_.push_back([this, port, fd, done = std::move(done)]() mutable {
      size_t mine_open = 0;
      for (auto& [id, s] : streams_)
        if (mine(id)) ++mine_open;
      // Checked again here because the channel may have been reset between queueing and running
      // the command.
      if (!ready_ || mine_open >= kMaxStreams) return done(false);
      // Steps of two keep the side's parity. On overflow the host goes from 4294967295 to 1; the
      // guest reaches 0, which stands for the channel itself, and moves on to 2.
      uint32_t id = next_id_;
      while (streams_.count(id) || id == 0) id += 2;
      next_id_ = id + 2;
      Stream& s = streams_[id];
      s.fd = std::move(*fd);
      nonblocking(s.fd.get());
      s.opening = true;
      s.done = std::move(done);
      count_ = streams_.size();
      send(encode_u32(Type::Open, id, port));
    });
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Mux::run_commands() {
  // The commands run after the lock is released, so a `done` callback may call open() again
  // without a deadlock on mu_.
  std::vector<std::function<void()>> cmds;
  {
    std::lock_guard l(mu_);
    cmds.swap(commands_);
  }
  for (auto& c : cmds) c();
}

void Mux::send_hello() {
  // Unanswered greetings do not pile up while nobody reads the port.
  if (out_.size() > 4096) out_.clear();
  // A new number for each greeting: handle() becomes ready on the guest side only for the answer
  // to the latest one.
  send(hello(++hello_seq_));
}

void Mux::say_hello_back(uint32_t seq) { send(hello(seq)); }

void Mux::loop() {
  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  while (!stop_) {
    int64_t now = now_ms();
    if (opts_.side == Side::Guest && !ready_ && channel_up_ && now >= next_hello_ms_) {
      send_hello();
      next_hello_ms_ = now + opts_.hello_every_ms;
    }
    if (!channel_up_ && opts_.side == Side::Guest && now >= retry_ms_) channel_up_ = true;
    fds.clear();
    ids.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    if (channel_up_) {
      // Even with no events asked for, poll still reports a hang-up or error, so a closed channel
      // is noticed while reading is paused.
      short ev = out_.size() < kOutMax ? POLLIN : 0;
      if (!out_.empty()) ev |= POLLOUT;
      fds.push_back({ch_.get(), ev, 0});
    }
    for (auto& [id, s] : streams_) {
      short ev = 0;
      if (!s.opening && !s.local_eof && s.send_credit > 0 && out_.size() < kOutHigh) ev |= POLLIN;
      if (!s.in.empty()) ev |= POLLOUT;
      // A descriptor with nothing to wait for is left out, since poll would report its hang-up
      // again and again and the loop would spin.
      if (!ev) continue;
      fds.push_back({s.fd.get(), ev, 0});
      ids.push_back(id);
    }
    int timeout = 1000;
    if (opts_.side == Side::Guest && !ready_) timeout = int(std::max<int64_t>(1, next_hello_ms_ - now));
    if (!channel_up_) timeout = int(std::max<int64_t>(1, retry_ms_ - now));
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    // A timeout or a signal goes back to the top, where stop_ and the timers are looked at.
    if (r <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wake_.get(), &v, sizeof v);
    }
    run_commands();
    size_t first = 1;
    if (channel_up_) {
      // Set before read_channel(), which may clear channel_up_: the stream entries start at the
      // index used when `fds` was filled.
      first = 2;
      if (fds[1].revents & POLLOUT) flush_channel();
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_channel();
    }
    for (size_t i = first; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = streams_.find(ids[i - first]);
      // The commands and channel frames handled above may have removed this stream or put another
      // under its id, so both id and descriptor must still match.
      if (it == streams_.end() || it->second.fd.get() != fds[i].fd) continue;
      uint32_t id = it->first;
      if (fds[i].revents & POLLOUT) write_local(id, it->second);
      // Looked up again because write_local() may have removed the stream.
      it = streams_.find(id);
      if (it != streams_.end() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_local(id, it->second);
    }
    // Sends what this round queued without waiting for another poll.
    flush_channel();
    count_ = streams_.size();
  }
}

void Mux::flush_channel() {
  while (!out_.empty() && channel_up_) {
    ssize_t n = ::send(ch_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
    // A virtio-serial port is not a socket, so send() fails with ENOTSOCK and write() takes over.
    // On sockets, MSG_NOSIGNAL turns a SIGPIPE into an error.
    if (n < 0 && errno == ENOTSOCK) n = ::write(ch_.get(), out_.data(), out_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out_.erase(0, size_t(n));
  }
}

void Mux::read_channel() {
  char buf[kReadChunk];
  ssize_t n = ::read(ch_.get(), buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    // The other end went away: its streams with it.
    drop_all();
    ready_ = false;
    synced_ = false;
    inbuf_.clear();
    out_.clear();
    channel_up_ = false;
    retry_ms_ = now_ms() + 500;
    return;
  }
  inbuf_.append(buf, size_t(n));
  for (;;) {
    if (!synced_) {
      size_t keep = 0;
      auto at = find_hello(inbuf_, &keep);
      // With no whole HELLO, the last `keep` bytes stay, as the next read may complete them.
      size_t skip = at ? *at : inbuf_.size() - keep;
      if (skip > 0 && opts_.log)
        opts_.log("ports: skipped " + std::to_string(skip) + " bytes on the guest channel that are not frames");
      inbuf_.erase(0, skip);
      if (!at) return;
      synced_ = true;
    }
    Parsed p = parse(inbuf_);
    // The partial frame stays in inbuf_ until more bytes arrive.
    if (p.kind == Parsed::Need) return;
    if (p.kind == Parsed::Bad || !handle(p.frame)) {
      reset_channel(p.kind == Parsed::Bad ? p.why : bad_);
      continue;
    }
    inbuf_.erase(0, p.used);
  }
}

void Mux::reset_channel(const std::string& why) {
  if (opts_.log) opts_.log("ports: the guest channel sent " + why + "; reset the channel");
  drop_all();
  ready_ = false;
  synced_ = false;
  // Bytes before the next HELLO are skipped; the guest is told to greet again.
  inbuf_.erase(0, 1);
  if (opts_.side == Side::Host) send(encode(Type::Reset, 0));
  next_hello_ms_ = 0;
}

void Mux::drop_all() {
  // The map is emptied before the callbacks run, so they see no half-removed streams; the
  // descriptors live until `all` goes out of scope.
  auto all = std::move(streams_);
  streams_.clear();
  count_ = 0;
  for (auto& [id, s] : all)
    if (s.opening && s.done) s.done(false);
}

// Destroys the Stream, so a reference to it is dead afterwards; read_local() and write_local()
// return right after calling this.
void Mux::remove(uint32_t id, bool send_reset) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (send_reset) send(encode(Type::Reset, id));
  streams_.erase(it);
}

// The first switch takes the frames that open or answer a stream; the second needs a stream that
// is already open. A false return makes read_channel() reset the whole channel, while a refused
// OPEN costs just that stream.
bool Mux::handle(const Frame& f) {
  auto bad = [&](std::string why) {
    bad_ = std::move(why);
    return false;
  };
  if (f.type == Type::Hello) {
    drop_all();
    if (opts_.side == Side::Host) {
      say_hello_back(hello_seq(f));
    } else if (hello_seq(f) != hello_seq_) {
      return true;  // an answer to an older greeting
    }
    ready_ = true;
    if (opts_.hello) opts_.hello();
    return true;
  }
  if (!ready_) return bad("a frame before its HELLO");
  if (f.stream == 0) {
    if (f.type == Type::Reset && opts_.side == Side::Guest) {
      drop_all();
      ready_ = false;
      synced_ = false;
      next_hello_ms_ = 0;
      return true;
    }
    return bad("a frame for stream 0");
  }
  auto it = streams_.find(f.stream);
  switch (f.type) {
    case Type::Open: {
      if (mine(f.stream)) return bad("an OPEN of a stream it does not own");
      if (it != streams_.end()) return bad("an OPEN of a stream already open");
      size_t theirs = 0;
      for (auto& [id, s] : streams_)
        if (!mine(id)) ++theirs;
      std::optional<base::Fd> fd;
      if (theirs < kMaxStreams && opts_.accept) fd = opts_.accept(get_u32(f.payload));
      if (!fd || !fd->valid()) {
        send(encode(Type::Refused, f.stream));
        return true;
      }
      Stream& s = streams_[f.stream];
      s.fd = std::move(*fd);
      nonblocking(s.fd.get());
      send(encode(Type::Opened, f.stream));
      return true;
    }
    case Type::Opened:
    case Type::Refused: {
      if (it == streams_.end() || !mine(f.stream) || !it->second.opening)
        return bad("an answer for no stream being opened");
      // Moved out first, because erasing the stream would destroy the callback.
      auto done = std::move(it->second.done);
      if (f.type == Type::Refused) {
        streams_.erase(it);
        if (done) done(false);
      } else {
        it->second.opening = false;
        if (done) done(true);
      }
      return true;
    }
    default:
      break;
  }
  // Frames for a stream this side has just reset may still be on the way.
  if (it == streams_.end()) return true;
  Stream& s = it->second;
  if (s.opening) return bad("a frame for a stream not yet open");
  switch (f.type) {
    case Type::Data:
      if (s.peer_eof) return bad("DATA after EOF");
      if (f.payload.size() > s.recv_room) return bad("DATA beyond its credit");
      s.recv_room -= uint32_t(f.payload.size());
      s.in += f.payload;
      write_local(f.stream, s);
      return true;
    case Type::Credit: {
      uint32_t n = get_u32(f.payload);
      // Written as a subtraction so that a huge `n` cannot overflow. On a stream that has sent
      // nothing, 262144 - 262144 leaves 0, so even a CREDIT of 1 is bad.
      if (n > kWindow - s.send_credit) return bad("CREDIT beyond the window");
      s.send_credit += n;
      return true;
    }
    case Type::Eof:
      if (s.peer_eof) return bad("a second EOF");
      s.peer_eof = true;
      write_local(f.stream, s);
      return true;
    case Type::Reset:
      streams_.erase(it);
      return true;
    default:
      return bad("an unexpected frame");
  }
}

void Mux::read_local(uint32_t id, Stream& s) {
  if (s.opening || s.local_eof || s.send_credit == 0) {
    // Hang-up with nothing to read for now: wait until the peer lets us read.
    return;
  }
  char buf[kMaxPayload];
  // Keeps the payload within both the frame limit and the peer's credit.
  size_t want = std::min<size_t>(sizeof buf, s.send_credit);
  ssize_t n = ::read(s.fd.get(), buf, want);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) return remove(id, true);
  if (n == 0) {
    s.local_eof = true;
    send(encode(Type::Eof, id));
    if (s.shut_wr) remove(id, false);
    return;
  }
  s.send_credit -= uint32_t(n);
  send(encode(Type::Data, id, std::string_view(buf, size_t(n))));
}

void Mux::write_local(uint32_t id, Stream& s) {
  while (!s.in.empty()) {
    ssize_t n = ::send(s.fd.get(), s.in.data(), s.in.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return remove(id, true);
    s.in.erase(0, size_t(n));
    s.delivered += uint32_t(n);
  }
  // recv_room, the bytes in `in` and `delivered` add up to kWindow, which bounds `in`. If 100000
  // bytes wait and the socket takes 70000, a CREDIT of 70000 goes out; had it taken 40000, the
  // credit would wait for more.
  if (s.delivered >= kCreditBatch || (s.in.empty() && s.delivered > 0)) {
    send(encode_u32(Type::Credit, id, s.delivered));
    s.recv_room += s.delivered;
    s.delivered = 0;
  }
  // The peer's EOF is passed on only after its last bytes are written. The stream goes away once
  // both directions have ended.
  if (s.in.empty() && s.peer_eof && !s.shut_wr) {
    ::shutdown(s.fd.get(), SHUT_WR);
    s.shut_wr = true;
    if (s.local_eof) remove(id, false);
  }
}

}  // namespace zvt::vmchannel
