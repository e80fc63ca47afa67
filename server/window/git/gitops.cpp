// Git in a window's folder.

#include <algorithm>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/git/run/gitread.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "server/window/git/git.hpp"

namespace zvt::window {

namespace {

// Limit in bytes, not characters, for the diff text in one answer.
constexpr size_t kMaxDiff = 204'800;
// Push and pull talk to a remote and may take long; cut off, they get SIGTERM first.
GitRunOpts remoteOpts() { return GitRunOpts{std::chrono::seconds(300), true}; }

// Returns a string of its own, so the result stays valid after the git output it was cut from is
// gone.
std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// Looks up the window and, if there is none, sends the error itself. Callers just return on null;
// a further reply would answer the same request twice.
std::shared_ptr<Window> windowOr(Manager& m, const ReplyFn& reply, const std::string& reqId,
                                 const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) reply(protocol::ErrorK(reqId, windowId, "找不到窗口"));
  return w;
}

void answerInfo(const ReplyFn& reply, const std::string& reqId, const std::string& windowId, protocol::GitInfo info) {
  protocol::Outbound f;
  f.type = "gitInfo";
  f.reqId = reqId;
  f.windowId = windowId;
  f.git = std::move(info);
  reply(f);
}

// The status after an operation, with the operation's output and success.
void answerAfter(const ReplyFn& reply, const std::string& reqId, const std::string& windowId, const std::string& dir,
                 const std::string& output, bool ok) {
  // Read after the operation, so the answer shows the new state. gitInfo starts from a fresh
  // GitInfo, which is why the message and ok are filled in afterwards.
  protocol::GitInfo info = gitInfo(dir);
  info.message = trimmed(output);
  info.ok = ok;
  answerInfo(reply, reqId, windowId, std::move(info));
}


}  // namespace

// Builds the status from separate git runs. Only the first decides whether there is a repository;
// each later one may fail by itself, as in a repository without commits or upstream, and then
// leaves its fields at their defaults.
protocol::GitInfo gitInfo(const std::string& dir) {
  protocol::GitInfo info;
  // Inside a .git folder or a bare repository this command succeeds but prints false, so both the
  // exit status and the text are checked.
  GitOutput inside = runGit(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok() || trimmed(inside.out) != "true") return info;
  info.repo = true;
  if (GitOutput g = runGit(dir, {"rev-parse", "--show-toplevel"}); g.ok()) info.root = trimmed(g.out);
  if (GitOutput g = runGit(dir, {"rev-parse", "--abbrev-ref", "HEAD"}); g.ok()) info.branch = trimmed(g.out);
  // The left side counts commits only the upstream has, the right side those only HEAD has: "2 1"
  // means two behind and one ahead.
  if (GitOutput g = runGit(dir, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"}); g.ok())
    readAheadBehind(g.out, info);
  // Without core.quotepath=false git would write non-ASCII file names as octal escapes.
  if (GitOutput g = runGit(dir, {"-c", "core.quotepath=false", "status", "--porcelain"}); g.ok())
    readStatusLines(g.out, info);
  // The fields are separated by the control character 0x1f, which subjects hardly ever contain,
  // unlike blanks or tabs. At most 30 commits are read.
  if (GitOutput g = runGit(dir, {"log", "-30", "--pretty=format:%H%x1f%h%x1f%s%x1f%cr"}); g.ok())
    readCommits(g.out, info);
  return info;
}

void GitStatus(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  answerInfo(reply, reqId, windowId, gitInfo(w->Dir));
}

// Stages, commits and, if asked, pushes, then answers once with the joined output of all steps. ok
// reports the push alone: a commit that git declines still answers ok, with the reason in the
// message.
void commit(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
            const std::string& message, bool push, const std::vector<std::string>& files) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  // git would add the file before a NUL.
  if (std::ranges::any_of(files, [](const std::string& f) { return !base::c_safe(f); })) {
    reply(protocol::ErrorK(reqId, windowId, "路径不合法"));
    return;
  }
  std::string msg = trimmed(message);
  if (msg.empty()) msg = "update from Quorrel";
  std::vector<std::string> add = {"add"};
  if (files.empty()) {
    add.push_back("-A");
  } else {
    // Ends the options, so a file whose name begins with a dash is taken as a path.
    add.push_back("--");
    add.insert(add.end(), files.begin(), files.end());
  }
  std::string out = runGit(w->Dir, add).out;
  // Runs whatever add returned and names no paths, so changes staged earlier go into the commit
  // too.
  out += runGit(w->Dir, {"commit", "-m", msg}).out;
  bool ok = true;
  if (push) {
    GitOutput p = runGit(w->Dir, {"push"}, remoteOpts());
    out += p.out;
    ok = p.ok();
  }
  answerAfter(reply, reqId, windowId, w->Dir, out, ok);
}

void GitPush(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  GitOutput g = runGit(w->Dir, {"push"}, remoteOpts());
  answerAfter(reply, reqId, windowId, w->Dir, g.out, g.ok());
}

void GitPull(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  // --no-edit accepts the prepared merge message; an editor would wait for input that nobody can
  // give.
  GitOutput g = runGit(w->Dir, {"pull", "--no-edit"}, remoteOpts());
  answerAfter(reply, reqId, windowId, w->Dir, g.out, g.ok());
}

void GitReset(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
              const std::string& payload) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  // Splits at blanks and tabs and drops empty pieces, so "hard \tHEAD~1" gives hard and HEAD~1.
  // Words after the second are ignored.
  std::vector<std::string> words;
  for (auto part : base::split(payload, ' '))
    for (auto word : base::split(part, '\t'))
      if (auto t = base::trim_space(word); !t.empty()) words.emplace_back(t);
  // A target that begins with "-" would be read as one more option of reset.
  if (words.size() < 2 || words[1].starts_with("-") || !base::c_safe(words[1])) {
    reply(protocol::ErrorK(reqId, windowId, "回退参数不合法"));
    return;
  }
  // Any other first word, mixed included, ends up with this default.
  std::string mode = "--mixed";
  if (words[0] == "hard") mode = "--hard";
  else if (words[0] == "keep") mode = "--keep";
  else if (words[0] == "soft") mode = "--soft";
  // The closing -- makes git read the target as a revision, never as a file of the same name.
  GitOutput g = runGit(w->Dir, {"reset", mode, words[1], "--"});
  answerAfter(reply, reqId, windowId, w->Dir, g.out, g.ok());
}

