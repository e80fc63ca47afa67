/*
 * Lays out the main window as a sidebar of sections beside a detail column, and rebuilds that
 * column from nothing at each section change. The model holds the current section: a chosen row
 * goes through rowSelected to the model, whose observer comes back through sectionChanged to
 * buildDetail. A change made elsewhere in the model takes the same way back and moves the sidebar
 * too. Page content comes from functions handed over after construction, so a setter rebuilds the
 * column when the section on show may depend on what it brings.
 */
#include "app/gtk/mainwindow.hpp"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>

#include <string>

#include "app/core/l10n.hpp"
#include "app/gtk/accessible.hpp"
#include "app/gtk/insightspane.hpp"
#include "app/gtk/pairingview.hpp"
#include "app/gtk/sshpane.hpp"

namespace orvane::gtk {

namespace {

// The sidebar's pictures, from the freedesktop symbolic icon names.
const char* iconName(MainSection s) {
  switch (s) {
    case MainSection::overview: return "go-home-symbolic";
    case MainSection::ai: return "power-profile-balanced-symbolic";
    case MainSection::ssh: return "utilities-terminal-symbolic";
    case MainSection::pairing: return "phone-symbolic";
    case MainSection::desktop: return "video-display-symbolic";
    case MainSection::settings: return "emblem-system-symbolic";
  }
  return "";
}

// An empty status has two meanings, which polled tells apart: not asked yet, or asked without an
// answer. With version "1.2" and pid 812 the English text is "The service is running · zvt 1.2 ·
// pid 812".
std::string statusText(const std::optional<DaemonStatus>& st, bool polled) {
  if (!polled) return L10n::pick("正在查询服务…", "Checking the service…");
  if (!st) return L10n::pick("服务未运行", "The service is not running");
  // Values are joined to fixed pieces, never formatted into a translated text.
  return std::string(L10n::pick("服务运行中", "The service is running")) + " · zvt " + st->version + " · " +
         L10n::pick("进程 ", "pid ") + std::to_string(st->pid);
}

}  // namespace

MainWindow::MainWindow(MainWindowModel& model, const WindowKind& kind, const Frame& frame,
                       std::function<void()> appeared, std::function<void(Size)> closing,
                       std::function<Gtk::Widget*()> overview)
    : model_(model), appeared_(std::move(appeared)), closing_(std::move(closing)), overview_(std::move(overview)) {
  set_title(kind.title);
  set_resizable(kind.resizable);
  // Only the frame's size is used; its x and y are ignored here.
  set_default_size(frame.width, frame.height);
  // The title bar is the window's own, so it looks and closes alike under every desktop.
  header_ = Gtk::make_managed<Gtk::HeaderBar>();
  set_titlebar(*header_);
  split_.set_size_request(MainWindowLayout::kMinWidth, MainWindowLayout::kMinHeight);

  sidebar_.set_selection_mode(Gtk::SelectionMode::BROWSE);
  sidebar_.add_css_class("navigation-sidebar");
  for (MainSection s : kAllSections) {
    auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    decorative(*icon);
    icon->set_from_icon_name(iconName(s));
    auto* label = Gtk::make_managed<Gtk::Label>(sectionTitle(s));
    label->set_xalign(0);
    // A narrow sidebar shortens a long title rather than holding the split open.
    label->set_ellipsize(Pango::EllipsizeMode::END);
    box->append(*icon);
    box->append(*label);
    box->set_margin(6);
    row->set_child(*box);
    setAccessibleName(*row, sectionTitle(s));
    sidebar_.append(*row);
    // Serves both directions: rowSelected finds the section by row pointer, sectionChanged the row
    // by section. The list box owns the rows.
    rows_[s] = row;
  }
  // Tab leaves the list for the pane (Shift+Tab for the title bar): in a browse list the focus
  // moving to the next row would choose that section at every press. The arrows move in it.
  auto keys = Gtk::EventControllerKey::create();
  // Capture runs before the focused row's own key handling, so Tab is taken before it can move the
  // focus to the next row.
  keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType mods) {
        if ((mods & (Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK)) != Gdk::ModifierType{}) return false;
        if (key == GDK_KEY_Tab || key == GDK_KEY_KP_Tab) {
          (void)detail_.child_focus(Gtk::DirectionType::TAB_FORWARD);
          // The key counts as handled even if the pane has nothing to focus; otherwise Tab would
          // fall through to the list.
          return true;
        }
        if (key == GDK_KEY_ISO_Left_Tab) {
          (void)header_->child_focus(Gtk::DirectionType::TAB_BACKWARD);
          return true;
        }
        return false;
      },
      false);
  sidebar_.add_controller(keys);
  selectedConn_ = sidebar_.signal_row_selected().connect(sigc::mem_fun(*this, &MainWindow::rowSelected));

  auto* sideScroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  sideScroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  sideScroll->set_child(sidebar_);
  split_.set_start_child(*sideScroll);
  // Extra window width goes to the detail pane, and the sidebar keeps its width.
  split_.set_resize_start_child(false);
  split_.set_shrink_start_child(false);
  split_.set_end_child(detail_);
  split_.set_shrink_end_child(false);
  split_.set_position(MainWindowLayout::kSidebarIdeal);
  positionConn_ = split_.property_position().signal_changed().connect(sigc::mem_fun(*this, &MainWindow::clampSidebar));
  set_child(split_);

  // The row handler is already connected, so this passes the model the section it already has. The
  // observer is not registered yet, hence the explicit first buildDetail.
  sidebar_.select_row(*rows_[model_.section()]);
  buildDetail(model_.section());
  observer_ = model_.observe([this](MainSection s) { sectionChanged(s); });

  signal_show().connect([this] {
    if (appeared_) appeared_();
  });
  signal_close_request().connect(
      [this] {
        int w = 0, h = 0;
        get_default_size(w, h);
        // An unset size is not positive and is not saved.
        if (closing_ && w > 0 && h > 0) closing_(Size{w, h});
        // False lets the close go on to handlers connected later, such as the one in main.cpp that
        // deletes the window.
        return false;
      },
      false);
}

