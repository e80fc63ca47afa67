/*
 * Finds the output files of background tasks under the temporary folders and keeps each one's last
 * line for the window's task list. refreshBgTails copies the list and its earlier findings under
 * the window's lock, searches and reads files without it, then locks again to store the result,
 * which bgTaskListWithTails merges into a copy of the list. Reading goes from an ownership check
 * through a bounded tail read to cleaned lines. Remembered paths, sizes, times and try counts
 * spare searches and reads on later rounds.
 */
#include "server/window/turn/bgtail.hpp"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include <re2/re2.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;
using namespace std::chrono_literals;

// A root such as /tmp/a[1] becomes /tmp/a\[1], so glob takes it literally and not as a character
// class.
std::string globEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> globAll(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

// A match is taken only when its folder and the entry are the user's own: the temporary
// folder is shared, and anyone can plant a file or a link there.
bool acceptableMatch(const std::string& path) {
  struct stat dir {}, ent {};
  if (::lstat(base::dir_name(path).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !ownedByUser(dir)) return false;
  if (::lstat(path.c_str(), &ent) != 0 || ent.st_uid != ::geteuid()) return false;
  if (S_ISLNK(ent.st_mode)) return true;  // a sub-agent's transcript; checked where it is read
  return S_ISREG(ent.st_mode) && ownedByUser(ent);
}

int64_t nsOf(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::chrono::seconds backoffAfter(int tries) {
  switch (tries) {
    case 1: return 3s;
    case 2: return 6s;
    case 3: return 15s;
    default: return 30s;
  }
}

std::string readBgTail(const std::string& path) {
  auto f = openOwnedOutput(path);
  if (!f || f->st.st_size == 0) return {};
  // A start above zero means that the first line may be cut, which lastOutputLine has to know.
  auto t = tailBytes(f->fd.get(), f->st.st_size, kBgTailBytes);
  return lastOutputLine(t.bytes, t.start > 0);
}

}  // namespace

std::function<std::vector<std::string>()>& bgTempRoots() {
  static std::function<std::vector<std::string>()> roots = [] {
    const char* t = std::getenv("TMPDIR");
    // The variable is read at each call. Unset or empty, it falls back to /tmp, which merely
    // repeats a search.
    std::string tmp = t != nullptr && *t != '\0' ? base::clean_path(t) : "/tmp";
    return std::vector<std::string>{"/private/tmp", "/tmp", tmp};
  };
  return roots;
}

bool bgSafeId(std::string_view id) {
  // The id becomes part of a path and of a glob pattern: a slash or ".." could leave the tasks
  // folder, and a wildcard could match another task's file.
  if (id.empty() || id.front() == '.') return false;
  return id.find_first_of("/\\*?[]") == std::string_view::npos;
}

bool ownedByUser(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0; }

std::string bgOutputPath(const std::string& sessionId, const std::string& taskId) {
  if (!bgSafeId(taskId)) return {};
  const std::string file = "/tasks/" + taskId + ".output";
  for (const auto& root : bgTempRoots()()) {
    std::vector<std::string> patterns;
    const std::string base = globEscape(root) + "/claude*/*/";
    if (bgSafeId(sessionId)) patterns.push_back(base + sessionId + file);
    patterns.push_back(base + "*" + file);
    for (const auto& p : patterns) {
      auto matches = globAll(p);
      for (const auto& m : matches)
        if (acceptableMatch(m)) return m;
    }
  }
  return {};
}

std::optional<OpenedOutput> openOwnedOutput(const std::string& path) {
  std::string dir = base::dir_name(path), name = base::base_name(path);
  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !ownedByUser(dst)) return std::nullopt;
  base::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat dfs {};
  // Inode and device must equal those seen by lstat, so a folder exchanged between the look and
  // the open is refused.
  if (!d.valid() || ::fstat(d.get(), &dfs) != 0 || dfs.st_ino != dst.st_ino || dfs.st_dev != dst.st_dev ||
      !ownedByUser(dfs))
    return std::nullopt;
  OpenedOutput out;
  // Opening through the folder's descriptor ties the file to the folder just checked, whatever its
  // path now names. The size callers use comes from fstat on this same descriptor.
  out.fd = base::Fd(::openat(d.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd.valid() || ::fstat(out.fd.get(), &out.st) != 0 || !S_ISREG(out.st.st_mode) || !ownedByUser(out.st))
    return std::nullopt;
  return out;
}

TailRead tailBytes(int fd, int64_t size, int64_t limit) {
  TailRead t;
  // With size 20000 and limit 16384 the read starts at 3616 and asks for 16384 bytes.
  t.start = size > limit ? size - limit : 0;
  t.bytes.resize(static_cast<size_t>(size - t.start));
  size_t got = 0;
  while (got < t.bytes.size()) {
    ssize_t n = ::pread(fd, t.bytes.data() + got, t.bytes.size() - got, static_cast<off_t>(t.start + static_cast<int64_t>(got)));
    // A file that shrank since its size was taken, or a read error, ends the loop early; the
    // buffer is then cut to what arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  t.bytes.resize(got);
  return t;
}

// Trailing carriage returns go first, or a line like "10%\r50%\r" would have nothing after its
// last one; this way it yields "50%".
std::string cleanOutputLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A progress display overwrites itself: only its last state counts.
  if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    auto r = base::decode_rune(line, i);
    std::string_view raw = line.substr(i, r.size);
    i += r.size;
    // Size 1 marks an undecodable byte. A genuine U+FFFD in the output takes three bytes and is
    // kept.
    if (r.r == base::kRuneError && r.size == 1) continue;
    if (r.r == '\t') {
      out.push_back(' ');
      continue;
    }
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) continue;
    out.append(raw);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\v' || out.back() == '\f'))
    out.pop_back();
  return out;
}

OutputLines lastOutputLines(std::string_view bytes, bool cut, size_t n) {
  OutputLines res;
  if (cut) {
    size_t nl = bytes.find('\n');
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
  }
  static const RE2 escapes = [] {
    RE2::Options o;
    // Latin-1 makes RE2 match byte by byte, so output that is not valid UTF-8 can be searched too.
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_])", o);
  }();
  std::string text(bytes);
  // Whole escape sequences must go before cleanOutputLine drops control characters: with only the
  // escape byte removed, a colour code would leave "[31m" in the text.
  RE2::GlobalReplace(&text, escapes, "");
  auto parts = base::split(text, '\n');
  std::vector<std::string> taken;
  bool stopped = false;
  // Walking from the end lets the loop stop early. For "a\nb\nc\n" and n = 2 it skips the blank
  // end, takes c and b, and stops at a, so earlier becomes true; the lines are then put back in
  // file order.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string line = cleanOutputLine(*it);
    if (base::trim_space(line).empty()) continue;
    if (taken.size() >= n) {
      stopped = true;
      break;
    }
    taken.push_back(truncateRunes(line, kBgLineRunes));
  }
  res.lines.assign(taken.rbegin(), taken.rend());
  res.earlier = cut || stopped;
  return res;
}

