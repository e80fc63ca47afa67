// The chat window's page dialogs, downloads and memory files in the real orvane, with the
// page served by the real zvt from a small web folder. The page takes its next step from a
// loopback recorder and reports there; a file manager stand-in on the private bus records
// what the app shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "app/core/daemonstatus.hpp"
#include "base/file.hpp"
#include "testing/appgui/chatpage_support.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/httpfake/http_fake.hpp"

namespace orvane {
namespace {

using namespace orvane::testing::chatpage;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
using zvt::testing::HttpFake;
using zvt::testing::HttpRequest;
using zvt::testing::HttpResponse;
namespace fs = std::filesystem;

// Steps come from the recorder (REC) with an open CORS answer; reports go there as beacons.
constexpr const char* kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Files test</title></head><body>
<a id=zip href="/report.zip" style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">zip</a>
<button id=b style="position:absolute;left:600px;top:300px;width:80px;height:30px">share</button>
<script>
const rec = "http://127.0.0.1:REC";
function report(k, v) { new Image().src = rec + "/r?" + k + "=" + encodeURIComponent(JSON.stringify(v)); }
const post = (m) => window.webkit.messageHandlers.orvane.postMessage(m);
const steps = {
  alert: () => { alert("hi"); report("alert", true); },
  confirm: () => report("confirm", confirm("Delete?\n\nIt goes for good.\n")),
  zip: () => zip.click(),
  frame: () => { const f = document.createElement("iframe"); f.src = "/x.bin"; document.body.appendChild(f);
                 report("frame", true); },
  bad: () => { for (const n of ["../notes", ".notes", "", "l"]) post({memory: "reveal", name: n}) },
  reveal: () => post({memory: "reveal", name: "notes"}),
  share: () => post({memory: "share", name: "notes", rect: {x: 600, y: 300, width: 80, height: 30}}),
};
async function poll() {
  try { const s = await (await fetch(rec + "/step")).text(); if (steps[s]) steps[s](); } catch (e) {}
  setTimeout(poll, 200);
}
report("ready", true); poll();
</script></body></html>
)HTML";

class Recorder {
 public:
  Recorder()
      : fake_([this](const HttpRequest& r) {
          HttpResponse out{204, ""};
          if (r.target == "/step") {
            std::lock_guard<std::mutex> l(mu_);
            out = HttpResponse{200, step_};
            step_.clear();
          }
          out.headers["Access-Control-Allow-Origin"] = "*";
          return out;
        }) {}
  std::string port() const { return std::to_string(fake_.port()); }
  void step(const std::string& s) {
    std::lock_guard<std::mutex> l(mu_);
    step_ = s;
  }
  std::optional<std::string> result(const std::string& key, int secs = 30) {
    const std::string prefix = "/r?" + key + "=";
    for (int i = 0; i < secs * 10; ++i) {
      for (const auto& r : fake_.requests())
        if (r.target.rfind(prefix, 0) == 0) return decode(r.target.substr(prefix.size()));
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

 private:
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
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
  HttpFake fake_;
};

std::string writeWeb(const std::string& dir, const std::string& rec) {
  const std::string web = dir + "/web";
  fs::create_directories(web);
  std::string page = kIndex;
  page.replace(page.find("REC"), 3, rec);
  std::ofstream(web + "/index.html") << page;
  std::ofstream(web + "/report.zip") << "PK zip";
  std::ofstream(web + "/x.bin") << std::string(64, 'x');
  return web;
}

TEST(ChatFilesGui, in_the_app) {
  zvt::testing::TempHome scratch;
  Recorder rec;
  const std::string web = writeWeb(scratch.path(), rec.port());
  GuiSession s(GuiOptions{.env = {"KG_WEB=" + web}});
  ASSERT_EQ(s.error(), "");
  const std::string downloads = s.home() + "/Downloads";
  fs::create_directories(s.home() + "/.config");
  std::ofstream(s.home() + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads << "\"\n";
  fs::create_directories(downloads);
  std::ofstream(downloads + "/report.zip") << "old";
  std::ofstream(downloads + "/report (1).zip") << "older";
  const std::string memories = s.tempHome().state_dir() + "/memories";
  fs::create_directories(memories);
  const std::string notes = memories + "/notes.jsonl";
  std::ofstream(notes) << "{}\n";
  fs::create_symlink(notes, memories + "/l.jsonl");
  Standin fm(s, FILEMANAGER_STANDIN);
  ASSERT_TRUE(fm.ready());

  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  ASSERT_TRUE(d.wait("frame", "Orvane")) << s.appLog();
  ASSERT_TRUE(rec.result("ready", 60)) << s.appLog();

  // The page's dialogs are the app's, on the chat window.
  rec.step("alert");
  ASSERT_TRUE(d.wait("dialog", "hi")) << d.tree();
  ASSERT_TRUE(press(s, "OK"));
  EXPECT_EQ(rec.result("alert"), "true");
  rec.step("confirm");
  ASSERT_TRUE(d.wait("dialog", "Delete?")) << d.tree();
  EXPECT_TRUE(d.wait("label", "It goes for good.", 5));
  ASSERT_TRUE(press(s, "Cancel"));
  EXPECT_EQ(rec.result("confirm"), "false");

  // The page's script following a link to a file: asked about first; declined, nothing is
  // saved or shown.
  rec.step("zip");
  ASSERT_TRUE(d.wait("dialog", "Save “report.zip”?")) << d.tree() << s.appLog();
  ASSERT_TRUE(press(s, "Don't Save"));
  EXPECT_TRUE(waitFor([&] { return d.count("dialog", "Save “report.zip”?") == 0; }, 10));
  EXPECT_EQ(fm.line(3s), std::nullopt);
  // The person clicking it (the link covers the page): saved beside what is there, then
  // shown, without a question.
  ASSERT_NE(s.xWindow("Orvane"), 0u);
  std::optional<std::string> box;
  for (const auto& [name, b] : d.windows())
    if (name == "Orvane") box = b;
  ASSERT_TRUE(box) << d.tree();
  int x = 0, y = 0, w = 0, h = 0;
  std::istringstream(*box) >> x >> y >> w >> h;
  ASSERT_TRUE(s.xClick(x + w / 2, y + h / 2));
  const std::string saved = downloads + "/report (2).zip";
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(saved)) << s.appLog();
  EXPECT_EQ(zvt::base::read_file(saved).value_or(""), "PK zip");
  EXPECT_EQ(d.count("dialog", "Save “report.zip”?"), 0);

  // An embedded frame's file is not saved.
  rec.step("frame");
  EXPECT_TRUE(rec.result("frame"));
  EXPECT_EQ(fm.line(4s), std::nullopt);
  EXPECT_EQ(names(downloads), (std::vector<std::string>{"report (1).zip", "report (2).zip", "report.zip"}));

  // Memory files: only a regular file of a valid name is shown.
  rec.step("bad");
  EXPECT_EQ(fm.line(3s), std::nullopt);
  rec.step("reveal");
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(notes));
  rec.step("share");
  ASSERT_TRUE(d.wait("push_button", "Show in Folder")) << d.tree();
  (void)s.screenshot(GuiSession::shotPath("orvane_gui_chat_files_in_the_app_share"));
  ASSERT_TRUE(d.click("Show in Folder"));
  EXPECT_EQ(fm.line(20s), "ShowItems " + uriOf(notes));
}

}  // namespace
}  // namespace orvane
