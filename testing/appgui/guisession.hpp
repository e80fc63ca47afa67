// The app as a person meets it, for GUI tests: a private X server, a private session bus
// whose only activatable service is the accessibility bus, a temporary home with its XDG
// folders, the real `orvane` pointed at the real `zvt`, and a driver that reads and clicks
// through the accessibility tree.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/xrecorder/xprocs.hpp"

namespace orvane::testing {

// The line-protocol child running atspi_driver.py. Names are passed as they are shown; the
// spaces in them are encoded here.
class Driver {
 public:
  explicit Driver(zvt::base::ProcessSpec invocation);
  bool started() const { return ready_; }
  // One command line; its answer line ("ok ..." or "error ..."), empty when none came.
  std::string ask(const std::string& line, int secs = 30);

  bool wait(const std::string& role, const std::string& name, int secs = 30);
  bool click(const std::string& name);
  // The node's text, or nothing.
  std::optional<std::string> text(const std::string& name);
  // The Text interface contents of every node in the tree, one a line.
  std::string texts();
  bool set(const std::string& name, const std::string& value);
  // The state after toggling ("on"/"off"), or nothing.
  std::optional<std::string> toggle(const std::string& name);
  bool selected(const std::string& name);
  // Whether the node takes input (a button while its action may run); nothing when not found.
  std::optional<bool> sensitive(const std::string& name, const std::string& role = "");
  // How many showing nodes have that role and name; -1 when the driver did not answer.
  int count(const std::string& role, const std::string& name);
  // The node's box on the screen (x, y, width, height), or nothing.
  std::optional<std::array<int, 4>> extents(const std::string& name);
  std::string tree();
  // Top-level windows: name and "x y w h".
  std::vector<std::pair<std::string, std::string>> windows();
  // The focused node as "<role> <name>", or nothing.
  std::optional<std::string> focused();
  // Presses the node of that role and name inside the top-level window named `window` only.
  bool pressIn(const std::string& window, const std::string& role, const std::string& name);
  // What a screen reader would misread among the showing nodes ("unnamed push_button",
  // "class-name image GtkImage", "twice push_button Cancel Cancel"); empty when nothing.
  std::vector<std::string> audit();

  static std::string encode(const std::string& name);

 private:
  zvt::testing::LineChild child_;
  bool ready_ = false;
};

// Polls (every 100 ms, `tries` times) until the tree shows `n` nodes of the role and name.
bool countIs(Driver& d, const std::string& role, const std::string& name, int n, int tries = 100);
// Presses the node through its accessible action rather than the pointer; whether that took.
bool press(Driver& d, const std::string& role, const std::string& name);
// The stand-in server (testing/fakezvt, at `bin`) for the home, following the script at `script`;
// returned once its control socket is there (10 s at most). Nothing when it cannot start.
std::optional<zvt::base::Process> startFakeZvt(const std::string& bin, const zvt::testing::TempHome& home,
                                               const std::string& script);

struct GuiOptions {
  std::string lang = "en_US.UTF-8";  // LANG, and LANGUAGE's first entry follows it
  std::string language = "en";
  std::vector<std::string> env{};    // more "NAME=value" for orvane
  std::vector<std::string> xvfbArgs{};  // more arguments for the X server ("-extension", "XTEST")
  std::string screen = "1600x1000x24";  // the X server's screen
};

class GuiSession {
 public:
  explicit GuiSession(GuiOptions options = {});
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // Empty when the X server, the bus and the accessibility bus are up.
  const std::string& error() const { return error_; }
  const std::string& home() const { return home_.path(); }
  const zvt::testing::TempHome& tempHome() const { return home_; }
  const std::string& display() const { return x_.display(); }
  const std::string& bus() const { return bus_; }

  // Starts `orvane` with `args` (ending one still running first); whether it started.
  bool startApp(const std::vector<std::string>& args = {});
  // Whether the started `orvane` has ended within `secs`; its exit status then.
  std::optional<zvt::base::ExitStatus> waitAppExit(int secs);
  // The app opens on its chat window; this opens the main window through its "settings"
  // action over D-Bus, as a desktop does, and waits for it (either language's title);
  // chatFirst false asks at once, for a start that shows no chat window.
  bool openMain(bool chatFirst = true);
  // Ends `orvane` with SIGTERM (then SIGKILL), as a session logout does.
  void stopApp();
  pid_t appPid() const { return app_ ? app_->pid() : -1; }
  // What orvane wrote on its standard error so far.
  std::string appLog() const;

  // The driver; started on first use (after the app, so the tree has it).
  Driver& driver();

  // The X window whose title is `title` (xdotool); 0 when none is mapped within `secs`.
  unsigned long xWindow(const std::string& title, int secs = 30);
  // The same found by its UTF-8 title (_NET_WM_NAME) exactly, for titles beyond Latin-1.
  unsigned long xWindowTitled(const std::string& title, int secs = 30);
  // The main window: the app's mapped window not titled "Orvane" (the chat window has the same
  // class, and a title search misses the Chinese title); 0 when there is none.
  unsigned long xMainWindow();
  // Its size as the X server has it, or nothing.
  std::optional<std::pair<int, int>> xWindowSize(unsigned long win);
  // Resizes it as a window manager would; whether the X server took the request.
  bool xResize(unsigned long win, int width, int height);
  // A left click of the pointer at a point of the screen.
  bool xClick(int x, int y);
  // Gives the X window the keyboard focus and types the keys there ("ctrl+w", "Tab").
  bool xKeys(unsigned long win, const std::vector<std::string>& keys);
  // The left button pressed at one point, moved to another and let go there.
  bool xDrag(int x1, int y1, int x2, int y2);

  // The whole screen as a PNG at `path`; whether it was written.
  bool screenshot(const std::string& path);
  // <build>/app-shots/<name>.png, the folder made.
  static std::string shotPath(const std::string& name);

  // The environment orvane runs in (exposed so a test can run another program in it).
  zvt::base::Environ environ() const;

 private:
  std::string xdotool(const std::vector<std::string>& args);

  GuiOptions opt_;
  zvt::testing::TempHome home_;
  zvt::testing::Xvfb x_{{}, "1600x1000x24"};
  std::unique_ptr<zvt::base::Process> bus_proc_;
  std::string bus_, error_, log_path_;
  std::string port_ = zvt::testing::FreePort();  // the app-run server's
  std::unique_ptr<zvt::base::Process> app_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace orvane::testing
