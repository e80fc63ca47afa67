/*
 * Builds the file access card and the settings row from a permissions reading. The window throws
 * its card away and builds it anew on each notice from the permissions model, taking the phase
 * from its guide model. Being mapped or becoming active only informs that guide model; neither
 * redraws the card directly. The row is built once from the reading passed in, so a later reading
 * needs a new row.
 */
#include "app/gtk/fulldiskguide.hpp"

#include <gtkmm/headerbar.h>
#include <gtkmm/separator.h>

#include "app/core/l10n.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

namespace fda = FullDiskAccess;

FileAccessGuideWindow::FileAccessGuideWindow(MainLoop& loop, Permissions& perms, std::function<bool()> openedSettings,
                                             std::function<void()> relaunch, const std::string& title)
    : perms_(perms),
      relaunch_(std::move(relaunch)),
      model_(std::make_unique<FileAccessGuideModel>(loop, perms, std::move(openedSettings))) {
  set_title(title);
  set_resizable(false);
  set_titlebar(*Gtk::make_managed<Gtk::HeaderBar>());
  card_.set_margin(24);
  card_.set_size_request(520, -1);
  set_child(card_);
  observer_ = perms_.observe([this] { rebuild(); });
  rebuild();
  signal_map().connect([this] { model_->shown(); });
  // Coming back to the window (from the desktop's settings, say) takes a fresh reading.
  property_is_active().signal_changed().connect([this] {
    if (is_active()) model_->becameActive();
  });
}

// The observer captures `this`, so it must be gone before the members `rebuild()` uses are
// destroyed.
FileAccessGuideWindow::~FileAccessGuideWindow() { perms_.unobserve(observer_); }

// Buttons act from an idle tied to the button, so a click still pending when its button is
// destroyed here is dropped.
void FileAccessGuideWindow::rebuild() {
  while (auto* c = card_.get_first_child()) card_.remove(*c);
  const fda::Phase phase = model_->phase();
  // `needsRelaunch` gets the green check too, though its card still offers "Not Now" beside the
  // relaunch button.
  const bool ok = phase == fda::Phase::done || phase == fda::Phase::needsRelaunch;
  auto* header = form::row(card_, 14);
  auto* icon = form::mark(ok);
  icon->set_pixel_size(30);
  icon->set_size_request(40, -1);
  header->append(*icon);
  auto* title = form::label(fda::phaseTitle(phase, perms_.fullDisk(), L10n::isChinese()));
  title->add_css_class("title-2");
  title->set_hexpand(true);
  header->append(*title);
  card_.append(*Gtk::make_managed<Gtk::Separator>());
  auto* buttons = form::row(card_, 8);
  form::spacer(*buttons);
  // Stays null in phases other than `done` and `needsRelaunch`; those get "Not Now" alone and no
  // default widget is set.
  Gtk::Button* main = nullptr;
  if (phase == fda::Phase::done) {
    main = form::button(L10n::pick("好", "OK"), [this] { close(); }, true);
  } else {
    buttons->append(*form::button(L10n::pick("以后再说", "Not Now"), [this] { close(); }));
    if (phase == fda::Phase::needsRelaunch)
      main = form::button(L10n::pick("重新打开 Orvane", "Relaunch Orvane"), [this] {
        // Calling an empty `std::function` throws, so without a callback the click does nothing.
        if (relaunch_) relaunch_();
      }, true);
  }
  if (main) {
    buttons->append(*main);
    set_default_widget(*main);
  }
}

FileAccessRow::FileAccessRow(const fda::Reading& reading, std::function<void()> showGuide,
                             std::function<void()> relaunch)
    : Gtk::Box(Gtk::Orientation::HORIZONTAL, 12) {
  set_margin_top(2);
  set_margin_bottom(2);
  const auto text = fda::rowText(reading, L10n::isChinese());
  append(*form::mark(reading.status == fda::Status::granted || reading.status == fda::Status::notNeeded));
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  col->set_hexpand(true);
  col->append(*form::label(text.title));
  if (!text.detail.empty()) {
    auto* d = form::label(text.detail);
    d->add_css_class("dim-label");
    col->append(*d);
  }
  append(*col);
  using B = fda::RowText::Button;
  // `text.button` holds one value, so at most one of these buttons is added.
  if (text.button == B::showGuide) append(*form::button(text.buttonText, std::move(showGuide)));
  if (text.button == B::relaunch) append(*form::button(text.buttonText, std::move(relaunch)));
}

}  // namespace orvane::gtk
