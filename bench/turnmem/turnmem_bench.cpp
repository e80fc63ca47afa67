// One window streams a long turn (60 KB lines every 10 ms from the stand-in engine, about
// 6 MB/s) while no client is connected; the server's resident memory is read every few
// seconds and printed with how far it moved from where the turn began. Run by hand:
//   turnmem_bench [seconds]   (TURNMEM_SECONDS, default 60; the server from ZVT_BIN or the build)
// The figure of note is the last sample minus the first, in MB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "zvt/e2e_fixture.hpp"

namespace {

using namespace zvt;
using namespace zvt::e2e;

int64_t rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// The server of this build unless ZVT_BIN names another.
const bool kBinSet = [] { return ::setenv("ZVT_BIN", ZVT_BUILT_BIN, 0) == 0; }();

int seconds() {
  if (const char* s = std::getenv("TURNMEM_SECONDS")) return std::max(5, std::atoi(s));
  return 60;
}

TEST(TurnMemory, ALongTurnWithNoClient) {
  const int secs = seconds();
  zvt::testing::TempHome home;
  const std::string project = home.path() + "/project";
  std::filesystem::create_directories(project);
  // Lines enough for the whole run and a little over; the turn is stopped at the end.
  std::string script = "read\n";
  script += R"(emit {"type":"system","subtype":"init","session_id":"s1","model":"sonnet","cwd":".","tools":[]})" "\n";
  for (int i = 0; i < secs * 110; i++) script += "emit-big 60000\nsleep 10\n";
  script += R"(emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s1","duration_ms":5,"total_cost_usd":0})" "\n";
  const std::string scriptPath = home.path() + "/long.script";
  ASSERT_TRUE(base::write_file_atomic(scriptPath, script, 0644));
  Server s(home, FAKEENGINE_BIN, {"ZVT_FAKE_SCRIPT=" + scriptPath});
  std::filesystem::create_directories(home.state_dir());
  ASSERT_TRUE(base::write_file_atomic(home.state_dir() + "/windows.json",
                                      R"([{"id":"w1","dir":")" + project + R"(","title":"P"}])"));
  ASSERT_TRUE(s.start()) << s.log();
  int64_t before = rssKb(s.pid());
  {
    auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
    Client c(s, ctx);
    ASSERT_TRUE(c.c);
    ASSERT_TRUE(c.type("windows"));
    ASSERT_TRUE(c.send({{"type", "command"}, {"windowId", "w1"}, {"payload", "go"}, {"cmdId", "c1"}}));
    ASSERT_TRUE(c.type("output", "w1"));
  }
  // The client is gone; the turn goes on.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t start = rssKb(s.pid());
  int64_t high = start;
  std::printf("idle %.1f MB, turn streaming %.1f MB\n", before / 1024.0, start / 1024.0);
  for (int t = 5; t <= secs; t += 5) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    int64_t now = rssKb(s.pid());
    high = std::max(high, now);
    std::printf("%4d s  %7.1f MB  (%+.1f MB)\n", t, now / 1024.0, (now - start) / 1024.0);
    std::fflush(stdout);
  }
  const int64_t end = rssKb(s.pid());
  std::printf("end-start %+.1f MB, highest-start %+.1f MB\n", (end - start) / 1024.0, (high - start) / 1024.0);
}

}  // namespace
