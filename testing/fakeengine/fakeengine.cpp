// A stand-in for the agent engines. Its personality comes from the name it is run under
// (a link named "claude" plays the claude agent). It logs how it was started and what it
// read, then plays the scenario named by ZVT_FAKE_SCRIPT, one command a line:
//
//   emit <line>            write the line to standard output
//   emit-big <n>           write an assistant text line whose text is n bytes of "x"
//   read                   read one line of standard input (end of input: exit 3)
//   expect <text>          read one line; exit 3 unless it contains the text
//   read-eof               read standard input to its end
//   sleep <ms>             pause
//   stderr <text>          write the text and a newline to standard error
//   exit <code>            end with that code
//   ignore-sigterm         ignore SIGTERM from now on
//   reply <line>           as emit, with {{request_id}} replaced by the request_id of the
//                          last line read
//   grandchild <pidfile>   start a long sleep in our process group, its pid in the file
//   grandchild-keep <pidfile>  the same, but the sleep keeps our standard output open
//   hook <event> <json>    run the hooks of --settings for that event with the JSON on
//                          their standard input, logging what they print
//   hooks-at-once <event> <json>  the same, but every hook of the event starts at once,
//                          as the agent runs them; each is logged when it ends, with its
//                          place in the settings ("index") and its time since the start
//   pid <file>             write our own pid to the file
//   append <file> <text>   add the text and a line feed to the file, making its folders
//
// `claude mcp ...` is logged as an "mcp" record (its arguments and input), never a start.
//
// Without a script the claude personality answers every user message with one echo turn
// (or, when the message holds "[[reply:TEXT]]", with TEXT; "[[hold:FILE]]" keeps the turn
// running until FILE exists).
// With ZVT_FAKE_MODE=stream it plays a persistent session instead (see claude_stream below).
// The log (ZVT_FAKE_LOG) is JSON lines: one start record, then one per stdin line and
// per hook run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "testing/fakeengine/personality.hpp"
#include <map>
#include <mutex>

extern char** environ;

