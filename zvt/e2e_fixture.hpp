// What the end-to-end tests share: the built server on a temporary home with a given program
// linked as `claude` first on its PATH and its log kept in a file, clients that keep every
// frame they read, and the windows, scripts and session folders the tests seed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::e2e {

namespace json = boost::json;
using namespace std::chrono_literals;

// Polls every 50 ms; the last look comes after the tries run out.
inline bool waitFor(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}
inline bool wait_for(const std::function<bool()>& cond, int tries = 600) { return waitFor(cond, tries); }

inline std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}
inline int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}
inline bool flag(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->get_bool();
}
// The object a text holds; empty when it holds none.
inline json::object parseObject(std::string_view text) {
  json::error_code ec;
  auto v = json::parse(text, ec);
  return !ec && v.is_object() ? v.as_object() : json::object();
}

// What the claude agent needs to run against the loopback Messages API.
inline std::vector<std::string> fakeAPIEnv(const testing::FakeMessagesAPI& api) {
  return {"ANTHROPIC_BASE_URL=" + api.url(), "ANTHROPIC_API_KEY=test-key-not-secret",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
}

// Waits until the server on the home answers ready on its control socket.
inline bool waitReady(const testing::TempHome& home, int tries = 600) {
  const std::string ctl = home.state_dir() + "/ctl.sock";
  return waitFor(
      [&] {
        auto [reply, ok] = cli::ctlRequest(ctl, "status");
        return ok && reply.find("\"ready\":true") != std::string::npos;
      },
      tries);
}

// A sealed client of the server with that state folder at the port; none when it cannot connect.
inline std::unique_ptr<testing::TestClient> dialServer(const base::Context& ctx, const std::string& stateDir,
                                                       const std::string& port) {
  testing::TestClientOptions opts;
  opts.key = base::read_file(stateDir + "/token").value_or("");
  auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : nullptr;
}

// Reads frames until one that `pred` holds for; each object read is kept in `seen` first.
inline std::optional<json::object> nextFrame(testing::TestClient& c, const base::Context& ctx,
                                             const std::function<bool(const json::object&)>& pred,
                                             std::vector<json::object>* seen = nullptr, int limit = 5000) {
  for (int i = 0; i < limit; ++i) {
    auto f = c.ReadFrame(ctx);
    if (!f) return std::nullopt;
    json::error_code ec;
    auto v = json::parse(*f, ec);
    if (ec || !v.is_object()) continue;
    if (seen != nullptr) seen->push_back(v.as_object());
    if (pred(v.as_object())) return std::move(v.as_object());
  }
  return std::nullopt;
}

// A frame of the type, and of the window when one is given.
inline std::function<bool(const json::object&)> ofType(const std::string& type, const std::string& windowId = "") {
  return [=](const json::object& o) { return str(o, "type") == type && (windowId.empty() || str(o, "windowId") == windowId); };
}

// The records the fake engine wrote to its log, in order.
inline std::vector<json::object> fakeRecords(const testing::TempHome& home) {
  std::vector<json::object> out;
  const std::string text = base::read_file(home.path() + "/fake.log").value_or("");
  for (auto line : base::split(text, '\n'))
    if (auto o = parseObject(line); !o.empty()) out.push_back(std::move(o));
  return out;
}

class Server {
 public:
  // `claude` (when given) is linked into the home's bin; `env` entries are "NAME=value".
  Server(const testing::TempHome& home, const std::string& claude, std::vector<std::string> extraEnv = {})
      : env(std::move(extraEnv)), home_(home) {
    bin_ = home.path() + "/bin";
    std::filesystem::create_directories(bin_);
    if (!claude.empty()) link("claude", claude);
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    port_ = testing::FreePort();
  }
  ~Server() { halt(SIGTERM); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Another program first on the server's PATH.
  void link(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, bin_ + "/" + name);
  }
  // A script of the home's bin under that name.
  void script(const std::string& name, const std::string& body) {
    EXPECT_TRUE(base::write_file_atomic(bin_ + "/" + name, body, 0755));
  }

  // Flags after the address, and "NAME=value" entries over the environment; read by start.
  std::vector<std::string> args;
  std::vector<std::string> env;

  [[nodiscard]] bool start() {
    std::vector<std::string> vars = {
        "PATH=" + bin_ + ":" + base::Environ::current().get("PATH").value_or("/usr/bin:/bin"),
        "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1", "ZVT_FAKE_LOG=" + home_.path() + "/fake.log"};
    vars.insert(vars.end(), env.begin(), env.end());
    // The machine's own agent settings and keys stay away from the server and its agents.
    base::Environ e = testing::ZvtEnviron(home_);
    const auto inherited = e.entries();
    for (const auto& [k, v] : inherited)
      if (k.starts_with("ANTHROPIC_") || k.starts_with("CLAUDE")) e.unset(k);
    for (const auto& kv : vars)
      if (size_t eq = kv.find('='); eq != std::string::npos) e.set(kv.substr(0, eq), kv.substr(eq + 1));
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port_};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.env = std::move(e);
    invocation.out = base::Stdio::Null;
    int log = ::open(logPath().c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    invocation.err = base::Stdio::Fd;
    invocation.err_fd = log;
    auto p = base::Process::start(invocation);
    ::close(log);
    if (!p) return false;
    proc_ = std::move(*p);
    return waitReady(home_);
  }
  // Ends the server as the user's service manager would; true when it ended cleanly.
  bool stop() {
    const bool clean = halt(SIGTERM);
    EXPECT_TRUE(clean) << "the server did not end cleanly\n" << log();
    return clean;
  }
  bool running() const { return proc_.has_value(); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  const std::string& port() const { return port_; }
  std::string bin() const { return bin_; }
  std::string ctl() const { return home_.state_dir() + "/ctl.sock"; }
  json::object status() const { return parseObject(cli::ctlRequest(ctl(), "status").first); }
  std::unique_ptr<testing::TestClient> dial(const base::Context& ctx) const { return dialServer(ctx, home_.state_dir(), port_); }

  std::string logPath() const { return home_.path() + "/server.log"; }
  std::string log() const { return base::read_file(logPath()).value_or(""); }
  // The fake engine's start records (argv and working folder), in order, without the
  // periodic "claude -p /usage" of the usage refresh.
  std::vector<json::object> fakeStarts() const {
    std::vector<json::object> out;
    for (auto& rec : fakeRecords(home_)) {
      if (!rec.contains("argv")) continue;
      bool usage = false;
      for (const auto& a : rec.at("argv").as_array()) usage = usage || (a.is_string() && a.as_string() == "/usage");
      if (!usage) out.push_back(std::move(rec));
    }
    return out;
  }
  // The user messages the fake engine was given, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& rec : fakeRecords(home_)) {
      if (!rec.contains("stdin")) continue;
      auto in = parseObject(rec.at("stdin").as_string());
      auto* m = in.if_contains("message");
      if (m == nullptr || !m->is_object()) continue;
      auto* c = m->as_object().if_contains("content");
      if (c != nullptr && c->is_string()) out.emplace_back(c->as_string());
      if (c != nullptr && c->is_array())
        for (const auto& b : c->as_array())
          if (b.is_object() && b.as_object().contains("text")) out.emplace_back(b.as_object().at("text").as_string());
    }
    return out;
  }

 private:
  bool halt(int sig) {
    if (!proc_) return true;
    proc_->kill_group(sig);
    auto st = proc_->wait(base::Context::Background());
    proc_.reset();
    return st && st->code == 0;
  }

  const testing::TempHome& home_;
  std::string bin_, port_;
  std::optional<base::Process> proc_;
};

