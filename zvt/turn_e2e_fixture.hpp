// What the end-to-end tests of turns share: the built server on a temporary home with the
// fake claude (or the real agent) first on its PATH, a frame reader, and the seeded window.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::cli::e2e {

using namespace std::chrono_literals;
namespace json = boost::json;

// Calls cond on the calling thread and sleeps 50 ms after each failed try, so the default 600
// tries give about 30 seconds plus the time cond itself takes. The last sleep is not followed by
// another check.
inline bool wait_for(const std::function<bool()>& cond, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One parsed server message. The accessors return "", 0 or false both for an absent key and for a
// value of another JSON type, so a test that must tell these apart has to look into o itself.
struct Frame {
  std::string type;
  json::object o;
  std::string str(std::string_view k) const {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
  }
  // Boost.JSON parses 2 as int64 but 2.0 as double, so a number written with a fraction reads as 0
  // here.
  int64_t num(std::string_view k) const {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_int64() ? v->get_int64() : 0;
  }
  bool flag(std::string_view k) const {
    auto* v = o.if_contains(k);
    return v != nullptr && v->is_bool() && v->get_bool();
  }
};

// The server with the fake engine named claude first on its PATH.
class Server {
 public:
  // Prepares the home without launching anything. home is kept by reference and must outlive the
  // server. create_symlink throws if bin/claude already exists, so a restart on the same home goes
  // through stop() and start() of one object, which also keeps the port.
  Server(const testing::TempHome& home, std::string script = "", std::string claude = FAKEENGINE_BIN,
         std::vector<std::pair<std::string, std::string>> extraEnv = {})
      : home_(home), script_(std::move(script)), extra_(std::move(extraEnv)) {
    bin_ = home.path() + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(claude, bin_ + "/claude");
    port_ = testing::FreePort();
  }
  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this function, and
  // the calling test carries on.
  void start() {
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port_};
    base::Environ env;
    const base::Environ parent = base::Environ::current();
    // Variables with these prefixes are dropped so that the settings of the shell running the
    // tests cannot steer the server. The fixture's own values are set after the loop and are not
    // filtered.
    for (const auto& [k, v] : parent.entries())
      if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0 &&
          k.rfind("ANTHROPIC_", 0) != 0 && k.rfind("CLAUDE", 0) != 0)
        env.set(k, v);
    env.set("HOME", home_.path());
    env.set("PATH", bin_ + ":" + parent.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    env.set("ZVT_FAKE_LOG", home_.path() + "/fake.log");
    if (!script_.empty()) env.set("ZVT_FAKE_SCRIPT", script_);
    // Set last, so an entry here replaces even HOME or PATH from above.
    for (const auto& [k, v] : extra_) env.set(k, v);
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = std::getenv("TURN_E2E_VERBOSE") ? base::Stdio::Inherit : base::Stdio::Null;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    proc_ = std::move(*p);
    const std::string ctl = home_.state_dir() + "/ctl.sock";
    // A started process is not yet listening, so the control socket is polled until its status
    // reports ready.
    ASSERT_TRUE(wait_for([&] {
      auto [reply, ok] = ctlRequest(ctl, "status");
      return ok && reply.find("\"ready\":true") != std::string::npos;
    }));
  }
  // Does nothing when no process runs. The wait has no deadline, so a server that ignores SIGTERM
  // hangs the test; resetting proc_ lets start() run again.
  void stop() {
    if (!proc_) return;
    proc_->kill_group(SIGTERM);
    auto st = proc_->wait(base::Context::Background());
    EXPECT_TRUE(st && st->code == 0);
    proc_.reset();
  }
  // Reached with a live process when a test ends without stop(); the exit code is not checked.
  ~Server() {
    if (proc_) {
      proc_->kill_group(SIGKILL);
      (void)proc_->wait(base::Context::Background());
    }
  }
  std::unique_ptr<testing::TestClient> dial(const base::Context& ctx) {
    testing::TestClientOptions opts;
    // Read at each dial, from the state folder of the running server; a missing file gives an
    // empty key.
    opts.key = base::read_file(home_.state_dir() + "/token").value_or("");
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port_, opts);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    // A failed dial is a non-fatal failure and yields nullptr, so callers check the pointer before
    // use.
    return c ? std::move(*c) : nullptr;
  }
  // The user messages the fake engine was given, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    auto text = base::read_file(home_.path() + "/fake.log").value_or("");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      // A last line without a newline is still tried; if it is only half written it fails to parse
      // and is skipped, and a later call can pick it up.
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      json::error_code ec;
      auto v = json::parse(line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("stdin")) continue;
      // The stdin field holds JSON as a string, hence the second parse.
      auto in = json::parse(std::string(v.as_object().at("stdin").as_string()), ec);
      if (ec || !in.is_object()) continue;
      auto* m = in.as_object().if_contains("message");
      if (m == nullptr || !m->is_object()) continue;
      auto* c = m->as_object().if_contains("content");
      if (c != nullptr && c->is_string()) out.emplace_back(c->as_string());
      // Each text block becomes its own entry, so one message with two blocks adds two prompts.
      if (c != nullptr && c->is_array())
        for (const auto& b : c->as_array())
          if (b.is_object() && b.as_object().contains("text")) out.emplace_back(b.as_object().at("text").as_string());
    }
    return out;
  }

 private:
  const testing::TempHome& home_;
  std::string script_, bin_, port_;
  std::vector<std::pair<std::string, std::string>> extra_;
  std::optional<base::Process> proc_;
};

