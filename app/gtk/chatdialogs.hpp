// The chat page's requests that need a person: its alerts, confirmations and prompts as the
// app's own dialogs on the chat window, its file fields through a file chooser, and its
// camera and microphone requests refused without asking.
#pragma once

#include <webkit/webkit.h>

namespace orvane {

// Connects the view's script-dialog, run-file-chooser and permission-request signals.
void connectChatDialogs(WebKitWebView* view);

}  // namespace orvane
