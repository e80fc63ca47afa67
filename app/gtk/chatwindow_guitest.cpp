// The chat window as a person meets it: the real orvane showing pages that the real zvt
// serves from a small web folder (or, for the failure cases, a python3 server that a scripted
// fake server names as its address). The pages report what they see to a loopback recorder
// by image beacons; an opener registered for http, https and mailto records what reaches
// the browser.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/daemonstatus.hpp"
#include "app/core/insights/chat.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"
#include "zvt/version_stamp.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
namespace base = zvt::base;
namespace fs = std::filesystem;

std::string testName() {
  return std::string("orvane_gui_chat_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}
void shoot(GuiSession& s, const std::string& suffix = "") {
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + suffix)));
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Serves `root` (when given) and records every request line "GET /path" to `log`; "/r?..."
// beacons get 204. A file named "missing" in the root makes every page 404; one named "hang"
// makes every page wait without an answer.
constexpr const char* kServer = R"PY(
import http.server, os, sys, time, urllib.parse
port, log, root = int(sys.argv[1]), sys.argv[2], (sys.argv[3] if len(sys.argv) > 3 else "")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(log, "a") as f:
            f.write("GET " + self.path + "\n")
        if self.path.startswith("/r?"):
            self.send_response(204); self.end_headers(); return
        if root and os.path.exists(os.path.join(root, "hang")):
            time.sleep(3600); return
        name = urllib.parse.urlparse(self.path).path.lstrip("/") or "index.html"
        p = os.path.join(root, name)
        if not root or os.path.exists(os.path.join(root, "missing")) or not os.path.isfile(p):
            self.send_response(404); self.send_header("Content-Type", "text/plain")
            self.end_headers(); self.wfile.write(b"404 page not found"); return
        data = open(p, "rb").read()
        self.send_response(200); self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

