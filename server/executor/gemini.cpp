/*
 * Runs one turn of the gemini program as a child process and turns its stream of JSON lines into a
 * RunResult. Run waits on Start, which creates a GeminiRun that launches the child, writes the
 * prompt and closes the input. Each output line then goes to a GeminiTurn, which collects texts,
 * usage and errors and sets done at the result line. From there the run drains until the output
 * closes or the exit wait is over. A cancel or an early close before the result ends the turn with
 * the texts gathered so far.
 */
#include "server/executor/gemini.hpp"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/executor/child_turn.hpp"
#include "server/executor/codex_rpc.hpp"
#include "server/executor/turn_readers.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string geminiBin(const std::string& bin) { return bin.empty() ? std::string("gemini") : bin; }

}  // namespace

// Turns the pieces gathered since the last tool use into one text. The newest one is also the
// Summary: "Looking", a tool use, then "Done" leaves two texts and the Summary "Done". Blank
// segments are dropped so they cannot replace a real answer.
void GeminiTurn::endSegment() {
  if (!base::trim_space(segment_).empty()) {
    res.addText(segment_);
    res.Summary = segment_;
  }
  segment_.clear();
}

void GeminiTurn::line(std::string_view raw) {
  std::string_view t = base::trim_space(raw);
  // Lines that are not a JSON object are skipped without failing the turn.
  if (!t.starts_with("{")) return;
  json::error_code ec;
  json::value v = json::parse(json::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return;
  std::string type = JsonStr(v, "type");
  if (type == "init") {
    res.SessionID = JsonStr(v, "session_id");
    res.Model = JsonStr(v, "model");
  } else if (type == "message") {
    if (JsonStr(v, "role") != "assistant") return;
    std::string text = StripNul(JsonStr(v, "content"));
    if (text.empty()) return;
    segment_ += text;
    if (out_) out_(text);
  } else if (type == "tool_use") {
    endSegment();
    if (req_.OnAgent && JsonStr(v, "tool_name") == "run_shell_command") {
      AgentEvent ev;
      ev.ID = JsonStr(v, "tool_id");
      ev.Status = "running";
      ev.Command = true;
      if (const json::value* p = JsonGet(v, "parameters")) ev.Description = JsonStr(*p, "command");
      // Kept for shell commands alone, which is how tool_result tells them from other tools; it
      // also gives the duration.
      shell_started_[ev.ID] = unix_ms();
      req_.OnAgent(ev);
    }
  } else if (type == "tool_result") {
    std::string id = JsonStr(v, "tool_id");
    if (auto it = shell_started_.find(id); it != shell_started_.end() && req_.OnAgent) {
      AgentEvent ev;
      ev.ID = id;
      ev.Command = true;
      ev.Status = JsonStr(v, "status") == "success" ? "done" : "error";
      ev.DurationMs = unix_ms() - it->second;
      // Once erased, a second result for the same id reports nothing.
      shell_started_.erase(it);
      req_.OnAgent(ev);
    }
  } else if (type == "error") {
    // Does not end the turn; it is kept as the reason in case the turn fails without a better one.
    last_error = JsonStr(v, "message");
  } else if (type == "result") {
    done = true;
    // Must come before the status check: a failure then replaces the Summary, while the partial
    // answer stays in Texts.
    endSegment();
    if (const json::value* stats = JsonGet(v, "stats")) {
      res.InputTokens = JsonInt(*stats, "input_tokens");
      res.OutputTokens = JsonInt(*stats, "output_tokens");
      res.DurationMs = JsonInt(*stats, "duration_ms");
      if (req_.OnUsage && (res.InputTokens > 0 || res.OutputTokens > 0)) req_.OnUsage(res.InputTokens, res.OutputTokens);
    }
    // Any status but "success" is a failure. The message is the result's own, else the last error
    // line, else a fixed text: an earlier "quota" error and a result without a message give
    // "quota".
    if (JsonStr(v, "status") != "success") {
      std::string msg;
      if (const json::value* e = JsonGet(v, "error")) msg = JsonStr(*e, "message");
      if (msg.empty()) msg = last_error.empty() ? std::string("gemini turn failed") : last_error;
      res.IsError = true;
      res.Summary = msg;
      err = base::Error(msg);
    }
  }
}

// A setting wins without a look at the path. Otherwise both the opt-in and a program on the path
// are needed, and an empty string means neither way applies.
std::string LegacyGeminiBin(const std::string& setting, std::string_view opt_in, bool on_path) {
  if (!setting.empty()) return setting;
  if (!opt_in.empty() && on_path) return "gemini";
  return "";
}

std::string Gemini::BinPath() const {
  auto p = base::look_path(geminiBin(Bin));
  return p ? *p : std::string();
}

std::vector<std::string> Gemini::argv(const Request& req) const {
  std::vector<std::string> a = {geminiBin(Bin), "--output-format", "stream-json"};
  // With no model or "default", the flag is left out and the program chooses.
  if (!req.Model.empty() && req.Model != "default") a.insert(a.end(), {"-m", req.Model});
  // A one-shot request starts afresh even when it carries a session id.
  if (!req.SessionID.empty() && !req.OneShot) a.insert(a.end(), {"--resume", req.SessionID});
  // Headless runs ask nobody: what the mode does not allow is refused.
  a.insert(a.end(), {"--approval-mode", req.PermissionMode == "bypassPermissions" ? "yolo" : "default"});
  // The window's folder is the user's choice; headless runs refuse folders not trusted yet.
  a.push_back("--skip-trust");
  return a;
}

namespace {

// One headless gemini run: the prompt on its input, its stream read until the result, then
// a little time to write its session out before it is ended.
class GeminiRun : public ChildTurn {
 public:
  GeminiRun(const Gemini& gemini, const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done)
      : ChildTurn(ctx, std::move(done)), gemini_(gemini), req_(req), out_(std::move(out)) {}

  void open();

 private:
  void line(std::string_view l) override;
  void closed(base::Error e) override;
  void writeFailed(base::Error e) override;
  void cancelled() override;
  // After the result: the turn ends once the output has or the wait is over.
  void drained() {
    RunResult rr{turn_->res, ctx_.done() ? std::optional<base::Error>(ctx_.err()) : turn_->err};
    end(std::move(rr), false);
  }
  // Before the result: the turn ends with what it had.
  void stopped(base::Error e) {
    turn_->endSegment();
    end({turn_->res, std::move(e)}, false);
  }

  // Held by value, since the run goes on after Start has returned.
  Gemini gemini_;
  Request req_;
  OutputFunc out_;
  // Empty until the child has been launched.
  std::optional<GeminiTurn> turn_;
  // Set once the result is read; from then on a close or a cancel leads to drained() instead of
  // stopped().
  bool draining_ = false;
  base::Scheduled drain_;
};

void GeminiRun::open() {
  // An already cancelled turn ends before any process is started.
  if (ctx_.done()) return end({{}, ctx_.err()}, false);
  base::Environ env = gemini_.Env ? *gemini_.Env : base::Environ::current();
  std::vector<std::string> prefix;
  if (gemini_.Route) {
    // The environment is moved into the route, so the one it returns must take its place below.
    auto r = gemini_.Route(gemini_.InstanceID.empty() ? std::string("gemini") : gemini_.InstanceID, std::move(env),
                           req_.Dir);
    if (!r) return end({{}, r.error()}, false);
    env = std::move(r->env);
    cleanup_ = std::move(r->cleanup);
    prefix = std::move(r->prefix);
  }
  base::ProcessSpec invocation;
  // The route's prefix comes first, so {"wrap"} gives "wrap gemini --output-format ...".
  invocation.argv = prefix;
  for (auto& a : gemini_.argv(req_)) invocation.argv.push_back(a);
  invocation.env = std::move(env);
  invocation.dir = req_.Dir;
  RpcSettings rs;
  rs.kill_grace = gemini_.Settings.kill_grace;
  rs.max_line = gemini_.Settings.max_line;
  if (auto st = launch(std::move(invocation), rs); !st) return end({{}, st.error().wrap("start gemini")}, false);
  turn_.emplace(req_, out_);
  if (auto st = child_->write(req_.Prompt); !st) return writeFailed(st.error());
  // End of file marks the end of the prompt.
  child_->closeInput();
}

void GeminiRun::line(std::string_view l) {
  if (ctx_.done()) return cancelled();
  if (draining_) return;  // what follows the result is not the turn's
  turn_->line(l);
  if (!turn_->done) return;
  // Let it write its session out before it is ended.
  draining_ = true;
  drain_ = timer([this] { drained(); });
  // Bounds the wait for a child that keeps its output open; closed() ends the turn sooner.
  drain_.after(gemini_.Settings.exit_wait);
}

void GeminiRun::closed(base::Error e) {
  if (ctx_.done()) return cancelled();
  if (draining_) return drained();
  std::string msg = e.message();
  // With last_error "quota" and a close message "exit 1", the turn's error reads "gemini ended
  // without a result: quota (exit 1)".
  if (!turn_->last_error.empty()) msg = turn_->last_error + " (" + msg + ")";
  stopped(base::Error("gemini ended without a result: " + msg));
}

void GeminiRun::writeFailed(base::Error e) {
  // Once the result is in, a failed write no longer matters to the turn.
  if (!draining_) end({{}, e.wrap("write the prompt to gemini")}, false);
}

void GeminiRun::cancelled() {
  if (!ctx_.done()) return;
  // The finished result is kept, but drained() reports the context's error in place of the turn's.
  if (draining_) return drained();
  stopped(ctx_.err());
}

}  // namespace

void Gemini::Start(const base::Context& ctx, const Request& req, OutputFunc out, DoneFunc done) {
  StartChildTurn<GeminiRun>(*this, ctx, req, std::move(out), std::move(done));
}

RunResult Gemini::Run(const base::Context& ctx, const Request& req, const OutputFunc& out) {
  return WaitForTurn(*this, ctx, req, out);
}

}  // namespace zvt::executor
