/*
 * Lists, opens, deletes and pages through the recorded conversations of Claude and Codex. A
 * listing reads just the first lines of a file for its folder and title, then merges both kinds,
 * newest first. Opening and deleting turn the client's id into a path through one shared lookup
 * that keeps to the session folders. Older history is found by matching previews of events the
 * client already shows against the recent events of its window. Claude summaries and parsed events
 * are cached for the whole process by path, and are renewed when a file's size or modification
 * time changes; each cache has its own mutex, which is not held while a file is read.
 */
#include "server/window/git/run/gitrun.hpp"
#include "server/window/record/sessionlist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/core/jsonat.hpp"
#include "server/window/core/services.hpp"
#include "server/window/files/trash.hpp"
#include "server/window/record/chatlog.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/record/wrapscan.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::Event;
using protocol::Outbound;
using protocol::SessionInfo;

constexpr size_t kCodexLineBuf = 1u << 20;
// A longer line ends the reading, so a rollout whose folder, id or first prompt comes only after
// such a line gets no summary and is not listed.
constexpr size_t kCodexLineMax = 8u << 20;

// Calls fn for at most maxLines lines (a last line without a line feed counts too) until
// it returns false. A line longer than maxLine (0: no limit) ends the reading.
template <class Fn>
void eachLine(std::FILE* f, size_t bufSize, size_t maxLine, int maxLines, Fn&& fn) {
  std::vector<char> buf(bufSize);
  // Holds the part of a line carried over from earlier reads, so a line may span several buffers.
  std::string line;
  int count = 0;
  auto deliver = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++count;
    return fn(line);
  };
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf.data() + start, i - start);
      start = i + 1;
      // Checked before delivery, so an overlong line never reaches fn.
      if (maxLine != 0 && line.size() > maxLine) return;
      // The line is delivered before the count is compared, so a limit of 2 delivers exactly two
      // lines.
      if (!deliver() || count >= maxLines) return;
      line.clear();
    }
    line.append(buf.data() + start, n - start);
    // Needed here as well, since a line without a break would otherwise grow with every read. The
    // text held can pass the limit by at most one buffer.
    if (maxLine != 0 && line.size() > maxLine) return;
  }
  // Reached only at the end of the data with lines still allowed. An empty rest is not delivered,
  // whereas empty lines in the middle are.
  if (!line.empty()) deliver();
}

struct FileStamp {
  int64_t size = 0;
  int64_t modNs = 0;
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Unix seconds of the file's modification time; 0 when it cannot be read.
int64_t modifiedUnix(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
}

// Looks at the entry itself and not at a link's target, so a link to a folder does not count as a
// folder and the scan does not descend into it. An entry that cannot be read counts as no folder.
bool isFolderEntry(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.symlink_status(ec)) && !ec;
}

// --- summary cache ---

struct sessionSummary {
  int64_t mod = 0;  // Unix nanoseconds
  int64_t size = 0;
  SessionInfo info;
  // Failed summaries are cached too, so a file without a usable prompt is not read again at each
  // listing until it changes.
  bool ok = false;
};

// A listing takes this lock while it holds listingMu, so code holding this one must not ask for
// listingMu.
std::mutex& summaryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, sessionSummary>& summaries() {
  static std::map<std::string, sessionSummary> m;
  return m;
}
// Held by a Claude scan from its start to the end of its pruning.
std::mutex& listingMu() {
  static std::mutex mu;
  return mu;
}

std::mutex& engineLookupMu() {
  static std::mutex mu;
  return mu;
}
SessionEngineFn& engineLookup() {
  static SessionEngineFn fn;
  return fn;
}

std::string providerEngineOf(const std::string& id) {
  SessionEngineFn fn;
  {
    std::lock_guard l(engineLookupMu());
    // Copied under the lock and called after it is released, so a slow lookup holds up nobody and
    // may itself set a new one.
    fn = engineLookup();
  }
  return fn ? fn(id) : std::string();
}

// --- event cache ---

struct cachedEvents {
  int64_t size = 0;
  int64_t mod = 0;  // Unix nanoseconds
  SessionEventsPtr data;
  int64_t lastUse = 0;  // Unix nanoseconds
};

