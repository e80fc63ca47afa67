/*
 * Builds the sign-in window once, with a row for each stage, then shows and hides those rows to
 * match the store. A store change or an edit in the code field only queues an idle callback, and
 * that callback reads the whole state again, so a burst of changes ends in one redraw. The
 * presenter owns the window: it creates one when a login kind appears and retires it when the kind
 * clears or the person closes it. Both classes observe the shared store with callbacks that
 * capture `this`, so each must unobserve and disconnect its idle callbacks before it is destroyed.
 */
#include "app/gtk/loginsheet.hpp"
#include "app/gtk/windowkeys.hpp"

#include <gdkmm/clipboard.h>
#include <gdkmm/display.h>
#include <gio/gio.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/image.h>
#include <gtkmm/spinner.h>

#include "app/core/l10n.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "base/log.hpp"

namespace orvane::gtk {

namespace {

using form::wrapped;

// Each selector starts with `.orvane-login`, the class the constructor puts on the window, which
// keeps these rules off other windows.
const char* kCss = R"(
.orvane-login .login-title { font-weight: bold; font-size: 1.15em; }
.orvane-login .login-code { font-family: monospace; font-weight: bold; font-size: 1.6em; }
.orvane-login entry.login-entry { font-family: monospace; }
.orvane-login .error-text, .orvane-login .error-icon { color: #ff7800; }
.orvane-login button.login-link { color: #3584e4; padding-left: 0; padding-right: 0; }
.orvane-login button.login-link label { text-decoration: underline; }
)";

constexpr form::Wrap kWrap{40};

// The row is managed, so the container it is appended to owns it. Its spinner runs from the start;
// showing and hiding is left to the box around the row.
Gtk::Box* progressRow(const std::string& s, int spacing) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, spacing);
  auto* spin = Gtk::make_managed<Gtk::Spinner>();
  spin->start();
  row->append(*spin);
  row->append(*wrapped(s, kWrap, {"dim-label"}));
  return row;
}

// An icon has no text to read out, so the one name serves as both tooltip and accessible name.
Gtk::Button* iconButton(const char* icon, const std::string& name) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_icon_name(icon);
  b->set_has_frame(false);
  b->set_tooltip_text(name);
  setAccessibleName(*b, name);
  return b;
}

Gtk::Button* textButton(const std::string& s) {
  auto* b = Gtk::make_managed<Gtk::Button>(s);
  b->set_halign(Gtk::Align::START);
  setAccessibleName(*b, s);
  return b;
}

}  // namespace