void GitDiff(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
             const std::string& path) {
  auto w = windowOr(m, reply, reqId, windowId);
  if (!w) return;
  std::string out;
  if (path.empty()) {
    // Against HEAD both staged and unstaged changes show; untracked files do not.
    out = runGit(w->Dir, {"diff", "HEAD"}).out;
  } else {
    // Only files of the window's own folder, links resolved (a deleted file through its
    // nearest existing folder): --no-index would otherwise show any readable file of the
    // computer.
    const std::string folder = base::nearest_real_path(w->Dir);
    // An absolute path is taken as it is and has to pass the same folder check as a relative one.
    const std::string asked = path.starts_with("/") ? path : w->Dir + "/" + path;
    const std::string real =
        base::c_safe(path) ? base::nearest_real_path(base::clean_path(asked)) : "";
    if (folder.empty() || real.empty() || !base::path_within(real, folder)) {
      reply(protocol::ErrorK(reqId, windowId, "路径不合法"));
      return;
    }
    // git gets the resolved path that was just checked, not the text that was asked for.
    out = runGit(w->Dir, {"diff", "HEAD", "--", real}).out;
    // --no-index exits with 1 when the files differ, so only the output is used and not the
    // status.
    if (base::trim_space(out).empty()) out = runGit(w->Dir, {"diff", "--no-index", "--", "/dev/null", real}).out;
  }
  protocol::Outbound f;
  f.type = "gitDiff";
  f.reqId = reqId;
  f.windowId = windowId;
  f.path = path;
  // Has to be worked out before the next line, which may move the text out of out.
  f.truncated = out.size() > kMaxDiff;
  // Cuts between characters, so the data can be a few bytes shorter than the cap when a multi-byte
  // character straddles it.
  f.data = f.truncated ? std::string(base::truncate_utf8_bytes(out, kMaxDiff)) : std::move(out);
  reply(f);
}

}  // namespace zvt::window
