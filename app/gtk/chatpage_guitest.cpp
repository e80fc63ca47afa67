// The chat page's dialogs, file fields, camera requests, downloads and memory files, on a
// bare web view with those hooks, under a private X server and session bus, with pages from
// a local HTTP server and stand-ins for the file manager and the file chooser portal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/chatpage_support.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/free_port.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
using zvt::testing::HttpFake;
using zvt::testing::HttpRequest;
using zvt::testing::HttpResponse;
namespace fs = std::filesystem;
using namespace orvane::testing::chatpage;

// Each page reports what it saw as GET /result?<key>=<JSON>.
const char* kReport = R"(<script>
function report(k, v) { fetch("/result?" + k + "=" + encodeURIComponent(JSON.stringify(v))) }
</script>)";

// The report helper comes before the body, so scripts in the body can call it as they load.
std::string page(const std::string& body) { return std::string("<!doctype html><meta charset=utf-8>") + kReport + body; }

// The pages by path. Those that act on demand poll /step every 200 ms and run the step it names; a
// dialog blocks its script, so the report after it proves that it was answered. The /leave page
// uses the HTML delimiter because its onclick holds a parenthesis followed by a quote, which would
// end a plain raw string.
const std::map<std::string, std::string>& pages() {
  static const std::map<std::string, std::string> p = {
      {"/dialogs", page(R"(<script>
setTimeout(() => {
  alert("hi"); report("alert", true);
  report("confirm1", confirm("Delete?\n\nIt goes for good.\n"));
  report("confirm2", confirm("Delete?\n\nIt goes for good.\n"));
  report("prompt1", prompt("Name?", "x"));
  report("prompt2", prompt("Name?", "x"));
  report("prompt3", prompt("Name?", "x"));
}, 300)</script>)")},
      {"/huge", page(R"(<script>
setTimeout(() => {
  alert("y".repeat(2 << 20)); report("wide", true);
  alert("line\n".repeat(20000)); report("tall", true);
}, 300)</script>)")},
      {"/upload", page(R"(<input type=file multiple id=f style="position:fixed;left:0;top:0;width:400px;height:300px">
<script>f.onchange = () => report("files", [...f.files].map(x => x.name).sort()); report("ready", true)</script>)")},
      {"/leave", page(R"HTML(<div style="position:fixed;left:0;top:0;width:400px;height:300px"
  onclick="report('clicked', true)"></div>
<script>
addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = "Stay?"; return "Stay?"; });
async function poll() {
  const s = await (await fetch("/step")).text();
  if (s == "leave") location = "/after";
  setTimeout(poll, 200);
}
report("ready", true); poll()</script>)HTML")},
      {"/camera", page(R"(<script>navigator.mediaDevices.getUserMedia({video: true}).then(
  () => report("media", "granted"), e => report("media", e.name))</script>)")},
      {"/downloads", page(R"(<a id=zip href="/report.zip">zip</a>
<a id=data href="data:text/plain,hello" download="a/b:c.txt">data</a>
<iframe src="/x.bin"></iframe>
<script>
const steps = {zip: () => zip.click(), data: () => data.click(),
  burst: () => { for (let i = 0; i < 20; i++) { const a = document.createElement("a"); a.href = "data:text/plain,n" + i;
    a.download = "burst" + i + ".txt"; document.body.append(a); a.click(); } report("burst", true) },
  refused: () => window.webkit.messageHandlers.orvane.postMessage({download: "http://127.0.0.1:CLOSED/gone.zip"}),
  popup: () => window.webkit.messageHandlers.orvane.postMessage({download: location.origin + "/popup.zip"})};
async function poll() {
  const r = await fetch("/step"); const s = await r.text();
  if (steps[s]) steps[s]();
  setTimeout(poll, 200);
}
report("ready", true); poll()</script>)")},
      {"/memory", page(R"(<script>
const post = (m) => window.webkit.messageHandlers.orvane.postMessage(m);
const steps = {
  bad: () => { for (const n of ["../notes", ".notes", "", "l", "folder", "absent"]) post({memory: "reveal", name: n}) },
  reveal: () => post({memory: "reveal", name: "notes"}),
  share: () => post({memory: "share", name: "notes", rect: {x: 600, y: 300, width: 80, height: 30}}),
};
async function poll() {
  const r = await fetch("/step"); const s = await r.text();
  if (steps[s]) steps[s]();
  setTimeout(poll, 200);
}
report("ready", true); poll()</script>)")},
  };
  return p;
}

// Talks with the page in both directions over HTTP: the test leaves a step for the page to fetch,
// and the page's reports are read back from the server's request log, not from any answer.
class PageServer {
 public:
  PageServer()
      : fake_([this](const HttpRequest& r) {
          // The query is cut off for the lookup alone; the log keeps the whole target, which
          // result searches.
          const std::string path = r.target.substr(0, r.target.find('?'));
          if (path == "/step") {
            // The step is read and cleared under one lock, so a page that keeps polling runs it
            // once and then gets empty answers.
            std::lock_guard<std::mutex> l(mu_);
            std::string s = step_;
            step_.clear();
            return HttpResponse{200, s};
          }
          if (path == "/report.zip" || path == "/popup.zip") return HttpResponse{200, "PK zip", "application/zip"};
          // Used by the iframe of /downloads: a type the view cannot show, outside the main frame.
          if (path == "/x.bin") return HttpResponse{200, std::string(64, 'x'), "application/octet-stream"};
          auto it = pages().find(path);
          // Reports and /after end here as well. The 404 does not matter to them, since the
          // request itself is what the test looks for.
          if (it == pages().end()) return HttpResponse{404, "none"};
          std::string body = it->second;
          // Puts in a port picked at run time; 6 is the length of the placeholder, and the first
          // occurrence alone is replaced.
          if (auto at = body.find("CLOSED"); at != std::string::npos) body.replace(at, 6, closed_);
          return HttpResponse{200, body, "text/html; charset=utf-8"};
        }) {}

  std::string url(const std::string& path) const { return fake_.url() + path; }
  // There is a single slot: a step set before the page has fetched the previous one replaces it.
  void step(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    step_ = s;
  }
  // The JSON text the page reported under `key`, waiting up to `secs`.
  std::optional<std::string> result(const std::string& key, int secs = 30) {
    // The first matching request wins, so a page needs a new key for each report, such as confirm1
    // and confirm2.
    const std::string prefix = "/result?" + key + "=";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    // The log is read at least once, even with a wait of zero seconds.
    do {
      for (const auto& r : fake_.requests())
        if (r.target.rfind(prefix, 0) == 0) return decode(r.target.substr(prefix.size()));
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  // Compares the whole target, so a request that carries a query is not counted under its bare
  // path.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : fake_.requests()) n += r.target == path;
    return n;
  }

 private:
  // Undoes encodeURIComponent: %22abc%22 becomes "abc" with its quotes. A plus sign is left as it
  // is, because that function writes a space as %20.
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Both digits must be present; a percent sign too near the end is copied as it is.
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  std::mutex mu_;
  std::string step_;
  const std::string closed_ = zvt::testing::FreePort();  // nothing listens there
  // Declared last, so it is built after the mutex, the step and the port that its handler reads,
  // and destroyed before them.
  HttpFake fake_;
};

// Call it inside a running test: outside one there is no current test to name.
std::string testName() {
  return std::string("orvane_gui_chatpage_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A private session and a page server for each test. A test checks the session's error first,
// prepares files in its home, and then calls open.
struct Fixture {
  explicit Fixture(GuiOptions o = {}) : s(std::move(o)) {}
  GuiSession s;
  PageServer pages;
  // Passed to the host as its second argument, so the page's memory names are resolved here.
  std::string memories() const { return s.home() + "/.kiln-gate/memories"; }
  std::string downloads() const { return s.home() + "/Downloads"; }
  // The Downloads folder the desktop names in the home's user-dirs.dirs.
  void nameDownloads(const std::string& dir) {
    // Has to come before open: GLib reads this file once, when the app first asks for a special
    // folder, and keeps the result.
    fs::create_directories(s.home() + "/.config");
    std::ofstream(s.home() + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << dir << "\"\n";
  }
  // True once the host's window can be seen; the page may still be loading, which is why some
  // pages report "ready".
  bool open(const std::string& path) {
    fs::create_directories(memories());
    return s.startApp({pages.url(path), memories()}) && s.driver().wait("frame", "Chat page host");
  }
};

// Goes through the six dialogs in the page's order. Each answer is read before the next dialog is
// handled, so a mix-up shows at the dialog that caused it.
TEST(ChatPageGui, dialogs) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  ASSERT_TRUE(f.open("/dialogs")) << f.s.appLog();
  auto& d = f.s.driver();

  ASSERT_TRUE(d.wait("dialog", "hi")) << d.tree();
  // An alert has nothing to decline, so OK is its only button.
  EXPECT_EQ(d.count("push_button", "Cancel"), 0);
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("alert"), "true");

  // The question as the message, the explanation without its line breaks below it.
  ASSERT_TRUE(d.wait("dialog", "Delete?")) << d.tree();
  EXPECT_TRUE(d.wait("label", "It goes for good.", 5)) << d.tree();
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_confirm"));
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("confirm1"), "true");
  // The same question again, to see the other answer reach the page.
  ASSERT_TRUE(d.wait("dialog", "Delete?"));
  ASSERT_TRUE(press(f.s, "Cancel"));
  EXPECT_EQ(f.pages.result("confirm2"), "false");

  // The entry holds the default text: OK as it stands answers it.
  ASSERT_TRUE(d.wait("dialog", "Name?")) << d.tree();
  const std::string tree = d.tree();
  // The entry is named after the page's question and has the focus, so the person can type at
  // once.
  EXPECT_NE(tree.find("text 'Name?' [visible,focused]"), std::string::npos) << tree;
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_prompt"));
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("prompt1"), "\"x\"");
  ASSERT_TRUE(d.wait("dialog", "Name?"));
  ASSERT_TRUE(d.set("Name?", "abc")) << d.tree();
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("prompt2"), "\"abc\"");
  ASSERT_TRUE(d.wait("dialog", "Name?"));
  ASSERT_TRUE(press(f.s, "Cancel"));
  // A cancelled prompt gives null, which differs from the empty string of an entry that was
  // cleared and accepted.
  EXPECT_EQ(f.pages.result("prompt3"), "null");
}

// A page's alert of megabytes, or of twenty thousand lines, shows its start with an
// ellipsis in a dialog that fits the screen, and the page goes on once it is closed.
TEST(ChatPageGui, huge_alert) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  ASSERT_TRUE(f.open("/huge")) << f.s.appLog();
  auto& d = f.s.driver();
  // Each box is text in the order x, y, width, height. The window's name is cut to 40 characters
  // in messages, as it may come from the page's huge text.
  auto fits = [&] {
    for (const auto& [name, box] : d.windows()) {
      std::istringstream in(box);
      int x = 0, y = 0, w = 0, h = 0;
      in >> x >> y >> w >> h;
      EXPECT_LE(w, 1600) << name.substr(0, 40);
      EXPECT_LE(h, 1000) << name.substr(0, 40);
    }
  };
  // The dialog's name is cut as well: 200 characters and an ellipsis. The wait is long because the
  // page hands over 2 << 20, that is 2097152, characters.
  const std::string wide = std::string(200, 'y') + "…";
  ASSERT_TRUE(d.wait("dialog", wide, 120)) << d.tree().substr(0, 2000) << f.s.appLog();
  {
    const std::string tree = d.tree();
    // The label shows exactly 3000 characters before its ellipsis; the next check finds no longer
    // run anywhere in the tree, so the full text is not kept in some other widget.
    EXPECT_NE(tree.find("label '" + std::string(3000, 'y') + "…'"), std::string::npos) << tree.substr(0, 2000);
    EXPECT_EQ(tree.find(std::string(3001, 'y')), std::string::npos);
  }
  fits();
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_wide"));
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("wide"), "true");
  // Here the name ends at the first line break, after "line", long before the limit on characters.
  ASSERT_TRUE(d.wait("dialog", "line…", 60)) << d.tree().substr(0, 2000);
  fits();
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_tall"));
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_EQ(f.pages.result("tall"), "true");
}

// The page's own words stay as they are while the buttons follow the app's language. The test
// stops after the first confirm and leaves the later dialogs unanswered.
TEST(ChatPageGui, dialogs_chinese) {
  Fixture f({"zh_CN.UTF-8", "zh_CN"});
  ASSERT_EQ(f.s.error(), "");
  ASSERT_TRUE(f.open("/dialogs")) << f.s.appLog();
  auto& d = f.s.driver();
  ASSERT_TRUE(d.wait("dialog", "hi")) << d.tree();
  ASSERT_TRUE(press(f.s, "好")) << d.tree();
  ASSERT_TRUE(d.wait("dialog", "Delete?"));
  EXPECT_TRUE(d.wait("label", "取消", 5)) << d.tree();
  ASSERT_TRUE(press(f.s, "确定"));
  EXPECT_EQ(f.pages.result("confirm1"), "true");
}

TEST(ChatPageGui, file_field) {
  // The file chooser goes through the desktop portal, here a stand-in that picks two files.
  Fixture f({"en_US.UTF-8", "en", {"GDK_DEBUG=portals"}});
  ASSERT_EQ(f.s.error(), "");
  // Real files, because the engine reads what the portal returns; the page then reports their
  // names in sorted order.
  const std::string a = f.s.home() + "/one.txt", b = f.s.home() + "/two.txt";
  std::ofstream(a) << "1";
  std::ofstream(b) << "2";
  Standin portal(f.s, PORTAL_STANDIN, {a, b});
  ASSERT_TRUE(portal.ready());
  ASSERT_TRUE(f.open("/upload")) << f.s.appLog();
  ASSERT_TRUE(f.pages.result("ready"));
  auto win = f.s.xWindow("Chat page host");
  ASSERT_NE(win, 0u);
  const auto windows = f.s.driver().windows();
  // The driver's list is searched for its text of position and size, from which the next lines
  // take the x and y of the window on the screen.
  auto it = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.first == "Chat page host"; });
  ASSERT_NE(it, windows.end());
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(it->second.c_str(), "%d %d", &x, &y), 2);
  // A real click, since an engine opens a file chooser for a page only after a gesture. The field
  // fills 400 by 300 pixels from the page's corner, so an offset of 150 lands in it with room for
  // a title bar.
  ASSERT_TRUE(f.s.xClick(x + 150, y + 150));
  // Shows that the field's "multiple" attribute reached the chooser.
  EXPECT_EQ(portal.line(), "OpenFile multiple=true");
  EXPECT_EQ(f.pages.result("files"), R"(["one.txt","two.txt"])") << f.s.appLog();
}

