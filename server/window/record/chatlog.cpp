/*
 * Keeps a chat history on disk, one JSON line per event, for windows whose engine is of an ACP
 * kind. At the end of a turn logChatTurn collects the events not yet written and appends them;
 * chatLogTail and chatLogPage read the end of the file back. Marks kept on the window, guarded by
 * its mutex, hold the time of the last logged event and the identities logged at that time, so
 * that no event is written twice. Pinned events are left out of the log. The path is empty for an
 * unusable window ID, which turns reading and writing into no-ops.
 */
#include "server/window/record/chatlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "re2/re2.h"
#include "server/executor/caps.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

using protocol::Event;
using Lock = base::MutexLock;

namespace {

// One mutex per log file, alive while an append of that file runs, so that two appends
// (a turn ending while a client opens the window) never mix their lines.
std::shared_ptr<std::mutex> appendLockFor(const std::string& path) {
  static base::Mutex mu;
  // Never freed, so the map stays usable while other statics are destroyed at exit.
  static auto* locks = new std::map<std::string, std::weak_ptr<std::mutex>>();
  Lock l(mu);
  // Entries whose mutex is gone are removed on each call; otherwise the map would keep one for
  // every path ever written.
  std::erase_if(*locks, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = (*locks)[path];
  // The map holds weak pointers, so the mutex lives exactly as long as some caller keeps the
  // returned pointer, which must therefore last for the whole append.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

// A text field of a line: absent and null read as empty, any other type spoils the line.
bool textField(const boost::json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// Absent and null leave out as it was. A fraction, a number written as 1e3, or one above INT64_MAX
// makes the line invalid instead of being rounded or wrapped.
bool intField(const boost::json::object& o, std::string_view key, int64_t& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

// Skips a broken line without a word, so a record cut short by a failed write costs that line and
// not the rest of the log.
void parseLine(std::string_view line, std::vector<Event>& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  Event ev;
  if (!textField(o, "k", ev.kind) || !textField(o, "t", ev.text) || !intField(o, "ts", ev.ts)) return;
  if (ev.kind.empty()) return;
  out.push_back(std::move(ev));
}

bool chatLoggedLocked(const Window& w) REQUIRES(w.mu) { return chatLogged(w.engine); }

// loggedTs becomes the time of the last event logged; the identities logged at that time
// are remembered, since more events may still come within the same millisecond.
void noteLoggedLocked(Window& w, const std::vector<Event>& logged, const std::vector<std::string>& ids) REQUIRES(w.mu) {
  auto& marks = chatLogMarksLocked(w);
  // The list must not be empty, must run in time order, and must match ids entry by entry: the
  // last entry's time is taken as the newest.
  int64_t last = logged.back().ts;
  // The set holds identities of one time only. Logging a and then b at 100 gives {a, b}; logging c
  // at 120 empties it and leaves {c}.
  if (last != marks.loggedTs) marks.loggedAtTs.clear();
  marks.loggedTs = last;
  for (size_t i = 0; i < logged.size(); ++i)
    if (logged[i].ts == last) marks.loggedAtTs.insert(ids[i]);
}

}  // namespace

ChatLogMarks::ChatLogMarks(Window& w) {
  // The pins the window holds when the marks are made are those restored at start; they
  // stay out of the log also once a newer pin replaces them.
  if (!chatLoggedLocked(w)) return;
  for (const auto& pin : w.pins) pinned[pinIdentity(pin.ev)] = true;
}

ChatLogMarks& chatLogMarksLocked(Window& w) { return w.slot<ChatLogMarks>(); }

std::string chatLogPath(const Manager& m, const std::string& windowId) {
  // The ID becomes a file name, so it has 1 to 64 characters, no slash, and no dot in front: "a/b"
  // and ".." both give an empty path.
  static const RE2 kId("[a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63}");
  if (m.storePath.empty() || windowId.empty() || !RE2::FullMatch(windowId, kId)) return "";
  return base::path_join(base::path_join(base::dir_name(m.storePath), "chatlogs"), windowId + ".jsonl");
}

void dropChatLog(Manager& m, const std::string& windowId) {
  std::string p = chatLogPath(m, windowId);
  struct stat st{};
  // A window that never logged anything has no file, which is not an error. lstat looks at the
  // entry itself and doesn't follow a link.
  if (p.empty() || ::lstat(p.c_str(), &st) != 0) return;
  auto moved = moveToTrash(p, ownTrashDir(m.storePath), m.now());
  if (!moved)
    base::logf("delete window: chat log {} left in place (could not move it to the trash: {})", base::base_name(p),
               moved.error().message());
}

bool chatLogged(std::string_view engine) { return executor::IsACPKind(baseKind(engine)); }

ChatLogRead readChatLog(const std::string& path) {
  ChatLogRead out;
  if (path.empty()) return out;
  // Reads at most the last kChatLogReadMax of the file; truncated tells callers that older lines
  // exist beyond what was read.
  out.truncated = base::read_tail_lines(
                      path, tuning::kChatLogReadMax, [&](std::string_view line) { parseLine(line, out.events); },
                      tuning::kChatLogReadBuf)
                      .cut;
  return out;
}

void appendChatLog(const std::string& path, const std::vector<Event>& events) {
  if (path.empty() || events.empty()) return;
  std::string dir = base::dir_name(path);
  if (auto made = base::make_dirs(dir, 0700); !made) {
    base::logf("chat log: cannot prepare {}: {}", dir, made.error().message());
    return;
  }
  // Taken before the file is opened, so that the check for an unfinished last line and the writes
  // that depend on it can't be split by another append.
  auto fileLock = appendLockFor(path);
  std::lock_guard l(*fileLock);
  base::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    int e = errno;
    base::logf("chat log: cannot open {}: {}", path, base::ErrnoError("open " + path, e).message());
    return;
  }
  std::string buf;
  buf.reserve(tuning::kChatLogWriteBuf);
  // After a write cut short the first line starts on a line of its own, not glued to the
  // broken one and lost with it.
  if (base::last_line_open(fd.get())) buf += '\n';
  int err = 0;
  for (const auto& ev : events) {
    std::string line;
    base::JsonWriter jw(line);
    jw.begin_object();
    jw.field("k", ev.kind);
    jw.field("t", ev.text);
    jw.field("ts", ev.ts);
    jw.end_object();
    line += '\n';
    // Writes out the buffer before a line that would overflow it. If the limit were 100, with 80
    // buffered and a line of 30, the 80 go out and the 30 start the next buffer.
    if (buf.size() + line.size() > tuning::kChatLogWriteBuf && !buf.empty()) {
      err = base::write_all_errno(fd.get(), buf);
      buf.clear();
      if (err) break;
    }
    // A line as large as the buffer is written directly. Order is kept, because the step above has
    // already emptied the buffer in this case.
    if (line.size() >= tuning::kChatLogWriteBuf) {
      err = base::write_all_errno(fd.get(), line);
      if (err) break;
    } else {
      buf += line;
    }
  }
  if (!err) err = base::write_all_errno(fd.get(), buf);
  // Closed here, not by the holder, so that a failed close is reported.
  if (::close(fd.release()) != 0 && !err) err = errno;
  if (err) base::logf("chat log: write {}: {}", path, base::ErrnoError("write " + path, err).message());
}

// The time is part of the identity, so the same pin set again later counts as a different event.
std::string pinIdentity(const Event& ev) { return pinKey(ev) + "|" + std::to_string(ev.ts); }

// Selects and marks under one lock, so two calls can't both return the same event. The caller has
// to write what it gets, since a later call won't return it again.
std::vector<Event> unloggedEvents(Window& w) {
  Lock l(w.mu);
  auto& marks = chatLogMarksLocked(w);
  std::set<std::string> pinned;
  for (const auto& p : w.pins) pinned.insert(pinIdentity(p.ev));
  std::vector<Event> out;
  std::vector<std::string> ids;
  for (const auto& ev : w.events) {
    // Events without a positive time can't be placed against the marks and are never logged.
    if (ev.ts < marks.loggedTs || ev.ts <= 0) continue;
    std::string id = pinIdentity(ev);
    // With a logged at 100, the events a and b at 100 and c at 120 yield b and c; comparing times
    // alone would either lose b or repeat a.
    if (ev.ts == marks.loggedTs && marks.loggedAtTs.contains(id)) continue;
    // Checks both the pins held now and those remembered from before, as a replaced pin may still
    // stand among the events.
    if (pinned.contains(id) || marks.pinned.contains(id)) continue;
    Event kept;
    kept.kind = ev.kind;
    kept.text = ev.text;
    kept.ts = ev.ts;
    out.push_back(std::move(kept));
    ids.push_back(std::move(id));
  }
  if (!out.empty()) noteLoggedLocked(w, out, ids);
  return out;
}

// Marks events read from the file, so that the same events in the window's memory aren't appended
// again.
void noteChatLogged(Window& w, const std::vector<Event>& events) {
  if (events.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(pinIdentity(e));
  Lock l(w.mu);
  // The file may end before what is already marked; moving the marks back would make later events
  // count as unlogged.
  if (events.back().ts < chatLogMarksLocked(w).loggedTs) return;
  noteLoggedLocked(w, events, ids);
}

void noteChatPinLocked(Window& w, const Event& ev) {
  if (!chatLoggedLocked(w)) return;
  auto& pinned = chatLogMarksLocked(w).pinned;
  pinned[pinIdentity(ev)] = true;
  // Above the limit, identities whose events have left w.events are forgotten. unloggedEvents
  // looks only at w.events, so they can't be needed for it any more.
  if (pinned.size() <= tuning::kChatPinnedPrune) return;
  std::set<std::string> present;
  for (const auto& e : w.events) present.insert(pinIdentity(e));
  std::erase_if(pinned, [&](const auto& kv) { return !present.contains(kv.first); });
}

void logChatTurn(Manager& m, Window& w) {
  if (!chatLogged(w.engineOf())) return;
  std::string path = chatLogPath(m, w.ID);
  // Must come before unloggedEvents, which would otherwise mark events as logged with no file to
  // write them to.
  if (path.empty()) return;
  appendChatLog(path, unloggedEvents(w));
}

ChatLogTail chatLogTail(Manager& m, Window& w) {
  ChatLogTail out;
  if (!chatLogged(w.engineOf())) return out;
  auto read = readChatLog(chatLogPath(m, w.ID));
  if (read.events.empty()) return out;
  // Covers everything read, not just the part returned below, because all of it is on disk.
  noteChatLogged(w, read.events);
  auto& all = read.events;
  int64_t budget = tuning::kChatLogTailBytes;
  size_t first = all.size();
  // Walks back from the newest event until the count or the byte budget is used up. With a budget
  // of 100 and texts of 60, 30 and 20 bytes from the newest back, the first two are taken and the
  // third stops the loop.
  while (first > 0 && all.size() - first < tuning::kChatLogTailEvents) {
    const auto& ev = all[first - 1];
    auto len = static_cast<int64_t>(ev.text.size());
    // The newest event is taken whatever its size, so one very long reply still shows up instead
    // of an empty tail.
    if (first != all.size() && len > budget) break;
    budget -= len;
    --first;
  }
  if (first == 0) {
    out.events = std::move(all);
    // Everything read fits, so there is more only if the read itself left out the start of the
    // file.
    out.more = read.truncated;
    return out;
  }
  out.events.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(all.end()));
  out.more = true;
  return out;
}

ChatLogPage chatLogPage(Manager& m, Window& w) {
  ChatLogPage out;
  if (!chatLogged(w.engineOf())) return out;
  auto read = readChatLog(chatLogPath(m, w.ID));
  // Keeps the newest events: if the limit were 500, a read of 1200 would start at 700. The
  // subtraction is guarded because size_t can't go below 0.
  size_t from = read.events.size() > tuning::kChatLogPageEvents ? read.events.size() - tuning::kChatLogPageEvents : 0;
  out.events.assign(std::make_move_iterator(read.events.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(read.events.end()));
  // One preview per event in the same order, so both lists share their indexes.
  out.previews.reserve(out.events.size());
  for (const auto& ev : out.events)
    out.previews.emplace_back(base::trim_space(base::truncate_runes(ev.text, tuning::kChatLogPreviewRunes)));
  return out;
}

}  // namespace zvt::window