// Builds the widgets first, subscribes next and renders last: render() walks `open_` and sets
// every row, so it needs them all in place.
LoginSheet::LoginSheet(std::shared_ptr<AIConfigStore> cfg, std::function<void()> closedByUser)
    : cfg_(std::move(cfg)), closedByUser_(std::move(closedByUser)) {
  form::installCss(kCss);
  add_css_class("orvane-login");
  set_modal(true);
  // 440 wide: the content's 400 and its margins of 20.
  set_default_size(440, -1);
  set_child(content_);
  content_.set_margin(20);
  content_.set_size_request(400, -1);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  title_.set_xalign(0);
  title_.set_hexpand(true);
  title_.add_css_class("login-title");
  header->append(title_);
  auto* cancel = textButton(LoginSheetModel::cancelText());
  cancel->signal_clicked().connect([this] { userClose(); });
  header->append(*cancel);
  content_.append(*header);

  // Starting.
  starting_.append(*Gtk::make_managed<Gtk::Spinner>());
  // The cast relies on the spinner being the first child; a widget put in front of it would make
  // the cast wrong.
  static_cast<Gtk::Spinner*>(starting_.get_first_child())->start();
  starting_.append(*wrapped(LoginSheetModel::startingText(), kWrap));
  content_.append(starting_);

  // Device code.
  device_.append(*wrapped(LoginSheetModel::deviceStep1(), kWrap));
  buildOpenControls(device_);
  device_.append(*wrapped(LoginSheetModel::deviceStep2(), kWrap));
  auto* codeRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  code_.set_selectable(true);
  code_.add_css_class("login-code");
  codeRow->append(code_);
  auto* copy = iconButton("edit-copy-symbolic", LoginSheetModel::copyText());
  copy->set_valign(Gtk::Align::CENTER);
  // Reads the code from the store at the moment of the click, not from the label; with no code it
  // copies empty text.
  copy->signal_clicked().connect([this] { get_clipboard()->set_text(cfg_->loginCode().value_or("")); });
  codeRow->append(*copy);
  device_.append(*codeRow);
  device_.append(*wrapped(LoginSheetModel::deviceStep3(), kWrap, {"dim-label", "caption"}));
  device_.append(*progressRow(LoginSheetModel::waitingText(), 8));
  content_.append(device_);

  // Pasted code.
  paste_.append(*wrapped(LoginSheetModel::pasteStep1(), kWrap));
  buildOpenControls(paste_);
  paste_.append(*wrapped(LoginSheetModel::pasteStep2(), kWrap));
  auto* fieldRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  entry_.set_placeholder_text(LoginSheetModel::codePlaceholder());
  setAccessibleName(entry_, LoginSheetModel::codePlaceholder());
  entry_.add_css_class("login-entry");
  entry_.set_hexpand(true);
  entry_.set_activates_default(false);  // Return does nothing
  // Whether Finish can be pressed depends on this text, so each edit asks for a render.
  entry_.signal_changed().connect([this] { scheduleRender(); });
  fieldRow->append(entry_);
  auto* pasteButton = iconButton("edit-paste-symbolic", LoginSheetModel::pasteText());
  // The clipboard answers later through the main loop, so the click only asks and onPasted() fills
  // the field.
  pasteButton->signal_clicked().connect(
      [this] { get_clipboard()->read_text_async(sigc::mem_fun(*this, &LoginSheet::onPasted)); });
  fieldRow->append(*pasteButton);
  paste_.append(*fieldRow);
  finish_.set_label(LoginSheetModel::finishText());
  setAccessibleName(finish_, LoginSheetModel::finishText());
  finish_.set_halign(Gtk::Align::START);
  finish_.add_css_class("suggested-action");
  // The field's text as it stands; cleaned on the way.
  finish_.signal_clicked().connect([this] { LoginSheetModel::finish(*cfg_, entry_.get_text()); });
  paste_.append(finish_);
  content_.append(paste_);

  // After a refused code: the error above says so; the sign-in starts over from here.
  auto* again = Gtk::make_managed<Gtk::Button>(LoginSheetModel::startAgainText());
  setAccessibleName(*again, LoginSheetModel::startAgainText());
  again->set_halign(Gtk::Align::START);
  again->add_css_class("suggested-action");
  // Clears what belongs to the ended attempt, the refused code and any address shown, before the
  // new one begins.
  again->signal_clicked().connect([this] {
    entry_.set_text("");
    openFailed_.set_visible(false);
    LoginSheetModel::startAgain(*cfg_);
  });
  ended_.append(*again);
  content_.append(ended_);

  // The page could not be opened here: its address, to copy into a browser elsewhere.
  openFailed_.append(*wrapped(LoginSheetModel::cannotOpenText(), kWrap, {"error-text"}));
  auto* addressRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  address_.set_selectable(true);
  address_.set_wrap(true);
  // An address may have no spaces to break at, so lines can break between any two characters.
  address_.set_wrap_mode(Pango::WrapMode::CHAR);
  address_.set_max_width_chars(40);
  address_.set_xalign(0);
  address_.set_hexpand(true);
  addressRow->append(address_);
  auto* copyAddress = iconButton("edit-copy-symbolic", L10n::pick("复制地址", "Copy Address"));
  copyAddress->set_valign(Gtk::Align::CENTER);
  copyAddress->signal_clicked().connect([this] { get_clipboard()->set_text(address_.get_text()); });
  addressRow->append(*copyAddress);
  openFailed_.append(*addressRow);
  // Only a failed launch in openInBrowser() shows this box; render() can hide it but does not
  // bring it back.
  openFailed_.set_visible(false);
  content_.append(openFailed_);

  // Error and working rows.
  auto* warn = Gtk::make_managed<Gtk::Image>();
  decorative(*warn);
  warn->set_from_icon_name("dialog-warning-symbolic");
  warn->add_css_class("error-icon");
  warn->set_valign(Gtk::Align::START);
  error_.append(*warn);
  errorText_.set_xalign(0);
  errorText_.set_wrap(true);
  errorText_.set_max_width_chars(40);
  errorText_.add_css_class("error-text");
  error_.append(errorText_);
  content_.append(error_);
  working_.append(*progressRow(LoginSheetModel::workingText(), 6));
  content_.append(working_);

  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        userClose();
        return true;
      },
      false);
  add_controller(keys);
  closeOnKeys(*this, CloseKeys::sheet);
  // Returning true stops the toolkit's own closing of the window. The sheet is hidden by
  // userClose() and destroyed by its owner.
  signal_close_request().connect(
      [this] {
        userClose();
        return true;
      },
      false);

  observer_ = cfg_->observe([this](AIConfigStore::Field) { scheduleRender(); });
  // Called directly, not through the idle callback, so the right rows are set before the owner
  // presents the window.
  render();
}