std::string lastOutputLine(std::string_view bytes, bool cut) {
  auto r = lastOutputLines(bytes, cut, 1);
  if (r.lines.empty()) return {};
  return truncateRunes(base::trim_space(r.lines.front()), kBgTailRunes);
}

bool refreshBgTails(Window& w) {
  Time now = Window::clock()();
  std::string session;
  std::vector<std::string> ids;
  std::map<std::string, bgTail> entries;
  {
    Lock l(w.mu);
    if (w.bgTaskList.empty()) {
      w.bgTails.clear();
      return false;
    }
    if (w.bgTailAt != Time{} && now - w.bgTailAt < 2s) return false;
    // The time is set under the lock before the slow work, so a second caller within 2 s turns
    // back and does not repeat it.
    w.bgTailAt = now;
    session = w.claudeSession;
    for (const auto& t : w.bgTaskList) {
      ids.push_back(t.id);
      auto it = w.bgTails.find(t.id);
      entries[t.id] = it == w.bgTails.end() ? bgTail{} : it->second;
    }
  }
  bool changed = false;
  for (const auto& id : ids) {
    bgTail& e = entries[id];
    if (e.path.empty()) {
      // The count includes the search about to run: a first failure waits 3 s, a second 6 s. After
      // kBgTailTries the task is not searched for again.
      if (e.tries >= kBgTailTries || now < e.nextTry) continue;
      ++e.tries;
      std::string p = bgOutputPath(session, id);
      if (p.empty()) {
        e.nextTry = now + backoffAfter(e.tries);
        continue;
      }
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // A link is a sub-agent's transcript and has no tail line here; using up the tries ends
        // the search for it.
        e.tries = kBgTailTries;
        continue;
      }
      e.path = p;
    }
    struct stat st {};
    // When the file has gone, the entry keeps its last text and time.
    if (::lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t mod = nsOf(st.st_mtim);
    // A zero ms means that the file was never read, so the first round always reads it.
    if (e.ms != 0 && st.st_size == e.size && mod == e.modNs) continue;
    e.size = st.st_size;
    e.modNs = mod;
    std::string text = readBgTail(e.path);
    // Size and time are noted above even when the last line stays the same, but ms moves only with
    // the text. It thus tells when the shown line changed, and a first read counts as a change
    // even if empty.
    if (text != e.text || e.ms == 0) {
      e.text = std::move(text);
      e.ms = mod / 1'000'000;
      changed = true;
    }
  }
  Lock l(w.mu);
  std::map<std::string, bgTail> fresh;
  // Only tasks listed at the start are stored, which drops the entries of those that left the list
  // before; one added meanwhile gets its entry in a later round.
  for (const auto& id : ids) fresh[id] = entries[id];
  w.bgTails = std::move(fresh);
  return changed;
}

std::vector<protocol::BgTask> bgTaskListWithTails(const Window& w) {
  // List and tails are read under one lock, so they belong together. The tails go into a copy, and
  // the window's own list stays without them.
  Lock l(w.mu);
  std::vector<protocol::BgTask> list = w.bgTaskList;
  if (w.bgTails.empty()) return list;
  for (auto& t : list) {
    auto it = w.bgTails.find(t.id);
    if (it == w.bgTails.end()) continue;
    t.tail = it->second.text;
    t.tailMs = it->second.ms;
  }
  return list;
}

}  // namespace zvt::window
