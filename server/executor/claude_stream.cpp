/*
 * Starts the claude process and turns the JSON lines it prints into events for a TurnSink and one
 * Result. Bytes pass from a descriptor through LineSplitter, which hands out whole lines, and
 * TurnReader::line sends each parsed object to a handler chosen by its type. Two lists tie lines
 * together: pending_ holds tool uses awaiting their end, and bg_ holds background tasks still
 * open. Handlers rely on stream order, since a tool result or notification only counts once the
 * assistant line that opened its id was read. Permission questions are answered through the string
 * that line returns, which the caller must write back.
 */
#include "server/executor/claude_stream.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/claude_input.hpp"
#include "server/executor/tools.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

// Seeded background tasks older than this are no longer followed.
inline constexpr int64_t kBgSeedMaxAgeMs = 10 * 60 * 1000;
inline constexpr size_t kAgentSummaryRunes = 300;
// Ends just before the total number of parts, so the digits that follow it are the count
// compactKeepRestoredParts reads.
inline constexpr std::string_view kKeepPrefix = "[Orvane - earlier conversation restored after compaction - part 1/";

// A missing key and a value of another type both give an empty string, so callers test only for
// emptiness.
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

const json::object* obj(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

const json::array* arr(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Boost.JSON keeps integers and doubles as separate kinds, so all three are tried; nullopt lets a
// caller tell an absent number from zero.
std::optional<double> num(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  if (v->is_double()) return v->as_double();
  return std::nullopt;
}

int64_t int_of(const json::object& o, std::string_view key) {
  auto v = num(o, key);
  return v ? base::whole_number(*v) : 0;
}

bool flag(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Input tokens as the context the model saw: fresh, cache-written and cache-read.
int64_t input_of(const json::object& usage) {
  // The additions saturate, so huge counts stay at the limit instead of overflowing. For example,
  // 10 fresh, 200 written and 3000 read give 3210.
  return base::saturating_add(
      base::saturating_add(int_of(usage, "input_tokens"), int_of(usage, "cache_creation_input_tokens")),
      int_of(usage, "cache_read_input_tokens"));
}

// The text of a tool result's content: a string, or the text blocks of a list.
std::string result_text(const json::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->as_string());
  std::string out;
  if (content->is_array())
    for (auto& b : content->as_array())
      if (b.is_object() && str(b.as_object(), "type") == "text") {
        // The newline goes only between non-empty output and the next block, so a single block
        // comes back unchanged.
        if (!out.empty()) out += "\n";
        out += str(b.as_object(), "text");
      }
  return out;
}

// "<tag>value</tag>" after position from; empty when absent.
std::string tag_value(std::string_view text, std::string_view tag, size_t from = 0) {
  // A tag that is opened but not closed counts as absent, so a cut-off notice yields no half
  // value.
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  size_t a = text.find(open, from);
  if (a == std::string_view::npos) return {};
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(base::trim_space(text.substr(a, b - a)));
}

RateLimitWindow window_of(const json::object& o, std::string kind) {
  RateLimitWindow w;
  w.Kind = std::move(kind);
  // Utilization may come as a fraction or a percentage: 0.42 stays as it is and 42 becomes 0.42.
  // Without the key, Used keeps its default.
  if (auto u = num(o, "utilization")) w.Used = *u > 1 ? *u / 100 : *u;
  // Values above 1e12 are taken as milliseconds and divided down to seconds: 1700000000000 becomes
  // 1700000000, and a value already in seconds passes through.
  if (auto r = num(o, "resetsAt")) w.ResetsAt = base::whole_number(*r > 1e12 ? *r / 1000 : *r);
  w.Rejected = str(o, "status") == "rejected";
  return w;
}

// One of the three keys is enough, so an entry with only a status still counts as a window.
bool looks_like_window(const json::object& o) {
  return o.contains("utilization") || o.contains("resetsAt") || o.contains("status");
}

}  // namespace

base::Result<bool> LineSplitter::drain(int fd, const std::function<void(std::string_view)>& fn) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;  // nothing more for now
    if (r == 0) {
      // A last line without its newline still counts.
      if (!buf_.empty()) {
        // The rest is moved out and buf_ cleared before the call, so the splitter is already empty
        // when fn runs and the line cannot be handed out twice.
        std::string rest = std::move(buf_);
        buf_.clear();
        fn(rest);
      }
      return true;
    }
    // A line over the cap ends the drain at once with feed's error; lines completed before it have
    // already reached fn.
    ZVT_TRYV(feed(std::string_view(buf, size_t(r)), fn));
  }
}

