/*
 * Checks how the presence of git is detected, using shell scripts that stand in for the real
 * program. A fixture points PATH at an empty temporary folder for the length of a test, and each
 * test writes or removes the `git` script there. One test runs the uncached check over a table of
 * answers; the other follows the cached answer through invalidation.
 */
#include "server/window/core/upkeep.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

// PATH holds only a folder whose `git` the test writes.
struct FakeGitPath {
  testutil::TempDir dir;
  std::string saved;
  FakeGitPath() {
    if (const char* p = std::getenv("PATH")) saved = p;
    ::setenv("PATH", dir.path().c_str(), 1);
  }
  ~FakeGitPath() { ::setenv("PATH", saved.c_str(), 1); }
  // Only shell built-ins such as echo and exit work in a script, since PATH holds no other folder.
  // A failed write ends this method, not the calling test.
  void git(const std::string& script) {
    std::string p = dir.file("git");
    ASSERT_TRUE(base::write_file_atomic(p, "#!/bin/sh\n" + script + "\n"));
    ::chmod(p.c_str(), 0755);
  }
};

TEST(Upkeep, GitPresence) {
  FakeGitPath path;
  struct {
    const char* name;
    const char* script;  // nullptr: no git on the path
    bool want;
  } cases[] = {
      {"not installed", nullptr, false},
      {"answers its version", "echo 'git version 2.39.5'", true},
      {"upper-case answer", "echo 'GIT VERSION 2.39.5'", true},
      {"fails", "echo 'git version 2.39.5'; exit 1", false},
      {"something else", "echo 'hello'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.dir.file("git").c_str());
    if (c.script != nullptr) path.git(c.script);
    // The cache is not invalidated between cases, so this check has to look afresh each time.
    EXPECT_EQ(gitAvailable(), c.want);
  }
}

TEST(Upkeep, GitAnswerIsCachedUntilInvalidated) {
  FakeGitPath path;
  // The cached answer outlives a single test, so it is dropped before the first look.
  invalidateGitCache();
  EXPECT_FALSE(GitInstalled());
  path.git("echo 'git version 2.39.5'");
  EXPECT_FALSE(GitInstalled()) << "the first answer holds for two minutes";
  invalidateGitCache();
  EXPECT_TRUE(GitInstalled());
}

}  // namespace
}  // namespace zvt::window
