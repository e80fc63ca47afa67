/*
 * Draws the list of saved AI platforms and the modal window that adds, edits, tests or removes
 * one. A click in the list stores the wanted sheet in the shared AIConfigUI, and presentSheet()
 * opens a window for it, showing either the preset picker followed by the form, or the form at
 * once. The form writes what is typed into its model, and refresh() reads the model back into
 * visibility and sensitivity. The views share one AIConfigStore and observe it, putting redraws
 * off to an idle turn. Closing is deferred too: a finished window is hidden first and freed on a
 * later turn, outside its own signals.
 */
#include "app/gtk/providersheet.hpp"
#include "app/gtk/windowkeys.hpp"

#include <gio/gio.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/stringlist.h>

#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/secretfield.hpp"
#include "app/gtk/servertext.hpp"

namespace orvane::gtk {

namespace {

using form::styled;
using form::wrapped;

// Each rule is scoped under one of the two root classes, which the section and the window add to
// themselves, so the rest of the app keeps its own look.
const char* kCss = R"(
.orvane-providers .section-header, .orvane-provider-sheet .section-header { font-weight: bold; }
.orvane-provider-sheet .sheet-title { font-weight: bold; font-size: larger; }
.orvane-provider-sheet .orange, .orvane-providers .orange { color: #ff7800; }
.orvane-provider-sheet .ok-icon { color: #2ec27e; }
.orvane-provider-sheet .monospace, .orvane-providers .monospace { font-family: monospace; }
.orvane-provider-sheet .section { margin-top: 14px; }
)";

constexpr form::Wrap kWrap{52};

// The image is managed: the container it is appended to owns it.
Gtk::Image* icon(const char* name, std::initializer_list<const char*> classes = {}) {
  auto* i = Gtk::make_managed<Gtk::Image>();
  decorative(*i);
  i->set_from_icon_name(name);
  for (const char* c : classes) i->add_css_class(c);
  return i;
}

// Cancel at the start, the title, and the primary action (when there is one) at the end, as
// GNOME places them, over a divider.
Gtk::Box* header(const std::string& title, const std::string& cancel, std::function<void()> onCancel,
                 Gtk::Widget* primary = nullptr) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  // Pointers to the four margin setters, so one loop puts 12 px on each side.
  for (auto m : {&Gtk::Widget::set_margin_top, &Gtk::Widget::set_margin_bottom, &Gtk::Widget::set_margin_start,
                 &Gtk::Widget::set_margin_end})
    (row->*m)(12);
  auto* b = Gtk::make_managed<Gtk::Button>(cancel);
  setAccessibleName(*b, cancel);
  b->signal_clicked().connect(std::move(onCancel));
  row->append(*b);
  auto* t = serverLabel(title, {"sheet-title"}, 32);
  t->set_hexpand(true);
  row->append(*t);
  if (primary) row->append(*primary);
  box->append(*row);
  box->append(*Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL));
  return box;
}

// A form section: header, content, footer.
Gtk::Box* section(Gtk::Box& into, const std::string& head = {}) {
  // The box is already in its parent when it is returned; callers append their content after the
  // header, and an empty head leaves the header out.
  auto* s = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  s->add_css_class("section");
  if (!head.empty()) s->append(*styled(head, {"section-header"}));
  into.append(*s);
  return s;
}

void openLink(const std::string& url) {
  // Only what linkOK let through reaches here; the desktop's browser opens it.
  if (!linkOK(url)) return;
  // A failed launch sets err, which belongs to this function and is freed here. The failure is not
  // reported, so the click then has no visible effect.
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err) && err) g_error_free(err);
}

// The button's child is a box rather than a plain label, so the accessible name is set by hand.
// The handler keeps its own copy of url, since the caller's string may be gone by the time of a
// click.
Gtk::Button* linkButton(const std::string& text, const char* iconName, const std::string& url) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_has_frame(false);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  box->append(*icon(iconName));
  box->append(*styled(text));
  b->set_child(*box);
  b->set_halign(Gtk::Align::START);
  setAccessibleName(*b, text);
  b->signal_clicked().connect([url] { openLink(url); });
  return b;
}

