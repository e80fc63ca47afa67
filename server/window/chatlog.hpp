// The server's own record of the conversation of windows whose engine keeps no session
// file that the server can read (the ACP engines): one append-only JSON-lines file per
// window under chatlogs/ beside windows.json, used to rebuild the window's events when a
// client opens it and to page through older messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/window/manager.hpp"

namespace zvt::window {

// True when windows of this engine instance keep a chat log.
bool chatLogged(std::string_view engine);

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
// text and time; advances chatLoggedTs past them.
std::vector<protocol::Event> unloggedEvents(Window& w);
// Raises chatLoggedTs to the time of the last event given.
void noteChatLogged(Window& w, const std::vector<protocol::Event>& events);
// Keeps a pinned event out of the log for good; the window lock is held by the caller.
void noteChatPinLocked(Window& w, const protocol::Event& ev);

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