std::mutex& eventCacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, cachedEvents>& eventCache() {
  static std::map<std::string, cachedEvents> m;
  return m;
}

// The current time in Unix nanoseconds, strictly later on every call so that the least
// recently used entry is always one.
int64_t useStamp() {
  static std::atomic<int64_t> last{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Example: if the clock reads 100 and the last stamp is 100, the result is 101. The stamps
  // therefore still rise when the clock stands still or is set back.
  int64_t prev = last.load();
  int64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

// One shared empty list stands for "nothing to show", so callers can use the result without
// testing for null.
SessionEventsPtr emptyEvents() {
  static const SessionEventsPtr none = std::make_shared<const SessionEvents>();
  return none;
}

// Entry i belongs to event i; matchAnchors relies on the two lists keeping the same order.
std::vector<std::string> previewsOf(const std::vector<Event>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(anchorPreview(e.text));
  return out;
}

// --- locating a client's session id ---

// The path lies inside root once every link of both is resolved.
bool resolvesInside(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  std::error_code ec;
  // Fails for a path that does not exist, which counts as not inside. A link within the root that
  // leads elsewhere is judged by its target.
  fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  // The root itself is not a session, so equality is refused.
  return p != r && base::path_within(p.string(), r.string());
}

// An empty path means that no session was found; the flag then has no meaning.
struct Located {
  std::string path;
  bool codex = false;
};

// Claude projects are searched first, then the Codex homes in order. The first hit decides: if it
// resolves outside its root the answer is empty, and no further home is tried. The forbidden
// characters are given with an explicit length of 3, because the NUL among them would otherwise
// end the string.
Located locate(const Manager& m, const std::string& id) {
  // A client's id names one file; it never carries a folder.
  if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return {};
  if (std::string p = findSessionIn(id, ""); !p.empty())
    return resolvesInside(p, claudeProjectsRoot()) ? Located{p, false} : Located{};
  for (const auto& r : codexRoots(m))
    if (std::string p = findCodexRollout(r.folder, id); !p.empty())
      return resolvesInside(p, base::path_join(r.folder, "sessions")) ? Located{p, true} : Located{};
  return {};
}

Outbound sessionListFrame(const std::string& reqId, std::vector<SessionInfo> list) {
  Outbound f;
  f.type = "sessionList";
  f.reqId = reqId;
  f.sessions = std::move(list);
  return f;
}

// The Claude part of a listing, under the listing lock.
std::vector<SessionInfo> claudeSessions(const std::string& root) {
  std::vector<SessionInfo> out;
  // Two scans at once could undo each other's work: one that passed a folder before a new file
  // appeared would prune the summary the other had just stored.
  std::lock_guard listing(listingMu());
  std::set<std::string> seen;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isFolderEntry(*it)) continue;
    std::error_code sub;
    // Uses an error code of its own, so a project folder that cannot be read ends only this inner
    // loop and the scan goes on with the next.
    for (fs::directory_iterator f(it->path(), sub); !sub && f != end; f.increment(sub)) {
      if (isFolderEntry(*f)) continue;
      std::string path = f->path().string();
      if (!f->path().filename().string().ends_with(".jsonl")) continue;
      // Recorded before the summary is judged, so that pruning keeps the cached failures as well.
      seen.insert(path);
      auto s = summarizeSessionCached(path);
      if (!s.ok) continue;
      // Set on the copy after the cache was read, so a changed lookup takes effect without the
      // file changing.
      if (std::string eng = providerEngineOf(s.info.id); !eng.empty()) s.info.engine = eng;
      out.push_back(std::move(s.info));
    }
  }
  // If the walk broke off early, entries not reached are dropped too; that costs only a new read
  // next time.
  pruneSessionSummaries(seen);
  return out;
}

struct codexCand {
  std::string path, engine;
  int64_t mod = 0;  // Unix seconds
};

