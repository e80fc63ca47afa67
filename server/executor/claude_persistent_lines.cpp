// What a window's process writes: lines of the running turn, its own control requests,
// follow-up and session states, background tasks, and turns it starts by itself.
#include "server/executor/claude_persistent.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/workers.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/claude_persistent_proc.hpp"
#include "server/executor/codex_rpc.hpp"

namespace zvt::executor {

namespace json = boost::json;
using stream::unix_ms;

namespace {

// A missing key and a value of another type both give an empty string, so callers need only one
// test.
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

bool flag(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

bool is_json_object(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  return !ec && v.is_object();
}

}  // namespace

// State changes are decided under the process's lock, while replies, callbacks and turn lines are
// only collected there and carried out after it is released. Callbacks may call back into the
// driver, which would deadlock under the lock.
void StreamClaude::onLine(const std::shared_ptr<Proc>& p, std::string_view raw) {
  std::string_view text = base::trim_space(raw);
  // Some builds print debug lines on standard output; only objects are protocol.
  if (text.empty() || text.front() != '{') return;
  // The parsed line lives only for this call: its storage starts on the stack and is let
  // go at once.
  unsigned char first[4096];
  // Parsing takes heap memory only beyond the first 4096 bytes. Items in feed point into this
  // storage, so they must be delivered before the function returns.
  json::monotonic_resource storage(first, sizeof first);
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &storage);
  if (ec || !v.is_object()) {
    base::logf("stream: window {} — unreadable output line skipped ({} bytes)", p->window, text.size());
    return;
  }
  const json::object& o = v.as_object();
  std::string type = str(o, "type");
  std::string sub = str(o, "subtype");

  std::vector<std::function<void()>> after;  // callbacks, run without the lock
  std::string reply;                         // a line to write back
  enum { None, Idle, StartIdle } idle_route = None;
  std::vector<Proc::Item> feed;  // for the running turn
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(p->mu);
    // Copied before endTurn can be called below, so the turn's last line still has somewhere to
    // go.
    turn = p->turn;
    // Finds the line's owner: the running turn, or else a turn the engine started itself. False
    // means neither exists, and the last branch then decides whether the line begins a new one.
    auto forward = [&] {
      if (p->own) {
        Proc::Item item{Proc::Item::Line, {}};
        item.line = &o;
        if (type == "result") {
          // Follow-ups the engine still holds run on as part of this turn; an interrupt
          // ends it at once.
          item.last = p->interrupting || p->followups.empty();
          // The engine's numbers may be fractions or beyond 64 bits; they are held to whole ones.
          if (auto* u = o.if_contains("usage")) item.output_tokens = JsonInt(*u, "output_tokens");
          item.duration_ms = JsonInt(v, "duration_ms");
          if (item.last) {
            p->own = false;  // later output is no longer that turn's
            p->endTurn();
          }
          // Remembers that a result came while follow-ups were left. With one follow-up held, the
          // first result is not the last and this becomes true; once the follow-up has started and
          // left the list, the next result ends the turn.
          p->own_result = !item.last;
        }
        feed.push_back(std::move(item));
        return true;
      }
      if (p->idle) {
        idle_route = Idle;
        return true;
      }
      return false;
    };

