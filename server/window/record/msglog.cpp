/*
 * Keeps one ledger per window in memory and as a JSON-lines file, and pairs the messages the
 * server sent with the copies the engine's transcript shows later. The first load replays the file
 * by much the same rules as appending, which brings back waiting messages, aliases and sequence
 * numbers after a restart. Appending changes memory under the ledger's lock, then writes the lines
 * under a separate file lock. A waiting message counts in unclaimedCmd and queues in pendingCmd
 * under one claim key, so binding an engine copy has to lower both. The merge, catch-up and
 * annotation functions answer from this state.
 */
#include "server/window/record/msglog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;
using protocol::Event;
using Lock = base::MutexLock;

constexpr size_t kRepeatLookBack = 20;
// Reading a ledger stops at the first line longer than 16 MiB, and nothing behind it is loaded.
constexpr size_t kLineMax = 16u << 20;
// Up to 2^53 a double holds every integer exactly.
constexpr int64_t kSeqMax = int64_t(1) << 53;
// The transcript tail grows fourfold from here, 4, 16, 64 and 256 MiB, so a catch-up parses at
// most four tails.
constexpr int64_t kCatchUpFirst = 4ll << 20;
constexpr int64_t kCatchUpMax = 256ll << 20;

// The kept events must outnumber what each reader takes, or a trimmed ledger would look like a
// complete one to it.
static_assert(kLedgerKept > kTranscriptEvents && kLedgerKept > tuning::kCatchupMax && kLedgerKept > kRepeatLookBack);

// The Manager's ledgers by window; the lock guards only the table.
struct Ledgers {
  base::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<MsgLog>> byWindow GUARDED_BY(mu);
};


// Shared by all windows and counted from zero again in each process; the time in the uid tells the
// runs apart.
std::atomic<uint64_t> cmdSeq{0};

int64_t nowMsWall() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes an empty, unloaded state when the window has none. The shared pointer keeps a state alive
// for its holders even after forgetMsgLog drops it from the table.
std::shared_ptr<MsgLog> stateOf(const Manager& m, const std::string& windowId) {
  auto& ledgers = m.slot<Ledgers>();
  Lock l(ledgers.mu);
  auto& slot = ledgers.byWindow[windowId];
  if (!slot) slot = std::make_shared<MsgLog>();
  return slot;
}

std::string str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A missing, fractional or non-numeric value gives 0. An unsigned value above the int64 range
// turns negative, which loadLine treats as a missing sequence number.
int64_t num(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

// Records one line read from the file.
void loadLine(MsgLog& s, std::string_view line) REQUIRES(s.mu) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  // A broken line is skipped alone; the lines after it still load.
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  std::string uid = str(o, "uid");
  // The first line with a given uid wins, and later ones are ignored.
  if (uid.empty() || s.uids.contains(uid)) return;
  // The uid counts as known from here on, without a position. record() fills in the real place;
  // alias lines and bound engine copies keep 0 and -1.
  s.uids.emplace(uid, uidPlace{});
  std::string kind = str(o, "kind"), text = str(o, "text"), aliasOf = str(o, "aliasOf");
  if (!aliasOf.empty()) {
    s.claimExact(aliasOf, uid);
    return;
  }
  // A message from the server waits again for its engine copy, just as it did when it was
  // appended; an alias line further down the file settles it.
  if (kind == "command" && isCommandUid(uid)) {
    std::string claim = str(o, "claim");
    std::string key = claimKey(text, claim);
    ++s.unclaimedCmd[key];
    s.pushPendingCmd(key, uid, text);
    if (!claim.empty()) s.claimByUid[uid] = claim;
    s.noteCmdID(str(o, "cmdId"), uid);
  } else if (kind == "command") {
    // An engine command whose text equals a waiting key uses up one claim and is not recorded as a
    // second event.
    auto it = s.unclaimedCmd.find(text);
    if (it != s.unclaimedCmd.end() && it->second > 0) {
      --it->second;
      s.bindCmdAlias(text, uid);
      return;
    }
  }
  // A number past what a JSON reader keeps exactly counts as missing: the next ones are
  // counted on from the highest, and one near the top would overflow.
  int64_t seq = num(o, "seq");
  // With maxSeq at 41, a line without a usable number becomes 42.
  if (seq <= 0 || seq > kSeqMax) seq = s.maxSeq + 1;
  // Taking the maximum keeps a lower number further down the file from pulling the counter back,
  // which would hand out numbers twice.
  s.maxSeq = std::max(s.maxSeq, seq);
  s.record({.kind = std::move(kind), .text = std::move(text), .uid = std::move(uid), .parent = str(o, "parent"),
            .ts = num(o, "ts"), .logSeq = seq});
}

