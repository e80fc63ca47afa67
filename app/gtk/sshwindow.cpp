#include "app/gtk/sshwindow.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vte/vte.h>

#include <glibmm/main.h>
#include <glibmm/wrap.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/core/insights/ssh.hpp"
#include "app/core/serverenv.hpp"
#include "app/gtk/windowkeys.hpp"

// Last: Xlib's macros would clash with the names above.
#include <gdk/x11/gdkx.h>

extern char** environ;

namespace orvane::gtk {

namespace {

EnvMap ownEnvironment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

std::vector<char*> cArray(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs on the main loop right after the fork, before the child watch can have reaped it.
void spawned(VteTerminal*, GPid pid, GError* error, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<SSHTerminalWindows::Child>*>(data);
  auto child = std::move(*holder);
  delete holder;
  if (error || pid <= 0) return;
  child->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The window was closed while ssh was still starting.
  if (child->ended) {
    child->ended = false;
    child->terminate();
  }
}

// The theme's named colours of text views; where a theme has none, the style's text colour on
// the light or dark form of a text view's background.
void themeColours(Gtk::Widget* view, VteTerminal* term) {
  auto style = view->get_style_context();
  Gdk::RGBA text, base;
  GdkRGBA fg, bg;
  if (style->lookup_color("theme_text_color", text) && style->lookup_color("theme_base_color", base)) {
    fg = *text.gobj();
    bg = *base.gobj();
  } else {
    fg = *style->get_color().gobj();
    const double lum = 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue;
    bg = lum < 0.5 ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0.14, 0.14, 0.14, 1};
  }
  vte_terminal_set_colors(term, &fg, &bg, nullptr, 0);
}

void exited(VteTerminal* term, int status, gpointer) {
  const std::string text = disconnectText(status);
  vte_terminal_feed(term, text.data(), static_cast<gssize>(text.size()));
}

}  // namespace

void SSHTerminalWindows::Child::terminate() {
  if (ended) return;
  ended = true;
  if (pidfd < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGHUP, nullptr, 0);
  ::close(pidfd);
  pidfd = -1;
}

SSHTerminalWindows::Child::~Child() {
  if (pidfd >= 0) ::close(pidfd);
}

SSHTerminalWindows& SSHTerminalWindows::shared() {
  static auto* one = new SSHTerminalWindows;
  return *one;
}

Gtk::Window* SSHTerminalWindows::open(const SSHHostData& host) {
  auto args = SSHCommand::arguments(host);
  if (!args) return nullptr;

  GtkWidget* raw = vte_terminal_new();
  auto* term = VTE_TERMINAL(raw);
  PangoFontDescription* font = pango_font_description_from_string("Monospace 13");
  vte_terminal_set_font(term, font);
  pango_font_description_free(font);
  Gtk::Widget* view = Glib::wrap(raw);
  // The theme's text and text-background colours, again when the theme or its dark form
  // changes while the view is shown; the watch on the shared settings goes with the view.
  auto watches = std::make_shared<std::vector<sigc::connection>>();
  view->signal_realize().connect([view, term, watches] {
    themeColours(view, term);
    auto settings = Gtk::Settings::get_default();
    auto recolour = [view, term] { themeColours(view, term); };
    watches->push_back(settings->property_gtk_theme_name().signal_changed().connect(recolour));
    watches->push_back(settings->property_gtk_application_prefer_dark_theme().signal_changed().connect(recolour));
  });
  view->signal_unrealize().connect([watches] {
    for (auto& c : *watches) c.disconnect();
    watches->clear();
  });

  auto window = std::make_unique<Gtk::Window>();
  window->set_title((host.name && !host.name->empty() ? *host.name : host.host) + " — SSH");
  window->set_default_size(kWidth, kHeight);
  window->set_size_request(420, 240);
  window->set_child(*view);
  Gtk::Window* w = window.get();
  closeOnKeys(*w, CloseKeys::terminal);
  auto child = std::make_shared<Child>();
  w->signal_close_request().connect(
      [this, w] {
        closed(w);
        return false;
      },
      false);
  g_signal_connect(raw, "child-exited", G_CALLBACK(exited), nullptr);
  sessions_.emplace(w, Session{std::move(window), child, ++serial_});

  // Placed once its X window exists and before it is mapped, so it never shows elsewhere first.
  w->signal_realize().connect([this, w] { place(*w); });
  w->present();
  view->grab_focus();

  std::vector<std::string> argv = {"/usr/bin/ssh"};
  argv.insert(argv.end(), args->begin(), args->end());
  auto envv = SSHCommand::environment(ownEnvironment());
  auto cargv = cArray(argv), cenv = cArray(envv);
  vte_terminal_spawn_async(term, VTE_PTY_DEFAULT, nullptr, cargv.data(), cenv.data(),
                           static_cast<GSpawnFlags>(VTE_SPAWN_NO_PARENT_ENVV), nullptr, nullptr, nullptr, -1,
                           nullptr, spawned, new std::shared_ptr<Child>(child));
  return w;
}

// GTK 4 places no window. On X11 the first is centred on its monitor and each later one moved
// 24 px right and down of the last, through its X window; on Wayland the compositor places it.
// Runs at realize: the surface then is still 1 × 1, so the window's own size is taken.
void SSHTerminalWindows::place(Gtk::Window& w) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w.gobj()));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return;
  GdkDisplay* display = gdk_surface_get_display(surface);
  GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int width = std::max(gdk_surface_get_width(surface), kWidth);
  const int height = std::max(gdk_surface_get_height(surface), kHeight);
  std::pair<int, int> at;
  if (!lastTopLeft_) {
    at = {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2};
  } else {
    at = {lastTopLeft_->first + kCascade, lastTopLeft_->second + kCascade};
    // A step that would leave the monitor starts again at its top left.
    if (at.first + width > area.x + area.width || at.second + height > area.y + area.height) at = {area.x, area.y};
  }
  lastTopLeft_ = at;
  const int scale = gdk_surface_get_scale_factor(surface);
  XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), at.first * scale,
              at.second * scale);
}

// The window is going: its ssh ends now, the window itself once its close is done.
void SSHTerminalWindows::closed(Gtk::Window* w) {
  auto it = sessions_.find(w);
  if (it == sessions_.end()) return;
  it->second.child->terminate();
  Glib::signal_idle().connect_once([this, w, serial = it->second.serial] {
    auto it = sessions_.find(w);
    if (it != sessions_.end() && it->second.serial == serial) sessions_.erase(it);
  });
}

void SSHTerminalWindows::closeAll() {
  for (auto& [w, s] : sessions_) {
    s.child->terminate();
    w->close();
  }
  sessions_.clear();
}

}  // namespace orvane::gtk
