/*
 * Runs the project listing and the transcript reader against real files in a temporary home
 * folder. One test checks duplicates, order and the reading limits through the full reply; the
 * other checks which directory entries count as transcripts.
 */
#include "server/window/projects/projects.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

namespace fs = std::filesystem;

class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = tmp_.path() + "/.claude/projects"; }
  // A project folder with one transcript, dated `age` seconds back.
  void project(const std::string& name, const std::string& transcript, int age) {
    const std::string dir = store_ + "/" + name;
    fs::create_directories(dir);
    ASSERT_TRUE(base::write_file_atomic(dir + "/s.jsonl", transcript, 0600));
    // The dating comes after the transcript is written, since creating a file in the folder would
    // renew its modification time.
    struct timespec ts[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), ts, 0), 0);
  }
  std::vector<std::string> list() {
    std::vector<protocol::Outbound> got;
    ListProjects([&](const protocol::Outbound& f) { got.push_back(f); }, "r", tmp_.path());
    // One request has to yield exactly one reply.
    EXPECT_EQ(got.size(), 1u);
    std::vector<std::string> out;
    if (got.empty()) return out;
    EXPECT_EQ(got[0].type, "projectList");
    for (const auto& p : got[0].projects) out.push_back(p.name + "=" + p.path);
    return out;
  }
  testutil::TempDir tmp_;
  std::string store_;
};

TEST_F(ProjectsTest, OneEntryPerFolderNewestFirst) {
  EXPECT_TRUE(list().empty()) << "no project store at all";
  project("-a", "{\"type\":\"summary\"}\n{\"cwd\":\"/work/alpha\"}\n", 300);
  project("-b", "not json\n{\"cwd\":\"/work/beta\",\"x\":1}\n", 100);
  project("-c", "{\"cwd\":\"/work/alpha\"}\n", 10);  // the same folder again: the first in name order wins
  std::string quiet;
  for (int i = 0; i < 50; ++i) quiet += "{\"type\":\"user\"}\n";
  project("-d", quiet + "{\"cwd\":\"/work/late\"}\n", 5);
  // A line over 1 MiB is skipped whole; the next one still counts.
  project("-e", "{\"pad\":\"" + std::string(1100000, 'x') + "\"}\n{\"cwd\":\"/work/after-long\"}", 200);
  fs::create_directories(store_ + "/-empty");
  // Ages are 100, 200 and 300 seconds. Alpha comes last because it carries the date of -a, not the
  // 10 seconds of -c.
  EXPECT_EQ(list(), (std::vector<std::string>{"beta=/work/beta", "after-long=/work/after-long", "alpha=/work/alpha"}));
}

TEST_F(ProjectsTest, TranscriptsAreReadByName) {
  const std::string dir = store_ + "/-p";
  fs::create_directories(dir + "/sub.jsonl");
  ASSERT_TRUE(base::write_file_atomic(dir + "/b.jsonl", "{\"cwd\":\"/second\"}\n", 0600));
  // An empty "cwd" counts as none, so the search moves on to b.jsonl.
  ASSERT_TRUE(base::write_file_atomic(dir + "/a.jsonl", "{\"cwd\":\"\"}\n", 0600));
  ASSERT_TRUE(base::write_file_atomic(dir + "/0.txt", "{\"cwd\":\"/not-a-transcript\"}\n", 0600));
  EXPECT_EQ(projectCWD(dir), "/second");
  // This name sorts before a.jsonl, so the pipe is the first candidate projectCWD opens in the
  // last check.
  ASSERT_EQ(::mkfifo((dir + "/0.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(cwdFromJSONL(dir + "/0.jsonl"), "") << "a pipe is not waited on";
  EXPECT_EQ(projectCWD(dir), "/second");
}

}  // namespace
}  // namespace zvt::window
