/*
 * Keeps a folder of saved session transcripts, the memory library, and answers requests to list,
 * save, rename, delete and add them. One mutex, stored with the sniff cache in a manager slot,
 * covers name choice, entry changes and listing. A request changes the folder in a block that
 * holds this lock, leaves the block, and then calls sendMemLib, which takes the lock itself to
 * send the fresh list. New names go through cleanMemName, and memLibPath turns a requested name
 * into a path. Contents are judged by sniffMemReader, which reads the first JSON values to tell
 * the engine and working directory.
 */
#include "server/window/memory/memlib.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/services.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

constexpr size_t kSniffBytes = 8 << 20;
constexpr int kSniffValues = 50;
constexpr int kUniqueTries = 10000;
constexpr int64_t kTailSearch = 16 << 20;
constexpr int64_t kTailBlock = 64 << 10;
constexpr int64_t kUploadLifeSec = 24 * 3600;

struct memSniffCached {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  memSniff sniff;
};

// The cache has no locking of its own: whoever calls memLibEntries must hold mu.
struct MemLibState {
  std::mutex mu;
  std::map<std::string, memSniffCached> cache;  // absolute path → last sniff
};

std::string jsonl(std::string_view name) { return std::string(name) + ".jsonl"; }

// Gives an empty string on failure and leaves errno set, which resolveInMemLib uses for its
// message.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Leading dots matter because a name that starts with one is refused by validMemLibName and
// skipped by the listing.
std::string trimSpacesDots(std::string_view s, bool left) {
  auto junk = [](char c) { return c == ' ' || c == '.'; };
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  while (left && !s.empty() && junk(s.front())) s.remove_prefix(1);
  return std::string(s);
}

// Local time as month, day, hour and minute: 5 March, 14:07 gives "0305-1407". Two saves in the
// same minute get the same stamp, and uniqueMemName then tells them apart.
std::string localStamp(Time now) {
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m%d-%H%M", &tm);
  return buf;
}

const json::object* asObject(const json::value& v) { return v.is_object() ? &v.get_object() : nullptr; }

// A text member, or none when present with another type.
std::optional<std::string> textAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  // Absent and null both count as empty text, so a caller can tell "not given" from "wrong type".
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A cached sniff is reused while size and nanosecond mtime both match, which spares rereading up
// to 8 MiB per file on each listing.
memSniffCached sniffCached(MemLibState& s, const std::string& path, const struct stat& st) {
  auto it = s.cache.find(path);
  if (it != s.cache.end() && it->second.size == st.st_size && it->second.mtimeNs == mtimeNs(st)) return it->second;
  memSniffCached c{st.st_size, mtimeNs(st), sniffMemFile(path)};
  s.cache[path] = c;
  return c;
}

void sendError(const ReplyFn& reply, const std::string& reqId, const std::string& windowId, const std::string& key,
               i18n::Args args = {}) {
  reply(protocol::ErrorK(reqId, windowId, key, std::move(args)));
}

}  // namespace

// The library sits beside the store file: a store at /a/s.json gives /a/memories. Without a store
// path there is no library, and callers must handle the empty result.
std::string MemLibDir(const Manager& m) {
  if (m.storePath.empty()) return {};
  return base::path_join(base::dir_name(m.storePath), "memories");
}

// A name must be a single path component. The leading dot is refused because hidden names are kept
// for temporary copies.
bool validMemLibName(std::string_view name) {
  if (name.empty() || name.size() > 250 || name.front() == '.') return false;
  if (name.find_first_of("/\\") != std::string_view::npos || !base::c_safe(name)) return false;
  return base::base_name(name) == name;
}

std::string memLibPath(const Manager& m, std::string_view name) {
  std::string dir = MemLibDir(m);
  if (dir.empty() || !validMemLibName(name)) return {};
  return base::path_join(dir, jsonl(name));
}