// The Codex part of a listing: the newest 300 rollouts under every Codex home.
std::vector<SessionInfo> codexSessions(const Manager& m) {
  std::vector<codexCand> cands;
  for (const auto& r : codexRoots(m))
    for (auto& f : codexRolloutFiles(r.folder)) {
      struct stat st {};
      // A rollout can vanish between the folder listing and this call; it is then left out.
      if (::stat(f.c_str(), &st) != 0) continue;
      cands.push_back({std::move(f), r.engine, static_cast<int64_t>(st.st_mtim.tv_sec)});
    }
  // Sorting needs only file times, so the contents are read just for the candidates that survive
  // the cut. Equal times keep the order of the homes.
  std::stable_sort(cands.begin(), cands.end(), [](const codexCand& a, const codexCand& b) { return a.mod > b.mod; });
  if (cands.size() > kSessionListMax) cands.resize(kSessionListMax);
  std::vector<SessionInfo> out;
  // A candidate without a summary shortens the list; no older rollout moves up in its place.
  for (const auto& c : cands)
    if (auto s = summarizeCodexSession(c.path, c.engine); s.ok) out.push_back(std::move(s.info));
  return out;
}

}  // namespace

// --- summaries ---

SessionSummary summarizeSession(const std::string& path) {
  SessionSummary out;
  std::FILE* f = base::fopen_placed(path);
  if (f == nullptr) return out;
  std::string dir, title;
  // Reading stops as soon as both values are found, which for most lines of a long session saves
  // the parsing.
  eachLine(f, 256 * 1024, 0, kSummaryLines, [&](const std::string& line) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      if (dir.empty()) dir = strAt(o, "cwd");
      // Cleaning may leave an empty title, in which case the next user record gets its turn.
      if (title.empty() && strAt(o, "type") == "user" && !flagAt(o, "isMeta") && !flagAt(o, "isSidechain"))
        if (auto* msg = o.if_contains("message")) title = cleanTitle(messageText(json::serialize(*msg)));
    }
    return dir.empty() || title.empty();
  });
  std::fclose(f);
  // Both are required, so a session that lacks a folder or a prompt within the lines read is not
  // listed.
  if (dir.empty() || title.empty()) return out;
  std::string name = base::base_name(path);
  // Six is the length of the suffix: "abc.jsonl" gives the id "abc".
  out.info.id = name.ends_with(".jsonl") ? name.substr(0, name.size() - 6) : name;
  out.info.dir = dir;
  out.info.title = truncateRunes(title, kTitleRunes);
  out.info.modified = modifiedUnix(path);
  out.info.gitUnix = cachedLastCommitUnix(dir);
  out.ok = true;
  return out;
}

SessionSummary summarizeSessionCached(const std::string& path) {
  // Taken before the file is read. If the file grows meanwhile, the stored stamp is already out of
  // date and the next call reads it again; the reverse order could keep an old summary for a new
  // stamp.
  auto stamp = stampOf(path);
  if (!stamp) return {};
  SessionSummary out;
  bool hit = false;
  {
    std::lock_guard l(summaryMu());
    auto& cache = summaries();
    if (auto it = cache.find(path); it != cache.end() && it->second.mod == stamp->modNs && it->second.size == stamp->size) {
      out = {it->second.info, it->second.ok};
      hit = true;
    }
  }
  if (hit) {
    // The folder's commit time moves on while the file stays the same.
    if (out.ok) out.info.gitUnix = cachedLastCommitUnix(out.info.dir);
    return out;
  }
  out = summarizeSession(path);
  // Two callers that miss together both read the file, and the later store wins.
  std::lock_guard l(summaryMu());
  summaries()[path] = {stamp->modNs, stamp->size, out.info, out.ok};
  return out;
}

void pruneSessionSummaries(const std::set<std::string>& seen) {
  std::lock_guard l(summaryMu());
  std::erase_if(summaries(), [&](const auto& kv) { return !seen.contains(kv.first); });
}

