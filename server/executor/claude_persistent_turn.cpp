// One turn on a window's process: the prompt written, the turn's lines read from the
// queue the reader fills, and the process's books kept when it ends.
#include "server/executor/claude_persistent.hpp"

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "base/strings.hpp"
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
  RunResult rr;
  if (!SafeWindowID(req.WindowID)) {
    rr.err = base::Error(fmt::format("window id {} cannot be handed to the engine", base::quote(req.WindowID)));
    return rr;
  }
  if (ctx.done()) {
    rr.err = ctx.err();
    return rr;
  }
  bool stale = false;
  rr = runOn(ctx, req, out, &stale);
  if (!stale) return rr;
  // The kept process ended just after its last turn, before its end was seen; the message
  // never reached it, so it goes to a fresh process instead of failing.
  base::logf("stream: window {} — the kept process had ended; starting a new one for this turn", req.WindowID);
  return runOn(ctx, req, out, &stale);
}

RunResult StreamClaude::runOn(const base::Context& ctx, const Request& req, const OutputFunc& out, bool* stale) {
  RunResult rr;
  *stale = false;
  auto acquired = acquire(ctx, req);
  if (!acquired) {
    rr.err = acquired.error();
    return rr;
  }
  std::shared_ptr<Proc> p = *acquired;
  bool reused = false;
  {
    std::lock_guard lock(p->mu);
    reused = p->turns_done > 0;
  }
  auto wake = ctx.on_done([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });

  std::string init_line;
  {
    std::unique_lock lock(p->mu);
    // A turn the engine started by itself finishes first; our message would only wait in
    // its queue.
    p->cv.wait(lock, [&] { return !p->idle || p->dead || ctx.done(); });
    if (ctx.done()) {
      rr.err = ctx.err();
      return rr;
    }
    if (p->own_run) {
      rr.err = base::Error("a turn is already running in this window");
      return rr;
    }
    p->own_run = true;
    p->own = !p->dead;
    p->own_result = false;
    p->queue.clear();
    if (p->dead) p->queue.push_back({Proc::Item::End, {}});
    p->interrupting = false;
    p->followups.clear();
    p->turn_lost.clear();
    init_line = p->init_line;
  }

  TurnSink sink;
  sink.out = out;
  sink.usage = req.OnUsage;
  sink.agent = req.OnAgent;
  if (OnRateLimit) {
    std::string wid = req.WindowID;
    sink.rate_limit = [this, wid](const std::vector<RateLimitWindow>& w) { OnRateLimit(wid, w); };
  }
  Request seeded = req;
  {
    std::lock_guard lock(p->mu);
    // The process knows its live tasks better than the seed.
    if (p->bg_reported) {
      seeded.BgSeed = p->bg;
      seeded.BgSeedLive = true;
    }
  }
  TurnReader reader(seeded, std::move(sink), unix_ms);
  if (!init_line.empty()) (void)reader.line(init_line);

  std::optional<base::Error> fault;
  if (auto st = p->write(userEnvelope(req.Prompt, new_uuid())); !st) fault = st.error().wrap("write prompt");

  bool ended = false;      // the output ended before the turn's result
  bool cancelled = false;  // the context ended first
  bool eof = false;        // the output ended
  size_t lines = 0;        // lines of this turn read from the engine
  int64_t output_tokens = 0, duration_ms = 0;  // over the results of the turn
  while (!fault) {
    Proc::Item item;
    {
      std::unique_lock lock(p->mu);
      p->cv.wait(lock, [&] { return !p->queue.empty() || ctx.done(); });
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      item = std::move(p->queue.front());
      p->queue.pop_front();
    }
    if (item.kind == Proc::Item::End) {
      eof = true;
      ended = !reader.done();
      break;
    }
    if (item.kind == Proc::Item::Finish) break;
    if (item.kind == Proc::Item::Marker) {
      if (out) out(FollowUpMarker(item.text));
      continue;
    }
    ++lines;
    (void)reader.line(item.text);
    output_tokens += item.output_tokens;
    duration_ms += item.duration_ms;
    if (item.last) break;
  }

  std::vector<std::string> lost;
  bool interrupted = false;
  std::string err_tail;
  rr.result = reader.result();
  if (reader.done()) {
    // A turn that took follow-ups in has one result per message; their output adds up.
    rr.result.OutputTokens = std::max(rr.result.OutputTokens, output_tokens);
    rr.result.DurationMs = std::max(rr.result.DurationMs, duration_ms);
  }
  {
    std::lock_guard lock(p->mu);
    p->own = false;
    p->own_result = false;
    p->own_run = false;
    p->queue.clear();
    interrupted = p->interrupting;
    p->interrupting = false;
    p->endTurn();
    lost.swap(p->turn_lost);
    if (reader.done()) {
      double total = rr.result.CostUSD;
      rr.result.CostUSD = total >= p->cost_total ? total - p->cost_total : total;
      p->cost_total = total;
    }
    if (!rr.result.SessionID.empty()) p->session = rr.result.SessionID;
    if (reader.done()) ++p->turns_done;
    err_tail = p->err_tail;
    p->cv.notify_all();
  }
  if (cancelled || eof || fault) {
    // A stopped turn, or a process that cannot go on: the window starts afresh next time.
    if (auto mine = take(req.WindowID, p.get())) close_proc(*mine, false);
  } else {
    // Messages the engine has not read would otherwise run as turns of their own later.
    for (auto& id : lost)
      (void)p->control("cancel_async_message", [&](base::JsonWriter& w) { w.field("message_uuid", id); });
  }
  if (reused && !cancelled && !interrupted && lines == 0 && lost.empty() && (eof || fault) && !ctx.done()) {
    *stale = true;
    return rr;
  }
  if (OnFollowUp)
    for (auto& id : lost) OnFollowUp(req.WindowID, id, "lost");

  if (cancelled) {
    rr.err = ctx.err();
  } else if (fault) {
    rr.err = fault;
  } else if (ended) {
    if (interrupted) {
      rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
    } else {
      std::string msg = "claude ended without a result";
      std::string t = ErrorTail(err_tail);
      if (!t.empty()) msg += ": " + t;
      rr.err = base::Error(msg);
    }
  } else if (interrupted) {
    rr.err = base::Error(ErrInterrupted, ErrInterrupted.name);
  } else {
    rr.err = reader.error();
  }
  return rr;
}

}  // namespace zvt::executor
