// One turn on a window's process: a process found or started for it, the prompt written,
// the turn's lines fed to it by the reading step that reads them, and the process's books
// kept when it ends. No thread waits for a running turn.
#include "server/executor/claude_persistent.hpp"

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/executor/claude_config.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/claude_persistent_proc.hpp"

namespace zvt::executor {

using stream::close_proc;
using stream::unix_ms;

namespace {

// A message id in UUID form; it only has to be unique among this server's messages.
std::string new_uuid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = gen();
    b = gen();
  }
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uint32_t(a >> 32), uint32_t((a >> 16) & 0xffff),
                     uint32_t(a & 0xffff), uint32_t(b >> 48), b & 0xffffffffffffULL);
}

}  // namespace

RunResult StreamClaude::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  // One-off answers and reviews never touch the window's conversation process.
  if (req.OneShot || req.Review || req.WindowID.empty()) return Claude::Run(ctx, req, out);
  return WaitForTurn(*this, ctx, req, out);
}

void StreamClaude::Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  if (req.OneShot || req.Review || req.WindowID.empty()) {
    // These run in a process of their own that is read on the turn's thread; without one
    // to be had the turn is refused.
    auto d = std::make_shared<DoneFunc>(std::move(done));
    {
      std::lock_guard lock(helpers_mu_);
      ++helpers_;
    }
    if (base::try_go([this, ctx, req, out = std::move(out), d] {
          (*d)(Claude::Run(ctx, req, out));
          *d = nullptr;
          std::lock_guard lock(helpers_mu_);
          if (--helpers_ == 0) helpers_cv_.notify_all();
        }))
      return;
    {
      std::lock_guard lock(helpers_mu_);
      if (--helpers_ == 0) helpers_cv_.notify_all();
    }
    (*d)({Result{}, base::Error("no thread could be started")});
    return;
  }
  if (!SafeWindowID(req.WindowID)) {
    done({Result{}, base::Error(fmt::format("window id {} cannot be handed to the engine", base::quote(req.WindowID)))});
    return;
  }
  if (ctx.done()) {
    done({Result{}, ctx.err()});
    return;
  }
  auto t = std::make_shared<Turn>(ctx);
  t->req = req;
  t->out = std::move(out);
  t->done = std::move(done);
  placeTurn(t);
}

void StreamClaude::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(helpers_mu_);
    ++helpers_;
  }
  // Never dropped: without a thread to be had it waits for one.
  base::go([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before the driver may
    std::lock_guard lock(helpers_mu_);
    if (--helpers_ == 0) helpers_cv_.notify_all();
  });
}

void StreamClaude::refuseTurn(const std::shared_ptr<Turn>& t, base::Error err) {
  t->on_cancel.reset();
  auto done = std::move(t->done);
  done({Result{}, std::move(err)});
}

void StreamClaude::placeTurn(const std::shared_ptr<Turn>& t) {
  auto acquired = acquire(t->ctx, t->req);
  if (!acquired) {
    refuseTurn(t, acquired.error());
    return;
  }
  t->p = *acquired;
  Proc& p = *t->p;
  {
    std::lock_guard lock(p.mu);
    t->reused = p.turns_done > 0;
  }
  // Runs at once when the context has already ended. Made in place (the handle does not move).
  t->on_cancel.reset(new base::Context::Callback(
      t->ctx.on_done([this, weak = std::weak_ptr<Turn>(t)] { cancelTurn(weak); })));
  std::optional<base::Error> refused;
  {
    std::lock_guard lock(p.mu);
    if (t->cancelled) {
      refused = t->ctx.err();
    } else if (p.own_run) {
      refused = base::Error("a turn is already running in this window");
    } else {
      p.own_run = true;
      t->stage = Turn::kPlacing;
    }
    if (refused) t->over = true;
  }
  if (refused) {
    refuseTurn(t, std::move(*refused));
    return;
  }
  beginTurn(t);
}