TEST(ChatPageGui, camera_refused) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  ASSERT_TRUE(f.open("/camera")) << f.s.appLog();
  // The host turns on made-up cameras, so this error means the request was refused; with no camera
  // at all the page would see a different one.
  EXPECT_EQ(f.pages.result("media"), "\"NotAllowedError\"") << f.s.appLog();
  // The host's window alone: nobody was asked.
  EXPECT_EQ(f.s.driver().windows().size(), 1u);
}

// A page that asks before it is left (after the person used it) is left without a question.
TEST(ChatPageGui, leaving_asks_nothing) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  ASSERT_TRUE(f.open("/leave")) << f.s.appLog();
  ASSERT_TRUE(f.pages.result("ready"));
  ASSERT_NE(f.s.xWindow("Chat page host"), 0u);
  const auto windows = f.s.driver().windows();
  auto it = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return w.first == "Chat page host"; });
  ASSERT_NE(it, windows.end());
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(it->second.c_str(), "%d %d", &x, &y), 2);
  // Engines ignore a page's beforeunload until the person has used the page. Without this click
  // the test would pass even if the question were shown.
  ASSERT_TRUE(f.s.xClick(x + 150, y + 150));
  ASSERT_TRUE(f.pages.result("clicked"));
  f.pages.step("leave");
  // The server has no /after page, but the request for it proves that the navigation went ahead.
  EXPECT_TRUE(waitFor([&] { return f.pages.count("/after") >= 1; })) << f.s.driver().tree();
  EXPECT_EQ(f.s.driver().windows().size(), 1u) << f.s.driver().tree();
}

