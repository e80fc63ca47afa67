/*
 * Shows the chat page or a notice over it, according to what the model makes of the supervisor's
 * phase and status. Supervisor changes, page problems and notice buttons all end in render(),
 * which updates the model first and then brings the web view and the notice into line with it. The
 * network session is created with the first page and kept when the view is dropped, so a later
 * view reuses it. Work put off to an idle holds a weak pointer to life_ and does nothing once the
 * window is gone.
 */
#include "app/gtk/chatwindow.hpp"

#include <algorithm>

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stylecontext.h>

#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {
namespace {

// The window's colour is the page's, so nothing flashes while the page loads.
constexpr const char* kCss = R"(
window.orvane-chat, window.orvane-chat .orvane-chat-page { background-color: rgb(23, 24, 27); }
.orvane-chat-notice > label { color: rgb(236, 236, 240); }
.orvane-chat-notice > .orvane-chat-title { font-weight: 600; }
.orvane-chat-notice > .orvane-chat-dim { color: rgba(236, 236, 240, 0.62); }
)";

// The spinner has no icon name because showNotice() draws it as a widget of its own and doesn't
// call this for it. The last return covers a value outside the enumerators.
const char* iconName(NoticeIcon icon) {
  switch (icon) {
    case NoticeIcon::power: return "system-shutdown-symbolic";
    case NoticeIcon::networkSlash: return "network-offline-symbolic";
    case NoticeIcon::warning: return "dialog-warning-symbolic";
    case NoticeIcon::spinner: return "";
  }
  return "";
}

}  // namespace

ChatWindow::ChatWindow(DaemonSupervisor& sup, AppActions& actions, bool chinese, const WindowKind& kind,
                       const Frame& frame, std::function<void(Size)> closing)
    : sup_(sup), actions_(actions), model_(chinese), closing_(std::move(closing)) {
  form::installCss(kCss);
  set_title(kind.title);
  set_default_size(frame.width, frame.height);
  auto* header = Gtk::make_managed<Gtk::HeaderBar>();
  set_titlebar(*header);
  add_css_class("orvane-chat");
  page_.add_css_class("orvane-chat-page");
  page_.set_hexpand(true);
  page_.set_vexpand(true);
  overlay_.set_child(page_);
  // The smallest page, unless the frame (held within the screen's work area) is smaller: a
  // minimum taller than the screen would push the window past its edge. The title bar's
  // height is known once it holds its buttons, before the window is first sized.
  overlay_.set_size_request(std::min(760, frame.width), std::min(520, frame.height));
  // The frame is captured by value, since this runs after the constructor has returned and its
  // reference may be gone.
  signal_realize().connect([this, header, frame] {
    int headerMin = 0, headerNat = 0, b1 = 0, b2 = 0;
    header->measure(Gtk::Orientation::VERTICAL, -1, headerMin, headerNat, b1, b2);
    // With a header 46 high, a frame of 760 by 566 keeps the full minimum; at 565 high the request
    // is dropped, and -1 leaves the minimum to the content itself.
    if (frame.width >= 760 && frame.height >= 520 + headerNat) {
      overlay_.set_size_request(760, 520);
    } else {
      overlay_.set_size_request(-1, -1);
    }
  });
  set_child(overlay_);
  signal_close_request().connect(
      [this] {
        // GTK 4 keeps the default size in step with the user's resizing, so this is the size at
        // closing. Returning false lets the close go on, and the final false on connect() runs
        // this ahead of the default handler, while the window still stands.
        int width = 0, height = 0;
        get_default_size(width, height);
        if (width > 0 && height > 0 && closing_) closing_(Size{width, height});
        return false;
      },
      false);
  observer_ = sup_.observe([this] { render(); });
  // Draws the present state without relying on a supervisor change to arrive.
  render();
}

ChatWindow::~ChatWindow() {
  // Observing stops first, so no change can call render() on a window being taken down. The view
  // goes next, while the session it was given is still held.
  sup_.unobserve(observer_);
  web_.reset();
}

ChatWebView::Callbacks ChatWindow::callbacks() {
  std::weak_ptr<int> life = life_;
  return {
      [this, life](ChatBridge::Target t) {
        if (!life.lock()) return;
        // From an idle: the app's windows may open while the engine waits on this signal.
        Glib::signal_idle().connect_once([this, life, t] {
          if (life.lock()) openTarget(actions_, t);
        });
      },
      [this, life](std::optional<std::string> problem) {
        if (!life.lock()) return;
        model_.setProblem(std::move(problem));
        render();
      },
  };
}