namespace {

namespace json = boost::json;

std::vector<std::string> g_args;
std::string g_log_path;
std::string g_last_line;  // the last line read from standard input

void log_record(const std::string& rec) {
  if (g_log_path.empty()) return;
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = rec + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value of a flag given as "--flag value" or "--flag=value".
std::string flag_value(std::string_view flag) {
  for (size_t i = 1; i < g_args.size(); ++i) {
    std::string_view a = g_args[i];
    if (a == flag && i + 1 < g_args.size()) return g_args[i + 1];
    if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')
      return std::string(a.substr(flag.size() + 1));
  }
  return {};
}

void log_start() {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.key("argv");
  w.begin_array();
  for (auto& a : g_args) w.string(a);
  w.end_array();
  char cwd[4096];
  w.field("cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  w.field("pid", int64_t(::getpid()));
  w.key("env");
  w.begin_array();
  for (char** e = environ; *e != nullptr; ++e) w.string(*e);
  w.end_array();
  // The files it was handed, as they were when it started (the driver removes them later).
  w.key("files");
  w.begin_object();
  for (std::string_view f : {"--settings", "--mcp-config", "--append-system-prompt-file"}) {
    std::string path = flag_value(f);
    if (path.empty() || path.front() == '{') continue;
    w.field(f, read_whole(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) w.field(std::string(f) + ".mode", fmt::format("{:o}", st.st_mode & 0777));
  }
  w.end_object();
  w.end_object();
  log_record(rec);
}

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  g_last_line = line;
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("stdin", line);
  w.end_object();
  log_record(rec);
  return true;
}

void out(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// Runs one command with input on its standard input; returns its exit code and output.
int run_capture(const std::vector<std::string>& argv, const std::string& input, std::string& output) {
  int in[2], outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(outp[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(outp[0]);
    return 127;
  }
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, size_t(n));
  }
  ::close(outp[0]);
  writer.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The command lines of the event's hooks in --settings, in order.
std::vector<std::vector<std::string>> hooks_of(const std::string& event) {
  std::vector<std::vector<std::string>> out;
  std::string path = flag_value("--settings");
  if (path.empty()) return out;
  json::error_code ec;
  json::value v = json::parse(path.front() == '{' ? path : read_whole(path), ec);
  if (ec || !v.is_object()) return out;
  auto* hooks = v.as_object().if_contains("hooks");
  if (hooks == nullptr || !hooks->is_object()) return out;
  auto* groups = hooks->as_object().if_contains(event);
  if (groups == nullptr || !groups->is_array()) return out;
  for (auto& g : groups->as_array()) {
    if (!g.is_object()) continue;
    auto* hs = g.as_object().if_contains("hooks");
    if (hs == nullptr || !hs->is_array()) continue;
    for (auto& h : hs->as_array()) {
      if (!h.is_object()) continue;
      const json::object& ho = h.as_object();
      auto* cmd = ho.if_contains("command");
      if (cmd == nullptr || !cmd->is_string()) continue;
      std::vector<std::string> argv;
      if (auto* args = ho.if_contains("args"); args != nullptr && args->is_array()) {
        argv.emplace_back(cmd->as_string());
        for (auto& a : args->as_array())
          if (a.is_string()) argv.emplace_back(a.as_string());
      } else {
        argv = {"/bin/sh", "-c", std::string(cmd->as_string())};
      }
      out.push_back(std::move(argv));
    }
  }
  return out;
}

void log_hook(const std::string& event, int code, const std::string& output, int index = -1, int64_t ms = -1) {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("hook", event);
  w.field("exit", code);
  w.field("stdout", output);
  if (index >= 0) w.field("index", index);
  if (ms >= 0) w.field("ms", ms);
  w.end_object();
  log_record(rec);
}

void run_hooks(const std::string& event, const std::string& payload) {
  for (auto& argv : hooks_of(event)) {
    std::string output;
    int code = run_capture(argv, payload, output);
    log_hook(event, code, output);
  }
}

void run_hooks_at_once(const std::string& event, const std::string& payload) {
  auto all = hooks_of(event);
  const auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::vector<std::thread> runs;
  for (size_t i = 0; i < all.size(); ++i) {
    runs.emplace_back([&, i] {
      std::string output;
      int code = run_capture(all[i], payload, output);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::lock_guard l(mu);
      log_hook(event, code, output, int(i), ms.count());
    });
  }
  for (auto& t : runs) t.join();
}

std::string assistant_line(const std::string& text, const std::string& uuid, const std::string& model = "fake-model") {
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.field("type", "assistant");
  w.field("uuid", uuid);
  w.field("session_id", "fake-session");
  w.key("parent_tool_use_id");
  w.null();
  w.key("message");
  w.begin_object();
  w.field("id", "msg_" + uuid);
  w.field("model", model);
  w.field("role", "assistant");
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.field("type", "text");
  w.field("text", text);
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_object();
  return rec;
}

int play(const std::string& script_path) {
  std::ifstream f(script_path);
  if (!f) {
    std::cerr << "fakeengine: cannot read script " << script_path << "\n";
    return 2;
  }
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "emit") {
      out(arg);
    } else if (cmd == "reply") {
      std::string id;
      json::error_code ec;
      json::value v = json::parse(g_last_line, ec);
      if (!ec && v.is_object())
        if (auto* r = v.as_object().if_contains("request_id"); r != nullptr && r->is_string()) id = r->as_string();
      for (size_t at; (at = arg.find("{{request_id}}")) != std::string::npos;) arg.replace(at, 14, id);
      out(arg);
    } else if (cmd == "emit-big") {
      out(assistant_line(std::string(std::stoul(arg), 'x'), "big"));
    } else if (cmd == "read") {
      std::string l;
      if (!read_line(l)) return 3;
    } else if (cmd == "expect") {
      std::string l;
      if (!read_line(l) || l.find(arg) == std::string::npos) {
        std::cerr << "fakeengine: expected a line with " << arg << "\n";
        return 3;
      }
    } else if (cmd == "read-eof") {
      std::string l;
      while (read_line(l)) {
      }
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    } else if (cmd == "stderr") {
      std::cerr << arg << "\n";
      std::cerr.flush();
    } else if (cmd == "exit") {
      return std::stoi(arg);
    } else if (cmd == "ignore-sigterm") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (cmd == "grandchild" || cmd == "grandchild-keep") {
      // Detached from our pipes (unless kept), so only a kill of the process group ends it.
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      if (cmd == "grandchild") {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      }
      char a0[] = "sleep", a1[] = "60";
      char* av[] = {a0, a1, nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, "sleep", &fa, nullptr, av, environ) == 0) {
        std::ofstream(arg) << pid << "\n";
      }
      posix_spawn_file_actions_destroy(&fa);
    } else if (cmd == "hooks-at-once") {
      auto sp2 = arg.find(' ');
      run_hooks_at_once(arg.substr(0, sp2), sp2 == std::string::npos ? "{}" : arg.substr(sp2 + 1));
    } else if (cmd == "hook") {
      auto sp2 = arg.find(' ');
      run_hooks(arg.substr(0, sp2), sp2 == std::string::npos ? "{}" : arg.substr(sp2 + 1));
    } else if (cmd == "pid") {
      std::ofstream(arg) << ::getpid() << "\n";
    } else if (cmd == "append") {
      auto sp2 = arg.find(' ');
      std::string file = arg.substr(0, sp2);
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
      std::ofstream(file, std::ios::app) << (sp2 == std::string::npos ? "" : arg.substr(sp2 + 1)) << "\n";
    } else {
      std::cerr << "fakeengine: unknown script command " << cmd << "\n";
      return 2;
    }
  }
  return 0;
}

// One echo turn per user message, the minimal claude.
int claude_default() {
  std::string line;
  int turn = 0;
  double cost = 0;
  while (read_line(line)) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    auto* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "control_request") {
      std::string id = json::value_to<std::string>(o.at("request_id"));
      out(R"({"type":"control_response","response":{"subtype":"success","request_id":)" + json::serialize(json::value(id)) +
          R"(,"response":{"commands":[],"agents":[],"models":[{"value":"sonnet","displayName":"Sonnet","description":"","supportedEffortLevels":["low","high"]},{"value":"opus","displayName":"Opus","description":""}],"account":{},"output_style":"default","available_output_styles":["default"]}}})");
      continue;
    }
    if (type->as_string() != "user") continue;
    std::string text;
    if (auto* m = o.if_contains("message"); m != nullptr && m->is_object())
      if (auto* c = m->as_object().if_contains("content"); c != nullptr && c->is_string()) text = c->as_string();
    ++turn;
    cost += 0.01;
    // "[[reply:...]]" anywhere in the message is answered with what it holds.
    std::string reply = "echo: " + text;
    if (size_t a = text.find("[[reply:"); a != std::string::npos)
      if (size_t b = text.find("]]", a); b != std::string::npos) reply = text.substr(a + 8, b - a - 8);
    // "[[hold:FILE]]" keeps the turn running until the file exists (two minutes at most).
    if (size_t a = text.find("[[hold:"); a != std::string::npos)
      if (size_t b = text.find("]]", a); b != std::string::npos) {
        const std::string file = text.substr(a + 7, b - a - 7);
        for (int i = 0; i < 12000 && ::access(file.c_str(), F_OK) != 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    out(R"({"type":"system","subtype":"init","session_id":"fake-session","model":"fake-model","cwd":".","tools":[],"capabilities":[]})");
    out(assistant_line(reply, "u" + std::to_string(turn)));
    std::string rec;
    zvt::base::JsonWriter w(rec);
    w.begin_object();
    w.field("type", "result");
    w.field("subtype", "success");
    w.field("is_error", false);
    w.field("result", reply);
    w.field("session_id", "fake-session");
    w.field("duration_ms", 5);
    w.field("total_cost_usd", cost);
    w.key("usage");
    w.begin_object();
    w.field("input_tokens", 10);
    w.field("output_tokens", 3);
    w.end_object();
    w.end_object();
    out(rec);
  }
  return 0;
}


// ZVT_FAKE_MODE=stream: one long session that takes turn after turn on standard input and
// answers the control protocol. Its init line announces the capabilities listed in
// ZVT_FAKE_CAPS (comma-separated; none when unset). What a user message asks for:
//   ask <tool>          a can_use_tool question; the reply tells the answer it got
//   ask-cancel <tool>   a can_use_tool question that is withdrawn again
//   slow                works until interrupted or until a follow-up "finish" arrives
//                       (both read up to a blank line, so a block the server appends is
//                       no part of the word)
//   bg                  reports background task t1 and an ambient one
//   self                an echo turn, then a turn it starts by itself
//   self-wait <file>    the same, its own turn running until the file exists
//   chatter             an assistant line every millisecond until it is killed
//   exit-after <pidfile> an echo turn, then it exits, leaving a sleep behind that holds
//                       its standard input and output open
//   die                 writes "fatal: boom" to standard error and exits with code 3
//   odd-numbers         a turn whose result reports a fractional duration and a token
//                       count beyond 64 bits
//   orphan <pidfile>    leaves a sleep behind that holds its output open, then exits
//   fallback <model>    writes a safety-fallback record into its session file and goes on
//                       with that model (ZVT_FAKE_STICKY_MODEL=1: set_model does not take)
//   anything else       an echo turn
// Follow-ups during a slow turn: "queue:<text>" waits in the queue and runs after the turn's
// result, as the real agent does (unless cancelled, sent at once, or dropped by an
// interrupt with cancel_queued), "refuse:<text>" is refused, "finish" is taken and ends the
// turn, anything else is taken into the turn and echoed. Lifecycle lines only with the
// capability msg_lifecycle_v1; with CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS=1 it reports its
// session state.
// A message's first paragraph.
std::string lead(const std::string& text) { return text.substr(0, text.find("\n\n")); }

class ClaudeStream {
 public:
  ClaudeStream() {
    if (const char* c = std::getenv("ZVT_FAKE_CAPS"))
      for (std::string_view rest = c; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string cap(rest.substr(0, comma));
        if (!cap.empty()) caps_.push_back(cap);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    const char* se = std::getenv("CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS");
    session_events_ = se != nullptr && std::string_view(se) == "1";
    model_ = flag_value("--model");
    if (model_.empty()) model_ = "fake-model";
    session_ = flag_value("--resume");
    if (session_.empty()) session_ = "stream-session-" + std::to_string(::getpid());
  }

  int run() {
    state("idle");
    json::object o;
    while (next(o)) {
      std::string type = s(o, "type");
      if (type == "control_request")
        control(o);
      else if (type == "user")
        turn(o);
    }
    return 0;
  }

 private:
  static std::string s(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  static std::string text_of(const json::object& o) {
    if (auto* m = o.if_contains("message"); m != nullptr && m->is_object())
      if (auto* c = m->as_object().if_contains("content"); c != nullptr && c->is_string()) return std::string(c->as_string());
    return {};
  }
  bool has(std::string_view cap) const {
    for (auto& c : caps_)
      if (c == cap) return true;
    return false;
  }

  // The next JSON object on standard input; false at its end.
  bool next(json::object& o) {
    std::string line;
    while (read_line(line)) {
      json::error_code ec;
      json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      o = std::move(v.as_object());
      return true;
    }
    return false;
  }

  void state(std::string_view st) {
    if (!session_events_) return;
    out(fmt::format(R"({{"type":"system","subtype":"session_state_changed","state":"{}","session_id":"{}"}})", st, session_));
  }
  void lifecycle(const std::string& uuid, std::string_view st) {
    if (!has("msg_lifecycle_v1")) return;
    out(fmt::format(R"({{"type":"command_lifecycle","command_uuid":{},"state":"{}","uuid":"lc-{}"}})",
                    json::serialize(json::value(uuid)), st, ++uid_));
  }
  void ack(const std::string& id, std::string_view body = "{}") {
    out(fmt::format(R"({{"type":"control_response","response":{{"subtype":"success","request_id":{},"response":{}}}}})",
                    json::serialize(json::value(id)), body));
  }
  void init() {
    json::array caps;
    for (auto& c : caps_) caps.emplace_back(c);
    std::string line = fmt::format(R"({{"type":"system","subtype":"init","session_id":"{}","model":"{}","cwd":".","tools":[])",
                                   session_, model_);
    if (!caps_.empty() || std::getenv("ZVT_FAKE_CAPS") != nullptr) line += ",\"capabilities\":" + json::serialize(caps);
    out(line + "}");
  }
  void say(const std::string& text) { out(assistant_line(text, "u" + std::to_string(++uid_), model_)); }

  // What the agent's safety measures do: the move goes into the session file and the session
  // goes on with the other model.
  void fall_back(const std::string& to) {
    const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
    const char* home = std::getenv("HOME");
    std::string root = cfg != nullptr && *cfg != '\0' ? cfg : std::string(home != nullptr ? home : "") + "/.claude";
    char cwd[4096];
    std::string dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    for (char& ch : dir)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    const std::string folder = root + "/projects/" + dir;
    std::filesystem::create_directories(folder);
    std::string rec;
    zvt::base::JsonWriter w(rec);
    w.begin_object();
    w.field("type", "system");
    w.field("subtype", "model_refusal_fallback");
    w.field("uuid", fmt::format("fb-{}-{}", ::getpid(), ++uid_));
    w.field("timestamp", "2026-01-01T00:00:00Z");
    w.field("originalModel", model_);
    w.field("fallbackModel", to);
    w.field("apiRefusalCategory", "cyber");
    w.end_object();
    std::ofstream(folder + "/" + session_ + ".jsonl", std::ios::app) << rec << "\n";
    model_ = to;
  }
  void result(const std::string& text, std::string_view reason = "completed", std::string_view origin = "human") {
    cost_ += 0.01;
    std::string rec;
    zvt::base::JsonWriter w(rec);
    w.begin_object();
    w.field("type", "result");
    w.field("subtype", "success");
    w.field("is_error", false);
    w.field("result", text);
    w.field("session_id", session_);
    w.field("duration_ms", 5);
    w.field("total_cost_usd", cost_);
    w.field("terminal_reason", reason);
    w.key("usage");
    w.begin_object();
    w.field("input_tokens", 10);
    w.field("output_tokens", 3);
    w.end_object();
    w.key("origin");
    w.begin_object();
    w.field("kind", origin);
    w.end_object();
    w.end_object();
    out(rec);
  }
  void tasks() {
    std::string list;
    for (auto& t : bg_) {
      if (!list.empty()) list += ",";
      list += fmt::format(R"({{"task_id":"{}","task_type":"local_bash","description":"{} task"}})", t, t);
    }
    if (!list.empty()) list += ",";
    list += R"({"task_id":"amb","task_type":"local_bash","description":"ambient watcher","ambient":true})";
    out(R"({"type":"system","subtype":"background_tasks_changed","tasks":[)" + list + "]}");
  }

  // Control requests outside a slow turn.
  void control(const json::object& o) {
    std::string id = s(o, "request_id");
    auto* r = o.if_contains("request");
    std::string sub = r != nullptr && r->is_object() ? s(r->as_object(), "subtype") : "";
    if (sub == "initialize") {
      ack(id, R"({"commands":[],"agents":[],"models":[{"value":"sonnet","displayName":"Sonnet","description":""}],"account":{},"output_style":"default","available_output_styles":["default"]})");
    } else if (sub == "set_model") {
      auto* m = r->as_object().if_contains("model");
      // ZVT_FAKE_STICKY_MODEL=1: the change is acknowledged but does not take.
      const char* sticky = std::getenv("ZVT_FAKE_STICKY_MODEL");
      if (sticky == nullptr || std::string_view(sticky) != "1")
        model_ = m != nullptr && m->is_string() ? std::string(m->as_string()) : "fake-model";
      ack(id);
    } else if (sub == "stop_task") {
      std::string task = s(r->as_object(), "task_id");
      ack(id);
      std::erase(bg_, task);
      tasks();
    } else if (sub == "cancel_async_message") {
      std::string uuid = s(r->as_object(), "message_uuid");
      bool found = std::erase_if(queued_, [&](auto& q) { return q.first == uuid; }) > 0;
      if (found) lifecycle(uuid, "cancelled");
      ack(id, found ? R"({"cancelled":true})" : R"({"cancelled":false})");
    } else if (sub == "interrupt") {
      ack(id, R"({"still_queued":[]})");
    } else {
      out(fmt::format(R"({{"type":"control_response","response":{{"subtype":"error","request_id":{},"error":"unsupported"}}}})",
                      json::serialize(json::value(id))));
    }
  }

  void turn(const json::object& msg) {
    std::string text = text_of(msg);
    std::string own = s(msg, "uuid");
    state("running");
    lifecycle(own, "queued");
    lifecycle(own, "started");
    init();
    if (text.starts_with("ask ") || text.starts_with("ask-cancel ")) {
      bool cancel = text.starts_with("ask-cancel ");
      std::string tool = text.substr(text.find(' ') + 1);
      std::string id = "ask" + std::to_string(++asks_);
      out(fmt::format(R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"can_use_tool","tool_name":{},"input":{{"command":"ls"}},"tool_use_id":"toolu_{}","permission_suggestions":null,"blocked_path":null}}}})",
                      id, json::serialize(json::value(tool)), asks_));
      if (cancel) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out(fmt::format(R"({{"type":"control_cancel_request","request_id":"{}"}})", id));
        say("withdrawn");
        result("withdrawn");
      } else {
        json::object o;
        std::string answer = "no answer";
        while (next(o)) {
          if (s(o, "type") == "control_request") {
            control(o);
            continue;
          }
          auto* r = o.if_contains("response");
          if (s(o, "type") != "control_response" || r == nullptr || !r->is_object() ||
              s(r->as_object(), "request_id") != id)
            continue;
          auto* body = r->as_object().if_contains("response");
          answer = body != nullptr ? json::serialize(*body) : "{}";
          break;
        }
        say("answer: " + answer);
        result(answer);
      }
    } else if (lead(text) == "slow") {
      say("working");
      json::object o;
      while (next(o)) {
        std::string type = s(o, "type");
        if (type == "control_request") {
          std::string id = s(o, "request_id");
          const json::object* r = o.at("request").if_object();
          std::string sub = r != nullptr ? s(*r, "subtype") : "";
          if (sub == "interrupt" && r->contains("send_now")) {
            std::string uuid = s(*r, "message_uuid");
            auto it = std::find_if(queued_.begin(), queued_.end(), [&](auto& q) { return q.first == uuid; });
            ack(id);
            if (it != queued_.end()) {
              lifecycle(uuid, "started");
              say("now: " + it->second);
              queued_.erase(it);
            }
          } else if (sub == "interrupt") {
            ack(id, R"({"still_queued":[]})");
            result("", "aborted_streaming");
            if (r->contains("cancel_queued")) {
              for (auto& q : queued_) lifecycle(q.first, "cancelled");
              queued_.clear();
            }
            break;
          } else {
            control(o);
          }
          continue;
        }
        if (type != "user") continue;
        std::string uuid = s(o, "uuid"), t = text_of(o);
        if (t.starts_with("queue:")) {
          queued_.emplace_back(uuid, t.substr(6));
          lifecycle(uuid, "queued");
        } else if (t.starts_with("refuse:")) {
          lifecycle(uuid, "refused");
        } else {
          lifecycle(uuid, "queued");
          lifecycle(uuid, "started");
          say("took: " + t);
          if (lead(t) == "finish") {
            result("finished");
            break;
          }
        }
      }
    } else if (text.starts_with("orphan ")) {
      char a0[] = "sleep", a1[] = "60";
      char* av[] = {a0, a1, nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, av, environ) == 0) std::ofstream(text.substr(7)) << pid << "\n";
      std::exit(0);
    } else if (text.starts_with("fallback ")) {
      fall_back(text.substr(9));
      say("moved");
      result("moved");
    } else if (text.starts_with("self-wait ")) {
      const std::string file = text.substr(10);
      say("echo: " + text);
      result("echo: " + text);
      lifecycle(own, "completed");
      state("running");
      init();
      out(R"({"type":"user","uuid":"self-note","message":{"role":"user","content":"<task-notification><task-id>t0</task-id><status>completed</status></task-notification>"},"origin":{"kind":"task-notification"}})");
      say("self: waiting");
      while (::access(file.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      say("self: done");
      result("self: done", "completed", "task-notification");
    } else if (text == "chatter") {
      for (int i = 0;; ++i) {
        say("tick " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (text.starts_with("exit-after ")) {
      say("echo: bye");
      result("echo: bye");
      state("idle");
      char a0[] = "sleep", a1[] = "60";
      char* av[] = {a0, a1, nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, av, environ) == 0) std::ofstream(text.substr(11)) << pid << "\n";
      std::exit(0);
    } else if (text == "die") {
      std::cerr << "fatal: boom\n";
      std::cerr.flush();
      std::exit(3);
    } else if (text == "odd-numbers") {
      say("odd");
      out(R"({"type":"result","subtype":"success","is_error":false,"result":"odd","session_id":")" + session_ +
          R"(","duration_ms":1.5,"total_cost_usd":0.01,"usage":{"input_tokens":10,"output_tokens":1e30}})");
    } else if (text == "bg") {
      bg_.push_back("t1");
      tasks();
      say("started t1");
      result("started t1");
    } else {
      say("echo: " + text);
      result("echo: " + text);
      lifecycle(own, "completed");
      if (text == "self") {
        state("running");
        init();
        out(R"({"type":"user","uuid":"self-note","message":{"role":"user","content":"<task-notification><task-id>t0</task-id><status>completed</status></task-notification>"},"origin":{"kind":"task-notification"}})");
        say("self: woke up");
        result("self: woke up", "completed", "task-notification");
      }
    }
    // What is still queued runs now, one message after the other.
    while (!queued_.empty()) {
      auto [uuid, t] = queued_.front();
      queued_.erase(queued_.begin());
      lifecycle(uuid, "started");
      init();
      say("took: " + t);
      result("took: " + t);
      lifecycle(uuid, "completed");
    }
    state("idle");
  }

  std::vector<std::string> caps_;
  bool session_events_ = false;
  std::string model_, session_;
  double cost_ = 0;
  int uid_ = 0, asks_ = 0;
  std::vector<std::pair<std::string, std::string>> queued_;  // follow-up uuid, text
  std::vector<std::string> bg_;
};

}  // namespace

