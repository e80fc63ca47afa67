/*
 * Drives the git handlers of a window against real repositories in a temporary folder, calling
 * them directly and reading the frames they answer with. Fixture holds what the tests share: the
 * environment, the folder, the Manager, and a reply callback that appends each frame to a list, so
 * a test calls a handler and then looks at the newest frame or the whole list. CloneFixture adds a
 * local git daemon for the clone tests. Work done by background threads or other processes is
 * awaited by polling with a limit, not by one fixed sleep alone.
 */
#include "server/window/git/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/executor/netroute.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "testing/run/free_port.hpp"
#include "server/window/core/testutil.hpp"

namespace zvt::window {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::writeText;

// Identity for commits, and no user or system git settings of this machine.
struct GitEnv {
  // The values last only as long as this object, so it has to outlive every git command whose
  // commits or settings depend on them.
  ScopedEnv a{"GIT_AUTHOR_NAME", "t"}, b{"GIT_AUTHOR_EMAIL", "t@example.invalid"};
  ScopedEnv c{"GIT_COMMITTER_NAME", "t"}, d{"GIT_COMMITTER_EMAIL", "t@example.invalid"};
  ScopedEnv e{"GIT_CONFIG_GLOBAL", "/dev/null"}, f{"GIT_CONFIG_NOSYSTEM", "1"};
};

// Runs one git command for test setup. A failure is recorded but does not stop the test, so the
// output comes back either way; args must hold at least the subcommand, because args[0] names the
// failure.
std::string sh(const std::string& dir, const std::vector<std::string>& args) {
  GitOutput g = runGit(dir, args);
  EXPECT_TRUE(g.ok()) << args[0] << ": " << g.out;
  return g.out;
}

// Members are built in this order: the environment is in place before anything can run git, and
// the folder exists before the Manager gets its path. The callbacks capture this, so a Fixture
// must stay where it was built and not be copied or moved.
struct Fixture {
  GitEnv env;
  TempDir root;
  std::unique_ptr<Manager> m =
      NewManager(nullptr, "", root.path(), root.file("windows.json"), base::Context::Background());
  // Every frame sent through reply, oldest first. Tests clear it before a call when they want to
  // count that call's frames alone.
  std::vector<protocol::Outbound> got;
  ReplyFn reply = [this](const protocol::Outbound& f) { got.push_back(f); };
  // Folders under the temporary root are accepted unchanged and others are refused, which keeps
  // the windows made here inside the test's own folder.
  CreateDeps deps{
      [this](const std::string& d) -> base::Result<std::string> {
        if (!d.starts_with(root.path())) return base::Fail(base::Error("outside"));
        return d;
      },
      [](const std::string&) { return std::vector<protocol::ModelChoice>{}; },
      [this]() -> base::Result<std::string> { return root.file("q"); },
      nullptr,
  };