// Replays the file in 64 KiB chunks into a state whose lock the caller holds. A file that cannot
// be opened leaves the state empty.
void readFileLocked(MsgLog& s, const std::string& path) REQUIRES(s.mu) {
  FILE* f = base::fopen_placed(path);
  if (f == nullptr) return;
  std::string line;
  std::array<char, 65536> buf{};
  bool tooLong = false;
  while (!tooLong) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      // A line may span chunks: for a chunk "ab\ncd", "ab" completes the current line and "cd"
      // waits in `line` for the next chunk.
      line.append(buf.data() + start, i - start);
      start = i + 1;
      if (line.size() > kLineMax) {
        tooLong = true;
        break;
      }
      if (!line.empty()) loadLine(s, line);
      line.clear();
    }
    if (tooLong) break;
    line.append(buf.data() + start, n - start);
    // Checked after each chunk too, so a file without line ends cannot grow the buffer more than
    // one chunk past the limit.
    if (line.size() > kLineMax) tooLong = true;
  }
  // The last line counts even without a line end; if it was cut short, it fails to parse and
  // loadLine drops it.
  if (!tooLong && !line.empty()) loadLine(s, line);
  std::fclose(f);
}


// Empty and zero fields are left out, since loadLine reads a missing field as the same empty or
// zero value. A zero time is the exception and becomes `now`.
void encodeLine(std::string& out, const ledgerEvent& ev, const std::string& claim, const std::string& cmdId, int64_t now) {
  base::JsonWriter w(out);
  w.begin_object();
  w.field("uid", ev.uid);
  if (!ev.parent.empty()) w.field("parent", ev.parent);
  w.field("kind", ev.kind);
  w.field("text", ev.text);
  w.field("ts", ev.ts != 0 ? ev.ts : now);
  if (!claim.empty()) w.field("claim", claim);
  if (ev.logSeq != 0) w.field("seq", ev.logSeq);
  if (!cmdId.empty()) w.field("cmdId", cmdId);
  w.end_object();
  out.push_back('\n');
}

// Here `uid` is the engine's uid and `aliasOf` the command's. The line carries no sequence number,
// because loadLine handles an alias before it numbers anything.
void encodeAlias(std::string& out, const std::string& uid, int64_t ts, const std::string& aliasOf) {
  base::JsonWriter w(out);
  w.begin_object();
  w.field("uid", uid);
  w.field("kind", "");
  w.field("text", "");
  w.field("ts", ts);
  w.field("aliasOf", aliasOf);
  w.end_object();
  out.push_back('\n');
}

// Appends one batch; the whole batch goes out in one write under the file lock.
void writeBatch(MsgLog& s, const std::string& path, const std::string& data) {
  if (data.empty()) return;
  if (!base::make_dirs(base::dir_name(path), 0700)) return;
  // The file has its own lock so that readers of the memory state do not wait for the disk.
  std::lock_guard fl(s.fileMu);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // After a write cut short the batch starts a line of its own, or its first line would be
  // glued to the broken one and lost.
  std::string fixed;
  std::string_view out = data;
  if (base::last_line_open(fd)) {
    fixed = "\n" + data;
    out = fixed;
  }
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    // An interrupted write is tried again and a partial one goes on at `off`. Any other failure
    // gives up the rest of the batch, while memory keeps the events.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The newest "command" event among events[0, end) whose text or claim key is `key`.
const ledgerEvent* newestCommandFor(const MsgLog& s, const std::string& key, const std::deque<ledgerEvent>& events,
                                    size_t end) REQUIRES(s.mu) {
  for (size_t i = end; i > 0; --i) {
    const auto& e = events[i - 1];
    if (e.kind != "command") continue;
    auto c = s.claimByUid.find(e.uid);
    // The plain text is compared as well as the key, because a message sent with a different
    // prompt has a key built from that prompt.
    if (e.text == key || claimKey(e.text, c == s.claimByUid.end() ? "" : c->second) == key) return &e;
  }
  return nullptr;
}

}  // namespace

