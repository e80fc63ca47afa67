// Connections through a node: the core's SOCKS5 inbound with the first byte watched, so that
// a connection the node refuses is explained from the core's log.
#include <thread>

#include <fmt/format.h>

#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

namespace {

const DialError kVPN{&ErrUnreachable, "the connection to the node went through a VPN on this computer"};

// Passes calls through to the SOCKS5 stream while counting as one active use of the process, from
// dialNode() until the first close(). The hook is called once at most: with null when the first
// byte arrives, or with the reason when a read ends or fails before it.
class nodeConn final : public Stream {
 public:
  nodeConn(StreamPtr inner, ProcPtr p, Clock::time_point since, const xrayOptions& o)
      : inner_(std::move(inner)),
        p_(std::move(p)),
        since_(since),
        tries_(o.first_byte_tries),
        wait_(o.first_byte_wait),
        now_(o.now) {}
  ~nodeConn() override { close(); }

  // Has to be set before the read that brings the first data: success is reported at that moment
  // only.
  bool on_first_byte(std::function<void(const Error*)> hook) override {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
    return true;
  }

  Result<size_t> read(char* b, size_t n) override {
    auto r = inner_->read(b, n);
    if (r && *r > 0) {
      bool first = false;
      {
        std::lock_guard lk(mu_);
        first = !got_;
        got_ = true;
      }
      if (first) report(nullptr);
    } else if (n > 0) {
      bool look;
      {
        std::lock_guard lk(mu_);
        look = !got_ && !closed_ && hook_ && !done_;
      }
      if (look) {
        std::optional<DialError> why;
        // The core may log its reason after the stream has ended, so the log is asked up to tries_
        // times. With 5 tries and a wait of 20 ms, a silent log holds this read back for 100 ms.
        for (int i = 0; i < tries_ && !why; ++i) {
          why = p_->logs->failure(since_);
          if (!why) std::this_thread::sleep_for(wait_);
        }
        DialError d = why ? (p_->tunneled.load() ? kVPN : *why) : DialError{&ErrRefused, "the node closed the connection"};
        Error e = d.error();
        report(&e);
      }
    }
    return r;
  }

  base::Status write(std::string_view b) override { return inner_->write(b); }
  base::Status wait_readable() override { return inner_->wait_readable(); }
  bool readable_now() override { return inner_->readable_now(); }
  bool can_close_write() const override { return inner_->can_close_write(); }
  base::Status close_write() override { return closeWrite(*inner_); }
  void close() override {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !closed_;
      closed_ = true;
    }
    // Once only, since the destructor closes again: a second decrement would make a busy process
    // look idle. The touch starts its idle time at the close.
    if (first) {
      p_->active.fetch_sub(1);
      p_->touch(now_ ? now_() : Clock::now());
    }
    inner_->close();
  }
  void set_deadline(std::optional<Clock::time_point> at) override { inner_->set_deadline(at); }
  std::string local_addr() const override { return inner_->local_addr(); }
  std::string remote_addr() const override { return inner_->remote_addr(); }

 private:
  void report(const Error* e) {
    std::function<void(const Error*)> h;
    {
      std::lock_guard lk(mu_);
      if (!hook_ || done_) return;
      done_ = true;
      h = hook_;
    }
    // Called without mu_, so the hook may itself call close() or on_first_byte().
    h(e);
  }

  StreamPtr inner_;
  ProcPtr p_;
  Clock::time_point since_;
  int tries_;
  Clock::duration wait_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  bool got_ = false, done_ = false, closed_ = false;
  std::function<void(const Error*)> hook_;
};

}  // namespace

base::Error xrayPool::NodeFailure(Clock::time_point since, const base::Error& err, const Node& node) {
  std::string nkey = nodeKey(node);
  ProcPtr best;
  {
    std::lock_guard lk(mu_);
    // One node can have several processes, one for each bind address; the one used last speaks for
    // it.
    for (auto& [k, p] : procs_)
      if (p->nkey == nkey && (!best || p->last.load() > best->last.load())) best = p;
  }
  if (!best) return err;
  if (best->tunneled.load()) return kVPN.error();
  if (auto d = best->logs->failure(since)) return d->error();
  return err;
}

Result<StreamPtr> xrayPool::dialNode(const base::Context& ctx, std::string_view addr, const Node& node) {
  auto p = ensure(ctx, false, node);
  if (!p) {
    if (DialError::from(p.error())) return base::Fail(p.error());
    return Fail(DialError{&ErrUnreachable, nodeErrDetail(p.error())});
  }
  ProcPtr proc = *p;
  // Counted before the dial, so that neither trimLocked() nor the janitor stops the core while it
  // connects. On failure no nodeConn exists to take the count back, hence the decrement below.
  proc->active.fetch_add(1);
  Clock::time_point since = now();
  proc->touch(since);
  auto s = proc->socks.Dial(ctx, addr);
  if (!s) {
    proc->active.fetch_sub(1);
    return Fail(DialError{&ErrUnreachable, "the component for nodes is not answering"});
  }
  return StreamPtr(std::make_unique<nodeConn>(std::move(*s), proc, since, o_));
}

}  // namespace zvt::egress
