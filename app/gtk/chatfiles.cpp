/*
 * Takes each download that starts in the chat view past a gate that saves it, asks the person or
 * refuses it, then shows the finished files in the file manager. A download enters through the
 * session's signal or a direct request, is tracked with a reference of its own, gets its
 * destination, and is dropped in the finished handler. Main-loop callbacks share the gate, the
 * tracking maps, the single open question and the reveal timer through a bare object pointer, so
 * the destructor has to cut them off. Memory files take another path: a name is resolved inside
 * the memory folder, then revealed or offered in a popover.
 */
#include "app/gtk/chatfiles.hpp"

#include "app/gtk/accessible.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "app/core/insights/downloadname.hpp"
#include "app/core/l10n.hpp"

namespace orvane {
namespace {

// stat follows symbolic links, so a link to a folder counts as one; an empty, missing or
// unreadable path does not.
bool isFolder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Needs an absolute path: GLib returns null for a relative one, which becomes an empty string
// here.
std::string uriOf(const std::string& path) {
  char* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = u ? u : "";
  g_free(u);
  return out;
}

// The fallback when the file manager cannot be asked over the bus. It opens the folder without
// selecting anything, and a failure ends in the log, not in an alert.
void launchFolder(const std::string& folderUri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(folderUri.c_str(), nullptr, &err)) {
    g_warning("show folder %s: %s", folderUri.c_str(), err ? err->message : "failed");
  }
  g_clear_error(&err);
}

// A widget outside a window has no root, and the type check is false for null too, so the result
// is null and a dialog built on it has no parent.
GtkWindow* windowOf(GtkWidget* w) {
  GtkRoot* root = gtk_widget_get_root(w);
  return GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Returns at once; the dialog lives on by itself until its response handler destroys it.
void failedAlert(GtkWindow* parent, const std::string& text) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const char* title = L10n::pick("下载失败", "Download failed");
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title);
  // Passed through "%s" because the function takes a printf format: a percent sign in the engine's
  // message would otherwise be read as a conversion.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  const char* ok = L10n::pick("好", "OK");
  orvane::gtk::nameDialogButton(gtk_dialog_add_button(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK), ok);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  // Closing the window also arrives as a response, so this one handler covers the button and the
  // close alike.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int, gpointer) { gtk_window_destroy(GTK_WINDOW(d)); }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The key under which a chooser or a share button carries its own copy of the file's path.
const char* kPath = "orvane-path";

// Call it on widgets that had the path set under kPath: a std::string cannot be built from the
// null that a missing key gives.
std::string pathOf(GtkWidget* w) { return static_cast<const char*>(g_object_get_data(G_OBJECT(w), kPath)); }

void openWith(const std::string& path, GtkWindow* parent) {
  GFile* file = g_file_new_for_path(path.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* chooser = gtk_app_chooser_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), file);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_set_data_full(G_OBJECT(chooser), kPath, g_strdup(path.c_str()), g_free);
  g_object_unref(file);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer) {
                     // Cancel, Escape and closing the window all come here and launch nothing.
                     if (response != GTK_RESPONSE_OK) {
                       gtk_window_destroy(GTK_WINDOW(d));
                       return;
                     }
                     {
                       G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                       GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(d));
                       G_GNUC_END_IGNORE_DEPRECATIONS
                       if (app) {
                         GFile* f = g_file_new_for_path(pathOf(GTK_WIDGET(d)).c_str());
                         // The list owns its nodes and not the file, hence the separate release of
                         // each after the launch.
                         GList* files = g_list_append(nullptr, f);
                         GError* err = nullptr;
                         if (!g_app_info_launch(app, files, nullptr, &err))
                           g_warning("open with %s: %s", g_app_info_get_name(app), err ? err->message : "failed");
                         g_clear_error(&err);
                         g_list_free(files);
                         g_object_unref(f);
                         g_object_unref(app);
                       }
                     }
                     gtk_window_destroy(GTK_WINDOW(d));
                   }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(chooser));
}