void setPlaceholder(Gtk::Entry& e, const std::string& text) {
  e.set_placeholder_text(text);
  setAccessibleName(e, text);
}

}  // namespace

// --- the preset picker ---

PresetPickerPage::PresetPickerPage(std::shared_ptr<AIConfigStore> cfg, std::function<void(const AIPreset&)> onPick,
                                   std::function<void()> onCancel)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), cfg_(std::move(cfg)), onPick_(std::move(onPick)) {
  append(*header(PresetPickerModel::title(), PresetPickerModel::cancelText(), std::move(onCancel)));
  body_.set_vexpand(true);
  append(body_);
  // focusFirst() does nothing until the page is mapped, so the call at the end of the first
  // render() needs this second chance.
  signal_map().connect([this] { focusFirst(); });
  observer_ = cfg_->observe([this](AIConfigStore::Field f) {
    if (f == AIConfigStore::Field::presets) scheduleRender();
  });
  render();
}

PresetPickerPage::~PresetPickerPage() {
  idle_.disconnect();
  cfg_->unobserve(observer_);
}

// Several notices before the loop turns idle lead to one render. The slot returns false, which
// disconnects idle_ and lets the next notice schedule again.
void PresetPickerPage::scheduleRender() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void PresetPickerPage::render() {
  // The button first_ points to is about to be removed with the old content, so the pointer is
  // cleared before anything can use it.
  first_ = nullptr;
  while (auto* c = body_.get_first_child()) body_.remove(*c);
  model_.shown(*cfg_);
  // While the presets load, a spinner stands in for the list and first_ stays null, so nothing
  // takes the focus. The notice for the presets field brings render() back.
  if (PresetPickerModel::loading(*cfg_)) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
    box->set_valign(Gtk::Align::CENTER);
    box->set_halign(Gtk::Align::CENTER);
    box->set_vexpand(true);
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->start();
    box->append(*spin);
    box->append(*styled(PresetPickerModel::loadingText(), {"dim-label"}));
    body_.append(*box);
    return;
  }
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No horizontal scrolling: the content has to fit the width, and only the height may overflow.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_vexpand(true);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  for (auto m : {&Gtk::Widget::set_margin_start, &Gtk::Widget::set_margin_end, &Gtk::Widget::set_margin_bottom})
    (list->*m)(16);
  for (const auto& g : PresetPickerModel::groups(cfg_->presets())) {
    auto* s = section(*list, g.title);
    for (const auto& p : g.presets) {
      auto* b = Gtk::make_managed<Gtk::Button>();
      b->set_has_frame(false);
      auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
      const std::string name = PresetPickerModel::name(p);
      text->append(*serverLabel(name));
      if (auto company = PresetPickerModel::company(p)) text->append(*serverLabel(*company, {"dim-label", "caption"}));
      text->set_hexpand(true);
      content->append(*text);
      content->append(*icon("go-next-symbolic", {"dim-label"}));
      b->set_child(*content);
      setAccessibleName(*b, name);
      if (!first_) first_ = b;
      // The preset is captured by value because the groups looped over are gone once render()
      // returns, long before a click.
      b->signal_clicked().connect([this, p] {
        if (onPick_) onPick_(p);
      });
      s->append(*b);
    }
  }
  scroll->set_child(*list);
  body_.append(*scroll);
  // When the presets arrive after the page was mapped, the map signal has already passed, so the
  // focus is tried here as well.
  focusFirst();
}

// The first choice takes the focus once, not the Cancel before it.
void PresetPickerPage::focusFirst() {
  // focused_ keeps the result of grab_focus(), so a refused grab is tried again at the next call,
  // while a successful one is never repeated and a later render doesn't pull the focus back.
  if (focused_ || !first_ || !get_mapped()) return;
  focused_ = first_->grab_focus();
}

