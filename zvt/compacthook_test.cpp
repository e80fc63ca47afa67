// The built `zvt __compact` as the claude agent runs it: one pre step, then sixteen part
// processes started together that hand the parts back in order through the keep folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/safe_path.hpp"
#include "server/window/memory/compactkeep.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/compacthook.hpp"

namespace zvt::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CompactHook : public ::testing::Test {
 protected:
  void SetUp() override { keep_ = home_.state_dir() + "/compactkeep/w1"; }

  // The part steps 1..16 started at once, all printing into one file as they finish.
  struct Run {
    std::vector<base::Process> procs;
    std::string out;
    Clock::time_point start;
  };
  Run startParts(const std::string& input = "{\"source\":\"compact\"}") {
    Run r;
    r.out = home_.path() + "/parts.out";
    const std::string in = home_.path() + "/input.json";
    EXPECT_TRUE(base::write_file_atomic(in, input));
    base::Fd outFd(::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    r.start = Clock::now();
    for (int n = 1; n <= 16; ++n) {
      base::Fd inFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
      base::ProcessSpec p;
      p.argv = {testing::ZvtBinary(), "__compact", "part", keep_, std::to_string(n)};
      p.env = testing::ZvtEnviron(home_);
      p.in = base::Stdio::Fd;
      p.in_fd = inFd.get();
      p.out = base::Stdio::Fd;
      p.out_fd = outFd.get();
      p.err = base::Stdio::Null;
      auto proc = base::Process::start(p);
      EXPECT_TRUE(proc);
      if (proc) r.procs.push_back(std::move(*proc));
    }
    return r;
  }
  static void waitAll(Run& r) {
    for (auto& p : r.procs) {
      auto st = p.wait(base::Context::Background());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 0);
    }
  }
  std::vector<std::string> parts(int n) {
    std::vector<std::string> out;
    for (int k = 1; k <= n; ++k) out.push_back("[part " + std::to_string(k) + "]" + std::string(size_t(k) * 300, 'p'));
    return out;
  }

  testing::TempHome home_;
  std::string keep_;
};

TEST_F(CompactHook, PreWithoutBudgetPrintsTheInstructionsAndEmptiesTheKeep) {
  ASSERT_TRUE(window::WriteCompactKeep(keep_, "", parts(2), std::chrono::system_clock::now()));
  auto r = testing::RunZvt(home_, {"__compact", "pre", keep_, "0", "9600", "16"}, {}, R"({"session_id":"s1"})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kCompactInstructions);
  int lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 6);
  EXPECT_FALSE(std::filesystem::exists(window::keepPartPath(keep_, 1)));
  auto manifest = base::read_file(keep_ + "/manifest.json").value_or("");
  EXPECT_NE(manifest.find(R"("sessionId":"s1")"), std::string::npos);
  EXPECT_NE(manifest.find(R"("parts":0})"), std::string::npos) << manifest;

  // Every odd way in still prints the instructions and exits 0.
  for (std::vector<std::string> args : {std::vector<std::string>{"__compact", "pre"},
                                        {"__compact", "pre", keep_, "x", "9600", "16"},
                                        {"__compact", "pre", home_.path() + "/elsewhere", "100", "9600", "16"}}) {
    auto odd = testing::RunZvt(home_, args, {}, "not json");
    EXPECT_EQ(odd.code, 0);
    EXPECT_EQ(odd.out, kCompactInstructions);
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/elsewhere"));
  for (std::vector<std::string> args : {std::vector<std::string>{"__compact"}, {"__compact", "later"}}) {
    auto quiet = testing::RunZvt(home_, args, {}, "{}");
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "");
  }
}

TEST_F(CompactHook, InputThatNeverEndsDoesNotHoldTheHook) {
  base::ProcessSpec p;
  p.argv = {testing::ZvtBinary(), "__compact", "pre", keep_, "0", "9600", "16"};
  p.env = testing::ZvtEnviron(home_);
  p.in = base::Stdio::Pipe;  // kept open and never written, like a terminal nobody types into
  p.out = base::Stdio::Null;
  auto proc = base::Process::start(p);
  ASSERT_TRUE(proc);
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  auto st = proc->wait(ctx);
  if (!st) proc->kill_group(SIGKILL);
  ASSERT_TRUE(st) << "the hook waited for its input without end";
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(std::filesystem::exists(keep_ + "/manifest.json"));
}

