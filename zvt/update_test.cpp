#include "zvt/update.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/tar_testutil.hpp"
#include "server/window/core/testutil.hpp"
#include "testing/httpfake/http_fake.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::cli {
namespace {

namespace fs = std::filesystem;
using testing::HttpFake;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::RunZvt;
using testing::TempHome;

void writeExec(const std::string& path, const std::string& text, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string sha256(std::string_view s, const EVP_MD* md = EVP_sha256()) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string hex(std::string_view b) {
  std::string h;
  for (unsigned char c : b) h += fmt::format("{:02x}", c);
  return h;
}

// `exe update` (an installed copy, not the build's) in ZvtEnviron's environment plus `env`.
testing::ZvtRun runUpdate(const std::string& exe, const TempHome& home, const std::vector<std::string>& env) {
  base::ProcessSpec plan;
  plan.argv = {exe, "update"};
  plan.env = testing::ZvtEnviron(home, env);
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Pipe;
  plan.err = base::Stdio::Pipe;
  auto r = base::run_process(base::Context::Background(), plan);
  testing::ZvtRun z;
  if (r) z = {r->out, r->err, r->status.code};
  return z;
}

TEST(Update, AppManagedRefuses) {
  TempHome home;
  auto r = RunZvt(home, {"update"}, {"ZVT_APP_MANAGED=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bundled inside the Orvane desktop app"), std::string::npos) << r.err;
}

// The install script: it leaves a marker file when it runs.
struct Installer {
  TempHome home;
  std::string marker = home.path() + "/ran";
  std::string script = "#!/bin/sh\ntouch '" + marker + "'\n";
  HttpFake service{[this](const HttpRequest& r) {
    if (r.target != "/install") return HttpResponse{404, ""};
    return HttpResponse{200, script};
  }};
  testing::ZvtRun run(std::vector<std::string> env) {
    env.push_back("ZVT_BASE=" + service.url() + "/");
    return RunZvt(home, {"update"}, env);
  }
  bool ran() const { return ::access(marker.c_str(), F_OK) == 0; }
};

TEST(Update, InstallerRunsOnlyAVerifiedScript) {
  {
    Installer x;
    auto r = x.run({"ZVT_INSTALLER_SHA256=" + hex(sha256("something else"))});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("update: install script failed: its SHA-256 is " + hex(sha256(x.script))),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(x.ran());
  }
  {
    Installer x;
    auto r = x.run({"ZVT_UPDATE_UNATTENDED=1"});
    EXPECT_EQ(r.code, 1) << "no digest, nobody at hand";
    EXPECT_NE(r.err.find("no SHA-256 is configured"), std::string::npos) << r.err;
    EXPECT_FALSE(x.ran());
    EXPECT_TRUE(x.service.requests().empty());
  }
  {
    Installer x;
    auto r = x.run({"ZVT_INSTALLER_SHA256=" + hex(sha256(x.script))});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(x.ran());
    EXPECT_NE(r.out.find("→ Re-running the install script to upgrade (" + x.service.url() + "/install)…"),
              std::string::npos)
        << r.out;
  }
  {
    Installer x;
    auto r = x.run({});
    EXPECT_EQ(r.code, 0) << "a person may run it without a digest";
    EXPECT_NE(r.out.find("No SHA-256 is configured for the install script"), std::string::npos) << r.out;
    EXPECT_TRUE(x.ran());
  }
  {
    TempHome home;
    auto r = RunZvt(home, {"update"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no installer address is configured"), std::string::npos) << r.err;
    r = RunZvt(home, {"update"}, {"ZVT_BASE=http://10.1.2.3"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("only an https address is accepted"), std::string::npos) << r.err;
  }
}

TEST(Update, OneAtATime) {
  TempHome home;
  fs::create_directories(home.state_dir());
  int fd = ::open((home.state_dir() + "/update.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = RunZvt(home, {"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another update is already running"), std::string::npos) << r.err;
  ::close(fd);
}

// npm itself against a loopback registry: the registry's latest is pinned, and a tarball
// whose bytes differ from the recorded integrity is refused by npm.
TEST(Update, NpmInstallsThePinnedVersionAndChecksItsIntegrity) {
  auto npm = base::look_path("npm");
  if (!npm) GTEST_SKIP() << "npm is not installed";
  TempHome home;
  const std::string tarball = "these are not the bytes the registry recorded";
  const std::string integrity = "sha512-" + [] {
    std::string raw = sha256("the real tarball", EVP_sha512());
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
    out.resize(size_t(n));
    return out;
  }();
  HttpFake* self = nullptr;
  HttpFake registry([&](const HttpRequest& r) -> HttpResponse {
    const std::string base = self->url();
    auto version = [&](const std::string& v) {
      return fmt::format(R"("{0}":{{"name":"quorrel-cli","version":"{0}","dist":{{"tarball":"{1}/quorrel-cli/-/quorrel-cli-{0}.tgz","integrity":"{2}"}}}})",
                         v, base, integrity);
    };
    if (r.target == "/quorrel-cli/latest") return {200, R"({"name":"quorrel-cli","version":"3.1.0"})", "application/json"};
    if (r.target == "/quorrel-cli")
      return {200,
              fmt::format(R"({{"name":"quorrel-cli","dist-tags":{{"latest":"9.9.9"}},"versions":{{{},{}}}}})",
                          version("3.1.0"), version("9.9.9")),
              "application/json"};
    if (r.target.ends_with(".tgz")) return {200, tarball, "application/octet-stream"};
    return {404, "{}"};
  });
  self = &registry;
  // The installed program lives in a global npm folder.
  const std::string prefix = home.path() + "/prefix";
  const std::string exe = prefix + "/lib/node_modules/quorrel-cli/bin/zvt";
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file(testing::ZvtBinary(), exe);
  // sudo, when tried, fails at once instead of asking.
  writeExec(home.path() + "/bin/sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
  base::ProcessSpec plan;
  plan.argv = {exe, "update"};
  plan.env = testing::ZvtEnviron(home, {"PATH=" + home.path() + "/bin:" + fs::path(*npm).parent_path().string() +
                                            ":/usr/bin:/bin",
                                        "npm_config_registry=" + registry.url() + "/", "npm_config_prefix=" + prefix,
                                        "npm_config_update_notifier=false", "npm_config_fetch_retries=0",
                                        "npm_config_fetch_retry_mintimeout=100", "npm_config_fetch_retry_maxtimeout=200",
                                        "ZVT_SYSTEMD_ROOT=" + home.path()});
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Pipe;
  plan.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::minutes(3));
  auto r = base::run_process(ctx, plan);
  cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 1) << r->out << r->err;
  EXPECT_NE(r->out.find("→ Installing quorrel-cli@3.1.0"), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("update: npm upgrade failed."), std::string::npos) << r->err;
  bool asked_pinned = false, asked_latest_tag = false;
  for (const auto& q : registry.requests()) {
    asked_pinned |= q.target == "/quorrel-cli/-/quorrel-cli-3.1.0.tgz";
    asked_latest_tag |= q.target == "/quorrel-cli/-/quorrel-cli-9.9.9.tgz";
  }
  EXPECT_TRUE(asked_pinned);
  EXPECT_FALSE(asked_latest_tag);
  EXPECT_TRUE(fs::exists(exe)) << "the installed program is untouched";
  EXPECT_FALSE(fs::exists(prefix + "/lib/node_modules/quorrel-cli/package.json"));
}

TEST(Update, NpmRefusesAnUnknownTarget) {
  TempHome home;
  HttpFake registry([](const HttpRequest&) { return HttpResponse{200, R"({"version":"latest; rm -rf ~"})"}; });
  const std::string exe = home.path() + "/node_modules/quorrel-cli/zvt";
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file(testing::ZvtBinary(), exe);
  writeExec(home.path() + "/bin/npm", "#!/bin/sh\ntouch '" + home.path() + "/npm-ran'\n");
  base::ProcessSpec plan;
  plan.argv = {exe, "update"};
  plan.env = testing::ZvtEnviron(home, {"PATH=" + home.path() + "/bin:/usr/bin:/bin",
                                        "npm_config_registry=" + registry.url()});
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Pipe;
  plan.err = base::Stdio::Pipe;
  auto r = base::run_process(base::Context::Background(), plan);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 1);
  EXPECT_NE(r->err.find("could not learn the newest version"), std::string::npos) << r->err;
  EXPECT_FALSE(fs::exists(home.path() + "/npm-ran"));
}

TEST(Update, VersionsNpmMayBeAskedFor) {
  for (const char* ok : {"3.1.0", "1.2.3-rc.4", "0.0.1-rc93", "1.2.3+b7"}) EXPECT_TRUE(pinnableVersion(ok)) << ok;
  for (const char* bad : {"", "latest", "^1.2.3", "1.2.3 || 9", "1.2.3.4", "v1.2.3;ls", "1.2.3-rc/../x", ">=1"})
    EXPECT_FALSE(pinnableVersion(bad)) << bad;
}

TEST(Update, ExecStartMatch) {
  const std::string exe = "/opt/zvt/zvt";
  struct Case {
    const char* text;
    bool uses;
  } cases[] = {
      {"[Service]\nExecStart=/opt/zvt/zvt -mode relay\n", true},
      {"  ExecStart=-/opt/zvt/zvt\n", true},
      {"ExecStart=@+!/opt/zvt/zvt zvt\n", true},
      {"ExecStart=/usr/bin/env /opt/zvt/zvt\n", true},
      {"ExecStart=/opt/zvt/zvt2\n", false},
      {"ExecStart=/bin/sh -c '/opt/zvt/zvt'\n", false},
      {"ExecStartPre=/opt/zvt/zvt\n", false},
      {"# ExecStart=/opt/zvt/zvt\n", false},
  };
  for (auto& c : cases) EXPECT_EQ(execStartUses(c.text, exe), c.uses) << c.text;
}

using EnvSet = window::testutil::ScopedEnv;

TEST(Update, FindsTheActiveUnitThatStartsTheExecutable) {
  TempHome root;
  const std::string exe = "/opt/zvt/zvt";
  auto unit = [&](const std::string& dir, const std::string& name, const std::string& text) {
    writeExec(root.path() + dir + "/" + name, text, 0644);
  };
  unit("/etc/systemd/system", "a-other.service", "ExecStart=/usr/bin/other\n");
  unit("/etc/systemd/system", "b-stopped.service", "ExecStart=/opt/zvt/zvt\n");
  unit("/lib/systemd/system", "c-zvt.service", "ExecStart=-/opt/zvt/zvt -mode direct\n");
  unit("/usr/lib/systemd/system", "c-zvt.service", "ExecStart=/usr/bin/shadowed\n");
  writeExec(root.path() + "/bin/systemctl",
            "#!/bin/sh\n[ \"$1\" = --user ] && shift\ncase \"$2\" in c-zvt.service|u.service) echo active;; *) echo "
            "inactive;; esac\n");
  EnvSet sysroot("ZVT_SYSTEMD_ROOT", root.path());
  EnvSet path("PATH", root.path() + "/bin:/usr/bin:/bin");
  EnvSet home("HOME", "/home/someone");
  SystemdUnit u = findSystemdUnitFor(exe);
  EXPECT_EQ(u.name, "c-zvt.service");
  EXPECT_FALSE(u.user);
  fs::remove(root.path() + "/lib/systemd/system/c-zvt.service");
  unit("/home/someone/.config/systemd/user", "u.service", "ExecStart=/opt/zvt/zvt\n");
  u = findSystemdUnitFor(exe);
  EXPECT_EQ(u.name, "u.service");
  EXPECT_TRUE(u.user);
  EXPECT_EQ(findSystemdUnitFor("/opt/zvt").name, "");
}

TEST(Update, UnattendedNeverPicksAnUnverifiedInstaller) {
  Config c;
  c.AutoUpdate = true;
  UpdateFacts f;
  f.enabled = true, f.version = "1.0.0";
  // Without a configured script digest the facts never allow the installer channel.
  EnvSet base("ZVT_BASE", "https://installer.invalid");
  EnvSet sha("ZVT_INSTALLER_SHA256", "");
  UpdateFacts got = gatherAutoUpdateFacts(c);
  EXPECT_NE(chooseUpdateChannel(c, "1.0.0", got).channel, "installer");
}

// A source checkout: the installed program sits in a git checkout of a small CMake project
// whose upstream gets a new commit.
struct Checkout {
  TempHome home;
  std::string upstream = home.path() + "/upstream.git";
  std::string work = home.path() + "/src";
  std::string exe = work + "/zvt";

  static void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                               "init.defaultBranch=main"});
    base::ProcessSpec s;
    s.argv = args;
    s.in = base::Stdio::Null;
    s.out = base::Stdio::Null;
    s.err = base::Stdio::Null;
    auto r = base::run_process(base::Context::Background(), s);
    ASSERT_TRUE(r && r->status.ok()) << base::join(args, " ");
  }
  void project(const std::string& dir, const std::string& versionExit) {
    // Like the real project, a module written beside the program.
    writeExec(dir + "/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.16)\nproject(fixture C)\nadd_executable(zvt main.c)\n"
              "add_library(zvt_webrtc SHARED mod.c)\n"
              "set_target_properties(zvt_webrtc PROPERTIES LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:zvt>)\n"
              "add_dependencies(zvt zvt_webrtc)\n"
              "add_library(zvt_desktop_x11 SHARED dmod.c)\n"
              "set_target_properties(zvt_desktop_x11 PROPERTIES OUTPUT_NAME zvt_desktop "
              "LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:zvt>)\n"
              "add_dependencies(zvt zvt_desktop_x11)\n",
              0644);
    writeExec(dir + "/mod.c", "int fixture_module_" + versionExit + "(void) { return " + versionExit + "; }\n", 0644);
    writeExec(dir + "/dmod.c", "int fixture_desktop_" + versionExit + "(void) { return " + versionExit + "; }\n", 0644);
    writeExec(dir + "/main.c",
              "#include <stdio.h>\nint main(int c, char** v) { puts(\"zvt fixture\"); return " + versionExit + "; }\n",
              0644);
    writeExec(dir + "/.gitignore", "/zvt\n/zvt.*\n/libzvt_webrtc.so\n/libzvt_desktop.so\n/build/\n", 0644);
  }
  Checkout() {
    git(home.path(), {"init", "-q", "--bare", upstream});
    const std::string seed = home.path() + "/seed";
    fs::create_directories(seed);
    git(seed, {"init", "-q"});
    project(seed, "0");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-qm", "one"});
    git(seed, {"push", "-q", upstream, "HEAD:main"});
    git(home.path(), {"clone", "-q", "-b", "main", upstream, work});
    fs::copy_file(testing::ZvtBinary(), exe);
  }
  void newCommit(const std::string& versionExit) {
    const std::string seed = home.path() + "/seed";
    project(seed, versionExit);
    writeExec(seed + "/note.txt", versionExit + std::to_string(::rand()), 0644);
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-qm", "two"});
    git(seed, {"push", "-q", upstream, "HEAD:main"});
  }
  testing::ZvtRun update() { return runUpdate(exe, home, {"ZVT_SYSTEMD_ROOT=" + home.path()}); }
  std::vector<std::string> backups() const {
    std::vector<std::string> b;
    for (auto& e : fs::directory_iterator(work))
      if (e.path().filename().string().starts_with("zvt.bak-")) b.push_back(e.path().filename().string());
    return b;
  }
};

TEST(Update, SourceCheckoutBuildsChecksAndReplaces) {
  Checkout x;
  auto r = x.update();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Already up to date."), std::string::npos) << r.out;
  EXPECT_TRUE(x.backups().empty());

  // A new program that fails its self-check is discarded; the old one stays.
  x.newCommit("3");
  const auto size_before = fs::file_size(x.exe);
  r = x.update();
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.err.find("update: the new binary failed its self-check and was discarded: zvt fixture"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(x.exe + ".new"));
  EXPECT_EQ(fs::file_size(x.exe), size_before);
  EXPECT_TRUE(x.backups().empty());

  x.newCommit("0");
  r = x.update();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto b = x.backups();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].size(), std::string("zvt.bak-20261219-154500").size());
  EXPECT_NE(r.out.find("(previous version backed up as " + b[0] + ")"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(x.work + "/" + b[0]), size_before);
  EXPECT_NE(r.out.find("⚠️ No systemd / launchd / zvt-managed instance running this binary was found."),
            std::string::npos)
      << r.out;
  base::ProcessSpec run;
  run.argv = {x.exe, "version"};
  run.out = base::Stdio::Pipe;
  auto v = base::run_process(base::Context::Background(), run);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->out, "zvt fixture\n");
  // The new module came along.
  auto mod = base::read_file(x.work + "/libzvt_webrtc.so");
  ASSERT_TRUE(mod.has_value());
  EXPECT_NE(mod->find("fixture_module_0"), std::string::npos);
  auto desk = base::read_file(x.work + "/libzvt_desktop.so");
  ASSERT_TRUE(desk.has_value());
  EXPECT_NE(desk->find("fixture_desktop_0"), std::string::npos);
}

