// The chat page's web view: how it is made, how it loads, and its answers to the engine.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include "app/gtk/chatdialogs.hpp"
#include "app/gtk/chatwindow.hpp"
#include "base/log.hpp"
#include "zvt/version_stamp.hpp"

namespace orvane::gtk {

namespace base = zvt::base;

// onLoadFailed passes the engine's error codes on as plain numbers. These checks stop the build if
// the app's own copies ever differ from the engine's values.
static_assert(kNetworkErrorCancelled == WEBKIT_NETWORK_ERROR_CANCELLED);
static_assert(kPolicyErrorInterruptedByPolicyChange == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);

namespace {
// The engine has no per-request time-out: a load not committed by then is stopped.
constexpr unsigned kLoadTimeoutSeconds = 60;
// GdkRGBA channels run from 0 to 1, so the byte values 23, 24, 27 (#17181b) are divided by 255; 23
// becomes about 0.09.
const GdkRGBA kPageBackground{23 / 255.0f, 24 / 255.0f, 27 / 255.0f, 1.0f};
}  // namespace

// Holds at most one pending timer: starting again drops the earlier one together with its
// callback.
void TimerSource::start(unsigned seconds, std::function<void()> fn) {
  reset();
  fn_ = std::move(fn);
  id_ = g_timeout_add_seconds(seconds, &TimerSource::fire, this);
}

void TimerSource::reset() {
  if (id_) g_source_remove(id_);
  id_ = 0;
  fn_ = nullptr;
}

// The id is cleared first because returning G_SOURCE_REMOVE ends this source; a later reset() must
// not remove it again. The callback is moved to a local so that it may itself call start() or
// reset() without destroying the function that is running. Nothing of the timer is touched after
// the call.
gboolean TimerSource::fire(gpointer self) {
  auto* t = static_cast<TimerSource*>(self);
  t->id_ = 0;
  auto fn = std::move(t->fn_);
  if (fn) fn();
  return G_SOURCE_REMOVE;
}

std::string ChatWebView::agentVersion() {
  return chatAgentVersion(zvt::cli::kBuildLabel, zvt::cli::kBuildRevision, zvt::cli::kBuildModified,
                          zvt::cli::kBuildTime);
}

WebKitSettings* ChatWebView::makeSettings() {
  WebKitSettings* s = webkit_settings_new();
  // Lets window.open through even without a click, so that it reaches onCreate, where openWindow
  // judges it with the gesture flag.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  // The page's calls; off by default in this engine.
  webkit_settings_set_enable_webrtc(s, TRUE);
  // The engine's usual user agent stays and "Orvane/" plus the version is added at its end, where
  // a page can look for it.
  webkit_settings_set_user_agent_with_application_details(s, "Orvane", agentVersion().c_str());
  return s;
}

WebKitUserContentManager* ChatWebView::makeContentManager() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The engine can inject into the top frame or into all frames, but not into sub-frames alone.
  // The two blockers therefore run in the top page as well and must leave its handlers working,
  // since onScriptMessage depends on them.
  struct Script {
    std::string source;
    WebKitUserContentInjectedFrames frames;
  } scripts[] = {
      {ChatBridge::featureScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME},
      {std::string(ChatScripts::kSubframeWebRTCBlocker), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES},
      // The message signal names no frame: sub-frames lose the handlers instead.
      {std::string(ChatScripts::kSubframeBridgeBlocker), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES},
  };
  for (const auto& sc : scripts) {
    // Document start puts these scripts ahead of the page's own, so a sub-frame has no moment in
    // which it could keep a reference to what the blockers take away. The null lists apply them to
    // every address.
    WebKitUserScript* us = webkit_user_script_new(sc.source.c_str(), sc.frames,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  // The name makes window.webkit.messageHandlers.orvane in the page and is also the detail of the
  // signal connected in the constructor; the two must stay the same.
  webkit_user_content_manager_register_script_message_handler(ucm, "orvane", nullptr);
  return ucm;
}

// The order matters: scripts and settings are in place when the view is created, and the signals
// and files_ exist before load(), whose policy questions and load events need them. loads_ starts
// with the same address and token that are loaded here, for update() to compare against.
ChatWebView::ChatWebView(const std::string& url, int64_t reloadToken, bool chinese, Callbacks callbacks,
                         WebKitNetworkSession* session)
    : chinese_(chinese), callbacks_(std::move(callbacks)), loads_(url, reloadToken) {
  content_ = GRef<WebKitUserContentManager>(makeContentManager());
  WebKitSettings* settings = makeSettings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                            session ? session : webkit_network_session_get_default(),
                                            "user-content-manager",
                                            content_.get(), "settings", settings, nullptr));
  g_object_unref(settings);
  // A new widget has a floating reference; sinking it gives this object its own, so the view
  // outlives its removal from a parent in the destructor.
  view_ = GRef<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
  webkit_web_view_set_background_color(view, &kPageBackground);
  gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);

  // Each handler gets the raw `this`, so the connections are kept in handlers_ and must be cut
  // before this object goes.
  auto on = [this](gpointer instance, const char* signal, GCallback cb) {
    handlers_.push_back(std::make_unique<SignalHandler>(instance, signal, cb, this));
  };
  on(view, "decide-policy", G_CALLBACK(&ChatWebView::onDecidePolicy));
  on(view, "load-changed", G_CALLBACK(&ChatWebView::onLoadChanged));
  on(view, "load-failed", G_CALLBACK(&ChatWebView::onLoadFailed));
  on(view, "web-process-terminated", G_CALLBACK(&ChatWebView::onProcessTerminated));
  on(view, "create", G_CALLBACK(&ChatWebView::onCreate));
  on(content_.get(), "script-message-received::orvane", G_CALLBACK(&ChatWebView::onScriptMessage));
  connectChatDialogs(view);
  files_ = std::make_unique<ChatFiles>(view);
  load(url);
}

