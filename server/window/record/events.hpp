// A window's event buffer: what clients see as the conversation, with the streamed output
// gathered into one open output event, the user's messages with their claim keys, the
// pins that are put back whenever the buffer is rebuilt from the engine's transcript, and
// the panel of sub-agents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/window/core/window.hpp"

namespace zvt::window {

// The buffer's bytes in memory (each event's footprint, not only its text); a streamed
// answer longer than the cap keeps its end.
inline constexpr int64_t kEventBufferCap = 2 * 1024 * 1024;
inline constexpr size_t kMaxPins = 32;
inline constexpr size_t kAgentPanelMax = 200;
inline constexpr size_t kUnclaimedMax = 200;
inline constexpr std::string_view kTurnEndTag = "turnend";

void addEventWith(Window& w, protocol::Event ev);
void addEvent(Window& w, std::string kind, std::string text);
// A user's message; uid is the ledger's uid of its command line (may be empty).
void addCommandEvent(Window& w, const std::string& display, const std::string& prompt, const std::string& uid = "");
void addOutput(Window& w, std::string_view chunk);
void sealOutput(Window& w, const std::string& uid);
// A copy of the events, made after the window lock is let go.
std::vector<protocol::Event> history(Window& w);
std::string lastErrorText(Window& w);
// Replaces the buffer with the pins put back; refused (false) while an own turn runs.
bool seedEvents(Window& w, std::vector<protocol::Event> list);
// Merges transcript events (each with the engine's uid) into the buffer.
bool mergeTailFromDisk(Window& w, const std::vector<protocol::Event>& list);

// Adds the event now and pins it; a tag replaces the earlier pins with that tag.
void addTaggedPinEvent(Window& w, const std::string& tag, protocol::Event ev);
void addTaggedPin(Window& w, std::string kind, std::string text, const std::string& tag);
void addPinnedEvent(Window& w, std::string kind, std::string text);
// Binds and places the pins into list; the window lock is held by the caller.
std::vector<protocol::Event> applyPinsLocked(Window& w, std::vector<protocol::Event> list) REQUIRES(w.mu);

void recordAgent(Window& w, const protocol::AgentUpdate& u);
std::vector<protocol::AgentUpdate> agentSnapshot(const Window& w);
void pruneAgentPanel(Window& w);
int64_t nextOutSeq(Window& w);
int64_t curOutSeq(const Window& w);

// The keys under which the engine's copy of a user's message is recognised.
std::vector<std::string> cmdClaimKeys(const std::string& display, const std::string& prompt);
// kind + "|" + the first 160 code points of text.
std::string pinKey(const protocol::Event& ev);
std::string bindAnchor(const std::vector<protocol::Event>& list, const pinnedEvent& pin);

// Test access to the byte count of the buffer.
int64_t eventBytesOf(const Window& w);

}  // namespace zvt::window