TEST(Update, SourceCheckoutPullsOnlyFromItsUpstream) {
  Checkout x;
  Checkout::git(x.work, {"branch", "--unset-upstream"});
  x.newCommit("0");
  auto r = x.update();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("update: git pull failed: the checked-out branch has no upstream"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(x.exe + ".new"));
}

// A portable installation in <home>/opt/zvt (the program under test, marked as portable) and a
// release source on loopback that also answers as the version service.
struct Portable {
  TempHome home;
  std::string prefix = home.path() + "/opt/zvt";
  std::string exe = prefix + "/zvt";
  std::string latest = "9.9.9";
  std::string name = "zvt-9.9.9-linux-amd64.tar.gz";
  std::string archive;
  std::string sumLine;  // empty: the archive's own digest
  int archiveStatus = 200;
  HttpFake source{[this](const HttpRequest& r) {
    if (r.target.starts_with("/api/app/version"))
      return HttpResponse{200, R"({"ok":true,"latest":{"version":")" + latest + R"("}})", "application/json"};
    if (r.target == "/rel/" + name + ".sha256")
      return HttpResponse{200, sumLine.empty() ? hex(sha256(archive)) + "  " + name + "\n" : sumLine};
    if (r.target == "/rel/" + name) return HttpResponse{archiveStatus, archive, "application/gzip"};
    return HttpResponse{404, ""};
  }};