namespace fakeengine {

namespace {
std::map<std::string, RunFn>& personalities() {
  static std::map<std::string, RunFn> m;
  return m;
}
}  // namespace

bool add_personality(const char* name, RunFn fn) {
  personalities()[name] = fn;
  return true;
}

void log_line(const std::string& json_line) { log_record(json_line); }

}  // namespace fakeengine

// `claude mcp ...`: logs its arguments and the entry read for "add-json ... -"; "list"
// prints a listing of one connected stdio server and one remote server that failed.
int claude_mcp() {
  std::string input;
  if (g_args.size() >= 3 && g_args[2] == "add-json" && g_args.back() == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    input = all.str();
  }
  std::string rec;
  zvt::base::JsonWriter w(rec);
  w.begin_object();
  w.key("mcp");
  w.begin_array();
  for (size_t i = 1; i < g_args.size(); ++i) w.string(g_args[i]);
  w.end_array();
  w.field("input", input);
  w.end_object();
  log_record(rec);
  if (g_args.size() >= 3 && g_args[2] == "list") {
    out("Checking MCP server health...");
    out("");
    out("known: node /srv/known.js - \u2713 Connected");
    out("remote: https://mcp.example.test/x (HTTP) - \u2717 Failed to connect");
  }
  return 0;
}

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  std::string self = g_args.empty() ? "" : g_args[0];
  std::string name = self.substr(self.find_last_of('/') == std::string::npos ? 0 : self.find_last_of('/') + 1);
  if (const char* p = std::getenv("ZVT_FAKE_LOG")) g_log_path = p;

  if (auto it = fakeengine::personalities().find(name); it != fakeengine::personalities().end())
    return it->second(g_args);
  if (name != "claude") {
    std::cerr << "fakeengine: no personality for " << name << "\n";
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    const char* v = std::getenv("ZVT_FAKE_VERSION");
    std::cout << (v != nullptr ? v : "2.1.328") << " (Claude Code)\n";
    return 0;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "mcp") return claude_mcp();
  log_start();
  if (const char* script = std::getenv("ZVT_FAKE_SCRIPT"); script != nullptr && *script != '\0') return play(script);
  if (const char* mode = std::getenv("ZVT_FAKE_MODE"); mode != nullptr && std::string_view(mode) == "stream")
    return ClaudeStream().run();
  return claude_default();
}