TEST_F(CompactHook, PreSavesTheTranscriptsExcerpt) {
  const std::string transcript = home_.path() + "/session.jsonl";
  ASSERT_TRUE(base::write_file_atomic(
      transcript,
      R"({"type":"user","timestamp":"2025-03-09T09:05:00Z","message":{"content":"please refactor the parser"}})" "\n"
      R"({"type":"assistant","timestamp":"2025-03-09T09:06:00Z","message":{"content":[{"type":"text","text":"Working on it."}]}})" "\n"));
  auto r = testing::RunZvt(home_, {"__compact", "pre", keep_, "17500", "9600", "16"}, {"TZ=UTC"},
                           R"({"session_id":"s1","transcript_path":")" + transcript + R"(","trigger":"manual"})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kCompactInstructions);
  auto part = base::read_file(window::keepPartPath(keep_, 1)).value_or("");
  EXPECT_TRUE(part.starts_with("[Orvane - earlier conversation restored after compaction - part 1/1]")) << part;
  EXPECT_NE(part.find("09:05 U:\nplease refactor the parser"), std::string::npos) << part;
  EXPECT_NE(part.find("(UTC+00:00)"), std::string::npos);

  auto one = testing::RunZvt(home_, {"__compact", "part", keep_, "1"}, {}, R"({"source":"compact"})");
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, part);
}

TEST_F(CompactHook, PartsStartedTogetherPrintInOrder) {
  auto want = parts(5);
  ASSERT_TRUE(window::WriteCompactKeep(keep_, "", want, std::chrono::system_clock::now()));
  auto r = startParts();
  waitAll(r);
  std::string all;
  for (auto& p : want) all += p;
  EXPECT_EQ(base::read_file(r.out).value_or(""), all);
  for (int n = 1; n <= 5; ++n) EXPECT_TRUE(window::CompactKeepPartDone(keep_, n)) << n;
  EXPECT_FALSE(window::CompactKeepPartDone(keep_, 6));
}

TEST_F(CompactHook, AMissingPartHoldsTheNextUntilItsDeadline) {
  auto want = parts(3);
  ASSERT_TRUE(window::WriteCompactKeep(keep_, "", want, std::chrono::system_clock::now()));
  std::filesystem::remove(window::keepPartPath(keep_, 2));
  auto r = startParts();
  // Part 3 waits 4 s + 3 × 0.4 s for part 2's marker, then 150 ms more.
  std::optional<Clock::duration> third;
  // Only a bound against a hang: sixteen hook processes start slowly on a loaded machine.
  while (!third && Clock::now() - r.start < 120s) {
    if (base::read_file(r.out).value_or("").find("[part 3]") != std::string::npos) third = Clock::now() - r.start;
    std::this_thread::sleep_for(10ms);
  }
  waitAll(r);
  ASSERT_TRUE(third);
  EXPECT_GE(*third, 5200ms) << "part 3 came before its wait was over";
  EXPECT_EQ(base::read_file(r.out).value_or(""), want[0] + want[2]);
}

TEST_F(CompactHook, StaleKeepsAndResumedSessionsPrintNothing) {
  ASSERT_TRUE(window::WriteCompactKeep(keep_, "", parts(2), std::chrono::system_clock::now() - 31min));
  auto stale = startParts();
  waitAll(stale);
  EXPECT_EQ(base::read_file(stale.out).value_or("x"), "");

  ASSERT_TRUE(window::WriteCompactKeep(keep_, "", parts(2), std::chrono::system_clock::now()));
  auto resumed = startParts(R"({"source":"resume"})");
  waitAll(resumed);
  EXPECT_EQ(base::read_file(resumed.out).value_or("x"), "");
  EXPECT_FALSE(window::CompactKeepPartDone(keep_, 1));
}

}  // namespace
}  // namespace zvt::cli