bool DrainTail(int fd, std::string& tail, size_t keep) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    tail.append(buf, size_t(r));
    // Trimming after each read bounds the memory: tail holds at most keep bytes plus one read
    // buffer, however much the process writes.
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
  }
}

std::string ErrorTail(std::string_view err) {
  constexpr size_t kMax = 2000;
  // Trimming comes before the cut so that trailing blank lines don't use up the 2000 bytes.
  std::string_view t = base::trim_space(err);
  if (t.size() > kMax) {
    t = t.substr(t.size() - kMax);
    // Start on a whole rune.
    while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
  }
  return base::to_valid_utf8(t);
}

base::Status LineSplitter::feed(std::string_view data, const std::function<void(std::string_view)>& fn) {
  // What is left in buf_ from earlier calls holds no newline, so the search starts at the new
  // bytes. With "ab" kept and "c\nd" arriving, it starts at 2, finds the newline at 3, hands out
  // "abc" and keeps "d".
  size_t scanned = buf_.size();
  buf_.append(data);
  size_t start = 0;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl == std::string::npos) break;
    // A long line that arrives whole in one read is as much over the cap as one arriving in parts.
    if (nl - start > max_) {
      buf_.clear();
      return base::Failf("engine output line longer than {} bytes", max_);
    }
    // The view points into buf_ and is valid only during the call; fn must copy what it keeps and
    // must not feed this splitter.
    fn(std::string_view(buf_).substr(start, nl - start));
    start = nl + 1;
    scanned = start;
  }
  // Handed-out lines are erased once per call, not once per line, which keeps start and scanned
  // valid throughout the loop.
  buf_.erase(0, start);
  if (buf_.size() > max_) return base::Failf("engine output line longer than {} bytes", max_);
  return base::Ok();
}

base::Result<base::Process> StartClaudeProcess(std::vector<std::string> argv, const std::vector<std::string>& prefix,
                                               base::Environ env, const std::string& dir) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  // A prefix {"wrap", "-x"} before {"claude"} runs "wrap -x claude"; an empty prefix leaves the
  // command unchanged.
  invocation.argv.insert(invocation.argv.begin(), prefix.begin(), prefix.end());
  invocation.env = std::move(env);
  invocation.dir = dir;
  // With a group of its own, the process and the children that stay in it can be signalled
  // together without reaching the server.
  invocation.new_process_group = true;
  invocation.in = invocation.out = invocation.err = base::Stdio::Pipe;
  auto started = base::Process::start(invocation);
  if (!started) return base::Fail(started.error().wrap("start claude"));
  return std::move(*started);
}

int compactKeepRestoredParts(std::string_view hook_name, std::string_view output) {
  // Both the hook name and the opening text must match, so another hook's output that happens to
  // quote the phrase counts as 0.
  if (hook_name != "SessionStart:compact" || !output.starts_with(kKeepPrefix)) return 0;
  std::string_view rest = output.substr(kKeepPrefix.size());
  int64_t n = 0;
  size_t i = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    n = n * 10 + (rest[i] - '0');
    // Stopping past a million keeps a long run of digits from overflowing n and makes the final
    // cast to int lossless.
    if (n > 1'000'000) return 0;
  }
  // The number needs at least one digit and must be closed by "]" or a space: "3] ..." gives 3,
  // while "3x" or output ending right after the digits gives 0.
  if (i == 0 || i >= rest.size() || (rest[i] != ']' && rest[i] != ' ')) return 0;
  return n > 0 ? int(n) : 0;
}

