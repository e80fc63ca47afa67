/*
 * Finds a window's transcript for download, and brings a saved or uploaded transcript into the
 * folder where its agent looks for sessions. An import settles the target folder, reads the
 * source, tells Codex from Claude, checks the session id, and then rewrites the folder and, if it
 * is taken, the id. The file is created exclusively, so an existing session is not overwritten.
 * Only after that is an uploaded source removed, the session marked as imported and the reply
 * sent.
 */
#include "server/window/memory/memory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/files/files.hpp"
#include "server/window/lifecycle/create.hpp"
#include "server/window/memory/memlib.hpp"
#include "server/window/record/rewrite.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// Counts the fresh ids tried after a collision: `tries` starts at 0, so there are at most nine
// attempts to create the file.
constexpr int kNewIdTries = 8;

// Moves the recorded folder to the target: only JSON texts equal to it are touched.
std::string retarget(std::string text, const std::string& recorded, const std::string& target) {
  // Without a recorded folder there is nothing to search for, and with an equal one nothing to
  // change.
  if (recorded.empty() || recorded == target) return text;
  // The literals include their quotes, so "/a/b" matches only as a whole string; "/a/b/x.go" keeps
  // its old path.
  return replaceText(text, jsonLiteral(recorded), jsonLiteral(target));
}

// Writes a new file, never over another one: 0 written, EEXIST taken, else the error.
int createExclusive(const std::string& path, std::string_view data) {
  // O_EXCL makes the check for an existing file and its creation one step, so two imports cannot
  // both win the same name. Mode 0600 keeps the conversation to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // A write may take only part of the data, so the loop goes on from what was accepted.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n == 0 ? EIO : errno;
      ::close(fd);
      ::unlink(path.c_str());
      // EEXIST tells callers to try another id, so it may come only from the open above. A failed
      // write is never reported that way.
      return err == EEXIST ? EIO : err;
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a write error only on closing, so the file counts as written only
  // after this.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return err == EEXIST ? EIO : err;
  }
  return 0;
}

std::string rfc3339Utc(Time at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Whole seconds get no fraction. Otherwise trailing zeros go, so half a second ends in .5; a
  // fraction above zero has a digit that stops the trimming.
  if (frac > 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

void deleteUploadSource(const std::string& path, bool fromPath) {
  // Only an uploaded copy goes; a file of the user's elsewhere in the browse root stays.
  if (fromPath && base::base_name(base::dir_name(path)) == "uploads") ::unlink(path.c_str());
}

void answerImported(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                    const std::string& id) {
  // The mark is set before the reply, so it is already there when a client opens the session on
  // receiving it.
  markImported(m, id);
  protocol::Outbound f;
  f.type = "memoryImported";
  f.reqId = reqId;
  f.dir = dir;
  f.data = id;
  reply(f);
}

// The id a transcript names becomes a file name: only the 8-4-4-4-12 hexadecimal form is taken.
bool uuidForm(std::string_view id) {
  // 32 digits and four dashes. With the length fixed here, the loop needs to check only what
  // stands at each place, and no slash or dot can get into a file name.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void importCodexMemory(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& target,
                       const std::string& text, const std::string& source, bool fromPath) {
  auto say = [&](const std::string& key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, "", key, std::move(args)));
  };
  codexSniff s = sniffCodexRollout(text);
  if (!uuidForm(s.id)) return say("这不是有效的 Codex 会话记忆");
  std::string home = base::home_dir();
  if (home.empty()) return say("找不到用户主目录");
  std::string codex = base::path_join(home, ".codex");
  std::string id = s.id;
  std::string body = retarget(text, s.cwd, target);
  // The session may already exist under any date, not just in today's folder, so the whole Codex
  // home is searched before the id is kept.
  if (!findCodexRollout(codex, id).empty()) {
    id = newSessionID();
    body = replaceText(body, s.id, id);
  }
  Time now = m.now();
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16], stamp[32];
  std::strftime(day, sizeof day, "%Y/%m/%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  // Rollouts are filed by local date, such as sessions/2026/01/01, and the file name repeats the
  // date with the time.
  std::string folder = base::path_join(base::path_join(codex, "sessions"), day);
  if (auto made = base::make_dirs(folder, 0755); !made) return say("创建会话目录失败:%s", {made.error().message()});
  for (int tries = 0;; ++tries) {
    int err = createExclusive(base::path_join(folder, std::string("rollout-") + stamp + "-" + id + ".jsonl"), body);
    if (err == 0) break;
    if (err != EEXIST || tries >= kNewIdTries) return say("写入会话失败:%s", {std::string(std::strerror(err))});
    std::string fresh = newSessionID();
    // The id in the text must change along with the file name, and `id` is what the text holds by
    // now, which may no longer be s.id.
    body = replaceText(body, id, fresh);
    id = fresh;
  }
  // The index line is added only once the rollout exists, so it does not point to a file that
  // failed to be written.
  appendCodexIndex(codex, id, s.title, now);
  deleteUploadSource(source, fromPath);
  answerImported(m, reply, reqId, target, id);
}

}  // namespace