// A client on the server that keeps every frame it reads.
struct Client {
  std::unique_ptr<testing::TestClient> c;
  const base::Context& ctx;
  std::vector<json::object> seen;

  Client(const Server& s, const base::Context& cx) : c(s.dial(cx)), ctx(cx) {}
  bool send(const json::object& o) { return c->Send(ctx, json::serialize(o)).has_value(); }
  bool sendText(const std::string& frame) { return c->Send(ctx, frame).has_value(); }
  std::optional<json::object> until(const std::function<bool(const json::object&)>& pred) {
    return nextFrame(*c, ctx, pred, &seen);
  }
  std::optional<json::object> type(const std::string& t, const std::string& windowId = "") {
    return until(ofType(t, windowId));
  }
  // The first frame from seen[mark] on that `pred` holds for, reading on when none has yet:
  // a push may reach the client before the reply a wait for it came after.
  std::optional<json::object> since(size_t mark, const std::function<bool(const json::object&)>& pred) {
    for (size_t i = mark; i < seen.size(); ++i)
      if (pred(seen[i])) return seen[i];
    return until(pred);
  }
  std::optional<json::object> reply(const std::string& reqId) {
    return until([&](const json::object& o) { return str(o, "reqId") == reqId; });
  }
  size_t count(const std::string& t) const {
    return static_cast<size_t>(std::ranges::count_if(seen, [&](const json::object& o) { return str(o, "type") == t; }));
  }
};

