// The SSH pane and SSH windows as a person meets them: the real orvane and zvt, the hosts in
// the server's sshhosts.json, and the computer's real ssh connecting to loopback.
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/ctlclient.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/sshd/sshd.hpp"
#include "testing/run/zvt_run.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiSession;
namespace base = zvt::base;

// The built server on the session's home, with the phone's hosts already in its state folder.
class Server {
 public:
  Server(const zvt::testing::TempHome& home, const std::string& hosts) : sock_(home.state_dir() + "/ctl.sock") {
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    if (!hosts.empty()) {
      EXPECT_TRUE(base::write_file_atomic(home.state_dir() + "/sshhosts.json", hosts, 0600));
    }
    auto env = zvt::testing::ZvtEnviron(home);
    env.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    base::ProcessSpec invocation;
    invocation.argv = {zvt::testing::ZvtBinary(), "-addr", "127.0.0.1:" + zvt::testing::FreePort(), "-relay-url", "off"};
    invocation.env = std::move(env);
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    if (auto p = base::Process::start(invocation)) proc_ = std::move(*p);
    for (int i = 0; i < 300 && !CtlClient::request("overview", sock_, 3); ++i) std::this_thread::sleep_for(100ms);
  }
  ~Server() {
    if (proc_) {
      ::kill(proc_->pid(), SIGTERM);
      (void)proc_->wait(base::Context::Background());
    }
  }
  bool started() const { return proc_.has_value(); }

 private:
  std::string sock_;
  std::optional<base::Process> proc_;
};

// A loopback listener that accepts and never says a word.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

std::string hostsFile(int port, int64_t at) {
  return "{\"at\": " + std::to_string(at) + ", \"hosts\": [" +
         "{\"id\": \"nas\", \"name\": \"NAS\", \"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
         ", \"user\": \"deploy\", \"auth\": \"password\"}," +
         "{\"id\": \"v6\", \"name\": \"\", \"host\": \"fe80::1\", \"port\": 22, \"user\": \"\", \"auth\": \"privateKey\"}]}";
}

std::string procFile(pid_t pid, const char* what) {
  return base::read_file("/proc/" + std::to_string(pid) + "/" + what).value_or("");
}

// The ssh processes the app started.
std::vector<pid_t> sshChildren(pid_t app) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(ssh)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == app && state != 'Z')
      out.push_back(pid);
  }
  return out;
}

// Asks the top-level window titled `title` to close, as a window manager's close button does
// (WM_DELETE_WINDOW); whether one was found.
bool deleteWindow(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False), del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  bool sent = false;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !sent; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
              Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) {
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = kids[i];
          e.xclient.message_type = protocols;
          e.xclient.format = 32;
          e.xclient.data.l[0] = static_cast<long>(del);
          e.xclient.data.l[1] = CurrentTime;
          sent = XSendEvent(dpy, kids[i], False, NoEventMask, &e) != 0;
        }
        XFree(data);
      }
    }
    if (kids) XFree(kids);
  }
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

// Puts the top-level window titled `title` above the others, as a window that comes up later
// (or a window manager) would; whether one was found.
bool raiseWindow(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  bool raised = false;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) !=
              Success ||
          !data)
        continue;
      if (std::string(reinterpret_cast<char*>(data), items) == title) {
        XRaiseWindow(dpy, kids[i]);
        raised = true;
      }
      XFree(data);
    }
    if (kids) XFree(kids);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return raised;
}

// The top-left corners on the screen of the mapped top-level windows titled `title`, with the
// screen's and the windows' size.
struct Placed {
  std::vector<std::pair<int, int>> corners;
  int screenW = 0, screenH = 0, w = 0, h = 0;
};
Placed placed(const std::string& display, const std::string& title) {
  Placed out;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  out.screenW = DisplayWidth(dpy, DefaultScreen(dpy));
  out.screenH = DisplayHeight(dpy, DefaultScreen(dpy));
  const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) !=
              Success ||
          !data)
        continue;
      const bool named = std::string(reinterpret_cast<char*>(data), items) == title;
      XFree(data);
      XWindowAttributes a{};
      if (!named || !XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(dpy, kids[i], root, 0, 0, &x, &y, &child);
      out.corners.emplace_back(x, y);
      out.w = a.width;
      out.h = a.height;
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(dpy);
  std::sort(out.corners.begin(), out.corners.end());
  return out;
}

