/*
 * Maps a client's message id to a transcript uuid in steps: id to command uid, command uid to its
 * unbound ledger row, then row to a transcript prompt with the same text inside the row's time
 * window. The two resolver factories load the ledger once and return functions that share it and
 * one copy of the transcript. The ledger lock is let go during the transcript scan, so what was
 * read before it is checked again afterwards. promptResolver stores the match it finds, in memory
 * and in the file, while unsentResolver draws its answer from the absence of one.
 */
#include "server/window/record/forgetresolve.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "server/window/record/rewrite.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

// The command uid a client id names; empty when the ledger does not know it.
std::string commandOf(const MsgLog& s, const std::string& id) REQUIRES(s.mu) {
  if (isCommandUid(id)) return id;
  auto it = s.cmdOf.find(id);
  return it != s.cmdOf.end() ? it->second : std::string();
}

// A uuid the ledger already lists belongs to another message. The order of the rest is kept,
// because promptResolver may pick by position.
void dropTaken(const MsgLog& s, std::vector<promptHit>& hits) REQUIRES(s.mu) {
  std::vector<promptHit> kept;
  for (auto& h : hits)
    if (!s.uids.contains(h.uuid)) kept.push_back(std::move(h));
  hits = std::move(kept);
}

// The oldest hit with a time inside [.., before).
const promptHit* timedHit(const std::vector<promptHit>& hits, int64_t before) {
  // Hits come oldest first, so the first match is the oldest; one without a time cannot be placed
  // and is passed over. The pointer leads into hits and lasts only as long as that vector is
  // unchanged.
  for (const auto& h : hits)
    if (h.ts != 0 && h.ts < before) return &h;
  return nullptr;
}

}  // namespace

int64_t cmdRowMs(std::string_view uid) {
  if (!uid.starts_with("cmd-")) return 0;
  uid.remove_prefix(4);
  uid = uid.substr(0, uid.find('-'));
  // Up to 18 digits stay below 10^18, so the sum cannot overflow an int64_t.
  if (uid.empty() || uid.size() > 18) return 0;
  int64_t v = 0;
  for (char c : uid) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  // Small numbers are counters, not times: "cmd-1700000000000-1" gives 1700000000000, "cmd-1-1-0"
  // gives 0.
  return v > 999'999'999'999 ? v : 0;
}

std::optional<unclaimedRowInfo> unclaimedRow(const MsgLog& s, const std::string& cmdUid) {
  auto k = s.pendingKey.find(cmdUid);
  if (k == s.pendingKey.end()) return std::nullopt;
  unclaimedRowInfo r;
  r.key = k->second;
  r.from = cmdRowMs(cmdUid);
  // Several unbound messages can share one text; pos is this row's place among them and serves
  // when no time is known.
  if (auto rows = s.pendingCmd.find(r.key); rows != s.pendingCmd.end()) {
    for (size_t i = 0; i < rows->second.size(); ++i) {
      if (rows->second[i].uid == cmdUid) {
        r.pos = i;
        break;
      }
    }
  }
  // The row's time and the next command's, found among the kept events or else in the file.
  auto find = [&](const std::deque<ledgerEvent>& events) {
    for (size_t i = events.size(); i > 0; --i) {
      if (events[i - 1].uid != cmdUid) continue;
      if (r.from == 0) r.from = events[i - 1].ts;
      // i is already one past the row, so this starts at the event after it. The first command
      // found there ends the search even if its uid holds no time, and before then stays
      // unlimited.
      for (size_t j = i; j < events.size(); ++j) {
        if (!isCommandUid(events[j].uid)) continue;
        if (int64_t t = cmdRowMs(events[j].uid); t > 0) r.before = t;
        break;
      }
      return true;
    }
    return false;
  };
  // The whole file is read only when the row's place shows it has left the kept events.
  if (!find(s.events) && s.dropped > 0) {
    auto p = s.uids.find(cmdUid);
    if (p != s.uids.end() && p->second.pos >= 0 && p->second.pos < s.dropped) (void)find(s.readAllEvents());
  }
  return r;
}