// Follows one download after another in the same session, so the file manager's lines and the
// folder's contents add up; the list of names at the end covers them all.
TEST(ChatPageGui, downloads) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  f.nameDownloads(f.downloads());
  fs::create_directories(f.downloads());
  std::ofstream(f.downloads() + "/report.zip") << "old";
  // A link whose target is missing looks free to a check that follows links, and saving to it
  // would create elsewhere.zip outside the folder.
  fs::create_symlink(f.s.home() + "/elsewhere.zip", f.downloads() + "/report (1).zip");  // dangling
  Standin fm(f.s, FILEMANAGER_STANDIN);
  ASSERT_TRUE(fm.ready());
  ASSERT_TRUE(f.open("/downloads")) << f.s.appLog();
  ASSERT_TRUE(f.pages.result("ready"));

  // The page's script starts every download here, so each is asked about first.
  auto& d = f.s.driver();
  f.pages.step("zip");
  ASSERT_TRUE(d.wait("dialog", "Save “report.zip”?")) << d.tree() << f.s.appLog();
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_asked"));
  ASSERT_TRUE(press(f.s, "Save"));
  // report.zip is a file and report (1).zip is the link, so the first free name has the number 2.
  const std::string saved = f.downloads() + "/report (2).zip";
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(saved)) << f.s.appLog();
  EXPECT_EQ(zvt::base::read_file(saved).value_or(""), "PK zip");
  EXPECT_EQ(zvt::base::read_file(f.downloads() + "/report.zip").value_or(""), "old");
  // Nothing was written through the link.
  EXPECT_FALSE(fs::exists(f.s.home() + "/elsewhere.zip"));

  // The engine keeps only the last part of a download attribute ("b:c.txt"); the colon
  // still becomes "_" here.
  f.pages.step("data");
  ASSERT_TRUE(d.wait("dialog", "Save “b_c.txt”?")) << d.tree() << f.s.appLog();
  ASSERT_TRUE(press(f.s, "Save"));
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(f.downloads() + "/b_c.txt")) << f.s.appLog();
  EXPECT_EQ(zvt::base::read_file(f.downloads() + "/b_c.txt").value_or(""), "hello");

  // Goes through the host's message handler, which calls download without a gesture, so this one
  // is asked about too.
  f.pages.step("popup");
  ASSERT_TRUE(d.wait("dialog", "Save “popup.zip”?")) << d.tree() << f.s.appLog();
  ASSERT_TRUE(press(f.s, "Save"));
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(f.downloads() + "/popup.zip")) << f.s.appLog();

  // A script's loop of downloads meets one question; the rest are refused while it is open,
  // and declining it saves and shows nothing.
  f.pages.step("burst");
  ASSERT_TRUE(f.pages.result("burst"));
  // Matches the start of the title, because which of the twenty downloads is asked about is not
  // fixed.
  ASSERT_TRUE(waitFor([&] { return d.tree().find("dialog 'Save “burst") != std::string::npos; }, 20)) << d.tree();
  std::this_thread::sleep_for(2s);  // time for the other nineteen to arrive
  {
    const std::string tree = d.tree();
    size_t asked = 0;
    // Counts the open questions by searching on from just past each hit.
    for (size_t at = tree.find("dialog 'Save “burst"); at != std::string::npos; at = tree.find("dialog 'Save “burst", at + 1))
      ++asked;
    EXPECT_EQ(asked, 1u) << tree;
  }
  ASSERT_TRUE(press(f.s, "Don't Save"));
  EXPECT_TRUE(waitFor([&] { return d.tree().find("dialog 'Save “burst") == std::string::npos; }, 10)) << d.tree();
  // Three seconds is well beyond the 700 ms for which finished files are gathered, so silence
  // means that nothing was shown.
  EXPECT_EQ(fm.line(3s), std::nullopt);

  // A failed download (nothing listens at its port) says so once, with the engine's reason,
  // and is not shown.
  f.pages.step("refused");
  ASSERT_TRUE(d.wait("dialog", "Download failed")) << d.tree() << f.s.appLog();
  const std::string tree = d.tree();
  // In the tree's text the reason is the line right after the title's label. That line is cut out
  // and must hold a label that is not empty.
  const size_t title = tree.find("label 'Download failed'");
  ASSERT_NE(title, std::string::npos) << tree;
  const size_t next = tree.find('\n', title) + 1;
  const std::string reason = tree.substr(next, tree.find('\n', next) - next);
  EXPECT_NE(reason.find("label '"), std::string::npos) << tree;
  EXPECT_EQ(reason.find("label ''"), std::string::npos) << tree;
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_failed"));
  ASSERT_TRUE(press(f.s, "OK"));
  EXPECT_TRUE(waitFor([&] { return d.count("dialog", "Download failed") == 0; }, 10));
  EXPECT_EQ(fm.line(3s), std::nullopt);

  // The iframe's file was fetched and dropped.
  EXPECT_GE(f.pages.count("/x.bin"), 1);
  // No file of the burst is here, nor gone.zip or x.bin; report (1).zip is still the link made
  // above.
  EXPECT_EQ(names(f.downloads()),
            (std::vector<std::string>{"b_c.txt", "popup.zip", "report (1).zip", "report (2).zip", "report.zip"}));
  EXPECT_EQ(f.s.driver().windows().size(), 1u);
}