// --- state operations ---

protocol::Event ledgerEvent::toEvent() const {
  Event e;
  e.kind = kind;
  e.text = text;
  e.uid = uid;
  e.parent = parent;
  e.ts = ts;
  e.logSeq = logSeq;
  return e;
}

void MsgLog::record(ledgerEvent ev) {
  // The position is taken before the push and stays valid when events are dropped. With 10 dropped
  // and 601 kept, the new event gets 611; the trim then makes `dropped` 11, and the event sits at
  // index 611 - 11 = 600.
  uids[ev.uid] = {ev.logSeq, dropped + static_cast<int64_t>(events.size())};
  if (!isCommandUid(ev.uid)) engineEvent = true;
  if (ev.kind == "command") {
    anyCommand = true;
    lastCommand = ev.text;
  }
  events.push_back(std::move(ev));
  // Only the event leaves memory. Its uid stays in the index, so it is still recognized as a
  // duplicate.
  while (events.size() > keep) {
    events.pop_front();
    ++dropped;
  }
}

// Replays the file into a throwaway ledger with no limit on kept events, so nothing is trimmed and
// an index in the result is a position counted from the file's first recorded event. This ledger's
// own state does not change.
std::deque<ledgerEvent> MsgLog::readAllEvents() const {
  MsgLog all;
  Lock l(all.mu);
  all.keep = std::numeric_limits<size_t>::max();
  if (!path.empty()) readFileLocked(all, path);
  return std::move(all.events);
}

void MsgLog::pushPendingCmd(const std::string& key, const std::string& uid, const std::string& text) {
  pendingCmd[key].push_back({uid, text});
  // An entry without a uid is a placeholder; it gets no reverse key, so claimExact cannot find it.
  if (!uid.empty()) pendingKey[uid] = key;
}

void MsgLog::setAlias(const std::string& engineUid, const cmdIdentity& id) {
  alias[engineUid] = id;
  aliasRev[id.uid] = engineUid;
}

// Binds an engine copy to the oldest message waiting under the key, so the same text sent twice is
// paired in the order sent. The caller has already lowered unclaimedCmd. The result has an empty
// uid when nothing waits or the entry was a placeholder.
cmdIdentity MsgLog::bindCmdAlias(const std::string& key, const std::string& engineUid) {
  auto it = pendingCmd.find(key);
  if (it == pendingCmd.end() || it->second.empty()) return {};
  cmdIdentity e = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) pendingCmd.erase(it);
  if (!e.uid.empty()) {
    pendingKey.erase(e.uid);
    setAlias(engineUid, e);
  }
  return e;
}

// Binds one particular command wherever it stands in its queue, as an alias line names it. Unlike
// bindCmdAlias it lowers the claim count itself. A command that no longer waits is left alone.
void MsgLog::claimExact(const std::string& cmdUid, const std::string& engineUid) {
  auto k = pendingKey.find(cmdUid);
  if (k == pendingKey.end()) return;
  // A copy, because erasing the pendingKey entry below destroys the original while the key is
  // still needed for the count.
  std::string key = k->second;
  auto it = pendingCmd.find(key);
  if (it == pendingCmd.end()) return;
  for (auto e = it->second.begin(); e != it->second.end(); ++e) {
    if (e->uid != cmdUid) continue;
    cmdIdentity id = *e;
    it->second.erase(e);
    if (it->second.empty()) pendingCmd.erase(it);
    pendingKey.erase(cmdUid);
    auto c = unclaimedCmd.find(key);
    if (c != unclaimedCmd.end() && c->second > 0) --c->second;
    setAlias(engineUid, id);
    return;
  }
}

void MsgLog::noteCmdID(const std::string& cmdID, const std::string& uid) {
  if (cmdID.empty() || uid.empty()) return;
  cmdOf[cmdID] = uid;
  cmdIDOf[uid] = cmdID;
}

