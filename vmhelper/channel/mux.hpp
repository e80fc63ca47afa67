// The guest port channel: many byte streams over one virtio-serial port. Each stream is
// carried by a local descriptor (a socket) whose bytes the multiplexer moves, so the ends
// see ordinary sockets with half-close. Host streams are odd, guest streams even; each
// direction of a stream has a window of credit, so no buffer grows past it. The peer is not
// trusted: a frame that breaks the rules resets the whole channel until the next HELLO.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_path.hpp"
#include "vmhelper/channel/frame.hpp"

namespace zvt::vmchannel {

enum class Side { Host, Guest };

struct Options {
  Side side = Side::Host;
  // A stream the peer opened to `port`: the descriptor that carries it here, or none to
  // refuse it. Runs on the multiplexer's thread.
  std::function<std::optional<base::Fd>(uint32_t port)> accept;
  // A problem with the channel (a bad frame); runs on the multiplexer's thread.
  std::function<void(const std::string&)> log;
  // The peer said HELLO: every earlier stream is gone.
  std::function<void()> hello;
  // Guest side: how often an unanswered HELLO is sent again.
  int hello_every_ms = 1000;
};

class Mux {
 public:
  Mux(base::Fd channel, Options opts);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Starts the thread.
  void start();
  // Opens a stream to the peer's `port`, carried by `local` (taken). `done(true)` once the
  // peer accepted it, false when refused or while the peer has not said HELLO; it runs on
  // the multiplexer's thread (or at once, in the caller's, when not ready).
  void open(uint32_t port, base::Fd local, std::function<void(bool)> done);
  // Whether the peer has said HELLO since the last reset.
  bool ready() const { return ready_.load(); }
  // Streams open now (for tests).
  size_t streams() const { return count_.load(); }

 private:
  struct Stream {
    base::Fd fd;
    bool opening = false;
    std::function<void(bool)> done;
    std::string in;                 // from the peer, not yet written to `fd`
    uint32_t send_credit = kWindow; // what we may still send
    uint32_t recv_room = kWindow;   // what the peer may still send
    uint32_t delivered = 0;         // written to `fd` and not yet credited back
    bool local_eof = false, peer_eof = false, shut_wr = false;
  };

  void loop();
  void read_channel();
  bool handle(const Frame& f);  // false: a bad frame (why in bad_)
  void reset_channel(const std::string& why);
  void drop_all();
  void remove(uint32_t id, bool send_reset);
  void read_local(uint32_t id, Stream& s);
  void write_local(uint32_t id, Stream& s);
  void send(std::string frame) { out_ += frame; }
  void flush_channel();
  void run_commands();
  void send_hello();
  void say_hello_back(uint32_t seq);
  bool mine(uint32_t id) const { return (id % 2 == 1) == (opts_.side == Side::Host); }

  base::Fd ch_;
  base::Fd wake_;
  Options opts_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<size_t> count_{0};

  std::mutex mu_;
  std::vector<std::function<void()>> commands_;

  // Thread-only state.
  std::map<uint32_t, Stream> streams_;
  std::string inbuf_, out_;
  bool synced_ = false;
  bool channel_up_ = true;
  uint32_t next_id_ = 0;
  uint32_t hello_seq_ = 0;
  std::string bad_;
  int64_t next_hello_ms_ = 0;
  int64_t retry_ms_ = 0;
};

}  // namespace zvt::vmchannel