  std::string dir(const std::string& name) {
    std::string d = root.file(name);
    EXPECT_TRUE(base::make_dirs(d, 0755));
    return d;
  }
  // A repository with one commit of a.txt on branch main, and a window "w" in it.
  std::string repo(const std::string& name = "proj") {
    // The steps depend on each other: init creates .git/info, and the exclude line is written
    // before the first add, so neither that commit nor later status counts pick up .claude/.
    std::string d = dir(name);
    sh(d, {"init", "-q", "-b", "main"});
    writeText(d + "/.git/info/exclude", ".claude/\n");  // what window creation puts there
    writeText(d + "/a.txt", "one\n");
    sh(d, {"add", "-A"});
    sh(d, {"commit", "-q", "-m", "first"});
    window(d);
    return d;
  }
  void window(const std::string& d, const std::string& id = "w") {
    EXPECT_TRUE(newWindowWith(*m, deps, reply, {id, d, "", "", "", false}));
  }
  // An empty list is reported as a failure and answered with a default frame, since back() on an
  // empty vector is undefined.
  protocol::Outbound last() {
    EXPECT_FALSE(got.empty());
    return got.empty() ? protocol::Outbound{} : got.back();
  }
};

TEST(GitStatus, OutsideARepositoryAndUnknownWindow) {
  Fixture f;
  f.window(f.dir("plain"));
  GitStatus(*f.m, f.reply, "r1", "w");
  auto fr = f.last();
  EXPECT_EQ(fr.type, "gitInfo");
  EXPECT_NE(protocol::encode_frame(fr).find(R"("git":{"repo":false})"), std::string::npos) << protocol::encode_frame(fr);

  GitStatus(*f.m, f.reply, "r2", "nope");
  EXPECT_EQ(f.last().type, "error");
  EXPECT_EQ(f.last().MsgKey, "找不到窗口");
  EXPECT_EQ(f.last().windowId, "nope");
}

TEST(GitStatus, BranchFilesAndCommitsWithoutUpstream) {
  Fixture f;
  std::string d = f.repo();
  // 120 untracked files go past the list's limit: dirty still counts all 120, while files holds
  // just 80 entries.
  for (int i = 0; i < 120; ++i) writeText(d + "/n" + std::to_string(i) + ".txt", "x");
  GitStatus(*f.m, f.reply, "r", "w");
  auto info = *f.last().git;
  EXPECT_TRUE(info.repo);
  EXPECT_EQ(info.branch, "main");
  // git prints the top folder with symbolic links resolved, so the expected path is made canonical
  // before comparing.
  EXPECT_EQ(info.root, std::filesystem::canonical(d).string());
  // With no upstream the rev-list query in gitInfo fails and both counts keep their initial 0.
  EXPECT_EQ(info.ahead, 0);
  EXPECT_EQ(info.behind, 0);
  EXPECT_EQ(info.dirty, 120);
  EXPECT_EQ(info.files.size(), 80u);
  EXPECT_TRUE(info.files[0].starts_with("?? n")) << info.files[0];
  ASSERT_EQ(info.commits.size(), 1u);
  EXPECT_EQ(info.commits[0].subject, "first");
  // A full SHA-1 hash is 40 hex digits, and the short form has to be a prefix of it.
  EXPECT_EQ(info.commits[0].hash.size(), 40u);
  EXPECT_TRUE(info.commits[0].hash.starts_with(info.commits[0].short_));
  EXPECT_FALSE(info.commits[0].date.empty());
}

TEST(GitCommit, MessagesChosenFilesAndPushes) {
  Fixture f;
  std::string d = f.repo();
  // A bare repository stands in for the remote. The first push uses -u to set the upstream,
  // without which ahead and behind could not be counted and a plain push would have no target.
  std::string bare = f.root.file("remote.git");
  sh(f.root.path(), {"init", "-q", "--bare", "-b", "main", bare});
  sh(d, {"remote", "add", "origin", bare});
  sh(d, {"push", "-q", "-u", "origin", "main"});

  writeText(d + "/a.txt", "two\n");
  writeText(d + "/b.txt", "b\n");
  // git would stage the file before the NUL.
  commit(*f.m, f.reply, "r", "w", "cut", false, {std::string("a.txt\0zz", 8)});
  // The explicit length 8 (five characters, the NUL, two more) keeps the NUL inside the string; a
  // plain literal would end at a.txt and be accepted.
  EXPECT_EQ(f.last().MsgKey, "路径不合法");
  // A blank message gets the default subject. Nothing is pushed, so the new commit leaves the
  // branch one ahead of origin.
  commit(*f.m, f.reply, "r", "w", "  ", false, {"a.txt"});
  auto info = *f.last().git;
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.commits.at(0).subject, "update from Quorrel");
  EXPECT_EQ(info.ahead, 1);
  EXPECT_EQ(info.files, std::vector<std::string>{"?? b.txt"}) << "only a.txt was staged";

  // An empty file list stages everything, so b.txt goes in too. The push also carries the earlier
  // unpushed commit, which brings ahead back to 0.
  commit(*f.m, f.reply, "r", "w", "with b", true, {});
  info = *f.last().git;
  EXPECT_TRUE(info.ok) << info.message;
  EXPECT_EQ(info.ahead, 0);
  EXPECT_EQ(info.dirty, 0);

  // Nothing to commit still answers ok, with git's explanation.
  commit(*f.m, f.reply, "r", "w", "again", false, {});
  // ok follows the push alone, and none was asked for here, so git's refusal to commit shows up
  // only in the message.
  info = *f.last().git;
  EXPECT_TRUE(info.ok);
  EXPECT_NE(info.message.find("nothing to commit"), std::string::npos) << info.message;

  // The remote moves on elsewhere: this push is rejected.
  std::string other = f.root.file("other");
  sh(f.root.path(), {"clone", "-q", bare, other});
  writeText(other + "/c.txt", "c");
  sh(other, {"add", "-A"});
  sh(other, {"commit", "-q", "-m", "elsewhere"});
  sh(other, {"push", "-q"});
  // The commit itself succeeds locally; only the push fails, because origin/main now holds a
  // commit this clone lacks. The branches have diverged, which the pulls below rely on.
  writeText(d + "/d.txt", "d");
  commit(*f.m, f.reply, "r", "w", "mine", true, {});
  info = *f.last().git;
  EXPECT_FALSE(info.ok);
  EXPECT_NE(protocol::encode_frame(f.last()).find("rejected"), std::string::npos);