// Searches from the end, so everything behind the returned index is new to the ledger. Aliased and
// bound engine uids count as known; -1 means no uid is.
int64_t MsgLog::lastKnownIndex(const std::vector<Event>& evs) const {
  for (size_t i = evs.size(); i > 0; --i) {
    const auto& u = evs[i - 1].uid;
    if (!u.empty() && uids.contains(u)) return static_cast<int64_t>(i - 1);
  }
  return -1;
}

// A bound engine copy leaves an alias but no recorded event, so both have to be asked.
bool MsgLog::hasEngineEvent() const { return !alias.empty() || engineEvent; }

// --- registry ---

std::string msgLogPath(const std::string& storePath, const std::string& windowId) {
  // For the store "/a/windows.json" and the id "w1" the path is "/a/transcripts/w1.jsonl". The id
  // becomes a file name, so separators and dot names, which could lead out of that directory, give
  // no path.
  if (storePath.empty() || windowId.empty() || windowId == "." || windowId == "..") return {};
  if (windowId.find('/') != std::string::npos || windowId.find('\\') != std::string::npos ||
      !base::c_safe(windowId))
    return {};
  return base::path_join(base::path_join(base::dir_name(storePath), "transcripts"), windowId + ".jsonl");
}

std::function<void(const std::string&)>& msgLogFirstReadHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::shared_ptr<MsgLog> loadMsgLog(const Manager& m, const std::string& windowId) {
  auto s = stateOf(m, windowId);
  Lock l(s->mu);
  if (s->loaded) return s;
  // Set before the read, so a missing or unreadable file is not tried again. A second caller waits
  // on the lock during the first read and then finds the state ready.
  s->loaded = true;
  s->path = msgLogPath(m.storePath, windowId);
  if (auto& slow = msgLogFirstReadHook()) slow(windowId);
  if (!s->path.empty()) readFileLocked(*s, s->path);
  return s;
}

std::shared_ptr<MsgLog> peekMsgLog(const Manager& m, const std::string& windowId) { return stateOf(m, windowId); }

// Callers that already hold the state go on using it; the next load makes a fresh one and reads
// the file again.
void forgetMsgLog(const Manager& m, const std::string& windowId) {
  auto& ledgers = m.slot<Ledgers>();
  Lock l(ledgers.mu);
  ledgers.byWindow.erase(windowId);
}

// Writes the file line only; the alias maps in memory stay as they are.
void writeAliasRecord(const Manager& m, const std::string& windowId, const std::string& cmdUid,
                      const std::string& engineUid) {
  std::string path = msgLogPath(m.storePath, windowId);
  if (path.empty()) return;
  auto s = loadMsgLog(m, windowId);
  std::string line;
  encodeAlias(line, engineUid, nowMsWall(), cmdUid);
  writeBatch(*s, path, line);
}

bool isCommandUid(std::string_view uid) { return uid.rfind("cmd-", 0) == 0; }

// The common reflected CRC-32, as in zlib, with its table built on first use: "123456789" gives
// cbf43926.
uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint64_t nextCmdSeq() { return cmdSeq.fetch_add(1) + 1; }

// commandUid(1000, 3, "123456789") gives "cmd-1000-3-cbf43926". The prefix is what isCommandUid
// looks for.
std::string commandUid(int64_t ms, uint64_t seq, std::string_view display) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "cmd-%lld-%llu-%08x", static_cast<long long>(ms), static_cast<unsigned long long>(seq),
                crc32(display));
  return buf;
}

// The prompt, when there is one, takes the place of the display text, since it is what the engine
// received. If cleaning leaves nothing, the raw text stays. Engine events are looked up by their
// text as it is, so this key has to equal that text for a copy to be bound.
std::string claimKey(const std::string& display, const std::string& claim) {
  std::string t = claim.empty() ? display : claim;
  if (std::string c = cleanTitle(t); !c.empty()) t = std::move(c);
  return truncateRunes(t, kEventTextRunes);
}

// --- writing ---

