// The AI platforms of the "AI & Usage" pane as a person uses them: the real orvane against the
// real zvt, whose connection test reaches a loopback stand-in for the Messages API; read,
// typed into and clicked through the accessibility tree.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/core/aiconfig/records.hpp"
#include "app/core/ctlclient.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/appgui/guisession.hpp"
#include "testing/appgui/realzvt.hpp"
#include "testing/fakeapi/fake_api.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane {
namespace {

namespace base = zvt::base;
using namespace std::chrono_literals;
using orvane::testing::countIs;
using orvane::testing::Driver;
using orvane::testing::GuiOptions;
using orvane::testing::GuiSession;
using orvane::testing::press;

// The engine the platforms run on only has to be there.
const char* kClaude = "#!/bin/sh\necho '{\"loggedIn\":false}'\nexit 1\n";

std::string testName() { return std::string("orvane_gui_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class Server : public orvane::testing::RealZvt {
 public:
  explicit Server(const zvt::testing::TempHome& home)
      : RealZvt(home, {{"claude", kClaude}}, {"ANTHROPIC_", "CLAUDE"}) {}

  CtlFrame providers() const { return call("listProviders", "providers").value_or(CtlFrame{}); }
  std::string providersFile() const { return base::read_file(home().state_dir() + "/providers.json").value_or(""); }
};

// Whether the control takes input, once it has settled to `want`.
bool sensitiveIs(Driver& d, const std::string& name, bool want, int tries = 50) {
  for (int i = 0; i < tries; ++i) {
    if (d.sensitive(name) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The tree's first text matching `re`, waited for.
std::optional<std::string> waitMatch(Driver& d, const std::regex& re, int tries = 100) {
  for (int i = 0; i < tries; ++i) {
    std::smatch m;
    const std::string tree = d.tree();
    if (std::regex_search(tree, m, re)) return m.str(0);
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// Whether the tree shows a node of the role and name checked; nothing when there is none.
std::optional<bool> checked(Driver& d, const std::string& role, const std::string& name) {
  const std::string quoted = name.find('\'') == std::string::npos ? "'" + name + "'" : "\"" + name + "\"";
  std::istringstream lines(d.tree());
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(role + " " + quoted);
    if (at == std::string::npos) continue;
    return line.find("checked", at) != std::string::npos;
  }
  return std::nullopt;
}

const char* kDirect = "Direct (bypass the computer's proxy)";

// The pane open, the main window tall enough that the platforms show below the accounts.
void openPane(GuiSession& s, bool zh) {
  auto& d = s.driver();
  ASSERT_TRUE(s.openMain()) << s.appLog();
  ASSERT_TRUE(d.wait("frame", zh ? "电脑端管理" : "Orvane Service")) << s.appLog();
  const unsigned long win = s.xMainWindow();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(s.xResize(win, 1100, 995));
  ASSERT_TRUE(d.click(zh ? "AI 与额度" : "AI & Usage"));
}

// A custom platform on the stand-in API: typed, tested, added, edited, kept through an
// unreachable server and removed.
TEST(ProvidersGui, custom_platform) {
  zvt::testing::FakeMessagesAPI api;
  GuiSession s(GuiOptions{.lang = "en_US.UTF-8", .language = "en", .env = {}});
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s, false);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(d.wait("label", "No AI platforms yet.", 60)) << d.tree();
  ASSERT_TRUE(press(d, "push_button", "Add AI platform")) << d.tree();

  // The picker: the server's presets by region, in its order.
  ASSERT_TRUE(d.wait("label", "Add AI Platform")) << d.tree();
  const CtlFrame listed = server.providers();
  ASSERT_TRUE(listed.providerPresets);
  int china = 0;
  for (const auto& p : *listed.providerPresets) {
    if (p.region == "cn" && p.id != "custom") {
      ++china;
      EXPECT_EQ(d.count("push_button", p.nameEn.value_or(p.id)), 1) << p.id;
    }
  }
  EXPECT_EQ(china, 8);
  for (const char* group : {"China", "International", "Custom"}) EXPECT_TRUE(d.wait("label", group, 5)) << group;
  EXPECT_EQ(d.count("push_button", "OpenRouter"), 1) << d.tree();
  {
    // China's rows stand in the server's order, above OpenRouter.
    const std::string tree = d.tree();
    size_t at = 0;
    for (const auto& p : *listed.providerPresets) {
      const size_t next = tree.find("push_button '" + p.nameEn.value_or(p.id) + "'", at);
      EXPECT_NE(next, std::string::npos) << p.id;
      if (next != std::string::npos) at = next;
    }
  }
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_picker")));
  ASSERT_TRUE(press(d, "push_button", "Custom"));

  // The form for it, with no way back to the picker.
  ASSERT_TRUE(d.wait("label", "Endpoint (Anthropic-compatible)")) << d.tree();
  EXPECT_TRUE(countIs(d, "label", "Add AI Platform", 0));
  EXPECT_GT(d.count("label", "Custom"), 0);
  EXPECT_EQ(checked(d, "check_box", kDirect), false) << d.tree();
  ASSERT_TRUE(d.set("Paste API Key", " sk-test-0123456789 ")) << d.tree();
  ASSERT_TRUE(d.set("https://…", "https://ab"));
  EXPECT_TRUE(sensitiveIs(d, "Add", false));
  EXPECT_TRUE(sensitiveIs(d, "Test connection", false));
  EXPECT_TRUE(d.wait("label", "Must start with https://", 5)) << d.tree();
  ASSERT_TRUE(d.set("https://…", "https://abc"));
  EXPECT_TRUE(sensitiveIs(d, "Add", true));
  EXPECT_TRUE(sensitiveIs(d, "Test connection", true));
  EXPECT_TRUE(countIs(d, "label", "Must start with https://", 0));
  ASSERT_TRUE(d.set("https://…", api.url()));
  EXPECT_TRUE(sensitiveIs(d, "Add", true));
  ASSERT_TRUE(d.set("Paste API Key", ""));
  EXPECT_TRUE(sensitiveIs(d, "Add", false));
  EXPECT_TRUE(sensitiveIs(d, "Test connection", false));
  ASSERT_TRUE(d.set("Paste API Key", " sk-test-0123456789 "));
  ASSERT_TRUE(d.set("Model id (e.g. kimi-k2)", "fake-model"));
  // The key is in no name, description or title the tree shows, nor in any text another
  // client on the accessibility bus can read, while it is typed.
  EXPECT_EQ(d.tree().find("0123456789"), std::string::npos);
  {
    const std::string texts = d.texts();
    EXPECT_NE(texts.find("password_text"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("0123456789"), std::string::npos) << texts;
  }

  // The test with the values as typed: the key trimmed, as a bearer.
  ASSERT_TRUE(sensitiveIs(d, "Test connection", true));
  ASSERT_TRUE(press(d, "push_button", "Test connection"));
  auto ok = waitMatch(d, std::regex("Connected( · [1-9][0-9]*ms)? · fake-model"));
  ASSERT_TRUE(ok) << d.tree() << server.log();
  auto seen = api.messageRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test-0123456789");
  EXPECT_EQ(seen[0].headers.count("x-api-key"), 0u);

  api.refuseWith(401, "invalid x-api-key");
  ASSERT_TRUE(sensitiveIs(d, "Test connection", true));
  ASSERT_TRUE(press(d, "push_button", "Test connection"));
  EXPECT_TRUE(d.wait("label", "Failed: invalid x-api-key")) << d.tree();
  api.refuseWith(0, "");
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_form")));

  // Added: the sheet closes, the row is the server's.
  ASSERT_TRUE(sensitiveIs(d, "Add", true));
  ASSERT_TRUE(press(d, "push_button", "Add"));
  ASSERT_TRUE(countIs(d, "label", "Endpoint (Anthropic-compatible)", 0)) << d.tree();
  ASSERT_TRUE(d.wait("push_button", "127.0.0.1")) << d.tree();
  EXPECT_TRUE(d.wait("label", "Key ••••6789"));
  EXPECT_TRUE(countIs(d, "label", "No AI platforms yet.", 0));
  EXPECT_NE(server.providersFile().find("127.0.0.1"), std::string::npos);
  const CtlFrame after = server.providers();
  ASSERT_TRUE(after.providers && after.providers->size() == 1u);
  EXPECT_FALSE(after.providers->at(0).direct.value_or(false));  // the custom preset starts off
  EXPECT_EQ(after.providers->at(0).model, "fake-model");

  // Edited: the saved key's hint only, no header picker.
  ASSERT_TRUE(press(d, "push_button", "127.0.0.1"));
  ASSERT_TRUE(d.wait("label", "Saved key")) << d.tree();
  EXPECT_TRUE(d.wait("label", "••••6789"));
  EXPECT_TRUE(d.wait("password_text", "Leave blank = keep key", 5) || d.wait("text", "Leave blank = keep key", 5)) << d.tree();
  EXPECT_EQ(checked(d, "check_box", kDirect), false);  // the row leaves `direct` out when off
  EXPECT_EQ(d.count("combo_box", "Auth header"), 0);
  EXPECT_EQ(d.count("label", "Auth header"), 0);
  // The saved platform tested as saved: only its id goes.
  ASSERT_TRUE(sensitiveIs(d, "Test connection", true));
  ASSERT_TRUE(press(d, "push_button", "Test connection"));
  EXPECT_TRUE(waitMatch(d, std::regex("Connected( · [1-9][0-9]*ms)? · fake-model"))) << d.tree();
  seen = api.messageRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].headers["authorization"], "Bearer sk-test-0123456789");

  // The server gone: Save keeps the form; the pane says why.
  server.stop();
  ASSERT_TRUE(press(d, "push_button", "Save"));
  EXPECT_TRUE(d.wait("label", "Can't reach the service — try again", 30)) << d.tree();
  EXPECT_GT(d.count("label", "Saved key"), 0);

  // Back: removed after the question.
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(press(d, "push_button", "Remove this platform"));
  ASSERT_TRUE(d.wait("label", "Remove this AI platform?", 10)) << d.tree();
  EXPECT_TRUE(d.wait("label", "Windows using it fall back to the default engine.", 5));
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_remove")));
  ASSERT_TRUE(press(d, "push_button", "Remove"));
  EXPECT_TRUE(countIs(d, "push_button", "127.0.0.1", 0, 200)) << d.tree();
  EXPECT_TRUE(countIs(d, "label", "Saved key", 0));
  EXPECT_TRUE(d.wait("label", "No AI platforms yet.", 10));
  const CtlFrame gone = server.providers();
  EXPECT_TRUE(!gone.providers || gone.providers->empty());
  EXPECT_EQ(s.appLog().find("0123456789"), std::string::npos);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

// A preset added without a name is named by the server in the app's language; a China preset
// starts direct.
void namedByTheServer(bool zh) {
  GuiSession s(zh ? GuiOptions{.lang = "zh_CN.UTF-8", .language = "zh_CN:en", .env = {}} : GuiOptions{});
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s, zh);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string name = zh ? "智谱 GLM" : "Zhipu GLM";
  ASSERT_TRUE(press(d, "push_button", zh ? "添加 AI 平台" : "Add AI platform")) << d.tree();
  ASSERT_TRUE(d.wait("push_button", name)) << d.tree();
  ASSERT_TRUE(press(d, "push_button", name));
  ASSERT_TRUE(d.wait("label", zh ? "去获取 Key" : "Get an API key") || d.wait("push_button", zh ? "去获取 Key" : "Get an API key"))
      << d.tree();
  EXPECT_EQ(checked(d, "check_box", zh ? "直连(不走电脑上设置的代理)" : kDirect), true) << d.tree();
  ASSERT_TRUE(d.set(zh ? "粘贴 API Key" : "Paste API Key", "sk-zhipu-00001111"));
  ASSERT_TRUE(sensitiveIs(d, zh ? "添加" : "Add", true));
  ASSERT_TRUE(press(d, "push_button", zh ? "添加" : "Add"));
  ASSERT_TRUE(d.wait("push_button", name, 30)) << d.tree();
  EXPECT_TRUE(d.wait("label", "Key ••••1111"));
  const CtlFrame listed = server.providers();
  ASSERT_TRUE(listed.providers && listed.providers->size() == 1u);
  EXPECT_EQ(listed.providers->at(0).label, name);
  EXPECT_TRUE(listed.providers->at(0).direct.value_or(false));
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName())));
}

// The widest of the app's windows on screen.
int widestWindow(Driver& d) {
  int widest = 0;
  for (const auto& [name, box] : d.windows()) {
    std::istringstream in(box);
    int x = 0, y = 0, w = 0;
    if (in >> x >> y >> w) widest = std::max(widest, w);
  }
  return widest;
}

// Texts of the server as long as it keeps them (a 64-byte label, a 200-byte model id) neither
// widen the main window off the 1,600 px screen nor the platform's sheet, and the whole
// text stays readable as the row's description.
TEST(ProvidersGui, long_server_texts) {
  zvt::testing::FakeMessagesAPI api;
  GuiSession s(GuiOptions{.lang = "en_US.UTF-8", .language = "en", .env = {}});
  ASSERT_EQ(s.error(), "");
  Server server(s.tempHome());
  ASSERT_TRUE(server.start()) << server.log();
  std::string label;
  while (label.size() < 3000) label += "Wide platform name " + std::to_string(label.size()) + " ";
  label.resize(3000);
  const std::string model = "m" + std::string(199, 'w');
  CtlRequest add = CtlRequest::make("addProvider");
  CtlProviderSpec provider;
  provider.preset = "custom";
  provider.label = label;
  provider.baseUrl = api.url();
  provider.model = model;
  provider.apiKey = "sk-long-00004321";
  add.provider = provider;
  (void)CtlClient::request("call " + encode(add), server.ctl(), 10);
  const CtlFrame listed = server.providers();
  ASSERT_TRUE(listed.providers && listed.providers->size() == 1u) << server.log();
  // The server keeps a label of 64 bytes and a model id of 200.
  const std::string kept = listed.providers->at(0).label.value_or("");
  ASSERT_GE(kept.size(), 40u);
  ASSERT_EQ(listed.providers->at(0).model, model) << server.log();

  ASSERT_TRUE(s.startApp());
  auto& d = s.driver();
  openPane(s, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d.wait("label", "Key ••••4321", 60)) << d.tree();
  std::this_thread::sleep_for(1s);  // the window takes its size after the rows are in
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_pane")));
  EXPECT_GT(widestWindow(d), 0);
  EXPECT_LE(widestWindow(d), 1600) << d.windows().front().second;
  EXPECT_NE(d.tree().find("push_button '" + kept.substr(0, 40)), std::string::npos) << "the row is named by its whole title";

  ASSERT_TRUE(press(d, "push_button", kept)) << d.tree();
  ASSERT_TRUE(d.wait("label", "Saved key")) << d.tree();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(s.screenshot(GuiSession::shotPath(testName() + "_sheet")));
  for (const auto& [name, box] : d.windows()) {
    std::istringstream in(box);
    int x = 0, y = 0, w = 0;
    in >> x >> y >> w;
    EXPECT_LE(w, 1600) << name.substr(0, 60) << " " << box;
  }
}

TEST(ProvidersGui, named_by_the_server) { namedByTheServer(false); }
TEST(ProvidersGui, named_by_the_server_chinese) { namedByTheServer(true); }

}  // namespace
}  // namespace orvane