// The file on the clipboard both as a URI list (for file managers and terminals) and as a
// file object (for GTK apps).
void copyFile(GtkWidget* owner, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // The text/uri-list format ends each line with CRLF, even a single one.
  const std::string list = uriOf(path) + "\r\n";
  GBytes* bytes = g_bytes_new(list.data(), list.size());
  GdkContentProvider* parts[] = {gdk_content_provider_new_for_bytes("text/uri-list", bytes),
                                 gdk_content_provider_new_typed(G_TYPE_FILE, file)};
  // The union takes over both parts, so it alone is released below; releasing the parts as well
  // would drop them twice.
  GdkContentProvider* all = gdk_content_provider_new_union(parts, 2);
  // The clipboard keeps its own reference, and the content outlives this function.
  gdk_clipboard_set_content(gtk_widget_get_clipboard(owner), all);
  g_object_unref(all);
  g_bytes_unref(bytes);
  g_object_unref(file);
}

}  // namespace

// A static inside the function exists from the first call on, whatever the order in which other
// globals are built. The result is a reference so that a caller can assign another provider;
// directory()() fetches the provider and then asks it.
ChatDownloads::Provider& ChatDownloads::directory() {
  static Provider p = defaultDirectory;
  return p;
}

// Checks the disk at each call, so a folder that vanishes while the app runs is noticed at the
// next download. Neither candidate is ever created here.
std::optional<std::string> ChatDownloads::defaultDirectory() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg && isFolder(xdg)) return std::string(xdg);
  // An unset or empty HOME is skipped; joined as it is, an empty one would name /Downloads at the
  // root.
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string d = std::string(home) + "/Downloads";
    if (isFolder(d)) return d;
  }
  return std::nullopt;
}

void revealFile(const std::string& path) { revealFiles({path}); }

// Asks the file manager asynchronously, so the caller goes on before anything is shown. Without a
// session bus, or when the call fails, the folder of the first path is opened instead, even if
// other paths lie elsewhere.
void revealFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> uriList;
  for (const auto& p : paths) uriList.push_back(uriOf(p));
  char* dir = g_path_get_dirname(paths.front().c_str());
  std::string folder = uriOf(dir);
  g_free(dir);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    launchFolder(folder);
    return;
  }
  // These pointers lead into uriList, which must be complete by now: growing it could move its
  // strings. The closing null marks the end for "^as", and g_variant_new copies the strings before
  // the vectors go.
  std::vector<const char*> uris;
  for (const auto& u : uriList) uris.push_back(u.c_str());
  uris.push_back(nullptr);
  // The file manager has 10000 ms to answer; a timeout counts as a failure and opens the folder.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris.data(), ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                         +[](GObject* source, GAsyncResult* res, gpointer data) {
                           // The callback owns this heap copy and deletes it on success and
                           // failure alike.
                           auto* folderUri = static_cast<std::string*>(data);
                           GError* err = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
                           if (reply) {
                             g_variant_unref(reply);
                           } else {
                             launchFolder(*folderUri);  // no file manager on the bus
                           }
                           g_clear_error(&err);
                           delete folderUri;
                         },
                         new std::string(folder));
  // The pending call holds the connection by itself, so this reference can go now.
  g_object_unref(bus);
}

ChatFiles::ChatFiles(WebKitWebView* view) : view_(view), session_(webkit_web_view_get_network_session(view)) {
  startedId_ = g_signal_connect(session_, "download-started", G_CALLBACK(onStarted), this);
  // A popover attached with gtk_widget_set_parent must be detached by hand before its parent is
  // gone. Clearing the pointer keeps the destructor from detaching it a second time.
  g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* f = static_cast<ChatFiles*>(self);
                     if (f->share_) gtk_widget_unparent(f->share_);
                     f->share_ = nullptr;
                   }),
                   this);
}