// A frame read, with its type.
struct Frame {
  std::string type;
  json::object o;
  std::string str(std::string_view k) const { return e2e::str(o, k); }
  int64_t num(std::string_view k) const { return e2e::num(o, k); }
  bool flag(std::string_view k) const { return e2e::flag(o, k); }
};

// Reads frames until one of `type` for the window arrives; every frame read is kept.
struct Reader {
  testing::TestClient& c;
  const base::Context& ctx;
  std::vector<Frame> seen;
  std::optional<Frame> until(const std::string& type, const std::string& windowId = "w1") {
    auto keep = [&](const json::object& o) {
      seen.push_back({e2e::str(o, "type"), o});
      return seen.back().type == type && (windowId.empty() || seen.back().str("windowId") == windowId);
    };
    if (!nextFrame(c, ctx, keep, nullptr, 2000)) return std::nullopt;
    return seen.back();
  }
};

inline std::string windowsJson(const std::string& dir) {
  return R"([{"id":"w1","dir":")" + dir + R"(","title":"Project"}])";
}

inline std::string command(const std::string& text, const std::string& cmd) {
  return R"({"type":"command","windowId":"w1","payload":")" + text + R"(","cmdId":")" + cmd + R"("})";
}

// windows.json with one window w1 on the project, resuming the session when one is given.
inline void seedWindow(const testing::TempHome& home, const std::string& project, const std::string& session = "") {
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  std::string w = R"([{"id":"w1","dir":")" + project + R"(","title":"Project")";
  if (!session.empty()) w += R"(,"claudeSession":")" + session + "\"";
  EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json", w + "}]"));
}

// Where the claude agent keeps a project's sessions under a home.
inline std::string claudeProjectDir(const testing::TempHome& home, const std::string& project) {
  std::string esc;
  for (char ch : project) esc.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-');
  return home.path() + "/.claude/projects/" + esc;
}

// A script for the fake engine, by ZVT_FAKE_SCRIPT.
inline std::string writeScript(const testing::TempHome& home, const std::string& body) {
  std::string path = home.path() + "/turn.script";
  EXPECT_TRUE(base::write_file_atomic(path, body));
  return path;
}
inline std::string scriptEnv(const std::string& path) { return "ZVT_FAKE_SCRIPT=" + path; }

inline const char* kInit =
    R"({"type":"system","subtype":"init","session_id":"fake-session","model":"fake-model","cwd":".","tools":[],"capabilities":[]})";
inline const char* kResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"fake-session","duration_ms":5,"total_cost_usd":0.01,"usage":{"input_tokens":10,"output_tokens":3}})";

inline std::string assistantLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid +
         R"(","session_id":"fake-session","parent_tool_use_id":null,"message":{"id":"msg_)" + uuid +
         R"(","model":"fake-model","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
}

}  // namespace zvt::e2e
