// The chat window: the server's own web client in a web view, loaded from its loopback
// address, or a notice saying what the local server is doing. What is shown comes from
// ChatWindowModel (app/core/insights/chat.hpp); this side draws it and carries the web
// engine's signals to the model's decisions.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/overlay.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/appactions.hpp"
#include "app/core/insights/chat.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/windows.hpp"
#include "app/gtk/chatfiles.hpp"

namespace orvane::gtk {

// One strong reference to a GObject.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}  // takes the reference
  ~GRef() { reset(); }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GRef& operator=(GRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  T* get() const { return p_; }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A signal handler, disconnected when this goes.
class SignalHandler {
 public:
  SignalHandler(gpointer instance, const char* signal, GCallback cb, gpointer data)
      : instance_(instance), id_(g_signal_connect(instance, signal, cb, data)) {}
  ~SignalHandler() {
    if (instance_ && id_) g_signal_handler_disconnect(instance_, id_);
  }
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  gpointer instance_;
  gulong id_;
};

// A GLib timer, removed when this goes or is reset.
class TimerSource {
 public:
  ~TimerSource() { reset(); }
  void start(unsigned seconds, std::function<void()> fn);
  void reset();

 private:
  static gboolean fire(gpointer self);
  guint id_ = 0;
  std::function<void()> fn_;
};

// The web view of the chat page and the answers to its engine's questions. Made when the
// window enters its page branch and dropped when it leaves it.
class ChatWebView {
 public:
  struct Callbacks {
    std::function<void(ChatBridge::Target)> onOpen;
    std::function<void(std::optional<std::string>)> onProblem;
  };

  // `session`: the window's network session (its network process), which outlives the view.
  ChatWebView(const std::string& url, int64_t reloadToken, bool chinese, Callbacks callbacks,
              WebKitNetworkSession* session);
  ~ChatWebView();
  ChatWebView(const ChatWebView&) = delete;
  ChatWebView& operator=(const ChatWebView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
  WebKitWebView* view() const { return view_.get(); }
  const std::string& base() const { return loads_.base(); }

  // Every render: a new URL or token loads the page again. (The callbacks are the window's
  // own for the view's life, so a callback may run a render.)
  void update(const std::string& url, int64_t reloadToken);
  // Under the problem notice the view stays alive, unseen and out of reach.
  void setCovered(bool covered);
  // The server's memory library folder, whose files the page may reveal or share.
  void setMemoryDir(std::optional<std::string> dir) { files_->setMemoryDir(std::move(dir)); }

  // The page's user agent application version.
  static std::string agentVersion();

 private:
  static WebKitSettings* makeSettings();
  static WebKitUserContentManager* makeContentManager();
  void load(const std::string& url);

  // Policy decisions.
  void decideNavigation(WebKitNavigationPolicyDecision* d);
  void decideResponse(WebKitResponsePolicyDecision* d);
  void decideNewWindow(WebKitNavigationPolicyDecision* d);
  void openWindow(WebKitNavigationAction* a);
  void openInBrowser(const std::string& url);

  // Signals.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self);
  static void onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer self);

  bool chinese_;
  Callbacks callbacks_;
  PageLoads loads_;
  GRef<WebKitWebView> view_;
  GRef<WebKitUserContentManager> content_;
  std::vector<std::unique_ptr<SignalHandler>> handlers_;
  std::unique_ptr<ChatFiles> files_;  // downloads and memory files
  TimerSource timeout_;
  bool committed_ = false;
  bool failed_ = false;  // the current load failed; its FINISHED clears nothing
};

class ChatWindow : public Gtk::ApplicationWindow {
 public:
  // `closing` runs with the size the window is closed at.
  ChatWindow(DaemonSupervisor& sup, AppActions& actions, bool chinese, const WindowKind& kind, const Frame& frame,
             std::function<void(Size)> closing);
  ~ChatWindow() override;

  const ChatWindowModel& model() const { return model_; }

 private:
  void render();
  void showNotice(const std::optional<ChatNotice>& notice);
  ChatWebView::Callbacks callbacks();

  DaemonSupervisor& sup_;
  AppActions& actions_;
  ChatWindowModel model_;
  std::function<void(Size)> closing_;
  int observer_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  Gtk::Overlay overlay_;
  Gtk::Box page_{Gtk::Orientation::VERTICAL};
  Gtk::Widget* notice_ = nullptr;
  std::optional<ChatNotice> shown_;
  // The window's own network session, so its network process ends with the window (the
  // engine's default session lives as long as the program).
  GRef<WebKitNetworkSession> session_;
  std::unique_ptr<ChatWebView> web_;
};

}  // namespace orvane::gtk