// Safe to call at any time on a built window: an existing view is updated rather than made again,
// and an unchanged notice is left alone.
void ChatWindow::render() {
  model_.update(sup_.phase(), sup_.status());
  if (auto url = model_.pageUrl()) {
    if (!web_) {
      if (!session_.get()) {
        // The folders the engine's default session keeps the page's storage in.
        const char* prg = g_get_prgname();
        // With the program name "orvane" and a data folder of ~/.local/share, this gives
        // ~/.local/share/orvane. A null or empty program name falls back to the same word.
        const std::string name = prg && *prg ? prg : "orvane";
        const std::string data = std::string(g_get_user_data_dir()) + "/" + name;
        const std::string cache = std::string(g_get_user_cache_dir()) + "/" + name;
        session_ = GRef<WebKitNetworkSession>(webkit_network_session_new(data.c_str(), cache.c_str()));
      }
      web_ = std::make_unique<ChatWebView>(*url, model_.reloadToken(), model_.chinese(), callbacks(), session_.get());
      gtk_box_append(page_.gobj(), web_->widget());
      const std::string& state = sup_.config().stateDir;
      // An empty state folder passes no folder at all; joining it blindly would name "/memories"
      // at the root of the disk.
      web_->setMemoryDir(state.empty() ? std::nullopt : std::optional<std::string>(state + "/memories"));
    } else {
      web_->update(*url, model_.reloadToken());
    }
    web_->setCovered(model_.state() == ChatState::problem);
  } else {
    web_.reset();
  }
  showNotice(model_.notice());
}

void ChatWindow::showNotice(const std::optional<ChatNotice>& notice) {
  // Repeated supervisor reports often leave the notice equal. Rebuilding it then would restart the
  // spinner and take the keyboard focus back to the default button.
  if (notice == shown_) return;
  shown_ = notice;
  if (notice_) {
    // The overlay holds the managed box, so removing it ends the box and its buttons; the pointer
    // is cleared with it so that it can't dangle.
    overlay_.remove_overlay(*notice_);
    notice_ = nullptr;
  }
  // Cleared even when no notice follows, so Return is not left tied to a button of the old one.
  gtk_window_set_default_widget(GTK_WINDOW(gobj()), nullptr);
  if (!notice) return;

  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  box->add_css_class("orvane-chat-notice");
  box->set_halign(Gtk::Align::CENTER);
  box->set_valign(Gtk::Align::CENTER);
  box->set_margin(40);
  if (notice->icon == NoticeIcon::spinner) {
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->set_size_request(32, 32);
    spin->start();
    box->append(*spin);
  } else {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    decorative(*icon);
    icon->set_from_icon_name(iconName(notice->icon));
    icon->set_pixel_size(34);
    icon->add_css_class("orvane-chat-dim");
    box->append(*icon);
  }
  auto* title = Gtk::make_managed<Gtk::Label>(notice->title);
  title->add_css_class("title-3");
  title->add_css_class("orvane-chat-title");
  box->append(*title);
  if (!notice->detail.empty()) {
    auto* detail = Gtk::make_managed<Gtk::Label>(notice->detail);
    detail->add_css_class("orvane-chat-dim");
    detail->set_wrap(true);
    detail->set_justify(Gtk::Justification::CENTER);
    detail->set_max_width_chars(52);
    box->append(*detail);
  }
  Gtk::Button* firstDefault = nullptr;
  if (!notice->buttons.empty()) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    row->set_halign(Gtk::Align::CENTER);
    row->set_margin_top(4);
    for (const auto& b : notice->buttons) {
      auto* button = Gtk::make_managed<Gtk::Button>(b.label);
      setAccessibleName(*button, b.label);
      // Copied out, because b refers into the notice, which is replaced before a later click could
      // read it.
      const NoticeAction action = b.action;
      std::weak_ptr<int> life = life_;
      button->signal_clicked().connect([this, life, action] {
        // From an idle: Retry rebuilds this notice, and the button with it.
        Glib::signal_idle().connect_once([this, life, action] {
          if (!life.lock()) return;
          // press() may change the model alone, so render() follows at once instead of waiting for
          // the supervisor.
          model_.press(action, actions_);
          render();
        });
      });
      if (b.isDefault) {
        button->add_css_class("suggested-action");
        // If two buttons are marked default, both get the highlighted style but only the first
        // takes Return and the focus.
        if (!firstDefault) firstDefault = button;
      }
      row->append(*button);
    }
    box->append(*row);
  }
  overlay_.add_overlay(*box);
  notice_ = box;
  // Done after the box has joined the overlay, since a button can take the focus only once it is
  // inside the window.
  if (firstDefault) {
    // Return presses the default button.
    set_default_widget(*firstDefault);
    firstDefault->grab_focus();
  }
}

}  // namespace orvane::gtk