class PyServer {
 public:
  PyServer(const std::string& dir, const std::string& root = "") : port_(zvt::testing::FreePort()) {
    log_ = dir + "/server-" + port_ + ".log";
    writeFile(dir + "/server.py", kServer);
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", dir + "/server.py", port_, log_};
    if (!root.empty()) invocation.argv.push_back(root);
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    invocation.new_process_group = true;
    if (auto p = base::Process::start(invocation)) proc_ = std::make_unique<base::Process>(std::move(*p));
    for (int i = 0; i < 100 && !up(); ++i) std::this_thread::sleep_for(50ms);
    // The probe's own line is not a request of the app's.
    std::filesystem::remove(log_);
  }
  ~PyServer() {
    if (proc_) {
      proc_->kill_group(SIGTERM);
      (void)proc_->wait(base::Context::Background());
    }
  }
  const std::string& port() const { return port_; }
  std::vector<std::string> requests() const { return lines(log_); }
  int count(const std::string& line) const {
    int n = 0;
    for (auto& l : requests()) n += l == line;
    return n;
  }
  // The value of the first beacon "key", waiting up to `secs`.
  std::optional<std::string> beacon(const std::string& key, int secs = 30) const {
    for (int i = 0; i < secs * 10; ++i) {
      for (auto& l : requests()) {
        const std::string pre = "GET /r?" + key + "=";
        if (l.starts_with(pre)) return decode(l.substr(pre.size()));
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }

 private:
  bool up() const {
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", "-c",
                 "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1).close()", port_};
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto r = base::run_process(base::Context::Background(), invocation);
    return r && r->status.ok();
  }
  std::string port_, log_;
  std::unique_ptr<base::Process> proc_;
};

// The test pages. "REC" is the recorder's port; "OTHER" a closed loopback port.
// Controls sit at fixed places (the engine's page content is not in the accessibility tree):
// 200 x 60 cells, 220 apart across and 80 down, from (10, 10).
constexpr const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Chat test</title>
<style>
body { margin: 0; font: 16px sans-serif; background: #17181b; color: #eee; }
a, button { position: absolute; width: 200px; height: 60px; display: flex; align-items: center;
            justify-content: center; background: #333; color: #eee; border: 0; font: 16px sans-serif; }
iframe { position: absolute; left: 10px; top: 260px; width: 600px; height: 80px; border: 0; }
</style></head><body>
<a style="left: 10px; top: 10px" href="https://127.0.0.1:OTHER/clicked-https">Outside https</a>
<a style="left: 230px; top: 10px" href="http://127.0.0.1:OTHER/clicked-http">Other port http</a>
<a style="left: 450px; top: 10px" href="mailto:someone@example.org">Mail someone</a>
<button style="left: 10px; top: 90px" onclick="post({open: 'SSH'})">Wrong case</button>
<button style="left: 230px; top: 90px" onclick="post({open: 5})">Number target</button>
<button style="left: 450px; top: 90px" onclick="post('ssh')">Bare string</button>
<button style="left: 670px; top: 90px" onclick="post({open: 'fileAccess'})">Open File Access</button>
<button style="left: 10px; top: 170px" onclick="report('blank', String(window.open('about:blank')))">Blank window</button>
<button style="left: 230px; top: 170px" onclick="window.open('https://127.0.0.1:OTHER/window-open')">Outside window</button>
<button style="left: 450px; top: 170px" onclick="window.open('/b.html')">Own window</button>
<script>
function report(k, v) { new Image().src = "http://127.0.0.1:REC/r?" + k + "=" + encodeURIComponent(v); }
function post(b) { window.webkit.messageHandlers.orvane.postMessage(b); report("posted", JSON.stringify(b)); }
report("ua", navigator.userAgent);
report("shell", JSON.stringify(window.__orvaneShell));
report("rtc", typeof RTCPeerConnection);
var f = document.createElement("iframe");
f.src = "http://localhost:" + location.port + "/frame.html";
document.body.appendChild(f);
</script></body></html>
)HTML";

constexpr const char* kFrame = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<script>
function report(k, v) { new Image().src = "http://127.0.0.1:REC/r?" + k + "=" + encodeURIComponent(v); }
report("frame-rtc", typeof RTCPeerConnection);
// Every way to the handler's post from here.
try { window.webkit.messageHandlers.orvane.postMessage({open: "ssh"}); } catch (e) {}
try { var h = window.webkit.messageHandlers.orvane; Object.getPrototypeOf(h).postMessage.call(h, {open: "pairing"}); }
catch (e) {}
try { delete window.webkit.messageHandlers.orvane.postMessage; window.webkit.messageHandlers.orvane.postMessage({open: "service"}); }
catch (e) {}
setTimeout(function () { try { top.location = "https://127.0.0.1:OTHER/frame-top"; } catch (e) {} }, 300);
setTimeout(function () { location = "http://127.0.0.1:OTHER/frame-self"; }, 600);
setTimeout(function () { report("frame-done", "1"); }, 900);
</script></body></html>
)HTML";

constexpr const char* kB = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Page B</title>
<style>button { position: absolute; left: 10px; top: 10px; width: 200px; height: 60px; }</style></head><body>
<button onclick="window.webkit.messageHandlers.orvane.postMessage({open: 'ssh'})">Open SSH</button>
<script>new Image().src = "http://127.0.0.1:REC/r?b=" + encodeURIComponent(location.pathname);</script>
</body></html>
)HTML";

std::string fill(std::string page, const std::string& rec, const std::string& other) {
  for (auto [key, value] : {std::pair{"REC", &rec}, std::pair{"OTHER", &other}}) {
    for (size_t at; (at = page.find(key)) != std::string::npos;) page.replace(at, std::string(key).size(), *value);
  }
  return page;
}

// The web folder zvt serves with -web.
std::string writeWebFolder(const std::string& dir, const std::string& rec, const std::string& other) {
  const std::string web = dir + "/web";
  fs::create_directories(web);
  writeFile(web + "/index.html", fill(kIndex, rec, other));
  writeFile(web + "/frame.html", fill(kFrame, rec, other));
  writeFile(web + "/b.html", fill(kB, rec, other));
  return web;
}