// Runs while the view is still alive, since it disconnects from it. Each source that holds this
// object as its data is cut off here: the timer, the question, the session, the view and the
// tracked downloads.
ChatFiles::~ChatFiles() {
  if (revealTimer_) g_source_remove(revealTimer_);
  if (question_) {
    // Disconnected before the dialog is destroyed, so no answer can reach an object that is being
    // torn down.
    g_signal_handlers_disconnect_by_data(question_, this);
    gtk_window_destroy(GTK_WINDOW(question_));
  }
  if (asked_) g_object_unref(asked_);
  g_signal_handler_disconnect(session_, startedId_);
  g_signal_handlers_disconnect_by_data(view_, this);
  // Downloads still running are let go, not cancelled.
  for (auto& [d, cancelled] : tracked_) {
    g_signal_handlers_disconnect_by_data(d, this);
    g_object_unref(d);
  }
  if (share_) gtk_widget_unparent(share_);
}

void ChatFiles::onStarted(WebKitNetworkSession*, WebKitDownload* d, gpointer self) {
  auto* f = static_cast<ChatFiles*>(self);
  // The session is shared: only this view's downloads are ours.
  if (webkit_download_get_web_view(d) == f->view_) f->track(d);
}

// Gives the gate the time of the gesture. When a download starts, track gives it that time as
// well, and the gate tells whether the gesture covers it.
void ChatFiles::vouch() { gate_.vouch(DownloadGate::Clock::now()); }

void ChatFiles::track(WebKitDownload* d) {
  // A download begun by download() may also be announced by the session. Without this check it
  // would query the gate again, hold a second reference and have every handler connected twice.
  if (tracked_.count(d)) return;
  tracked_[d] = false;
  if (gate_.take(DownloadGate::Clock::now())) userStarted_.insert(d);
  // Held until onFinished. It also keeps the address from being reused by another download while
  // it is a key in the maps.
  g_object_ref(d);
  webkit_download_set_allow_overwrite(d, FALSE);
  g_signal_connect(d, "decide-destination", G_CALLBACK(onDecide), this);
  g_signal_connect(d, "finished", G_CALLBACK(onFinished), this);
  g_signal_connect(d, "failed", G_CALLBACK(onFailed), this);
}

// The gesture is recorded before the download starts, because track asks the gate about it
// straight away.
void ChatFiles::download(const std::string& uri, bool userStarted) {
  if (userStarted) vouch();
  WebKitDownload* d = webkit_web_view_download_uri(view_, uri.c_str());
  if (!d) return;
  track(d);
  // The call above returned a reference of its own; track has taken another.
  g_object_unref(d);
}

gboolean ChatFiles::onDecide(WebKitDownload* d, char* suggested, gpointer self) {
  auto* f = static_cast<ChatFiles*>(self);
  const std::string name = suggested ? suggested : "";
  // Nowhere to save: cancelled without a word, asked or not.
  if (!ChatDownloads::directory()()) return f->save(d, name), TRUE;
  // A download backed by a gesture and one begun by the page's script differ here by the flag that
  // track stored.
  switch (f->gate_.decide(f->userStarted_.count(d) > 0)) {
    case DownloadGate::Answer::save: f->save(d, name); break;
    case DownloadGate::Answer::ask: f->ask(d, name); break;
    case DownloadGate::Answer::refuse:
      g_message("chat: a download the page started while another waits for an answer was refused");
      // Set before the cancel, since onFailed reads it to tell our own cancel from a failure worth
      // an alert.
      f->tracked_[d] = true;
      webkit_download_cancel(d);
      break;
  }
  // The destination may come later, once the question is answered.
  return TRUE;
}

// Also runs after a question, possibly long after onDecide looked for the folder, so the folder is
// looked up again and its absence cancels quietly.
void ChatFiles::save(WebKitDownload* d, const std::string& suggested) {
  const auto dir = ChatDownloads::directory()();
  if (!dir) {
    tracked_[d] = true;
    webkit_download_cancel(d);
    return;
  }
  // With report.zip and report (1).zip both taken, a suggested report.zip ends up as report
  // (2).zip.
  const std::string dest = ChatURL::downloadDestination(*dir, suggested, ChatURL::taken);
  // This entry is what makes onFinished show the file; a download without one ends unseen.
  destinations_[d] = dest;
  webkit_download_set_allow_overwrite(d, FALSE);
  webkit_download_set_destination(d, dest.c_str());
}

