// The built server on a temporary home for end-to-end tests of one-shot runs and reply
// edits: a given program linked as `claude` first on its PATH, its log kept in a file, and a
// client that keeps every frame it reads.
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

inline bool waitFor(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

// What the claude agent needs to run against the loopback Messages API.
inline std::vector<std::string> fakeAPIEnv(const testing::FakeMessagesAPI& api) {
  return {"ANTHROPIC_BASE_URL=" + api.url(), "ANTHROPIC_API_KEY=test-key-not-secret",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
}

class Server {
 public:
  // `claude` is linked into the home's bin; `env` entries are "NAME=value".
  Server(testing::TempHome& home, const std::string& claude, std::vector<std::string> env = {})
      : home_(home), env_(std::move(env)) {
    bin_ = home.path() + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(claude, bin_ + "/claude");
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    port_ = testing::FreePort();
  }
  ~Server() { stop(); }
  bool start() {
    std::vector<std::string> env = env_;
    env.push_back("PATH=" + bin_ + ":" + base::Environ::current().get("PATH").value_or("/usr/bin:/bin"));
    env.push_back("ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1");
    env.push_back("ZVT_FAKE_LOG=" + home_.path() + "/fake.log");
    // The machine's own agent settings and keys stay away from the server and its agents.
    base::Environ e = testing::ZvtEnviron(home_);
    const auto vars = e.entries();
    for (const auto& [k, v] : vars)
      if (k.starts_with("ANTHROPIC_") || k.starts_with("CLAUDE")) e.unset(k);
    for (const auto& kv : env)
      if (size_t eq = kv.find('='); eq != std::string::npos) e.set(kv.substr(0, eq), kv.substr(eq + 1));
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port_};
    invocation.env = std::move(e);
    invocation.out = base::Stdio::Null;
    int log = ::open(logPath().c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    invocation.err = base::Stdio::Fd;
    invocation.err_fd = log;
    auto p = base::Process::start(invocation);
    ::close(log);
    if (!p) return false;
    proc_ = std::move(*p);
    const std::string ctl = home_.state_dir() + "/ctl.sock";
    return waitFor([&] {
      auto [reply, ok] = cli::ctlRequest(ctl, "status");
      return ok && reply.find("\"ready\":true") != std::string::npos;
    });
  }
  void stop() {
    if (!proc_) return;
    proc_->kill_group(SIGTERM);
    (void)proc_->wait(base::Context::Background());
    proc_.reset();
  }
  std::unique_ptr<testing::TestClient> dial(const base::Context& ctx) const {
    testing::TestClientOptions opts;
    opts.key = base::read_file(home_.state_dir() + "/token").value_or("");
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port_, opts);
    return c ? std::move(*c) : nullptr;
  }
  std::string logPath() const { return home_.path() + "/server.log"; }
  std::string log() const { return base::read_file(logPath()).value_or(""); }
  // The fake engine's start records (argv and working folder), in order, without the
  // periodic "claude -p /usage" of the usage refresh.
  std::vector<json::object> fakeStarts() const {
    std::vector<json::object> out;
    const std::string text = base::read_file(home_.path() + "/fake.log").value_or("");
    for (auto line : base::split(text, '\n')) {
      json::error_code ec;
      auto v = json::parse(line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("argv")) continue;
      bool usage = false;
      for (const auto& a : v.as_object().at("argv").as_array()) usage = usage || (a.is_string() && a.as_string() == "/usage");
      if (!usage) out.push_back(v.as_object());
    }
    return out;
  }

 private:
  testing::TempHome& home_;
  std::vector<std::string> env_;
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
  std::optional<json::object> until(const std::function<bool(const json::object&)>& pred) {
    for (int i = 0; i < 5000; ++i) {
      auto f = c->ReadFrame(ctx);
      if (!f) return std::nullopt;
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      seen.push_back(v.as_object());
      if (pred(seen.back())) return seen.back();
    }
    return std::nullopt;
  }
  std::optional<json::object> type(const std::string& t, const std::string& windowId = "") {
    return until([&](const json::object& o) {
      return str(o, "type") == t && (windowId.empty() || str(o, "windowId") == windowId);
    });
  }
  std::optional<json::object> reply(const std::string& reqId) {
    return until([&](const json::object& o) { return str(o, "reqId") == reqId; });
  }
};

}  // namespace zvt::e2e