// --- the platform form ---

ProviderFormPage::ProviderFormPage(std::shared_ptr<AIConfigStore> cfg, ProviderSheet sheet,
                                   std::function<void()> dismiss)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), cfg_(std::move(cfg)), model_(*cfg_, std::move(sheet)) {
  // model_ is built from *cfg_, so the class has to declare cfg_ ahead of it: members are
  // initialized in declaration order, not in the order of the initializer list.
  model_.dismiss = std::move(dismiss);
  model_.onChange = [this] { scheduleRefresh(); };
  build();
  // A change of presets only refreshes the page. build() runs once, so the set of fields stays as
  // it was when the page was made.
  observer_ = cfg_->observe([this](AIConfigStore::Field f) {
    if (f == AIConfigStore::Field::busy || f == AIConfigStore::Field::presets) scheduleRefresh();
  });
  // Each time it comes into view it starts again from the platform or preset; leaving it
  // forgets the typed key.
  signal_map().connect([this] {
    model_.load();
    fill();
  });
  // The entry is emptied under filling_, so its change handler neither writes to the model after
  // leave() nor refreshes a page that is going out of view.
  signal_unmap().connect([this] {
    model_.leave();
    filling_ = true;
    key_.set_text("");
    filling_ = false;
  });
}

// The idle slots capture this and are cut first. An open question dialog is a window of its own,
// so it is hidden along with the page.
ProviderFormPage::~ProviderFormPage() {
  idle_.disconnect();
  closeIdle_.disconnect();
  cfg_->unobserve(observer_);
  if (dialog_) dialog_->hide();
}