SessionSummary summarizeCodexSession(const std::string& path, const std::string& engine) {
  SessionSummary out;
  std::FILE* f = base::fopen_placed(path);
  if (f == nullptr) return out;
  std::string dir, title, id;
  // Unlike a Claude session, the id must come from the file's contents, so reading goes on until
  // folder, title and id are all known.
  eachLine(f, kCodexLineBuf, kCodexLineMax, kSummaryLines, [&](const std::string& line) {
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.get_object();
      const auto* pv = o.if_contains("payload");
      const json::object* p = pv != nullptr && pv->is_object() ? &pv->get_object() : nullptr;
      std::string type = strAt(o, "type");
      if (p != nullptr && type == "session_meta") {
        if (dir.empty()) dir = strAt(*p, "cwd");
        if (id.empty()) id = strAt(*p, "id");
      } else if (p != nullptr && type == "response_item" && title.empty() && strAt(*p, "type") == "message" &&
                 strAt(*p, "role") == "user") {
        // The text items of one message are joined without a separator; items without text add
        // nothing.
        std::string text;
        if (auto* c = p->if_contains("content"); c != nullptr && c->is_array())
          for (const auto& item : c->get_array())
            if (item.is_object()) text += strAt(item.get_object(), "text");
        title = cleanTitle(base::trim_space(text));
      }
    }
    return dir.empty() || title.empty() || id.empty();
  });
  std::fclose(f);
  if (dir.empty() || title.empty() || id.empty()) return out;
  out.info.id = id;
  out.info.dir = dir;
  out.info.title = truncateRunes(title, kTitleRunes);
  out.info.modified = modifiedUnix(path);
  out.info.gitUnix = cachedLastCommitUnix(dir);
  out.info.engine = engine;
  out.ok = true;
  return out;
}

// A lookup already under way finishes with the copy it took; later ones use the new function.
void setSessionEngineLookup(SessionEngineFn fn) {
  std::lock_guard l(engineLookupMu());
  engineLookup() = std::move(fn);
}

// --- paging ---

std::string firstRunes(std::string_view text, size_t n) { return std::string(base::truncate_runes(text, n)); }

// Stored events and the client's anchors both pass through here, which is what makes a plain
// comparison of the two work. Trimming comes first so that leading blanks do not use up the
// length.
std::string anchorPreview(std::string_view text) { return firstRunes(base::trim_space(text), kPreviewRunes); }

// Reads a growing tail until it yields enough events, covers the whole file or reaches max. With a
// start of 100 and a max of 1000 the sizes tried are 100, 400 and 1000.
std::vector<Event> readSessionEventsAdaptive(const std::string& path, int64_t start, int64_t max, size_t want) {
  // At least 1, because zero times four stays zero and the loop would not move on.
  int64_t n = std::max<int64_t>(start, 1);
  for (;;) {
    auto t = parseSessionTail(path, n);
    if (t.events.size() >= want || !t.truncated || n >= max) {
      // The surplus is taken from the front, so the newest events remain.
      if (t.events.size() > want)
        t.events.erase(t.events.begin(), t.events.end() - static_cast<std::ptrdiff_t>(want));
      return std::move(t.events);
    }
    n = std::min(n * 4, max);
  }
}

SessionEventsPtr codexSessionEvents(const std::string& path) {
  auto all = parseCodexEvents(path).events;
  auto out = std::make_shared<SessionEvents>();
  // The whole rollout is parsed, then only the newest kPagedEvents are kept; with fewer than that,
  // all stay.
  size_t from = all.size() > kPagedEvents ? all.size() - kPagedEvents : 0;
  out->events.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(all.end()));
  out->prefixes = previewsOf(out->events);
  return out;
}