// The desktop names a folder that does not exist and the home has no Downloads either, so both
// candidates fail and the download is cancelled.
TEST(ChatPageGui, no_downloads_folder) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  f.nameDownloads(f.s.home() + "/Gone");
  Standin fm(f.s, FILEMANAGER_STANDIN);
  ASSERT_TRUE(fm.ready());
  ASSERT_TRUE(f.open("/downloads")) << f.s.appLog();
  ASSERT_TRUE(f.pages.result("ready"));
  f.pages.step("zip");
  // Waits until the server has seen the request; otherwise the silence checked next could just
  // mean that the download had not begun.
  ASSERT_TRUE(waitFor([&] { return f.pages.count("/report.zip") >= 1; }));
  EXPECT_EQ(fm.line(3s), std::nullopt);
  // The app's own cancel must not look like a failure to the person.
  EXPECT_EQ(f.s.driver().count("dialog", "Download failed"), 0);
  EXPECT_EQ(f.s.driver().windows().size(), 1u);
  // Neither folder was created to make room for the file.
  EXPECT_FALSE(fs::exists(f.s.home() + "/Gone"));
  EXPECT_FALSE(fs::exists(f.downloads()));
}

// Covers names that must lead nowhere, then the reveal, then each entry of the share popover. The
// viewer, its desktop entry and the lists are written before the app starts, so that it finds
// them.
TEST(ChatPageGui, memory_files) {
  Fixture f;
  ASSERT_EQ(f.s.error(), "");
  fs::create_directories(f.memories());
  const std::string notes = f.memories() + "/notes.jsonl";
  std::ofstream(notes) << "{}\n";
  std::ofstream(f.s.home() + "/outside.jsonl") << "{}\n";
  // Names the page will try: a link to a real memory, and below it a folder with a memory's
  // ending.
  fs::create_symlink(notes, f.memories() + "/l.jsonl");
  fs::create_directory(f.memories() + "/folder.jsonl");
  // The desktop's app for plain text (the type of a .jsonl file) records what it opens.
  const std::string opened = f.s.home() + "/opened", viewer = f.s.home() + "/viewer.sh";
  // The viewer appends its first argument to a file, one line per launch, so both the path and the
  // number of launches can be checked.
  std::ofstream(viewer) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  fs::permissions(viewer, fs::perms::owner_all);
  fs::create_directories(f.s.home() + "/.local/share/applications");
  std::ofstream(f.s.home() + "/.local/share/applications/test-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Viewer\nExec=" << viewer << " %f\nMimeType=text/plain;\n";
  // The folder's index, as the desktop's tools write it; the type's apps are read from it.
  std::ofstream(f.s.home() + "/.local/share/applications/mimeinfo.cache")
      << "[MIME Cache]\ntext/plain=test-viewer.desktop;\n";
  fs::create_directories(f.s.home() + "/.config");
  std::ofstream(f.s.home() + "/.config/mimeapps.list") << "[Default Applications]\ntext/plain=test-viewer.desktop\n";
  Standin fm(f.s, FILEMANAGER_STANDIN);
  ASSERT_TRUE(fm.ready());
  ASSERT_TRUE(f.open("/memory")) << f.s.appLog();
  ASSERT_TRUE(f.pages.result("ready"));

  f.pages.step("bad");
  // Six names were posted: one that climbs out, a hidden one, an empty one, the link, the folder
  // and an absent one. None may reach the file manager.
  EXPECT_EQ(fm.line(3s), std::nullopt);
  f.pages.step("reveal");
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(notes));

  f.pages.step("share");
  auto& d = f.s.driver();
  ASSERT_TRUE(d.wait("push_button", "Copy")) << d.tree();
  EXPECT_TRUE(d.wait("push_button", "Open With…", 5));
  EXPECT_TRUE(d.wait("push_button", "Show in Folder", 5));
  // The popover points at the element (600, 300, 80, 30): it opens just below it, around its
  // middle.
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_share"));
  std::vector<std::array<int, 4>> boxes;
  // The boxes are stored inside the condition, so the last ones seen are still there for the
  // checks below.
  EXPECT_TRUE(waitFor([&] { return (boxes = popupBoxes(f.s)).size() == 1; })) << boxes.size();
  auto win = f.s.xWindow("Chat page host");
  // With --shell the tool prints lines such as X=100 and Y=50; the code below reads the number two
  // characters after the start of each.
  std::string origin = run(f.s, {"/usr/bin/xdotool", "getwindowgeometry", "--shell", std::to_string(win)});
  int wx = 0, wy = 0;
  if (auto p = origin.find("X="); p != std::string::npos) wx = std::atoi(origin.c_str() + p + 2);
  if (auto p = origin.find("Y="); p != std::string::npos) wy = std::atoi(origin.c_str() + p + 2);
  if (boxes.size() == 1) {
    const auto& b = boxes[0];
    // Screen positions become positions in the window. For a popover at x 580, y 335 and 120 wide
    // in a window at 0, 0, the middle is 640, within the element's 600 to 680, and the top is 335,
    // near its lower edge at 330.
    const int mid = b[0] + b[2] / 2 - wx, top = b[1] - wy;
    EXPECT_GT(mid, 600) << origin;
    EXPECT_LT(mid, 680);
    EXPECT_GE(top, 310);
    EXPECT_LT(top, 360);
  }

  ASSERT_TRUE(d.click("Copy"));
  std::string clip;
  // Reads the clipboard anew on each try, because the copy arrives some time after the click. A
  // try ends after 5 seconds, so an owner that does not answer cannot hang the test.
  EXPECT_TRUE(waitFor([&] {
    zvt::base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"};
    // The session's environment leads xclip to the private display instead of the one the test was
    // started from.
    invocation.env = f.s.environ();
    auto [ctx, cancel] = zvt::base::Context::Background().with_timeout(5s);
    auto r = zvt::base::run_process(ctx, invocation);
    cancel();
    clip = r ? r->out : "";
    return clip.find(uriOf(notes)) != std::string::npos;
  })) << clip;

  // Asked again only once the last one has closed: a share that comes while it is still closing
  // on a loaded machine would be shown and then closed with it.
  EXPECT_TRUE(countIs(d, "push_button", "Show in Folder", 0));
  f.pages.step("share");
  ASSERT_TRUE(d.wait("push_button", "Show in Folder"));
  ASSERT_TRUE(d.click("Show in Folder"));
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(notes));

  // Open With…: the chooser offers the apps for the file's type, the default one chosen.
  EXPECT_TRUE(countIs(d, "push_button", "Open With…", 0));
  f.pages.step("share");
  ASSERT_TRUE(d.wait("push_button", "Open With…"));
  ASSERT_TRUE(d.click("Open With…"));
  // The chooser's own button tells that it is up; it gets a longer wait because the dialog has to
  // look up the apps first.
  ASSERT_TRUE(d.wait("label", "Select", 20)) << d.tree();
  (void)f.s.screenshot(GuiSession::shotPath(testName() + "_open_with"));
  ASSERT_TRUE(press(f.s, "Select"));
  // The path and a single line break: the chosen app was started once, with this file.
  EXPECT_TRUE(waitFor([&] { return zvt::base::read_file(opened).value_or("") == notes + "\n"; }))
      << zvt::base::read_file(opened).value_or("(none)");
}

}  // namespace
}  // namespace orvane
