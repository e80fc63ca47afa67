// The service names and texts, the secret-flag split and the probes that find a server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/admin.hpp"
#include "zvt/lock.hpp"
#include "zvt/portproc.hpp"
#include "zvt/service.hpp"

namespace zvt::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ServiceNames, FromTheInstanceOfTheArguments) {
  ::unsetenv("KG_INSTANCE");
  struct Case {
    Args args;
    std::string label, unit;
  } cases[] = {
      {{}, "com.zvt.server", "zvt.service"},
      {{"-addr", "0.0.0.0:9000", "-instance", "work"}, "com.zvt.server.work", "zvt-work.service"},
      {{"--instance=w_2"}, "com.zvt.server.w_2", "zvt-w_2.service"},
      // A name that could not be a folder name counts as none.
      {{"-instance", "../x"}, "com.zvt.server", "zvt.service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceLabel(c.args), c.label);
    EXPECT_EQ(serviceUnit(c.args), c.unit);
  }
  testing::TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(serviceLog({"-instance", "work"}), home.path() + "/.kiln-gate-work/zvt.log");
  EXPECT_EQ(serviceEnvPath({}), home.path() + "/.kiln-gate/service.env");
  EXPECT_EQ(systemdUserUnitPath("zvt.service"), home.path() + "/.config/systemd/user/zvt.service");
}

TEST(ServiceNames, HasSystemdLooksBelowTheProbeRoot) {
  testing::TempHome root;
  ::setenv("ZVT_SYSTEMD_ROOT", root.path().c_str(), 1);
  EXPECT_FALSE(hasSystemd());
  ASSERT_TRUE(base::make_dirs(root.path() + "/run/systemd/system"));
  EXPECT_EQ(hasSystemd(), base::look_path("systemctl").has_value());
  ::unsetenv("ZVT_SYSTEMD_ROOT");
}

TEST(SecretArgs, SplitAndMasked) {
  struct Case {
    Args in;
    Args args;
    std::vector<std::pair<std::string, std::string>> secrets;
    Args masked;
  } cases[] = {
      {{"-addr", ":1", "-pin-secret", "S1", "--room-token=R=2", "-token", "T"},
       {"-addr", ":1"},
       {{"KG_PIN_SECRET", "S1"}, {"KG_ROOM_TOKEN", "R=2"}, {"KG_TOKEN", "T"}},
       {"-addr", ":1", "-pin-secret", "****", "--room-token=****", "-token", "****"}},
      // After "--" nothing is a flag; a flag without its value is left for the parser.
      {{"-mode", "direct", "--", "-token", "x"}, {"-mode", "direct", "--", "-token", "x"}, {}, {"-mode", "direct", "--", "-token", "x"}},
      {{"-pin-secret"}, {"-pin-secret"}, {}, {"-pin-secret"}},
      {{"-pin-code", "12345678", "-tokens", "x"}, {"-pin-code", "12345678", "-tokens", "x"}, {}, {"-pin-code", "12345678", "-tokens", "x"}},
  };
  for (const auto& c : cases) {
    SplitArgs s = splitSecretArgs(c.in);
    EXPECT_EQ(s.args, c.args);
    EXPECT_EQ(s.secrets, c.secrets);
    EXPECT_EQ(maskSecretArgs(c.in), c.masked);
  }
}

TEST(ServiceTexts, LaunchAgentPropertyList) {
  const std::string with_env = launchdPlist("com.zvt.server.work", "/opt/zvt", {"-addr", "a&b<c>"},
                                            {{"KG_WEB", "/w&x"}}, "/h/.kiln-gate-work/zvt.log");
  EXPECT_EQ(with_env,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.zvt.server.work</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>/opt/zvt</string>\n"
            "    <string>-addr</string>\n"
            "    <string>a&amp;b&lt;c&gt;</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key><dict><key>KG_WEB</key><string>/w&amp;x</string></dict>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><true/>\n"
            "  <key>StandardOutPath</key><string>/h/.kiln-gate-work/zvt.log</string>\n"
            "  <key>StandardErrorPath</key><string>/h/.kiln-gate-work/zvt.log</string>\n"
            "</dict></plist>\n");
  EXPECT_EQ(launchdPlist("l", "/z", {}, {}, "/log").find("EnvironmentVariables"), std::string::npos);
  EXPECT_EQ(xmlEscape("\"'&"), "\"'&amp;");
}

TEST(ServiceTexts, SystemdUnitQuotesEveryArgument) {
  auto text = systemdUnitText("/opt/my zvt", {"-web", "$HOME/%h \"q\" \\"}, "/h/.kiln-gate/service.env",
                              "/h/50%/zvt.log");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\nExecStart=\"/opt/my zvt\" \"-web\" \"$$HOME/%%h \\\"q\\\" \\\\\"\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nEnvironmentFile=/h/.kiln-gate/service.env\n"), std::string::npos);
  EXPECT_NE(text->find("\nStandardOutput=append:/h/50%%/zvt.log\n"), std::string::npos);
  EXPECT_NE(text->find("\nRestart=always\n"), std::string::npos);
  EXPECT_NE(text->find("\nWantedBy=default.target\n"), std::string::npos);
  auto no_env = systemdUnitText("/z", {}, "", "/l");
  ASSERT_TRUE(no_env);
  EXPECT_EQ(no_env->find("EnvironmentFile"), std::string::npos);
  // A line break would start a directive of its own.
  EXPECT_FALSE(systemdUnitText("/z", {"-web", "x\nExecStartPre=/bin/evil"}, "", "/l"));
  EXPECT_EQ(envFileText({{"KG_PIN_SECRET", "a\"b$c`d\\e"}, {"KG_WEB", "/w"}}),
            "KG_PIN_SECRET=\"a\\\"b\\$c\\`d\\\\e\"\nKG_WEB=\"/w\"\n");
}