// Timer and signal handlers go first, so nothing calls back into a half-destroyed object. Above
// all, ending the web process emits web-process-terminated, and onProcessTerminated would answer
// by loading the page again.
ChatWebView::~ChatWebView() {
  timeout_.reset();
  handlers_.clear();
  files_.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(widget())) {
    if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), widget());
    else gtk_widget_unparent(widget());
  }
  if (view_.get()) webkit_web_view_terminate_web_process(view_.get());
  view_.reset();
  content_.reset();
}

// Can be called on every refresh of the status: only a pair that loads_ finds due starts a load,
// so an unchanged page is not disturbed.
void ChatWebView::update(const std::string& url, int64_t reloadToken) {
  if (loads_.needsLoad(url, reloadToken)) load(url);
}

// The view is made transparent, not hidden, so the page can go on loading beneath a notice. While
// covered it must also refuse pointer and focus, or an unseen page would take clicks and keys.
void ChatWebView::setCovered(bool covered) {
  gtk_widget_set_opacity(widget(), covered ? 0.0 : 1.0);
  gtk_widget_set_can_target(widget(), !covered);
  gtk_widget_set_can_focus(widget(), !covered);
}

// Every load: no cached copy, and stopped if it has not committed within the time-out.
void ChatWebView::load(const std::string& url) {
  base::logf("chat: load {}", url);
  WebKitURIRequest* req = webkit_uri_request_new(url.c_str());
  if (SoupMessageHeaders* h = webkit_uri_request_get_http_headers(req)) {
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
  }
  committed_ = false;
  failed_ = false;
  // Only the wait for the commit is limited; a page that has begun to arrive may take longer.
  // failed_ is set before the stop because the stopped load still ends in FINISHED, which would
  // otherwise clear the time-out notice.
  timeout_.start(kLoadTimeoutSeconds, [this] {
    if (committed_) return;
    failed_ = true;
    webkit_web_view_stop_loading(view_.get());
    if (callbacks_.onProblem) callbacks_.onProblem(chinese_ ? "连接超时" : "The request timed out.");
  });
  webkit_web_view_load_request(view_.get(), req);
  g_object_unref(req);
}