std::vector<RateLimitWindow> parseRateLimit(std::string_view info_json) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(info_json.data(), info_json.size()), ec);
  // Unreadable JSON gives an empty list, which TurnReader::line treats as nothing to report.
  if (ec || !v.is_object()) return {};
  const json::object& info = v.as_object();
  std::vector<RateLimitWindow> out;
  // A window named twice: the summary may lack the figures its own entry holds.
  auto add = [&](RateLimitWindow w) {
    for (auto& x : out)
      if (x.Kind == w.Kind) {
        // The first entry of a kind stays and only its gaps are filled: a negative Used or a zero
        // ResetsAt takes the later figure. Rejected sticks once either entry sets it.
        if (x.Used < 0) x.Used = w.Used;
        if (x.ResetsAt == 0) x.ResetsAt = w.ResetsAt;
        x.Rejected = x.Rejected || w.Rejected;
        return;
      }
    out.push_back(std::move(w));
  };
  auto named = [&](const json::object& o, std::string_view key) {
    std::string kind = str(o, "rateLimitType");
    // The entry's own rateLimitType wins over the key it is stored under, so the same window
    // listed in two places merges into one.
    add(window_of(o, kind.empty() ? std::string(key) : kind));
  };
  // The top-level summary goes in first, so its figures take precedence over those of nested
  // entries.
  if (looks_like_window(info)) add(window_of(info, str(info, "rateLimitType")));
  // Some reports list further windows by name, directly or in a map of windows
  // ("unifiedWindows", where the summary above carries no utilisation).
  for (auto& kv : info) {
    if (!kv.value().is_object()) continue;
    const json::object& o = kv.value().as_object();
    if (looks_like_window(o)) {
      named(o, kv.key());
      // An entry that is itself a window is not searched further; otherwise its members are
      // checked, one level deep.
      continue;
    }
    for (auto& inner : o)
      if (inner.value().is_object() && looks_like_window(inner.value().as_object()))
        named(inner.value().as_object(), inner.key());
  }
  return out;
}

TurnReader::TurnReader(const Request& req, TurnSink sink, Clock now_ms)
    : req_(req), sink_(std::move(sink)), now_(std::move(now_ms)) {
  // The callbacks come from the sink; the copy keeps only what the reader reads.
  req_.OnUsage = nullptr;
  req_.OnAgent = nullptr;
  req_.OnApproval = nullptr;
  int64_t now = now_();
  for (const BgTask& t : req.BgSeed) {
    // A seeded task is kept when the seed is live, its start is unknown, or it began at most
    // 600000 ms ago; a task 11 minutes old from a seed that isn't live is dropped and logged.
    if (req.BgSeedLive || t.startMs <= 0 || now - t.startMs <= kBgSeedMaxAgeMs) {
      bg_.push_back(t);
    } else {
      base::logf("engine: window {} — background task {} ({}) is no longer followed: it started {} ago",
                 req.WindowID, t.id, t.name, base::format_duration(std::chrono::milliseconds(now - t.startMs)));
    }
  }
}

void TurnReader::emit(std::string_view chunk) {
  if (sink_.out && !chunk.empty()) sink_.out(chunk);
}

void TurnReader::addBg(const std::string& id, const std::string& name) {
  if (id.empty()) return;
  // A task announced twice keeps its first name and start time, so its age isn't reset.
  for (auto& t : bg_)
    if (t.id == id) return;
  BgTask t;
  t.id = id;
  t.name = name;
  t.startMs = now_();
  bg_.push_back(std::move(t));
}

void TurnReader::removeBg(const std::string& id) {
  std::erase_if(bg_, [&](const BgTask& t) { return t.id == id; });
}

std::optional<std::string> TurnReader::line(std::string_view text) {
  text = base::trim_space(text);
  // Some builds print debug lines on standard output; only objects are protocol.
  if (text.empty() || text.front() != '{') return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) {
    // Only the size is logged, which keeps the conversation's text out of the log.
    base::logf("engine: window {} — unreadable output line skipped ({} bytes)", req_.WindowID, text.size());
    return std::nullopt;
  }
  return line(v.as_object());
}

// Only a control request produces a reply. Types without a branch are ignored, so new kinds of
// line don't disturb the turn.
std::optional<std::string> TurnReader::line(const json::object& o) {
  std::string type = str(o, "type");
  if (type == "system") {
    onSystem(o);
  } else if (type == "assistant") {
    onAssistant(o);
  } else if (type == "user") {
    onUser(o);
  } else if (type == "result") {
    onResult(o);
  } else if (type == "rate_limit_event") {
    if (auto* info = obj(o, "rate_limit_info"); info != nullptr && sink_.rate_limit) {
      // parseRateLimit takes JSON text, so the parsed object is serialized again.
      auto windows = parseRateLimit(json::serialize(*info));
      if (!windows.empty()) sink_.rate_limit(windows);
    }
  } else if (type == "control_request") {
    return onControl(o);
  }
  return std::nullopt;
}

