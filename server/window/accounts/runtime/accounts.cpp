#include "server/window/accounts/runtime/accounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "server/window/core/jsonread.hpp"

namespace zvt::window {

namespace {

std::string home() { return base::home_dir(); }

bool lstat_ok(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool is_dir_follow(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a folder, "." and ".." left out.
base::Result<std::vector<std::string>> list_dir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::ErrnoError("open " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

base::Status mkdir_all(const std::string& dir) { return base::make_dirs(dir, 0755); }

std::string clean(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The rename of a clashing entry: "a.jsonl" → "a.orphan-1.jsonl", "notes" → "notes.orphan-1".
base::Result<std::string> orphan_name(const std::string& targetDir, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int j = 1; j <= 999; ++j) {
    std::string candidate = fmt::format("{}.orphan-{}{}", stem, j, ext);
    struct stat st{};
    if (!lstat_ok(base::path_join(targetDir, candidate), st)) return candidate;
  }
  return base::Failf("too many colliding copies of {}", name);
}

// The steps shared by the memory and skills links: E is the entry in A to become a link
// to the pool. msgs words the failures for each use.
struct LinkTexts {
  const char* notDir;
  const char* noLink;
  const char* merge;
  const char* remove;
};

base::Status link_entry(const std::string& probeDir, const std::string& entry, const std::string& pool,
                        const LinkTexts& t) {
  struct stat st{};
  if (!lstat_ok(entry, st)) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError("stat " + entry, errno));
    ZVT_TRYV(mkdir_all(pool));
    return linkDir(pool, entry);
  }
  if (S_ISLNK(st.st_mode)) return base::Ok();
  if (!S_ISDIR(st.st_mode)) return base::Failf(fmt::runtime(t.notDir), entry);
  ZVT_TRYV(mkdir_all(pool));
  if (auto probe = probeLinkDir(probeDir, pool); !probe) {
    return base::Failf(fmt::runtime(t.noLink), probeDir, probe.error().message(), entry);
  }
  if (auto m = mergeInto(entry, pool); !m) return base::Failf(fmt::runtime(t.merge), entry, m.error().message());
  if (::rmdir(entry.c_str()) != 0) return base::Failf(fmt::runtime(t.remove), entry, std::strerror(errno));
  return linkDir(pool, entry);
}

}  // namespace

const std::vector<std::string>& knownEngineKinds() {
  static const std::vector<std::string> kinds = {"claude", "codex", "gemini", "grok", "copilot"};
  return kinds;
}

bool isKnownEngineKind(std::string_view kind) {
  const auto& kinds = knownEngineKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string kindExecutable(std::string_view kind) {
  if (kind == "gemini") return "agy";
  return std::string(kind);
}

std::string enginesPath(const std::string& storePath) {
  if (storePath.empty()) return {};
  return base::path_join(base::dir_name(storePath), "engines.json");
}

std::vector<EngineInstance> LoadEngineInstances(const std::string& storePath) {
  const std::string p = enginesPath(storePath);
  if (p.empty()) return {};
  auto text = base::read_placed(p, base::kStateFileMax);
  if (!text || text->empty()) return {};
  std::vector<EngineInstance> list;
  if (!jsonread::parseInto(*text, list)) return {};
  return list;
}

bool engineStoreCorrupt(const std::string& storePath) {
  const std::string p = enginesPath(storePath);
  if (p.empty()) return false;
  auto text = base::read_placed(p, base::kStateFileMax);
  if (!text) return !text.error().is(base::ErrNotExist);
  if (text->empty()) return false;
  std::vector<EngineInstance> list;
  return !jsonread::parseInto(*text, list).has_value();
}

base::Status SaveEngineInstances(const std::string& storePath, const std::vector<EngineInstance>& list) {
  const std::string p = enginesPath(storePath);
  if (p.empty()) return base::Fail(base::Error("no state path"));
  std::string out;
  {
    base::JsonWriter w(out, "  ");
    w.begin_array();
    for (const auto& e : list) protocol::encode(w, e);
    w.end_array();
  }
  // The file may hold the main account's token: owner-only from the temporary file's first
  // moment, under a name of its own so that two saves never write into one file.
  ZVT_TRYV(base::write_file_atomic(p, out, 0600));
  // The fixed temporary name of earlier versions is not left behind.
  ::unlink((p + ".tmp").c_str());
  return base::Ok();
}

std::string setAsideBadEngineStore(const std::string& storePath) {
  const std::string p = enginesPath(storePath);
  if (p.empty() || !engineStoreCorrupt(storePath)) return {};
  const std::string stamp = fmt::format("{}.bad-{}", p, static_cast<int64_t>(std::time(nullptr)));
  std::string target = stamp;
  int rc = ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  for (int n = 2; rc != 0 && errno == EEXIST && n < 100; n++) {
    target = fmt::format("{}.{}", stamp, n);
    rc = ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  }
  if (rc != 0) {
    base::logf("engines.json: cannot be read as a list of accounts and cannot be moved aside ({})",
               std::strerror(errno));
    return {};
  }
  base::logf("engines.json: cannot be read as a list of accounts - moved it to {}; starting without its accounts",
             target);
  return target;
}

std::string engineHomeDir(std::string_view kind, const std::string& accountDir) {
  if (!accountDir.empty()) return ExpandHome(accountDir);
  const std::string h = home();
  if (h.empty()) return {};
  if (kind == "grok") return base::path_join(h, ".grok");
  if (kind == "codex") return base::path_join(h, ".codex");
  if (kind == "gemini") return base::path_join(h, ".gemini");
  if (kind == "copilot") return base::path_join(h, ".copilot");
  return base::path_join(h, ".claude");
}

bool engineCLIInstalled(std::string_view kind) { return base::look_path(kindExecutable(kind)).has_value(); }

std::string slotDir(std::string_view kind, int n) { return ExpandHome(fmt::format("~/.{}-{}", kind, n)); }

bool HasClaudeCredentials(const std::string& dir) { return !dir.empty(); }

std::string canonicalClaudeProjects() {
  const std::string h = home();
  return h.empty() ? std::string() : base::path_join(h, ".claude/projects");
}

std::string canonicalClaudeSkills() {
  const std::string h = home();
  return h.empty() ? std::string() : base::path_join(h, ".claude/skills");
}

base::Status linkDir(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return base::Fail(base::ErrnoError("symlink " + link, errno));
  return base::Ok();
}

base::Status probeLinkDir(const std::string& dir, const std::string& target) {
  const std::string probe = base::path_join(dir, ".zvt-linkprobe");
  ::unlink(probe.c_str());
  ZVT_TRYV(linkDir(target, probe));
  ::unlink(probe.c_str());
  return base::Ok();
}

base::Status EnsureSharedMemory(const std::string& accountDir, const std::string& pool) {
  ZVT_TRYV(mkdir_all(accountDir));
  static const LinkTexts t{
      "{} exists and is not a directory; leaving it (shared memory off)",
      "cannot create a directory link in {}: {} (shared memory off, {} left untouched)",
      "merging {} into the shared pool failed: {} (shared memory off)",
      "removing the merged {} failed: {} (shared memory off)",
  };
  return link_entry(accountDir, base::path_join(accountDir, "projects"), pool, t);
}

base::Status EnsureSharedSkills(const std::string& accountDir, const std::string& pool) {
  if (accountDir.empty() || pool.empty()) return base::Ok();
  ZVT_TRYV(mkdir_all(pool));
  ZVT_TRYV(mkdir_all(accountDir));
  static const LinkTexts t{
      "{} exists and is not a directory; leaving it (shared skills off)",
      "cannot create a directory link next to {2}: {1} (shared skills off, left untouched)",
      "merging {} into the shared skills failed: {}",
      "removing the merged {} failed: {}",
  };
  const std::string s = base::path_join(accountDir, "skills");
  return link_entry(accountDir, s, pool, t);
}

base::Status LinkSkillsPerItem(const std::string& skillsDir, const std::string& pool) {
  if (skillsDir.empty() || pool.empty() || clean(skillsDir) == clean(pool)) return base::Ok();
  ZVT_TRYV(mkdir_all(skillsDir));
  const std::string poolPrefix = clean(pool);
  if (auto names = list_dir(skillsDir)) {
    for (const auto& n : *names) {
      const std::string e = base::path_join(skillsDir, n);
      struct stat st{};
      if (!lstat_ok(e, st) || !S_ISLNK(st.st_mode)) continue;
      char buf[4096];
      const ssize_t len = ::readlink(e.c_str(), buf, sizeof buf - 1);
      if (len < 0) continue;
      const std::string target(buf, static_cast<size_t>(len));
      struct stat ts{};
      if (target.rfind(poolPrefix, 0) == 0 && ::stat(e.c_str(), &ts) != 0) ::unlink(e.c_str());
    }
  }
  auto entries = list_dir(pool);
  if (!entries) {
    struct stat st{};
    if (!lstat_ok(pool, st) && errno == ENOENT) return base::Ok();
    return base::Fail(entries.error());
  }
  base::Status first = base::Ok();
  for (const auto& n : *entries) {
    if (n.empty() || n[0] == '.') continue;
    const std::string src = base::path_join(pool, n);
    if (!is_dir_follow(src)) continue;
    const std::string dst = base::path_join(skillsDir, n);
    struct stat st{};
    if (lstat_ok(dst, st)) continue;
    if (auto l = linkDir(src, dst); !l && first) first = l;
  }
  return first;
}

base::Status mergeInto(const std::string& source, const std::string& target) {
  // Only a hand-edited engines.json can name one folder twice; nothing moves then.
  if (same_file(source, target)) return base::Ok();
  auto names = list_dir(source);
  if (!names) return base::Fail(names.error());
  for (const auto& n : *names) {
    const std::string from = base::path_join(source, n);
    const std::string to = base::path_join(target, n);
    struct stat ts{};
    if (!lstat_ok(to, ts)) {
      if (errno != ENOENT) return base::Fail(base::ErrnoError("stat " + to, errno));
      if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + from, errno));
      continue;
    }
    struct stat fs{};
    if (!lstat_ok(from, fs)) return base::Fail(base::ErrnoError("stat " + from, errno));
    if (S_ISDIR(fs.st_mode) && S_ISDIR(ts.st_mode)) {
      ZVT_TRYV(mergeInto(from, to));
      if (::rmdir(from.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + from, errno));
      continue;
    }
    const std::string free_name = ZVT_TRY(orphan_name(target, n));
    const std::string dst = base::path_join(target, free_name);
    if (::rename(from.c_str(), dst.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + from, errno));
  }
  return base::Ok();
}

}  // namespace zvt::window