// The member widgets are torn down after this body and may still emit signals, which must not
// reach a half-destroyed window. The model is only referenced and can outlive the window, so its
// observer, which captures this, has to go as well.
MainWindow::~MainWindow() {
  selectedConn_.disconnect();
  positionConn_.disconnect();
  model_.unobserve(observer_);
}

// The handle moves freely; its position (the sidebar's width) is held within the bounds here,
// as a minimum size request on the sidebar would count its frame too.
void MainWindow::clampSidebar() {
  const int pos = split_.get_position();
  const int clamped = MainWindowLayout::clampSidebar(pos);
  // Setting the position fires the same signal again. If the upper bound were 300, a drag to 350
  // would be set to 300, and the second pass would find nothing to change and stop.
  if (clamped != pos) split_.set_position(clamped);
}

void MainWindow::rowSelected(Gtk::ListBoxRow* row) {
  std::optional<MainSection> chosen;
  for (auto& [s, r] : rows_) {
    if (r == row) chosen = s;
  }
  model_.select(chosen);
  // A cleared selection is not taken: the model's section stays selected.
  if (!chosen) sidebar_.select_row(*rows_[model_.section()]);
}

void MainWindow::sectionChanged(MainSection s) {
  // After a click the row is already selected and only the page is rebuilt. Without this test each
  // change would select the row again.
  if (sidebar_.get_selected_row() != rows_[s]) sidebar_.select_row(*rows_[s]);
  buildDetail(s);
}

void MainWindow::buildDetail(MainSection s) {
  while (auto* child = detail_.get_first_child()) detail_.remove(*child);
  // The label went with the old page; showStatus relies on null to know there is none to update.
  statusLabel_ = nullptr;
  auto* title = Gtk::make_managed<Gtk::Label>(sectionTitle(s));
  title->add_css_class("title-1");
  title->set_xalign(0);
  title->set_margin(24);
  detail_.append(*title);
  // A given overview function wins over the plain status line, and then showStatus only stores its
  // values.
  if (s == MainSection::overview && overview_) {
    detail_.append(*overview_());
  } else if (s == MainSection::overview) {
    statusLabel_ = Gtk::make_managed<Gtk::Label>(statusText(status_, polled_));
    statusLabel_->set_xalign(0);
    statusLabel_->set_margin_start(24);
    statusLabel_->set_selectable(false);
    detail_.append(*statusLabel_);
  }
  // Until setInsights is called this section shows its title alone. The store is asked for only
  // here, when the page is built.
  if (s == MainSection::ai && insights_)
    detail_.append(*Gtk::make_managed<InsightsPane>(insights_(), *header_, aiConfig_ ? aiConfig_() : nullptr));
  if (s == MainSection::pairing && sup_) {
    // A new view, and so a new model, each time the section is shown.
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_vexpand(true);
    scroll->set_child(*Gtk::make_managed<PairingView>(*sup_));
    detail_.append(*scroll);
  }
  if (s == MainSection::ssh && insights_) detail_.append(*Gtk::make_managed<SSHPane>(insights_(), *header_));
  if (auto it = panes_.find(s); it != panes_.end()) {
    auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll->set_vexpand(true);
    // The function runs at each showing, so it must return a new widget every time.
    scroll->set_child(*it->second());
    detail_.append(*scroll);
  }
}

void MainWindow::setPane(MainSection s, std::function<Gtk::Widget*()> build) {
  panes_[s] = std::move(build);
  // A pane for a hidden section waits until that section is chosen.
  if (model_.section() == s) buildDetail(s);
}

void MainWindow::setInsights(std::function<std::shared_ptr<InsightsStore>()> store) {
  insights_ = std::move(store);
  if (model_.section() == MainSection::ai) buildDetail(MainSection::ai);
  if (model_.section() == MainSection::ssh) buildDetail(MainSection::ssh);
}

void MainWindow::setSupervisor(DaemonSupervisor* sup) {
  // Not owned: buildDetail dereferences it whenever the pairing page is built, so it must stay
  // valid as long as the window.
  sup_ = sup;
  buildDetail(model_.section());
}

void MainWindow::setAIConfig(std::function<std::shared_ptr<AIConfigStore>()> store) {
  aiConfig_ = std::move(store);
  if (model_.section() == MainSection::ai) buildDetail(MainSection::ai);
}

void MainWindow::showStatus(const std::optional<DaemonStatus>& status) {
  // Kept even with no label on show, so a status line built later starts with the latest answer.
  // From here on an empty status reads as not running.
  status_ = status;
  polled_ = true;
  if (statusLabel_) statusLabel_->set_text(statusText(status_, polled_));
}

}  // namespace orvane::gtk
