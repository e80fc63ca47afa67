/*
 * Checks the log functions on real files, the banner and version texts, and the idle gate on times
 * passed in, so nothing waits. Each table case that touches a file gets its own temporary home, so
 * a ".1" copy cannot leak into the next one. The version test runs the zvt program and compares
 * its output with the app's text.
 */
#include "app/core/serverlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/core/idlegate.hpp"
#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;

// An empty file and one that stat cannot reach both give 0, so an expected size above 0 also
// proves the file is there.
uint64_t sizeOf(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// ftruncate extends the file without writing data, so 20 MiB cases stay cheap. A failing ASSERT
// leaves only this helper, not the test that called it.
void makeFile(const std::string& p, uint64_t size) {
  base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

TEST(OpenLog, RotatesOnlyAboveTwentyMebibytes) {
  // The first two sizes sit on either side of the limit: equal stays, one byte more rotates.
  struct Case {
    uint64_t size;
    bool rotated;
  } cases[] = {{20971520, false}, {20971521, true}, {0, false}};
  for (const auto& c : cases) {
    zvt::testing::TempHome home;
    const std::string log = home.path() + "/zvt.log";
    makeFile(log, c.size);
    // With an older copy in place, the test sees both that a rotation replaces it and that no
    // rotation leaves it alone.
    ASSERT_TRUE(base::write_file_atomic(log + ".1", "older copy"));
    auto fd = openLog(log);
    ASSERT_TRUE(fd) << fd.error().message();
    // Writing through the descriptor shows where it points: 20971520 grows to 20971522, while
    // after a rotation the new log holds just these 2 bytes.
    ASSERT_EQ(::write(fd->get(), "x\n", 2), 2);
    if (c.rotated) {
      EXPECT_EQ(sizeOf(log + ".1"), c.size) << c.size;  // the old copy was replaced
      EXPECT_EQ(sizeOf(log), 2u);
    } else {
      EXPECT_EQ(base::read_file(log + ".1").value_or(""), "older copy") << c.size;
      EXPECT_EQ(sizeOf(log), c.size + 2);
    }
  }
}

TEST(OpenLog, NewFileIsPrivateAndAFailureIsAnError) {
  zvt::testing::TempHome home;
  const std::string log = home.path() + "/zvt.log";
  auto fd = openLog(log);
  ASSERT_TRUE(fd);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  const std::string fifo = home.path() + "/fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no reader, a write-only open of a fifo would block; under O_NONBLOCK it fails at once,
  // before the check for a regular file is reached.
  EXPECT_FALSE(openLog(fifo));  // refused, not waited on
  // openLog creates the file but not its folders, and the error carries the system's text.
  auto missing = openLog(home.path() + "/no/such/folder/zvt.log");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(LastLogLine, Cases) {
  // Opens with the rule that lastLogLine skips by. In the first case the search goes back past
  // this line and two blank ones, then trims the spaces and the tab around the listen line.
  const std::string banner = "──── Orvane 1.0 · starting the service · 2026-12-28 08:49:00 +0000 ────";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"boot\n  listen tcp: address in use \t\n\n" + banner + "\n", "listen tcp: address in use"},
      {"\n" + banner + "\n\n" + banner + "\n", std::nullopt},
      {std::string(300, 'e') + "\n", std::string(240, 'e')},
      {"last line without end", "last line without end"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    zvt::testing::TempHome home;
    const std::string log = home.path() + "/zvt.log";
    ASSERT_TRUE(base::write_file_atomic(log, c.text));
    EXPECT_EQ(lastLogLine(log), c.want) << c.text;
  }
  EXPECT_EQ(lastLogLine("/nonexistent/zvt.log"), std::nullopt);
}

TEST(LastLogLine, ReadsOnlyTheTailAndCutsByCharacter) {
  zvt::testing::TempHome home;
  const std::string log = home.path() + "/zvt.log";
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "错";
  ASSERT_TRUE(base::write_file_atomic(log, std::string(1 << 20, 'a') + "\n" + chinese + "\n\n"));
  auto line = lastLogLine(log);
  ASSERT_TRUE(line);
  // Each of these characters takes three bytes, so 240 of them are 720 bytes; a cut by bytes would
  // keep only 80. The long line of 'a' before them reaches far beyond the 8192 bytes read.
  EXPECT_EQ(*line, chinese.substr(0, 240 * 3));
}

TEST(Banner, Form) {
  // 2026-12-28 08:49:00 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1798447740));
  EXPECT_EQ(bannerTime(t), "2026-12-28 08:49:00 +0000");
  EXPECT_EQ(startBanner(false, t),
            "\n──── Orvane " + appVersion() + " · starting the service · 2026-12-28 08:49:00 +0000 ────\n");
  EXPECT_EQ(startBanner(true, t), "\n──── Orvane " + appVersion() + " · 启动服务 · 2026-12-28 08:49:00 +0000 ────\n");
}

TEST(AppVersion, IsTheServersVersionOfThisBuild) {
  zvt::testing::TempHome home;
  auto r = zvt::testing::RunZvt(home, {"version"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("zvt ")) << r.out;
  std::string server = r.out.substr(4);
  while (!server.empty() && server.back() == '\n') server.pop_back();
  // This tree is a git checkout, so its build carries a stamp.
  EXPECT_EQ(appVersion(), server);
  ASSERT_EQ(appBuild().size(), 12u) << appBuild();
  // An empty text would pass this search as well, which is why the length is asserted first.
  EXPECT_EQ(appBuild().find_first_not_of("0123456789abcdef"), std::string::npos) << appBuild();
}

TEST(IdleGate, OpensAfterAMinuteOfUnbrokenIdle) {
  using namespace std::chrono_literals;
  const auto t0 = IdleGate::Clock::time_point{} + 1000h;
  struct Step {
    bool idle;
    std::chrono::seconds at;
    bool open;
  };
  // In the second run the break at 30s throws away the earlier idle time. Idle starts again at
  // 40s, so 99s is 59 seconds and stays shut, and 100s opens the gate.
  const std::vector<std::vector<Step>> runs = {
      {{true, 0s, false}, {true, 59s, false}, {true, 60s, true}, {true, 90s, true}},
      {{true, 0s, false}, {false, 30s, false}, {true, 40s, false}, {true, 99s, false}, {true, 100s, true}},
      {{false, 0s, false}, {false, 100s, false}},
  };
  for (const auto& run : runs) {
    // A new gate for each run, since it carries state from one observe to the next.
    IdleGate gate;
    for (const auto& s : run) EXPECT_EQ(gate.observe(s.idle, t0 + s.at), s.open) << s.at.count();
  }
}

}  // namespace
}  // namespace orvane
