// Account sign-ins from a phone through the built server: a stand-in `claude` whose
// `auth login` prints an address and reads the code from its terminal, and an ACP key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>

#include "zvt/e2e_fixture.hpp"

namespace zvt::cli {
namespace {

using namespace e2e;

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

// The stand-in claude, written into the home.
std::string standIn(const testing::TempHome& home) {
  const std::string path = home.path() + "/claude-stand-in";
  EXPECT_TRUE(base::write_file_atomic(path, kClaude, 0755));
  return path;
}

struct SignInServer {
  testing::TempHome home;
  Server s{home, standIn(home)};
  bool ready = s.start();
};

TEST(SignInE2E, TwoPhonesAddOneClaudeAccountAndAKeyAccount) {
  SignInServer server;
  ASSERT_TRUE(server.ready) << server.s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(90s);
  std::deque<Client> phones;
  for (int i = 0; i < 2; ++i) {
    phones.emplace_back(server.s, ctx);
    ASSERT_TRUE(phones[i].c);
    ASSERT_TRUE(phones[i].sendText(R"({"type":"hello","clientId":"phone)" + std::to_string(i) + R"("})"));
  }
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(phones[i].sendText(R"({"type":"accountLoginStart","reqId":"add)" + std::to_string(i) + R"("})"));
  for (int i = 0; i < 2; ++i) {
    auto a = phones[i].reply("add" + std::to_string(i));
    ASSERT_TRUE(a);
    EXPECT_EQ(str(*a, "type"), "accountLoginUrl") << json::serialize(*a);
    EXPECT_EQ(str(*a, "accountId"), "claude-2");
    EXPECT_EQ(str(*a, "data"), "https://claude.ai/oauth/authorize?code=true&state=e2e");
  }
  EXPECT_EQ(base::read_file(server.home.path() + "/login-runs").value_or(""), "run\n");

  // Not on a proxy route: the phone opens the address itself.
  ASSERT_TRUE(phones[0].sendText(R"({"type":"openLoginWindow","reqId":"w1","accountId":"claude-2"})"));
  auto w = phones[0].reply("w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(str(*w, "message"), "这个账号没有走代理,直接打开链接就行");

  ASSERT_TRUE(phones[0].sendText(R"({"type":"accountLoginSubmit","reqId":"s1","accountId":"claude-2",)"
                                   R"("payload":"good#s https://claude.ai/oauth/code/callback?code=good#s"})"));
  auto done = phones[0].reply("s1");
  ASSERT_TRUE(done);
  EXPECT_EQ(str(*done, "type"), "aiAccounts") << json::serialize(*done);
  std::string engines = base::read_file(server.home.state_dir() + "/engines.json").value_or("");
  EXPECT_NE(engines.find(R"("accountDir": "~/.claude-2")"), std::string::npos) << engines;

  ASSERT_TRUE(phones[1].sendText(R"({"type":"accountLoginSubmit","reqId":"k1","accountId":"grok","payload":"xai-k1"})"));
  auto key = phones[1].reply("k1");
  ASSERT_TRUE(key);
  EXPECT_EQ(str(*key, "type"), "aiAccounts") << json::serialize(*key);
  const std::string keyFile = server.home.state_dir() + "/accounts/grok-2/orvane-key";
  EXPECT_EQ(base::read_file(keyFile).value_or(""), "xai-k1\n");
  struct stat st{};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(phones[1].sendText(R"({"type":"accountLoginStart","reqId":"g1","payload":"gemini"})"));
  auto gem = phones[1].reply("g1");
  ASSERT_TRUE(gem);
  EXPECT_EQ(str(*gem, "type"), "error");
  EXPECT_NE(str(*gem, "message").find("Gemini"), std::string::npos) << json::serialize(*gem);
  cancel();
}

}  // namespace
}  // namespace zvt::cli