  GitPull(*f.m, f.reply, "r", "w");
  EXPECT_FALSE(f.last().git->ok) << "git wants to be told how to join diverged branches";
  // Set in the repository itself, since the global settings file is /dev/null here. With false,
  // pull merges, so the local side then contains the remote commit and the next push is a
  // fast-forward.
  sh(d, {"config", "pull.rebase", "false"});
  GitPull(*f.m, f.reply, "r", "w");
  info = *f.last().git;
  EXPECT_TRUE(info.ok) << info.message;
  EXPECT_EQ(info.behind, 0);
  GitPush(*f.m, f.reply, "r", "w");
  EXPECT_TRUE(f.last().git->ok) << f.last().git->message;
  EXPECT_EQ(f.last().git->ahead, 0);
}

TEST(GitReset, ModesAndRefusedArguments) {
  Fixture f;
  std::string d = f.repo();
  writeText(d + "/a.txt", "two\n");
  sh(d, {"commit", "-q", "-am", "second"});
  // In turn: no target, a target that begins with a dash (twice), no words at all, and a target
  // with a NUL inside. The length 13 is the 11 visible characters, the NUL and the x.
  for (const std::string& bad : {std::string("hard"), std::string("hard --x"), std::string("hard -q"), std::string(),
                                 std::string("hard HEAD~1\0x", 13)}) {
    f.got.clear();
    GitReset(*f.m, f.reply, "r", "w", bad);
    ASSERT_EQ(f.got.size(), 1u) << bad;
    EXPECT_EQ(f.got[0].MsgKey, "回退参数不合法") << bad;
  }
  // None of the refused calls reached git, so the second commit's content is still there.
  EXPECT_EQ(base::read_file(d + "/a.txt").value_or(""), "two\n");

  writeText(d + "/a.txt", "dirty\n");
  // The first word matches no known mode, so the handler falls back to its default instead of
  // refusing.
  GitReset(*f.m, f.reply, "r", "w", "whatever HEAD");  // --mixed keeps the work tree
  EXPECT_TRUE(f.last().git->ok);
  EXPECT_EQ(base::read_file(d + "/a.txt").value_or(""), "dirty\n");

  // Going back one commit with --hard drops both the second commit and the uncommitted edit, so
  // the file reads as in the first commit.
  GitReset(*f.m, f.reply, "r", "w", "hard HEAD~1");
  auto info = *f.last().git;
  EXPECT_TRUE(info.ok) << info.message;
  EXPECT_EQ(info.commits.size(), 1u);
  EXPECT_EQ(base::read_file(d + "/a.txt").value_or(""), "one\n");
}

