/*
 * Routes a WebKit view's script dialogs, file choosers and permission requests to native GTK
 * windows or to a fixed answer. Dialogs and choosers are asynchronous: the handler shows the
 * window and returns TRUE at once, and the answer comes later from that window's signals. Each
 * window therefore holds its own reference to the WebKit object it must answer, and drops it only
 * after answering. Nothing is shared between requests.
 */
#include "app/gtk/chatdialogs.hpp"

#include "app/gtk/accessible.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/core/insights/pagepanels.hpp"
#include "app/core/l10n.hpp"
#include "app/gtk/servertext.hpp"

namespace orvane {
namespace {

// Null while the view sits in no window; the dialog then opens without a parent.
GtkWindow* windowOf(WebKitWebView* view) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// One page dialog on screen. The script dialog is answered exactly once: by a button, or
// with its cancel answer when the window goes away first.
struct PendingDialog {
  // An owned reference, released by the "destroy" handler.
  WebKitScriptDialog* script;
  // Set for a prompt only, and owned by the dialog, so it is read only on an OK, while the dialog
  // still exists.
  GtkWidget* entry = nullptr;
  bool answered = false;
};

// Runs twice when a button is pressed: first from "response" with the real answer, then from
// "destroy" with false. The flag makes the second call do nothing, so an OK is not overwritten by
// a cancel.
void answer(PendingDialog* p, bool ok) {
  if (p->answered) return;
  p->answered = true;
  switch (webkit_script_dialog_get_dialog_type(p->script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(p->script, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Not setting a text answers null.
      if (ok) webkit_script_dialog_prompt_set_text(p->script, gtk_editable_get_text(GTK_EDITABLE(p->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // The script dialog was referenced to outlive its signal handler, so the page's script waits
  // until this close.
  webkit_script_dialog_close(p->script);
}

gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // Answered before the handler returns, so this case needs no reference and no close.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Leaving is never asked about.
    webkit_script_dialog_confirm_set_confirmed(script, TRUE);
    return TRUE;
  }
  const char* said = webkit_script_dialog_get_message(script);
  // The first cut allows twice the usual size because a confirm's text is split in two below, and
  // each part is then cut again on its own.
  const std::string text = said ? ChatPanels::shown(said, 2 * ChatPanels::kShownChars, 2 * ChatPanels::kShownLines) : "";
  std::string message = ChatPanels::shown(text);
  std::string secondary;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    auto c = ChatPanels::confirm(text);
    message = ChatPanels::shown(c.message);
    secondary = ChatPanels::shown(c.informative.value_or(""));
  }
  // The page's text goes in through "%s"; used as the format itself, a percent sign in it would be
  // read as a conversion.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_message_dialog_new(windowOf(view), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!secondary.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
  // A page's text may be one long word.
  gtk::boundMessageLabels(dialog);
  // Freed by the "destroy" handler alone, which runs however the dialog ends.
  auto* pending = new PendingDialog{webkit_script_dialog_ref(script)};
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    orvane::gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), L10n::pick("好", "OK"), GTK_RESPONSE_OK),
                     L10n::pick("好", "OK"));
  } else {
    const char* cancel = L10n::pick("取消", "Cancel");
    const char* ok = L10n::pick("确定", "OK");
    orvane::gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL), cancel);
    orvane::gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK), ok);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    const char* def = webkit_script_dialog_prompt_get_default_text(script);
    gtk_editable_set_text(GTK_EDITABLE(entry), def ? def : "");
    gtk_widget_set_size_request(entry, 320, 24);
    gtk_widget_set_halign(entry, GTK_ALIGN_CENTER);
    // Enter in the entry triggers the default response, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, message.c_str(), -1);
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    pending->entry = entry;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(dialog), ChatPanels::shown(message, 200, 1).c_str());
  // Any response but OK counts as cancel, including the one sent when the window is closed by
  // Escape or its title bar.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                     answer(static_cast<PendingDialog*>(p), response == GTK_RESPONSE_OK);
                     gtk_window_destroy(GTK_WINDOW(d));
                   }),
                   pending);
  // Also reached without a response, when the parent window takes the dialog down with it. The
  // answer must come before the unref, since it still uses the script dialog.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* pd = static_cast<PendingDialog*>(p);
                     answer(pd, false);
                     webkit_script_dialog_unref(pd->script);
                     delete pd;
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(dialog));
  if (pending->entry) gtk_widget_grab_focus(pending->entry);
  return TRUE;
}

gboolean onFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  // A native chooser is no widget and no window owns it: this reference keeps it alive until the
  // response handler drops it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, windowOf(view), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                       webkit_file_chooser_request_get_select_multiple(request));
  // Ties the request's lifetime to the chooser's, so it is still valid when the response arrives.
  g_object_set_data_full(G_OBJECT(chooser), "orvane-request", g_object_ref(request), g_object_unref);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                     auto* req = static_cast<WebKitFileChooserRequest*>(g_object_get_data(G_OBJECT(d), "orvane-request"));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                       for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                         GFile* f = G_FILE(g_list_model_get_item(files, i));
                         // A file with no local path gives null and is skipped: of three chosen
                         // files with one such, two are passed on.
                         if (char* p = g_file_get_path(f)) {
                           paths.emplace_back(p);
                           g_free(p);
                         }
                         g_object_unref(f);
                       }
                       g_object_unref(files);
                     }
                     // Covers a dismissed chooser as well as a choice in which no file had a local
                     // path.
                     if (paths.empty()) {
                       webkit_file_chooser_request_cancel(req);
                     } else {
                       // WebKit takes a null-terminated array. The pointers borrow from the
                       // strings in paths, so they are gathered only once that vector has stopped
                       // growing.
                       std::vector<const char*> list;
                       for (const auto& p : paths) list.push_back(p.c_str());
                       list.push_back(nullptr);
                       webkit_file_chooser_request_select_files(req, list.data());
                     }
                     // Ends the chooser and, through its attached data, the reference to the
                     // request; neither may be used after this.
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine's own answer: deny
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

// Connect before the page can raise a dialog, or WebKit's default handling answers it. The
// handlers carry no user data, so nothing has to outlive the view.
void connectChatDialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(onFileChooser), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
}

}  // namespace orvane
