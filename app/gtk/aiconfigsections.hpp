// The AI pane's accounts and error sections, drawn from the AI configuration store, with the
// confirmation of a sign-out or removal. The store is read again each time the view is shown;
// the view holds nothing of the server's state itself.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/messagedialog.h>

#include <memory>

#include "app/core/aiconfig/sections.hpp"
#include "app/core/aiconfig/store.hpp"
#include "app/gtk/loginsheet.hpp"

namespace orvane::gtk {

class AIConfigSectionsView : public Gtk::Box {
 public:
  explicit AIConfigSectionsView(std::shared_ptr<AIConfigStore> cfg);
  ~AIConfigSectionsView() override;

  // Show e-mail addresses in full instead of masked.
  void setReveal(bool reveal);
  // Reads the store again (the pane's refresh).
  void reload();

 private:
  // The store tells before it assigns: the drawing waits for the next idle turn.
  void scheduleRender();
  void render();
  void scrollToError();
  Gtk::Widget* accountRow(const AIAccount& a);
  void askConfirmation();
  void closeConfirmation();

  std::shared_ptr<AIConfigStore> cfg_;
  AIConfigUI ui_;
  bool reveal_ = false;
  int observer_ = 0;
  sigc::connection idle_, closeIdle_;
  Gtk::Box accounts_{Gtk::Orientation::VERTICAL, 6};
  Gtk::Box error_{Gtk::Orientation::HORIZONTAL, 6};
  std::unique_ptr<Gtk::MessageDialog> dialog_;
  // Adding an account: the menu below the rows, and the sign-in sheet it leads to.
  Gtk::MenuButton addAccount_;
  std::unique_ptr<LoginSheetPresenter> login_;
};

}  // namespace orvane::gtk