// Reads frames until one of `type` for the window arrives; every frame read is kept.
struct Reader {
  testing::TestClient& c;
  const base::Context& ctx;
  std::vector<Frame> seen;
  std::optional<Frame> until(const std::string& type, const std::string& windowId = "w1") {
    // The cap counts frames, not time; ctx is handed to each read. A later call continues after
    // the returned frame, so anything passed over is found only in seen.
    for (int i = 0; i < 2000; ++i) {
      auto f = c.ReadFrame(ctx);
      if (!f) return std::nullopt;
      json::error_code ec;
      auto v = json::parse(*f, ec);
      if (ec || !v.is_object()) continue;
      Frame fr{std::string(v.as_object().at("type").as_string()), v.as_object()};
      seen.push_back(fr);
      // An empty windowId accepts the type from any window, including frames that carry no
      // windowId.
      if (fr.type == type && (windowId.empty() || fr.str("windowId") == windowId)) return fr;
    }
    return std::nullopt;
  }
};

// dir is spliced in unescaped, so a quote or backslash in it breaks the JSON.
inline std::string windowsJson(const std::string& dir) {
  return R"([{"id":"w1","dir":")" + dir + R"(","title":"Project"}])";
}

// text is also unescaped: a line break has to be passed as backslash and n.
inline std::string command(const std::string& text, const std::string& cmd) {
  return R"({"type":"command","windowId":"w1","payload":")" + text + R"(","cmdId":")" + cmd + R"("})";
}

inline void seedWindow(const testing::TempHome& home, const std::string& project) {
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(home.state_dir());
  ::chmod(home.state_dir().c_str(), 0700);
  EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json", windowsJson(project)));
}

// What points the real agent at the loopback Messages API.
inline std::vector<std::pair<std::string, std::string>> fakeAPIEnv(const testing::FakeMessagesAPI& api) {
  // Suits the extraEnv of Server, which is applied after inherited ANTHROPIC_ and CLAUDE variables
  // are dropped.
  return {{"ANTHROPIC_BASE_URL", api.url()},
          {"ANTHROPIC_API_KEY", "test-key-not-secret"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// Where the claude agent keeps a project's sessions under a home.
inline std::string claudeProjectDir(const testing::TempHome& home, const std::string& project) {
  std::string esc;
  // For example, /tmp/a_b becomes -tmp-a-b. The cast matters because isalnum is undefined for
  // negative char values.
  for (char ch : project) esc.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-');
  return home.path() + "/.claude/projects/" + esc;
}

// The file name is fixed, so a second call on the same home replaces the first script.
inline std::string writeScript(const testing::TempHome& home, const std::string& body) {
  std::string path = home.path() + "/turn.script";
  EXPECT_TRUE(base::write_file_atomic(path, body));
  return path;
}

inline const char* kInit =
    R"({"type":"system","subtype":"init","session_id":"fake-session","model":"fake-model","cwd":".","tools":[],"capabilities":[]})";
inline const char* kResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"fake-session","duration_ms":5,"total_cost_usd":0.01,"usage":{"input_tokens":10,"output_tokens":3}})";

// Uuid a1 gives message id msg_a1. The session id matches kInit and kResult, and text must already
// be JSON-escaped.
inline std::string assistantLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid +
         R"(","session_id":"fake-session","parent_tool_use_id":null,"message":{"id":"msg_)" + uuid +
         R"(","model":"fake-model","role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})";
}

}  // namespace zvt::cli::e2e
