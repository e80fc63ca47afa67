/*
 * Runs the app in a private desktop made of an Xvfb display, a temporary home and a session bus,
 * and lets a test operate it. GuiSession's constructor brings these up in order and leaves a
 * reason in error_ when one fails, which startApp then refuses to go past. The programs it starts
 * share the environment from environ(), so the app, the driver and xdotool meet on the same
 * display and bus. Driver works through the accessibility tree, sending one command line to a
 * python child and reading one answer line that begins with "ok" on success. The x-methods instead
 * send real pointer and key input, or ask the X server about windows.
 */
#include "testing/appgui/guisession.hpp"

#include "testing/run/free_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"

// Last: Xlib's macros (Status, None) would rename the names above.
#include <X11/Xlib.h>

namespace orvane::testing {

namespace base = zvt::base;
using namespace std::chrono_literals;

namespace {

// A session bus that can activate one service, the accessibility bus launcher, so GTK and the
// driver meet on an accessibility bus of this session only.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>@SERVICES@</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The bus matches Name when a client asks for org.a11y.Bus and then runs Exec. The constructor
// writes this into the folder that the bus configuration names as its service folder.
constexpr char kA11yService[] = "[D-BUS Service]\nName=org.a11y.Bus\nExec=/usr/libexec/at-spi-bus-launcher\n";

// A variable that is set but empty gives the fallback, as if it were unset.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string orvaneBinary() { return envOr("ORVANE_BIN", ORVANE_GUITEST_DEFAULT_BIN); }

}  // namespace

// ---- Driver

Driver::Driver(base::ProcessSpec invocation) : child_([&] {
  // The pipe has to be in the spec before child_ is built from it, since ask() writes its commands
  // to the child's input.
  invocation.in = base::Stdio::Pipe;
  return invocation;
}()) {
  if (!child_.started()) return;
  // Anything other than "ready" within 30 seconds, the child's end included, leaves ready_ false,
  // and ask() then returns empty at once instead of waiting for each command.
  auto first = child_.line(30s);
  ready_ = first && *first == "ready";
}

// Spaces separate the arguments of a command, so a name must hold none: "Orvane Service" is sent
// as Orvane\sService.
std::string Driver::encode(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') out += "\\s";
    else out += c;
  }
  return out;
}

// An empty result stands for a driver that is not ready, a failed write or no answer in time.
// Callers test for the "ok" prefix, so these three count as failure without a check of their own.
std::string Driver::ask(const std::string& line, int secs) {
  if (!ready_ || !child_.say(line + "\n")) return {};
  auto answer = child_.line(std::chrono::seconds(secs));
  return answer ? *answer : std::string();
}

bool Driver::wait(const std::string& role, const std::string& name, int secs) {
  // The driver spends up to secs looking. The read waits 15 seconds longer, so that the driver's
  // own negative answer still arrives before this side gives up.
  return ask("wait " + role + " " + encode(name) + " " + std::to_string(secs), secs + 15).starts_with("ok");
}

bool Driver::click(const std::string& name) { return ask("click " + encode(name)).starts_with("ok"); }

std::optional<std::string> Driver::text(const std::string& name) {
  auto a = ask("text " + encode(name));
  if (!a.starts_with("ok")) return std::nullopt;
  // A bare "ok" is a widget found with empty text and gives an empty string, while "ok Hello"
  // gives "Hello". A widget that was not found has already returned nullopt.
  return a.size() > 3 ? a.substr(3) : std::string();
}

std::string Driver::texts() {
  auto a = ask("texts");
  return a.size() > 3 ? a.substr(3) : std::string();
}

bool Driver::set(const std::string& name, const std::string& value) {
  // The value is encoded like the name, so a text with spaces stays one argument.
  return ask("set " + encode(name) + " " + encode(value)).starts_with("ok");
}

std::optional<std::string> Driver::toggle(const std::string& name) {
  auto a = ask("toggle " + encode(name));
  // The space is part of the test because the new state must follow it; a bare "ok" carries none
  // and is treated as a failure.
  if (!a.starts_with("ok ")) return std::nullopt;
  return a.substr(3);
}

