/*
 * Runs the inhibitor against a shell script in place of the real program and a made-up power
 * supply directory, both in a temporary folder for each fixture test. The script logs its pid and
 * then execs the command it was given, so the logged pid stays that of the holder and the tests
 * can check whether it still lives. The table test at the end needs no child and checks the power
 * supply rule alone.
 */
#include "server/keepawake/inhibit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"

namespace zvt::keepawake {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Ended (or reaped) children count as gone; a zombie is gone too.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  // The name in parentheses may itself hold blanks or parentheses, so the last one is searched
  // for. In "42 (tail) Z 1" it sits at index 8 and the state at index 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  // Looks up to 200 times, 50 ms apart, so it gives up after about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class InhibitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvt-inhibit-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_ = dir_ + "/calls";
    // Records its pid and arguments, then becomes the command after the options.
    script("systemd-inhibit",
           "echo \"$$ $*\" >> " + log_ + "\nwhile [ \"${1#--}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
    power_ = dir_ + "/power";
    supply("AC", "Mains", "1");
    supply("BAT0", "Battery", "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  void supply(const std::string& name, const std::string& type, const std::string& online) {
    fs::create_directories(power_ + "/" + name);
    std::ofstream(power_ + "/" + name + "/type") << type << "\n";
    // An empty value leaves the file out, which the code under test reads as an empty string, not
    // as "1".
    if (!online.empty()) std::ofstream(power_ + "/" + name + "/online") << online << "\n";
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream f(log_);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  // The pid is the text before the first blank: "1234 --what=sleep" gives 1234.
  static pid_t pidOf(const std::string& call) { return std::stoi(call.substr(0, call.find(' '))); }
  std::shared_ptr<Inhibitor> make(pid_t server = 0) {
    InhibitOptions o;
    o.program = dir_ + "/systemd-inhibit";
    o.powerSupplyDir = power_;
    o.serverPid = server;
    return NewInhibitInhibitor(o);
  }

  std::string dir_, log_, power_;
};

TEST_F(InhibitTest, HoldsPerLevelReplacesWithoutGapAndReleases) {
  // A server pid of 0 becomes this process's own, which is why the expected arguments name
  // getpid().
  auto inh = make();
  ASSERT_TRUE(inh->Hold(Demand::Always));
  ASSERT_TRUE(inh->Hold(Demand::Always));  // already held at this level: nothing new
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_THAT(c[0], HasSubstr("--what=sleep:idle --who=zvt --why=agents are working --mode=block tail --pid=" +
                              std::to_string(::getpid()) + " -f /dev/null"));
  const pid_t first = pidOf(c[0]);
  EXPECT_FALSE(gone(first));

  ASSERT_TRUE(inh->Hold(Demand::AC));
  c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_THAT(c[1], HasSubstr("--what=sleep --who=zvt"));
  const pid_t second = pidOf(c[1]);
  // No polling is needed, since Hold kills and reaps the old child before it returns.
  EXPECT_TRUE(gone(first));
  EXPECT_FALSE(gone(second));

  // A holder that died is started again at the next hold.
  ::kill(second, SIGKILL);
  // This kill comes from the test, so the end must be waited for. The child may still be a zombie
  // then, which gone() accepts.
  ASSERT_TRUE(eventually_gone(second));
  ASSERT_TRUE(inh->Hold(Demand::AC));
  c = calls();
  ASSERT_EQ(c.size(), 3u);
  const pid_t third = pidOf(c[2]);

  // On battery the "ac" level holds nothing.
  std::ofstream(power_ + "/AC/online") << "0\n";
  // Hold still succeeds here: it stops the third holder and starts none, so the log stays at three
  // calls.
  ASSERT_TRUE(inh->Hold(Demand::AC));
  EXPECT_TRUE(gone(third));
  EXPECT_EQ(calls().size(), 3u);
  ASSERT_TRUE(inh->Hold(Demand::Always));
  const pid_t fourth = pidOf(calls().back());
  inh->Release();
  EXPECT_TRUE(gone(fourth));
}

TEST_F(InhibitTest, AFailingInhibitorIsReportedWithItsReason) {
  InhibitOptions o;
  // The script ends well within the grace period, so Hold takes the first line of its stderr as
  // the reason, with the program's path in front.
  o.program = script("failing-inhibit", "echo 'Failed to inhibit: Transport endpoint is not connected' >&2\nexit 1\n");
  o.powerSupplyDir = power_;
  auto inh = NewInhibitInhibitor(o);
  auto st = inh->Hold(Demand::Always);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), o.program + ": Failed to inhibit: Transport endpoint is not connected");

  o.program = dir_ + "/no-such-inhibit";
  EXPECT_FALSE(NewInhibitInhibitor(o)->Hold(Demand::Always));
  EXPECT_FALSE(NewInhibitInhibitor(o)->Supported());
}

TEST_F(InhibitTest, TheHolderEndsWithTheServer) {
  base::ProcessSpec plan;
  plan.argv = {"sleep", "1"};
  auto server = base::Process::start(plan);
  ASSERT_TRUE(server);
  auto inh = make(server->pid());
  ASSERT_TRUE(inh->Hold(Demand::Always));
  const pid_t holder = pidOf(calls().at(0));
  // The wait also reaps the process. A zombie still answers a signal probe, so tail would take an
  // unreaped server for a running one.
  ASSERT_TRUE(server->wait(base::Context::Background()));
  EXPECT_TRUE(eventually_gone(holder));
}

TEST(OnMainsPowerTest, MainsOnlineOrNoBattery) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;
  };
  struct Case {
    std::vector<Supply> supplies;
    bool mains;
  };
  // An empty third field means no online file. Cases 2 and 5 both have the mains offline; only
  // case 2 also has a battery, so it alone is false.
  const Case cases[] = {
      {{}, true},
      {{{"BAT0", "Battery", ""}}, false},
      {{{"AC", "Mains", "0"}, {"BAT0", "Battery", ""}}, false},
      {{{"AC", "Mains", "1"}, {"BAT0", "Battery", ""}}, true},
      {{{"ucsi-source-psy-1", "USB", "1"}, {"BAT1", "Battery", ""}}, true},
      {{{"AC", "Mains", "0"}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // mkdtemp writes the final name into its argument, so each round needs a fresh, writable
    // template.
    char tmpl[] = "/tmp/zvt-power-test-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    for (const auto& s : cases[i].supplies) {
      fs::create_directories(dir + "/" + s.name);
      std::ofstream(dir + "/" + s.name + "/type") << s.type << "\n";
      if (*s.online) std::ofstream(dir + "/" + s.name + "/online") << s.online << "\n";
    }
    EXPECT_EQ(OnMainsPower(dir), cases[i].mains) << "case " << i;
    fs::remove_all(dir);
  }
  EXPECT_TRUE(OnMainsPower("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace zvt::keepawake
