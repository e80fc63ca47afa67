// The relay's inside, shared by its files: the records of one relay and of its live
// connections, and the readings of a request head that serving needs.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/fdwatch.hpp"
#include "base/timer.hpp"
#include "server/egress/beast_stream.hpp"
#include "server/egress/relay.hpp"

namespace zvt::egress {

using SysClock = std::chrono::system_clock;

inline constexpr size_t kCopyBuf = 32 * 1024;

inline int64_t ns(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Request heads (relay_head.cpp).
bool hop_by_hop(std::string_view name);
// The names listed in Connection headers, lower-cased.
std::set<std::string> connection_tokens(const Headers& hs);
std::string plain_response(int code, std::string_view reason, std::string_view body, bool close);
bool token_ok(const Headers& hs, const std::string& token);
// After the credentials: what kind of request this is, by its method and target.
RelayHead classify(bool connect, const std::string& target);
Headers header_list(const boost::beast::http::request<boost::beast::http::buffer_body>& req);
void limit(boost::beast::http::request_parser<boost::beast::http::buffer_body>& p);

struct Live {
  uint64_t gen = 0;
  std::atomic<int64_t> last{0};
  std::function<void()> close;
};

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  RelayOptions o;
  int ln = -1;
  int port = 0;
  std::string token;
  unsigned uid = getuid();

  mutable std::mutex mu;
  std::optional<Upstream> up;
  uint64_t gen = 0;
  std::map<uint64_t, SysClock::time_point> staleAt;
  std::set<std::shared_ptr<Live>> lives;
  std::shared_ptr<HttpTransport> tr;
  bool closed = false;
  bool janitor = false;
  std::function<bool(int)> localOK;
  SysClock::time_point lastOK{}, lastErr{};
  const base::ErrorId* errKind = nullptr;
  std::string errText;
  int fails = 0;
  std::set<Stream*> clients;  // every accepted connection, closed by Close
  // Accepted, nothing read yet. Each waits at most the head's time-out, as a served one would:
  // otherwise idle connections that never send would fill the waiting places for good.
  struct Waiting {
    base::Watched watch;
    uint64_t serial = 0;
    std::shared_ptr<base::Timer> expiry;
  };
  std::map<int, Waiting> waiting;
  uint64_t waitSerial = 0;
  size_t serving = 0, unproven = 0;      // connections a worker holds; of them, not yet past the token
  // The unproven ones by age: null until its worker has made the stream. One put out to make
  // room leaves this list and the count at once; its worker ends when its read fails.
  std::map<uint64_t, Stream*> unprovenConns;
  uint64_t unprovenSerial = 0;
  std::condition_variable_any wake;

  std::atomic<uint64_t> upBytes{0}, downBytes{0};
  std::thread acceptor;
  base::CancelFunc cancel_all;
  base::Context ctx = base::Context::Background();

  SysClock::time_point now() const { return o.now ? o.now() : SysClock::now(); }
  void touch(Live& l) const { l.last.store(ns(now())); }
  std::chrono::nanoseconds idle(const Live& l) const { return std::chrono::nanoseconds(ns(now()) - l.last.load()); }

  void accept_loop();
  void ready(int fd);
  void expire(int fd, uint64_t serial);
  void serve(int fd, uint64_t id);
  void settle(uint64_t id);
  bool serve_one(StreamPtr& client, bool first, bool& proven, uint64_t id);
  bool authorized(const Headers& hs) const;
  bool localAllowed(std::string_view host_port, bool has_port) const;
  base::Result<StreamPtr> dial(const base::Context& c, const std::string& target, uint64_t& gen_out);
  void serveConnect(StreamPtr client, boost::beast::flat_buffer& buf, const std::string& target);
  bool serveForward(Stream& client, boost::beast::http::request_parser<boost::beast::http::buffer_body>& p, SyncStream<Stream>& rd,
                    boost::beast::flat_buffer& buf, const Headers& hs);
  void note(const base::Error* err);
  bool enter(const std::shared_ptr<Live>& l);
  void leave(const std::shared_ptr<Live>& l);
  void watchStaleLocked();
  bool sweepStale();
  void tunnel(StreamPtr a, StreamPtr b, std::shared_ptr<Live> l);
};

}  // namespace zvt::egress