SessionEventsPtr cachedSessionEvents(const std::string& path) {
  auto stamp = stampOf(path);
  if (!stamp) return emptyEvents();
  const int64_t now = useStamp();
  {
    std::lock_guard l(eventCacheMu());
    auto& cache = eventCache();
    if (auto it = cache.find(path); it != cache.end() && it->second.size == stamp->size && it->second.mod == stamp->modNs) {
      it->second.lastUse = now;
      return it->second.data;
    }
  }
  auto fresh = std::make_shared<SessionEvents>();
  fresh->events = readSessionEventsAdaptive(path, kPagingTailStart, kPagingTailMax, kPagedEvents);
  fresh->prefixes = previewsOf(fresh->events);
  SessionEventsPtr data = std::move(fresh);
  std::lock_guard l(eventCacheMu());
  auto& cache = eventCache();
  cache[path] = {stamp->size, stamp->modNs, data, now};
  // The new entry's stamp dates from before its file was read, so it may itself be the oldest and
  // go at once. That does no harm: the shared pointer keeps the data alive for this caller and for
  // others still using an evicted entry.
  while (cache.size() > kPagedFilesCached) {
    auto oldest = std::min_element(cache.begin(), cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    cache.erase(oldest);
  }
  return data;
}

SessionEventsPtr windowSessionEvents(Manager& m, Window& w) {
  const std::string kind = baseKind(w.engineOf());
  // Engines with a chat log of their own supply events and previews together, so no session file
  // is looked up for them.
  if (chatLogged(kind)) {
    auto page = chatLogPage(m, w);
    auto out = std::make_shared<SessionEvents>();
    out->events = std::move(page.events);
    out->prefixes = std::move(page.previews);
    return out;
  }
  std::string path = windowSessionPath(m, w);
  if (path.empty()) return emptyEvents();
  if (kind == "codex") return codexSessionEvents(path);
  if (kind == "claude") return cachedSessionEvents(path);
  return emptyEvents();
}

// In "a\nbc" the needle "bc" is found after the line break and counts, while "c" does not. The
// search moves on by one character after a miss, so overlapping places are tried too.
bool containsAtLineStart(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    if (at == 0 || text[at - 1] == '\n') return true;
  return false;
}

// Gives the index of the event that matches the first anchor, or -1. A strict pass wants the
// anchors side by side; only when that fails does a looser one allow gaps. Both run from the end,
// so a repeated passage matches at its latest place: previews a, b, a, b with anchors a, b give 2.
int64_t matchAnchors(const std::vector<Event>& events, const std::vector<std::string>& prefixes,
                     const std::vector<std::string>& anchors) {
  const int64_t n = static_cast<int64_t>(prefixes.size());
  const int64_t a = static_cast<int64_t>(anchors.size());
  if (a == 0 || n == 0) return -1;
  // With more anchors than events the start is negative and the strict pass is skipped.
  for (int64_t i = n - a; i >= 0; --i) {
    bool all = true;
    for (int64_t k = 0; k < a && all; ++k) all = anchors[k] == prefixes[i + k];
    if (all) return i;
  }
  auto matchesAt = [&](const std::string& anchor, int64_t j) {
    if (prefixes[j] == anchor) return true;
    // A command may hold the anchor as one of its later lines, which its preview alone would not
    // show. The bound protects the access should there be fewer events than previews.
    return j < static_cast<int64_t>(events.size()) && events[j].kind == "command" &&
           containsAtLineStart(events[j].text, anchor);
  };
  for (int64_t i = n - 1; i >= 0; --i) {
    if (!matchesAt(anchors[0], i)) continue;
    int64_t prev = i;
    bool all = true;
    for (int64_t k = 1; k < a && all; ++k) {
      all = false;
      // The reach counts from the previous hit, not from the first. Previews x, t, y with anchors
      // x, y give 0 if the reach is at least 2. The nearest hit is taken and not reconsidered; a
      // failure moves on to an earlier start.
      for (int64_t j = prev + 1; j <= prev + static_cast<int64_t>(kLooseAnchorReach) && j < n; ++j)
        if (matchesAt(anchors[k], j)) {
          prev = j;
          all = true;
          break;
        }
    }
    if (all) return i;
  }
  return -1;
}

// --- requests ---

void ListSessions(Manager& m, const ReplyFn& reply, const std::string& reqId) {
  std::string home = base::home_dir();
  if (home.empty()) {
    reply(protocol::ErrorK(reqId, "", "找不到用户主目录"));
    return;
  }
  const std::string root = base::path_join(home, ".claude/projects");
  {
    std::error_code ec;
    fs::directory_iterator probe(root, ec);
    if (ec) {
      // Without a projects folder nothing is listed, Codex sessions included.
      reply(sessionListFrame(reqId, {}));
      return;
    }
  }
  std::vector<SessionInfo> out = claudeSessions(root);
  for (auto& s : codexSessions(m)) out.push_back(std::move(s));
  // Stable, so at equal times the Claude sessions stay ahead of the Codex ones added after them.
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.modified > b.modified; });
  // Cut only after merging and sorting, so the limit applies to both kinds together.
  if (out.size() > kSessionListMax) out.resize(kSessionListMax);
  reply(sessionListFrame(reqId, std::move(out)));
}

