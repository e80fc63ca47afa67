// A writer killed at any moment leaves a windows.json that parses and holds one whole
// snapshot.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/process.hpp"
#include "server/window/core/store.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

// Kills the writer at a random moment after it reports ready, then checks that the file decodes,
// comes from one save and never goes back to an older one.
TEST(StoreKill, KilledWriterLeavesACompleteSnapshot) {
  testutil::TempDir dir;
  std::string path = dir.file("windows.json");
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  long long lastGen = -1;
  int checked = 0;
  // A kill before the first save leaves nothing to check, so such rounds do not count; the limit
  // of 2000 stops the loop if files never appear.
  for (int round = 0; round < 2000 && checked < 300; ++round) {
    base::ProcessSpec invocation;
    invocation.argv = {ZVT_WINDOW_PERSIST_WRITER, path, std::to_string(round * 1000000LL)};
    invocation.out = base::Stdio::Pipe;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p) << p.error().message();
    char go[3];
    // Blocks until the writer has sent three bytes, so the random delay runs from that signal and
    // not from process start.
    ASSERT_EQ(::read(p->stdout_fd(), go, sizeof go), 3);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    p->kill_group(SIGKILL);
    ASSERT_TRUE(p->wait(base::Context::Background()));

    // The writer has been waited for, so it can no longer replace the file during this read.
    auto text = base::read_file(path);
    if (!text) {
      ASSERT_EQ(lastGen, -1) << "file vanished after round " << round;
      continue;
    }
    auto list = decodePersistedWindows(*text);
    ASSERT_TRUE(list) << "round " << round << ": " << list.error().message();
    ASSERT_EQ(list->size(), 20u) << "round " << round;
    const std::string title = (*list)[0].title;
    for (const auto& w : *list) ASSERT_EQ(w.title, title) << "mixed snapshot in round " << round;
    long long gen = std::stoll(title.substr(4));
    ASSERT_GE(gen, lastGen);
    lastGen = gen;
    checked++;
  }
  EXPECT_EQ(checked, 300);
}

}  // namespace
}  // namespace zvt::window
