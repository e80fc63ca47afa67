// The chat page's files: what it offers for download lands in the Downloads folder and is
// shown in the file manager; a saved memory it names is revealed or offered to other apps.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/core/insights/memorylib.hpp"

namespace orvane {

namespace ChatDownloads {
using Provider = std::function<std::optional<std::string>()>;
// Where downloads go: replaceable; by default the user's Downloads folder (its XDG name, else
// $HOME/Downloads) when it is a folder, else nothing, which cancels the download.
Provider& directory();
std::optional<std::string> defaultDirectory();
}  // namespace ChatDownloads

// Shows the file selected in the file manager; its folder when no file manager answers.
void revealFile(const std::string& path);

// One per chat web view, living no longer than it.
class ChatFiles {
 public:
  explicit ChatFiles(WebKitWebView* view);
  ~ChatFiles();
  ChatFiles(const ChatFiles&) = delete;
  ChatFiles& operator=(const ChatFiles&) = delete;

  void setMemoryDir(std::optional<std::string> dir) { memoryDir_ = std::move(dir); }
  // A page request to reveal or share one of the saved memories.
  void handleMemory(const ChatBridge::MemoryAction& action);
  // Downloads `uri` as the view's own download (a page's pop-up that is a download).
  void download(const std::string& uri);

  // The share popover last shown, held until the next share replaces it.
  GtkWidget* sharePopover() const { return share_; }

 private:
  void track(WebKitDownload* d);
  static void onStarted(WebKitNetworkSession*, WebKitDownload* d, gpointer self);
  static gboolean onDecide(WebKitDownload* d, char* suggested, gpointer self);
  static void onFinished(WebKitDownload* d, gpointer self);
  static void onFailed(WebKitDownload* d, GError* error, gpointer self);
  void share(const std::string& path, const std::optional<ChatRect>& rect);

  WebKitWebView* view_;
  WebKitNetworkSession* session_;
  gulong startedId_ = 0;
  std::optional<std::string> memoryDir_;
  std::map<WebKitDownload*, std::string> destinations_;  // downloads in progress
  std::map<WebKitDownload*, bool> tracked_;              // ours, and whether we cancelled it
  GtkWidget* share_ = nullptr;
};

}  // namespace orvane