// The desktop's URL opener for http, https and mailto: records each URL on a line.
std::string installOpener(const GuiSession& s) {
  const std::string& h = s.home();
  const std::string opened = h + "/opened";
  const std::string script = h + "/opener.sh";
  writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0755);
  fs::create_directories(h + "/.local/share/applications");
  writeFile(h + "/.local/share/applications/test-opener.desktop",
            "[Desktop Entry]\nType=Application\nName=Test Opener\nExec=" + script +
                " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                "x-scheme-handler/mailto;\n");
  writeFile(h + "/.config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=test-opener.desktop\n"
            "x-scheme-handler/https=test-opener.desktop\nx-scheme-handler/mailto=test-opener.desktop\n");
  return opened;
}

std::string sock(const GuiSession& s) { return s.tempHome().state_dir() + "/ctl.sock"; }

std::optional<DaemonStatus> readyStatus(const GuiSession& s, int secs = 40) {
  for (int i = 0; i < secs * 10; ++i) {
    if (auto st = fetchStatus(sock(s)); st && st->ready) return st;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool waitFor(const std::function<bool()>& f, int secs) {
  for (int i = 0; i < secs * 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

bool xdotool(GuiSession& s, std::vector<std::string> args) {
  base::ProcessSpec invocation;
  invocation.argv = {"xdotool"};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = s.environ();
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto r = base::run_process(ctx, invocation);
  cancel();
  return r && r->status.ok();
}

// Where the test pages put their controls: column and row of the cell.
const std::map<std::string, std::pair<int, int>> kCells = {
    {"Outside https", {0, 0}},   {"Other port http", {1, 0}}, {"Mail someone", {2, 0}},
    {"Wrong case", {0, 1}},      {"Number target", {1, 1}},   {"Bare string", {2, 1}},
    {"Open File Access", {3, 1}}, {"Blank window", {0, 2}},   {"Outside window", {1, 2}},
    {"Own window", {2, 2}},      {"Open SSH", {0, 0}},
};

// A real click at the middle of the page control named `name`.
bool clickPage(GuiSession& s, const std::string& name) {
  auto view = s.driver().extents("WebKitWebView");
  auto cell = kCells.find(name);
  if (!view || cell == kCells.end()) return false;
  const int x = (*view)[0] + 10 + cell->second.first * 220 + 100;
  const int y = (*view)[1] + 10 + cell->second.second * 80 + 30;
  // The pointer rests over the control first: the engine takes the press as a link's click
  // only once it has seen the pointer there.
  if (!xdotool(s, {"mousemove", "--sync", std::to_string(x), std::to_string(y)})) return false;
  std::this_thread::sleep_for(300ms);
  const bool ok = xdotool(s, {"click", "1"});
  std::this_thread::sleep_for(300ms);
  return ok;
}

int frames(GuiSession& s, const std::string& title) {
  int n = 0;
  for (auto& [name, box] : s.driver().windows()) n += name == title;
  return n;
}

std::string expectedVersion() {
  return chatAgentVersion(zvt::cli::kBuildLabel, zvt::cli::kBuildRevision, zvt::cli::kBuildModified,
                          zvt::cli::kBuildTime);
}

// The page from the real server: what the page sees of the app, the bridge, and where its
// links and windows go.
TEST(ChatGui, page_bridge_and_links) {
  zvt::testing::TempHome scratch;
  PyServer rec(scratch.path());
  const std::string other = zvt::testing::FreePort();
  const std::string web = writeWebFolder(scratch.path(), rec.port(), other);
  GuiSession s(GuiOptions{.env = {"KG_WEB=" + web}});
  ASSERT_EQ(s.error(), "");
  const std::string opened = installOpener(s);
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(readyStatus(s)) << s.appLog();

  auto ua = rec.beacon("ua");
  ASSERT_TRUE(ua) << s.appLog();
  EXPECT_TRUE(ua->ends_with("Orvane/" + expectedVersion())) << *ua;
  EXPECT_EQ(rec.beacon("shell"), R"({"features":["memoryShare"]})");
  // Peer connections stay with the top window (this engine build may have none at all).
  EXPECT_TRUE(rec.beacon("rtc"));
  EXPECT_EQ(rec.beacon("frame-rtc"), "undefined");
  // The frame's posts and its moves without a click have run: nothing opened.
  ASSERT_TRUE(rec.beacon("frame-done"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frames(s, "Orvane Service"), 0);
  EXPECT_EQ(readText(opened), "");
  ASSERT_TRUE(d.wait("filler", "WebKitWebView", 20)) << d.tree();
  shoot(s);

  // Bodies that are no open request of the app: nothing opens.
  for (const char* name : {"Wrong case", "Number target", "Bare string"}) {
    ASSERT_TRUE(clickPage(s, name)) << name;
  }
  ASSERT_TRUE(waitFor([&] { return rec.count("GET /r?posted=%22ssh%22") == 1; }, 10)) << ::testing::PrintToString(rec.requests());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frames(s, "Orvane Service"), 0);

  // Links clicked go to the browser; the iframe's own moves without a click do not.
  ASSERT_TRUE(clickPage(s, "Outside https"));
  ASSERT_TRUE(clickPage(s, "Other port http"));
  ASSERT_TRUE(clickPage(s, "Mail someone"));
  ASSERT_TRUE(waitFor([&] { return lines(opened).size() >= 3; }, 15)) << readText(opened) << s.appLog();
  // Windows: about:blank gives the page no window; an outside URL goes to the browser.
  ASSERT_TRUE(clickPage(s, "Blank window"));
  EXPECT_EQ(rec.beacon("blank", 10), "null");
  ASSERT_TRUE(clickPage(s, "Outside window"));
  ASSERT_TRUE(waitFor([&] { return lines(opened).size() >= 4; }, 15)) << readText(opened);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lines(opened), (std::vector<std::string>{"https://127.0.0.1:" + other + "/clicked-https",
                                                     "http://127.0.0.1:" + other + "/clicked-http",
                                                     "mailto:someone@example.org",
                                                     "https://127.0.0.1:" + other + "/window-open"}));
  // The page stayed.
  EXPECT_EQ(rec.count("GET /r?b=%2Fb.html"), 0);

  // The file access guide opens (on Linux it only says nothing is needed), and no main window.
  ASSERT_TRUE(clickPage(s, "Open File Access"));
  ASSERT_TRUE(waitFor([&] { return rec.count("GET /r?posted=%7B%22open%22%3A%22fileAccess%22%7D") == 1; }, 10));
  ASSERT_TRUE(d.wait("frame", "File Access", 20)) << d.tree();
  EXPECT_EQ(frames(s, "Orvane Service"), 0);
  ASSERT_TRUE(d.click("OK")) << d.tree();
  EXPECT_TRUE(waitFor([&] { return frames(s, "File Access") == 0; }, 10));
  EXPECT_FALSE(s.waitAppExit(0));

  // A window of the page's own server replaces the page in place.
  ASSERT_TRUE(clickPage(s, "Own window"));
  EXPECT_EQ(rec.beacon("b", 15), "/b.html");
  EXPECT_EQ(frames(s, "Orvane"), 1);

  // An open request from that page: the main window at SSH Remote.
  ASSERT_TRUE(clickPage(s, "Open SSH"));
  ASSERT_TRUE(d.wait("frame", "Orvane Service", 20)) << d.tree();
  EXPECT_TRUE(waitFor([&] { return d.selected("SSH Remote"); }, 10));
  s.stopApp();
}

struct Texts {
  std::string lang, language;
  std::string title, detail, retry, manage;
};
const Texts kEnglish{"en_US.UTF-8", "en", "Couldn't open the chat interface",
                     "This build of the service doesn't include the chat interface (HTTP 404).", "Retry",
                     "Manage Service…"};
const Texts kChinese{"zh_CN.UTF-8", "zh_CN:en", "没能打开对话界面", "这个版本的电脑端没有带对话界面(返回 404)。", "重试",
                     "电脑端管理…"};

// A server without the web client: its 404 is the problem notice, and it stays; the same
// server started again with the web folder on that port brings the page without a Retry.
void noWebInterface(const Texts& t) {
  zvt::testing::TempHome scratch;
  PyServer rec(scratch.path());
  const std::string web = writeWebFolder(scratch.path(), rec.port(), zvt::testing::FreePort());
  GuiSession s(GuiOptions{.lang = t.lang, .language = t.language});
  ASSERT_EQ(s.error(), "");
  const std::string addr = "127.0.0.1:" + zvt::testing::FreePort();
  auto server = zvt::testing::StartZvt(s.tempHome(), {"-addr", addr, "-relay-url", "off"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(readyStatus(s));
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", t.title, 40)) << d.tree() << s.appLog();
  EXPECT_TRUE(d.wait("label", t.detail, 5)) << d.tree();
  EXPECT_EQ(d.count("push_button", t.retry), 1);
  EXPECT_EQ(d.count("push_button", t.manage), 1);
  shoot(s);
  // No later event (the policy interruption, a finished load, status polls) replaces it.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(d.count("label", t.detail), 1) << d.tree();
  EXPECT_EQ(rec.requests().size(), 0u);

  server->kill_group(SIGTERM);
  (void)server->wait(base::Context::Background());
  auto again = zvt::testing::StartZvt(s.tempHome(), {"-addr", addr, "-relay-url", "off", "-web", web});
  ASSERT_TRUE(again);
  EXPECT_TRUE(rec.beacon("shell", 60)) << d.tree() << s.appLog();
  EXPECT_TRUE(waitFor([&] { return d.count("label", t.title) == 0; }, 10)) << d.tree();
  s.stopApp();
  again->kill_group(SIGTERM);
  (void)again->wait(base::Context::Background());
}

TEST(ChatGui, no_web_interface) { noWebInterface(kEnglish); }
TEST(ChatGui, no_web_interface_chinese) { noWebInterface(kChinese); }

// The web engine's page processes in the app's process group.
std::vector<pid_t> webProcesses(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(e.path().string() + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != pgid) continue;
    if (stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

std::string statusReply(pid_t pid, const std::string& port) {
  return "{\"version\":\"0.0.0-fake\",\"pid\":" + std::to_string(pid) +
         ",\"startedAt\":1,\"ready\":true,\"appManaged\":true,\"mode\":\"direct\",\"addr\":\"127.0.0.1:" + port +
         "\"}";
}

void writeScript(const std::string& path, const std::string& reply) {
  std::string esc;
  for (char c : reply) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  const std::string tmp = path + ".tmp";
  writeFile(tmp, "{\"statusReply\": \"" + esc + "\"}");
  fs::rename(tmp, path);
}

// One load of "/" per server process: re-renders (every status poll) load nothing, Retry
// (here by Return, the default button) loads once more, a new pid loads the page afresh, and
// so does the death of the page's web process.
TEST(ChatGui, one_load_per_pid_and_retry) {
  zvt::testing::TempHome scratch;
  const std::string root = scratch.path() + "/site";
  fs::create_directories(root);
  writeFile(root + "/missing", "");
  PyServer web(scratch.path(), root);
  writeFile(root + "/index.html", std::string("<!doctype html><title>ok</title><script>new Image().src = \"/r?page=1\"</script>"));
  const std::string script = scratch.path() + "/script.json";
  writeScript(script, statusReply(::getpid(), web.port()));
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" FAKEZVT_BIN, "ORVANE_FAKEZVT_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", kEnglish.title, 40)) << d.tree() << s.appLog();
  std::this_thread::sleep_for(5s);  // two status polls
  EXPECT_EQ(web.count("GET /"), 1) << ::testing::PrintToString(web.requests());

  ASSERT_TRUE(xdotool(s, {"search", "--onlyvisible", "--name", "^Orvane$", "windowfocus", "--sync", "key", "Return"}));
  EXPECT_TRUE(waitFor([&] { return web.count("GET /") == 2; }, 15)) << ::testing::PrintToString(web.requests());
  ASSERT_TRUE(d.wait("label", kEnglish.title, 15)) << d.tree();
  ASSERT_TRUE(d.click(kEnglish.retry));
  EXPECT_TRUE(waitFor([&] { return web.count("GET /") == 3; }, 15)) << ::testing::PrintToString(web.requests());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(web.count("GET /"), 3);

  // The server "restarted" (a new pid) and now has its web client.
  fs::remove(root + "/missing");
  writeScript(script, statusReply(::getppid(), web.port()));
  EXPECT_TRUE(waitFor([&] { return web.count("GET /r?page=1") == 1; }, 20)) << ::testing::PrintToString(web.requests());
  EXPECT_TRUE(waitFor([&] { return d.count("label", kEnglish.title) == 0; }, 10)) << d.tree();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(web.count("GET /"), 4) << ::testing::PrintToString(web.requests());

  // The page's web process dies: the page loads again by itself.
  const std::vector<pid_t> engines = webProcesses(s.appPid());
  ASSERT_FALSE(engines.empty());
  for (pid_t p : engines) ::kill(p, SIGKILL);
  EXPECT_TRUE(waitFor([&] { return web.count("GET /r?page=1") == 2; }, 20)) << ::testing::PrintToString(web.requests());
  EXPECT_EQ(d.count("label", kEnglish.title), 0);
  s.stopApp();
}

// A relay-only server: no page, the notice that the local interface is off, one button.
TEST(ChatGui, relay_only) {
  GuiSession s(GuiOptions{.env = {"KG_MODE=relay", "KG_RELAY_URL=ws://127.0.0.1:" + zvt::testing::FreePort()}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "The local interface is off on this computer", 60)) << d.tree() << s.appLog();
  EXPECT_TRUE(d.wait("label", "The service is relay-only right now, so there is no local web interface.", 5));
  EXPECT_EQ(d.count("push_button", "Manage Service…"), 1);
  EXPECT_EQ(d.count("push_button", "Start Service"), 0);
  EXPECT_EQ(d.count("filler", "WebKitWebView"), 0);
  shoot(s);
  s.stopApp();
}

// No server program: the app says it is incomplete and offers no Start Service that could do
// nothing; Manage Service… opens the main window.
TEST(ChatGui, service_not_running) {
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=/nonexistent/zvt"}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("label", "Orvane is incomplete", 40)) << d.tree() << s.appLog();
  EXPECT_TRUE(d.wait("label", "The bundled zvt is missing — please reinstall.", 5));
  EXPECT_EQ(d.count("push_button", "Start Service"), 0);
  EXPECT_EQ(d.count("push_button", "Manage Service…"), 1);
  shoot(s);
  ASSERT_TRUE(d.click("Manage Service…"));
  EXPECT_TRUE(d.wait("frame", "Orvane Service", 20)) << d.tree();
  s.stopApp();
}

// A server that takes the request and never answers: after 60 s the load is stopped and the
// problem says so.
TEST(ChatGui, load_times_out) {
  zvt::testing::TempHome scratch;
  const std::string root = scratch.path() + "/site";
  fs::create_directories(root);
  writeFile(root + "/hang", "");
  PyServer web(scratch.path(), root);
  const std::string script = scratch.path() + "/script.json";
  writeScript(script, statusReply(::getpid(), web.port()));
  GuiSession s(GuiOptions{.env = {"ORVANE_ZVT_PATH=" FAKEZVT_BIN, "ORVANE_FAKEZVT_SCRIPT=" + script}});
  ASSERT_EQ(s.error(), "");
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(waitFor([&] { return web.count("GET /") == 1; }, 40)) << s.appLog();
  EXPECT_EQ(d.count("label", kEnglish.title), 0);
  ASSERT_TRUE(d.wait("label", "The request timed out.", 80)) << d.tree();
  EXPECT_EQ(d.count("label", kEnglish.title), 1);
  EXPECT_EQ(web.count("GET /"), 1);
  s.stopApp();
}

}  // namespace
}  // namespace orvane
