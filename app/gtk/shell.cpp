#include "app/gtk/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>

#include <chrono>
#include <cstdlib>

#include "app/core/l10n.hpp"
#include "app/gtk/menupanel.hpp"
#include "app/gtk/updatecheck.hpp"
#include "base/log.hpp"

namespace orvane::gtk {

namespace base = zvt::base;

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/";
}

Shell::Shell(Glib::RefPtr<Gtk::Application> app, DaemonConfig config, bool loginItem, EarlyStatus firstStatus)
    : app_(std::move(app)),
      firstStatus_(std::move(firstStatus)),
      config_(std::move(config)),
      loginItem_(loginItem),
      supervisor_(loop_, config_),
      updater_(loop_, updaterOptions()),
      delegate_(loop_, supervisor_, model_, updater_, *this, L10n::isChinese()),
      perms_(
          loop_, [this] { return supervisor_.status(); },
          [home = homeFolder()] { return FullDiskAccess::readPlatform(home); }) {}

// After GTK started: the signal source, the server, the app's actions.
void Shell::startup() {
  // The app lives on with every window closed; it ends only through the quit path.
  app_->hold();
  sigterm_ = g_unix_signal_add(SIGTERM, &Shell::onSigterm, this);
  auto quit = Gio::SimpleAction::create("quit");
  // From an idle: the alert's modal wait must not run inside the caller's D-Bus request.
  quit->signal_activate().connect(
      [this](const Glib::VariantBase&) { Glib::signal_idle().connect_once([this] { delegate_.quit(); }); });
  app_->add_action(quit);
  app_->set_accels_for_action("app.quit", {"<Control>q"});
  auto settings = Gio::SimpleAction::create("settings");
  settings->signal_activate().connect([this](const Glib::VariantBase&) { delegate_.showMain(MainSection::settings); });
  app_->add_action(settings);
  app_->set_accels_for_action("app.settings", {"<Control>comma"});
  // A session end ends the app without asking, and still stops the server first.
  g_signal_connect(app_->gobj(), "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     static_cast<Shell*>(self)->answer(static_cast<Shell*>(self)->delegate_.shouldTerminate(
                         QuitReason::sessionEnd));
                   }),
                   this);
  startLoginItem();
  perms_.refresh();
  startUpdates();
  startStatusItem();
  // Last, with the update hook set: a status already in is taken at once, so the chat
  // window opening next can start its page before it is first drawn.
  supervisor_.boot(std::move(firstStatus_));
}

// The first activation is the launch itself; later ones are a second start (reopen).
void Shell::activate() {
  const bool first = !activated_;
  activated_ = true;
  if (first && loginItem_) {
    // A login launch starts with only the panel icon; with no panel to show it, the main
    // window stands in.
    loop_.after(std::chrono::seconds(3), [this] {
      if (!statusItem_.available()) delegate_.showMain(std::nullopt);
    });
    return;
  }
  delegate_.showChat();
  offerFileAccessOnce(
      loop_, perms_, !config_.extraArgs.empty(),
      [this] { return Settings::load(settingsPath_).flag(Settings::kFullDiskGuideOffered); },
      [this] {
        Settings stored = Settings::load(settingsPath_);
        (void)stored.setFlag(Settings::kFullDiskGuideOffered, true);
      },
      [this] { delegate_.showFileAccess(); });
}

void Shell::dismissMenu() {
  if (panel_) panel_->dismiss();
}

void Shell::showUpdateCheck() {
  gtk::showUpdateCheck(app_, updater_, delegate_, L10n::isChinese());
}

void Shell::showWindow(const WindowKind& kind) {
  windows_.show(
      kind, [this](const WindowKind& k) { return build(k); },
      [](Gtk::Window*& w) {
        w->unminimize();
        w->present();
      });
}

void Shell::showFileAccessGuide() { showWindow(fileAccessWindowKind(L10n::isChinese())); }

void Shell::stopServerBeforeExit() { delegate_.stopServerBeforeExit(); }

void Shell::terminate() { answer(delegate_.shouldTerminate(QuitReason::app)); }

void Shell::replyToTerminate(bool quit) {
  if (quit) finish();
}

// The one AI configuration store, made when a pane first asks for it.
std::shared_ptr<AIConfigStore> Shell::aiConfig() {
  if (!aiConfig_) aiConfig_ = std::make_shared<AIConfigStore>(loop_, config_.ctlSocket());
  return aiConfig_;
}

// The one insights store, made when a pane first asks for it.
std::shared_ptr<InsightsStore> Shell::insights() {
  if (!insights_) insights_ = InsightsStore::create(loop_, config_.ctlSocket());
  return insights_;
}

gboolean Shell::onSigterm(gpointer self) {
  static_cast<Shell*>(self)->delegate_.terminateBySignal();
  return G_SOURCE_CONTINUE;
}

void Shell::answer(TerminateReply r) {
  // `later`: the app stays held until the shutdown's reply.
  if (r == TerminateReply::now) finish();
}

void Shell::finish() {
  if (finished_) return;
  finished_ = true;
  base::logf("quit");
  for (auto* w : app_->get_windows()) w->hide();
  app_->release();
  app_->quit();
}
}  // namespace orvane::gtk
