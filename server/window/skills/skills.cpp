// Listing, importing and removing skills, and the playground.
#include "server/window/skills/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <ext/stdio_filebuf.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/git/run/gitrun.hpp"
#include "server/window/files/files.hpp"
#include "server/window/skills/skills_internal.hpp"

namespace zvt::window {

using namespace skills_internal;

namespace {

constexpr size_t kFrontLines = 40;
constexpr size_t kMaxLine = 64 * 1024;
// Time limit for the clone.
constexpr auto kImportLimit = std::chrono::seconds(300);
// A file of an imported skill is at most what a whole skill package may be.
constexpr int64_t kMaxSkillFile = int64_t{20} << 20;

// A link named SKILL.md does not make a folder a skill, since it could point at any file.
bool isRegularNoFollow(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names of a folder's entries in byte order; links and others are told apart later.
// The folder is opened again for reading, since the walks hand over O_PATH descriptors.
std::vector<std::string> entryNames(int dirfd) {
  std::vector<std::string> out;
  // Opening "." gives a descriptor with a read position of its own and leaves the caller's dirfd
  // alone. On failure the list is empty, just as for an empty folder.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return out;
  // On success the DIR owns the descriptor, and closedir closes both.
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir has no defined order. Sorting makes it predictable which folder wins when scanSkills
  // meets one skill name twice.
  std::sort(out.begin(), out.end());
  return out;
}

bool isDirNoFollow(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The front-matter walk over lines given one at a time; true when the walk is over.
struct FrontWalk {
  // open is set by the first "---" and done by the second or by a limit. Lines before the opening
  // are ignored, so the block need not start on line one.
  bool open = false, done = false;
  // name keeps the last value that is not blank, firstName the first "name:" line even if blank.
  // After "name:" and then "name: pdf", name is "pdf" and firstName is empty. Files on disk use
  // name, pasted content uses firstName.
  std::optional<std::string> name, firstName;
  std::optional<std::string> description;
  size_t lines = 0;
  void line(std::string_view raw) {
    if (done) return;
    if (++lines > kFrontLines || raw.size() > kMaxLine) {
      done = true;
      return;
    }
    std::string_view t = base::trim_space(raw);
    if (!open) {
      open = t == "---";
      return;
    }
    if (t == "---") {
      done = true;
      return;
    }
    // The line is already trimmed, so indented keys count too. Values are plain text: quotes
    // around them are kept.
    if (t.starts_with("name:")) {
      std::string v(base::trim_space(t.substr(5)));
      if (!firstName) firstName = v;
      if (!v.empty()) name = v;
    } else if (t.starts_with("description:")) {
      // The last description wins, even a blank one.
      description = std::string(base::trim_space(t.substr(12)));
    }
  }
};

// Copies a skill's tree: folders 0755, files 0644, no links, no .git; false on the first
// failing step.
bool copyTree(int src, int dst, int depth) {
  // The top folder has depth 0, so 64 levels below it are copied and a deeper one fails the copy.
  if (depth > 64) return false;
  for (const std::string& name : entryNames(src)) {
    struct stat st{};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // An entry that is neither folder nor plain file matches no branch and is left out without
    // failing the copy.
    if (S_ISDIR(st.st_mode)) {
      if (name == ".git") continue;
      // An existing folder is merged into: files of the same name are overwritten, and files the
      // source lacks stay.
      if (::mkdirat(dst, name.c_str(), 0755) != 0 && errno != EEXIST) return false;
      auto s = base::open_at_nofollow(src, name, O_RDONLY | O_DIRECTORY);
      auto d = base::open_at_nofollow(dst, name, O_RDONLY | O_DIRECTORY);
      if (!s || !d || !copyTree(s->get(), d->get(), depth + 1)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // Streamed, never held whole, and no larger than a skill package may be.
      auto in = base::open_at_nofollow(src, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      struct stat ist{};
      // Checked again on the opened descriptor, because the name may have been replaced since the
      // first look. O_NONBLOCK keeps the open from hanging if a FIFO took its place.
      if (!in || ::fstat(in->get(), &ist) != 0 || !S_ISREG(ist.st_mode) || ist.st_size > kMaxSkillFile) return false;
      auto out = base::open_at_nofollow(dst, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (!out) return false;
      char buf[65536];
      int64_t copied = 0;
      for (;;) {
        ssize_t n = ::read(in->get(), buf, sizeof buf);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        copied += n;
        if (copied > kMaxSkillFile) return false;  // it grew while being read
        if (base::write_all_errno(out->get(), std::string_view(buf, static_cast<size_t>(n))) != 0) return false;
      }
      (void)::fchmod(out->get(), 0644);
    }
  }
  return true;
}

// Supplies the description for content without front matter: "# Title", a blank line and "Does X"
// give "Does X". Cut to 80 characters; text made of headings alone gives the fixed wording.
std::string firstContentLine(std::string_view content) {
  for (auto line : base::split(content, '\n')) {
    std::string_view t = base::trim_space(line);
    if (t.empty() || t.starts_with("---") || t.starts_with("#")) continue;
    return std::string(base::truncate_runes(t, 80));
  }
  return "Custom skill";
}

// Empty both when there is no "name:" line and when the first one is blank; the caller then uses
// its default.
std::string skillNameFromContent(std::string_view content) {
  FrontWalk w;
  for (auto line : base::split(content, '\n')) {
    w.line(line);
    if (w.done) break;
  }
  return w.firstName.value_or("");
}

}  // namespace

namespace skills_internal {

protocol::Outbound skillProgress(const std::string& reqId, const std::string& message, int64_t pct) {
  protocol::Outbound f;
  f.type = "skillProgress";
  f.reqId = reqId;
  f.message = message;
  f.pct = pct;
  return f;
}

// Scans the disk anew, so a list sent after a change shows what is really there. dir is the
// resolved scope, empty for the user's own skills.
protocol::Outbound skillList(const std::string& reqId, const std::string& dir) {
  protocol::Outbound f;
  f.type = "skillList";
  f.reqId = reqId;
  f.skills = scanSkills(dir);
  return f;
}

// mkdtemp makes the folder accessible to its owner alone and replaces the X's in pattern, so
// pattern is the real path afterwards. The caller has to remove the folder.
base::Result<std::string> privateTempDir(const std::string& prefix) {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = base::path_join(t != nullptr && *t != '\0' ? t : "/tmp", prefix + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::sys_error("mkdtemp", errno));
  return pattern;
}

// Removes the last path component through its parent's descriptor. A failure is logged and not
// returned, since the callers are mostly cleanup guards with nobody to tell. An empty path does
// nothing, which lets a guard be disarmed by clearing it.
void removeTree(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(base::dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (auto st = base::remove_tree_at(fd, base::base_name(path), path); !st)
    base::logf("skill: could not remove {}: {}", path, st.error().message());
  ::close(fd);
}

// Success with an empty string means the user's own skills, so callers must test the result before
// they look at whether it is empty.
base::Result<std::string> scopeDir(const Manager& m, const std::string& dir) {
  if (dir.empty()) return std::string();
  // A project scope is a folder of the browse root, like every folder a client names.
  return filesOf(m).resolveWithinRoot(dir);
}

// The project folder was resolved already, but ".claude" or "skills" inside it may be a link that
// leads out, so the joined path is resolved again. An empty result stands for any failure.
std::string writableSkillsBase(const Manager& m, const std::string& scope) {
  const std::string b = skillsBase(scope);
  if (scope.empty() || b.empty()) return b;
  auto r = filesOf(m).resolveWithinRoot(b);
  return r ? *r : std::string();
}

}  // namespace skills_internal

std::string skillsBase(const std::string& dir) {
  // A project /w/app gives /w/app/.claude/skills; an empty dir gives the same folder under the
  // home directory.
  if (!dir.empty()) return base::path_join(dir, ".claude/skills");
  std::string home = base::home_dir();
  return home.empty() ? std::string() : base::path_join(home, ".claude/skills");
}

// Makes one folder name out of free text: "../a/b" becomes "..-a-b", then "-a-b". Dots and blanks
// are stripped from both ends, so the result cannot look like the dotted staging and backup
// folders beside it. It may be empty, and a NUL passes through, so callers test for both.
std::string safeName(std::string_view text) {
  std::string s(base::trim_space(text));
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), '\\', '-');
  // Searches from the start again after each removal until no pair is left: "a....b" becomes "ab".
  for (size_t at; (at = s.find("..")) != std::string::npos;) s.erase(at, 2);
  size_t b = s.find_first_not_of(". \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(". \t\r\n");
  return s.substr(b, e - b + 1);
}

// Follows links, unlike isRegularNoFollow, and takes anything but a folder.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// No value means the file could not be opened. A readable file without a name gets the folder's
// name and an empty description.
std::optional<SkillFront> parseSkillMD(const std::string& path, const std::string& folderName) {
  auto placed = base::open_placed(path);
  if (!placed) return std::nullopt;
  // release hands the descriptor to the buffer, which closes it when the function ends.
  __gnu_cxx::stdio_filebuf<char> inBuf(placed->fd.release(), std::ios::in | std::ios::binary);
  std::istream in(&inBuf);
  FrontWalk w;
  std::string line;
  while (!w.done) {
    // A line is read only up to the cap, so one huge line cannot be taken into memory.
    line.clear();
    char c;
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      // An overlong line is cut at 65537 bytes, one over the cap. That extra byte is what makes
      // FrontWalk::line stop the walk.
      if (line.size() > kMaxLine) break;
      line.push_back(c);
    }
    // A blank line still sets any through its newline, so this is reached at the end of the file
    // or on a read error.
    if (!any) break;
    w.line(line);
  }
  SkillFront f;
  f.name = w.name.value_or(folderName);
  f.description = w.description.value_or("");
  return f;
}

std::vector<protocol::SkillInfo> scanSkills(const std::string& dir) {
  std::vector<protocol::SkillInfo> out;
  std::set<std::string> seen;
  auto scan = [&](const std::string& base, const char* scope) {
    if (base.empty()) return;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    base::Fd own(fd);
    for (const std::string& name : entryNames(fd)) {
      // A skill folder that is itself a link is not listed.
      if (!isDirNoFollow(fd, name)) continue;
      auto front = parseSkillMD(base::path_join(base::path_join(base, name), "SKILL.md"), name);
      // Duplicates are judged by the name in the front matter, not by the folder's. The insert
      // comes after parsing, so a folder without a readable SKILL.md claims no name.
      if (!front || !seen.insert(front->name).second) continue;
      out.push_back({front->name, front->description, scope});
    }
  };
  // The user's skills go first and so hide project skills of the same name.
  scan(skillsBase(""), "user");
  if (!dir.empty()) scan(skillsBase(dir), "project");
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> findSkillDirs(const std::string& repo) {
  auto fd = base::open_dir_nofollow(repo);
  if (!fd) return {};
  // A SKILL.md at the top makes the whole repository one skill, and skills nested in it are not
  // listed separately.
  if (isRegularNoFollow(fd->get(), "SKILL.md")) return {repo};
  std::vector<std::string> out;
  // Looks one level down: "pdf/SKILL.md" and "skills/pdf/SKILL.md" are found, "tools/pdf/SKILL.md"
  // is not.
  auto collect = [&](int dirfd, const std::string& path) {
    for (const std::string& name : entryNames(dirfd)) {
      if (!isDirNoFollow(dirfd, name)) continue;
      auto sub = base::open_at_nofollow(dirfd, name, O_RDONLY | O_DIRECTORY);
      if (sub && isRegularNoFollow(sub->get(), "SKILL.md")) out.push_back(base::path_join(path, name));
    }
  };
  collect(fd->get(), repo);
  if (isDirNoFollow(fd->get(), "skills"))
    if (auto skills = base::open_at_nofollow(fd->get(), "skills", O_RDONLY | O_DIRECTORY))
      collect(skills->get(), base::path_join(repo, "skills"));
  return out;
}

std::string repoName(std::string_view address) {
  std::string s(address);
  while (s.ends_with("/")) s.pop_back();
  if (s.size() > 3 && s.ends_with(".git")) s.resize(s.size() - 4);
  if (size_t at = s.find_last_of("/:"); at != std::string::npos) s = s.substr(at + 1);
  return s;
}

void ListSkills(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                const std::string& dir) {
  // A folder given by the client wins over the window's. With neither, just the user's skills are
  // listed.
  std::string scope = dir;
  if (scope.empty())
    if (auto w = m.get(windowId)) scope = w->Dir;
  auto ok = scopeDir(m, scope);
  if (!ok) return reply(protocol::ErrorK(reqId, "", "找不到技能目录"));
  reply(skillList(reqId, *ok));
}

void RemoveSkill(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                 const std::string& title) {
  auto scope = scopeDir(m, dir);
  const std::string base = scope ? writableSkillsBase(m, *scope) : "";
  const std::string name = safeName(title);
  // Installing rewrites separators and double dots, but removing must not: safeName would turn
  // "a/b" into "a-b" and delete a different skill.
  if (base.empty() || name.empty() || title.find_first_of("/\\") != std::string::npos ||
      title.find("..") != std::string::npos || !base::c_safe(title))
    return reply(protocol::ErrorK(reqId, "", "技能名不对"));
  const std::string target = base::path_join(base, name);
  // The target must be a direct child of the skills folder.
  if (base::dir_name(base::clean_path(target)) != base::clean_path(base))
    return reply(protocol::ErrorK(reqId, "", "技能名不对"));
  // Someone else may have removed it already. The client gets the error and then a fresh list, so
  // its stale entry disappears.
  if (!fileExists(base::path_join(target, "SKILL.md"))) {
    reply(protocol::ErrorK(reqId, "", "这个技能不在了,列表已刷新"));
    return reply(skillList(reqId, *scope));
  }
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  base::Status st = fd >= 0 ? base::remove_tree_at(fd, name, target) : base::Fail(base::sys_error("open", errno));
  if (fd >= 0) ::close(fd);
  if (!st) return reply(protocol::ErrorK(reqId, "", "删除技能失败:%s", {st.error().message()}));
  base::logf("skill: removed {} from {}", name, base);
  reply(skillList(reqId, *scope));
}

// Clones into a temporary folder, picks the skill folders and copies them into the scope. Checks
// that need no network come first, and the guard removes the clone on each return after it was
// made.
void ImportSkill(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                 const std::string& address, const std::string& path) {
  const std::string addr(base::trim_space(address));
  if (addr.empty()) return reply(protocol::ErrorK(reqId, "", "请提供 git 地址"));
  auto scope = scopeDir(m, dir);
  const std::string base = scope ? writableSkillsBase(m, *scope) : "";
  if (base.empty()) return reply(protocol::ErrorK(reqId, "", "找不到技能目录"));
  // git would read an address that begins with "-" as an option.
  if (addr.starts_with("-"))
    return reply(protocol::ErrorK(reqId, "", "克隆失败:%s", {"the repository address may not begin with \"-\""}));
  // As for cloneRepo: a local path or file:// would copy any repository of the computer.
  if (!cloneAddressAllowed(addr)) return reply(protocol::ErrorK(reqId, "", "只能克隆网络上的仓库(https、ssh 或 git 地址)"));

  auto tmp = privateTempDir("tarn-skill-");
  if (!tmp) return reply(protocol::ErrorK(reqId, "", "创建临时目录失败"));
  struct Cleanup {
    std::string path;
    ~Cleanup() { removeTree(path); }
  } cleanup{*tmp};

  reply(skillProgress(reqId, "Connecting to repository", 3));
  int64_t last = -1;
  GitProgressFn progress = [&](const CloneProgress& p) {
    // Passes on steps of two percent or more, which also drops values that go backwards when git
    // starts a new stage.
    if (p.pct < last + 2) return;
    last = p.pct;
    reply(skillProgress(reqId, p.stage, p.pct));
  };
  GitRunOpts opts;
  opts.limit = kImportLimit;
  opts.ctx = m.baseCtx;
  // The "--" ends git's options, the two protocol settings keep git from using its ext and file
  // transports, and depth 1 fetches no history. The fixed folder "repo" means the address does not
  // decide where the clone lands.
  GitOutput g = runGitProgress(
      *tmp, progress, {"-c", "protocol.ext.allow=never", "-c", "protocol.file.allow=never", "clone", "--depth", "1", "--progress", "--",
       addr, "repo"}, opts);
  if (!g.ok()) return reply(protocol::ErrorK(reqId, "", "克隆失败:%s", {lastLine(g.out)}));
  reply(skillProgress(reqId, "Installing skill files", 99));

  const std::string repo = base::path_join(*tmp, "repo");
  std::vector<std::string> dirs;
  std::string sub(base::trim_space(path));
  while (sub.starts_with("/")) sub.erase(0, 1);
  while (sub.ends_with("/")) sub.pop_back();
  if (!sub.empty()) {
    // Outer slashes are gone by now, so "/tools/pdf/" is "tools/pdf". Cleaning exposes a path that
    // climbs out: "a/../.." becomes "..".
    const std::string rel = base::clean_path(sub);
    if (rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with("/"))
      return reply(protocol::ErrorK(reqId, "", "子目录不合法"));
    // Walked without following links: a link in the repository may point anywhere.
    auto repoFd = base::open_dir_nofollow(repo);
    if (!repoFd) return reply(protocol::ErrorK(reqId, "", "子目录不合法"));
    auto at = base::open_dir_nofollow(repoFd->get(), rel);
    if (!at) {
      // A missing folder is reported like a folder without SKILL.md; other failures, such as a
      // link on the way, count as an invalid path.
      if (at.error().is(base::ErrNotExist)) return reply(protocol::ErrorK(reqId, "", "这个子目录里没有 SKILL.md"));
      return reply(protocol::ErrorK(reqId, "", "子目录不合法"));
    }
    if (!isRegularNoFollow(at->get(), "SKILL.md")) return reply(protocol::ErrorK(reqId, "", "这个子目录里没有 SKILL.md"));
    dirs.push_back(base::path_join(repo, rel));
  } else {
    dirs = findSkillDirs(repo);
    if (dirs.empty()) return reply(protocol::ErrorK(reqId, "", "这个仓库里没有 SKILL.md"));
  }

  if (!base::make_dirs(base, 0755)) return reply(protocol::ErrorK(reqId, "", "创建技能目录失败"));
  int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return reply(protocol::ErrorK(reqId, "", "创建技能目录失败"));
  base::Fd baseOwn(baseFd);
  // A skill that cannot be placed is skipped and the rest go on. No error is sent for it; the list
  // at the end shows what is there.
  for (const std::string& d : dirs) {
    std::string name;
    // The clone's own folder is called "repo", which says nothing, so a skill at the top is named
    // after the address.
    if (d == repo) {
      name = repoName(addr);
    } else {
      auto front = parseSkillMD(base::path_join(d, "SKILL.md"), base::base_name(d));
      name = front ? front->name : base::base_name(d);
    }
    // The name may come from the repository's front matter, so it is reduced to one folder name
    // before it touches the disk.
    name = safeName(name);
    if (name.empty() || !base::c_safe(name)) continue;
    // An existing skill is merged into rather than replaced: files the repository no longer has
    // stay, unlike with an archive install.
    if (::mkdirat(baseFd, name.c_str(), 0755) != 0 && errno != EEXIST) continue;
    auto src = base::open_dir_nofollow(d);
    // If a link already has this name, mkdirat reports EEXIST and this open refuses it, so nothing
    // is written through the link.
    auto dst = base::open_at_nofollow(baseFd, name, O_RDONLY | O_DIRECTORY);
    if (!src || !dst) continue;
    if (!copyTree(src->get(), dst->get(), 0)) base::vlogf("skill: copying {} into {} stopped early", name, base);
  }
  if (scope->empty()) syncEngineSkills(m);
  reply(skillList(reqId, *scope));
}

void ImportSkillContent(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                        const std::string& title, const std::string& content) {
  const std::string text(base::trim_space(content));
  if (text.empty()) return reply(protocol::ErrorK(reqId, "", "技能内容为空"));
  auto scope = scopeDir(m, dir);
  const std::string base = scope ? writableSkillsBase(m, *scope) : "";
  if (base.empty()) return reply(protocol::ErrorK(reqId, "", "找不到技能目录"));
  // The title comes first, then the name in the content, then a fixed default. Each goes through
  // safeName, so a title of dots alone counts as missing.
  std::string name = safeName(title);
  if (name.empty()) name = safeName(skillNameFromContent(text));
  if (name.empty()) name = "my-skill";
  // The folder is made by name: a NUL would cut it to another skill's.
  if (!base::c_safe(name)) return reply(protocol::ErrorK(reqId, "", "技能名不对"));
  // Content that brings its own front matter is kept as it is, even if its name differs from the
  // folder. Otherwise a header is put in front, with the folder's name and the first line of real
  // text.
  std::string body = text;
  if (!text.starts_with("---"))
    body = "---\nname: " + name + "\ndescription: " + firstContentLine(text) + "\n---\n\n" + text;
  std::string folder = base::path_join(base, name);
  // The skill's own folder may be a link out of the root as well.
  if (!scope->empty()) folder = filesOf(m).resolveWithinRoot(folder).value_or("");
  if (folder.empty() || !base::make_dirs(folder, 0755)) return reply(protocol::ErrorK(reqId, "", "创建技能目录失败"));
  // Replaces SKILL.md alone; other files in an existing folder stay.
  if (auto st = base::write_file_atomic(base::path_join(folder, "SKILL.md"), body, 0644); !st)
    return reply(protocol::ErrorK(reqId, "", "写入失败:%s", {st.error().message()}));
  if (scope->empty()) syncEngineSkills(m);
  reply(skillList(reqId, *scope));
}

void SkillPlayground(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name) {
  if (!base::c_safe(name))
    return reply(protocol::ErrorK(reqId, "", "创建工作目录失败:%s", {"the name holds a NUL character"}));
  std::string stem = safeName(name);
  if (stem.empty()) stem = "skill";
  const std::string base = playgroundBase(m);
  std::string path;
  // A name whose state cannot be read counts as taken; the search still ends.
  for (int i = 0; i < 10000 && path.empty(); ++i) {
    std::string cand = base::path_join(base, i == 0 ? stem : stem + "_" + std::to_string(i));
    struct stat st{};
    // lstat makes a dangling link count as taken, and an error other than ENOENT does not free the
    // name.
    if (::lstat(cand.c_str(), &st) != 0 && errno == ENOENT) path = cand;
  }
  if (path.empty()) return reply(protocol::ErrorK(reqId, "", "创建工作目录失败:%s", {"no free name"}));
  if (auto st = base::make_dirs(path, 0755); !st)
    return reply(protocol::ErrorK(reqId, "", "创建工作目录失败:%s", {st.error().message()}));
  protocol::Outbound f;
  f.type = "playgroundDir";
  f.reqId = reqId;
  f.path = path;
  reply(f);
}

}  // namespace zvt::window