// Creates the widgets and connects them, once, from the constructor; the values come later from
// fill(), on each map. Which fields exist depends on the model: auth_, and one of modelPicker_ and
// modelField_, may not be made, so code that uses them outside their own handlers has to check the
// pointer.
void ProviderFormPage::build() {
  const auto t = model_.texts();
  save_.set_label(t.save);
  save_.add_css_class("suggested-action");
  setAccessibleName(save_, t.save);
  save_.signal_clicked().connect([this] {
    model_.save();
    refresh();
  });
  append(*header(
      model_.title(), t.cancel,
      [this] {
        if (model_.dismiss) model_.dismiss();
      },
      &save_));
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_vexpand(true);
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  for (auto m : {&Gtk::Widget::set_margin_start, &Gtk::Widget::set_margin_end, &Gtk::Widget::set_margin_bottom})
    (form->*m)(16);
  scroll->set_child(*form);
  append(*scroll);

  if (auto intro = model_.intro()) {
    auto* s = section(*form);
    if (intro->company) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      auto* k = styled(t.company);
      k->set_hexpand(true);
      row->append(*k);
      row->append(*serverLabel(*intro->company, {"dim-label"}, 32));
      s->append(*row);
    }
    if (intro->note) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      row->append(*icon("dialog-information-symbolic", {"orange"}));
      row->append(*wrapped(*intro->note, kWrap, {"caption", "orange"}));
      s->append(*row);
    }
    if (intro->keyUrl) s->append(*linkButton(t.getKey, "send-to-symbolic", *intro->keyUrl));
    if (intro->privacyUrl) s->append(*linkButton(t.privacy, "security-medium-symbolic", *intro->privacyUrl));
    s->append(*wrapped(t.intro, kWrap, {"dim-label", "caption"}));
  }

  {
    auto* s = section(*form, t.nameHeader);
    setPlaceholder(name_, t.namePlaceholder);
    // No refresh follows here, unlike for the key and the endpoint. A preset can be added without
    // a name, and the server then gives it one.
    name_.signal_changed().connect([this] {
      if (filling_) return;
      model_.label = name_.get_text();
    });
    s->append(name_);
  }

  {
    auto* s = section(*form, t.keyHeader);
    keepSecretFromAccessibility(key_);
    key_.set_property("placeholder-text", Glib::ustring(t.keyPlaceholder));
    setAccessibleName(key_, t.keyPlaceholder);
    key_.add_css_class("monospace");
    // The key decides whether Save and Test may be pressed, so each change refreshes at once. In
    // the GUI test, emptying the key beside a valid endpoint disables both buttons.
    key_.signal_changed().connect([this] {
      if (filling_) return;
      model_.apiKey = secretText(key_);
      refresh();
    });
    s->append(key_);
    // This title stays the first child of savedKey_; refresh() appends the key's hint after it and
    // replaces only that.
    auto* k = styled(t.savedKey);
    k->set_hexpand(true);
    savedKey_.append(*k);
    s->append(savedKey_);
  }

  // Without this section url_ is not in the page and its handler is not connected, so the text
  // fill() still gives it goes nowhere.
  if (model_.showsEndpoint()) {
    auto* s = section(*form, t.endpointHeader);
    setPlaceholder(url_, t.endpointPlaceholder);
    url_.add_css_class("monospace");
    url_.signal_changed().connect([this] {
      if (filling_) return;
      model_.baseUrl = url_.get_text();
      refresh();
    });
    s->append(url_);
    if (model_.showsAuthPicker()) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      auto* k = styled(t.authHeader);
      k->set_hexpand(true);
      row->append(*k);
      // The order matters: index 0 is the token and index 1 the API key, both in the handler below
      // and in fill(). Any other index counts as the token.
      auth_ = Gtk::make_managed<Gtk::DropDown>(
          std::vector<Glib::ustring>{ProviderEditModel::kAuthToken, ProviderEditModel::kApiKey});
      setAccessibleName(*auth_, t.authHeader);
      auth_->property_selected().signal_changed().connect([this] {
        if (filling_) return;
        model_.authEnv = auth_->get_selected() == 1 ? ProviderEditModel::kApiKey : ProviderEditModel::kAuthToken;
      });
      row->append(*auth_);
      s->append(*row);
    }
    urlHint_.set_text(t.urlHint);
    urlHint_.set_xalign(0);
    urlHint_.add_css_class("orange");
    s->append(urlHint_);
  }

  {
    auto* s = section(*form, t.modelHeader);
    // With known models the user picks from a list; with none, a free text entry takes the id.
    const auto choices = model_.modelList();
    if (!choices.empty()) {
      auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
      auto* k = styled(t.modelPicker);
      k->set_hexpand(true);
      row->append(*k);
      std::vector<Glib::ustring> texts;
      // A list of the server's model ids: each cut to what the form can show.
      for (const auto& c : choices) texts.emplace_back(ChatPanels::shown(ProviderEditModel::choiceText(c), 40, 1));
      modelPicker_ = Gtk::make_managed<Gtk::DropDown>(texts);
      setAccessibleName(*modelPicker_, t.modelPicker);
      // The handler keeps its own copy of choices, in the same order as the texts. The texts may
      // be cut for display, so the id is looked up by index and not read from the drop-down.
      modelPicker_->property_selected().signal_changed().connect([this, choices] {
        if (filling_) return;
        const guint i = modelPicker_->get_selected();
        // With nothing selected the index is GTK_INVALID_LIST_POSITION, which fails this check and
        // leaves the model's value alone.
        if (i < choices.size()) model_.model = choices[i].id;
      });
      row->append(*modelPicker_);
      s->append(*row);
    } else {
      modelField_ = Gtk::make_managed<Gtk::Entry>();
      setPlaceholder(*modelField_, t.modelPlaceholder);
      modelField_->add_css_class("monospace");
      modelField_->signal_changed().connect([this] {
        if (filling_) return;
        model_.model = modelField_->get_text();
      });
      s->append(*modelField_);
    }
    s->append(*wrapped(t.modelFooter, kWrap, {"dim-label", "caption"}));
  }

  {
    auto* s = section(*form);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* k = wrapped(t.direct, kWrap);
    k->set_hexpand(true);
    row->append(*k);
    direct_.set_valign(Gtk::Align::CENTER);
    setAccessibleName(direct_, t.direct);
    direct_.property_active().signal_changed().connect([this] {
      if (filling_) return;
      model_.direct = direct_.get_active();
    });
    row->append(direct_);
    s->append(*row);
    s->append(*wrapped(t.directFooter, kWrap, {"dim-label", "caption"}));
  }

  {
    auto* s = section(*form);
    test_.set_label(t.test);
    test_.set_halign(Gtk::Align::START);
    setAccessibleName(test_, t.test);
    test_.signal_clicked().connect([this] {
      // The button's sensitivity is only as fresh as the last refresh(), so the model is asked
      // again before a test starts.
      if (!model_.canTest()) return;
      model_.runTest();
      refresh();
    });
    s->append(test_);
    // The spinner is started once and left running; refresh() shows or hides the whole row with
    // model_.testing.
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->start();
    connecting_.append(*spin);
    connecting_.append(*styled(t.connecting, {"dim-label"}));
    s->append(connecting_);
    resultIcon_.set_valign(Gtk::Align::START);
    result_.append(resultIcon_);
    resultText_.set_xalign(0);
    resultText_.set_wrap(true);
    resultText_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);  // a long model id breaks too
    resultText_.set_max_width_chars(52);
    result_.append(resultText_);
    s->append(result_);
  }

  {
    auto* s = section(*form);
    auto* spin = Gtk::make_managed<Gtk::Spinner>();
    spin->start();
    working_.append(*spin);
    working_.append(*styled(t.working, {"dim-label"}));
    s->append(working_);
  }

  // Only a platform that is already saved can be removed, so a new one gets no such button.
  if (model_.edited()) {
    auto* s = section(*form);
    auto* b = Gtk::make_managed<Gtk::Button>(t.remove);
    b->add_css_class("destructive-action");
    b->set_halign(Gtk::Align::START);
    setAccessibleName(*b, t.remove);
    b->signal_clicked().connect([this] {
      model_.confirmDelete = true;
      askRemoval();
    });
    s->append(*b);
  }
  refresh();
}

