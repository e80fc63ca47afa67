/*
 * Shows the insights store's state as a scrolled form and sends the user's flips and picks back to
 * the store. A state change queues one idle render, which builds a fresh model and stops if it
 * equals the one last drawn. Otherwise the model becomes a list of section plans, matched against
 * the sections on screen; rows are kept, patched or rebuilt, and switch and picker values are set
 * last. The updating_ flag, shared by these steps and the control handlers, tells the pane's own
 * changes from the user's. The plans, the row builders and the list of patchable texts must agree
 * on the order of rows and labels.
 */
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

#include <algorithm>
#include <variant>

#include "app/gtk/accessible.hpp"
#include "app/gtk/formparts.hpp"
#include "app/gtk/aiconfigsections.hpp"
#include "app/gtk/servertext.hpp"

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

// The names must match the selectors in kCss. Bars carry a class at any level, while percentage
// labels get none at the normal level, as kCss has no blue rule for labels.
const char* levelClass(UsageLevel l) {
  switch (l) {
    case UsageLevel::red: return "red";
    case UsageLevel::orange: return "orange";
    case UsageLevel::normal: return "blue";
  }
  return "blue";
}

// Name first, then value: faceOf lists the two texts of a labeled row in this order, and patch
// relies on it.
Gtk::Widget* labeledRow(const std::string& name, const std::string& value) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  box->append(*styled(name));
  auto* v = serverLabel(value, {"dim-label"});
  v->set_hexpand(true);
  v->set_xalign(1);
  v->set_selectable(true);
  box->append(*v);
  return box;
}

