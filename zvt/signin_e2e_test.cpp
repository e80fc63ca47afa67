// Account sign-ins from a phone through the built server: a stand-in `claude` whose
// `auth login` prints an address and reads the code from its terminal, and an ACP key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"
#include "zvt/ctlsock.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const char* kClaude = R"(#!/bin/sh
dir="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth login")
  echo run >> "$HOME/login-runs"
  printf '\033[?25l\033[2J\033[H'
  u='https://claude.ai/oauth/authorize?code=true&state=e2e'
  printf '\033]8;;%s\007%s\033]8;;\007\r\nPaste code here if prompted > ' "$u" "$u"
  read code
  case "$code" in
  good\#*) mkdir -p "$dir"; touch "$dir/signed"; echo 'Login successful.' ;;
  *) echo 'OAuth error: Invalid code'; sleep 30 ;;
  esac ;;
"auth status")
  if [ -f "$dir/signed" ]; then echo '{"loggedIn":true,"email":"a@x"}'; else echo '{"loggedIn":false}'; exit 1; fi ;;
esac
)";

std::string field(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

struct SignInServer {
  testing::TempHome home;
  std::string port = testing::FreePort();
  std::optional<base::Process> proc;
  bool ready = false;

  SignInServer() {
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    if (!base::write_file_atomic(bin + "/claude", kClaude, 0755)) return;
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + port};
    base::Environ env;
    const base::Environ mine = base::Environ::current();
    for (const auto& [k, v] : mine.entries())
      if (k.rfind("KG_", 0) != 0 && k.rfind("ZVT_", 0) != 0 && k.rfind("ORVANE_", 0) != 0) env.set(k, v);
    env.set("HOME", home.path());
    env.set("PATH", bin + ":" + mine.get("PATH").value_or("/usr/bin:/bin"));
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return;
    proc = std::move(*p);
    const std::string ctl = home.state_dir() + "/ctl.sock";
    for (int i = 0; i < 600 && !ready; ++i) {
      auto [reply, ok] = ctlRequest(ctl, "status");
      ready = ok && reply.find("\"ready\":true") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(50ms);
    }
  }
  ~SignInServer() {
    if (!proc) return;
    proc->kill_group(SIGKILL);
    (void)proc->wait(base::Context::Background());
  }
};

// The first frame of the type with the request id, skipping broadcasts.
std::optional<json::object> answer(const base::Context& ctx, testing::TestClient& c, const std::string& reqId) {
  for (int i = 0; i < 500; ++i) {
    auto f = c.ReadFrame(ctx);
    if (!f) return std::nullopt;
    json::error_code ec;
    auto v = json::parse(*f, ec);
    if (!ec && v.is_object() && field(v.as_object(), "reqId") == reqId) return v.as_object();
  }
  return std::nullopt;
}

TEST(SignInE2E, TwoPhonesAddOneClaudeAccountAndAKeyAccount) {
  SignInServer server;
  ASSERT_TRUE(server.proc);
  ASSERT_TRUE(server.ready);
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  testing::TestClientOptions opts;
  opts.key = base::read_file(server.home.state_dir() + "/token").value_or("");
  std::unique_ptr<testing::TestClient> phones[2];
  for (int i = 0; i < 2; ++i) {
    auto c = testing::TestClient::DialStarting(ctx, "127.0.0.1:" + server.port, opts);
    ASSERT_TRUE(c) << c.error().message();
    phones[i] = std::move(*c);
    ASSERT_TRUE(phones[i]->Send(ctx, R"({"type":"hello","clientId":"phone)" + std::to_string(i) + R"("})"));
  }
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(phones[i]->Send(ctx, R"({"type":"accountLoginStart","reqId":"add)" + std::to_string(i) + R"("})"));
  for (int i = 0; i < 2; ++i) {
    auto a = answer(ctx, *phones[i], "add" + std::to_string(i));
    ASSERT_TRUE(a);
    EXPECT_EQ(field(*a, "type"), "accountLoginUrl") << json::serialize(*a);
    EXPECT_EQ(field(*a, "accountId"), "claude-2");
    EXPECT_EQ(field(*a, "data"), "https://claude.ai/oauth/authorize?code=true&state=e2e");
  }
  EXPECT_EQ(base::read_file(server.home.path() + "/login-runs").value_or(""), "run\n");

  // Not on a proxy route: the phone opens the address itself.
  ASSERT_TRUE(phones[0]->Send(ctx, R"({"type":"openLoginWindow","reqId":"w1","accountId":"claude-2"})"));
  auto w = answer(ctx, *phones[0], "w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(field(*w, "message"), "这个账号没有走代理,直接打开链接就行");

  ASSERT_TRUE(phones[0]->Send(ctx, R"({"type":"accountLoginSubmit","reqId":"s1","accountId":"claude-2",)"
                                   R"("payload":"good#s https://claude.ai/oauth/code/callback?code=good#s"})"));
  auto done = answer(ctx, *phones[0], "s1");
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "type"), "aiAccounts") << json::serialize(*done);
  std::string engines = base::read_file(server.home.state_dir() + "/engines.json").value_or("");
  EXPECT_NE(engines.find(R"("accountDir": "~/.claude-2")"), std::string::npos) << engines;

  ASSERT_TRUE(phones[1]->Send(ctx, R"({"type":"accountLoginSubmit","reqId":"k1","accountId":"grok","payload":"xai-k1"})"));
  auto key = answer(ctx, *phones[1], "k1");
  ASSERT_TRUE(key);
  EXPECT_EQ(field(*key, "type"), "aiAccounts") << json::serialize(*key);
  const std::string keyFile = server.home.state_dir() + "/accounts/grok-2/orvane-key";
  EXPECT_EQ(base::read_file(keyFile).value_or(""), "xai-k1\n");
  struct stat st{};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(phones[1]->Send(ctx, R"({"type":"accountLoginStart","reqId":"g1","payload":"gemini"})"));
  auto gem = answer(ctx, *phones[1], "g1");
  ASSERT_TRUE(gem);
  EXPECT_EQ(field(*gem, "type"), "error");
  EXPECT_NE(field(*gem, "message").find("Gemini"), std::string::npos) << json::serialize(*gem);
  cancel();
}

}  // namespace
}  // namespace zvt::cli