TEST(ServiceHelpers, RunCmdReportsFailures) {
  EXPECT_TRUE(runCmd("true", {}));
  EXPECT_FALSE(runCmd("false", {}));
  EXPECT_FALSE(runCmd("/nonexistent/program", {}));
  auto out = runOutput("sh", {"-c", "echo hi"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hi\n");
  EXPECT_FALSE(runOutput("sh", {"-c", "echo hi; exit 3"}));
}

TEST(ServiceHelpers, RealHomeFollowsSudoUserOnlyForRoot) {
  testing::TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("SUDO_USER", "root", 1);
  EXPECT_EQ(realHome(), home.path());
  ::setenv("SUDO_USER", "nobody", 1);
  if (::geteuid() == 0) EXPECT_NE(realHome(), home.path());
  else EXPECT_EQ(realHome(), home.path());
  ::unsetenv("SUDO_USER");
  EXPECT_EQ(realHome(), home.path());
}

TEST(AdminProbes, PortOfAddress) {
  struct Case {
    std::string addr, port;
  } cases[] = {{"0.0.0.0:7290", "7290"}, {"127.0.0.1:", "7280"}, {"localhost", "7280"},
               {"[::1]:9000", "9000"},   {"::1", "7280"},         {"", "7280"}};
  for (const auto& c : cases) EXPECT_EQ(portOfAddr(c.addr), c.port) << c.addr;
}

TEST(AdminProbes, LastLinesOfALog) {
  EXPECT_EQ(lastLines(""), "");
  EXPECT_EQ(lastLines("a\nb\nc\n\n\n"), "a\nb\nc");
  EXPECT_EQ(lastLines("a\n\nb"), "a\n\nb");
  std::string many;
  for (int i = 1; i <= 150; ++i) many += std::to_string(i) + "\n";
  const std::string tail = lastLines(many);
  EXPECT_EQ(tail.substr(0, 3), "51\n");
  EXPECT_EQ(tail.substr(tail.size() - 4), "\n150");
}

// The owner of a listening socket is found through the socket tables and the descriptors.
TEST(AdminProbes, PidOnPortFromProc) {
  testing::TempHome proc;
  const std::string p = proc.path();
  ASSERT_TRUE(base::make_dirs(p + "/net"));
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Port 0x1C72 = 7282: one established connection (st 01) and one listener (st 0A).
  ASSERT_TRUE(base::write_file_atomic(
      p + "/net/tcp", head +
                          "   0: 0100007F:1C72 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
                          "   1: 00000000:1C72 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1\n"));
  ASSERT_TRUE(base::write_file_atomic(p + "/net/tcp6", head));
  for (const auto& [pid, target] : {std::pair{"41", "socket:[111]"}, std::pair{"42", "socket:[222]"}}) {
    ASSERT_TRUE(base::make_dirs(p + "/" + pid + "/fd"));
    ASSERT_EQ(::symlink(target, (p + "/" + pid + "/fd/3").c_str()), 0);
  }
  EXPECT_EQ(pidOnPortProc("7282", p), 42);
  EXPECT_EQ(pidOnPortProc("7283", p), 0);
  EXPECT_EQ(pidOnPortProc("x", p), 0);
}

// An ended child that nobody has waited for still answers kill(pid, 0).
TEST(AdminProbes, AZombieIsNotAlive) {
  base::ProcessSpec s;
  s.argv = {"true"};
  auto p = base::Process::start(s);
  ASSERT_TRUE(p);
  const std::string stat = "/proc/" + std::to_string(p->pid()) + "/stat";
  for (int i = 0; i < 200; ++i) {
    auto text = base::read_file(stat);
    if (text && text->find(") Z ") != std::string::npos) break;
    ::usleep(10000);
  }
  EXPECT_EQ(::kill(p->pid(), 0), 0);
  EXPECT_FALSE(processAlive(p->pid()));
  ASSERT_TRUE(p->wait(base::Context::Background()));
}

TEST(AdminProbes, IdentityOfAProcess) {
  EXPECT_FALSE(isQuorrelProcess(0));
  EXPECT_FALSE(isQuorrelProcess(-5));
  if (!base::look_path("ps")) GTEST_SKIP() << "no ps on this machine";
  // This test program's own name holds "zvt".
  EXPECT_TRUE(isQuorrelProcess(::getpid()));
}

}  // namespace
}  // namespace zvt::cli
