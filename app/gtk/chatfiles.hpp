// The chat page's files: what it offers for download lands in the Downloads folder and is
// shown in the file manager; a saved memory it names is revealed or offered to other apps.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/insights/chat.hpp"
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
// The same for several files in one request.
void revealFiles(const std::vector<std::string>& paths);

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
  // Downloads `uri` as the view's own download (a page's pop-up that is a download);
  // `userStarted` when a gesture of the person asked for it.
  void download(const std::string& uri, bool userStarted = false);
  // A click or gesture of the person that leads to a download moments later: that download is
  // saved without a question. Any other is asked about first.
  void vouch();

  // The share popover last shown, held until the next share replaces it.
  GtkWidget* sharePopover() const { return share_; }

 private:
  void track(WebKitDownload* d);
  static void onStarted(WebKitNetworkSession*, WebKitDownload* d, gpointer self);
  static gboolean onDecide(WebKitDownload* d, char* suggested, gpointer self);
  static void onFinished(WebKitDownload* d, gpointer self);
  static void onFailed(WebKitDownload* d, GError* error, gpointer self);
  void share(const std::string& path, const std::optional<ChatRect>& rect);
  void save(WebKitDownload* d, const std::string& suggested);
  void ask(WebKitDownload* d, const std::string& suggested);
  void queueReveal(const std::string& path);

  WebKitWebView* view_;
  WebKitNetworkSession* session_;
  gulong startedId_ = 0;
  std::optional<std::string> memoryDir_;
  std::map<WebKitDownload*, std::string> destinations_;  // downloads in progress
  std::map<WebKitDownload*, bool> tracked_;              // ours, and whether we cancelled it
  GtkWidget* share_ = nullptr;
  DownloadGate gate_;
  std::set<WebKitDownload*> userStarted_;  // tracked downloads a gesture stands behind
  GtkWidget* question_ = nullptr;          // the open question about a download
  WebKitDownload* asked_ = nullptr;        // its download (a reference held)
  std::string askedName_;
  std::vector<std::string> reveals_;       // finished files shown together, once
  guint revealTimer_ = 0;
};

}  // namespace orvane