// A render still queued would run on a destroyed sheet, so it is disconnected first.
LoginSheet::~LoginSheet() {
  idle_.disconnect();
  cfg_->unobserve(observer_);
  poll_.stop();
}

// Called once for the device step and once for the paste step, because a widget can have only one
// parent. Both variants, direct and proxied, are built here and render() picks one. Each set lives
// on the heap, so the returned reference holds when `open_` grows.
LoginSheet::OpenControls& LoginSheet::buildOpenControls(Gtk::Box& into) {
  auto c = std::make_unique<OpenControls>();
  c->openPage = textButton(LoginSheetModel::openPageText());
  c->openPage->signal_clicked().connect([this] { openInBrowser(); });
  into.append(*c->openPage);

  c->proxied = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  c->separateWindow = textButton(LoginSheetModel::separateWindowText());
  c->separateWindow->signal_clicked().connect([this] { cfg_->openLoginWindow(); });
  c->proxied->append(*c->separateWindow);
  c->proxied->append(*wrapped(LoginSheetModel::proxyNote(), kWrap, {"dim-label", "caption"}));
  // A link-style button whose text wraps within the sheet's width.
  auto* instead = Gtk::make_managed<Gtk::Button>();
  instead->set_child(*wrapped(LoginSheetModel::defaultBrowserText(), kWrap));
  instead->set_halign(Gtk::Align::START);
  setAccessibleName(*instead, LoginSheetModel::defaultBrowserText());
  instead->set_has_frame(false);
  instead->add_css_class("login-link");
  instead->signal_clicked().connect([this] { openInBrowser(); });
  c->proxied->append(*instead);
  into.append(*c->proxied);
  open_.push_back(std::move(c));
  return *open_.back();
}

// While a render is queued further requests are dropped: two store changes and a keystroke before
// the idle turn give one render, which sees all three.
void LoginSheet::scheduleRender() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void LoginSheet::render() {
  const auto& cfg = *cfg_;
  const std::string title = LoginSheetModel::title(cfg);
  title_.set_text(title);
  set_title(title);
  const auto state = LoginSheetModel::state(cfg);
  starting_.set_visible(state == LoginSheetModel::State::starting);
  device_.set_visible(state == LoginSheetModel::State::deviceCode);
  paste_.set_visible(state == LoginSheetModel::State::pasteCode);
  ended_.set_visible(state == LoginSheetModel::State::ended);
  // The notice belongs to the steps that have an open button. Once hidden here it stays hidden
  // until another launch fails.
  if (state != LoginSheetModel::State::deviceCode && state != LoginSheetModel::State::pasteCode)
    openFailed_.set_visible(false);
  const std::string code = cfg.loginCode().value_or("");
  // Untouched when equal, so an unrelated change does not disturb a selection in the label. raw()
  // compares bytes, where Glib::ustring's own comparison follows the locale's collation.
  if (code_.get_text().raw() != code) code_.set_text(code);

  const bool proxied = LoginSheetModel::openControls(cfg) == LoginSheetModel::OpenControls::separateWindow;
  for (auto& c : open_) {
    c->openPage->set_visible(!proxied);
    c->proxied->set_visible(proxied);
    // Only this button is switched off; the default-browser link beside it stays usable while a
    // request is running.
    c->separateWindow->set_sensitive(LoginSheetModel::separateWindowEnabled(cfg));
  }
  finish_.set_sensitive(LoginSheetModel::finishEnabled(cfg, entry_.get_text()));

  const auto err = LoginSheetModel::errorText(cfg);
  // When the error clears only the row is hidden; the label keeps its old text until a different
  // error replaces it.
  error_.set_visible(err.has_value());
  if (err && errorText_.get_text().raw() != *err) errorText_.set_text(*err);
  working_.set_visible(LoginSheetModel::showsWorking(cfg));
  poll_.update(*cfg_);
}

