#include "server/ptyx/ptyx.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zvt::ptyx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything the terminal shows until the child side closes.
std::string readAll(Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

std::shared_ptr<Process> sh(const std::string& script, int cols = 80, int rows = 24,
                            std::optional<std::vector<std::string>> env = std::vector<std::string>{"PATH=/usr/bin:/bin"}) {
  auto p = Start("/bin/sh", {"sh", "-c", script}, "/", env, cols, rows);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

// Running, not a zombie nobody has reaped yet.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

TEST(Ptyx, StartRefusesPathsThatAreNotAbsolute) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"", "ptyx: empty program path"}, {"sh", "ptyx: program path must be absolute"},
               {"bin/sh", "ptyx: program path must be absolute"}};
  for (const auto& c : cases) {
    auto p = Start(c.path, {}, "/", std::nullopt, 80, 24);
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(Ptyx, SizeIsSetBeforeTheProgramRuns) {
  struct Case {
    int cols, rows;
    std::string want;
  } cases[] = {{0, 10, "24 80"}, {-3, -3, "24 80"}, {70000, 30, "30 65535"}, {132, 43, "43 132"}};
  for (const auto& c : cases) {
    auto p = sh("stty size", c.cols, c.rows);
    ASSERT_TRUE(p);
    std::string out = readAll(*p);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.cols << "x" << c.rows << ": " << out;
    EXPECT_EQ(p->Wait(), 0);
    (void)p->Close();
  }
}

TEST(Ptyx, ResizeReachesTheTerminalAndFailsAfterClose) {
  auto p = sh("read x; stty size");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Resize(100, 0).has_value());  // rows below 1 become 1
  ASSERT_TRUE(p->Write("\n").has_value());
  EXPECT_NE(readAll(*p).find("1 100"), std::string::npos);
  p->Wait();
  ASSERT_TRUE(p->Close().has_value());
  EXPECT_TRUE(p->Close().has_value());  // a second close does nothing
  EXPECT_FALSE(p->Resize(80, 24).has_value());
  EXPECT_FALSE(p->Foreground().has_value());
}

TEST(Ptyx, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("ZVT_PTYX_LEAK", "1", 1);
  {
    auto p = Start("/usr/bin/env", {}, "/", std::nullopt, 80, 24);  // no list: empty
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(readAll(**p), "");
    EXPECT_EQ((*p)->Wait(), 0);
  }
  {
    auto p = Start("/usr/bin/env", {}, "/", std::vector<std::string>{"A=1", "B=2"}, 80, 24);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(readAll(**p), "A=1\r\nB=2\r\n");
  }
  ::unsetenv("ZVT_PTYX_LEAK");
}

TEST(Ptyx, ArgumentsDirectoryAndSession) {
  auto dir = fs::temp_directory_path() / ("ptyx-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // An empty argument list runs the program under its own path; the child leads a session
  // of its own whose terminal is the pty.
  auto p = Start("/bin/sh", {}, dir.string(), std::vector<std::string>{"PATH=/usr/bin:/bin"}, 80, 24);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->Write("echo \"[$0] [$(pwd)] [$(ps -o sid= -p $$ | tr -d ' ')] [$(tty)]\"; exit\n").has_value());
  std::string out = readAll(**p);
  const std::string pid = std::to_string((*p)->Pid());
  EXPECT_NE(out.find("[/bin/sh] [" + dir.string() + "] [" + pid + "] [/dev/pts/"), std::string::npos) << out;
  fs::remove_all(dir);
}

