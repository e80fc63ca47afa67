// The AI pane's redraw, in a window of its own on a private X server: a poll whose answer is
// the same leaves every widget, the keyboard focus and the scroll position alone; one whose
// answer changed changes only what differs, in place where only texts and percentages did.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/init.h>
#include <gtkmm/label.h>
#include <gtkmm/listboxrow.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>
#include <gtkmm/viewport.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/insights/insightsstore.hpp"
#include "app/gtk/insightspane.hpp"
#include "app/platform/glibloop.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane {
namespace {

// The overview the stand-in socket answers; every field the pane shows can be set.
struct Overview {
  std::string version = "2.1.3";
  int sessionPct = 40;
  int accountPct = 30;
  bool accountUsedUp = false;
  bool thirdAccount = false;
  bool secondEngine = true;
  bool autoSwitch = false;

  std::string json() const {
    std::string engines = R"({"name":"claude","label":"Claude Code","version":")" + version +
                          R"(","account":"abcdef@example.com","plan":"max","sessionPct":)" +
                          std::to_string(sessionPct) + R"(,"sessionReset":"5pm","weekPct":70})";
    if (secondEngine) engines += R"(,{"name":"codex","label":"Codex","version":"0.9.1","plan":"pro"})";
    std::string accounts = R"({"id":"claude","current":true,"lines":[{"kind":"five_hour","pct":)" +
                           std::to_string(accountPct) + R"(,"resetsAt":1767225600,"rejected":)" +
                           (accountUsedUp ? "true" : "false") + R"(}]},)" +
                           R"({"id":"claude-2","label":"Two","lines":[{"kind":"seven_day","pct":10,"resetsAt":1767229200}]})";
    if (thirdAccount) accounts += R"(,{"id":"claude-3","label":"Three"})";
    return R"({"usage":{"engines":[)" + engines + R"(],"accounts":[)" + accounts +
           R"(]},"accounts":[],"providers":[],"sshHosts":[],"accountsAt":1767225600,"autoSwitch":)" +
           (autoSwitch ? "true" : "false") +
           R"(,"autoRestoreModel":true,"restoreTargets":[{"platform":"claude","label":"Claude","mode":"session",)"
           R"("models":[{"id":"opus","name":"Opus"},{"id":"sonnet"}]}]})";
  }
};

// One widget of the form as found: what it is and, for a label, its text and colour classes.
struct Node {
  Gtk::Widget* widget;
  std::string text;
  bool orange = false;
  double fraction = -1;  // a bar's
  bool operator==(const Node&) const = default;
};

void walk(Gtk::Widget* w, std::vector<Node>& out) {
  for (; w; w = w->get_next_sibling()) {
    Node n{w, ""};
    if (auto* l = dynamic_cast<Gtk::Label*>(w)) n.text = l->get_text();
    if (auto* b = dynamic_cast<Gtk::ProgressBar*>(w)) n.fraction = b->get_fraction();
    n.orange = w->has_css_class("orange");
    out.push_back(n);
    walk(w->get_first_child(), out);
  }
}

class InsightsPaneRedraw : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InsightsStore::create(loop_, "/nonexistent/ctl.sock",
                                   [this](const std::string&, const std::string&, double) {
                                     std::lock_guard lk(mu_);
                                     return reply_;
                                   });
    win_ = std::make_unique<Gtk::Window>();
    win_->set_titlebar(header_);
    // Shorter than the form, so it scrolls.
    win_->set_default_size(700, 400);
    pane_ = Gtk::make_managed<gtk::InsightsPane>(store_, header_);
    win_->set_child(*pane_);
    win_->present();
    answer(Overview{});
  }

  void TearDown() override {
    win_.reset();
    while (store_->inFlight() > 0) g_main_context_iteration(nullptr, TRUE);
  }

  // The stand-in answers `o` from now on; one poll of it, drawn.
  void answer(const Overview& o) {
    {
      std::lock_guard lk(mu_);
      reply_ = o.json();
    }
    bool done = false;
    store_->refresh([&] { done = true; });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    settle();
  }

  // Lets the pane's redraw, the layout and a paint run.
  void settle() {
    for (int i = 0; i < 20; ++i)
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_usleep(50 * 1000);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  Gtk::Widget* form() {
    auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(pane_->get_first_child());
    Gtk::Widget* content = scroll ? scroll->get_child() : nullptr;
    if (auto* viewport = dynamic_cast<Gtk::Viewport*>(content)) content = viewport->get_child();
    return content ? content->get_first_child() : nullptr;
  }

  std::vector<Node> nodes() {
    std::vector<Node> out;
    if (Gtk::Widget* f = form()) walk(f->get_first_child(), out);
    return out;
  }

  Gtk::Label* label(const std::string& text) {
    for (const auto& n : nodes())
      if (n.text == text) return dynamic_cast<Gtk::Label*>(n.widget);
    return nullptr;
  }

  // The switch in the row titled `title`.
  Gtk::Switch* switchOf(const std::string& title) {
    Gtk::Label* l = label(title);
    for (Gtk::Widget* w = l; w; w = w->get_parent()) {
      if (!dynamic_cast<Gtk::ListBoxRow*>(w)) continue;
      std::vector<Node> in;
      walk(w->get_first_child(), in);
      for (const auto& n : in)
        if (auto* s = dynamic_cast<Gtk::Switch*>(n.widget)) return s;
    }
    return nullptr;
  }

  Gtk::ScrolledWindow& scroll() { return *dynamic_cast<Gtk::ScrolledWindow*>(pane_->get_first_child()); }

  GlibMainLoop loop_;
  std::mutex mu_;
  std::optional<std::string> reply_;
  std::shared_ptr<InsightsStore> store_;
  Gtk::HeaderBar header_;
  std::unique_ptr<Gtk::Window> win_;
  gtk::InsightsPane* pane_ = nullptr;
};