std::vector<promptHit> promptLinesWithText(std::string_view data, const std::string& key, int64_t from) {
  std::vector<promptHit> hits;
  auto lines = parseSession(data);
  for (size_t i = lines.size(); i > 0; --i) {
    const auto& raw = lines[i - 1].raw;
    if (raw.find("\"type\":\"user\"") == std::string::npos) continue;
    const forgetLine& l = lines[i - 1].l;
    if (l.type != "user") continue;
    int64_t ts = parseTsMs(l.timestamp);
    // Walking from the newest line back lets the scan stop early, with two seconds of slack for
    // clocks that differ: with from at 10000, a line at 7999 ends it. Lines without a time do not.
    if (from > 0 && ts != 0 && ts < from - 2000) break;
    if (l.isMeta || l.isSidechain || l.isCompactSummary || l.uuid.empty()) continue;
    // The key is compared as display text, so the transcript's text must be cleaned and cut in the
    // same way first.
    std::string text = truncateRunes(cleanTitle(messageText(l.message)), kEventTextRunes);
    if (text != key || !l.isHumanPrompt()) continue;
    hits.push_back({l.uuid, ts});
  }
  std::reverse(hits.begin(), hits.end());
  return hits;
}

std::function<std::string(const std::string&)> promptResolver(const Manager& m, const std::string& windowId,
                                                              std::string data) {
  if (msgLogPath(m.storePath, windowId).empty()) return [](const std::string& id) { return id; };
  auto s = loadMsgLog(m, windowId);
  auto bytes = std::make_shared<const std::string>(std::move(data));
  // The returned function keeps a bare pointer, so the Manager must outlive it.
  const Manager* mp = &m;
  return [mp, windowId, s, bytes](const std::string& id) -> std::string {
    std::string uid;
    unclaimedRowInfo row;
    {
      Lock l(s->mu);
      uid = commandOf(*s, id);
      if (uid.empty()) return id;
      if (auto b = s->aliasRev.find(uid); b != s->aliasRev.end()) return b->second;
      auto r = unclaimedRow(*s, uid);
      if (!r) return id;
      row = *r;
    }
    // The transcript is scanned without the lock; hits another binding took meanwhile are
    // filtered out once it is held again.
    auto hits = promptLinesWithText(*bytes, row.key, row.from);
    std::string chosen;
    {
      Lock l(s->mu);
      dropTaken(*s, hits);
      // With a known time, the oldest free prompt before the next command wins. Without one,
      // position decides: pos 1 takes the second free prompt with this text.
      if (row.from > 0) {
        if (auto* h = timedHit(hits, row.before)) chosen = h->uuid;
      } else if (row.pos < hits.size()) {
        chosen = hits[row.pos].uuid;
      }
      // Another call may have bound this row during the scan; it must not be bound twice.
      if (chosen.empty() || !s->pendingKey.contains(uid)) return id;
      s->claimExact(uid, chosen);
      // Listing the uuid makes dropTaken skip it for later messages with the same text.
      s->uids.emplace(chosen, uidPlace{});
    }
    writeAliasRecord(*mp, windowId, uid, chosen);
    return chosen;
  };
}

std::function<unsentAnswer(const std::string&)> unsentResolver(const Manager& m, const std::string& windowId,
                                                               std::string data) {
  if (msgLogPath(m.storePath, windowId).empty()) return [](const std::string&) { return unsentAnswer{}; };
  auto s = loadMsgLog(m, windowId);
  auto bytes = std::make_shared<const std::string>(std::move(data));
  return [s, bytes](const std::string& id) -> unsentAnswer {
    unclaimedRowInfo row;
    {
      Lock l(s->mu);
      std::string uid = commandOf(*s, id);
      if (uid.empty()) return {};
      auto r = unclaimedRow(*s, uid);
      // Without a row or a time nothing can be proved, so the answer stays "not unsent".
      if (!r || r->from == 0) return {};
      row = *r;
    }
    auto hits = promptLinesWithText(*bytes, row.key, row.from);
    {
      Lock l(s->mu);
      dropTaken(*s, hits);
    }
    if (timedHit(hits, row.before) != nullptr) return {};
    return {row.from, true};
  };
}

std::string engineUidFor(const Manager& m, const std::string& windowId, const std::string& id) {
  if (!isCommandUid(id) || msgLogPath(m.storePath, windowId).empty()) return id;
  auto s = loadMsgLog(m, windowId);
  Lock l(s->mu);
  auto it = s->aliasRev.find(id);
  return it != s->aliasRev.end() ? it->second : id;
}

}  // namespace zvt::window