std::string appendCommandNow(const Manager& m, const std::string& windowId, const std::string& display,
                             const std::string& prompt, const std::string& cmdID) {
  if (msgLogPath(m.storePath, windowId).empty() || base::trim_space(display).empty()) return {};
  std::string claim = (!prompt.empty() && prompt != display) ? prompt : std::string();
  auto s = loadMsgLog(m, windowId);
  {
    Lock l(s->mu);
    // With 50 events the search starts at index 30; with 20 or fewer it starts at 0, as the
    // unsigned subtraction would wrap.
    size_t from = s->events.size() > kRepeatLookBack ? s->events.size() - kRepeatLookBack : 0;
    for (size_t i = from; i < s->events.size(); ++i)
      if (s->events[i].kind == "command" && s->events[i].text == display) return {};
  }
  const int64_t written = nowMsWall();
  std::string uid = commandUid(written, nextCmdSeq(), display);
  {
    Lock l(s->mu);
    // The claim and the client's command id must be in place before appendToMsgLog runs, which
    // looks both up by uid for the claim key and for the line it writes.
    if (!claim.empty()) s->claimByUid[uid] = claim;
    s->noteCmdID(cmdID, uid);
  }
  Event ev;
  ev.kind = "command";
  ev.text = display;
  ev.uid = uid;
  ev.ts = written;  // the line's time is the one in its uid
  appendToMsgLog(m, windowId, {ev});
  return uid;
}

// Sorts each new event into one of three cases under the lock: a server message, which starts
// waiting and is recorded; an engine copy of a waiting message, which is only bound; and anything
// else, which is recorded.
void appendToMsgLog(const Manager& m, const std::string& windowId, const std::vector<Event>& events) {
  std::string path = msgLogPath(m.storePath, windowId);
  if (path.empty()) return;
  auto s = loadMsgLog(m, windowId);
  std::string lines, aliases;
  int64_t now = nowMsWall();
  {
    Lock l(s->mu);
    for (const auto& e : events) {
      // The index grows during the loop, so a uid repeated within one batch is recorded once.
      if (e.uid.empty() || s->uids.contains(e.uid)) continue;
      if (e.kind == "command" && isCommandUid(e.uid)) {
        auto c = s->claimByUid.find(e.uid);
        std::string key = claimKey(e.text, c == s->claimByUid.end() ? "" : c->second);
        ++s->unclaimedCmd[key];
        s->pushPendingCmd(key, e.uid, e.text);
      } else if (e.kind == "command") {
        // If "go" waits twice, the first engine "go" lowers the count to 1 and takes the older
        // message; a third one finds 0 and is recorded as an event of its own.
        auto it = s->unclaimedCmd.find(e.text);
        if (it != s->unclaimedCmd.end() && it->second > 0) {
          --it->second;
          cmdIdentity id = s->bindCmdAlias(e.text, e.uid);
          // A placeholder left by reopenCmdClaim has no uid to point to, so it uses up the claim
          // without an alias line.
          if (!id.uid.empty()) encodeAlias(aliases, e.uid, e.ts, id.uid);
          // Marks the engine copy as known, or the next transcript read would offer it again and
          // take another claim.
          s->uids.emplace(e.uid, uidPlace{});
          continue;
        }
      }
      ledgerEvent rec{.kind = e.kind, .text = e.text, .uid = e.uid, .parent = e.parent, .ts = e.ts,
                      .logSeq = ++s->maxSeq};
      auto c = s->claimByUid.find(rec.uid);
      auto id = s->cmdIDOf.find(rec.uid);
      // Encoded before record(), which moves the event away.
      encodeLine(lines, rec, c == s->claimByUid.end() ? "" : c->second, id == s->cmdIDOf.end() ? "" : id->second, now);
      s->record(std::move(rec));
    }
  }
  // Aliases go last, because a replay binds an alias only if the line of its command was loaded
  // before it.
  writeBatch(*s, path, lines + aliases);
}

bool msgLogLastCmdIs(const Manager& m, const std::string& windowId, const std::string& text) {
  if (msgLogPath(m.storePath, windowId).empty()) return false;
  auto s = loadMsgLog(m, windowId);
  Lock l(s->mu);
  // Kept apart from the events, so the answer holds even when the newest command has left memory.
  return s->anyCommand && s->lastCommand == text;
}