// Cancel, Escape and the window's close button all end here, and `closing_` turns a second call
// into nothing. The callback is moved to a local first, so it stays alive while it runs, even if
// the owner lets go of the sheet. Keep it last: no member should be used after it.
void LoginSheet::userClose() {
  if (closing_) return;
  closing_ = true;
  poll_.stop();
  set_visible(false);
  if (auto fn = std::move(closedByUser_)) fn();
}

void LoginSheet::openInBrowser() {
  auto url = LoginSheetModel::openableURL(*cfg_);
  if (!url) return;
  GError* err = nullptr;
  // True means a handler was launched, not that the page loaded. A success also removes the
  // address left by an earlier failure.
  if (g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
    openFailed_.set_visible(false);
    return;
  }
  zvt::base::logf("sign-in: cannot open the sign-in page: {}", err ? err->message : "no handler");
  // The GError belongs to the caller once it is set.
  if (err) g_error_free(err);
  address_.set_text(*url);
  openFailed_.set_visible(true);
}

void LoginSheet::onPasted(const Glib::RefPtr<Gio::AsyncResult>& result) {
  try {
    // Throws when there is no text to give, before the entry is touched.
    const Glib::ustring got = get_clipboard()->read_text_finish(result);
    // Replaces the whole field, unchanged: the code is cleaned only when it is sent.
    entry_.set_text(got);
    entry_.set_position(-1);
  } catch (const Glib::Error&) {
    // No text on the clipboard: the field stays as it was.
  }
}

// Only a change of `loginKind` matters here. The update() at the end catches a sign-in already
// pending. `anchor` is kept as a reference and must outlive the presenter.
LoginSheetPresenter::LoginSheetPresenter(std::shared_ptr<AIConfigStore> cfg, Gtk::Widget& anchor)
    : cfg_(std::move(cfg)), anchor_(anchor) {
  observer_ = cfg_->observe([this](AIConfigStore::Field f) {
    if (f == AIConfigStore::Field::loginKind) scheduleUpdate();
  });
  update();
}

// Any sheet still held, shown or waiting in `dying_`, is destroyed with the members after this
// body, without the close callback being run.
LoginSheetPresenter::~LoginSheetPresenter() {
  idle_.disconnect();
  dropIdle_.disconnect();
  cfg_->unobserve(observer_);
}

// Only the state at the idle turn counts: a kind that clears and returns before then leaves the
// same sheet up.
void LoginSheetPresenter::scheduleUpdate() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    update();
    return false;
  });
}

// Acts only when the store and the sheet disagree; a kind with a sheet, or neither, changes
// nothing, so extra calls do no harm.
void LoginSheetPresenter::update() {
  if (cfg_->loginKind() && !sheet_) {
    sheet_ = std::make_unique<LoginSheet>(cfg_, [this] {
      // Closed from the view side: the sign-in is cancelled, once.
      cfg_->cancelLogin();
      dropSheet();
    });
    // If the anchor is not inside a window, the sheet is presented without a parent.
    if (auto* parent = dynamic_cast<Gtk::Window*>(anchor_.get_root())) sheet_->set_transient_for(*parent);
    sheet_->present();
  } else if (!cfg_->loginKind() && sheet_) {
    // The store ended this sign-in, so the sheet is hidden directly; userClose() would cancel it.
    sheet_->set_visible(false);
    dropSheet();
  }
}

void LoginSheetPresenter::dropSheet() {
  // Not inside the sheet's own signal: it goes on the next idle turn.
  if (!sheet_) return;
  // `sheet_` is empty from here on, so update() can create a new sheet while the old one waits. A
  // sheet still in `dying_` from an earlier drop is destroyed by this assignment.
  dying_ = std::move(sheet_);
  dropIdle_.disconnect();
  dropIdle_ = Glib::signal_idle().connect([this] {
    dying_.reset();
    return false;
  });
}

}  // namespace orvane::gtk