// The labels are made in the order title, badge, percentage, reset line. addQuota lists the texts
// in the same order, so a label added or moved here needs the same change there.
Gtk::Widget* quotaRow(const QuotaRowView& q) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->add_css_class("orvane-quota");
  box->set_margin_top(2);
  box->set_margin_bottom(2);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  top->append(*styled(q.title));
  if (q.usedUpBadge) top->append(*styled(*q.usedUpBadge, {"caption", "orvane-badge-red"}));
  // An empty box that takes the spare width, which pushes the percentage to the trailing edge.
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
  // With an empty title the name is the percentage alone, without a leading space. patch builds
  // the same name when either part changes.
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
  // A target without a picker passes null, and the grid then holds the text column alone.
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
  // The switch is also handed out through `made`, so that the row can remember it and setValues
  // can reach it later.
  auto* sw = made = Gtk::make_managed<Gtk::Switch>();
  // Set before the handler is connected, so building the row does not report a flip to the store.
  sw->set_active(t.on);
  setAccessibleName(*sw, t.title);
  // The switch shows what the store holds: the flip goes to the store, whose state comes back.
  sw->property_active().signal_changed().connect([sw, set, &updating] {
    // `updating` is a reference to the pane's flag, so this reads its value at the moment of the
    // change. A copy would keep the value from when the row was built.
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
  form_.set_margin_start(24);
  form_.set_margin_end(24);
  form_.set_margin_bottom(24);
  content_.append(form_);
  if (cfg_) {
    // The AI configuration is a sibling of form_ inside the same scrolled box, so draw, which adds
    // and removes children of form_, never touches it.
    aiconfig_ = Gtk::make_managed<AIConfigSectionsView>(cfg_);
    content_.append(*aiconfig_);
  }

  // reveal_ is an input of the model, so the queued render sees a different model only if the flag
  // changes something the pane shows.
  reveal_button_.signal_clicked().connect([this] {
    reveal_ = !reveal_;
    if (aiconfig_) aiconfig_->setReveal(reveal_);
    scheduleRender();
  });
  // The insights first, then the AI configuration.
  refresh_button_.signal_clicked().connect([this] {
    // The callback holds neither the pane nor a strong reference to the configuration store, so a
    // refresh still under way does not depend on either. Without a configuration store the lock
    // yields null and nothing is reloaded.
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
  // Draws the current state at once instead of waiting for the first change. shown_ is still
  // empty, so this call also fills in the toolbar buttons.
  render();
}

// The queued render and the observer both capture `this`, so both are dropped first. leave() then
// takes the toolbar, a member of this pane, out of the header bar, which must outlive the pane.
InsightsPane::~InsightsPane() {
  idle_.disconnect();
  store_->unobserve(observer_);
  leave();
}

// The two flags make repeated calls harmless: the toolbar is packed once, and each startWatching
// is paired with one stopWatching, whether leave() is called by unmapping, by the destructor or by
// both.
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
  // Several changes before the idle turn give one render, which reads the store when it runs and
  // so shows the latest state. Returning false below ends the idle source, and the next change can
  // queue a new one.
  if (idle_.connected()) return;
  idle_ = Glib::signal_idle().connect([this] {
    render();
    return false;
  });
}

void InsightsPane::render() {
  AIPaneModel m = AIPaneModel::make(store_->state(), reveal_);
  if (shown_ && *shown_ == m) return;
  // The toolbar has its own comparison, so a poll that changes only the form leaves the buttons
  // alone.
  if (!shown_ || shown_->toolbar != m.toolbar) updateToolbar(m.toolbar);
  draw(m);
  shown_ = std::move(m);
}

// What one row shows, as the model gives it; `key` leaves out what is set in place (a
// switch's state, a picker's choice), so a confirmed flip or pick keeps its widgets.
using RowView = std::variant<InsightsStateSection, EngineRowView, ToggleView, TargetRowView, AccountBlockView>;

// `view` has the full values from which widgets are built; `key` is what syncRows compares and
// then stores in the Row.
struct InsightsPane::RowPlan {
  RowView view;
  RowView key;
};

struct InsightsPane::SectionPlan {
  std::string id;
  std::optional<std::string> header, footer;
  std::vector<RowPlan> rows;
  bool hideEmpty = false;  // an engine with no rows shows only its header
};

// The pointers do not own: the widgets are managed by their parents. `key` must describe what the
// row shows now, since patch takes it as the old state.
struct InsightsPane::Row {
  RowView key;
  Gtk::ListBoxRow* row = nullptr;
  Gtk::Widget* control = nullptr;  // the row's switch or picker
};

// The header and footer are kept as built and are never edited in place; a changed text makes draw
// build a new section.
struct InsightsPane::Section {
  std::string id;
  std::optional<std::string> header, footer;
  Gtk::Box* box = nullptr;
  Gtk::ListBox* list = nullptr;
  std::vector<Row> rows;
};

namespace {

// draw gives these ids to the sections, and rowContent and setValues test them. Engine sections
// are prefixed, so an engine named "auto" gets "engine:auto" and cannot be taken for the switch's
// section.
constexpr const char* kStateId = "state";
constexpr const char* kRestoreId = "restore";
constexpr const char* kAccountsId = "accounts";
constexpr const char* kAutoId = "auto";

// On and off give equal keys, so a flip alone never rebuilds the row; setValues brings the switch
// to the new state.
ToggleView withoutValue(ToggleView t) {
  t.on = false;
  return t;
}

// Only the selection is blanked. The choices stay in the key, so a changed list rebuilds the
// picker together with the copy of the choices its handler holds.
TargetRowView withoutValue(TargetRowView t) {
  t.selected.clear();
  return t;
}

// The texts and bars of a row that can be changed in place, in the order its builder makes
// them, and the shape of its widgets: two rows of one shape differ only in these.
struct Face {
  struct Text {
    std::string text;
    std::optional<UsageLevel> level;  // a percentage's, coloured when not normal
  };
  std::string shape;
  std::vector<Text> texts;
  // These point into the row view the Face was made from, which must stay alive and unchanged
  // while the Face is used.
  std::vector<const QuotaRowView*> bars;
};

void addQuota(Face& f, const QuotaRowView& q) {
  // Each quota line adds its own mark, so a line, badge or reset time that comes or goes changes
  // the shape. An account with a current badge, one line with a reset time and one with badge and
  // reset time gives "AcQrQbr".
  f.shape += q.usedUpBadge ? (q.resetLine ? "Qbr" : "Qb") : (q.resetLine ? "Qr" : "Q");
  f.texts.push_back({q.title, std::nullopt});
  if (q.usedUpBadge) f.texts.push_back({*q.usedUpBadge, std::nullopt});
  f.texts.push_back({q.pctText, q.level});
  if (q.resetLine) f.texts.push_back({*q.resetLine, std::nullopt});
  f.bars.push_back(&q);
}

// Nothing for rows that are always made anew (the state line, switches, pickers).
std::optional<Face> faceOf(const RowView& v) {
  Face f;
  if (const auto* e = std::get_if<EngineRowView>(&v)) {
    switch (e->kind) {
      case EngineRowView::Kind::labeled:
        f.shape = "L";
        f.texts = {{e->label, std::nullopt}, {e->value, std::nullopt}};
        break;
      case EngineRowView::Kind::note:
        f.shape = "N";
        f.texts = {{e->value, std::nullopt}};
        break;
      case EngineRowView::Kind::quota: addQuota(f, e->quota); break;
    }
    return f;
  }
  if (const auto* b = std::get_if<AccountBlockView>(&v)) {
    f.shape = b->currentBadge ? "Ac" : "A";
    f.texts.push_back({b->name, std::nullopt});
    if (b->currentBadge) f.texts.push_back({*b->currentBadge, std::nullopt});
    for (const auto& q : b->lines) addQuota(f, q);
    if (b->noData) {
      f.shape += "n";
      f.texts.push_back({*b->noData, std::nullopt});
    }
    return f;
  }
  return std::nullopt;
}

// Walks parents before children and siblings in order, which is the order in which the builders
// append their labels and bars.
void collect(Gtk::Widget* w, std::vector<Gtk::Label*>& labels, std::vector<Gtk::ProgressBar*>& bars) {
  if (auto* l = dynamic_cast<Gtk::Label*>(w)) labels.push_back(l);
  if (auto* b = dynamic_cast<Gtk::ProgressBar*>(w)) bars.push_back(b);
  for (auto* c = w->get_first_child(); c; c = c->get_next_sibling()) collect(c, labels, bars);
}

// Changes `content`, made for `was`, to show `now` when only texts, percentages and their
// colours differ; false when it must be made anew. Setting a label's text costs its layout
// alone, where a new row restyles and lays out every widget in it.
bool patch(Gtk::Widget& content, const RowView& was, const RowView& now) {
  const auto a = faceOf(was), b = faceOf(now);
  if (!a || !b || a->shape != b->shape) return false;
  std::vector<Gtk::Label*> labels;
  std::vector<Gtk::ProgressBar*> bars;
  collect(&content, labels, bars);
  // The texts are matched to labels by index, so a differing count means the builder and faceOf
  // disagree for this row, and it is made anew.
  if (labels.size() != b->texts.size() || bars.size() != b->bars.size()) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto &from = a->texts[i], &to = b->texts[i];
    if (from.text != to.text) {
      // A label that shows its whole text as a tooltip keeps the two alike.
      if (labels[i]->get_tooltip_text() == Glib::ustring(from.text)) labels[i]->set_tooltip_text(to.text);
      labels[i]->set_text(to.text);
    }
    // A percentage going from normal to orange only gains "orange", as the normal level left no
    // class on it. A bar always has a class, so below it swaps "blue" for "orange".
    if (from.level != to.level) {
      if (from.level && *from.level != UsageLevel::normal) labels[i]->remove_css_class(levelClass(*from.level));
      if (to.level && *to.level != UsageLevel::normal) labels[i]->add_css_class(levelClass(*to.level));
    }
  }
  for (size_t i = 0; i < bars.size(); ++i) {
    const QuotaRowView &from = *a->bars[i], &to = *b->bars[i];
    if (from.fraction != to.fraction) bars[i]->set_fraction(to.fraction);
    if (from.level != to.level) {
      bars[i]->remove_css_class(levelClass(from.level));
      bars[i]->add_css_class(levelClass(to.level));
    }
    if (from.title != to.title || from.pctText != to.pctText)
      setAccessibleName(*bars[i], to.title.empty() ? to.pctText : to.title + " " + to.pctText);
  }
  return true;
}

}  // namespace

void InsightsPane::draw(const AIPaneModel& m) {
  // The order of this list is the order on screen.
  std::vector<SectionPlan> want;
  if (m.state) want.push_back({kStateId, std::nullopt, std::nullopt, {{*m.state, *m.state}}});
  for (const auto& e : m.engines) {
    SectionPlan s{"engine:" + e.name, e.header, std::nullopt, {}, true};
    for (const auto& r : e.rows) s.rows.push_back({r, r});
    want.push_back(std::move(s));
  }
  if (m.modelRestore) {
    SectionPlan s{kRestoreId, std::nullopt, m.modelRestore->footer, {}};
    // The toggle is row 0 and the targets follow, so target n is row n + 1. setValues counts on
    // this.
    s.rows.push_back({m.modelRestore->toggle, withoutValue(m.modelRestore->toggle)});
    for (const auto& t : m.modelRestore->targets) s.rows.push_back({t, withoutValue(t)});
    want.push_back(std::move(s));
  }
  if (m.accountQuota) {
    SectionPlan s{kAccountsId, m.accountQuota->header, m.accountQuota->footer, {}};
    for (const auto& b : m.accountQuota->blocks) s.rows.push_back({b, b});
    want.push_back(std::move(s));
  }
  if (m.autoSwitch) {
    want.push_back({kAutoId, std::nullopt, m.autoSwitch->footer,
                    {{m.autoSwitch->toggle, withoutValue(m.autoSwitch->toggle)}}});
  }

  // Read before any child moves and put back at the end, since changes to the form can shift the
  // view. The adjustment clamps the value if the form has become shorter.
  const double at = scroll_.get_vadjustment()->get_value();
  std::vector<std::unique_ptr<Section>> next;
  Gtk::Widget* after = nullptr;
  for (const auto& plan : want) {
    // A section already taken is a null pointer in sections_, so it is skipped and two plans
    // cannot claim the same one.
    auto old = std::find_if(sections_.begin(), sections_.end(), [&](const std::unique_ptr<Section>& s) {
      return s && s->id == plan.id && s->header == plan.header && s->footer == plan.footer;
    });
    std::unique_ptr<Section> s;
    if (old != sections_.end()) {
      s = std::move(*old);
      syncRows(*s, plan);
      // Sections in the right place are not moved. Going from A, B, C to A, C, the box of C still
      // follows B, so it is moved behind A, and B is removed after the loop.
      if (s->box->get_prev_sibling() != after) {
        if (after) form_.reorder_child_after(*s->box, *after);
        else form_.reorder_child_at_start(*s->box);
      }
    } else {
      s = makeSection(plan);
      if (after) form_.insert_child_after(*s->box, *after);
      else form_.insert_child_at_start(*s->box);
    }
    after = s->box;
    next.push_back(std::move(s));
  }
  // What is left here matched no plan. Removing its box from the form also releases the managed
  // widgets inside.
  for (auto& s : sections_)
    if (s) form_.remove(*s->box);
  sections_ = std::move(next);
  // Runs after sections_ is replaced, because it walks that list. It also covers the rows whose
  // keys were equal and which syncRows therefore left alone.
  setValues(m);
  scroll_.get_vadjustment()->set_value(at);
}

// A form section: header, a boxed list of rows, footer.
std::unique_ptr<InsightsPane::Section> InsightsPane::makeSection(const SectionPlan& plan) {
  auto s = std::make_unique<Section>();
  s->id = plan.id;
  s->header = plan.header;
  s->footer = plan.footer;
  s->box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  if (plan.header) s->box->append(*styled(*plan.header, {"orvane-section-header"}));
  s->list = form::boxedList(*s->box);
  // The rows are read under their heading ("Claude Code"), not as a nameless list.
  if (plan.header) setAccessibleName(*s->list, *plan.header);
  if (plan.footer) s->box->append(*wrapped(*plan.footer, kWrap, {"dim-label", "caption"}));
  // The section has no rows yet, so each planned row takes the adding path; new and existing
  // sections share one way of filling rows.
  syncRows(*s, plan);
  return s;
}

// Rows are matched by place: one that shows the same stays, one that differs only in texts
// and percentages has them changed in place, any other gets new content in the same list row.
void InsightsPane::syncRows(Section& s, const SectionPlan& plan) {
  for (size_t i = 0; i < plan.rows.size(); ++i) {
    if (i < s.rows.size()) {
      Row& r = s.rows[i];
      if (r.key == plan.rows[i].key) continue;
      if (Gtk::Widget* c = r.row->get_child(); c && patch(*c, r.key, plan.rows[i].key)) {
        // Without this the next patch would compare against outdated texts and could leave an old
        // text or colour class in place. `control` needs no change, as rows with a switch or
        // picker are never patched.
        r.key = plan.rows[i].key;
        continue;
      }
    }
    Gtk::Widget* control = nullptr;
    Gtk::Widget* content = rowContent(s.id, plan.rows[i], control);
    if (i < s.rows.size()) {
      // Content put into an existing list row does not pass through addRow, so its margin is set
      // here.
      content->set_margin(8);
      s.rows[i].row->set_child(*content);
      s.rows[i].key = plan.rows[i].key;
      // The old switch or picker went with the old content, so keeping its pointer would leave
      // setValues with a dead widget.
      s.rows[i].control = control;
    } else {
      s.rows.push_back({plan.rows[i].key, addRow(*s.list, *content), control});
    }
  }
  // Surplus rows go from the end. When the middle one of a, b, c disappears, the second row is
  // changed to show c and the third is removed.
  while (s.rows.size() > plan.rows.size()) {
    s.list->remove(*s.rows.back().row);
    s.rows.pop_back();
  }
  if (plan.hideEmpty) s.list->set_visible(!plan.rows.empty());
}

Gtk::Widget* InsightsPane::rowContent(const std::string& section, const RowPlan& r, Gtk::Widget*& control) {
  // The control handlers hold the store weakly, so the widgets do not keep it alive; once it is
  // gone, a flip or pick does nothing.
  std::weak_ptr<InsightsStore> weak = store_;
  if (const auto* st = std::get_if<InsightsStateSection>(&r.view)) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    if (st->spinner) {
      auto* spin = Gtk::make_managed<Gtk::Spinner>();
      spin->start();
      row->append(*spin);
    }
    row->append(*wrapped(st->text, kWrap));
    return row;
  }
  if (const auto* e = std::get_if<EngineRowView>(&r.view)) {
    switch (e->kind) {
      case EngineRowView::Kind::labeled: return labeledRow(e->label, e->value);
      case EngineRowView::Kind::note: return wrapped(e->value, kWrap, {"dim-label"});
      case EngineRowView::Kind::quota: return quotaRow(e->quota);
    }
  }
  if (const auto* t = std::get_if<ToggleView>(&r.view)) {
    Gtk::Switch* sw = nullptr;
    Gtk::Widget* row = nullptr;
    // Both toggles have the same view type, so the section id decides which store setting a flip
    // changes.
    if (section == kRestoreId) {
      row = toggleRow(
          *t, updating_,
          [weak](bool on) {
            if (auto st = weak.lock()) st->setAutoRestoreModel(on);
          },
          sw);
    } else {
      row = toggleRow(
          *t, updating_,
          [weak](bool on) {
            if (auto st = weak.lock()) st->setAutoSwitch(on);
          },
          sw);
    }
    control = sw;
    return row;
  }
  if (const auto* t = std::get_if<TargetRowView>(&r.view)) {
    Gtk::DropDown* picker = nullptr;
    if (t->picker) {
      std::vector<Glib::ustring> names;
      // With choices opus and sonnet and sonnet selected, this becomes 1. If no id matches, it
      // stays 0 and the first choice is shown.
      guint selected = 0;
      for (size_t i = 0; i < t->choices.size(); ++i) {
        names.emplace_back(ChatPanels::shown(t->choices[i].name, 40, 1));  // the server's model names
        if (t->choices[i].id == t->selected) selected = static_cast<guint>(i);
      }
      auto* drop = picker = Gtk::make_managed<Gtk::DropDown>(Gtk::StringList::create(names));
      // Selected before the handler is connected, so making the picker does not send a target to
      // the store.
      drop->set_selected(selected);
      setAccessibleName(*drop, t->title);
      drop->property_selected().signal_changed().connect([this, drop, weak, platform = t->platform, choices = t->choices] {
        const guint i = drop->get_selected();
        // The index refers to the copied choices, the same list the picker was built from. GTK
        // reports no selection as the largest guint, which the range test also stops.
        if (updating_ || i >= choices.size()) return;
        if (auto st = weak.lock()) st->setRestoreTarget(platform, choices[i].id);
      });
    }
    control = picker;
    return controlRow(t->title, t->subtitle, picker);
  }
  // The one remaining alternative. Name, badge, quota lines and the no-data note must be appended
  // in the order faceOf lists them.
  const auto& b = std::get<AccountBlockView>(r.view);
  auto* block = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  top->append(*serverLabel(b.name, {"heading"}));
  if (b.currentBadge) top->append(*styled(*b.currentBadge, {"caption", "orvane-badge-current"}));
  block->append(*top);
  for (const auto& q : b.lines) block->append(*quotaRow(q));
  if (b.noData) block->append(*styled(*b.noData, {"dim-label"}));
  return block;
}