// Lets one more engine copy of this text be bound instead of recorded, to the newest command that
// matches the key.
void reopenCmdClaim(const Manager& m, const std::string& windowId, const std::string& key) {
  auto s = loadMsgLog(m, windowId);
  Lock l(s->mu);
  ++s->unclaimedCmd[key];
  const ledgerEvent* hit = newestCommandFor(*s, key, s->events, s->events.size());
  // Declared out here because `hit` may point into it until the push below.
  std::deque<ledgerEvent> all;
  if (hit == nullptr && s->dropped > 0) {
    all = s->readAllEvents();
    // The kept events were searched already, so only the part in front of them is looked at.
    hit = newestCommandFor(*s, key, all, std::min(all.size(), static_cast<size_t>(s->dropped)));
  }
  if (hit != nullptr) {
    s->pushPendingCmd(key, hit->uid, hit->text);
  } else {
    // The placeholder keeps the queue as long as the count, so the next copy uses it up and not
    // the entry of a later message.
    s->pushPendingCmd(key, "", "");
  }
}

// Gives each event the other uid of its message, in both directions: an engine copy gets the
// command uid and a command gets the engine uid.
std::vector<Event> annotateAltUids(const Manager& m, const std::string& windowId, std::vector<Event> events) {
  if (events.empty()) return events;
  std::shared_ptr<MsgLog> s;
  {
    auto& ledgers = m.slot<Ledgers>();
    Lock l(ledgers.mu);
    // Looks in the table directly, so asking about an unknown window does not create a state for
    // it.
    auto it = ledgers.byWindow.find(windowId);
    if (it == ledgers.byWindow.end()) return events;
    s = it->second;
  }
  Lock l(s->mu);
  if (s->alias.empty()) return events;
  for (auto& e : events) {
    std::string other;
    if (auto a = s->alias.find(e.uid); a != s->alias.end()) {
      other = a->second.uid;
    } else if (auto r = s->aliasRev.find(e.uid); r != s->aliasRev.end()) {
      other = r->second;
    }
    if (!other.empty() && other != e.altUid) e.altUid = other;
  }
  return events;
}

// Puts given events the ledger lacks at their place among the kept ones. With the ledger A B C and
// the given x B y C z, x goes before B as the first match, y behind B and z to the end: A x B y C
// z.
std::vector<Event> mergeWithMsgLog(const Manager& m, const std::string& windowId,
                                   const std::vector<Event>& given) {
  if (msgLogPath(m.storePath, windowId).empty()) return given;
  auto s = loadMsgLog(m, windowId);
  std::vector<Event> ledger;  // the kept events; the first is at ledger position `first`
  int64_t first = 0;
  // Per given event: whether the ledger knows its uid, and the ledger position it stands
  // for (an engine copy stands for its message); -1 for none.
  std::vector<char> known(given.size(), 0);
  std::vector<int64_t> at(given.size(), -1);
  {
    Lock l(s->mu);
    first = s->dropped;
    ledger.reserve(s->events.size());
    for (const auto& e : s->events) ledger.push_back(e.toEvent());
    for (size_t i = 0; i < given.size(); ++i) {
      const auto& u = given[i].uid;
      if (u.empty()) continue;
      auto p = s->uids.find(u);
      known[i] = p != s->uids.end();
      if (auto a = s->alias.find(u); a != s->alias.end())
        if (auto c = s->uids.find(a->second.uid); c != s->uids.end() && c->second.pos >= 0) at[i] = c->second.pos;
      // The alias is tried first because a bound engine copy has no position of its own; its
      // message has one.
      if (at[i] < 0 && p != s->uids.end()) at[i] = p->second.pos;
    }
  }
  if (ledger.empty()) return given;
  // Unknown events behind this index go to the end. With no match it stays -1 and all unknown
  // events do.
  int64_t lastKnown = -1;
  for (size_t i = given.size(); i > 0; --i) {
    if (at[i - 1] >= 0) {
      lastKnown = static_cast<int64_t>(i - 1);
      break;
    }
  }
  // The engine's version of a kept ledger event, by its index among the kept.
  std::unordered_map<size_t, size_t> replace;
  std::vector<Event> head, tail;
  std::map<int64_t, std::vector<Event>> behind;
  std::optional<int64_t> firstMatched, latestMatched;
  for (size_t i = 0; i < given.size(); ++i) {
    const auto& e = given[i];
    if (known[i]) {
      if (int64_t p = at[i]; p >= 0) {
        if (!firstMatched) firstMatched = p;
        latestMatched = p;
        // Only the ledger event's own uid brings the engine's version; an alias keeps the
        // server's command.
        if (p >= first && ledger[static_cast<size_t>(p - first)].uid == e.uid) replace[static_cast<size_t>(p - first)] = i;
      }
      // The ledger supplies known events itself, so they are not added a second time.
      continue;
    }
    if (static_cast<int64_t>(i) > lastKnown) {
      tail.push_back(e);
    } else if (!latestMatched) {
      head.push_back(e);
    } else if (*latestMatched >= first) {
      behind[*latestMatched].push_back(e);
    }
  }
  std::vector<Event> out;
  out.reserve(ledger.size() + given.size());
  for (size_t k = 0; k < ledger.size(); ++k) {
    const int64_t p = first + static_cast<int64_t>(k);
    if (firstMatched && p == *firstMatched)
      for (auto& e : head) out.push_back(std::move(e));
    if (auto r = replace.find(k); r != replace.end()) {
      Event e = given[r->second];
      // The engine's version takes over the ledger's number if it has none, so the merged event
      // keeps its sequence number.
      if (e.logSeq == 0) e.logSeq = ledger[k].logSeq;
      out.push_back(std::move(e));
    } else {
      out.push_back(std::move(ledger[k]));
    }
    if (auto b = behind.find(p); b != behind.end())
      for (auto& e : b->second) out.push_back(std::move(e));
  }
  for (auto& e : tail) out.push_back(std::move(e));
  return out;
}

