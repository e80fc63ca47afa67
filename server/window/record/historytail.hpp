// History frames: the window's event buffer for a client, capped to a byte budget and
// stamped with ledger sequence numbers, and the cheapest answer for a client that opens a
// window (unchanged, a resume tail, a ledger catch-up or the full frame).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

inline constexpr int64_t kHistoryBudget = 262144;
inline constexpr int64_t kResumeMargin = 8;

int64_t eventsBytes(const std::vector<protocol::Event>& events);
size_t historyTail(const std::vector<protocol::Event>& events);
std::string humanBytes(int64_t n);
std::vector<protocol::Event> stampLogSeq(const Manager& m, const std::string& windowId,
                                         std::vector<protocol::Event> events);

// The "history" frame with hasMore (more flag or a cap).
protocol::Outbound historyFrame(const Manager& m, const std::string& windowId, const std::vector<protocol::Event>& events,
                                const std::string& sig, bool more);
std::optional<protocol::Outbound> WindowHistoryFrame(const Manager& m, const std::string& windowId);
std::optional<protocol::Outbound> resumeTail(const Manager& m, const std::string& windowId, const std::string& clientId,
                                             const std::string& leafUid, const std::string& sig,
                                             const std::vector<protocol::Event>& events);
bool leafMatches(const std::vector<protocol::Event>& events, const std::string& leafUid);

struct HistoryAsk {
  std::string histSig, leafUid, clientId;
  bool resume = false;
};
// Sends exactly one frame through reply.
void replyHistory(const Manager& m, const ReplyFn& reply, const std::string& windowId,
                  const std::vector<protocol::Event>& events, bool more, const HistoryAsk& ask);

// What opening a window sends first: the engine's transcript is read, folded into the
// window's events (merged into a running turn, replacing them otherwise) and the history
// answer chosen for this client is sent.
void replyOpenHistory(Manager& m, const ReplyFn& reply, Window& w, const HistoryAsk& ask);

}  // namespace zvt::window