void TurnReader::onSystem(const json::object& o) {
  std::string sub = str(o, "subtype");
  if (sub == "init") {
    // The init line fills the session id only while it is empty, whereas a non-empty id on the
    // result line replaces it.
    if (res_.SessionID.empty()) res_.SessionID = str(o, "session_id");
    init_model_ = str(o, "model");
  } else if (sub == "task_started") {
    if (str(o, "task_type") == "local_bash") addBg(str(o, "task_id"), str(o, "description"));
  } else if (sub == "task_progress") {
    // Progress is matched through the tool-use id, not the task id, and leaves the entry in
    // pending_ because the agent is still running.
    auto it = pending_.find(str(o, "tool_use_id"));
    if (it != pending_.end() && !it->second.command && sink_.agent) {
      AgentEvent e;
      e.ID = it->first;
      e.Status = "running";
      e.Description = it->second.description;
      if (auto* u = obj(o, "usage")) {
        e.Tokens = int_of(*u, "total_tokens");
        e.DurationMs = int_of(*u, "duration_ms");
      }
      sink_.agent(e);
    }
  } else if (sub == "task_updated") {
    if (auto* p = obj(o, "patch")) {
      std::string st = str(*p, "status");
      if (st == "completed" || st == "failed" || st == "killed") removeBg(str(o, "task_id"));
    }
  } else if (sub == "task_notification") {
    // One notification can end either kind of work: a background command is found in bg_ by task
    // id, a sub-agent in pending_ by tool-use id. Unknown ids do nothing.
    removeBg(str(o, "task_id"));
    auto it = pending_.find(str(o, "tool_use_id"));
    if (it != pending_.end() && !it->second.command) {
      AgentEvent e;
      e.ID = it->first;
      std::string st = str(o, "status");
      e.Status = st == "completed" ? "done" : "error";
      e.Description = it->second.description;
      e.Summary = std::string(base::truncate_runes(StripNul(str(o, "summary")), kAgentSummaryRunes));
      e.Background = true;
      if (auto* u = obj(o, "usage")) {
        e.Tokens = int_of(*u, "total_tokens");
        e.DurationMs = int_of(*u, "duration_ms");
      }
      // Everything needed was copied into the event before this erase, which invalidates the
      // iterator. A repeated notification then finds no entry and sends no second event.
      pending_.erase(it);
      if (sink_.agent) sink_.agent(e);
    }
  } else if (sub == "background_tasks_changed") {
    // The event carries the whole set, so tasks it doesn't list are dropped. Known ids keep their
    // earlier start time; new ones start now.
    std::vector<BgTask> next;
    if (auto* tasks = arr(o, "tasks"))
      for (auto& t : *tasks) {
        if (!t.is_object() || flag(t.as_object(), "ambient")) continue;
        BgTask b;
        b.id = str(t.as_object(), "task_id");
        if (b.id.empty()) continue;
        b.name = str(t.as_object(), "description");
        b.startMs = now_();
        for (auto& old : bg_)
          if (old.id == b.id && old.startMs > 0) b.startMs = old.startMs;
        next.push_back(std::move(b));
      }
    bg_ = std::move(next);
  } else if (sub == "hook_response") {
    int n = compactKeepRestoredParts(str(o, "hook_name"), str(o, "output"));
    if (n > 0) emit(fmt::format("\n● 已补回压缩前的对话原文({} 段)\n", n));
  }
}