// Tries the name, then the key, and stops at the first field that accepts the focus. showForm()
// calls it once the page is in the window.
void ProviderFormPage::focusFirst() {
  for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(&name_), static_cast<Gtk::Widget*>(&key_)}) {
    if (w->is_visible() && w->is_sensitive() && w->grab_focus()) return;
  }
}

// Copies the model into the widgets. Setting a widget fires its change handler, and filling_ makes
// those handlers return; otherwise they would write back to the model and refresh from a
// half-filled page. The flag has to be cleared again before the user types, or the input would be
// ignored.
void ProviderFormPage::fill() {
  filling_ = true;
  name_.set_text(model_.label);
  key_.set_text(model_.apiKey);
  url_.set_text(model_.baseUrl);
  if (auth_) auth_->set_selected(model_.authEnv == ProviderEditModel::kApiKey ? 1 : 0);
  if (modelPicker_) {
    const auto choices = model_.modelList();
    // A model that is not in the list selects nothing. With ids a, b and c, a saved b gives 1,
    // while a saved x leaves the position invalid and model_.model as it is. If an id occurs
    // twice, the last one is selected.
    guint at = GTK_INVALID_LIST_POSITION;
    for (guint i = 0; i < choices.size(); ++i)
      if (choices[i].id == model_.model) at = i;
    modelPicker_->set_selected(at);
  }
  if (modelField_) modelField_->set_text(model_.model);
  direct_.set_active(model_.direct);
  filling_ = false;
  refresh();
}

// Used for notices from the model and the store, which may come several at a time; they end in one
// refresh on the next idle turn.
void ProviderFormPage::scheduleRefresh() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    refresh();
    return false;
  });
}

