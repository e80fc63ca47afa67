/*
 * Shows a small window, starts an update check and writes the outcome into that window. The window
 * owns itself through a shared pointer held by its own hide handler, while the updater's callback
 * has only a weak one, so closing early frees the window and the late outcome is dropped. The
 * updater and the actions are held by reference and must outlive their use here.
 */
#include "app/gtk/updatecheck.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <glibmm/main.h>

#include <memory>

#include "app/gtk/accessible.hpp"
#include "app/gtk/windowkeys.hpp"

namespace orvane::gtk {

namespace {

// The widgets are plain members, so releasing the last shared pointer frees them together.
struct CheckWindow {
  Gtk::Window window;
  Gtk::Box box{Gtk::Orientation::VERTICAL, 12};
  Gtk::Label text;
  Gtk::Box buttons{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Button install;
  Gtk::Button close;
};

}  // namespace

void showUpdateCheck(const Glib::RefPtr<Gtk::Application>& app, Updater& updater, AppActions& actions, bool zh) {
  auto w = std::make_shared<CheckWindow>();
  w->window.set_title(zh ? "检查更新" : "Software Update");
  w->window.set_default_size(360, -1);
  w->window.set_resizable(false);
  w->box.set_margin(16);
  w->text.set_wrap(true);
  w->text.set_xalign(0);
  w->text.set_text(zh ? "正在检查…" : "Checking…");
  w->install.set_label(zh ? "现在安装" : "Install Now");
  w->close.set_label(zh ? "好" : "OK");
  setAccessibleName(w->install, w->install.get_label());
  setAccessibleName(w->close, w->close.get_label());
  w->install.set_visible(false);
  w->buttons.set_halign(Gtk::Align::END);
  w->buttons.append(w->install);
  w->buttons.append(w->close);
  w->box.append(w->text);
  w->box.append(w->buttons);
  w->window.set_child(w->box);
  app->add_window(w->window);
  // Its close button hides it too, so it is freed below whichever way it closes.
  w->window.set_hide_on_close(true);
  closeOnKeys(w->window, CloseKeys::sheet);
  // The window keeps itself until it is closed.
  auto keep = std::make_shared<std::shared_ptr<CheckWindow>>(w);
  // The handler's copy of keep forms a cycle that holds the window alive; reset() breaks it. That
  // waits for idle, so the window is not destroyed while it is still emitting hide.
  w->window.signal_hide().connect([keep] { Glib::signal_idle().connect_once([keep] { keep->reset(); }); });
  w->close.signal_clicked().connect([raw = w.get()] { raw->window.hide(); });
  // A raw pointer, since a shared one stored in the window's own button would be a second cycle
  // that reset() does not break. It stays valid after hide(), as freeing waits for idle.
  w->install.signal_clicked().connect([raw = w.get(), &actions] {
    raw->window.hide();
    actions.installUpdate();
  });
  w->window.present();
  std::weak_ptr<CheckWindow> weak = w;
  updater.checkNow([weak, zh](Updater::CheckOutcome o) {
    auto w = weak.lock();
    if (!w) return;
    switch (o.kind) {
      case Updater::CheckOutcome::ready:
        w->text.set_text(zh ? "新版本 " + o.version + " 已下载,可以安装。"
                            : "Orvane " + o.version + " is downloaded and ready to install.");
        // Hidden until now: only a downloaded version can be installed.
        w->install.set_visible(true);
        break;
      case Updater::CheckOutcome::upToDate:
        w->text.set_text(zh ? "Orvane 已是最新版本。" : "Orvane is up to date.");
        break;
      case Updater::CheckOutcome::failed:
        w->text.set_text(o.error);
        break;
    }
  });
}

}  // namespace orvane::gtk
