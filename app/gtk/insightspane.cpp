#include "app/gtk/insightspane.hpp"

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/switch.h>

#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/aiconfigsections.hpp"

namespace orvane::gtk {

namespace {

using form::addRow;
using form::styled;
using form::wrapped;

constexpr form::Wrap kWrap{60, Pango::WrapMode::WORD_CHAR};

// The level colours of the quota bars and percentages, and the badges. Plain colours: the
// toolkit's own theme has no accent colour name before 4.10.
const char* kCss = R"(
.orvane-quota progressbar.red progress { background-color: #e01b24; border-color: #e01b24; }
.orvane-quota progressbar.orange progress { background-color: #ff7800; border-color: #ff7800; }
.orvane-quota progressbar.blue progress { background-color: #3584e4; border-color: #3584e4; }
.orvane-quota progressbar trough, .orvane-quota progressbar progress { min-height: 6px; }
.orvane-quota label.red { color: #e01b24; }
.orvane-quota label.orange { color: #ff7800; }
.orvane-badge-red { color: #e01b24; font-weight: bold; }
.orvane-badge-current { color: #1c71d8; background-color: rgba(53, 132, 228, 0.15);
                        border-radius: 999px; padding: 2px 6px; font-weight: bold; }
.orvane-section-header { font-weight: bold; }
)";

const char* levelClass(UsageLevel l) {
  switch (l) {
    case UsageLevel::red: return "red";
    case UsageLevel::orange: return "orange";
    case UsageLevel::normal: return "blue";
  }
  return "blue";
}

// A form section: header, a boxed list of rows, footer.
struct Section {
  Gtk::Box* box;
  Gtk::ListBox* list;
};

Section section(Gtk::Box& into, const std::optional<std::string>& header, const std::optional<std::string>& footer) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  if (header) box->append(*styled(*header, {"orvane-section-header"}));
  auto* list = form::boxedList(*box);
  if (footer) box->append(*wrapped(*footer, kWrap, {"dim-label", "caption"}));
  into.append(*box);
  return {box, list};
}

Gtk::Widget* labeledRow(const std::string& name, const std::string& value) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  box->append(*styled(name));
  auto* v = styled(value, {"dim-label"});
  v->set_hexpand(true);
  v->set_xalign(1);
  v->set_selectable(true);
  box->append(*v);
  return box;
}

Gtk::Widget* quotaRow(const QuotaRowView& q) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->add_css_class("orvane-quota");
  box->set_margin_top(2);
  box->set_margin_bottom(2);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  top->append(*styled(q.title));
  if (q.usedUpBadge) top->append(*styled(*q.usedUpBadge, {"caption", "orvane-badge-red"}));
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_hexpand(true);
  top->append(*spacer);
  auto* pct = styled(q.pctText, {"numeric"});
  if (q.level != UsageLevel::normal) pct->add_css_class(levelClass(q.level));
  top->append(*pct);
  box->append(*top);
  auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
  bar->set_fraction(q.fraction);
  bar->add_css_class(levelClass(q.level));
  setAccessibleName(*bar, q.title.empty() ? q.pctText : q.title + " " + q.pctText);
  box->append(*bar);
  if (q.resetLine) box->append(*styled(*q.resetLine, {"caption", "dim-label"}));
  return box;
}

// A control on the trailing side of its title and, below the title, the explanation. The
// control comes first among the row's children, so the accessibility tree meets the control
// (named by the title) before the title's own label.
Gtk::Widget* controlRow(const std::string& title, const std::string& subtitle, Gtk::Widget* control) {
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_column_spacing(12);
  if (control) {
    control->set_valign(Gtk::Align::CENTER);
    grid->attach(*control, 1, 0);
  }
  auto* text = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  text->append(*styled(title));
  text->append(*wrapped(subtitle, kWrap, {"dim-label", "caption"}));
  text->set_hexpand(true);
  grid->attach(*text, 0, 0);
  return grid;
}

// A switch with its title and, below, the explanation.
Gtk::Widget* toggleRow(const ToggleView& t, const bool& updating, std::function<void(bool)> set, Gtk::Switch*& made) {
  auto* sw = made = Gtk::make_managed<Gtk::Switch>();
  sw->set_active(t.on);
  setAccessibleName(*sw, t.title);
  // The switch shows what the store holds: the flip goes to the store, whose state comes back.
  sw->property_active().signal_changed().connect([sw, set, &updating] {
    if (!updating) set(sw->get_active());
  });
  return controlRow(t.title, t.subtitle, sw);
}

}  // namespace

InsightsPane::InsightsPane(std::shared_ptr<InsightsStore> store, Gtk::HeaderBar& header,
                           std::shared_ptr<AIConfigStore> cfg)
    : Gtk::Box(Gtk::Orientation::VERTICAL), store_(std::move(store)), cfg_(std::move(cfg)), header_(header) {
  form::installCss(kCss);
  scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll_.set_vexpand(true);
  scroll_.set_child(content_);
  append(scroll_);
  if (cfg_) {
    aiconfig_ = Gtk::make_managed<AIConfigSectionsView>(cfg_);
    content_.append(*aiconfig_);
  }

  reveal_button_.signal_clicked().connect([this] {
    reveal_ = !reveal_;
    if (aiconfig_) aiconfig_->setReveal(reveal_);
    scheduleRender();
  });
  // The insights first, then the AI configuration.
  refresh_button_.signal_clicked().connect([this] {
    std::weak_ptr<AIConfigStore> cfg = cfg_;
    store_->refresh([cfg] {
      if (auto c = cfg.lock()) c->reload();
    });
  });
  toolbar_.append(reveal_button_);
  toolbar_.append(refresh_button_);

  observer_ = store_->observe([this](const InsightsStore::State&) { scheduleRender(); });
  signal_map().connect([this] { appear(); });
  signal_unmap().connect([this] { leave(); });
  render();
}

InsightsPane::~InsightsPane() {
  idle_.disconnect();
  store_->unobserve(observer_);
  leave();
}

void InsightsPane::appear() {
  if (!inHeader_) {
    header_.pack_end(toolbar_);
    inHeader_ = true;
  }
  if (!watching_) {
    watching_ = true;
    store_->startWatching();
  }
}

void InsightsPane::leave() {
  if (inHeader_) {
    header_.remove(toolbar_);
    inHeader_ = false;
  }
  if (watching_) {
    watching_ = false;
    store_->stopWatching();
  }
}

void InsightsPane::scheduleRender() {
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void InsightsPane::render() {
  AIPaneModel m = AIPaneModel::make(store_->state(), reveal_);
  if (shown_ && *shown_ == m) return;
  updateToolbar(m.toolbar);
  if (shown_ && sameShape(*shown_, m)) update(m);
  else build(m);
  shown_ = std::move(m);
}

// The same rows with the same texts, differing at most in what the switches and pickers show.
bool InsightsPane::sameShape(AIPaneModel a, AIPaneModel b) {
  a.toolbar = b.toolbar = {};
  for (auto* m : {&a, &b}) {
    if (m->modelRestore) {
      m->modelRestore->toggle.on = false;
      for (auto& t : m->modelRestore->targets) t.selected.clear();
    }
    if (m->autoSwitch) m->autoSwitch->toggle.on = false;
  }
  return a == b;
}

// A flip or a pick the store confirmed, or the server's value coming back: the widgets stay
// (and with them the keyboard focus), only their values change.
void InsightsPane::update(const AIPaneModel& m) {
  updating_ = true;
  if (m.modelRestore && restoreSwitch_) restoreSwitch_->set_active(m.modelRestore->toggle.on);
  if (m.autoSwitch && autoSwitch_) autoSwitch_->set_active(m.autoSwitch->toggle.on);
  if (m.modelRestore) {
    for (size_t i = 0; i < m.modelRestore->targets.size() && i < pickers_.size(); ++i) {
      const auto& t = m.modelRestore->targets[i];
      if (!pickers_[i]) continue;
      for (size_t c = 0; c < t.choices.size(); ++c)
        if (t.choices[c].id == t.selected) pickers_[i]->set_selected(static_cast<guint>(c));
    }
  }
  updating_ = false;
}

void InsightsPane::updateToolbar(const InsightsToolbar& t) {
  reveal_button_.set_icon_name(t.revealIcon);
  reveal_button_.set_tooltip_text(t.revealHelp);
  setAccessibleName(reveal_button_, t.revealHelp);
  refresh_button_.set_icon_name(t.refreshIcon);
  refresh_button_.set_tooltip_text(t.refreshHelp);
  setAccessibleName(refresh_button_, t.refreshHelp);
}

void InsightsPane::build(const AIPaneModel& m) {
  const double at = scroll_.get_vadjustment()->get_value();
  restoreSwitch_ = autoSwitch_ = nullptr;
  pickers_.clear();
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 18);
  form->set_margin_start(24);
  form->set_margin_end(24);
  form->set_margin_bottom(24);
  std::weak_ptr<InsightsStore> weak = store_;

  if (m.state) {
    auto s = section(*form, std::nullopt, std::nullopt);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    if (m.state->spinner) {
      auto* spin = Gtk::make_managed<Gtk::Spinner>();
      spin->start();
      row->append(*spin);
    }
    row->append(*wrapped(m.state->text, kWrap));
    addRow(*s.list, *row);
  }
  for (const auto& e : m.engines) {
    auto s = section(*form, e.header, std::nullopt);
    for (const auto& r : e.rows) {
      switch (r.kind) {
        case EngineRowView::Kind::labeled: addRow(*s.list, *labeledRow(r.label, r.value)); break;
        case EngineRowView::Kind::note: addRow(*s.list, *wrapped(r.value, kWrap, {"dim-label"})); break;
        case EngineRowView::Kind::quota: addRow(*s.list, *quotaRow(r.quota)); break;
      }
    }
    if (e.rows.empty()) s.list->set_visible(false);
  }
  if (m.modelRestore) {
    auto s = section(*form, std::nullopt, m.modelRestore->footer);
    addRow(*s.list, *toggleRow(
                        m.modelRestore->toggle, updating_,
                        [weak](bool on) {
                          if (auto st = weak.lock()) st->setAutoRestoreModel(on);
                        },
                        restoreSwitch_));
    for (const auto& t : m.modelRestore->targets) {
      Gtk::DropDown* picker = nullptr;
      if (!t.picker) pickers_.push_back(nullptr);
      if (t.picker) {
        std::vector<Glib::ustring> names;
        guint selected = 0;
        for (size_t i = 0; i < t.choices.size(); ++i) {
          names.emplace_back(t.choices[i].name);
          if (t.choices[i].id == t.selected) selected = static_cast<guint>(i);
        }
        auto* drop = picker = Gtk::make_managed<Gtk::DropDown>(Gtk::StringList::create(names));
        drop->set_selected(selected);
        setAccessibleName(*drop, t.title);
        drop->property_selected().signal_changed().connect([this, drop, weak, platform = t.platform, choices = t.choices] {
          const guint i = drop->get_selected();
          if (updating_ || i >= choices.size()) return;
          if (auto st = weak.lock()) st->setRestoreTarget(platform, choices[i].id);
        });
        pickers_.push_back(drop);
      }
      addRow(*s.list, *controlRow(t.title, t.subtitle, picker));
    }
  }
  if (m.accountQuota) {
    auto s = section(*form, m.accountQuota->header, m.accountQuota->footer);
    for (const auto& b : m.accountQuota->blocks) {
      auto* block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
      auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      top->append(*styled(b.name, {"heading"}));
      if (b.currentBadge) top->append(*styled(*b.currentBadge, {"caption", "orvane-badge-current"}));
      block->append(*top);
      for (const auto& q : b.lines) block->append(*quotaRow(q));
      if (b.noData) block->append(*styled(*b.noData, {"dim-label"}));
      addRow(*s.list, *block);
    }
  }
  if (m.autoSwitch) {
    auto s = section(*form, std::nullopt, m.autoSwitch->footer);
    addRow(*s.list, *toggleRow(
                        m.autoSwitch->toggle, updating_,
                        [weak](bool on) {
                          if (auto st = weak.lock()) st->setAutoSwitch(on);
                        },
                        autoSwitch_));
  }
  if (form_) content_.remove(*form_);
  form_ = form;
  content_.prepend(*form);
  scroll_.get_vadjustment()->set_value(at);
}

}  // namespace orvane::gtk
