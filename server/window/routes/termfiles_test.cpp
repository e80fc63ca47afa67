// The terminal's route files: the five-line form, the hold mark while an account switch or a
// broken route is in the way, the strict profile, and writes that cannot go the usual way.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/executor/strict.hpp"
#include "server/window/core/testutil.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {
namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A Manager with config.json in a folder of its own, so the route files land there.
struct termHome {
  TempDir dir;
  std::unique_ptr<Manager> m;
  std::function<bool()> savedProbe = routes::strictProbe();
  explicit termHome(const std::string& proxies, bool withConfig = true) {
    installBookHooks();
    testutil::writeText(dir.file("proxies.json"), proxies, 0600);
    // config.json lives beside the store; no store, no configuration path.
    m = NewManager(nullptr, "", "", withConfig ? dir.file("windows.json") : "", base::Context::Background());
    std::lock_guard l(m->accounts.mu);
    m->accounts.instancesList = {{.ID = "claude"}, {.ID = "claude-2", .AccountDir = dir.file("acc2")},
                                 {.ID = "codex", .Kind = "codex"}};
    routes::syncAccountKindsLocked(*m);
  }
  ~termHome() {
    routes::strictProbe() = savedProbe;
    routes::lookAroundHook() = nullptr;
  }
  void current(const std::string& id) {
    {
      std::lock_guard l(m->accounts.mu);
      m->accounts.current = id;
    }
    routes::writeCurrentAccountDirFile(*m);
  }
  std::string at(const std::string& n) const { return dir.file(n); }
  std::string net() const { return readAll(at("current-account-net")); }
};

const char* kBook = R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)"
                    R"("default":{"mode":"off"},"accounts":{"claude-2":{"mode":"proxy","proxyId":"pa"}}})";

TEST(TerminalRouteFiles, FollowTheCurrentAccount) {
  termHome h(kBook);
  h.current("claude-2");
  EXPECT_EQ(readAll(h.at("current-account-dir")), h.at("acc2"));
  EXPECT_EQ(modeOf(h.at("current-account-dir")), 0644u);
  auto lines = linesOf(h.net());
  ASSERT_EQ(lines.size(), 5u) << h.net();
  EXPECT_TRUE(lines[0].starts_with("http://zvt:")) << "the account relay with its login";
  EXPECT_EQ(lines[1], h.at("current-account-net.json"));
  EXPECT_EQ(lines[2], "") << "not strict";
  EXPECT_EQ(lines[3], h.at("net-env/claude-2.sh"));
  EXPECT_EQ(modeOf(h.at("current-account-net")), 0600u);
  EXPECT_EQ(modeOf(h.at("current-account-net.json")), 0600u);
  EXPECT_NE(readAll(h.at("current-account-net.json")).find(lines[0]), std::string::npos);

  // Back to the main account (route "off"): the switch holds the old route first. With the
  // folder file blocked the switch stops right there, leaving the hold mark.
  fs::remove(h.at("current-account-dir"));
  fs::create_directories(h.at("current-account-dir/blocked"));
  h.current("claude");
  EXPECT_EQ(h.net(), "hold\n");
  EXPECT_TRUE(fs::exists(h.at("current-account-dir/blocked"))) << "the folder file was not switched";
  fs::remove_all(h.at("current-account-dir"));
  h.current("claude");
  EXPECT_EQ(readAll(h.at("current-account-dir")), "");
  for (const char* f : {"current-account-net", "current-account-net.json", "current-account-net.sb"})
    EXPECT_FALSE(fs::exists(h.at(f))) << f;

  // Nothing to hold: no net file and an "off" route. A Codex account keeps the main one.
  h.current("codex");
  EXPECT_FALSE(fs::exists(h.at("current-account-net")));
  EXPECT_EQ(readAll(h.at("current-account-dir")), "");
}