void TurnReader::onAssistant(const json::object& o) {
  // Sub-agents' own messages are reported through their task, not as the turn's text.
  if (auto* p = o.if_contains("parent_tool_use_id"); p != nullptr && p->is_string()) return;
  const json::object* m = obj(o, "message");
  if (m == nullptr) return;
  std::string model = str(*m, "model");
  // Synthetic messages don't come from a model, so they leave the last real name in place.
  if (!model.empty() && model != "<synthetic>") last_model_ = model;

  if (auto* u = obj(*m, "usage")) {
    // One response may come as several lines with the same message id.
    std::string id = str(*m, "id");
    // A repeated id overwrites its entry instead of adding to it. If message A reports 10 and then
    // 25 output tokens and B reports 5, the total is 30, not 40.
    msg_usage_[id] = {input_of(*u), int_of(*u, "output_tokens")};
    int64_t out_total = 0;
    for (auto& [k, v] : msg_usage_) out_total = base::saturating_add(out_total, v.second);
    // The two figures differ in scope: input is this message's context alone, output the sum over
    // the turn's messages so far.
    if (sink_.usage) sink_.usage(msg_usage_[id].first, out_total);
  }

  std::string text;
  if (auto* content = arr(*m, "content")) {
    for (auto& b : *content) {
      if (!b.is_object()) continue;
      const json::object& blk = b.as_object();
      std::string type = str(blk, "type");
      if (type == "text") {
        text += str(blk, "text");
      } else if (type == "tool_use") {
        std::string id = str(blk, "id"), name = str(blk, "name");
        const json::object* in = obj(blk, "input");
        // Without an id no later result could be matched, so the call isn't tracked.
        if (id.empty()) continue;
        if (name == "Task" || name == "Agent") {
          // The fields are set in order: description, command, background. A false command marks a
          // sub-agent, which the progress and notification handlers check.
          Pending p{in ? str(*in, "description") : "", false, in && flag(*in, "run_in_background")};
          pending_[id] = p;
          if (sink_.agent) {
            AgentEvent e;
            e.ID = id;
            e.Status = "running";
            e.Description = StripNul(p.description);
            sink_.agent(e);
          }
        } else if (name == "Bash") {
          std::string desc = in ? str(*in, "description") : "";
          if (desc.empty()) desc = SummarizeTool("Bash", in ? json::serialize(*in) : "");
          Pending p{desc, true, in && flag(*in, "run_in_background")};
          pending_[id] = p;
          // The name is stored apart from pending_ because that entry is erased before the task's
          // id is read from the command's result.
          if (p.background) bg_names_[id] = desc;
          if (sink_.agent) {
            AgentEvent e;
            e.ID = id;
            e.Status = "running";
            e.Description = StripNul(desc);
            e.Command = true;
            e.Background = p.background;
            sink_.agent(e);
          }
        }
      }
    }
  }
  std::string uid = StripNul(str(o, "uuid"));
  // The uid is recorded even for a message without text, such as one with only tool calls, while
  // the marker goes out only behind text.
  if (!uid.empty()) res_.LastUid = uid;
  text = StripNul(text);
  if (text.empty()) return;
  // The Result and the live output receive the same cleaned text, and the marker is added to the
  // output alone, after the text it belongs to.
  res_.addText(text);
  emit(text);
  if (!uid.empty()) emit(UidMarker(uid));
}

void TurnReader::onUser(const json::object& o) {
  // Replayed messages are skipped before anything is read, so old history neither moves LastUid
  // nor ends tasks.
  if (flag(o, "isReplay")) return;
  if (auto* p = o.if_contains("parent_tool_use_id"); p != nullptr && p->is_string()) return;
  std::string uid = StripNul(str(o, "uuid"));
  if (!uid.empty()) res_.LastUid = uid;
  const json::object* m = obj(o, "message");
  if (m == nullptr) return;
  const json::value* content = m->if_contains("content");
  const json::object* tool_result = obj(o, "tool_use_result");

  auto notice_ends = [&](std::string_view text) {
    // A finished background task is announced with its id and status in tags.
    if (req_.BgSeedLive) return;
    // One text may announce several tasks, so the search resumes after each opening tag.
    // "<task-id>b1</task-id><status>completed</status>" removes b1; a status such as "running"
    // leaves it open.
    for (size_t at = text.find("<task-id>"); at != std::string_view::npos; at = text.find("<task-id>", at + 1)) {
      std::string id = tag_value(text, "task-id", at);
      std::string st = tag_value(text, "status", at);
      if (st == "completed" || st == "failed" || st == "killed" || st == "stopped") removeBg(id);
    }
  };

  if (content == nullptr) return;
  if (content->is_string()) {
    notice_ends(content->as_string());
    return;
  }
  if (!content->is_array()) return;
  for (auto& b : content->as_array()) {
    if (!b.is_object()) continue;
    const json::object& blk = b.as_object();
    std::string type = str(blk, "type");
    if (type == "text") {
      notice_ends(str(blk, "text"));
      continue;
    }
    if (type != "tool_result") continue;
    std::string id = str(blk, "tool_use_id");
    std::string text = result_text(blk.if_contains("content"));
    bool is_error = flag(blk, "is_error");
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    // A copy is taken because both branches below may erase the entry while its description is
    // still needed.
    Pending p = it->second;
    if (p.command) {
      pending_.erase(it);
      if (p.background && !req_.BgSeedLive) {
        // "Command running in background with ID: <id>"
        static constexpr std::string_view kWithId = "with ID: ";
        if (size_t at = text.find(kWithId); at != std::string::npos) {
          size_t s = at + kWithId.size(), e = s;
          while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e]))) ++e;
          // The id runs to the next whitespace and loses closing punctuation: "with ID: b12.
          // Output" gives "b12". An id left empty is ignored by addBg.
          std::string task = text.substr(s, e - s);
          while (!task.empty() && (task.back() == '.' || task.back() == ',')) task.pop_back();
          addBg(task, bg_names_[id]);
        }
      }
      if (sink_.agent) {
        AgentEvent e;
        e.ID = id;
        e.Status = is_error ? "error" : "done";
        e.Description = StripNul(p.description);
        e.Command = true;
        e.Background = p.background;
        sink_.agent(e);
      }
      continue;
    }
    // This result only confirms the launch, so no "done" event is sent and the entry stays in
    // pending_ for its notification to finish.
    if (tool_result != nullptr && str(*tool_result, "status") == "async_launched") {
      it->second.background = true;  // ends with its task notification
      continue;
    }
    pending_.erase(it);
    if (!sink_.agent) continue;
    AgentEvent e;
    e.ID = id;
    e.Status = is_error ? "error" : "done";
    e.Description = StripNul(p.description);
    e.Summary = std::string(base::truncate_runes(StripNul(text), kAgentSummaryRunes));
    if (tool_result != nullptr) {
      e.Tokens = int_of(*tool_result, "totalTokens");
      e.DurationMs = int_of(*tool_result, "totalDurationMs");
      if (auto* u = obj(*tool_result, "usage")) e.InputTokens = input_of(*u);
    }
    sink_.agent(e);
  }
}

