// The account sign-in sheet: a modal window over the main window while the store has a
// sign-in pending. It sends nothing itself; it reads the store's sign-in state and calls its
// operations.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/aiconfig/login.hpp"
#include "app/core/aiconfig/store.hpp"

namespace orvane::gtk {

class LoginSheet : public Gtk::Window {
 public:
  // `closedByUser` runs once when the person closes the sheet (Cancel, Escape, the window's
  // close button), not when the store ends the sign-in.
  LoginSheet(std::shared_ptr<AIConfigStore> cfg, std::function<void()> closedByUser);
  ~LoginSheet() override;

 private:
  struct OpenControls {
    Gtk::Button* openPage = nullptr;
    Gtk::Box* proxied = nullptr;
    Gtk::Button* separateWindow = nullptr;
  };
  void scheduleRender();
  void render();
  void userClose();
  void openInBrowser();
  void onPasted(const Glib::RefPtr<Gio::AsyncResult>& result);
  OpenControls& buildOpenControls(Gtk::Box& into);

  std::shared_ptr<AIConfigStore> cfg_;
  std::function<void()> closedByUser_;
  int observer_ = 0;
  bool closing_ = false;
  sigc::connection idle_;

  LoginSheetPoll poll_;

  Gtk::Box content_{Gtk::Orientation::VERTICAL, 14};
  Gtk::Label title_;
  Gtk::Box starting_{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Box device_{Gtk::Orientation::VERTICAL, 14};
  Gtk::Label code_;
  Gtk::Box paste_{Gtk::Orientation::VERTICAL, 14};
  Gtk::Box ended_{Gtk::Orientation::VERTICAL, 14};
  Gtk::Box openFailed_{Gtk::Orientation::VERTICAL, 8};
  Gtk::Label address_;
  Gtk::Entry entry_;
  Gtk::Button finish_;
  Gtk::Box error_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Label errorText_;
  Gtk::Box working_{Gtk::Orientation::HORIZONTAL, 6};
  std::vector<std::unique_ptr<OpenControls>> open_;
};

// Shows the sheet while the store's `loginKind` is present and closes it when that clears;
// a sheet closed from the view side cancels the sign-in.
class LoginSheetPresenter {
 public:
  // `anchor` is a widget of the main window: the sheet stays over its window.
  LoginSheetPresenter(std::shared_ptr<AIConfigStore> cfg, Gtk::Widget& anchor);
  ~LoginSheetPresenter();

 private:
  void scheduleUpdate();
  void update();
  void dropSheet();

  std::shared_ptr<AIConfigStore> cfg_;
  Gtk::Widget& anchor_;
  int observer_ = 0;
  sigc::connection idle_, dropIdle_;
  std::unique_ptr<LoginSheet> sheet_, dying_;
};

}  // namespace orvane::gtk