// The colour of one pixel of the screen, 0xRRGGBB.
unsigned long pixelAt(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return 0;
  unsigned long out = 0;
  if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap)) {
    out = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return out;
}

bool ended(pid_t p, int secs) {
  for (int i = 0; i < secs * 10; ++i) {
    const std::string stat = procFile(p, "stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::vector<std::string> split0(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t z = s.find('\0', at);
    if (z == std::string::npos) z = s.size();
    out.push_back(s.substr(at, z - at));
    at = z + 1;
  }
  return out;
}

TEST(SSHGui, hosts_connect_and_quit) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  SilentListener quiet;
  ASSERT_NE(quiet.port, 0);
  const std::string P = std::to_string(quiet.port);
  Server server(s.tempHome(), hostsFile(quiet.port, static_cast<int64_t>(std::time(nullptr)) - 60));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.wait("frame", "Orvane Service")) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Remote Hosts")) << d.tree();
  EXPECT_TRUE(d.wait("label", "NAS"));
  EXPECT_TRUE(d.wait("label", "deploy@12•••:" + P)) << d.tree();
  EXPECT_TRUE(d.wait("label", "fe80::1"));
  EXPECT_TRUE(d.wait("label", "fe•••"));
  EXPECT_TRUE(d.wait("label", "Synced from your phone · 1 min ago")) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_hosts")));
  ASSERT_TRUE(d.click("Show full emails and addresses"));
  EXPECT_TRUE(d.wait("label", "deploy@127.0.0.1:" + P)) << d.tree();
  EXPECT_TRUE(d.wait("label", "fe80::1"));

  // Connect: the first row's button, NAS.
  ASSERT_TRUE(d.click("Connect to NAS"));
  const auto listed = [&] {
    std::string out;
    for (const auto& [name, box] : d.windows()) out += name + " " + box + "\n";
    return out;
  };
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = listed().find("NAS — SSH 0 0 880 540") != std::string::npos;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << s.appLog() << listed();
  // The first window since the app started is centred on the screen.
  Placed first;
  for (int i = 0; i < 50 && (first = placed(s.display(), "NAS — SSH")).corners.empty(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(first.corners.size(), 1u);
  // Moved before it was mapped: the first place it is seen at is already the centre.
  const std::pair<int, int> centred{(first.screenW - first.w) / 2, (first.screenH - first.h) / 2};
  EXPECT_EQ(first.corners[0], centred);
  std::vector<pid_t> ssh;
  for (int i = 0; i < 100 && (ssh = sshChildren(s.appPid())).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ssh.size(), 1u);
  auto argv = split0(procFile(ssh[0], "cmdline"));
  ASSERT_FALSE(argv.empty());
  EXPECT_TRUE(argv[0] == "ssh" || argv[0] == "/usr/bin/ssh") << argv[0];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"-p", P, "--", "deploy@127.0.0.1"}));
  // Exactly the variables ssh is given, in their order, with the one the terminal adds.
  auto env = split0(procFile(ssh[0], "environ"));
  auto appEnv = split0(procFile(s.appPid(), "environ"));
  std::map<std::string, std::string> app;
  for (const auto& kv : appEnv) app[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  std::vector<std::string> names;
  for (const auto& kv : env) names.push_back(kv.substr(0, kv.find('=')));
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"COLORTERM", "LANG", "TERM", "VTE_VERSION"};
  for (const char* n : {"LOGNAME", "USER", "DISPLAY", "LC_TYPE", "HOME"})
    if (app.count(n)) want.push_back(n);
  for (const char* n : {"SSH_AUTH_SOCK", "PATH", "SHELL", "LC_ALL", "LC_CTYPE", "TMPDIR"})
    if (app.count(n) && !app[n].empty()) want.push_back(n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_NE(std::find(env.begin(), env.end(), "TERM=xterm-256color"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "LANG=en_US.UTF-8"), env.end());

  // Closing the window ends its ssh within 2 s.
  ASSERT_TRUE(deleteWindow(s.display(), "NAS — SSH"));
  EXPECT_TRUE(ended(ssh[0], 2));
  for (int i = 0; i < 50 && listed().find("NAS — SSH") != std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listed().find("NAS — SSH"), std::string::npos) << listed();

  // Three windows, then the app quits: every ssh ends.
  for (size_t want = 1; want <= 3; ++want) {
    ASSERT_TRUE(d.click("Connect to NAS"));
    for (int i = 0; i < 100 && sshChildren(s.appPid()).size() < want; ++i) std::this_thread::sleep_for(100ms);
  }
  auto three = sshChildren(s.appPid());
  EXPECT_EQ(three.size(), 3u);
  // Each steps 24 px right and down of the one before, also past the closed first window.
  const std::vector<std::pair<int, int>> steps = {{centred.first + 24, centred.second + 24},
                                                  {centred.first + 48, centred.second + 48},
                                                  {centred.first + 72, centred.second + 72}};
  Placed cascade;
  for (int i = 0; i < 50 && (cascade = placed(s.display(), "NAS — SSH")).corners != steps; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cascade.corners, steps);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_windows")));
  s.stopApp();
  for (pid_t p : three) EXPECT_TRUE(ended(p, 5)) << p;
}