// Sets only visibility, sensitivity and status texts from the model and never the entries, so it
// can run after each keystroke without moving the cursor or losing input.
void ProviderFormPage::refresh() {
  const auto saved = model_.savedKey();
  savedKey_.set_visible(saved.has_value());
  if (saved) {
    // The first call finds only the title, where first and last child are the same, and removes
    // nothing. Later calls find title and hint and drop the hint, so hints don't pile up.
    if (auto* old = savedKey_.get_last_child(); old && old != savedKey_.get_first_child()) savedKey_.remove(*old);
    savedKey_.append(*styled(*saved, {"dim-label", "monospace"}));
  }
  urlHint_.set_visible(model_.showsUrlHint());
  test_.set_sensitive(model_.canTest());
  connecting_.set_visible(model_.testing);
  result_.set_visible(model_.testResult.has_value());
  if (model_.testResult) {
    const bool ok = model_.testResult->ok;
    resultIcon_.set_from_icon_name(ok ? "emblem-ok-symbolic" : "dialog-error-symbolic");
    // The icon is reused from test to test, so the class of the opposite outcome goes first. A
    // failure after a success drops "ok-icon" and adds "orange"; with both classes set, the colour
    // would depend on the order of the CSS rules.
    resultIcon_.remove_css_class(ok ? "orange" : "ok-icon");
    resultIcon_.add_css_class(ok ? "ok-icon" : "orange");
    resultText_.set_text(ProviderEditModel::testLine(*model_.testResult));
  }
  save_.set_sensitive(model_.canSave());
  // This comes from the store and not from the model, which is why the constructor also observes
  // the busy field.
  working_.set_visible(cfg_->busy());
}

