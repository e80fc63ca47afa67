// The message ledger: the server's own append-only record of one window's conversation,
// transcripts/<window id>.jsonl beside windows.json. It holds the user messages the server
// handed to the engine and, once each, every event read back from the engine's transcript,
// each with a ledger sequence number. The engine's own copy of a user message is bound to
// the server's command uid (an alias) instead of being recorded twice.
//
// Each window's ledger has a lock of its own (`MsgLog::mu`); the registry of ledgers has
// another, held only to find or drop a state. A ledger's lock is never held while a window or
// Manager lock is taken, nor while a file is written (it is held while its own file is read
// for the first time, which delays only that ledger).
//
// Memory keeps the newest `kLedgerKept` events of a ledger; the uid index, the aliases, the
// waiting messages and the command ids stay whole. The rare lookups of an older event read
// the file again.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.hpp"
#include "server/protocol/outbound.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

// The most events any reader takes from a ledger's end (a history merge keeps 600, a
// catch-up 500, the repeat look-back 20), and one more, which tells a merge that more lie
// behind.
inline constexpr size_t kLedgerKept = 601;

struct cmdIdentity {
  std::string uid;   // command uid; empty for a reopened claim whose message was not found
  std::string text;  // display text
};

// One command or event line as memory keeps it.
struct ledgerEvent {
  std::string kind, text, uid, parent;
  int64_t ts = 0;
  int64_t logSeq = 0;
  protocol::Event toEvent() const;
};

// Where a uid stands: the event's sequence number and its position among every event the
// ledger recorded; 0 and -1 for an alias line or a bound engine copy.
struct uidPlace {
  int64_t seq = 0;
  int64_t pos = -1;
};

// One window's ledger state; the fields below `mu` are under it.
struct MsgLog {
  mutable base::Mutex mu;
  std::string path GUARDED_BY(mu);  // the file; empty: the window has no ledger file
  std::unordered_map<std::string, uidPlace> uids GUARDED_BY(mu);
  // The newest recorded events in file order, with logSeq; at most `keep`.
  std::deque<ledgerEvent> events GUARDED_BY(mu);
  int64_t dropped GUARDED_BY(mu) = 0;  // events recorded before events.front()
  size_t keep GUARDED_BY(mu) = kLedgerKept;
  bool loaded GUARDED_BY(mu) = false;
  int64_t maxSeq GUARDED_BY(mu) = 0;
  bool engineEvent GUARDED_BY(mu) = false;  // some recorded event has an engine uid
  bool anyCommand GUARDED_BY(mu) = false;
  std::string lastCommand GUARDED_BY(mu);  // the text of the newest "command" event
  std::map<std::string, int64_t> unclaimedCmd GUARDED_BY(mu);
  std::map<std::string, std::string> claimByUid GUARDED_BY(mu);
  std::map<std::string, std::deque<cmdIdentity>> pendingCmd GUARDED_BY(mu);
  std::map<std::string, std::string> pendingKey GUARDED_BY(mu);
  std::map<std::string, cmdIdentity> alias GUARDED_BY(mu);     // engine uid → the server's message
  std::map<std::string, std::string> aliasRev GUARDED_BY(mu);  // command uid → engine uid
  std::map<std::string, std::string> cmdOf GUARDED_BY(mu);     // client command id → command uid
  std::map<std::string, std::string> cmdIDOf GUARDED_BY(mu);   // command uid → client command id
  std::mutex fileMu;  // appends to the file, so batches never interleave

  void pushPendingCmd(const std::string& key, const std::string& uid, const std::string& text) REQUIRES(mu);
  void setAlias(const std::string& engineUid, const cmdIdentity& id) REQUIRES(mu);
  cmdIdentity bindCmdAlias(const std::string& key, const std::string& engineUid) REQUIRES(mu);
  void claimExact(const std::string& cmdUid, const std::string& engineUid) REQUIRES(mu);
  void noteCmdID(const std::string& cmdID, const std::string& uid) REQUIRES(mu);
  // Records an event line: indexes its uid, keeps it among the newest.
  void record(ledgerEvent ev) REQUIRES(mu);
  int64_t lastKnownIndex(const std::vector<protocol::Event>& events) const REQUIRES(mu);
  bool hasEngineEvent() const REQUIRES(mu);
  // Every event of the file, read again as a load would (for lookups behind the kept events).
  std::deque<ledgerEvent> readAllEvents() const REQUIRES(mu);
};

// transcripts/<id>.jsonl beside the store; empty without a store or for an id that is not
// one plain file name.
std::string msgLogPath(const std::string& storePath, const std::string& windowId);
// The window's state, made on first use and its file read once; callers that read it take
// its `mu`.
std::shared_ptr<MsgLog> loadMsgLog(const Manager& m, const std::string& windowId);
// Runs at a ledger's first read, under its lock, with the window id: tests hold a read here
// (a ledger is never a fifo that could stand for a slow read).
std::function<void(const std::string&)>& msgLogFirstReadHook();
// The window's state as it stands, made empty when there is none; reads no file.
std::shared_ptr<MsgLog> peekMsgLog(const Manager& m, const std::string& windowId);
void forgetMsgLog(const Manager& m, const std::string& windowId);

// Appends the line that binds a command row to the engine's copy of it; failures are silent.
void writeAliasRecord(const Manager& m, const std::string& windowId, const std::string& cmdUid,
                      const std::string& engineUid);
bool isCommandUid(std::string_view uid);
std::string commandUid(int64_t ms, uint64_t seq, std::string_view display);
uint64_t nextCmdSeq();
uint32_t crc32(std::string_view data);
// The text the engine's copy of a message carries.
std::string claimKey(const std::string& display, const std::string& claim);

// Writes a user's message as a command line; its command uid, or empty when nothing was
// written (no ledger, a blank text, or the same text among the last 20 events).
std::string appendCommandNow(const Manager& m, const std::string& windowId, const std::string& display,
                             const std::string& prompt, const std::string& cmdID = "");
// Appends the events the ledger does not have yet (engine transcript events).
void appendToMsgLog(const Manager& m, const std::string& windowId,
                    const std::vector<protocol::Event>& events);
bool msgLogLastCmdIs(const Manager& m, const std::string& windowId, const std::string& text);
void reopenCmdClaim(const Manager& m, const std::string& windowId, const std::string& key);
std::vector<protocol::Event> annotateAltUids(const Manager& m, const std::string& windowId,
                                             std::vector<protocol::Event> events);
// Positions behind the kept events, and what the merge would put among them, are left out:
// they lie more than kLedgerKept events before the end, beyond what a history shows.
std::vector<protocol::Event> mergeWithMsgLog(const Manager& m, const std::string& windowId,
                                             const std::vector<protocol::Event>& events);
// The part of the engine events the ledger still lacks, reading further back in the
// transcript when the tail holds nothing the ledger knows.
std::vector<protocol::Event> ledgerCatchUp(const Manager& m, const std::string& windowId,
                                           const std::string& transcriptPath, std::vector<protocol::Event> events,
                                           bool truncated);

// The ledger events after the client's cursor, at most a page; none when the client never
// acknowledged anything or is a page or more behind (it reloads the whole history).
std::vector<protocol::Event> catchupSince(const Manager& m, const std::string& windowId, const std::string& clientId);

}  // namespace zvt::window
