// orvane: the desktop app. For now it opens the main window and reads the local server's
// status; the window closes the app, which has no other way back to it yet.
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gtkmm/application.h>

#include <cstdlib>
#include <string>

#include "app/core/aiconfig/store.hpp"
#include "app/core/daemonconfig.hpp"
#include "app/core/daemonstatus.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/l10n.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/runprocess.hpp"
#include "app/core/settings.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/windows.hpp"
#include "app/gtk/mainwindow.hpp"
#include "app/gtk/sshwindow.hpp"
#include "app/platform/glibloop.hpp"

namespace {

using namespace orvane;

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

// The first monitor's size; the centred default is taken on it.
Size screenSize() {
  auto display = Gdk::Display::get_default();
  if (!display) return {};
  auto monitors = display->get_monitors();
  if (!monitors || monitors->get_n_items() == 0) return {};
  auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0));
  if (!monitor) return {};
  Gdk::Rectangle r;
  monitor->get_geometry(r);
  return {r.get_width(), r.get_height()};
}

class Shell {
 public:
  explicit Shell(Glib::RefPtr<Gtk::Application> app)
      : app_(std::move(app)), config_(DaemonConfig::current(Bundle::running(), Settings::load(), homeFolder())) {}

  void showMain() {
    const WindowKind kind = mainWindowKind(L10n::isChinese());
    windows_.show(
        kind,
        [this](const WindowKind& k) {
          const Frame frame = initialFrame(k, screenSize(), frames_, Size{MainWindowLayout::kWidth, MainWindowLayout::kHeight});
          auto* w = new gtk::MainWindow(
              model_, k, frame, [this] { pollStatus(); },
              [this, k](Size size) {
                // GTK has no window position to read back; the centred one is kept with the size.
                const Frame centre = centred(size, screenSize());
                (void)frames_.save(k.autosaveName(), Frame{centre.x, centre.y, size.width, size.height});
              });
          w->setAIConfig([this] { return aiConfig(); });
          w->setInsights([this] { return insights(); });
          w->setSupervisor(&supervisor_);
          app_->add_window(*w);
          w->signal_hide().connect([this, w, id = k.id] {
            windows_.closed(id);
            delete w;
          });
          w->present();
          return w;
        },
        [](gtk::MainWindow*& w) {
          w->unminimize();
          w->present();
        });
  }

 private:
  // The one AI configuration store, made when a pane first asks for it.
  std::shared_ptr<AIConfigStore> aiConfig() {
    if (!aiConfig_) aiConfig_ = std::make_shared<AIConfigStore>(loop_, config_.ctlSocket());
    return aiConfig_;
  }

  // The one insights store, made when a pane first asks for it.
  std::shared_ptr<InsightsStore> insights() {
    if (!insights_) insights_ = InsightsStore::create(loop_, config_.ctlSocket());
    return insights_;
  }

  // One status request; the answer goes to the main window if it is still open.
  void pollStatus() {
    const std::string socket = config_.ctlSocket();
    background(
        loop_, [socket] { return socket.empty() ? std::nullopt : fetchStatus(socket); },
        [this](std::optional<DaemonStatus> st) {
          if (auto** w = windows_.find("main")) (*w)->showStatus(st);
        });
  }

  Glib::RefPtr<Gtk::Application> app_;
  GlibMainLoop loop_;
  DaemonConfig config_;
  DaemonSupervisor supervisor_{loop_, config_};
  MainWindowModel model_;
  WindowFrames frames_;
  WindowRegistry<gtk::MainWindow*> windows_;
  std::shared_ptr<AIConfigStore> aiConfig_;
  std::shared_ptr<InsightsStore> insights_;
};

}  // namespace

int main(int argc, char** argv) {
  auto app = Gtk::Application::create("com.brindle.Orvane");
  // The shell lives as long as the process: work on the background pool may still post to
  // its loop while the program ends.
  static Shell* shell = nullptr;
  app->signal_startup().connect([app] { shell = new Shell(app); });
  app->signal_activate().connect([] { shell->showMain(); });
  app->signal_shutdown().connect([] { orvane::gtk::SSHTerminalWindows::shared().closeAll(); });
  return app->run(argc, argv);
}