// Closes a dialog that is still open, so there is at most one. The answer arrives later through
// signal_response; nothing here waits for it.
void ProviderFormPage::askRemoval() {
  closeDialog();
  const auto t = model_.texts();
  auto* parent = dynamic_cast<Gtk::Window*>(get_root());
  // The false turns markup off, so the title is shown literally; the last argument makes the
  // dialog modal.
  dialog_ = std::make_unique<Gtk::MessageDialog>(t.confirmTitle, false, Gtk::MessageType::QUESTION,
                                                 Gtk::ButtonsType::NONE, true);
  if (parent) dialog_->set_transient_for(*parent);
  dialog_->set_secondary_text(t.confirmMessage);
  auto* yes = dialog_->add_button(t.confirmRemove, Gtk::ResponseType::ACCEPT);
  yes->add_css_class("destructive-action");
  auto* no = dialog_->add_button(t.confirmCancel, Gtk::ResponseType::CANCEL);
  for (auto [b, text] : {std::pair{yes, t.confirmRemove}, std::pair{no, t.confirmCancel}}) {
    // A labelled-by relation takes precedence over a label when the accessible name is worked out,
    // so it is dropped before the name is set.
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(b->gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
    setAccessibleName(*b, text);
  }
  // Cancel is the default, so pressing Enter does not remove anything by accident.
  dialog_->set_default_response(Gtk::ResponseType::CANCEL);
  dialog_->signal_response().connect([this](int response) {
    model_.confirmDelete = false;
    // Not inside the dialog's own signal; the removal may close the sheet and this page.
    closeIdle_ = Glib::signal_idle().connect([this, response] {
      // The dialog goes before the removal starts, while this page still exists.
      closeDialog();
      // Closing the dialog without choosing gives a response other than ACCEPT and so counts as a
      // cancel.
      if (response == Gtk::ResponseType::ACCEPT) model_.remove();
      return false;
    });
  });
  dialog_->present();
}

// Does nothing without a dialog, so callers need not check first.
void ProviderFormPage::closeDialog() {
  if (!dialog_) return;
  dialog_->hide();
  dialog_.reset();
}

// --- the sheet window ---

ProviderSheetWindow::ProviderSheetWindow(std::shared_ptr<AIConfigStore> cfg, ProviderSheet sheet, Gtk::Window* parent,
                                         std::function<void()> closed)
    : cfg_(std::move(cfg)), id_(sheet.id()), closed_(std::move(closed)) {
  form::installCss(kCss);
  add_css_class("orvane-provider-sheet");
  set_default_size(460, 620);
  set_resizable(false);
  set_modal(true);
  if (parent) set_transient_for(*parent);
  closeOnKeys(*this, CloseKeys::sheet);
  // Connected ahead of the default handler, and true stops GTK's own closing. The window is only
  // hidden by finish(); its owner holds it in a unique_ptr and decides when it is freed.
  signal_close_request().connect(
      [this] {
        finish();
        return true;
      },
      false);
  if (sheet.kind() == ProviderSheet::Kind::pick) {
    set_title(PresetPickerModel::title());
    auto* picker = Gtk::make_managed<PresetPickerPage>(
        cfg_,
        [this](const AIPreset& p) {
          // The picker is replaced outside its own button's signal; no way back to it.
          if (swap_.connected()) return;
          // The preset is copied again into the idle slot, because showForm() replaces the picker,
          // and the button whose handler held the first copy goes with it.
          swap_ = Glib::signal_idle().connect([this, p] {
            showForm(ProviderSheet::add(p));
            return false;
          });
        },
        [this] { finish(); });
    page_ = picker;
    set_child(*picker);
  } else {
    showForm(std::move(sheet));
  }
}

// Serves both a fresh window and one whose picker has made its choice; set_child() then lets the
// picker go. id_ stays that of the sheet the window was opened with, and presentSheet() compares
// against that one.
void ProviderSheetWindow::showForm(ProviderSheet sheet) {
  auto* form = Gtk::make_managed<ProviderFormPage>(cfg_, std::move(sheet), [this] {
    // Dismissed from inside a reply or a button: closed on the next turn.
    if (dismiss_.connected()) return;
    // A model may call dismiss from its own code, and finish() leads to this page being freed, so
    // the call is put off until that code has returned.
    dismiss_ = Glib::signal_idle().connect([this] {
      finish();
      return false;
    });
  });
  page_ = form;
  set_child(*form);
  // The first field, not the Cancel before it.
  form->focusFirst();
  // Titled by what it shows, never by anything typed.
  set_title(form->title());
}

// The pending slots capture this, so none may be left to run after the window is gone.
ProviderSheetWindow::~ProviderSheetWindow() {
  swap_.disconnect();
  dismiss_.disconnect();
}

// May run twice, for example when the user closes the window while a dismiss is pending.
// exchange() empties closed_ before the call, so the owner is told once. A pending swap is dropped
// so that no form is built in a hidden window, and hiding unmaps the form, which makes it forget
// the typed key.
void ProviderSheetWindow::finish() {
  swap_.disconnect();
  set_visible(false);
  if (auto fn = std::exchange(closed_, nullptr)) fn();
}

// Closes without telling the owner, for use by the owner itself. If closed_ ran while a sheet was
// being replaced, sheetClosed() would reset ui_.sheet, which by then names the new sheet.
void ProviderSheetWindow::discard() {
  swap_.disconnect();
  closed_ = nullptr;
  set_visible(false);
}

// --- the platforms section ---

AIProvidersSectionView::AIProvidersSectionView(std::shared_ptr<AIConfigStore> cfg, AIConfigUI& ui)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), cfg_(std::move(cfg)), ui_(ui) {
  form::installCss(kCss);
  add_css_class("orvane-providers");
  set_margin_top(18);
  append(*styled(AIProvidersSectionModel::header(), {"section-header"}));
  append(rows_);

  auto* addBox = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  addBox->append(*icon("list-add-symbolic"));
  addBox->append(*styled(AIProvidersSectionModel::addText()));
  add_.set_child(*addBox);
  add_.set_has_frame(false);
  add_.set_halign(Gtk::Align::START);
  setAccessibleName(add_, AIProvidersSectionModel::addText());
  // openPick() records what is wanted in ui_, and presentSheet() reads it from there, so the order
  // of the two calls matters.
  add_.signal_clicked().connect([this] {
    AIProvidersSectionModel::openPick(ui_);
    presentSheet();
  });
  append(add_);
  append(*wrapped(AIProvidersSectionModel::footer(), kWrap, {"dim-label", "caption"}));

  // providers changes the rows; busy is observed too, since render() also sets whether a platform
  // can be added.
  observer_ = cfg_->observe([this](AIConfigStore::Field f) {
    if (f == AIConfigStore::Field::providers || f == AIConfigStore::Field::busy) scheduleRender();
  });
  render();
}