  Portable() {
    fs::create_directories(prefix);
    fs::copy_file(testing::ZvtBinary(), exe);
    writeExec(prefix + "/.zvt-portable", "old\n", 0644);
    writeExec(prefix + "/copyright", "old\n", 0644);
  }
  testing::ZvtRun update(std::vector<std::string> env = {}) {
    env.push_back("ZVT_SYSTEMD_ROOT=" + home.path());
    env.push_back("ZVT_VERSION_API=" + source.url() + "/api/app/version");
    if (!std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("ZVT_RELEASES="); }))
      env.push_back("ZVT_RELEASES=" + source.url() + "/rel/");
    return runUpdate(exe, home, env);
  }
  // The folders beside the installation (backups, staging).
  std::vector<std::string> beside() const {
    std::vector<std::string> b;
    for (auto& e : fs::directory_iterator(home.path() + "/opt"))
      if (e.path().filename() != "zvt") b.push_back(e.path().filename().string());
    return b;
  }
  std::string marker() const { return base::read_file(prefix + "/.zvt-portable").value_or("none"); }
};

// The archive scripts/package.sh --portable wrote, when there is one; else one made here the
// same way (GNU tar), with the program under test inside.
std::string releaseArchive(const TempHome& home) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(ZVT_PKG_DIR, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("zvt-") && n.ends_with("-linux-amd64.tar.gz")) return *base::read_file(e.path().string());
  }
  const std::string top = home.path() + "/made/zvt-9.9.9-linux-amd64";
  fs::create_directories(top + "/lib");
  fs::copy_file(testing::ZvtBinary(), top + "/zvt");
  writeExec(top + "/.zvt-portable", "zvt-9.9.9-linux-amd64\n", 0644);
  writeExec(top + "/copyright", "new\n", 0644);
  base::ProcessSpec tar;
  tar.argv = {"tar", "-C", home.path() + "/made", "--owner=0", "--group=0", "--numeric-owner", "--sort=name", "-czf",
              home.path() + "/made.tar.gz", "zvt-9.9.9-linux-amd64"};
  auto r = base::run_process(base::Context::Background(), tar);
  EXPECT_TRUE(r && r->status.ok());
  return *base::read_file(home.path() + "/made.tar.gz");
}

