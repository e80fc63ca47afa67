/*
 * Shows two permission rows, a heading and a relaunch button, and keeps them in step with a
 * Permissions object held by reference, which must therefore outlive the view. Mapping the view
 * starts a timer that calls refresh(), and unmapping stops it. A change comes back through the
 * observer into rebuild(), which redraws only when the two readings differ from those on show.
 */
#include "app/gtk/permissionsview.hpp"

#include <glibmm/main.h>

#include "app/core/l10n.hpp"
#include "app/gtk/formparts.hpp"

namespace orvane::gtk {

using form::label;

PermissionsView::PermissionsView(Permissions& perms, std::function<void()> relaunch)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12), perms_(perms), relaunch_(std::move(relaunch)) {
  set_margin_start(24);
  set_margin_end(24);
  set_margin_bottom(24);

  auto* intro = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  intro->set_margin_top(4);
  intro->set_margin_bottom(4);
  auto* heading = label(L10n::pick("远程桌面用到的权限", "Permissions used by remote desktop"), false);
  heading->add_css_class("title-3");
  intro->append(*heading);
  auto* text = label(L10n::pick("不用提前授权。下面两行是服务启动时对这个会话的检查结果。",
                                "Nothing to grant in advance. The rows below are what the service found for this "
                                "session when it started."));
  text->add_css_class("dim-label");
  intro->append(*text);
  append(*intro);

  auto* frame = form::group(*this);
  frame->append(rows_);

  form::spacer(relaunchBox_);
  relaunchBox_.append(*form::button(L10n::pick("重新打开 Orvane", "Relaunch Orvane"), [this] {
    if (relaunch_) relaunch_();
  }));
  append(relaunchBox_);

  // The explicit call draws the first rows without waiting for a notice; shown_ is still empty
  // then, so rebuild() can't return early.
  observer_ = perms_.observe([this] { rebuild(); });
  rebuild();
  // Re-read while on screen only; the reading is the supervisor's last status.
  signal_map().connect([this] {
    perms_.refresh();
    // Assigning to a sigc::connection does not disconnect the old one, so a timer left over would
    // keep running beside the new one.
    timer_.disconnect();
    timer_ = Glib::signal_timeout().connect(
        [this] {
          perms_.refresh();
          return true;
        },
        1500);
  });
  signal_unmap().connect([this] { timer_.disconnect(); });
}

// Both the timeout and the observer capture this, so they are cut before the members go.
PermissionsView::~PermissionsView() {
  timer_.disconnect();
  perms_.unobserve(observer_);
}

void PermissionsView::rebuild() {
  // The pair holds copies, so it can be kept in shown_ and compared with the next reading.
  const std::pair now{perms_.screenRecording(), perms_.accessibility()};
  if (shown_ == now) return;
  shown_ = now;
  while (auto* c = rows_.get_first_child()) rows_.remove(*c);
  struct Row {
    const char* title;
    const char* detail;
    const DesktopPermission& p;
  } rows[] = {
      {L10n::pick("屏幕录制", "Screen Recording"), L10n::pick("把屏幕画面传到手机上", "Streams the screen to your phone"),
       perms_.screenRecording()},
      {L10n::pick("辅助功能", "Accessibility"),
       L10n::pick("在手机上点击、打字时操作这台电脑", "Lets taps and typing on your phone control this computer"),
       perms_.accessibility()},
  };
  for (const auto& r : rows) {
    auto* line = form::row(rows_);
    line->set_margin_top(4);
    line->set_margin_bottom(4);
    line->append(*form::mark(r.p.usable()));
    auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    auto* t = label(r.title, false);
    t->add_css_class("heading");
    col->append(*t);
    col->append(*form::caption(r.detail));
    col->set_hexpand(true);
    line->append(*col);
    auto* state = label(grantText(r.p, L10n::isChinese()), false);
    state->add_css_class("dim-label");
    line->append(*state);
  }
  relaunchBox_.set_visible(perms_.anyMissing());
}

}  // namespace orvane::gtk