// Nothing listening: ssh ends at once and the window stays with the note, in each language.
void refusedNote(const char* lang, const char* language, const std::string& suffix) {
  GuiSession s(orvane::testing::GuiOptions{.lang = lang, .language = language});
  ASSERT_EQ(s.error(), "");
  int port = 0;
  {
    SilentListener gone;  // a port just freed
    port = gone.port;
  }
  Server server(s.tempHome(), hostsFile(port, static_cast<int64_t>(std::time(nullptr)) - 60));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click(std::string(language) == "zh" ? "SSH 远程" : "SSH Remote")) << d.tree();
  ASSERT_TRUE(d.click(std::string(language) == "zh" ? "连接 NAS" : "Connect to NAS")) << d.tree();
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    for (const auto& [name, box] : d.windows()) shown = shown || name == "NAS — SSH";
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown);
  // ssh refused and gone; the window stays.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(sshChildren(s.appPid()).empty());
  shown = false;
  for (const auto& [name, box] : d.windows()) shown = shown || name == "NAS — SSH";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_disconnected" + suffix)));
}

TEST(SSHGui, disconnected_note) {
  refusedNote("en_US.UTF-8", "en", "");
  refusedNote("zh_CN.UTF-8", "zh", "_zh");
}

// A real sign-in with a typed password. ssh reads the passwd home's .ssh, not $HOME's, so the
// app runs in a private mount namespace where that folder is a temporary one holding the
// server's key.
TEST(SSHGui, password_sign_in) {
  std::string why;
  auto* sshd = zvt::testing::Sshd::Shared(&why);
  if (!sshd || sshd->pwUser().empty()) GTEST_SKIP() << "needs root for the throwaway account: " << why;
  const char* home = ::getpwuid(::getuid())->pw_dir;
  const std::string dotSsh = std::string(home) + "/.ssh";
  if (!std::filesystem::is_directory(dotSsh)) GTEST_SKIP() << "no " << dotSsh << " to mount over";
  GuiSession probe;  // only for its temporary home
  // The throwaway account writes the answer: a folder it may write to.
  char drop[] = "/tmp/orvane-ssh-term-XXXXXX";
  ASSERT_NE(::mkdtemp(drop), nullptr);
  ::chmod(drop, 0777);
  const std::string fake = probe.home() + "/passwd-ssh", out = std::string(drop) + "/term.txt";
  std::filesystem::create_directories(fake);
  std::string key = base::read_file(sshd->dir() + "/host_key1.pub").value_or("");
  key = key.substr(0, key.rfind(' ') == std::string::npos ? key.size() : key.rfind(' '));
  ASSERT_FALSE(key.empty());
  ASSERT_TRUE(base::write_file_atomic(fake + "/known_hosts",
                                      "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + key + "\n", 0600));
  const std::string wrapper = probe.home() + "/orvane-ns";
  ASSERT_TRUE(base::write_file_atomic(
      wrapper,
      "#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" \"$1\" && shift && exec \"$@\"' '" + fake + "' '" +
          dotSsh + "' '" + std::string(getenv("ORVANE_BIN") ? getenv("ORVANE_BIN") : "") + "' \"$@\"\n",
      0700));
  const std::string realBin = getenv("ORVANE_BIN") ? getenv("ORVANE_BIN") : "";
  ASSERT_FALSE(realBin.empty());
  ::setenv("ORVANE_BIN", wrapper.c_str(), 1);

  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string hosts = "{\"at\": 1700000000, \"hosts\": [{\"id\": \"pw\", \"name\": \"PW\", \"host\": \"127.0.0.1\", "
                            "\"port\": " + std::to_string(sshd->port()) + ", \"user\": \"" + sshd->pwUser() + "\"}]}";
  Server server(s.tempHome(), hosts);
  ASSERT_TRUE(server.started());
  const bool started = s.startApp();
  ::setenv("ORVANE_BIN", realBin.c_str(), 1);
  ASSERT_TRUE(started);
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree() << s.appLog();
  ASSERT_TRUE(d.click("Connect to PW")) << d.tree();
  std::vector<pid_t> ssh;
  for (int i = 0; i < 100 && (ssh = sshChildren(s.appPid())).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ssh.size(), 1u) << s.appLog();
  std::this_thread::sleep_for(3s);  // the password prompt
  auto env = s.environ();
  auto type = [&](const std::string& text) {
    base::ProcessSpec invocation;
    invocation.argv = {"xdotool", "mousemove", "400", "300", "type", "--delay", "20", text};
    invocation.env = env;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    (void)p->wait(base::Context::Background());
  };
  type(sshd->password() + "\n");
  std::this_thread::sleep_for(3s);
  type("echo $TERM > " + out + "\n");
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = base::read_file(out).value_or("");
    if (got.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_signed_in")));
  EXPECT_EQ(got, "xterm-256color\n") << sshd->log();
  std::filesystem::remove_all(drop);
}

// "Open in Terminal App" hands the address to the desktop's ssh:// handler: here one in the
// temporary home that records what it gets.
TEST(SSHGui, open_in_terminal_app) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  const std::string got = s.home() + "/opened.txt", apps = s.home() + "/.local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(s.home() + "/.config");
  ASSERT_TRUE(base::write_file_atomic(s.home() + "/record-ssh", "#!/bin/sh\necho \"$1\" >> '" + got + "'\n", 0700));
  ASSERT_TRUE(base::write_file_atomic(apps + "/record-ssh.desktop",
                                      "[Desktop Entry]\nType=Application\nName=Record\nExec=" + s.home() +
                                          "/record-ssh %u\nMimeType=x-scheme-handler/ssh;\n",
                                      0600));
  ASSERT_TRUE(base::write_file_atomic(s.home() + "/.config/mimeapps.list",
                                      "[Default Applications]\nx-scheme-handler/ssh=record-ssh.desktop\n", 0600));
  Server server(s.tempHome(), hostsFile(2022, 1700000000));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  const std::vector<std::pair<std::string, std::string>> rows = {{"NAS", "ssh://deploy@127.0.0.1:2022\n"},
                                                                 {"fe80::1", "ssh://[fe80::1]\n"}};
  std::string want;
  // The chat window, larger and at the same corner, comes up over the main window, as it may
  // when its page answers late.
  ASSERT_TRUE(raiseWindow(s.display(), "Orvane"));
  for (const auto& [title, url] : rows) {
    ASSERT_TRUE(d.wait("label", title)) << d.tree();
    // The right click again when the first came before the row was laid out.
    bool picked = false;
    for (int attempt = 0; attempt < 3 && !picked; ++attempt) {
      // A pointer click lands on whichever window is on top at that point: the main window is
      // put there first. The tree's boxes count from where it places the window (GTK gives
      // every window the corner 0 0), so they are moved by the window's place on the screen.
      ASSERT_TRUE(raiseWindow(s.display(), "Orvane Service"));
      const Placed main = placed(s.display(), "Orvane Service");
      ASSERT_EQ(main.corners.size(), 1u);
      int treeX = 0, treeY = 0;
      for (const auto& [name, frame] : d.windows())
        if (name == "Orvane Service") std::sscanf(frame.c_str(), "%d %d", &treeX, &treeY);
      auto box = d.extents(title);
      ASSERT_TRUE(box);
      const int x = main.corners[0].first - treeX + (*box)[0] + 4, y = main.corners[0].second - treeY + (*box)[1] + (*box)[3] / 2;
      base::ProcessSpec invocation;
      invocation.argv = {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"};
      invocation.env = s.environ();
      auto p = base::Process::start(invocation);
      ASSERT_TRUE(p);
      (void)p->wait(base::Context::Background());
      picked = d.click("Open in Terminal App");
    }
    ASSERT_TRUE(picked) << d.tree();
    want += url;
    std::string text;
    for (int i = 0; i < 100 && (text = base::read_file(got).value_or("")) != want; ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(text, want);
  }
}

// With nothing on the desktop for ssh:// addresses, "Open in Terminal App" says so and gives
// the address.
TEST(SSHGui, open_in_terminal_app_without_a_handler) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  {
    base::ProcessSpec gio;
    gio.argv = {"gio", "mime", "x-scheme-handler/ssh"};
    const auto asked = base::run_process(base::Context::Background(), gio);
    if (asked && asked->out.find("No default") == std::string::npos) GTEST_SKIP() << "this machine opens ssh:// addresses";
  }
  Server server(s.tempHome(), hostsFile(2022, 1700000000));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  ASSERT_TRUE(d.wait("label", "NAS")) << d.tree();
  bool picked = false;
  for (int attempt = 0; attempt < 3 && !picked; ++attempt) {
    // As above: the main window on top, the tree's boxes moved by its place on the screen.
    ASSERT_TRUE(raiseWindow(s.display(), "Orvane Service"));
    const Placed main = placed(s.display(), "Orvane Service");
    ASSERT_EQ(main.corners.size(), 1u);
    int treeX = 0, treeY = 0;
    for (const auto& [name, frame] : d.windows())
      if (name == "Orvane Service") std::sscanf(frame.c_str(), "%d %d", &treeX, &treeY);
    auto box = d.extents("NAS");
    ASSERT_TRUE(box);
    const int x = main.corners[0].first - treeX + (*box)[0] + 4, y = main.corners[0].second - treeY + (*box)[1] + (*box)[3] / 2;
    base::ProcessSpec invocation;
    invocation.argv = {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "3"};
    invocation.env = s.environ();
    auto p = base::Process::start(invocation);
    ASSERT_TRUE(p);
    (void)p->wait(base::Context::Background());
    picked = d.click("Open in Terminal App");
  }
  ASSERT_TRUE(picked) << d.tree();
  const auto said = [&] { return d.tree().find("Couldn't open a terminal") != std::string::npos; };
  for (int i = 0; i < 100 && !said(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(said()) << d.tree() << s.appLog();
  EXPECT_NE(d.tree().find("ssh://deploy@127.0.0.1:2022"), std::string::npos) << d.tree();
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_open_in_terminal_app_without_a_handler")));
}

// The terminal takes its text and background colours from the theme: here a theme of the
// temporary home's own whose colours no built-in theme has.
TEST(SSHGui, theme_colours) {
  GuiSession s(orvane::testing::GuiOptions{.env = {"GTK_THEME=OrvaneProbe"}});
  ASSERT_EQ(s.error(), "");
  const std::string theme = s.home() + "/.themes/OrvaneProbe/gtk-4.0";
  std::filesystem::create_directories(theme);
  ASSERT_TRUE(base::write_file_atomic(
      theme + "/gtk.css", "@define-color theme_text_color #f0e0a0;\n@define-color theme_base_color #203040;\n", 0600));
  int port = 0;
  {
    SilentListener gone;  // refused: ssh prints its error in the text colour
    port = gone.port;
  }
  Server server(s.tempHome(), hostsFile(port, static_cast<int64_t>(std::time(nullptr)) - 60));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  ASSERT_TRUE(d.click("Connect to NAS")) << d.tree();
  Placed w;
  for (int i = 0; i < 100 && (w = placed(s.display(), "NAS — SSH")).corners.empty(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(w.corners.size(), 1u);
  const auto [x, y] = w.corners[0];
  ASSERT_EQ(std::pair(x, y), std::pair((w.screenW - w.w) / 2, (w.screenH - w.h) / 2));
  // ssh refused and gone, its line and the note drawn (on a busy machine that takes a while).
  for (int i = 0; i < 50 && sshChildren(s.appPid()).empty(); ++i) std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 100 && !sshChildren(s.appPid()).empty(); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_theme_colours")));
  EXPECT_EQ(pixelAt(s.display(), x + w.w - 20, y + w.h - 20), 0x203040u);
  // ssh's own line in the text colour: the brightest pixel of its glyphs, give or take the
  // smoothing of their edges.
  unsigned long brightest = 0;
  auto sum = [](unsigned long c) { return (c >> 16 & 0xff) + (c >> 8 & 0xff) + (c & 0xff); };
  for (int py = y; py < y + 24; ++py)
    for (int px = x; px < x + 300; ++px)
      if (const unsigned long c = pixelAt(s.display(), px, py); sum(c) > sum(brightest)) brightest = c;
  auto near = [](unsigned long a, unsigned long b) { return (a > b ? a - b : b - a) <= 24; };
  EXPECT_TRUE(near(brightest >> 16 & 0xff, 0xf0) && near(brightest >> 8 & 0xff, 0xe0) && near(brightest & 0xff, 0xa0))
      << std::hex << brightest;
}

// A host row as the design has it: the server icon in the accent blue left of the title, the
// address under it in the callout size, larger than the footer's captions.
TEST(SSHGui, host_row_style) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome(), hostsFile(2022, static_cast<int64_t>(std::time(nullptr)) - 60));
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote")) << d.tree();
  ASSERT_TRUE(d.wait("label", "deploy@12•••:2022")) << d.tree();
  ASSERT_TRUE(d.wait("label", "Synced from your phone · 1 min ago")) << d.tree();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath("orvane_gui_ssh_host_row_style")));
  auto title = d.extents("NAS");
  ASSERT_TRUE(title);
  const auto [x, y, w, h] = *title;
  int blue = 0;
  for (int py = y - 6; py < y + 30; ++py)
    for (int px = x - 40; px < x - 4; ++px) {
      const unsigned long c = pixelAt(s.display(), px, py);
      const int r = c >> 16 & 0xff, g = c >> 8 & 0xff, b = c & 0xff;
      blue += b > 180 && b > r + 80 && g > r && g < b;
    }
  EXPECT_GT(blue, 10) << "no accent-blue pixels left of the title";
  auto subtitle = d.extents("deploy@12•••:2022");
  auto footer = d.extents("Synced from your phone · 1 min ago");
  ASSERT_TRUE(subtitle && footer);
  EXPECT_GT((*subtitle)[3], (*footer)[3]) << "the subtitle is no larger than a caption";
  (void)w;
  (void)h;
}

TEST(SSHGui, no_hosts_yet) {
  GuiSession s;
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome(), "");
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("frame", "Orvane Service")) << s.appLog();
  ASSERT_TRUE(d.click("SSH Remote"));
  EXPECT_TRUE(d.wait("label",
                     "Your phone's SSH hosts haven't synced yet. Update the phone app and connect to this computer — "
                     "they sync automatically."))
      << d.tree();
  EXPECT_FALSE(d.tree().find("Synced from your phone") != std::string::npos);
}

}  // namespace
}  // namespace orvane
