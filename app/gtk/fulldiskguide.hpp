// The "fileAccess" window: the card of the guide's phase for the permissions model's
// reading; and FileAccessRow, the settings pane's one row for that reading.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>

#include "app/core/mainloop.hpp"
#include "app/core/permissions.hpp"

namespace orvane::gtk {

class FileAccessGuideWindow : public Gtk::Window {
 public:
  // `openedSettings` reads the stored "fullDiskSettingsOpened" flag.
  FileAccessGuideWindow(MainLoop& loop, Permissions& perms, std::function<bool()> openedSettings,
                        std::function<void()> relaunch, const std::string& title);
  ~FileAccessGuideWindow() override;

 private:
  void rebuild();

  Permissions& perms_;
  std::function<void()> relaunch_;
  std::unique_ptr<FileAccessGuideModel> model_;
  int observer_ = 0;
  Gtk::Box card_{Gtk::Orientation::VERTICAL, 18};
};

class FileAccessRow : public Gtk::Box {
 public:
  FileAccessRow(const FullDiskAccess::Reading& reading, std::function<void()> showGuide,
                std::function<void()> relaunch);
};

}  // namespace orvane::gtk