TEST(TerminalRouteFiles, BrokenAndStrictRoutes) {
  {
    termHome h(R"({"version":1,"proxies":[],"default":{"mode":"proxy","proxyId":"gone"}})");
    testutil::writeText(h.at("current-account-net.json"), "{}", 0600);
    h.current("claude");
    EXPECT_EQ(h.net(), "hold\n");
    EXPECT_FALSE(fs::exists(h.at("current-account-net.json")));
  }
  termHome h(R"({"version":1,"proxies":[{"id":"pa","scheme":"http","host":"127.0.0.1","port":9}],)"
             R"("default":{"mode":"proxy","proxyId":"pa"},"strict":{"claude":true}})");
  routes::strictProbe() = [] { return true; };
  routes::lookAroundHook() = [] { return base::Result<routes::portSurvey>(routes::portSurvey{{3001}, {}}); };
  h.current("claude");
  auto lines = linesOf(h.net());
  ASSERT_EQ(lines.size(), 5u) << h.net();
  EXPECT_EQ(lines[2], h.at("current-account-net.sb"));
  EXPECT_EQ(modeOf(h.at("current-account-net.sb")), 0600u);
  auto rules = executor::ParseStrictProfile(readAll(h.at("current-account-net.sb")));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->ports.front(), std::stoi(lines[0].substr(lines[0].rfind(':') + 1))) << "the relay first";
  EXPECT_EQ(std::count(rules->ports.begin(), rules->ports.end(), 3001), 0);

  // The survey cannot be made: the strict route is refused, so the terminal holds.
  routes::lookAroundHook() = [] {
    return base::Result<routes::portSurvey>(base::Fail(base::Error("cannot list the listening ports")));
  };
  routes::writeCurrentAccountNetFile(*h.m);
  EXPECT_EQ(h.net(), "hold\n");
  EXPECT_FALSE(fs::exists(h.at("current-account-net.sb")));

  // Strict off: five lines again, no profile.
  routes::strictProbe() = [] { return false; };
  {
    auto& b = proxyBookOf(*h.m);
    base::MutexLock l(b.mu);
    b.data.strict.clear();
  }
  routes::writeCurrentAccountNetFile(*h.m);
  lines = linesOf(h.net());
  ASSERT_EQ(lines.size(), 5u) << h.net();
  EXPECT_EQ(lines[2], "");
  EXPECT_FALSE(fs::exists(h.at("current-account-net.sb")));
}

TEST(TerminalRouteFiles, WritesThatCannotGoTheUsualWay) {
  TempDir d;
  const std::string net = d.file("current-account-net");
  testutil::writeText(net, "http://old-route\n\n\n\n\n", 0600);
  // The atomic write cannot make its temporary file: the file is held in place, and only a
  // hold counts as written.
  fs::create_directories(net + ".tmp");
  EXPECT_FALSE(routes::writeNetLine(net, "direct\n"));
  EXPECT_EQ(readAll(net), "hold\n");
  EXPECT_TRUE(routes::writeNetLine(net, "hold\n"));
  fs::remove(net + ".tmp");

  // Never through a link: holding in place refuses one, and the atomic write replaces the
  // link itself, leaving its target alone.
  const std::string target = d.file("elsewhere");
  testutil::writeText(target, "keep", 0644);
  fs::remove(net);
  fs::create_symlink(target, net);
  EXPECT_FALSE(routes::holdInPlace(net));
  EXPECT_TRUE(routes::writeNetLine(net, "direct\n"));
  EXPECT_EQ(readAll(target), "keep");
  EXPECT_FALSE(fs::is_symlink(net));
  EXPECT_EQ(readAll(net), "direct\n");
  // A missing file is created 0600.
  const std::string fresh = d.file("fresh");
  EXPECT_TRUE(routes::holdInPlace(fresh));
  EXPECT_EQ(modeOf(fresh), 0600u);

  // Without a configuration path nothing is written.
  termHome none(kBook, false);
  none.current("claude-2");
  EXPECT_FALSE(fs::exists(none.at("current-account-dir")));
  EXPECT_FALSE(fs::exists(none.at("current-account-net")));
}

}  // namespace
}  // namespace zvt::window