std::vector<Event> ledgerCatchUp(const Manager& m, const std::string& windowId,
                                 const std::string& transcriptPath, std::vector<Event> events, bool truncated) {
  if (events.empty() || msgLogPath(m.storePath, windowId).empty()) return events;
  auto s = loadMsgLog(m, windowId);
  int64_t idx;
  bool engine;
  {
    Lock l(s->mu);
    idx = s->lastKnownIndex(events);
    engine = s->hasEngineEvent();
  }
  // With five events of which the third is the last known, idx is 2 and the fourth and fifth are
  // returned.
  if (idx >= 0) return {events.begin() + idx + 1, events.end()};
  // An untruncated list has nothing further back to read, and without any engine event in the
  // ledger no older transcript line could match.
  if (!truncated || !engine) return events;
  for (int64_t limit = kCatchUpFirst;;) {
    int64_t size = std::min(limit, kCatchUpMax);
    auto tail = parseSessionTail(transcriptPath, size);
    int64_t k;
    {
      // The lock is taken only for the lookup, not while the transcript is parsed.
      Lock l(s->mu);
      k = s->lastKnownIndex(tail.events);
    }
    if (k >= 0) return {tail.events.begin() + k + 1, tail.events.end()};
    // Ends once the whole transcript was read or the largest tail tried; the events as given are
    // then the answer.
    if (!tail.truncated || size >= kCatchUpMax) break;
    limit = size * 4;
  }
  return events;
}

std::vector<protocol::Event> catchupSince(const Manager& m, const std::string& windowId, const std::string& clientId) {
  if (clientId.empty()) return {};
  int64_t since = m.Cursor(clientId, windowId);
  // A cursor of 0 means that nothing was acknowledged.
  if (since == 0) return {};
  auto log = loadMsgLog(m, windowId);
  std::vector<protocol::Event> out;
  {
    // The kept events are more than a page, so a cursor behind them is a page or more behind.
    Lock l(log->mu);
    for (const auto& ev : log->events) {
      // A cursor of 10 skips events up to number 10 and starts with 11.
      if (ev.logSeq <= since) continue;
      // More than a page: the client reloads the whole history instead.
      if (out.size() == tuning::kCatchupMax) return {};
      out.push_back(ev.toEvent());
    }
  }
  if (out.empty()) return {};
  // Called after the block above has released the ledger's lock, because annotateAltUids takes it
  // again.
  return annotateAltUids(m, windowId, std::move(out));
}

}  // namespace zvt::window
