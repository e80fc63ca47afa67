/*
 * Checks the decisions the daemon takes at start-up: where its hook socket lives, which address it
 * listens on, which claude binary it runs and how it updates itself. Configs come from parsing
 * real command-line arguments, so parsing takes part in these results too. The folder and binary
 * tests work on real temporary files, and the update test feeds hand-made facts instead of probing
 * the machine.
 */
#include "zvt/daemon.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::cli {
namespace {

// The arguments must parse, because the result is dereferenced directly.
Config cfg(std::vector<std::string> args) { return *ParseConfig(args); }

TEST(Daemon, HookSocketPath) {
  Config c = cfg({"-addr", "0.0.0.0:9000", "-state", "/d/windows.json"});
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The hash covers the state file's folder, not the file: "/d/windows.json" gives the two bytes
  // "/d", and the first four digest bytes become eight hex digits in the name.
  SHA256(reinterpret_cast<const unsigned char*>("/d"), 2, d);
  char want[64];
  snprintf(want, sizeof want, "/tarn-hook-9000-%02x%02x%02x%02x.sock", d[0], d[1], d[2], d[3]);
  EXPECT_EQ(hookSocketPath(c), hookSocketDir() + want);
  // An address with an empty port falls back to 7280. The 16 characters compared stop just before
  // the hash.
  Config colon = cfg({"-addr", ":", "-state", "/d/windows.json"});
  EXPECT_EQ(hookSocketPath(colon).substr(hookSocketDir().size(), 16), "/tarn-hook-7280-");
  Config other = cfg({"-addr", "0.0.0.0:9000", "-state", "/e/windows.json"});
  EXPECT_NE(hookSocketPath(other), hookSocketPath(c));
}

TEST(Daemon, HookSocketDirMustBePrivate) {
  char tmpl[] = "/tmp/zvt-hookdir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  EXPECT_TRUE(ensurePrivateDir(root + "/fresh").has_value());
  struct stat st{};
  ASSERT_EQ(::stat((root + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensurePrivateDir(root + "/fresh").has_value());  // an existing private folder is fine

  ASSERT_EQ(::mkdir((root + "/open").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod makes the folder exactly 0755 on every machine.
  ASSERT_EQ(::chmod((root + "/open").c_str(), 0755), 0);
  EXPECT_FALSE(ensurePrivateDir(root + "/open").has_value());
  // The link points at the folder accepted above, so it is refused for being a link and not for
  // its mode.
  ASSERT_EQ(::symlink((root + "/fresh").c_str(), (root + "/link").c_str()), 0);
  EXPECT_FALSE(ensurePrivateDir(root + "/link").has_value());
  for (const char* d : {"/fresh", "/open"}) ::rmdir((root + d).c_str());
  ::unlink((root + "/link").c_str());
  ::rmdir(root.c_str());
}

TEST(Daemon, InsecureRewrite) {
  EXPECT_EQ(insecureListenAddr("0.0.0.0:7280"), "127.0.0.1:7280");
  EXPECT_EQ(insecureListenAddr("[::]:7280"), "127.0.0.1:7280");
  // An empty host means every interface, so it becomes loopback like the two wildcards; a specific
  // host stays, and text without a colon comes back unchanged.
  EXPECT_EQ(insecureListenAddr(":7280"), "127.0.0.1:7280");
  EXPECT_EQ(insecureListenAddr("192.168.1.2:7280"), "192.168.1.2:7280");
  EXPECT_EQ(insecureListenAddr("7280"), "7280");
}

TEST(Daemon, PingIDAndRandomHex) {
  EXPECT_EQ(pingID(""), "");
  EXPECT_EQ(pingID("abc").size(), 16u);
  EXPECT_NE(pingID("abc"), pingID("abd"));
}

TEST(Daemon, FindClaude) {
  testing::TempHome home;
  setenv("HOME", home.path().c_str(), 1);
  // With nothing to find on PATH, the next checks depend on the temporary home alone.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(findClaudeBin("/abs/claude"), "/abs/claude");
  EXPECT_EQ(findClaudeBin("claude"), "claude");
  ASSERT_TRUE(base::make_dirs(home.path() + "/.claude/local/claude"));  // a folder does not count
  EXPECT_EQ(findClaudeBin("claude"), "claude");
  ASSERT_TRUE(base::make_dirs(home.path() + "/.local/bin"));
  ASSERT_TRUE(base::write_file_atomic(home.path() + "/.local/bin/claude", "#!/bin/sh\n", 0755));
  EXPECT_EQ(findClaudeBin("claude"), home.path() + "/.local/bin/claude");
  setenv("PATH", (home.path() + "/.local/bin").c_str(), 1);
  EXPECT_EQ(findClaudeBin("claude"), home.path() + "/.local/bin/claude");
}

UpdateFacts F(bool app, bool src, bool repl, bool npm, std::string reason) {
  UpdateFacts f;
  f.appManaged = app, f.sourceCheckout = src, f.replaceable = repl, f.viaNpm = npm, f.reason = std::move(reason);
  return f;
}

TEST(Daemon, UpdateChannel) {
  struct Case {
    std::vector<std::string> args;
    std::string label;
    UpdateFacts facts;
    UpdateChoice want;
  } cases[] = {
      {{"-auto-update=false"}, "v1", {}, {"", "turned off (-auto-update=false or ZVT_AUTO_UPDATE=0)"}},
      {{}, "", {}, {"", "development build"}},
      {{}, "v1", F(true, false, false, false, ""), {"", "managed by the Orvane desktop app, which updates itself"}},
      {{"-instance", "w"}, "v1", {}, {"", "secondary instance (-instance w)"}},
      {{}, "v1", F(false, true, false, false, ""), {"", "running from a source checkout"}},
      {{}, "v1", F(false, false, true, true, ""), {"npm", ""}},
      {{}, "v1", F(false, false, true, false, ""), {"installer", ""}},
      {{}, "v1", {}, {"", "cannot replace the binary without a password"}},
      {{}, "v1", F(false, false, false, false, "owned by root"), {"", "owned by root"}},
  };
  // Row order mirrors precedence: the "-instance w" row has facts that also forbid replacing the
  // binary, yet the instance reason wins. A given facts.reason replaces the standard password
  // text.
  for (const auto& c : cases) {
    UpdateChoice got = chooseUpdateChannel(cfg(c.args), c.label, c.facts);
    EXPECT_EQ(got.channel, c.want.channel);
    EXPECT_EQ(got.reason, c.want.reason);
  }
}

}  // namespace
}  // namespace zvt::cli