// There is one slot for the question, its download and its name, so this must not run while a
// question is open. It returns without an answer; settle finishes the job.
void ChatFiles::ask(WebKitDownload* d, const std::string& suggested) {
  const auto q = downloadQuestion(suggested, L10n::isChinese());
  // A reference apart from the tracked one: the download can fail and be untracked while the
  // dialog is still up.
  asked_ = WEBKIT_DOWNLOAD(g_object_ref(d));
  askedName_ = suggested;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  question_ = gtk_message_dialog_new(windowOf(GTK_WIDGET(view_)),
                                     GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                     GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question_), "%s", q.detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(question_), q.dontSave.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(question_), q.save.c_str(), GTK_RESPONSE_OK);
  // Not saving is the default, so Enter pressed by habit does not accept a file.
  gtk_dialog_set_default_response(GTK_DIALOG(question_), GTK_RESPONSE_CANCEL);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(question_), q.title.c_str());
  auto settle = +[](GtkDialog* dialog, int response, gpointer self) {
    auto* f = static_cast<ChatFiles*>(self);
    g_signal_handlers_disconnect_by_data(dialog, f);
    f->question_ = nullptr;
    // Told whatever the answer is and even if the download is gone, so that the gate does not go
    // on treating the question as open.
    f->gate_.answered();
    WebKitDownload* d = std::exchange(f->asked_, nullptr);
    // The download may have failed meanwhile; only one still tracked is answered.
    if (d && f->tracked_.count(d)) {
      if (response == GTK_RESPONSE_OK) {
        f->save(d, f->askedName_);
      } else {
        f->tracked_[d] = true;
        webkit_download_cancel(d);
      }
    }
    if (d) g_object_unref(d);
    gtk_window_destroy(GTK_WINDOW(dialog));
  };
  // Closing it without a button answers "response" too, as not saved.
  g_signal_connect(question_, "response", G_CALLBACK(settle), this);
  gtk_window_present(GTK_WINDOW(question_));
}

// Files that finish close together are shown in one request: a page cannot make the file
// manager open once per file.
void ChatFiles::queueReveal(const std::string& path) {
  reveals_.push_back(path);
  // The wait runs from the first file and is not extended. Files done at 0, 300 and 650 ms are
  // shown together at 700 ms; one done at 800 ms starts a new wait.
  if (revealTimer_) return;
  revealTimer_ = g_timeout_add(700, +[](gpointer self) -> gboolean {
    auto* f = static_cast<ChatFiles*>(self);
    // Cleared because the source ends with this call: the next file must start a new timer, and
    // the destructor must not remove a dead one.
    f->revealTimer_ = 0;
    revealFiles(std::exchange(f->reveals_, {}));
    return G_SOURCE_REMOVE;
  }, this);
}

void ChatFiles::onFailed(WebKitDownload* d, GError* error, gpointer self) {
  auto* f = static_cast<ChatFiles*>(self);
  // Removing the destination is how onFinished, which follows, learns that there is no file to
  // show. The tracking entry stays for it to release.
  f->destinations_.erase(d);
  // The count comes first because indexing alone would insert an entry for a download that is not
  // tracked.
  const bool ours = f->tracked_.count(d) && f->tracked_[d];
  // Both conditions are needed for silence: a cancel that was not ours, or another error after our
  // cancel, still raises the alert.
  if (ours && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) return;
  failedAlert(windowOf(GTK_WIDGET(f->view_)), error && error->message ? error->message : "");
}

void ChatFiles::onFinished(WebKitDownload* d, gpointer self) {
  auto* f = static_cast<ChatFiles*>(self);
  // Also sent after a failure, whose entry is gone by then.
  if (auto it = f->destinations_.find(d); it != f->destinations_.end()) {
    // Copied before the erase, which destroys the string in the map.
    const std::string dest = it->second;
    f->destinations_.erase(it);
    f->queueReveal(dest);
  }
  f->userStarted_.erase(d);
  // Erasing tells whether the entry was still there, so the handlers and the reference taken in
  // track are given back exactly once.
  if (f->tracked_.erase(d)) {
    g_signal_handlers_disconnect_by_data(d, f);
    g_object_unref(d);
  }
}