// A flip or a pick the store confirmed, or the server's value coming back: the widgets stay
// (and with them the keyboard focus), only their values change.
void InsightsPane::setValues(const AIPaneModel& m) {
  // Setting a switch or picker emits the same signal as a user's action, within the call itself.
  // While the flag is up the handlers ignore it, so a value from the store is not sent back as a
  // new choice.
  updating_ = true;
  for (const auto& s : sections_) {
    if (s->id == kRestoreId && m.modelRestore) {
      for (size_t i = 0; i < s->rows.size(); ++i) {
        if (i == 0) {
          if (auto* sw = dynamic_cast<Gtk::Switch*>(s->rows[i].control)) form::setActive(*sw, m.modelRestore->toggle.on);
          continue;
        }
        auto* drop = dynamic_cast<Gtk::DropDown*>(s->rows[i].control);
        // A target without a picker has a null control and is passed over. Row i shows target i -
        // 1, and the bound keeps that index inside the list.
        if (!drop || i - 1 >= m.modelRestore->targets.size()) continue;
        const auto& t = m.modelRestore->targets[i - 1];
        for (size_t c = 0; c < t.choices.size(); ++c)
          if (t.choices[c].id == t.selected) drop->set_selected(static_cast<guint>(c));
      }
    } else if (s->id == kAutoId && m.autoSwitch && !s->rows.empty()) {
      if (auto* sw = dynamic_cast<Gtk::Switch*>(s->rows[0].control)) form::setActive(*sw, m.autoSwitch->toggle.on);
    }
  }
  updating_ = false;
}

// The buttons are set up with icons and no text, so the help text serves both as tooltip and as
// accessible name.
void InsightsPane::updateToolbar(const InsightsToolbar& t) {
  reveal_button_.set_icon_name(t.revealIcon);
  reveal_button_.set_tooltip_text(t.revealHelp);
  setAccessibleName(reveal_button_, t.revealHelp);
  refresh_button_.set_icon_name(t.refreshIcon);
  refresh_button_.set_tooltip_text(t.refreshHelp);
  setAccessibleName(refresh_button_, t.refreshHelp);
}

}  // namespace orvane::gtk