void ChatWebView::openInBrowser(const std::string& link) {
  // A mail link reaches the mail client without fields that could attach local files.
  const std::string url = UrlParts::parse(link).scheme == "mailto" ? ChatURL::plainMailto(link) : link;
  // The address itself stays out of the log: a link may carry a token in it.
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    base::logf("chat: no browser took a link: {}", err ? err->message : "");
  }
  if (err) g_error_free(err);
}

// ---- Policy decisions.

void ChatWebView::decideNavigation(WebKitNavigationPolicyDecision* d) {
  auto* decision = WEBKIT_POLICY_DECISION(d);
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(d);
  WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) {
    webkit_policy_decision_ignore(decision);
    return;
  }
  // A script's element.click() also counts as a link click but carries mouse button 0, so it is no
  // click here; a real left click carries 1. The gesture flag is passed on separately.
  const bool click = webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                     webkit_navigation_action_get_mouse_button(a) != 0;
  const bool gesture = webkit_navigation_action_is_user_gesture(a);
  const NavigationDecision n = navigationAction(uri, base(), click, gesture);
  // What the person clicked may become a download now (data:, blob:) or with its response.
  if ((click || gesture) && n.answer != PolicyAnswer::ignore) files_->vouch();
  if (n.openBrowser) openInBrowser(uri);
  switch (n.answer) {
    case PolicyAnswer::use: webkit_policy_decision_use(decision); return;
    case PolicyAnswer::download: webkit_policy_decision_download(decision); return;
    case PolicyAnswer::ignore: webkit_policy_decision_ignore(decision); return;
  }
}

// Without a response the address is empty and the status 0. A problem is reported before the
// answer: ignoring the main page's response makes the engine report an interrupted load,
// onLoadFailed then sets failed_, and FINISHED leaves the notice standing.
void ChatWebView::decideResponse(WebKitResponsePolicyDecision* d) {
  auto* decision = WEBKIT_POLICY_DECISION(d);
  WebKitURIResponse* r = webkit_response_policy_decision_get_response(d);
  const char* uri = r ? webkit_uri_response_get_uri(r) : nullptr;
  const ResponseDecision rd = navigationResponse(
      uri ? uri : "", base(), webkit_response_policy_decision_is_main_frame_main_resource(d),
      r ? static_cast<int>(webkit_uri_response_get_status_code(r)) : 0,
      webkit_response_policy_decision_is_mime_type_supported(d), chinese_);
  if (rd.problem && callbacks_.onProblem) callbacks_.onProblem(rd.problem);
  switch (rd.answer) {
    case PolicyAnswer::use: webkit_policy_decision_use(decision); return;
    case PolicyAnswer::download: webkit_policy_decision_download(decision); return;
    case PolicyAnswer::ignore: webkit_policy_decision_ignore(decision); return;
  }
}

// A link asking for a new window comes here; window.open comes to `create` instead.
void ChatWebView::decideNewWindow(WebKitNavigationPolicyDecision* d) {
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(d);
  // Refused before anything else, so the engine makes no window whatever openWindow then does with
  // the request.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(d));
  if (a) openWindow(a);
}

// No second view is ever made: the request is carried out here and the window refused.
void ChatWebView::openWindow(WebKitNavigationAction* a) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  const std::string url = uri ? uri : "";
  const bool gesture = webkit_navigation_action_is_user_gesture(a);
  // For example, about:blank does nothing, /b.html on the page's own server replaces the page, and
  // an outside https address goes to the browser. Loading in place does not pass through load(),
  // so it starts no time-out of its own.
  switch (newWindow(url, base(), gesture)) {
    case NewWindowAction::nothing: return;
    case NewWindowAction::loadInPlace: webkit_web_view_load_request(view_.get(), req); return;
    case NewWindowAction::download: files_->download(url, gesture); return;
    case NewWindowAction::browser: openInBrowser(url); return;
  }
}