// A request is dropped without a word when no memory folder is set or the name does not resolve to
// a file in it.
void ChatFiles::handleMemory(const ChatBridge::MemoryAction& action) {
  if (!memoryDir_) return;
  const auto file = ChatMemoryLib::file(action.name, *memoryDir_);
  if (!file) return;
  if (action.kind == ChatBridge::MemoryAction::Kind::reveal) {
    revealFile(*file);
  } else {
    share(*file, action.rect);
  }
}

void ChatFiles::share(const std::string& path, const std::optional<ChatRect>& rect) {
  // The earlier popover may be closed yet still attached to the view; detaching it lets it go
  // before the pointer is replaced.
  if (share_) gtk_widget_unparent(share_);
  share_ = gtk_popover_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  // The lambdas capture nothing and so convert to plain function pointers, which a button can
  // carry as data. They receive the object and the path at the click.
  struct Item {
    const char* label;
    void (*act)(ChatFiles*, const std::string&);
  } items[] = {
      {L10n::pick("用其他应用打开…", "Open With…"),
       [](ChatFiles* f, const std::string& p) { openWith(p, windowOf(GTK_WIDGET(f->view_))); }},
      {L10n::pick("复制", "Copy"), [](ChatFiles* f, const std::string& p) { copyFile(GTK_WIDGET(f->view_), p); }},
      {L10n::pick("在文件夹中显示", "Show in Folder"), [](ChatFiles*, const std::string& p) { revealFile(p); }},
  };
  for (const auto& item : items) {
    GtkWidget* b = gtk_button_new_with_label(item.label);
    gtk_widget_add_css_class(b, "flat");
    gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, item.label, -1);
    g_object_set_data_full(G_OBJECT(b), kPath, g_strdup(path.c_str()), g_free);
    // Stores the function itself, not the item, because the array is gone by the time of a click.
    g_object_set_data(G_OBJECT(b), "orvane-act", reinterpret_cast<gpointer>(item.act));
    g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                       auto* f = static_cast<ChatFiles*>(self);
                       auto act = reinterpret_cast<void (*)(ChatFiles*, const std::string&)>(
                           g_object_get_data(G_OBJECT(button), "orvane-act"));
                       // A copy, so the action does not depend on the button that owns the string.
                       const std::string p = pathOf(GTK_WIDGET(button));
                       // Closes the popover before the action opens anything; it stays attached,
                       // and share_ still points to it.
                       if (f->share_) gtk_popover_popdown(GTK_POPOVER(f->share_));
                       act(f, p);
                     }),
                     this);
    gtk_box_append(GTK_BOX(box), b);
  }
  gtk_popover_set_child(GTK_POPOVER(share_), box);
  // With the view as parent, the rectangle set below is read in the view's coordinates.
  gtk_widget_set_parent(share_, GTK_WIDGET(view_));
  const ChatRect bounds{0, 0, static_cast<double>(gtk_widget_get_width(GTK_WIDGET(view_))),
                        static_cast<double>(gtk_widget_get_height(GTK_WIDGET(view_)))};
  const ChatRect a = ChatBridge::anchor(rect, bounds, true);
  // The corner is rounded down and the size up, with at least one pixel each way: x 600.5 and
  // width 80.2 give 600 and 81, and a width of 0 gives 1.
  const GdkRectangle r{static_cast<int>(std::floor(a.x)), static_cast<int>(std::floor(a.y)),
                       std::max(1, static_cast<int>(std::ceil(a.width))), std::max(1, static_cast<int>(std::ceil(a.height)))};
  gtk_popover_set_pointing_to(GTK_POPOVER(share_), &r);
  gtk_popover_set_position(GTK_POPOVER(share_), GTK_POS_BOTTOM);
  gtk_popover_popup(GTK_POPOVER(share_));
  // The web view does not place popovers of its own; this one is placed here.
  gtk_popover_present(GTK_POPOVER(share_));
}

}  // namespace orvane