TEST(GitDiff, ChangesUntrackedFilesAndTheCap) {
  Fixture f;
  std::string d = f.repo();
  writeText(d + "/a.txt", "changed\n");
  writeText(d + "/new.txt", "brand new\n");
  // An empty path means the whole work tree against HEAD.
  GitDiff(*f.m, f.reply, "r", "w", "");
  EXPECT_NE(f.last().data.find("+changed"), std::string::npos);
  EXPECT_EQ(f.last().type, "gitDiff");
  // new.txt is untracked, so the diff against HEAD is empty and the handler falls back to
  // comparing with /dev/null, which shows each line as added.
  GitDiff(*f.m, f.reply, "r", "w", "new.txt");
  EXPECT_NE(f.last().data.find("+brand new"), std::string::npos) << f.last().data;
  EXPECT_EQ(f.last().path, "new.txt");
  EXPECT_FALSE(f.last().truncated);

  // 300 * 1024 is 307,200 bytes, well over the cap. The text is plain ASCII, so the cut cannot
  // land inside a character and the answer is exactly 204,800 bytes long.
  std::string big;
  while (big.size() < 300 * 1024) big += "a line that fills the diff up to its cap\n";
  writeText(d + "/big.txt", big);
  GitDiff(*f.m, f.reply, "r", "w", "big.txt");
  EXPECT_TRUE(f.last().truncated);
  EXPECT_EQ(f.last().data.size(), 204'800u);
}

TEST(GitDiff, NothingOutsideTheWindowsFolder) {
  Fixture f;
  std::string d = f.repo();
  std::string secret = f.root.file("secret.txt");
  writeText(secret, "TOP-SECRET\n");
  // Two links that sit inside the repository but lead out of it: evil to a single file, up to the
  // parent folder. Checking the path's text alone would let both through.
  ASSERT_EQ(::symlink(secret.c_str(), (d + "/evil").c_str()), 0);
  ASSERT_EQ(::symlink(f.root.path().c_str(), (d + "/up").c_str()), 0);
  // Covers parent steps, both links and absolute paths. Each must give one error frame, with none
  // of the target's content in its data.
  for (const std::string& p : std::vector<std::string>{"../../etc/passwd", "../secret.txt", "evil", "up/secret.txt", secret, "/etc/passwd"}) {
    f.got.clear();
    GitDiff(*f.m, f.reply, "r", "w", p);
    ASSERT_EQ(f.got.size(), 1u) << p;
    EXPECT_EQ(f.got[0].type, "error") << p;
    EXPECT_EQ(f.got[0].data.find("SECRET"), std::string::npos);
    EXPECT_EQ(f.got[0].data.find("root:"), std::string::npos);
  }
}

// Gone, or a zombie that only waits for whoever adopted it to reap it.
bool ended(pid_t pid) {
  // Polls up to 100 times, 20 ms apart, so about two seconds, because a process that was signalled
  // may need a moment to disappear.
  for (int i = 0; i < 100; ++i) {
    auto stat = base::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The name in parentheses may itself contain spaces or brackets, so the last ')' marks its
    // end. The state letter stands two places further on: in "12 (a) b) Z 1" that is Z.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(RunGit, EnvironmentLimitAndRoute) {
  Fixture f;
  std::string d = f.dir("plain");
  // An alias that begins with ! is run by a shell as a child of git, so it prints the environment
  // runGit handed down.
  GitOutput env = runGit(d, {"-c", "alias.p=!printenv GIT_TERMINAL_PROMPT", "p"});
  EXPECT_TRUE(env.ok());
  EXPECT_EQ(env.out, "0\n");

  // Both ways of ending an overdue command are tried. The sleep of 60 seconds far outlasts the
  // limit of 500 ms, so the command can only end by being stopped.
  for (bool gentle : {false, true}) {
    const std::string pidFile = f.root.file(gentle ? "pid-gentle" : "pid-hard");
    GitRunOpts opts{std::chrono::milliseconds(500), gentle};
    GitOutput g = runGit(d, {"-c", "alias.hang=!echo started; echo $$ > " + pidFile + "; sleep 60", "hang"}, opts);
    EXPECT_FALSE(g.ok()) << gentle;
    EXPECT_EQ(g.out, "started\n") << "partial output is kept";
    // A missing file reads as pid 0, which the assertion below stops before it is used to look in
    // /proc.
    pid_t pid = std::stoi(base::read_file(pidFile).value_or("0"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ended(pid)) << "the whole group ended at the limit";
  }

  // A broken default route starts nothing and says why.
  executor::SetNetResolver([](const std::string&) {
    executor::NetRoute r;
    r.Err = base::Error("the default proxy is gone");
    return r;
  });
  GitOutput broken = runGit(d, {"--version"});
  // The resolver stays set beyond this scope, so it is put back right after the one call that
  // needs it; otherwise later git runs in this process would fail too.
  executor::SetNetResolver(nullptr);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.out, "the default proxy is gone");
}

TEST(CloneProgress, StagesAndPercents) {
  struct Case {
    const char* line;
    const char* stage;
    int pct;
  };
  // Downloading maps 0 to 100 percent onto 5 to 85, so 50 gives 5 + 40 = 45. Unpacking goes on
  // from 85 and ends at 98, which leaves the last steps for opening the window.
  for (const Case& c : {Case{"Receiving objects:  50% (5/10)", "Downloading", 45},
                        Case{"remote: Receiving objects:   0% (0/3)", "Downloading", 5},
                        Case{"Receiving objects: 100% (3/3), done.", "Downloading", 85},
                        Case{"Resolving deltas: 100% (2/2), done.", "Unpacking", 98},
                        Case{"Resolving deltas:   0% (0/9)", "Unpacking", 85}}) {
    auto p = parseCloneProgress(c.line);
    ASSERT_TRUE(p) << c.line;
    EXPECT_EQ(p->stage, c.stage) << c.line;
    EXPECT_EQ(p->pct, c.pct) << c.line;
  }
  // Refused are other stages, a missing space after the colon, a missing number, an empty line and
  // percentages above 100, which would push the bar past its end.
  for (const char* none : {"Counting objects: 50% (1/2)", "Receiving objects:50%", "Receiving objects: x%", "",
                           "Receiving objects: 833% (1/1)", "Resolving deltas: 2147483647% (1/1)"})
    EXPECT_FALSE(parseCloneProgress(none)) << none;
}

TEST(LastCommit, CachedAndRefreshedInTheBackground) {
  Fixture f;
  std::string d = f.dir("cached");  // no window, so no list has asked for it yet
  sh(d, {"init", "-q"});
  sh(d, {"commit", "-q", "--allow-empty", "-m", "x"});
  // Asked directly, without the cache, to have a value to compare with. This must not fill the
  // cache, as the first cached call below is expected to give 0.
  const int64_t want = lastCommitUnix(d);
  EXPECT_GT(want, 0);
  EXPECT_EQ(lastCommitUnix(f.dir("none")), 0);
  EXPECT_EQ(cachedLastCommitUnix(d), 0) << "the first answer comes before any git runs";
  int64_t seen = 0;
  // Waits at most 200 * 20 ms, four seconds, for the background run. 0 stands for not known yet,
  // so the loop ends at the first real time.
  for (int i = 0; i < 200 && seen == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = cachedLastCommitUnix(d);
  }
  EXPECT_EQ(seen, want);
}

TEST(LastCommit, ManyFoldersAskedAtOnceShareAFewWorkers) {
  Fixture f;
  std::vector<std::string> dirs;
  std::vector<int64_t> want;
  // Each folder is its own repository with its own commit, so the answers cannot come from one
  // shared run. The expected times are collected before the threads are counted.
  for (int i = 0; i < 24; ++i) {
    std::string d = f.dir("many" + std::to_string(i));
    sh(d, {"init", "-q"});
    sh(d, {"commit", "-q", "--allow-empty", "-m", "x"});
    dirs.push_back(d);
    want.push_back(lastCommitUnix(d));
  }
  // Linux lists one entry in /proc/self/task per thread of this process, so the number of entries
  // is the thread count.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  const auto before = threads();
  for (const auto& d : dirs) EXPECT_EQ(cachedLastCommitUnix(d), 0);
  // Counted straight after the 24 requests, while work may still be queued; at most four more
  // threads may exist than before.
  EXPECT_LE(threads(), before + 4) << "a thread per folder";
  for (size_t i = 0; i < dirs.size(); ++i) {
    int64_t seen = 0;
    // Each folder gets up to 500 tries, about ten seconds, since its turn may come only after
    // others are done. The cache is asked before sleeping, so folders already answered cost no
    // wait.
    for (int t = 0; t < 500 && seen == 0; ++t) {
      seen = cachedLastCommitUnix(dirs[i]);
      if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, want[i]) << dirs[i];
  }
}

TEST(LastCommit, FoldersOutsideEveryRepositoryAreToldApart) {
  Fixture f;
  // The cases below mean something only if no parent of the temporary folder is a repository, so
  // the test stops here otherwise.
  ASSERT_TRUE(outsideAnyRepository(f.root.path(), base::Environ::current())) << "the fixture sits inside a repository";
  std::string work = f.dir("work");
  sh(work, {"init", "-q"});
  std::string deep = f.dir("work/src/deep");
  std::string linked = f.dir("linked");
  writeText(linked + "/.git", "gitdir: " + work + "/.git\n");  // a linked work tree or submodule
  std::string bare = f.dir("bare.git");
  sh(bare, {"init", "-q", "--bare"});
  // Lies two levels below the bare repository, so it is recognised only by walking up through its
  // parents.
  std::string inBare = f.dir("bare.git/objects/info");
  std::string plain = f.dir("plain/a/b");
  // Changes a copy of the environment only; the cases with cur still see the process's own values.
  base::Environ named = base::Environ::current();
  named.set("GIT_DIR", work + "/.git");
  struct Case {
    std::string dir;
    const base::Environ* env;
    bool outside;
  };
  const base::Environ cur = base::Environ::current();
  // plain is outside with or without a trailing slash, but not once GIT_DIR names a repository, as
  // git would then use that one from any folder. A relative path is not called outside either, so
  // git still gets to decide.
  for (const Case& c : {Case{work, &cur, false}, Case{deep, &cur, false}, Case{linked, &cur, false},
                        Case{bare, &cur, false}, Case{inBare, &cur, false}, Case{plain, &cur, true},
                        Case{plain + "/", &cur, true}, Case{plain, &named, false}, Case{"relative/dir", &cur, false}}) {
    EXPECT_EQ(outsideAnyRepository(c.dir, *c.env), c.outside) << c.dir;
  }
  // Inside a repository the cached answer still comes from git.
  sh(work, {"commit", "-q", "--allow-empty", "-m", "x"});
  const int64_t want = lastCommitUnix(work);
  // Asks for a folder below the top one; the answer is the commit time of the repository around
  // it.
  int64_t seen = cachedLastCommitUnix(deep);
  for (int i = 0; i < 200 && seen == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = cachedLastCommitUnix(deep);
  }
  EXPECT_EQ(seen, want);
}

TEST(LastCommit, NoGitRunsForAFolderOutsideEveryRepository) {
  Fixture f;
  // A git that only leaves a mark, first on the path.
  std::string bin = f.dir("bin");
  std::string mark = f.root.file("ran");
  // Each run appends one empty line, so the length of the file tells how often git was started.
  writeText(bin + "/git", "#!/bin/sh\necho >> '" + mark + "'\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  ScopedEnv path{"PATH", bin + ":" + base::Environ::current().get("PATH").value_or("/usr/bin:/bin")};
  std::string inRepo = f.dir("repo");
  // A real init is not possible with the fake git first on the path; an empty .git folder is
  // enough for this one not to count as outside.
  ASSERT_EQ(::mkdir((inRepo + "/.git").c_str(), 0755), 0);
  std::string plain = f.dir("plain");
  EXPECT_EQ(cachedLastCommitUnix(plain), 0);
  EXPECT_EQ(cachedLastCommitUnix(plain), 0) << "answered from the cache";
  (void)cachedLastCommitUnix(inRepo);  // this one does run (the fake) git
  for (int i = 0; i < 200 && !std::filesystem::exists(mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a run for `plain` would be done too
  // Exactly one newline means exactly one run, the one for inRepo. Two would mean that plain had
  // started git as well.
  EXPECT_EQ(base::read_file(mark).value_or(""), "\n") << "git ran for the folder outside every repository";
}

TEST(Clone, FolderNamesAndFriendlyErrors) {
  struct Case {
    const char *address, *name;
  };
  // Surrounding blanks, a trailing slash and .git are dropped, and the space becomes a dash. A
  // name of dots and dashes alone comes out empty, which CloneRepo refuses.
  for (const Case& c : {Case{"https://example.invalid/org/My Repo.git/", "My-Repo"},
                        Case{"git@example.invalid:org/tool.git", "tool"}, Case{"  /srv/x/lib.v2  ", "lib.v2"},
                        Case{"///...---", ""}, Case{"https://example.invalid/-.-/", ""}})
    EXPECT_EQ(repoNameFromURL(c.address), c.name) << c.address;

  EXPECT_TRUE(friendlyGitError("remote: Repository not found.").starts_with("repository not found"));
  EXPECT_TRUE(friendlyGitError("fatal: '/x' does not appear to be a git repository").starts_with("repository not found"));
  EXPECT_TRUE(friendlyGitError("fatal: repository '/x' does not exist").starts_with("repository not found"));
  EXPECT_TRUE(friendlyGitError("Could not resolve host: a.b").starts_with("the computer could not reach"));
  EXPECT_TRUE(friendlyGitError("fatal: Authentication failed for").starts_with("authentication failed"));
  // Text that matches no known error is cut down to its last non-blank line, trimmed.
  EXPECT_EQ(friendlyGitError("  first\nsecond line  \n"), "second line");
  EXPECT_TRUE(friendlyGitError("").starts_with("git exited without any output"));
}

// A bare repository served by git's own daemon on loopback: clones take network addresses only.
struct CloneFixture : Fixture {
  std::string bare, served;
  std::optional<base::Process> daemon;
  CloneFixture() {
    std::string src = dir("src");
    sh(src, {"init", "-q", "-b", "main"});
    // 40 files with differing content: the letters repeat after 26, but the length grows with i,
    // so file 0 has 2000 times a and file 26 has 2026. Equal files would be stored as one object.
    for (int i = 0; i < 40; ++i) writeText(src + "/f" + std::to_string(i), std::string(2000 + i, 'a' + i % 26));
    sh(src, {"add", "-A"});
    sh(src, {"commit", "-q", "-m", "init"});
    bare = root.file("tool.git");
    sh(root.path(), {"clone", "-q", "--bare", src, bare});
    const std::string port = zvt::testing::FreePort();
    base::ProcessSpec invocation;
    // With --base-path the address path /tool.git means tool.git in the temporary folder, and
    // --export-all serves it without the marker file git daemon otherwise asks for.
    invocation.argv = {"git", "daemon", "--listen=127.0.0.1", "--port=" + port, "--base-path=" + root.path(), "--export-all",
                 "--reuseaddr", "--informative-errors", root.path()};
    invocation.out = invocation.err = base::Stdio::Null;
    // Its own group lets the destructor signal the daemon together with its child processes,
    // without hitting the test itself.
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    EXPECT_TRUE(p);
    if (p) daemon = std::move(*p);
    served = "git://127.0.0.1:" + port + "/";
    // start returns before the daemon listens, so it is asked until it answers, at most 200 times
    // with 50 ms in between.
    for (int i = 0; i < 200 && !runGit(root.path(), {"ls-remote", "--", served + "tool.git"}).ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This body runs before the members of Fixture are destroyed, so the daemon is stopped and
  // reaped while the folder it serves still exists.
  ~CloneFixture() {
    if (!daemon) return;
    daemon->kill_group(SIGTERM);
    (void)daemon->wait(base::Context::Background());
  }
};

TEST(Clone, ProgressWindowAndNumberedFolders) {
  CloneFixture f;
  CloneRepo(*f.m, f.deps, f.reply, "c1", "cw1", f.served + "tool.git");
  ASSERT_GE(f.got.size(), 3u);
  EXPECT_EQ(f.got.front().type, "cloneProgress");
  EXPECT_EQ(f.got.front().pct, 3);
  EXPECT_EQ(f.got.front().message, "Connecting to repository");
  int64_t last = 3;
  // Looks at the frames between the first and the last two: with six frames, those at 1, 2 and 3.
  // How many arrive depends on what git prints, so there may be none.
  for (size_t i = 1; i + 2 < f.got.size(); ++i) {
    EXPECT_EQ(f.got[i].type, "cloneProgress");
    EXPECT_TRUE(f.got[i].message == "Downloading" || f.got[i].message == "Unpacking") << f.got[i].message;
    EXPECT_GE(f.got[i].pct, 1);
    // A step may fall back by up to 2 from the one before: after 45, 43 still passes and 42 does
    // not.
    EXPECT_GT(f.got[i].pct, last - 3) << "steps rise";
    last = f.got[i].pct;
  }
  auto& opening = f.got[f.got.size() - 2];
  EXPECT_EQ(opening.pct, 99);
  EXPECT_EQ(opening.message, "Opening project");
  auto done = f.got.back();
  EXPECT_EQ(done.type, "cloneDone");
  EXPECT_EQ(done.windowId, "cw1");
  EXPECT_EQ(done.dir, f.root.file("tool"));
  ASSERT_TRUE(f.m->get("cw1"));
  EXPECT_EQ(f.m->get("cw1")->Dir, f.root.file("tool"));
  EXPECT_TRUE(std::filesystem::exists(f.root.file("tool/f1")));

  // The folder tool is taken by the first clone, so the second one goes into tool-1 and the first
  // stays as it is.
  f.got.clear();
  CloneRepo(*f.m, f.deps, f.reply, "c2", "cw2", f.served + "tool.git");
  EXPECT_EQ(f.last().type, "cloneDone");
  EXPECT_EQ(f.last().dir, f.root.file("tool-1"));
}

TEST(Clone, RefusalsLeaveNothingBehind) {
  CloneFixture f;
  struct Case {
    const char *address, *window, *key;
  };
  // The second case has a local address as well as no window id, and the id is what gets reported,
  // so that check comes before the one on the address.
  for (const Case& c : {Case{"  ", "w", "请输入 git 地址"}, Case{"file:///x/y.git", "", "缺少 windowId"},
                        Case{"https://example.invalid/...", "w", "从这个地址里认不出仓库名"}}) {
    f.got.clear();
    CloneRepo(*f.m, f.deps, f.reply, "r", c.window, c.address);
    ASSERT_EQ(f.got.size(), 1u) << c.address;
    EXPECT_EQ(f.got[0].MsgKey, c.key);
  }

  // An address that looks like an option is only ever an address.
  const std::string marker = f.root.file("marker");
  f.got.clear();
  CloneRepo(*f.m, f.deps, f.reply, "r", "w2", "--upload-pack=touch " + marker);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(f.last().MsgKey, "只能克隆网络上的仓库(https、ssh 或 git 地址)");

  // The address is well formed but the daemon has no such repository, so this failure comes from
  // git itself. Neither a folder nor a window may remain.
  f.got.clear();
  CloneRepo(*f.m, f.deps, f.reply, "r", "w3", f.served + "missing.git");
  auto e = f.last();
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.MsgKey, "克隆失败:%s");
  ASSERT_EQ(e.MsgArgs.size(), 1u);
  EXPECT_TRUE(protocol::encode_frame(e).find("missing.git") != std::string::npos) << protocol::encode_frame(e);
  EXPECT_FALSE(std::filesystem::exists(f.root.file("missing")));
  EXPECT_FALSE(f.m->get("w3"));

  // A folder of that name that was there before is not the clone's to delete.
  std::string mine = f.dir("missing2");
  writeText(mine + "/keep.txt", "keep");
  // missing2 is taken, so the clone would use missing2-1. When it fails, only that new folder may
  // go.
  CloneRepo(*f.m, f.deps, f.reply, "r", "w4", f.served + "missing2.git");
  EXPECT_TRUE(std::filesystem::exists(mine + "/keep.txt"));
  EXPECT_FALSE(std::filesystem::exists(f.root.file("missing2-1")));
}

TEST(Clone, OnlyNetworkAddressesAreTaken) {
  struct Case {
    const char* address;
    bool ok;
  };
  for (const Case& c : {Case{"https://example.invalid/org/tool.git", true}, Case{"HTTP://example.invalid/t", true},
                        Case{"ssh://git@example.invalid/org/t.git", true}, Case{"git://example.invalid/t", true},
                        Case{"git@example.invalid:org/tool.git", true}, Case{"  user@host:path  ", true},
                        Case{"file:///etc", false}, Case{"FILE:///etc", false}, Case{"/srv/repo.git", false},
                        Case{"./repo", false}, Case{"../repo", false}, Case{"~/repo", false}, Case{"repo", false},
                        Case{"ext::sh -c touch% /tmp/x", false}, Case{"host:path", false},
                        Case{"./a@b:c", false}, Case{"/x/a@b:c", false}, Case{"-u@h:p", false},
                        Case{"https:///etc", false}, Case{"fd::17", false}, Case{"", false}})
    EXPECT_EQ(cloneAddressAllowed(c.address), c.ok) << c.address;
  // 25 visible characters, the NUL and one more make 27; the part before the NUL would be accepted
  // on its own.
  EXPECT_FALSE(cloneAddressAllowed(std::string("https://example.invalid/t\0x", 27)));
}

TEST(Clone, LocalAddressesAndBadWindowsAreRefusedBeforeGitRuns) {
  CloneFixture f;
  const std::string marker = f.root.file("ran");
  struct Case {
    std::string address, window, key;
  } cases[] = {
      {"file://" + f.bare, "a1", "只能克隆网络上的仓库(https、ssh 或 git 地址)"},
      {f.bare, "a2", "只能克隆网络上的仓库(https、ssh 或 git 地址)"},
      {"file:///etc", "a3", "只能克隆网络上的仓库(https、ssh 或 git 地址)"},
      {"ext::sh -c touch% " + marker, "a4", "只能克隆网络上的仓库(https、ssh 或 git 地址)"},
      {f.served + "tool.git", "../up", "窗口 id 不合法"},
      {f.served + "tool.git", "w", "窗口已存在"},  // the repository fixture's window
  };
  // Creates window w, which the last case needs in order to collide. Its address is good, so only
  // the window id can be the reason for the refusal.
  f.repo();
  ASSERT_TRUE(f.m->get("w"));
  for (const auto& c : cases) {
    f.got.clear();
    CloneRepo(*f.m, f.deps, f.reply, "req-" + c.window, c.window, c.address);
    // A single frame means that no progress was reported before the refusal.
    ASSERT_EQ(f.got.size(), 1u) << c.address;
    EXPECT_EQ(f.got[0].type, "error");
    EXPECT_EQ(f.got[0].MsgKey, c.key) << c.address;
    EXPECT_EQ(f.got[0].reqId, "req-" + c.window);
  }
  EXPECT_FALSE(std::filesystem::exists(f.root.file("tool")));
  EXPECT_FALSE(std::filesystem::exists(f.root.file("etc")));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(InstallGit, PresentGitIsReportedAndEveryClientHearsIt) {
  Fixture f;
  std::vector<protocol::Outbound> all;
  // Collects what the Manager sends to its subscribers, apart from the direct answers in got. The
  // callback refers to a local list, so the subscription is ended before the test returns.
  auto sub = f.m->Subscribe([&](const protocol::Outbound& fr) { all.push_back(fr); });
  InstallGit(*f.m, f.reply, "i1");
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].type, "cloneProgress");
  EXPECT_EQ(f.got[0].message, "Git is already installed");
  EXPECT_EQ(f.got[0].pct, 100);
  bool device = false;
  // Other broadcasts may arrive as well, so one matching frame anywhere in the list is enough.
  for (auto& fr : all) device |= fr.type == "deviceInfo" && !fr.gitMissing;
  EXPECT_TRUE(device);
  sub.unsubscribe();
}

TEST(InstallGit, MissingGitWithoutSudoTellsWhatToDo) {
  Fixture f;
  // An empty folder as the whole PATH hides git, and sudo and the package managers with it, so the
  // installation cannot succeed.
  ScopedEnv path("PATH", f.dir("emptybin"));
  EXPECT_FALSE(ensureGit(*f.m, f.reply, "r"));
  ASSERT_EQ(f.got.size(), 2u);
  EXPECT_EQ(f.got[0].message, "Installing Git…");
  EXPECT_EQ(f.got[1].MsgKey, "电脑上没装 Git,自动安装也失败了:%s");
  ASSERT_EQ(f.got[1].MsgArgs.size(), 1u);
  EXPECT_NE(protocol::encode_frame(f.got[1]).find("sudo apt-get install git"), std::string::npos);

  // Cloning meets the same failure even with an acceptable address, and it stops before a folder
  // is made.
  f.got.clear();
  CloneRepo(*f.m, f.deps, f.reply, "r", "w", "https://example.invalid/x/tool.git");
  EXPECT_EQ(f.last().MsgKey, "电脑上没装 Git,自动安装也失败了:%s");
  EXPECT_FALSE(std::filesystem::exists(f.root.file("tool")));
}

}  // namespace
}  // namespace zvt::window
