// The server's own record of the conversation of windows whose engine keeps no session
// file that the server can read (the ACP engines): one append-only JSON-lines file per
// window under chatlogs/ beside windows.json, used to rebuild the window's events when a
// client opens it and to page through older messages.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/window/core/manager.hpp"

namespace zvt::window {

// True when windows of this engine instance keep a chat log.
bool chatLogged(std::string_view engine);

// The window's chat log beside windows.json, or empty.
std::string chatLogPath(const Manager& m, const std::string& windowId);
// Moves the window's chat log to the trash; a failure is logged and the file stays.
void dropChatLog(Manager& m, const std::string& windowId);

// What the chat log remembers of a window, guarded by the window's lock.
struct ChatLogMarks {
  explicit ChatLogMarks(Window& w);
  int64_t loggedTs = 0;  // the time of the last event logged
  // Identities of the logged events whose time is loggedTs, so that an event added in
  // that same millisecond is still written once.
  std::set<std::string> loggedAtTs;
  std::map<std::string, bool> pinned;  // pinned events, kept out of the log for good
};
// The window lock is held by the caller.
ChatLogMarks& chatLogMarksLocked(Window& w) REQUIRES(w.mu);

struct ChatLogRead {
  std::vector<protocol::Event> events;  // kind, text and ts only
  bool truncated = false;               // the file holds older lines than were read
};
// The log's last 32 MiB; a missing or unreadable file reads as no events.
ChatLogRead readChatLog(const std::string& path);
// One line per event; appends of one file never interleave.
void appendChatLog(const std::string& path, const std::vector<protocol::Event>& events);

// kind|first 160 code points of text|ts.
std::string pinIdentity(const protocol::Event& ev);
// The buffer events not yet written (pins and noted chat pins left out), reduced to kind,
// text and time; advances the logged time past them.
std::vector<protocol::Event> unloggedEvents(Window& w);
// Raises the logged time to that of the last event given.
void noteChatLogged(Window& w, const std::vector<protocol::Event>& events);
// Keeps a pinned event out of the log for good; the window lock is held by the caller.
void noteChatPinLocked(Window& w, const protocol::Event& ev) REQUIRES(w.mu);

// Appends what the window's buffer holds that the log does not.
void logChatTurn(Manager& m, Window& w);

struct ChatLogTail {
  std::vector<protocol::Event> events;
  bool more = false;  // the log holds older events than these
};
// The newest events of the log within the event buffer's share (600 events, 600 KiB of
// text, the newest always included).
ChatLogTail chatLogTail(Manager& m, Window& w);

struct ChatLogPage {
  std::vector<protocol::Event> events;
  std::vector<std::string> previews;  // one per event
};
// The last 1500 events of the log with short previews, for older pages.
ChatLogPage chatLogPage(Manager& m, Window& w);

}  // namespace zvt::window