TEST(Update, PortableInstallsTheVerifiedArchiveAndItStarts) {
  Portable x;
  x.archive = releaseArchive(x.home);
  auto r = x.update();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("→ Fetching " + x.name + " from " + x.source.url() + "/rel…"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ Updated zvt "), std::string::npos) << r.out;
  // The digest came first, then the archive.
  std::vector<std::string> asked;
  for (auto& q : x.source.requests())
    if (q.target.starts_with("/rel/")) asked.push_back(q.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/rel/" + x.name + ".sha256", "/rel/" + x.name}));

  // The archive's tree is the installation now; the old one is the backup beside it.
  EXPECT_NE(x.marker(), "old\n");
  EXPECT_TRUE(base::trim_space(x.marker()).ends_with("-linux-amd64"));
  auto b = x.beside();
  ASSERT_EQ(b.size(), 1u) << base::join(b, " ");
  EXPECT_TRUE(b[0].starts_with("zvt.bak-")) << b[0];
  EXPECT_NE(r.out.find("(previous installation kept as " + b[0] + ")"), std::string::npos) << r.out;
  EXPECT_EQ(*base::read_file(x.home.path() + "/opt/" + b[0] + "/.zvt-portable"), "old\n");

  base::ProcessSpec run;
  run.argv = {x.exe, "version"};
  run.out = base::Stdio::Pipe;
  auto v = base::run_process(base::Context::Background(), run);
  ASSERT_TRUE(v && v->status.ok());
  EXPECT_TRUE(v->out.starts_with("zvt ")) << v->out;
}

// A zvt beside the desktop app's program is the app's to update; anything else named orvane
// there is not the app.
TEST(Update, BesideTheAppRefuses) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;
    bool refused;
  } cases[] = {
      {"the app's program", [](const std::string& p) { writeExec(p, "#!/bin/sh\n"); }, true},
      {"a folder", [](const std::string& p) { fs::create_directories(p); }, false},
      {"a file nobody may run", [](const std::string& p) { writeExec(p, "notes\n", 0644); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Portable x;
    x.archive = releaseArchive(x.home);
    c.place(x.prefix + "/orvane");
    auto r = x.update();
    if (c.refused) {
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("bundled inside the Orvane desktop app"), std::string::npos) << r.err;
      EXPECT_TRUE(x.source.requests().empty());
      EXPECT_EQ(x.marker(), "old\n");
    } else {
      // Past the app's check: the portable update looks at the folder and finds a stranger in it.
      EXPECT_EQ(r.err.find("bundled inside the Orvane desktop app"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("holds \"orvane\", which no release has"), std::string::npos) << r.err;
    }
  }
}

TEST(Update, PortableInstallsNothingUnverifiedOrUnsafe) {
  using base::testing::tarGz;
  const std::string t = "zvt-9.9.9-linux-amd64/";
  const std::string runs = "#!/bin/sh\necho zvt 9.9.9\n";
  const std::string good = tarGz({{t, "", '5', 0755}, {t + "zvt", runs, '0', 0755}, {t + ".zvt-portable", "x"}});
  struct Case {
    const char* what;
    std::string archive;
    std::string sumLine;  // empty: the archive's digest
    std::string says;
    int status = 200;
    std::string foreign = {};  // a file of the user's own in the installation folder
  };
  const std::vector<Case> cases = {
      {"wrong digest", good, std::string(64, 'a') + "  zvt-9.9.9-linux-amd64.tar.gz\n", "is " + hex(sha256(good))},
      {"digest of another file", good, hex(sha256(good)) + "  zvt-1.0.0-linux-amd64.tar.gz\n", "holds no SHA-256 of"},
      {"no digest", good, "<html>not found</html>\n", "holds no SHA-256 of"},
      {"traversal", tarGz({{t + "zvt", runs, '0', 0755}, {t + "../../escaped", "x"}}), "", "leads outside"},
      {"link out", tarGz({{t + "zvt", runs, '0', 0755}, {t + "lib", "", '2', 0777, "/etc"}}), "", "a link"},
      {"another machine's", tarGz({{"zvt-9.9.9-linux-riscv/zvt", runs, '0', 0755}}), "", "not a release for linux-amd64"},
      {"no program", tarGz({{t + "copyright", "x"}}), "", "holds no portable zvt"},
      {"fails its self-check", tarGz({{t + "zvt", "#!/bin/sh\necho broken; exit 3\n", '0', 0755}, {t + ".zvt-portable", "x"}}),
       "", "the new program failed its self-check and was discarded: broken"},
      // Passes where it was unpacked, fails in the installation's place: the old one comes back.
      {"does not start in place",
       tarGz({{t + "zvt", "#!/bin/sh\ncase \"$0\" in *.new-*) echo zvt 9.9.9;; *) echo gone; exit 4;; esac\n", '0', 0755},
              {t + ".zvt-portable", "x"}}),
       "", "the installed program did not start, so the previous installation was put back: gone"},
      {"missing archive", good, hex(sha256(good)) + "\n", "HTTP status 404", 404},
      {"a folder with the user's files", good, "", "holds \"notes.txt\", which no release has", 200, "notes.txt"},
  };
  for (const auto& c : cases) {
    Portable x;
    x.archive = c.archive;
    x.sumLine = c.sumLine;
    x.archiveStatus = c.status;
    if (!c.foreign.empty()) writeExec(x.prefix + "/" + c.foreign, "mine", 0644);
    auto r = x.update();
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(x.marker(), "old\n") << c.what;
    EXPECT_EQ(fs::file_size(x.exe), fs::file_size(testing::ZvtBinary())) << c.what;
    EXPECT_TRUE(x.beside().empty()) << c.what << ": " << base::join(x.beside(), " ");
    EXPECT_FALSE(fs::exists(x.home.path() + "/escaped")) << c.what;
  }
  {
    Portable x;
    x.archive = good;
    auto r = x.update({"ZVT_RELEASES="});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no release source is configured (set ZVT_RELEASES"), std::string::npos) << r.err;
    r = x.update({"ZVT_RELEASES=http://10.1.2.3/rel"});
    EXPECT_NE(r.err.find("only an https release source is accepted"), std::string::npos) << r.err;
    EXPECT_EQ(x.marker(), "old\n");
  }
}

}  // namespace
}  // namespace zvt::cli