// discard() drops each window's callback, so hiding them here cannot call sheetClosed() on a view
// that is being destroyed.
AIProvidersSectionView::~AIProvidersSectionView() {
  idle_.disconnect();
  dropIdle_.disconnect();
  cfg_->unobserve(observer_);
  if (sheet_) sheet_->discard();
  for (auto& w : closing_) w->discard();
}

void AIProvidersSectionView::scheduleRender() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

// Builds the rows anew from the store each time, so no pointer to a row may be kept from one call
// to the next.
void AIProvidersSectionView::render() {
  while (auto* c = rows_.get_first_child()) rows_.remove(*c);
  if (AIProvidersSectionModel::showsEmpty(*cfg_)) rows_.append(*styled(AIProvidersSectionModel::emptyText(), {"dim-label"}));
  for (const auto& p : cfg_->providers()) rows_.append(*row(p));
  add_.set_sensitive(AIProvidersSectionModel::canAdd(*cfg_));
}

Gtk::Widget* AIProvidersSectionView::row(const AIProviderInfo& p) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_has_frame(false);
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 3);
  const std::string title = providerTitle(p);
  text->append(*serverLabel(title));
  const std::string line = providerLine(p);
  if (!line.empty()) text->append(*serverLabel(line, {"dim-label"}));
  text->set_hexpand(true);
  content->append(*text);
  // Only a hint of the key is shown: a key ending in 6789 appears as "Key ••••6789".
  if (auto key = AIProvidersSectionModel::keyText(p)) content->append(*styled(*key, {"dim-label", "monospace"}));
  content->append(*icon("go-next-symbolic", {"dim-label"}));
  b->set_child(*content);
  // The button is named by the whole title, so a title too long for the row can still be read
  // through the accessibility tree.
  setAccessibleName(*b, title);
  // The platform is captured by value, because the store's list may have changed by the time of
  // the click.
  b->signal_clicked().connect([this, p] {
    AIProvidersSectionModel::openEdit(ui_, p);
    presentSheet();
  });
  return b;
}

// Opens the window that ui_.sheet asks for. If the open window already has that id it is only
// brought to the front, which keeps what has been typed; a window with another id is discarded and
// parked in closing_ before the new one is made.
void AIProvidersSectionView::presentSheet() {
  if (!ui_.sheet) return;
  if (sheet_ && sheet_->id() == ui_.sheet->id()) {
    sheet_->present();
    return;
  }
  if (sheet_) {
    sheet_->discard();
    closing_.push_back(std::move(sheet_));
  }
  sheet_ = std::make_unique<ProviderSheetWindow>(cfg_, *ui_.sheet, dynamic_cast<Gtk::Window*>(get_root()),
                                                 [this] { sheetClosed(); });
  sheet_->present();
  dropClosed();
}

// Runs inside the window's own finish(), so the window is moved to closing_ and not freed here.
// Emptying sheet_ also means that the next click on the same platform gets a new window.
void AIProvidersSectionView::sheetClosed() {
  ui_.sheet.reset();
  if (sheet_) closing_.push_back(std::move(sheet_));
  dropClosed();
}

void AIProvidersSectionView::dropClosed() {
  // Freed on the next turn, not inside the window's own signal.
  if (dropIdle_.connected() || closing_.empty()) return;
  // One pending turn is enough: clear() frees all windows parked by then, including those added
  // after it was scheduled.
  dropIdle_ = Glib::signal_idle().connect([this] {
    closing_.clear();
    return false;
  });
}

}  // namespace orvane::gtk