void StreamClaude::beginTurn(const std::shared_ptr<Turn>& t) {
  Proc& p = *t->p;
  Request seeded = t->req;
  std::string init_line;
  {
    std::lock_guard lock(p.mu);
    init_line = p.init_line;
    // The process knows its live tasks better than the seed.
    if (p.bg_reported) {
      seeded.BgSeed = p.bg;
      seeded.BgSeedLive = true;
    }
  }
  TurnSink sink;
  sink.out = t->out;
  sink.usage = t->req.OnUsage;
  sink.agent = t->req.OnAgent;
  if (OnRateLimit) {
    std::string wid = t->req.WindowID;
    sink.rate_limit = [this, wid](const std::vector<RateLimitWindow>& w) { OnRateLimit(wid, w); };
  }
  // Fed here before the turn is attached, then only by the reading steps.
  t->reader.emplace(seeded, std::move(sink), unix_ms);
  if (!init_line.empty()) (void)t->reader->line(init_line);

  bool dead = false;
  bool cancelled = false;
  {
    std::lock_guard lock(p.mu);
    if (t->cancelled) {
      cancelled = true;
      t->over = true;
      t->stage = Turn::kNew;
      p.own_run = false;
    } else if (p.idle && !p.dead) {
      // A turn the engine started by itself finishes first; our message would only wait in
      // its queue. Its end starts this one again.
      t->stage = Turn::kParked;
      p.waiting = t;
      return;
    } else {
      t->stage = Turn::kAttached;
      p.turn = t;
      dead = p.dead;
      p.own = !p.dead;
      p.own_result = false;
      p.interrupting = false;
      p.prompt_sent = false;
      p.followups.clear();
      p.turn_lost.clear();
    }
  }
  if (cancelled) {
    refuseTurn(t, t->ctx.err());
    return;
  }

  std::optional<base::Error> fault;
  if (auto st = p.write(userEnvelope(t->req.Prompt, new_uuid())); !st) fault = st.error().wrap("write prompt");
  if (!fault && !dead) {
    std::lock_guard lock(p.mu);
    if (p.turn == t) p.prompt_sent = true;
    return;  // the reading steps take it from here
  }
  {
    std::lock_guard lock(p.mu);
    if (t->over) return;  // claimed meanwhile by a cancel or the end of the output
    t->over = true;
    t->why = fault ? Turn::kFault : Turn::kEof;
    t->fault = std::move(fault);
  }
  closeTurn(t);
}

// Lines, markers and finishes come from a reading step (holding the step's lock); the end
// of the output from the end of the reading.
void StreamClaude::deliver(Proc& p, const std::shared_ptr<Turn>& t, Proc::Item item) {
  if (item.kind == Proc::Item::End) {
    {
      std::lock_guard lock(p.mu);
      if (t->over) return;
      t->over = true;
      t->why = Turn::kEof;
    }
    // The close waits for the process; not on a shared reader.
    spawn([this, t] { closeTurn(t); });
    return;
  }
  {
    std::lock_guard lock(p.mu);
    if (t->over) return;  // cancelled: its end reports once the reading has stopped
  }
  if (item.kind == Proc::Item::Marker) {
    if (t->out) t->out(FollowUpMarker(item.text));
    return;
  }
  if (item.kind == Proc::Item::Line) {
    ++t->lines;
    (void)t->reader->line(*item.line);
    t->output_tokens += item.output_tokens;
    t->duration_ms += item.duration_ms;
    if (!item.last) return;
  }
  {
    std::lock_guard lock(p.mu);
    if (t->over) return;
    t->over = true;
    t->why = Turn::kResult;
  }
  // The books are kept before the step reads on; the report goes out once it has ended.
  settleTurn(*t);
  p.rd.after.push_back([this, t] { reportTurn(t, false); });
}

void StreamClaude::cancelTurn(const std::weak_ptr<Turn>& weak) {
  auto t = weak.lock();
  if (!t) return;
  Proc& p = *t->p;
  enum { Nothing, Unpark, Close } then = Nothing;
  std::shared_ptr<Turn> parked;  // let go without the lock
  {
    std::lock_guard lock(p.mu);
    t->cancelled = true;  // a turn being placed sees it there
    if (t->over) return;
    if (t->stage == Turn::kParked) {
      t->over = true;
      t->stage = Turn::kNew;
      parked = std::move(p.waiting);
      p.own_run = false;
      then = Unpark;
    } else if (t->stage == Turn::kAttached) {
      t->over = true;
      t->why = Turn::kCancelled;
      then = Close;
    }
  }
  // The canceller may hold locks of its own that done takes: the end goes to a thread.
  if (then == Unpark) spawn([this, t] { refuseTurn(t, t->ctx.err()); });
  if (then == Close) spawn([this, t] { closeTurn(t); });
}