std::string clientSessionFile(const Manager& m, const std::string& id) { return locate(m, id).path; }

void OpenSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  Located at = locate(m, id);
  if (at.path.empty()) {
    reply(protocol::ErrorK(reqId, "", "找不到会话"));
    return;
  }
  Transcript t = at.codex ? readCodexTranscript(at.path) : readSessionTranscript(at.path);
  Outbound f;
  f.type = "sessionTranscript";
  // The frame has no window behind it here; the field carries the session's id.
  f.windowId = id;
  f.dir = std::move(t.cwd);
  f.title = std::move(t.title);
  f.events = std::move(t.events);
  reply(f);
}

void DeleteSession(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& id) {
  Located at = locate(m, id);
  if (at.path.empty()) {
    reply(protocol::ErrorK(reqId, "", "找不到会话"));
    return;
  }
  // A window still resumes this session: deleting it would cut that conversation off.
  bool inUse = false;
  for (const auto& info : m.snapshot()) inUse = inUse || (!id.empty() && info.session == id);
  if (inUse) {
    reply(protocol::ErrorK(reqId, "", "这个会话正被一个窗口使用,不能删除"));
    return;
  }
  // Into the trash, so that a slip of the finger can be undone.
  auto moved = moveToTrash(at.path, ownTrashDir(m.storePath), m.now());
  if (!moved) {
    reply(protocol::ErrorK(reqId, "", "删除失败:%s", {moved.error().message()}));
    return;
  }
  // Success is answered with a new listing under the same request id; its scan also drops the
  // cached summary of a moved Claude file.
  ListSessions(m, reply, reqId);
}

void LoadOlder(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::string& anchor, const std::vector<std::string>& anchors) {
  Outbound page;
  page.type = "historyPage";
  page.reqId = reqId;
  page.windowId = windowId;
  auto w = m.get(windowId);
  if (!w) {
    reply(page);
    return;
  }
  SessionEventsPtr all = windowSessionEvents(m, *w);
  const auto& events = all->events;
  if (events.empty()) {
    reply(page);
    return;
  }
  std::vector<std::string> wanted;
  for (const auto& a : anchors)
    if (std::string p = anchorPreview(a); !p.empty()) wanted.push_back(std::move(p));
  // The single anchor counts only when the list gives nothing usable, which includes a list of
  // blank texts.
  if (wanted.empty())
    if (std::string p = anchorPreview(anchor); !p.empty()) wanted.push_back(std::move(p));
  // Without any anchor the page ends at the newest event.
  int64_t end = static_cast<int64_t>(events.size());
  if (!wanted.empty()) {
    // The matched event is already on the client's screen, so its index serves as the exclusive
    // end of the page.
    end = matchAnchors(events, all->prefixes, wanted);
    if (end < 0) {
      // A full list may have lost older events to the limit, so more history is reported as
      // possible; a shorter one is not cut by that limit.
      page.truncated = events.size() >= kPagedEvents;
      reply(page);
      return;
    }
  }
  // With a page size of 30, an end of 50 gives events 20 to 49 and more to come, while an end of
  // 10 gives 0 to 9 and nothing before them.
  int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(kOlderPageEvents));
  // A copy, because the events may belong to the shared cache and the next step takes its list by
  // move.
  std::vector<Event> slice(events.begin() + start, events.begin() + end);
  page.events = annotateAltUids(m, windowId, displayCommands(m, w.get(), std::move(slice)));
  page.truncated = start > 0;
  reply(page);
}

}  // namespace zvt::window
