// orvane: the desktop app. One copy runs per session; it adopts or launches the server at
// start, shows the chat window (not at a login launch), and stops the server it runs before
// it ends. The shell itself is in shell.hpp.
#include <gio/gio.h>
#include <gtkmm/application.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/daemonconfig.hpp"
#include "app/core/serverlog.hpp"
#include "app/core/settings.hpp"
#include "app/core/supervisor.hpp"
#include "app/gtk/shell.hpp"
#include "app/gtk/sshwindow.hpp"
#include "base/log.hpp"

namespace {

using namespace orvane;
using orvane::gtk::Shell;
namespace base = zvt::base;

bool sessionBusReachable() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before GTK starts: the package checks and the self-update ask it without a display or bus.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Orvane %s (%s)\n", orvane::appVersion().c_str(), orvane::appBuild().c_str());
      return 0;
    }
  }
  // "--login-item" (the autostart entry) is ours; GTK would refuse an option it does not know.
  bool loginItem = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--login-item") == 0) {
      loginItem = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;

  DaemonConfig config = DaemonConfig::current(Bundle::running(), Settings::load(), orvane::gtk::homeFolder());
  auto flags = Gio::Application::Flags::NONE;
  if (!config.extraArgs.empty()) {
    flags = Gio::Application::Flags::NON_UNIQUE;  // developer copies run side by side
  } else if (!sessionBusReachable()) {
    base::logf("no session bus: another copy of Orvane may run beside this one");
    flags = Gio::Application::Flags::NON_UNIQUE;
  }
  // The server's status is asked now, while the toolkit starts.
  EarlyStatus firstStatus = requestStatusEarly(config);
  auto app = Gtk::Application::create("com.brindle.Orvane", flags);
  g_object_set(app->gobj(), "register-session", TRUE, nullptr);
  // The shell lives as long as the process: work on the background pool may still post to
  // its loop while the program ends.
  static Shell* shell = nullptr;
  const bool onlyCopy = flags == Gio::Application::Flags::NONE;
  app->signal_startup().connect([app, config, loginItem, firstStatus, onlyCopy] {
    // The one running copy: no save of another copy can own these any more.
    if (onlyCopy) Settings::removeTemporaries(Settings::defaultPath());
    shell = new Shell(app, config, loginItem, firstStatus);
    shell->startup();
  });
  app->signal_activate().connect([] { shell->activate(); });
  // Every SSH window's ssh ends with the app.
  app->signal_shutdown().connect([] { orvane::gtk::SSHTerminalWindows::shared().closeAll(); });
  const int status = app->run(n, args.data());
  // A session manager's Stop ends the loop without the quit decision; the server the app
  // runs still stops before the process does.
  if (shell != nullptr) shell->stopServerBeforeExit();
  return status;
}
