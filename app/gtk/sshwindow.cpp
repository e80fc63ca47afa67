#include "app/gtk/sshwindow.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vte/vte.h>

#include <glibmm/main.h>
#include <glibmm/wrap.h>
#include <gtkmm/stylecontext.h>

#include <string>
#include <vector>

#include "app/core/insights/ssh.hpp"
#include "app/core/serverenv.hpp"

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
  // The theme's text colour; the background the light or dark form of a text view's.
  view->signal_realize().connect([view, term] {
    GdkRGBA fg = view->get_style_context()->get_color().gobj()[0];
    const double lum = 0.2126 * fg.red + 0.7152 * fg.green + 0.0722 * fg.blue;
    const GdkRGBA bg = lum < 0.5 ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0.14, 0.14, 0.14, 1};
    vte_terminal_set_colors(term, &fg, &bg, nullptr, 0);
  });

  auto window = std::make_unique<Gtk::Window>();
  window->set_title((host.name && !host.name->empty() ? *host.name : host.host) + " — SSH");
  window->set_default_size(880, 540);
  window->set_size_request(420, 240);
  window->set_child(*view);
  Gtk::Window* w = window.get();
  auto child = std::make_shared<Child>();
  w->signal_close_request().connect(
      [this, w] {
        closed(w);
        return false;
      },
      false);
  g_signal_connect(raw, "child-exited", G_CALLBACK(exited), nullptr);
  sessions_.emplace(w, Session{std::move(window), child, ++serial_});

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