bool Driver::selected(const std::string& name) { return ask("selected " + encode(name)) == "ok yes"; }

// Three outcomes: yes, no, and nullopt when neither was answered, so a missing widget is not
// mistaken for a disabled one. The role is sent only when given.
std::optional<bool> Driver::sensitive(const std::string& name, const std::string& role) {
  const std::string a = ask("sensitive " + encode(name) + (role.empty() ? "" : " " + role));
  if (a == "ok yes") return true;
  if (a == "ok no") return false;
  return std::nullopt;
}

int Driver::count(const std::string& role, const std::string& name) {
  // "ok 2" gives 2 and "ok 0" gives 0. An answer that does not parse gives -1, which keeps a
  // failed question apart from a true count of zero.
  int n = -1;
  if (std::sscanf(ask("count " + role + " " + encode(name)).c_str(), "ok %d", &n) != 1) return -1;
  return n;
}

// The first look is immediate, then one follows each 100 ms pause: 50 tries pause for about 5
// seconds in total, plus the time the answers take. A failed count of -1 matches no real n, so it
// is simply tried again.
bool countIs(Driver& d, const std::string& role, const std::string& name, int n, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (d.count(role, name) == n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<zvt::base::Process> startFakeZvt(const std::string& bin, const zvt::testing::TempHome& home,
                                               const std::string& script) {
  auto env = zvt::testing::ZvtEnviron(home);
  env.set("ORVANE_FAKEZVT_SCRIPT", script);
  zvt::base::ProcessSpec invocation;
  invocation.argv = {bin};
  invocation.env = std::move(env);
  invocation.out = zvt::base::Stdio::Null;
  invocation.err = zvt::base::Stdio::Null;
  auto p = zvt::base::Process::start(invocation);
  if (!p) return std::nullopt;
  // The socket's appearance is the sign that the process is up. The wait is at most 200 rounds of
  // 50 ms, about 10 seconds.
  const std::string sock = home.state_dir() + "/ctl.sock";
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  return std::move(*p);
}

// Names a role as well as a label, for labels that widgets of different roles share.
bool press(Driver& d, const std::string& role, const std::string& name) {
  return d.ask("press " + role + " " + Driver::encode(name)).starts_with("ok");
}

std::optional<std::array<int, 4>> Driver::extents(const std::string& name) {
  auto a = ask("extents " + encode(name));
  std::array<int, 4> box{};
  // All four numbers must be read, so a partial answer never yields a box with zeros left in it.
  // The order is x, y, width, height.
  if (std::sscanf(a.c_str(), "ok %d %d %d %d", &box[0], &box[1], &box[2], &box[3]) != 4) return std::nullopt;
  return box;
}

std::string Driver::tree() {
  auto a = ask("tree");
  std::string out;
  // An answer is one line, so the driver sends line breaks as a backslash and an n, turned back
  // here. Reading starts behind "ok " when that is there; otherwise the whole answer is kept,
  // which shows an error text in the test's output.
  for (size_t i = a.starts_with("ok ") ? 3 : 0; i < a.size(); ++i) {
    if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += a[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Driver::windows() {
  std::vector<std::pair<std::string, std::string>> out;
  std::string a = ask("windows");
  if (!a.starts_with("ok ")) return out;
  a = a.substr(3);
  size_t at = 0;
  // Rows are divided by a backslash and an n, and the two fields of a row by its first tab. A row
  // without a tab is dropped. The last row has no separator after it, which ends the loop.
  while (at <= a.size() && !a.empty()) {
    size_t end = a.find("\\n", at);
    std::string row = a.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (auto tab = row.find('\t'); tab != std::string::npos) out.emplace_back(row.substr(0, tab), row.substr(tab + 1));
    if (end == std::string::npos) break;
    // Steps over both characters of the separator.
    at = end + 2;
  }
  return out;
}

std::optional<std::string> Driver::focused() {
  auto a = ask("focused");
  if (!a.starts_with("ok ")) return std::nullopt;
  return a.substr(3);
}

bool Driver::pressIn(const std::string& window, const std::string& role, const std::string& name) {
  return ask("pressin " + encode(window) + " " + role + " " + encode(name)).starts_with("ok");
}

std::vector<std::string> Driver::audit() {
  std::vector<std::string> out;
  // The audit gets 120 seconds for its answer, as it reports on more than one widget.
  std::string a = ask("audit", 120);
  // A failure is returned as a finding, so a test that expects an empty list fails instead of
  // passing on an audit that never ran.
  if (!a.starts_with("ok")) return {"no answer: " + a};
  a = a.size() > 3 ? a.substr(3) : std::string();
  size_t at = 0;
  // A bare "ok" leaves nothing to split and gives no findings, and a separator at the very end
  // adds no empty one.
  while (at < a.size()) {
    size_t end = a.find("\\n", at);
    out.push_back(a.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

// ---- GuiSession

GuiSession::GuiSession(GuiOptions options) : opt_(std::move(options)), x_(opt_.xvfbArgs, opt_.screen) {
  // The X server was started in the initializer list, so an empty display means there is nothing
  // to build the rest on.
  if (x_.display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  const std::string& h = home_.path();
  // These are the folders that environ() names in the XDG variables, plus the one for the bus's
  // service file.
  for (const char* d : {"/.config", "/.local/state", "/.local/share", "/.cache", "/run", "/bus-services"}) {
    std::filesystem::create_directories(h + d);
  }
  ::chmod((h + "/run").c_str(), 0700);
  std::string config = kBusConfig;
  // The service folder lies in the temporary home, so its path is known only now. The 10 is the
  // length of "@SERVICES@".
  config.replace(config.find("@SERVICES@"), 10, h + "/bus-services");
  if (!base::write_file_atomic(h + "/bus.conf", config, 0600) ||
      !base::write_file_atomic(h + "/bus-services/org.a11y.Bus.service", kA11yService, 0600)) {
    error_ = "cannot write the session's files";
    return;
  }

  base::ProcessSpec bus;
  // Without forking the daemon stays this process's direct child, which the destructor needs to
  // signal and wait for it. The address goes to descriptor 1, the pipe read below.
  bus.argv = {"dbus-daemon", "--config-file=" + h + "/bus.conf", "--nofork", "--print-address=1"};
  base::Environ e = environ();
  // bus_ is still empty, so environ() sets no address of its own; an inherited one would point at
  // the desktop's bus.
  e.unset("DBUS_SESSION_BUS_ADDRESS");
  bus.env = std::move(e);
  bus.out = base::Stdio::Pipe;
  bus.err = base::Stdio::Null;
  bus.new_process_group = true;
  auto started = base::Process::start(bus);
  if (!started) {
    error_ = "dbus-daemon did not start";
    return;
  }
  // Stored before the address is read, so the destructor stops the daemon even when no address
  // comes.
  bus_proc_ = std::make_unique<base::Process>(std::move(*started));
  zvt::testing::LineReader r(bus_proc_->stdout_fd());
  if (auto addr = r.next(10s)) bus_ = *addr;
  if (bus_.empty()) error_ = "dbus-daemon gave no address";
}

GuiSession::~GuiSession() {
  // The bus's clients go first, the driver and then the app, while the bus they talk to is still
  // running.
  driver_.reset();
  stopApp();
  if (bus_proc_ && !bus_proc_->exited()) {
    // The accessibility bus launcher and its bus run in the session bus's group.
    bus_proc_->kill_group(SIGTERM);
    (void)bus_proc_->wait(base::Context::Background());
  }
  // at-spi-bus-launcher starts its own bus in a group of its own; it ends once the session
  // bus it was activated by goes away.
}

// Built anew at each call, so a program started after the constructor gets the bus address, while
// the bus itself was started without one.
base::Environ GuiSession::environ() const {
  const std::string& h = home_.path();
  base::Environ e = zvt::testing::ZvtEnviron(home_);
  e.set("XDG_CONFIG_HOME", h + "/.config");
  e.set("XDG_STATE_HOME", h + "/.local/state");
  e.set("XDG_DATA_HOME", h + "/.local/share");
  e.set("XDG_CACHE_HOME", h + "/.cache");
  e.set("XDG_RUNTIME_DIR", h + "/run");
  e.set("DISPLAY", x_.display());
  // Together with removing WAYLAND_DISPLAY this keeps GTK on the private X display when the tests
  // run inside a Wayland desktop.
  e.set("GDK_BACKEND", "x11");
  e.unset("WAYLAND_DISPLAY");
  // No dconf on the private bus: settings stay in memory.
  e.set("GSETTINGS_BACKEND", "memory");
  // Either of these, inherited, could turn off the accessibility support through which the driver
  // sees the app.
  e.unset("NO_AT_BRIDGE");
  e.unset("GTK_A11Y");
  // LC_ALL and LC_MESSAGES take precedence over LANG, so an inherited one would defeat the
  // language chosen in the options.
  e.unset("LC_ALL");
  e.unset("LC_MESSAGES");
  e.set("LANG", opt_.lang);
  e.set("LANGUAGE", opt_.language);
  if (!bus_.empty()) e.set("DBUS_SESSION_BUS_ADDRESS", bus_);
  e.set("ORVANE_ZVT_PATH", zvt::testing::ZvtBinary());
  // The server the app runs listens on loopback only and dials no relay or address service.
  e.set("KG_ADDR", "127.0.0.1:" + port_);
  e.set("KG_RELAY_URL", "off");
  e.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
  // Under the sanitizers, no leak check for the app: GTK and the modules it loads and unloads
  // leave allocations behind whose code is gone by exit, so no suppression can name them.
  // Memory errors still end it; the app's own logic is leak-checked in the core's tests.
  std::string asan = e.get("ASAN_OPTIONS").value_or("");
  // Options are joined by colons and a later one wins: "abort_on_error=1" becomes
  // "abort_on_error=1:detect_leaks=0", which also overrides an inherited detect_leaks=1.
  e.set("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":") + "detect_leaks=0");
  // Applied last, so a test can replace any value set above. The split is at the first "=", which
  // lets a value contain more of them; an entry without one is ignored.
  for (const auto& kv : opt_.env) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

bool GuiSession::startApp(const std::vector<std::string>& args) {
  if (!error_.empty()) return false;
  // One app at a time: a second start ends the first, and the home folder with its settings
  // carries over.
  stopApp();
  log_path_ = home_.path() + "/orvane.log";
  base::ProcessSpec invocation;
  invocation.argv = {orvaneBinary()};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = environ();
  invocation.dir = home_.path();
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Null;
  // Opened for appending, so the log of an app started again in the same session follows that of
  // the earlier run.
  int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  invocation.err = base::Stdio::Fd;
  invocation.err_fd = log;
  // A group of its own lets stopApp signal the app together with the children it leaves in that
  // group.
  invocation.new_process_group = true;
  auto p = base::Process::start(invocation);
  // The app writes through its own copy of the descriptor, so this one is closed whether or not
  // the start succeeded.
  if (log >= 0) ::close(log);
  if (!p) return false;
  app_ = std::make_unique<base::Process>(std::move(*p));
  return true;
}

bool GuiSession::openMain(bool chatFirst) {
  auto& d = driver();
  // With chatFirst the chat window must have appeared before the settings action is sent.
  if (chatFirst && !d.wait("frame", "Orvane")) return false;
  base::ProcessSpec invocation;
  // Calls the "settings" action that a GTK application exports on the bus, with an empty parameter
  // list and no platform data.
  invocation.argv = {"/usr/bin/gdbus", "call", "--session", "--dest", "com.brindle.Orvane", "--object-path",
               "/com/brindle/Orvane", "--method", "org.gtk.Actions.Activate", "settings", "[]", "{}"};
  invocation.env = environ();
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
  auto r = base::run_process(ctx, invocation);
  cancel();
  if (!r || !r->status.ok()) {
    // A non-unique copy (developer arguments) is not on the bus: its shortcut, Ctrl+comma.
    (void)xdotool({"search", "--onlyvisible", "--name", "^Orvane$", "windowfocus", "--sync", "key", "ctrl+comma"});
  }
  // Either language's title, asked for together: waiting out one before the other would
  // spend the whole wait in a Chinese session.
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // A failed count is -1, so the test is for more than zero and not for nonzero.
    if (d.count("frame", "Orvane Service") > 0 || d.count("frame", "电脑端管理") > 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// nullopt means either that no app is held or that it is still running after secs. Once the exit
// is seen app_ is dropped, so the status can be collected only once.
std::optional<base::ExitStatus> GuiSession::waitAppExit(int secs) {
  if (!app_) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  for (;;) {
    if (auto st = app_->try_wait()) {
      app_.reset();
      return st;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

void GuiSession::stopApp() {
  if (!app_) return;
  if (!app_->exited()) {
    app_->kill_group(SIGTERM);
    // On success waitAppExit has already cleared app_, so it is used again only inside this
    // branch, where 10 seconds of SIGTERM were not enough.
    if (!waitAppExit(10)) {
      app_->kill_group(SIGKILL);
      (void)app_->wait(base::Context::Background());
    }
  }
  app_.reset();
}

std::string GuiSession::appLog() const {
  if (log_path_.empty()) return {};
  auto text = base::read_file(log_path_);
  return text ? *text : std::string();
}

Driver& GuiSession::driver() {
  // Started at first use with the environment of that moment, then kept, also across restarts of
  // the app. The reference stays good until the session is destroyed.
  if (!driver_) {
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", ORVANE_GUITEST_DRIVER, "orvane"};
    invocation.env = environ();
    invocation.err = base::Stdio::Null;
    driver_ = std::make_unique<Driver>(std::move(invocation));
  }
  return *driver_;
}

std::string GuiSession::xdotool(const std::vector<std::string>& args) {
  base::ProcessSpec invocation;
  invocation.argv = {"xdotool"};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = environ();
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  // A failed run and a run that printed nothing both give an empty string, so callers that need
  // success itself check the exit status on their own.
  return out && out->status.ok() ? out->out : std::string();
}

unsigned long GuiSession::xWindow(const std::string& title, int secs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  for (;;) {
    // The anchors make the title match as a whole, so "Orvane" does not find "Orvane Service". The
    // title is still read as a regular expression; xWindowTitled compares it literally.
    std::string out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    // Several matches come one id per line, and the first is taken.
    if (!out.empty()) return std::stoul(out.substr(0, out.find('\n')));
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(100ms);
  }
}

// Compares the UTF-8 title byte for byte through Xlib, so Chinese text and characters special to a
// pattern need no care. Each round opens a new connection and looks once more, until the window is
// found or the time is up.
unsigned long GuiSession::xWindowTitled(const std::string& title, int secs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  for (;;) {
    unsigned long found = 0;
    if (Display* dpy = XOpenDisplay(x_.display().c_str())) {
      const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
      Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
      unsigned n = 0;
      // Only direct children of the root are looked at. That is enough because no window manager
      // puts the app's windows inside frames of its own.
      if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
          XWindowAttributes attrs;
          if (!XGetWindowAttributes(dpy, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
          Atom type = 0;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          // The length is counted in units of 32 bits, so 1024 reads up to 4096 bytes of title.
          // For this 8-bit text items is the number of bytes.
          if (XGetWindowProperty(dpy, kids[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                  Success &&
              data) {
            if (std::string(reinterpret_cast<char*>(data), items) == title) found = kids[i];
            // Xlib allocates both the property's data and the list of children, and each is given
            // back with XFree.
            XFree(data);
          }
        }
        if (kids) XFree(kids);
      }
      XCloseDisplay(dpy);
    }
    if (found || std::chrono::steady_clock::now() >= end) return found;
    std::this_thread::sleep_for(100ms);
  }
}

unsigned long GuiSession::xMainWindow() {
  std::istringstream ids(xdotool({"search", "--onlyvisible", "--classname", "orvane"}));
  for (std::string id; std::getline(ids, id);) {
    // The name comes with its line break, hence "Orvane\n" in the comparison. Taking the first
    // window with any other title finds the main one in either language without naming its title.
    const std::string title = xdotool({"getwindowname", id});
    if (!title.empty() && title != "Orvane\n") return std::strtoul(id.c_str(), nullptr, 10);
  }
  return 0;
}

std::optional<std::pair<int, int>> GuiSession::xWindowSize(unsigned long win) {
  // "WIDTH=1000" and "HEIGHT=700" among the shell-form lines.
  std::string out = xdotool({"getwindowgeometry", "--shell", std::to_string(win)});
  auto field = [&](const std::string& name) -> int {
    auto at = out.find(name + "=");
    // For "WIDTH=1000" the offset skips five letters and the "=", and atoi stops at the line's
    // end. A missing field gives -1, which the check below turns into nullopt.
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + name.size() + 1);
  };
  int w = field("WIDTH"), h = field("HEIGHT");
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::make_pair(w, h);
}

bool GuiSession::xResize(unsigned long win, int width, int height) {
  base::ProcessSpec invocation;
  // Run here and not through xdotool(), since a successful resize prints nothing and would look
  // like a failure there.
  invocation.argv = {"xdotool", "windowsize", "--sync", std::to_string(win), std::to_string(width), std::to_string(height)};
  invocation.env = environ();
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  return out && out->status.ok();
}

bool GuiSession::xClick(int x, int y) {
  base::ProcessSpec invocation;
  // Move and click are one command, so the button goes down only after the pointer has arrived.
  invocation.argv = {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"};
  invocation.env = environ();
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  return out && out->status.ok();
}

bool GuiSession::xKeys(unsigned long win, const std::vector<std::string>& keys) {
  base::ProcessSpec invocation;
  // Focus is set explicitly because no window manager gives it to a window, and the sync holds the
  // keys back until it is there. The keys are 60 ms apart.
  invocation.argv = {"xdotool", "windowfocus", "--sync", std::to_string(win), "key", "--delay", "60"};
  invocation.argv.insert(invocation.argv.end(), keys.begin(), keys.end());
  invocation.env = environ();
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  return out && out->status.ok();
}

bool GuiSession::xDrag(int x1, int y1, int x2, int y2) {
  base::ProcessSpec invocation;
  // Moved in steps, as a hand does: a gesture needs motion events between press and release.
  invocation.argv = {"xdotool", "mousemove", "--sync", std::to_string(x1), std::to_string(y1), "mousedown", "1"};
  const int steps = 10;
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing keeps short drags right and ends exactly on the target: from 100
    // to 105 the steps are 100, 101, 101, 102 and so on up to 105. The pauses add up to 0.2
    // seconds.
    invocation.argv.insert(invocation.argv.end(), {"mousemove", "--sync", std::to_string(x1 + (x2 - x1) * i / steps),
                                       std::to_string(y1 + (y2 - y1) * i / steps), "sleep", "0.02"});
  }
  invocation.argv.insert(invocation.argv.end(), {"mouseup", "1"});
  invocation.env = environ();
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  return out && out->status.ok();
}

bool GuiSession::screenshot(const std::string& path) {
  base::ProcessSpec invocation;
  // Captures the root window, so popovers and dialogs are in the picture along with the main
  // window.
  invocation.argv = {"import", "-window", "root", path};
  invocation.env = environ();
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(30s);
  auto out = base::run_process(ctx, invocation);
  cancel();
  // The file is checked too, so true means there is a picture to look at.
  return out && out->status.ok() && std::filesystem::exists(path);
}

std::string GuiSession::shotPath(const std::string& name) {
  std::string dir = envOr("ORVANE_SHOTS", ORVANE_GUITEST_SHOTS);
  // The folder is made here so that screenshot() can write to the returned path directly.
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".png";
}

}  // namespace orvane::testing
