// The AI pane's platforms section and the one platform sheet it opens: the preset picker
// followed by the form when adding, the form alone when editing. The sheet is a modal window
// over the main window, kept while its sheet value keeps its id.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/passwordentry.h>
#include <gtkmm/spinner.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/core/aiconfig/providers.hpp"
#include "app/core/aiconfig/sections.hpp"
#include "app/core/aiconfig/store.hpp"

namespace orvane::gtk {

// The first step of adding: the presets by region.
class PresetPickerPage : public Gtk::Box {
 public:
  PresetPickerPage(std::shared_ptr<AIConfigStore> cfg, std::function<void(const AIPreset&)> onPick,
                   std::function<void()> onCancel);
  ~PresetPickerPage() override;

 private:
  void scheduleRender();
  void render();
  void focusFirst();

  std::shared_ptr<AIConfigStore> cfg_;
  std::function<void(const AIPreset&)> onPick_;
  PresetPickerModel model_;
  int observer_ = 0;
  bool focused_ = false;
  Gtk::Button* first_ = nullptr;  // the first preset shown
  sigc::connection idle_;
  Gtk::Box body_{Gtk::Orientation::VERTICAL, 0};
};

// The form of one platform, new or configured.
class ProviderFormPage : public Gtk::Box {
 public:
  ProviderFormPage(std::shared_ptr<AIConfigStore> cfg, ProviderSheet sheet, std::function<void()> dismiss);
  ~ProviderFormPage() override;
  std::string title() const { return model_.title(); }
  // Puts the focus in the first field.
  void focusFirst();

 private:
  void build();
  // The fields from the model, after it loaded.
  void fill();
  // Everything that follows the fields, the test and the store.
  void refresh();
  void scheduleRefresh();
  void askRemoval();
  void closeDialog();

  std::shared_ptr<AIConfigStore> cfg_;
  ProviderEditModel model_;
  int observer_ = 0;
  bool filling_ = false;
  sigc::connection idle_, closeIdle_;

  Gtk::Entry name_;
  Gtk::PasswordEntry key_;
  Gtk::Box savedKey_{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Entry url_;
  Gtk::Label urlHint_;
  Gtk::DropDown* auth_ = nullptr;
  Gtk::DropDown* modelPicker_ = nullptr;
  Gtk::Entry* modelField_ = nullptr;
  Gtk::Switch direct_;
  Gtk::Button test_, save_;
  Gtk::Box connecting_{Gtk::Orientation::HORIZONTAL, 6}, result_{Gtk::Orientation::HORIZONTAL, 6},
      working_{Gtk::Orientation::HORIZONTAL, 6};
  Gtk::Image resultIcon_;
  Gtk::Label resultText_;
  std::unique_ptr<Gtk::MessageDialog> dialog_;
};

// The sheet window for one `ProviderSheet` value.
class ProviderSheetWindow : public Gtk::Window {
 public:
  // `closed` runs once when the sheet closes by any means (not when it is replaced).
  ProviderSheetWindow(std::shared_ptr<AIConfigStore> cfg, ProviderSheet sheet, Gtk::Window* parent,
                      std::function<void()> closed);
  ~ProviderSheetWindow() override;
  const std::string& id() const { return id_; }
  // Replaced by another sheet: hidden without telling.
  void discard();

 private:
  void finish();
  void showForm(ProviderSheet sheet);

  std::shared_ptr<AIConfigStore> cfg_;
  std::string id_;
  std::function<void()> closed_;
  Gtk::Widget* page_ = nullptr;
  sigc::connection swap_, dismiss_;
};

// The platforms section of the AI pane.
class AIProvidersSectionView : public Gtk::Box {
 public:
  AIProvidersSectionView(std::shared_ptr<AIConfigStore> cfg, AIConfigUI& ui);
  ~AIProvidersSectionView() override;

 private:
  void scheduleRender();
  void render();
  Gtk::Widget* row(const AIProviderInfo& p);
  // Shows `ui.sheet`: the same id keeps the open window, another replaces it.
  void presentSheet();
  void sheetClosed();
  void dropClosed();

  std::shared_ptr<AIConfigStore> cfg_;
  AIConfigUI& ui_;
  int observer_ = 0;
  sigc::connection idle_, dropIdle_;
  Gtk::Box rows_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Button add_;
  std::unique_ptr<ProviderSheetWindow> sheet_;
  std::vector<std::unique_ptr<ProviderSheetWindow>> closing_;
};

}  // namespace orvane::gtk