void StreamClaude::closeTurn(const std::shared_ptr<Turn>& t) {
  Proc& p = *t->p;
  // A stopped turn, or a process that cannot go on: the window starts afresh next time.
  // Either way the reading is over before the end is reported, so no output comes after it.
  if (auto mine = take(t->req.WindowID, &p))
    close_proc(*mine, false);
  else
    stream::stop_reading(p);
  settleTurn(*t);
  reportTurn(t, true);
}

void StreamClaude::settleTurn(Turn& t) {
  Proc& p = *t.p;
  RunResult& rr = t.rr;
  rr.result = t.reader->result();
  const bool result_read = t.reader->done();
  if (result_read) {
    // A turn that took follow-ups in has one result per message; their output adds up.
    rr.result.OutputTokens = std::max(rr.result.OutputTokens, t.output_tokens);
    rr.result.DurationMs = std::max(rr.result.DurationMs, t.duration_ms);
  }
  std::shared_ptr<Turn> self;  // let go without the lock
  std::lock_guard lock(p.mu);
  p.own = false;
  p.own_result = false;
  p.own_run = false;
  if (p.turn.get() == &t) self = std::move(p.turn);
  t.interrupted = p.interrupting;
  p.interrupting = false;
  p.endTurn();
  t.lost.swap(p.turn_lost);
  if (result_read) {
    double total = rr.result.CostUSD;
    rr.result.CostUSD = total >= p.cost_total ? total - p.cost_total : total;
    p.cost_total = total;
  }
  if (!rr.result.SessionID.empty()) p.session = rr.result.SessionID;
  if (result_read) ++p.turns_done;
  t.err_tail = p.err_tail;
  p.cv.notify_all();
  // self goes after the lock (declared before it).
}

void StreamClaude::reportTurn(const std::shared_ptr<Turn>& t, bool closed) {
  Proc& p = *t->p;
  // Messages the engine has not read would otherwise run as turns of their own later.
  if (!closed)
    for (auto& id : t->lost)
      (void)p.control("cancel_async_message", [&](base::JsonWriter& w) { w.field("message_uuid", id); });
  const bool cancelled = t->why == Turn::kCancelled;
  const bool eof = t->why == Turn::kEof;
  const bool fault = t->why == Turn::kFault;
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
  }
  if (t->reused && !t->retried && !closing && !cancelled && !t->interrupted && t->lines == 0 && t->lost.empty() &&
      (eof || fault) && !t->ctx.done()) {
    // The kept process ended just after its last turn, before its end was seen; the message
    // never reached it, so it goes to a fresh process instead of failing.
    base::logf("stream: window {} — the kept process had ended; starting a new one for this turn", t->req.WindowID);
    t->on_cancel.reset();
    auto next = std::make_shared<Turn>(t->ctx);
    next->req = std::move(t->req);
    next->out = std::move(t->out);
    next->done = std::move(t->done);
    next->retried = true;
    placeTurn(next);
    return;
  }
  if (OnFollowUp)
    for (auto& id : t->lost) OnFollowUp(t->req.WindowID, id, "lost");

  RunResult rr = std::move(t->rr);
  if (cancelled) {
    rr.err = t->ctx.err();
  } else if (fault) {
    rr.err = t->fault;
  } else if (eof && !t->reader->done()) {
    if (t->interrupted) {
      rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
    } else {
      std::string msg = "claude ended without a result";
      std::string tail = ErrorTail(t->err_tail);
      if (!tail.empty()) msg += ": " + tail;
      rr.err = base::Error(msg);
    }
  } else if (t->interrupted) {
    rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
  } else {
    rr.err = t->reader->error();
  }
  t->on_cancel.reset();  // waits for a cancel running elsewhere
  auto done = std::move(t->done);
  done(std::move(rr));
}

}  // namespace zvt::executor