TEST(Ptyx, ExitCodes) {
  struct Case {
    std::string script;
    int want;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"kill -TERM $$", 128 + SIGTERM}, {"true", 0}};
  for (const auto& c : cases) {
    auto p = sh(c.script);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(), c.want) << c.script;
    EXPECT_EQ(p->Wait(), c.want);  // any number of waits
    int seen = -100;
    p->OnExit([&](int code) { seen = code; });  // after the exit: at once
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Ptyx, ForegroundFollowsTheJobAndProgramNameShowsScripts) {
  auto dir = fs::temp_directory_path() / ("ptyx-fg-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "x.py") << "import time\ntime.sleep(30)\n";
  auto p = Start("/bin/sh", {"-sh", "-i"}, dir.string(), std::vector<std::string>{"PATH=/usr/bin:/bin", "PS1=$ "}, 80,
                 24);
  ASSERT_TRUE(p.has_value());
  auto& proc = **p;
  auto fgName = [&](std::string want) {
    for (int i = 0; i < 300; ++i) {
      char buf[4096];
      (void)proc.ReadSome(buf, sizeof buf);
      auto g = proc.Foreground();
      if (g && *g != proc.Pid() && ProgramName(*g) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(proc.Write("sleep 30\n").has_value());
  EXPECT_TRUE(fgName("sleep"));
  ASSERT_TRUE(proc.Write("\x03").has_value());
  ASSERT_TRUE(proc.Write("python3 -u x.py\n").has_value());
  EXPECT_TRUE(fgName("x.py"));
  EXPECT_EQ(ProgramName(proc.Pid()), "sh");
  EXPECT_EQ(ProgramName(0), "");
  (void)proc.Kill();
  (void)proc.Close();
  fs::remove_all(dir);
}

TEST(Ptyx, KillEndsStoppedAndHangUpIgnoringJobs) {
  // A job stopped in the background, one that ignores the hang-up, and a shell that ignores
  // it too: the whole session goes.
  std::string armed = (fs::temp_directory_path() / ("ptyx-armed2-" + std::to_string(::getpid()))).string();
  auto p = sh("sleep 100 & kill -STOP $!; (trap '' HUP; : > " + armed + "; exec sleep 101) & trap '' HUP; while [ ! -e " +
              armed + " ]; do :; done; echo ready; sleep 102");
  ASSERT_TRUE(p);
  char buf[256];
  std::string out;
  while (out.find("ready") == std::string::npos) {
    auto n = p->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    out.append(buf, *n);
  }
  auto members = sessionMembers(p->Pid());
  EXPECT_GE(members.size(), 3u);
  for (const auto& m : members) EXPECT_TRUE(alive(m.pid));
  ASSERT_TRUE(p->Kill().has_value());
  EXPECT_TRUE(sessionMembers(p->Pid()).empty());
  EXPECT_EQ(p->Wait(), 128 + SIGKILL);
  for (const auto& m : members) {
    for (int i = 0; i < 100 && alive(m.pid); ++i) std::this_thread::sleep_for(10ms);  // reaped by init
    EXPECT_FALSE(alive(m.pid)) << m.pid;
  }
  EXPECT_TRUE(p->Kill().has_value());  // once gone, a second kill does nothing
  (void)p->Close();
  fs::remove(armed);
}

TEST(Ptyx, KillFindsMembersLeftAfterTheShellExited) {
  // The file says the job has set its trap before the shell goes.
  std::string armed = (fs::temp_directory_path() / ("ptyx-armed-" + std::to_string(::getpid()))).string();
  auto p = sh("(trap '' HUP; : > " + armed + "; exec sleep 103) & while [ ! -e " + armed + " ]; do :; done; echo $!; exit 0");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (out.find('\n') == std::string::npos) {
    auto n = p->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    out.append(buf, *n);
  }
  pid_t orphan = std::atoi(out.c_str());
  EXPECT_EQ(p->Wait(), 0);
  ASSERT_GT(orphan, 1);
  EXPECT_TRUE(alive(orphan));
  (void)p->Kill();
  for (int i = 0; i < 100 && alive(orphan); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(orphan));
  (void)p->Close();
  fs::remove(armed);
}

TEST(Ptyx, ProcessTableQueries) {
  EXPECT_EQ(procComm(::getpid()).empty(), false);
  EXPECT_GT(procStart(::getpid()), 1'000'000'000'000'000LL);  // microseconds since 1970, after 2001
  EXPECT_EQ(procStart(0), 0);
  auto args = procArgs(::getpid());
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("ptyx_test"), std::string::npos);
  EXPECT_TRUE(sessionMembers(-5).empty());
}

}  // namespace
}  // namespace zvt::ptyx