// Uses lstat, so a symbolic link does not count as a plain file even when its target is one.
bool isPlainFile(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::mutex& memLibMu(const Manager& m) { return m.slot<MemLibState>().mu; }

// Turns free text into a file name: "a/b: c" becomes "a-b- c". The result may be empty, and each
// caller decides what that means.
std::string cleanMemName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::decode_rune(text, i);
    i += n;
    if (r == '\n' || r == '\t' || r == '\r') r = ' ';
    if (r < 0x20 || r == 0x7F || r == base::kRuneError) continue;
    if (std::u32string_view(U"/\\:*?\"<>|").find(r) != std::u32string_view::npos) r = '-';
    std::string piece;
    base::append_utf8(piece, r);
    // Checked before appending, so the cut never splits a character. The 200 byte cap leaves room
    // for a stamp, a counter, the extension and the temporary suffix within the usual 255 byte
    // limit.
    if (out.size() + piece.size() > 200) break;
    out += piece;
  }
  return trimSpacesDots(out, true);
}

// Tries base, base-1, base-2 and so on. The answer holds only as long as the caller keeps the
// library lock, and against outsiders only together with a rename that refuses to replace.
std::optional<std::string> uniqueMemName(const std::string& folder, const std::string& base) {
  for (int n = 0; n < kUniqueTries; ++n) {
    std::string name = n == 0 ? base : base + "-" + std::to_string(n);
    struct stat st{};
    // Any answer but "does not exist" counts as taken.
    if (::lstat(base::path_join(folder, jsonl(name)).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return std::nullopt;
}

// Session text marks one engine and three record types the other; whichever shows up first wins. A
// line with type "user", sessionId "s" and cwd "/p" ends the scan at once with "claude" and "/p".
// An empty engine means the data was not recognised.
memSniff sniffMemReader(std::string_view data) {
  if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);
  memSniff out;
  bool sawSession = false, codexSeen = false;
  json::stream_parser p;
  for (int attempt = 0; attempt < kSniffValues; ++attempt) {
    json::error_code ec;
    p.reset();
    size_t used = p.write_some(data.data(), data.size(), ec);
    // Also ends the scan at a last value cut off by the size limit, keeping what earlier values
    // showed.
    if (ec || !p.done()) break;
    data.remove_prefix(used);
    json::value v = p.release();
    const json::object* o = asObject(v);
    // Such values are skipped but still use up one of the 50 attempts.
    if (o == nullptr) continue;
    auto type = textAt(*o, "type"), session = textAt(*o, "sessionId"), cwd = textAt(*o, "cwd");
    if (!type || !session || !cwd) continue;
    if (*type == "session_meta" || *type == "turn_context" || *type == "response_item") {
      if (!codexSeen && !sawSession) out.engine = "codex";
      codexSeen = true;
      // For this engine the directory sits inside payload, not at the top level, and the first
      // non-empty one is kept.
      if (out.engine == "codex" && out.cwd.empty()) {
        if (auto* pl = o->if_contains("payload"); pl != nullptr && pl->is_object()) {
          auto c = textAt(pl->get_object(), "cwd");
          if (c && !c->empty()) out.cwd = *c;
        }
      }
    } else if (out.engine != "codex") {
      if (!session->empty()) sawSession = true;
      if (out.cwd.empty() && !cwd->empty()) out.cwd = *cwd;
    }
    if (!out.cwd.empty() && (out.engine == "codex" || sawSession)) break;
  }
  if (out.engine.empty() && sawSession) out.engine = "claude";
  // A directory without a recognised engine means nothing, so it is not reported.
  if (out.engine.empty()) out.cwd.clear();
  return out;
}

// A descriptor opened without blocking is read only when it is a regular file.
static bool regularFile(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

memSniff sniffMemFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so the file cannot be swapped in between.
  auto fd = base::open_nofollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd || !regularFile(fd->get())) return {};
  std::string data;
  char buf[65536];
  while (data.size() < kSniffBytes) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, kSniffBytes - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return sniffMemReader(data);
}

// Copies the complete lines of a session file that may still be growing. The target must not
// exist, and the caller holds the library lock.
base::Status copyMemFile(const std::string& from, const std::string& to) {
  auto src = base::open_nofollow(from, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!src) return base::Fail(std::move(src).error());
  struct stat st{};
  if (::fstat(src->get(), &st) != 0) return base::Fail(base::ErrnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::ErrNotRegular, from + ": not a regular file");
  // The size is read once; bytes appended during the copy are left out.
  const int64_t size = st.st_size;
  // The copy ends after the last line feed, so a line the engine is still writing stays out.
  int64_t length = size;
  std::string block;
  // Searches backwards in 64 KiB blocks. For 100000 bytes the first block starts at 34464; a last
  // line feed at offset 99000 is found at index 64536, which gives a length of 99001. If none
  // turns up, the length stays at the full size.
  for (int64_t end = size; end > 0 && size - end < kTailSearch;) {
    int64_t start = std::max<int64_t>(0, end - kTailBlock);
    block.resize(static_cast<size_t>(end - start));
    ssize_t n = ::pread(src->get(), block.data(), block.size(), start);
    if (n != static_cast<ssize_t>(block.size())) break;
    if (size_t nl = block.rfind('\n'); nl != std::string::npos) {
      length = start + static_cast<int64_t>(nl) + 1;
      break;
    }
    end = start;
  }
  if (length == 0) return base::Failf("empty");
  // Written under a hidden temporary name and renamed into place once synced: a crash leaves
  // either the whole copy or none in the list (and the temporary name is swept later).
  std::string tmp = base::path_join(base::dir_name(to), "." + base::base_name(to) + ".tmp-XXXXXX");
  // The temporary file lies in the target's folder, since a rename cannot cross file systems.
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) return base::Fail(base::ErrnoError("create", errno));
  auto fail = [&](int err) {
    ::close(out);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("copy", err));
  };
  char buf[65536];
  for (int64_t off = 0; off < length;) {
    ssize_t n = ::pread(src->get(), buf, static_cast<size_t>(std::min<int64_t>(sizeof buf, length - off)), off);
    if (n < 0 && errno == EINTR) continue;
    // Reading zero bytes before the planned length means the file shrank, which is reported as EIO
    // because errno says nothing here.
    if (n <= 0) return fail(n == 0 ? EIO : errno);
    if (int e = base::write_all_errno(out, std::string_view(buf, static_cast<size_t>(n))); e != 0) return fail(e);
    off += n;
  }
  if (::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("close", err));
  }
  // RENAME_NOREPLACE makes the move fail if the name was taken meanwhile by something that ignores
  // the lock.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("rename", err));
  }
  // Syncing the folder makes the rename itself durable. The copy is already in place, so a failure
  // here is not reported.
  if (int dfd = ::open(base::dir_name(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// The caller must hold memLibMu, because this reads and replaces the sniff cache.
std::vector<protocol::MemoryEntry> memLibEntries(Manager& m) {
  auto& s = m.slot<MemLibState>();
  std::vector<protocol::MemoryEntry> out;
  std::string dir = MemLibDir(m);
  std::map<std::string, memSniffCached> seen;
  if (DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name.front() == '.' || !name.ends_with(".jsonl")) continue;
      std::string path = base::path_join(dir, name);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      memSniffCached c = sniffCached(s, path, st);
      seen[path] = c;
      protocol::MemoryEntry me;
      me.name = name.substr(0, name.size() - 6);
      me.size = st.st_size;
      me.mtime = mtimeNs(st) / 1'000'000;
      me.engine = c.sniff.engine;
      me.cwd = c.sniff.cwd;
      out.push_back(std::move(me));
    }
    ::closedir(d);
  }
  // Swapping in the map built during this pass drops the sniffs of files that are gone.
  s.cache = std::move(seen);
  // Newest first, with the name as tie-breaker, since readdir returns entries in no fixed order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
  });
  return out;
}