// Where two walks of the form differ: the indexes of the nodes that are not alike, or -1 for
// every node when a widget came or went.
std::vector<int> changed(const std::vector<Node>& a, const std::vector<Node>& b) {
  if (a.size() != b.size()) return {-1};
  std::vector<int> out;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) out.push_back(static_cast<int>(i));
  return out;
}

TEST_F(InsightsPaneRedraw, unchanged_poll_leaves_widgets_focus_and_scroll) {
  Gtk::Switch* sw = switchOf("Switch accounts automatically");
  ASSERT_NE(sw, nullptr);
  ASSERT_TRUE(sw->grab_focus());
  auto adj = scroll().get_vadjustment();
  ASSERT_GT(adj->get_upper() - adj->get_page_size(), 40) << "the form must scroll";
  adj->set_value(40);
  settle();
  const auto before = nodes();
  ASSERT_FALSE(before.empty());

  answer(Overview{});
  EXPECT_EQ(changed(before, nodes()), std::vector<int>{});
  EXPECT_EQ(win_->get_focus(), sw);
  EXPECT_EQ(adj->get_value(), 40);
}

TEST_F(InsightsPaneRedraw, changed_poll_changes_only_what_differs) {
  Gtk::Switch* sw = switchOf("Switch accounts automatically");
  ASSERT_NE(sw, nullptr);
  ASSERT_TRUE(sw->grab_focus());
  auto adj = scroll().get_vadjustment();
  adj->set_value(40);
  settle();
  const auto before = nodes();
  Gtk::Label* version = label("2.1.3");
  ASSERT_NE(version, nullptr);

  // Texts and percentages: the same widgets, changed in place.
  Overview o;
  o.version = "2.1.4";
  o.accountPct = 85;  // orange from here
  answer(o);
  const auto after = nodes();
  const auto diff = changed(before, after);
  ASSERT_NE(diff, std::vector<int>{-1}) << "a widget came or went";
  std::vector<std::string> shown;
  for (int i : diff) shown.push_back(after[i].text + (after[i].orange ? " orange" : "") +
                                     (after[i].fraction >= 0 ? " bar " + std::to_string(after[i].fraction) : ""));
  // The version, and the account's percentage and its bar.
  EXPECT_EQ(shown, (std::vector<std::string>{"2.1.4", "85% orange", " orange bar 0.850000"}));
  EXPECT_EQ(label("2.1.4"), version);
  EXPECT_EQ(win_->get_focus(), sw);
  EXPECT_EQ(adj->get_value(), 40);

  // The server turned the switch on: the same switch shows it, still focused.
  o.autoSwitch = true;
  answer(o);
  EXPECT_EQ(changed(after, nodes()), std::vector<int>{});
  EXPECT_TRUE(sw->get_active());
  EXPECT_EQ(win_->get_focus(), sw);
}

// A row that gains a widget is made anew, alone; a section that goes takes only its widgets.
TEST_F(InsightsPaneRedraw, rows_and_sections_that_come_and_go) {
  const auto before = nodes();
  Gtk::Label* two = label("Two");
  Gtk::Label* claude = label("Claude Code");
  ASSERT_NE(two, nullptr);
  ASSERT_NE(claude, nullptr);
  Gtk::Widget* firstRow = nullptr;
  for (Gtk::Widget* w = label("Claude main account"); w && !firstRow; w = w->get_parent())
    if (dynamic_cast<Gtk::ListBoxRow*>(w)) firstRow = w;
  ASSERT_NE(firstRow, nullptr);

  Overview o;
  o.accountUsedUp = true;  // a "Used up" badge in the first account's block
  o.thirdAccount = true;
  o.secondEngine = false;
  answer(o);
  const auto after = nodes();
  EXPECT_NE(label("Used up"), nullptr);
  EXPECT_NE(label("Three"), nullptr);
  EXPECT_EQ(label("Codex"), nullptr);
  // The first account's row stays, with new content; the other account and the first
  // engine keep their widgets.
  EXPECT_EQ(label("Two"), two);
  EXPECT_EQ(label("Claude Code"), claude);
  bool rowKept = false;
  for (const auto& n : after) rowKept = rowKept || n.widget == firstRow;
  EXPECT_TRUE(rowKept);
  // Every widget of the first engine's section is the one it was.
  auto section = [](const std::vector<Node>& ns, const std::string& header) {
    std::vector<Node> out;
    for (const auto& n : ns)
      if (n.text == header) {
        std::vector<Node> in;
        Gtk::Widget* box = n.widget->get_parent();
        walk(box->get_first_child(), in);
        return in;
      }
    return out;
  };
  const auto engineBefore = section(before, "Claude Code");
  ASSERT_FALSE(engineBefore.empty());
  EXPECT_EQ(changed(engineBefore, section(after, "Claude Code")), std::vector<int>{});

  // Back as it was: the same texts as the first time.
  answer(Overview{});
  std::vector<std::string> a, b;
  for (const auto& n : before) a.push_back(n.text);
  for (const auto& n : nodes()) b.push_back(n.text);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto x = std::make_unique<zvt::testing::Xvfb>();
  if (x->display().empty()) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSK_RENDERER", "cairo", 1);
  ::setenv("GTK_A11Y", "none", 1);  // no accessibility bus here
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("LANGUAGE", "en", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TZ", "UTC", 1);
  gtk_init();
  Gtk::init_gtkmm_internals();
  const int rc = RUN_ALL_TESTS();
  x.reset();
  // GTK and the modules it loads leave allocations behind at exit that no suppression can
  // name (the GUI tests run the app without the leak check for the same reason).
  std::fflush(stdout);
  std::_Exit(rc);
}
