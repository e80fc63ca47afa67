// The small window of a user's update check: "Checking…", then the new version with
// "Install Now", "Orvane is up to date.", or the error.
#pragma once

#include <gtkmm/application.h>

#include "app/core/appactions.hpp"
#include "app/core/updater.hpp"

namespace orvane::gtk {

void showUpdateCheck(const Glib::RefPtr<Gtk::Application>& app, Updater& updater, AppActions& actions, bool chinese);

}  // namespace orvane::gtk