    if (type == "control_request") {
      std::string id = str(o, "request_id");
      auto* r = o.if_contains("request");
      // Without an id there is nothing to address an answer to.
      if (id.empty() || r == nullptr || !r->is_object()) return;
      const json::object& ro = r->as_object();
      if (str(ro, "subtype") != "can_use_tool") {
        reply = controlError(id, "unsupported control request");
      } else if (!p->ask_route || !OnAsk) {
        reply = controlSuccess(id, toolDeny(kNoOneToAsk));
      } else {
        std::string input = "{}";
        if (auto* in = ro.if_contains("input")) input = json::serialize(*in);
        if (!ask(p, id, str(ro, "tool_use_id"), str(ro, "tool_name"), std::move(input)))
          reply = controlSuccess(id, toolDeny(kNoOneToAsk));
      }
    } else if (type == "control_cancel_request") {
      // A withdrawn question gets no answer.
      if (auto it = p->asks.find(str(o, "request_id")); it != p->asks.end()) {
        // Erasing the entry is what silences the answer: the asking task looks for it afterwards
        // and writes nothing when it is gone.
        it->second.cancel();
        p->asks.erase(it);
      }
    } else if (type == "control_response") {
      if (auto* r = o.if_contains("response"); r != nullptr && r->is_object() && str(r->as_object(), "subtype") == "error")
        base::vlogf("stream: window {} — control request {} refused: {}", p->window,
                    str(r->as_object(), "request_id"), str(r->as_object(), "error"));
    } else if (type == "system" && sub == "init") {
      if (auto* caps = o.if_contains("capabilities"); caps != nullptr && caps->is_array()) {
        // Replaced as a whole, but only when the line carries a list; an init line without one
        // keeps the known capabilities.
        p->caps.clear();
        for (auto& c : caps->as_array())
          if (c.is_string()) p->caps.insert(std::string(c.as_string()));
      }
      if (std::string sid = str(o, "session_id"); !sid.empty()) p->session = sid;
      // Kept as text because the parsed line is gone after this call, and the reader of a later
      // engine-started turn is given it first.
      p->init_line = std::string(text);
      forward();
    } else if (type == "command_lifecycle" || (type == "system" && sub == "command_lifecycle")) {
      std::string id = str(o, "command_uuid");
      if (id.empty()) id = str(o, "message_uuid");
      std::string st = str(o, "state");
      auto it = std::find_if(p->followups.begin(), p->followups.end(), [&](auto& f) { return f.first == id; });
      // An id that isn't tracked, or has already left the list, is ignored, so a repeated final
      // state is reported once.
      if (it == p->followups.end() || st.empty()) return;
      // Only "queued" keeps a follow-up in the list. Any other state removes it, which lets the
      // next result count as the turn's last.
      if (st == "queued") {
        it->second = st;
      } else {
        p->followups.erase(it);
      }
      if (st == "started" && p->own) {
        // The marker travels with the turn's lines instead of through a callback, so it keeps its
        // place between the output before and after the follow-up.
        feed.push_back({Proc::Item::Marker, id});
      } else if (OnFollowUp) {
        after.push_back([this, w = p->window, id, st] { OnFollowUp(w, id, st); });
      }
    } else if (type == "system" && sub == "session_state_changed") {
      std::string st = str(o, "state");
      if (st.empty()) st = str(o, "session_state");
      if (!st.empty()) {
        p->state = st;
        p->state_known = true;
      }
      // Idle after a result: whatever follow-ups are left, the engine will not run them.
      if (st == "idle" && p->own && p->own_result) {
        // Without this a turn whose follow-ups never run would wait for a result that doesn't
        // come. Finish stands in for the last line.
        p->own = false;
        p->own_result = false;
        p->endTurn();
        feed.push_back({Proc::Item::Finish, {}});
      }
    } else if (type == "system" && sub == "background_tasks_changed") {
      std::vector<BgTask> next;
      if (auto* tasks = o.if_contains("tasks"); tasks != nullptr && tasks->is_array())
        for (auto& t : tasks->as_array()) {
          if (!t.is_object() || flag(t.as_object(), "ambient")) continue;
          BgTask b;
          b.id = str(t.as_object(), "task_id");
          if (b.id.empty()) continue;
          b.name = str(t.as_object(), "description");
          b.startMs = unix_ms();
          // Keeps the first start time across updates: a task first listed at 1000 still has 1000
          // when a list arrives at 5000. Otherwise its age would restart with every change.
          for (auto& old : p->bg)
            if (old.id == b.id && old.startMs > 0) b.startMs = old.startMs;
          next.push_back(std::move(b));
        }
      // The list replaces the old one, so a line without tasks empties it and the process no
      // longer counts as busy for acquireOnce.
      p->bg = next;
      p->bg_reported = true;
      if (OnBgTasks) after.push_back([this, w = p->window, next] { OnBgTasks(w, next); });
      forward();
    } else if (!forward()) {
      // A replayed user line is an echo of earlier input and starts nothing; other kinds not
      // listed here are left alone too.
      bool starts_turn = type == "assistant" || type == "result" || type == "stream_event" ||
                         (type == "user" && !flag(o, "isReplay"));
      if (starts_turn) {
        idle_route = StartIdle;
        // Set under the lock, so acquireOnce at once sees the process as busy.
        p->idle = true;
        Request seed;
        seed.WindowID = p->window;
        seed.BgSeed = p->bg;
        seed.BgSeedLive = true;
        TurnSink sink;
        if (OnIdleOutput) sink.out = [this, w = p->window](std::string_view c) { OnIdleOutput(w, c); };
        if (OnRateLimit)
          sink.rate_limit = [this, w = p->window](const std::vector<RateLimitWindow>& l) { OnRateLimit(w, l); };
        p->idle_reader = std::make_unique<TurnReader>(seed, std::move(sink), unix_ms);
        if (!p->init_line.empty()) (void)p->idle_reader->line(p->init_line);
      } else if (type == "rate_limit_event" && OnRateLimit) {
        // Outside a turn no reader would pick up the limits, so they are parsed and reported
        // directly.
        if (auto* info = o.if_contains("rate_limit_info"); info != nullptr && info->is_object()) {
          auto windows = parseRateLimit(json::serialize(*info));
          if (!windows.empty()) after.push_back([this, w = p->window, windows] { OnRateLimit(w, windows); });
        }
      }
    }
  }
  // Written without the lock, since a full pipe can hold the write up until its timeout.
  if (!reply.empty()) {
    if (auto st = p->write(reply); !st)
      base::logf("stream: window {} — answer to the engine not written: {}", p->window, st.error().message());
  }
  for (auto& fn : after) fn();
  if (turn)
    for (auto& item : feed) deliver(*p, turn, std::move(item));
  if (idle_route == None || !p->idle_reader) return;