void TurnReader::onResult(const json::object& o) {
  done_ = true;
  if (std::string sid = str(o, "session_id"); !sid.empty()) res_.SessionID = sid;
  std::string sub = str(o, "subtype");
  // Either sign is enough: the flag, or a subtype such as "error_max_turns" with the flag unset.
  res_.IsError = flag(o, "is_error") || sub.starts_with("error");
  res_.Summary = StripNul(str(o, "result"));
  if (res_.Summary.empty() && res_.IsError)
    if (auto* errs = arr(o, "errors")) {
      // An error without result text takes its summary from the errors list, so "a" and "b" become
      // "a; b"; entries that aren't strings are skipped.
      std::vector<std::string> parts;
      for (auto& e : *errs)
        if (e.is_string()) parts.emplace_back(e.as_string());
      res_.Summary = StripNul(base::join(parts, "; "));
    }
  if (auto c = num(o, "total_cost_usd")) res_.CostUSD = *c;
  res_.DurationMs = int_of(o, "duration_ms");
  if (auto* u = obj(o, "usage")) {
    res_.InputTokens = input_of(*u);
    res_.OutputTokens = int_of(*u, "output_tokens");
  }
  // Used only when neither an init nor an assistant line named a model; the first key of
  // modelUsage then stands in.
  if (last_model_.empty() && init_model_.empty())
    if (auto* mu = obj(o, "modelUsage"); mu != nullptr && !mu->empty()) last_model_ = mu->begin()->key();
  // Checked before IsError, so an aborted turn is reported as an interruption even when it is also
  // flagged as an error.
  if (str(o, "terminal_reason").starts_with("aborted")) {
    err_ = base::Error(ErrInterrupted, ErrInterrupted.name);
  } else if (res_.IsError) {
    err_ = base::Error(res_.Summary.empty() ? std::string("claude reported an error") : res_.Summary);
  }
}

std::optional<std::string> TurnReader::onControl(const json::object& o) {
  std::string id = str(o, "request_id");
  const json::object* r = obj(o, "request");
  // Without a request id there is nothing to address an answer to, so the line is dropped; every
  // other control request gets a reply.
  if (id.empty() || r == nullptr) return std::nullopt;
  if (str(*r, "subtype") != "can_use_tool") return controlError(id, "unsupported control request");
  std::string input = "{}";
  if (auto* in = r->if_contains("input")) input = json::serialize(*in);
  // No approval callback means refusal, with a text that differs from the one for a question that
  // was asked and turned down.
  if (!sink_.approval) return controlSuccess(id, toolDeny(kNoOneToAsk));
  // The callback's answer is awaited here, so no further line is read by this call until it
  // returns.
  if (!sink_.approval(str(*r, "tool_use_id"), str(*r, "tool_name"), input))
    return controlSuccess(id, toolDeny(kToolRefused));
  return controlSuccess(id, toolAllow(input));
}

// Can be called before the result line arrives. The last model that answered is preferred to the
// one announced at init, and BgTasks is counted from the same list as BgList so the two agree.
Result TurnReader::result() const {
  Result r = res_;
  r.Model = !last_model_.empty() ? last_model_ : init_model_;
  r.BgList = bg_;
  r.BgTasks = int(bg_.size());
  return r;
}

}  // namespace zvt::executor
