// A bare web view with the chat page's dialogs and files, for GUI tests of those alone:
//   orvane-chatpage-host <page url> <memory folder>
// The page's "orvane" messages are memory requests, or {"download": url} to start a download
// as a pop-up of the page would. A response the view cannot show becomes a download only for
// the main frame.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "app/core/insights/memorylib.hpp"
#include "app/gtk/chatdialogs.hpp"
#include "app/gtk/chatfiles.hpp"

namespace {

gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
  if (webkit_response_policy_decision_is_mime_type_supported(r)) {
    webkit_policy_decision_use(d);
  } else if (webkit_response_policy_decision_is_main_frame_main_resource(r)) {
    webkit_policy_decision_download(d);
  } else {
    webkit_policy_decision_ignore(d);
  }
  return TRUE;
}

void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* files = static_cast<orvane::ChatFiles*>(data);
  char* json = jsc_value_to_json(value, 0);
  const std::string body = json ? json : "";
  g_free(json);
  if (jsc_value_is_object(value)) {
    JSCValue* url = jsc_value_object_get_property(value, "download");
    if (jsc_value_is_string(url)) {
      char* u = jsc_value_to_string(url);
      files->download(u);
      g_free(u);
      g_object_unref(url);
      return;
    }
    g_object_unref(url);
  }
  if (auto a = orvane::ChatBridge::memoryAction(body)) files->handleMemory(*a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_set_prgname("orvane");
  gtk_init();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "Chat page host");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  auto* view = WEBKIT_WEB_VIEW(widget);
  // Cameras the engine makes up, so a page's request reaches the permission answer.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  orvane::connectChatDialogs(view);
  auto files = std::make_unique<orvane::ChatFiles>(view);
  files->setMemoryDir(std::string(argv[2]));
  webkit_user_content_manager_register_script_message_handler(ucm, "orvane", nullptr);
  g_signal_connect(ucm, "script-message-received::orvane", G_CALLBACK(onMessage), files.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onPolicy), nullptr);
  gtk_window_set_child(GTK_WINDOW(window), widget);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(window, "close-request", G_CALLBACK(g_main_loop_quit), loop);
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, argv[1]);
  g_main_loop_run(loop);
  files.reset();
  g_object_unref(ucm);
  g_main_loop_unref(loop);
  return 0;
}