  // A turn the engine started by itself: only the reading steps touch its reader.
  if (idle_route == StartIdle && OnIdleTurnStart) OnIdleTurnStart(p->window);
  (void)p->idle_reader->line(o);
  if (!p->idle_reader->done()) return;
  Result r = p->idle_reader->result();
  r.SelfInitiated = true;
  p->idle_reader.reset();
  std::shared_ptr<Turn> waiting;
  {
    std::lock_guard lock(p->mu);
    p->idle = false;
    // The engine reports a running total, so the turn's cost is the difference: 0.50 after 0.30
    // gives 0.20. A total below the last one, such as 0.10, means the count began again and is
    // taken whole.
    double total = r.CostUSD;
    r.CostUSD = total >= p->cost_total ? total - p->cost_total : total;
    p->cost_total = total;
    if (!r.SessionID.empty()) p->session = r.SessionID;
    // Taken in the same locked step that clears idle, so no one can see a free process with a turn
    // still waiting on it.
    if (p->waiting) {
      waiting = std::move(p->waiting);
      waiting->stage = Turn::kPlacing;
    }
  }
  if (OnIdleTurnDone) OnIdleTurnDone(p->window, r);
  // The turn that waited for this one starts now; its prompt may be long to write.
  if (waiting) spawn([this, waiting] { beginTurn(waiting); });
}

bool StreamClaude::ask(const std::shared_ptr<Proc>& p, std::string request_id, std::string tool_use_id,
                       std::string tool, std::string input) {
  // Called with p->mu held.
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  // Entered before the task starts, so a withdrawal that arrives early still finds it.
  p->asks.insert_or_assign(request_id, Proc::Ask{ctx, cancel});
  ++p->asks_running;
  // The id itself is moved into the task, so the failure path below needs its own copy.
  const std::string rid = request_id;
  const bool started = base::try_go([this, p, ctx = ctx, request_id = std::move(request_id), tool_use_id = std::move(tool_use_id),
               tool = std::move(tool), input = std::move(input)] {
    stream::t_in_ask = p.get();
    // Must be the task's last step on each path: a waiter on cv may take a zero count to mean that
    // no task will write to this process again.
    auto done = [&] {
      std::lock_guard lock(p->mu);
      --p->asks_running;
      p->cv.notify_all();
    };
    AskAnswer a = OnAsk(ctx, p->window, tool_use_id, tool, input);
    bool withdrawn = false;  // meanwhile, or the output ended: no answer
    {
      // Whoever erases the entry settles the question, so an answer and a withdrawal that meet
      // can't both take effect.
      std::lock_guard lock(p->mu);
      auto it = p->asks.find(request_id);
      withdrawn = it == p->asks.end();
      if (!withdrawn) {
        it->second.cancel();
        p->asks.erase(it);
      }
    }
    if (withdrawn) {
      done();
      return;
    }
    std::string body;
    // A changed input is used only if it is a JSON object. For "[1]", which parses but is an
    // array, the tool's original input is sent back.
    if (a.allow)
      body = toolAllow(!a.input.empty() && is_json_object(a.input) ? a.input : input);
    else
      body = toolDeny(a.message.empty() ? kToolRefused : std::string_view(a.message));
    if (auto st = p->write(controlSuccess(request_id, body)); !st)
      base::logf("stream: window {} — answer to a tool question not written: {}", p->window, st.error().message());
    done();
  });
  if (started) return true;
  // No thread to ask on: the question is answered now as one no one can answer.
  cancel();
  // The task never ran, so its entry and count are undone here. onLine then sends the refusal
  // after releasing the lock.
  p->asks.erase(rid);
  --p->asks_running;
  p->cv.notify_all();
  return false;
}

}  // namespace zvt::executor
