// The main window: a sidebar of the six sections beside the selected section's pane. It
// shows the shared MainWindowModel and writes the user's choice back to it; the pane is
// built anew whenever the section changes.
#pragma once

#include <gtkmm/applicationwindow.h>
#include <gtkmm/box.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/paned.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/core/aiconfig/store.hpp"
#include "app/core/daemonstatus.hpp"
#include "app/core/insights/insightsstore.hpp"
#include "app/core/mainmodel.hpp"
#include "app/core/supervisor.hpp"
#include "app/core/windows.hpp"

namespace orvane::gtk {

class MainWindow : public Gtk::ApplicationWindow {
 public:
  // `kind` gives the title; `frame` the size to open at; `appeared` runs each time the window
  // is shown (the status poll), `closing` with the size it is closed at; `overview`, when
  // given, builds the overview section's pane.
  MainWindow(MainWindowModel& model, const WindowKind& kind, const Frame& frame, std::function<void()> appeared,
             std::function<void(Size)> closing, std::function<Gtk::Widget*()> overview = {});
  ~MainWindow() override;

  // The server's status from the last poll: nothing when no server answered.
  void showStatus(const std::optional<DaemonStatus>& status);
  // Where the "ai" pane gets the app's one AI configuration store (made on first use).
  void setAIConfig(std::function<std::shared_ptr<AIConfigStore>()> store);
  // Where the "ai" pane gets the app's one insights store (made on first use).
  void setInsights(std::function<std::shared_ptr<InsightsStore>()> store);
  // The server's supervisor, which the pairing pane runs the server's command line through.
  void setSupervisor(DaemonSupervisor* sup);
  // Where a section's pane comes from (built anew each time the section is shown).
  void setPane(MainSection s, std::function<Gtk::Widget*()> build);

 private:
  void rowSelected(Gtk::ListBoxRow* row);
  void sectionChanged(MainSection s);
  void buildDetail(MainSection s);
  void clampSidebar();

  MainWindowModel& model_;
  int observer_ = 0;
  // Cut before the widgets go: taking them apart emits these.
  sigc::connection selectedConn_, positionConn_;
  std::function<void()> appeared_;
  std::function<void(Size)> closing_;
  std::function<std::shared_ptr<AIConfigStore>()> aiConfig_;
  std::function<std::shared_ptr<InsightsStore>()> insights_;
  Gtk::HeaderBar* header_ = nullptr;
  std::function<Gtk::Widget*()> overview_;
  std::optional<DaemonStatus> status_;
  bool polled_ = false;

  Gtk::Paned split_;
  Gtk::ListBox sidebar_;
  std::map<MainSection, Gtk::ListBoxRow*> rows_;
  Gtk::Box detail_{Gtk::Orientation::VERTICAL};
  Gtk::Label* statusLabel_ = nullptr;  // in the overview pane while it is shown
  DaemonSupervisor* sup_ = nullptr;
  std::map<MainSection, std::function<Gtk::Widget*()>> panes_;
};

}  // namespace orvane::gtk