// ---- Signals.

gboolean ChatWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer self) {
  auto* me = static_cast<ChatWebView*>(self);
  // TRUE tells the engine that the decision has been answered here; other types return FALSE and
  // get its default handling.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      me->decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      me->decideNewWindow(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      me->decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(d));
      return TRUE;
  }
  return FALSE;
}

void ChatWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<ChatWebView*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Link clicks and in-place loads do not pass through load(), so an earlier failure is
      // forgotten here as well.
      me->failed_ = false;
      break;
    case WEBKIT_LOAD_COMMITTED:
      me->committed_ = true;
      me->timeout_.reset();
      break;
    case WEBKIT_LOAD_FINISHED:
      // A failed load ends in FINISHED too; only a page that loaded clears a problem.
      me->timeout_.reset();
      if (!me->failed_ && me->callbacks_.onProblem) me->callbacks_.onProblem(std::nullopt);
      break;
    default:
      break;
  }
}

gboolean ChatWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer self) {
  auto* me = static_cast<ChatWebView*>(self);
  me->failed_ = true;
  // Once the page has committed, a failure raises no notice, but failed_ is already set, so
  // FINISHED does not report success.
  if (event == WEBKIT_LOAD_COMMITTED || !error) return TRUE;
  // Codes have meaning only within their domain, so both go to showsLoadFailure, which can then
  // pass over cancelled or interrupted loads that already have their own notice.
  LoadErrorDomain domain = LoadErrorDomain::other;
  if (error->domain == WEBKIT_NETWORK_ERROR) domain = LoadErrorDomain::network;
  else if (error->domain == WEBKIT_POLICY_ERROR) domain = LoadErrorDomain::policy;
  base::logf("chat: load failed: {}", error->message);
  if (showsLoadFailure(domain, error->code) && me->callbacks_.onProblem) {
    me->callbacks_.onProblem(std::string(error->message));
  }
  // No engine error page: it would load and count as a finished page.
  return TRUE;
}

void ChatWebView::onProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* me = static_cast<ChatWebView*>(self);
  base::logf("chat: web process ended ({}), loading the page again", static_cast<int>(reason));
  // Goes back to the server's base address, not to wherever the page had moved since.
  me->load(me->base());
}

GtkWidget* ChatWebView::onCreate(WebKitWebView*, WebKitNavigationAction* a, gpointer self) {
  if (a) static_cast<ChatWebView*>(self)->openWindow(a);
  // Null refuses the window, so window.open returns null to the page.
  return nullptr;
}

void ChatWebView::onScriptMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
  auto* me = static_cast<ChatWebView*>(self);
  // Sub-frames cannot post (see makeContentManager); the page must be its own server's.
  const char* current = webkit_web_view_get_uri(me->view());
  // The address is checked for each message because the view may since have moved to another page.
  if (!current || !ChatURL::isLocal(current, me->base())) return;
  char* json = jsc_value_to_json(value, 0);
  if (!json) return;
  const std::string body = json;
  g_free(json);
  // Posting {open: 'fileAccess'} arrives as {"open":"fileAccess"} and names a target, while a bare
  // 'ssh' or the wrong-case 'SSH' does not. A body that is neither an open request nor a memory
  // action is dropped without a reply.
  if (const std::optional<ChatBridge::Target> t = ChatBridge::target(body)) {
    if (me->callbacks_.onOpen) me->callbacks_.onOpen(*t);
  } else if (const auto action = ChatBridge::memoryAction(body)) {
    me->files_->handleMemory(*action);
  }
}

}  // namespace orvane::gtk