// Adds one JSON line to the session index. The texts go through jsonLiteral, so quotes or line
// breaks in a title cannot break the line.
void appendCodexIndex(const std::string& codexHome, const std::string& id, const std::string& title, Time at) {
  std::string line = "{\"id\":" + jsonLiteral(id) + ",\"thread_name\":" + jsonLiteral(title) +
                     ",\"updated_at\":" + jsonLiteral(rfc3339Utc(at)) + "}\n";
  std::string path = base::path_join(codexHome, "session_index.jsonl");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // The index is optional: if it cannot be opened, the import still succeeds.
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void ExportMemory(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId) {
  auto say = [&](const std::string& key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, windowId, key, std::move(args)));
  };
  auto w = m.get(windowId);
  if (!w) return say("窗口不存在");
  std::string session, engine, title;
  {
    // The fields are copied under the lock, so the search for the file below does not hold it.
    base::MutexLock l(w->mu);
    session = w->claudeSession;
    engine = w->engine;
    title = w->Title;
  }
  if (session.empty()) return say("这个窗口还没有会话记忆(先聊一句,再下载)");
  std::string kind = baseKind(engine), path;
  if (kind == "codex") {
    path = findCodexRollout(codexHome(m, engine), session);
  } else if (kind == "claude") {
    path = findSessionIn(session, w->Dir);
  } else {
    const auto* acp = executor::LookupACP(kind);
    return say("%s 的对话还不能下载记忆", {std::string(acp != nullptr ? acp->Label : kind)});
  }
  if (path.empty()) return say("找不到会话文件(可能已被清理)");
  protocol::Outbound f;
  f.type = "memoryFile";
  f.reqId = reqId;
  f.path = path;
  f.data = session;
  f.title = title;
  f.engine = kind;
  struct stat st{};
  // A file that cannot be examined is still offered, with size 0.
  f.size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  reply(f);
}

void ImportMemory(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& dir,
                  const std::string& path, const std::string& name) {
  auto say = [&](const std::string& key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, "", key, std::move(args)));
  };
  Files files = filesOf(m);
  std::string target;
  // An existing folder is taken as resolved. Otherwise the second branch asks whether a folder not
  // there yet may be written, and make_dirs creates it.
  if (auto r = files.resolveWithinRoot(dir); r && isDir(*r)) {
    target = *r;
  } else if (auto w = files.resolveWriteWithinRoot(dir); w) {
    target = *w;
  } else {
    return say("这个位置在「浏览目录」允许的范围之外,无法读写。");
  }
  if (auto made = base::make_dirs(target, 0755); !made) return say("创建目标目录失败:%s", {made.error().message()});

  std::string source;
  // A name wins over a path: the path is looked at only when the name is empty.
  bool fromPath = name.empty();
  if (!fromPath) {
    std::lock_guard l(memLibMu(m));
    source = memLibPath(m, name);
    // An invalid name gives an empty path, so it is answered like an entry that is gone.
    if (source.empty() || !isPlainFile(source)) return say("这份记忆已经不在记忆库里了");
  } else {
    auto r = files.resolveWithinRoot(path);
    if (!r) return say("记忆文件路径不合法");
    source = *r;
  }
  auto text = base::read_placed(source, tuning::kSessionReadMax);
  if (!text || text->empty()) return say("读取记忆文件失败");
  // Codex is tested first; everything else is treated as Claude and must show a valid session id
  // below.
  if (isCodexRollout(*text)) return importCodexMemory(m, reply, reqId, target, *text, source, fromPath);

  auto [oldId, recorded] = sniffSession(*text);
  if (!uuidForm(oldId)) return say("这不是有效的会话记忆文件");
  std::string root = claudeProjectsRoot();
  if (root.empty()) return say("找不到用户主目录");
  std::string project = base::path_join(root, escapeProjectDir(target));
  if (!base::make_dirs(project, 0755)) return say("创建会话目录失败");
  std::string id = oldId;
  std::string body = retarget(std::move(*text), recorded, target);
  // The id must be free in the target's project and also elsewhere, as one id in two projects
  // would make a search by id ambiguous.
  if (isPlainFile(base::path_join(project, id + ".jsonl")) || !findSessionIn(id, "").empty()) {
    id = newSessionID();
    body = replaceText(body, oldId, id);
  }
  // Another process can still take the name between the check above and the creation, so a
  // collision leads to a new id and another try.
  for (int tries = 0;; ++tries) {
    int err = createExclusive(base::path_join(project, id + ".jsonl"), body);
    if (err == 0) break;
    if (err != EEXIST || tries >= kNewIdTries) return say("写入会话失败:%s", {std::string(std::strerror(err))});
    std::string fresh = newSessionID();
    body = replaceText(body, id, fresh);
    id = fresh;
  }
  // Reached only after the new file is written, so a failed write leaves the upload in place for
  // another attempt.
  deleteUploadSource(source, fromPath);
  answerImported(m, reply, reqId, target, id);
}

}  // namespace zvt::window
