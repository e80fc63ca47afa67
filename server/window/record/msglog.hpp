// The message ledger: the server's own append-only record of one window's conversation,
// transcripts/<window id>.jsonl beside windows.json. It holds the user messages the server
// handed to the engine and, once each, every event read back from the engine's transcript,
// each with a ledger sequence number. The engine's own copy of a user message is bound to
// the server's command uid (an alias) instead of being recorded twice.
//
// One lock per Manager guards its ledgers and every window's state. It is never held while a window
// or Manager lock is taken, nor while a file is written (it is held while a window's file
// is read for the first time).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/outbound.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

struct cmdIdentity {
  std::string uid;   // command uid; empty for a reopened claim whose message was not found
  std::string text;  // display text
};

// One window's ledger state (all fields under ledgerMu(m)).
struct MsgLog {
  std::string path;  // the file; empty: the window has no ledger file
  std::set<std::string> uids;
  std::vector<protocol::Event> events;  // command and event lines in file order, with logSeq
  bool loaded = false;
  int64_t maxSeq = 0;
  std::map<std::string, int64_t> unclaimedCmd;
  std::map<std::string, std::string> claimByUid;
  std::map<std::string, std::deque<cmdIdentity>> pendingCmd;
  std::map<std::string, std::string> pendingKey;
  std::map<std::string, cmdIdentity> alias;      // engine uid → the server's message
  std::map<std::string, std::string> aliasRev;   // command uid → engine uid
  std::map<std::string, std::string> cmdOf;      // client command id → command uid
  std::map<std::string, std::string> cmdIDOf;    // command uid → client command id
  std::mutex fileMu;  // appends to the file, so batches never interleave

  void pushPendingCmd(const std::string& key, const std::string& uid, const std::string& text);
  void setAlias(const std::string& engineUid, const cmdIdentity& id);
  cmdIdentity bindCmdAlias(const std::string& key, const std::string& engineUid);
  void claimExact(const std::string& cmdUid, const std::string& engineUid);
  void noteCmdID(const std::string& cmdID, const std::string& uid);
  int64_t lastKnownIndex(const std::vector<protocol::Event>& events) const;
  bool hasEngineEvent() const;
};

std::mutex& ledgerMu(const Manager& m);

// transcripts/<id>.jsonl beside the store; empty without a store or for an id that is not
// one plain file name.
std::string msgLogPath(const std::string& storePath, const std::string& windowId);
// The window's state, made on first use and its file read once.
std::shared_ptr<MsgLog> loadMsgLog(const Manager& m, const std::string& windowId);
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