// Must be called without memLibMu: it locks that mutex itself, and a std::mutex cannot be taken
// twice by one thread. The changed name is empty when no entry is to be pointed out.
void sendMemLib(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& changed) {
  protocol::Outbound f;
  f.type = "memoryLib";
  f.reqId = reqId;
  f.dir = MemLibDir(m);
  f.data = changed;
  {
    std::lock_guard l(memLibMu(m));
    f.memories = memLibEntries(m);
  }
  reply(f);
}

void cleanMemLibUploads(const Manager& m) {
  std::string dir = MemLibDir(m);
  if (dir.empty()) return;
  dir = base::path_join(dir, "uploads");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(m.now().time_since_epoch()).count();
  while (auto* e = ::readdir(d)) {
    std::string path = base::path_join(dir, e->d_name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Uploads are removed once a full day old, so one that is still arriving or waiting for
    // MemoryAdd is left alone.
    if (now - st.st_mtim.tv_sec >= kUploadLifeSec) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// Returns the resolved path if it is the library or lies below it. The folder is created first
// because realpath fails on a missing one.
base::Result<std::string> resolveInMemLib(const Manager& m, const std::string& path) {
  std::string lib = MemLibDir(m);
  if (path.empty() || path.front() != '/' || lib.empty() || !base::c_safe(path))
    return base::Failf("not in the memory library");
  ZVT_TRY(base::make_dirs(lib, 0700));
  std::string realLib = realPath(lib);
  if (realLib.empty()) return base::Fail(base::ErrnoError("resolve memory library", errno));
  const std::string clean = base::clean_path(path);
  std::string joined = base::nearest_real_path(clean);
  if (joined.empty()) return base::Fail(base::ErrnoError("resolve " + clean, errno));
  // The added slash keeps a sibling out: /a/memories2/x does not begin with /a/memories/.
  if (joined == realLib || joined.starts_with(realLib + "/")) return joined;
  return base::Failf("not in the memory library");
}

// --- requests ---

void MemoryList(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  if (std::string lib = MemLibDir(m); !lib.empty()) {
    cleanMemLibUploads(m);
    // Copies cut short by a crash; a running copy holds the lock, so none is in progress here.
    std::lock_guard l(memLibMu(m));
    base::remove_atomic_temps(lib);
  }
  sendMemLib(m, reply, reqId, "");
}

void MemorySave(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return sendError(reply, reqId, windowId, "窗口不存在");
  std::string session, title;
  {
    // The fields are copied under the window's lock, which is released before any file work
    // starts.
    base::MutexLock l(w->mu);
    session = w->claudeSession;
    title = w->Title;
  }
  if (session.empty()) return sendError(reply, reqId, windowId, "这个窗口还没有会话记忆(先聊一句,再下载)");
  std::string src = windowSessionPath(m, *w);
  if (src.empty()) return sendError(reply, reqId, windowId, "找不到会话文件(可能已被清理)");
  std::string lib = MemLibDir(m);
  if (lib.empty()) return sendError(reply, reqId, windowId, "这台电脑上没有放记忆库的地方");
  if (auto made = base::make_dirs(lib, 0700); !made)
    return sendError(reply, reqId, windowId, "创建记忆库失败:%s", {made.error().message()});
  std::string base = cleanMemName(title);
  // Cutting at 60 characters can leave a space or dot at the end, so the right side is trimmed
  // again; the left side is already clean.
  if (base::rune_count(base) > 60) base = trimSpacesDots(base::truncate_runes(base, 60), false);
  if (base.empty()) base = "memory";
  // A window titled "Plan" saved on 5 March at 14:07 becomes "Plan-0305-1407", and a second save
  // in that minute "Plan-0305-1407-1".
  base += "-" + localStamp(m.now());
  std::string name;
  base::Status copied = base::Ok();
  {
    // Choosing the name and copying share one lock, so two saves cannot settle on the same name.
    std::lock_guard l(memLibMu(m));
    auto unique = uniqueMemName(lib, base);
    if (!unique) {
      copied = base::Failf("no free name for {}", base);
    } else {
      name = *unique;
      copied = copyMemFile(src, base::path_join(lib, jsonl(name)));
    }
  }
  if (!copied) return sendError(reply, reqId, windowId, "存进记忆库失败:%s", {copied.error().message()});
  sendMemLib(m, reply, reqId, name);
}

void MemoryRename(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name,
                  const std::string& newName) {
  std::string result;
  {
    std::lock_guard l(memLibMu(m));
    std::string from = memLibPath(m, name);
    if (from.empty() || !isPlainFile(from)) return sendError(reply, reqId, "", "这份记忆已经不在记忆库里了");
    std::string clean = cleanMemName(newName);
    if (clean.empty()) return sendError(reply, reqId, "", "名字不能为空");
    // Renaming to the same name does nothing but still answers with the list.
    if (clean != name) {
      std::string to = memLibPath(m, clean);
      struct stat a{}, b{};
      // A target that exists is a conflict unless it is the same file by device and inode, as when
      // just the letter case changes on a case-insensitive file system.
      if (::lstat(to.c_str(), &b) == 0 &&
          !(::lstat(from.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino))
        return sendError(reply, reqId, "", "已经有叫「%s」的记忆了", {clean});
      if (::rename(from.c_str(), to.c_str()) != 0)
        return sendError(reply, reqId, "", "改名失败:%s", {std::string(std::strerror(errno))});
    }
    result = clean;
  }
  sendMemLib(m, reply, reqId, result);
}

void MemoryDelete(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& name) {
  {
    std::lock_guard l(memLibMu(m));
    std::string path = memLibPath(m, name);
    // A bad name or an entry already gone is not an error: the answer is the current list, which
    // no longer shows it. Deleted entries go to the trash folder.
    if (!path.empty() && isPlainFile(path)) {
      auto moved = moveToTrash(path, ownTrashDir(m.storePath), m.now());
      if (!moved) return sendError(reply, reqId, "", "删除失败:%s", {moved.error().message()});
    }
  }
  sendMemLib(m, reply, reqId, "");
}

// Moves an uploaded file into the library. Once the path is accepted, a failure also deletes the
// upload, so the client has to send it again.
void MemoryAdd(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& path,
               const std::string& name) {
  std::string lib = MemLibDir(m);
  if (lib.empty()) return sendError(reply, reqId, "", "这台电脑上没有放记忆库的地方");
  auto resolved = resolveInMemLib(m, path);
  std::string uploads = realPath(base::path_join(lib, "uploads"));
  // The file must lie directly in uploads; comparing resolved folders rules out library entries
  // and deeper paths. This check comes before the unlink calls, so a refused path is never
  // deleted.
  if (!resolved || uploads.empty() || base::dir_name(*resolved) != uploads || !isPlainFile(*resolved))
    return sendError(reply, reqId, "", "记忆文件路径不合法");
  if (sniffMemFile(*resolved).engine.empty()) {
    ::unlink(resolved->c_str());
    return sendError(reply, reqId, "", "这不是有效的会话记忆文件");
  }
  std::string_view given = name;
  // The extension is taken off because jsonl adds it again: "x.jsonl" would otherwise end up as
  // "x.jsonl.jsonl".
  if (given.ends_with(".jsonl")) given.remove_suffix(6);
  std::string base = cleanMemName(given);
  if (base.empty()) base = "memory";
  std::string chosen;
  std::string failure;
  {
    std::lock_guard l(memLibMu(m));
    auto unique = uniqueMemName(lib, base);
    if (!unique) {
      failure = "no free name for " + base;
    } else if (::renameat2(AT_FDCWD, resolved->c_str(), AT_FDCWD, base::path_join(lib, jsonl(*unique)).c_str(),
                           RENAME_NOREPLACE) != 0) {
      failure = std::strerror(errno);
    } else {
      chosen = *unique;
    }
  }
  // Handled after the block, so the lock is free before the upload is removed and the reply sent.
  if (!failure.empty()) {
    ::unlink(resolved->c_str());
    return sendError(reply, reqId, "", "存进记忆库失败:%s", {failure});
  }
  sendMemLib(m, reply, reqId, chosen);
}

}  // namespace zvt::window
