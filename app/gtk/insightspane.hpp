// The main window's "AI & Usage" pane: the insights store's overview as a grouped form,
// with the reveal and refresh buttons in the window's header bar while the pane shows.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/core/aiconfig/store.hpp"
#include "app/core/insights/aipanemodel.hpp"
#include "app/core/insights/insightsstore.hpp"

namespace orvane::gtk {

class AIConfigSectionsView;

class InsightsPane : public Gtk::Box {
 public:
  // With an AI configuration store, its accounts follow the insights in the same form.
  InsightsPane(std::shared_ptr<InsightsStore> store, Gtk::HeaderBar& header,
               std::shared_ptr<AIConfigStore> cfg = nullptr);
  ~InsightsPane() override;

 private:
  // Renders on the next idle turn, never inside a widget's own signal (a switch's flip
  // assigns the state at once); an unchanged model is left as drawn.
  void scheduleRender();
  void render();
  // Makes the form show `m`, changing only the sections and rows whose content differs: the
  // rest keep their widgets (and with them the keyboard focus and the scroll position).
  void draw(const AIPaneModel& m);
  void updateToolbar(const InsightsToolbar& t);
  void appear();
  void leave();

  struct Row;
  struct Section;
  struct SectionPlan;
  struct RowPlan;
  std::unique_ptr<Section> makeSection(const SectionPlan& plan);
  void syncRows(Section& s, const SectionPlan& plan);
  Gtk::Widget* rowContent(const std::string& section, const RowPlan& r, Gtk::Widget*& control);
  // The switches and pickers show the model's values (set in place, not by the user).
  void setValues(const AIPaneModel& m);

  std::shared_ptr<InsightsStore> store_;
  std::shared_ptr<AIConfigStore> cfg_;
  Gtk::HeaderBar& header_;
  int observer_ = 0;
  bool reveal_ = false;
  bool watching_ = false;
  bool inHeader_ = false;
  sigc::connection idle_;
  std::optional<AIPaneModel> shown_;
  // The form's sections as shown, in order.
  std::vector<std::unique_ptr<Section>> sections_;
  bool updating_ = false;  // the values are being set from the store, not by the user

  Gtk::ScrolledWindow scroll_;
  // The scrolled content: the insights' form above the AI configuration's sections.
  Gtk::Box content_{Gtk::Orientation::VERTICAL, 18};
  Gtk::Box form_{Gtk::Orientation::VERTICAL, 18};
  AIConfigSectionsView* aiconfig_ = nullptr;
  Gtk::Box toolbar_{Gtk::Orientation::HORIZONTAL, 4};
  Gtk::Button reveal_button_, refresh_button_;
};

}  // namespace orvane::gtk
