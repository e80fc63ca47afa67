#include "zvt/update.hpp"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "base/tarball.hpp"
#include "server/desktop/native.hpp"
#include "server/rtc/module.hpp"
#include "server/window/update/check/updatecheck.hpp"
#include "zvt/admin.hpp"
#include "zvt/lock.hpp"
#include "zvt/main.hpp"
#include "zvt/service.hpp"
#include "zvt/version.hpp"

namespace zvt::cli {

namespace {

// The largest program copyFile takes.
constexpr size_t kProgramMax = size_t{1} << 30;

namespace fs = std::filesystem;

constexpr size_t kScriptCap = 1 << 20;
constexpr auto kScriptDeadline = std::chrono::seconds(60);
const std::string kPkg(window::kNpmPackage);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::trim_space(v)) : std::string();
}

std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The desktop app's program in the same folder (the orvane package beside /usr/bin/zvt, or the
// app's portable folder): the app ships this zvt and updates both together.
bool besideTheApp(const std::string& exe) {
  struct stat st{};
  const std::string app = base::path_join(base::dir_name(exe), "orvane");
  return ::stat(app.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool appManagedPath(const std::string& exe) {
  return env("ZVT_APP_MANAGED") == "1" || exe.find(".app/Contents/MacOS/") != std::string::npos ||
         besideTheApp(exe);
}

bool sourceCheckout(const std::string& exe) {
  const std::string dir = base::dir_name(exe);
  return exists(base::path_join(dir, ".git")) && exists(base::path_join(dir, "CMakeLists.txt"));
}

bool npmInstall(const std::string& exe) { return exe.find("/node_modules/") != std::string::npos; }

bool sudoNoPassword() {
  auto sudo = base::look_path("sudo");
  return sudo && runOutput(*sudo, {"-n", "true"}).has_value();
}

bool npmGlobalWritable(const std::string& npm) {
  auto out = runOutput(npm, {"root", "-g"}, 30);
  if (!out) return false;
  std::string root(base::trim_space(*out));
  return !root.empty() && dirWritable(root);
}

// Combined output and the exit status of one program run in `dir`.
struct Ran {
  bool ok = false;
  std::string out;
};
Ran runIn(const std::string& dir, const std::vector<std::string>& argv, int timeout_seconds = 600,
          std::optional<base::Environ> envv = std::nullopt) {
  base::ProcessSpec plan;
  plan.argv = argv;
  plan.dir = dir;
  plan.env = std::move(envv);
  plan.in = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(timeout_seconds));
  auto r = base::run_process(ctx, plan);
  cancel();
  if (!r) return {false, r.error().message()};
  return {r->status.ok(), r->out + r->err};
}

std::string gitRev(const std::string& dir) {
  Ran r = runIn(dir, {"git", "rev-parse", "HEAD"}, 30);
  return r.ok ? std::string(base::trim_space(r.out)) : "";
}

std::string short8(const std::string& rev) { return rev.empty() ? "?" : rev.substr(0, 8); }

base::Status copyFile(const std::string& from, const std::string& to) {
  // The running program; only a regular file is copied.
  auto data = base::read_placed(from, kProgramMax);
  if (!data) return base::Fail(data.error());
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + to, errno));
  (void)::fchmod(fd, 0755);
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("write " + to, e));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + to, errno));
  return base::Ok();
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The version the installed executable reports, without "zvt ".
std::string reportedVersion(const std::string& exe, const std::string& dir = "") {
  Ran r = runIn(dir, {exe, "version"}, 30);
  if (!r.ok) return "";
  std::string v(base::trim_space(r.out));
  if (v.starts_with("zvt ")) v = v.substr(4);
  return v;
}

// The state folder of these arguments, for the one-update-at-a-time lock.
std::string stateDirOf(const std::vector<std::string>& args) {
  auto cfg = ParseConfig(args);
  if (!cfg || cfg->StatePath.empty()) return base::path_join(base::home_dir(), ".zvt");
  return base::dir_name(cfg->StatePath);
}

// ---- the npm way ----

int updateViaNpm(const std::vector<std::string>& args) {
  std::cout << "→ Upgrading " << kPkg << " to the latest via npm…\n" << std::flush;
  auto npm = base::look_path("npm");
  if (!npm) {
    std::cerr << "update: npm not found. Run manually: npm i -g " << kPkg << "@latest\n";
    return 1;
  }
  // npm is asked for one exact version, so its integrity check of the tarball against the
  // registry's record applies; a range or tag could resolve to something else.
  const std::string target = window::fetchLatestVersion(base::Context::Background());
  if (!pinnableVersion(target)) {
    std::cerr << "update: could not learn the newest version of " << kPkg
              << " from the npm registry (got " << base::quote(target) << "); nothing was installed.\n";
    return 1;
  }
  std::cout << "→ Installing " << kPkg << "@" << target << "\n" << std::flush;
  std::vector<std::string> npm_args = {"i", "-g", kPkg + "@" + target, "--no-fund", "--no-audit"};
  std::string tmpl = (fs::temp_directory_path() / "zvt-npm-cache-XXXXXX").string();
  std::string cache;
  if (::mkdtemp(tmpl.data())) {
    cache = tmpl;
    npm_args.push_back("--cache");
    npm_args.push_back(cache);
  }
  bool sudo_ran = false;
  auto cleanup = [&] {
    if (cache.empty()) return;
    if (sudo_ran) (void)runIn("", {"sudo", "rm", "-rf", cache}, 60);
    std::error_code ec;
    fs::remove_all(cache, ec);
  };
  auto sudo_run = [&]() -> int {
    sudo_ran = true;
    std::vector<std::string> argv = {"sudo", *npm};
    argv.insert(argv.end(), npm_args.begin(), npm_args.end());
    Ran r = runIn("", argv, 1800);
    if (!r.ok) {
      cleanup();
      std::cerr << r.out;
      std::cerr << "update: npm upgrade failed. Run manually: sudo npm i -g " << kPkg << "@latest\n";
      return 1;
    }
    return 0;
  };
  if (npmGlobalWritable(*npm)) {
    if (!runCmd(*npm, npm_args)) {
      std::cout << "→ Retrying with sudo…\n" << std::flush;
      if (sudo_run() != 0) return 1;
    }
  } else {
    std::cout << "→ The global npm folder needs admin rights — using sudo (you may be asked for your password).\n"
              << std::flush;
    if (sudo_run() != 0) return 1;
  }
  cleanup();
  std::cout << "✓ Updated. Restarting the daemon so the new version takes effect…\n" << std::flush;
  restartDeployedDaemon(args);
  return 0;
}

// ---- the installer way ----

int installerFailed(const std::string& why) {
  std::cerr << "update: install script failed: " << why << "\n";
  return 1;
}

int updateViaInstaller(const std::string& exe) {
  std::string base_url = env("ZVT_BASE");
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (base_url.empty())
    return installerFailed("no installer address is configured (set ZVT_BASE to the installer service)");
  const std::string script_url = base_url + "/install";
  if (!window::urlAllowed(script_url)) return installerFailed("only an https address is accepted: " + script_url);
  const std::string want = base::ascii_lower(env("ZVT_INSTALLER_SHA256"));
  if (want.empty() && env(kUnattendedEnv) == "1")
    return installerFailed("no SHA-256 is configured for the install script (ZVT_INSTALLER_SHA256); not running it unattended");

  std::cout << "→ Re-running the install script to upgrade (" << script_url << ")…\n" << std::flush;
  auto got = window::httpGet(base::Context::Background(), script_url, kScriptDeadline, kScriptCap);
  if (!got) return installerFailed(got.error().message());
  if (got->status != 200) return installerFailed(fmt::format("HTTP status {}", got->status));
  const std::string digest = sha256Hex(got->body);
  if (!want.empty() && digest != want)
    return installerFailed("its SHA-256 is " + digest + ", not the configured " + want + "; it was not run");
  if (want.empty())
    std::cout << "! No SHA-256 is configured for the install script (ZVT_INSTALLER_SHA256); running it as fetched "
                 "over https (SHA-256 "
              << digest << ").\n"
              << std::flush;

  // A private folder of our own, so nobody can swap the script between writing and running.
  std::string tmpl = (fs::temp_directory_path() / "zvt-install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return installerFailed(base::ErrnoError("mkdtemp", errno).message());
  const std::string dir = tmpl;
  auto remove_dir = [&] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  const std::string script = base::path_join(dir, "install.sh");
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, got->body.data(), got->body.size()) != ssize_t(got->body.size())) {
    if (fd >= 0) ::close(fd);
    remove_dir();
    return installerFailed("cannot write the script");
  }
  ::close(fd);
  auto ran = runCmd("/bin/sh", {script});
  remove_dir();
  if (!ran) return installerFailed(ran.error().message());

  const std::string now = reportedVersion(exe);
  if (now.empty()) return 0;
  if (now == Version())
    std::cout << "✓ Already the latest version (zvt " << now << ").\n";
  else
    std::cout << "✓ Updated: zvt " << Version() << " → zvt " << now << "\n";
  return 0;
}

// ---- the portable archive ----

// A portable release is unpacked into a folder of its own; this file in it says so.
bool portableInstall(const std::string& exe) {
  struct stat st{};
  return ::lstat(base::path_join(base::dir_name(exe), kPortableMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The release names of this machine's architecture.
std::string archName() {
  struct utsname u{};
  if (::uname(&u) != 0) return "";
  const std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

constexpr size_t kArchiveMax = size_t{256} << 20;
constexpr auto kArchiveDeadline = std::chrono::minutes(15);
// What an archive of ours holds at its top; an installation folder holding anything else is
// not one we may swap out whole.
const std::set<std::string> kArchiveEntries = {"zvt", "lib", "copyright", kPortableMarker, rtc::kModuleFile,
                                               desktop::kNativeFile};

int archiveFailed(const std::string& why) {
  std::cerr << "update: " << why << "; nothing was installed.\n";
  return 1;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// renameat2's exchange swaps two folders in one step; a file system without it gets two
// renames (a moment without the folder).
bool swapFolders(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  const std::string aside = b + ".swap";
  if (::rename(b.c_str(), aside.c_str()) != 0) return false;
  if (::rename(a.c_str(), b.c_str()) != 0) {
    (void)::rename(aside.c_str(), b.c_str());
    return false;
  }
  return ::rename(aside.c_str(), a.c_str()) == 0;
}

int updateViaArchive(const std::string& exe, const std::vector<std::string>& args) {
  const std::string prefix = base::dir_name(exe);
  std::string source = env(kReleasesEnv);
  while (!source.empty() && source.back() == '/') source.pop_back();
  if (source.empty())
    return archiveFailed(std::string("no release source is configured (set ") + kReleasesEnv +
                         " to the address the portable archives are published under)");
  if (!window::urlAllowed(source + "/")) return archiveFailed("only an https release source is accepted: " + source);

  // Nothing else may live in the folder that is swapped out.
  {
    std::error_code ec;
    for (fs::directory_iterator it(prefix, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (!kArchiveEntries.count(n))
        return archiveFailed("the installation folder " + prefix + " holds " + base::quote(n) +
                             ", which no release has; it is not replaced as a whole");
    }
  }

  if (window::currentVersion().empty()) window::setCurrentVersion(ReleaseLabel());
  const auto ctx = base::Context::Background();
  (void)window::refreshVersions(ctx);
  std::string target = window::versionRecord().shownLatest;
  if (!pinnableVersion(target))
    return archiveFailed("could not learn the newest release (got " + base::quote(target) + ")");
  if (target.starts_with("v")) target.erase(0, 1);
  const std::string now = Version();
  if (now == target || (window::parseSemver(now).ok && !window::semverLess(now, target))) {
    std::cout << "✓ Already the latest version (zvt " << now << ").\n";
    return 0;
  }
  const std::string arch = archName();
  const std::string name = "zvt-" + target + "-linux-" + arch + ".tar.gz";
  std::cout << "→ Fetching " << name << " from " << source << "…\n" << std::flush;

  auto sum = window::httpGet(ctx, source + "/" + name + ".sha256", std::chrono::seconds(60), 4096);
  if (!sum) return archiveFailed("fetching " + name + ".sha256 failed: " + sum.error().message());
  if (sum->status != 200) return archiveFailed(fmt::format("fetching {}.sha256 failed: HTTP status {}", name, sum->status));
  // sha256sum's line: the digest, then the file it is of.
  std::string_view line = base::trim_space(sum->body);
  line = line.substr(0, line.find('\n'));
  const size_t gap = std::min(line.find(' '), line.size());
  const std::string want = base::ascii_lower(line.substr(0, gap));
  std::string_view of = base::trim_space(line.substr(gap));
  if (of.starts_with("*")) of.remove_prefix(1);  // the binary-mode mark
  if (want.size() != 64 || want.find_first_not_of("0123456789abcdef") != std::string::npos ||
      (!of.empty() && of != name))
    return archiveFailed(name + ".sha256 holds no SHA-256 of " + name);

  auto got = window::httpGet(ctx, source + "/" + name, kArchiveDeadline, kArchiveMax);
  if (!got) return archiveFailed("fetching " + name + " failed: " + got.error().message());
  if (got->status != 200) return archiveFailed(fmt::format("fetching {} failed: HTTP status {}", name, got->status));
  // Checked before a byte of it is unpacked.
  const std::string digest = sha256Hex(got->body);
  if (digest != want) return archiveFailed("the SHA-256 of " + name + " is " + digest + ", not " + want);

  // Unpacked beside the installation, so the swap is a rename on one file system.
  std::string staged = base::path_join(base::dir_name(prefix), "." + base::base_name(prefix) + ".new-XXXXXX");
  if (!::mkdtemp(staged.data())) return archiveFailed(base::ErrnoError("mkdtemp " + staged, errno).message());
  (void)::chmod(staged.c_str(), 0755);
  auto top = base::unpack_tar_gz(got->body, staged);
  got->body.clear();
  if (!top || !top->starts_with("zvt-") || !top->ends_with("-linux-" + arch)) {
    removeTree(staged);
    return archiveFailed(top ? "the archive's folder " + base::quote(*top) + " is not a release for linux-" + arch
                             : "unpacking " + name + " failed: " + top.error().message());
  }
  struct stat st{};
  const std::string fresh = base::path_join(staged, "zvt");
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lstat(base::path_join(staged, kPortableMarker).c_str(), &st) != 0) {
    removeTree(staged);
    return archiveFailed(name + " holds no portable zvt");
  }
  Ran check = runIn(staged, {fresh, "version"}, 30);
  if (!check.ok || !base::trim_space(check.out).starts_with("zvt ")) {
    removeTree(staged);
    std::cerr << "update: the new program failed its self-check and was discarded: " << base::trim_space(check.out)
              << "\n";
    return 1;
  }

  // The old installation stays as the backup; it comes back if the new one does not start
  // in its place.
  const std::string backup = prefix + ".bak-" + backupStamp();
  if (!swapFolders(staged, prefix)) {
    const int e = errno;
    removeTree(staged);
    return archiveFailed(base::ErrnoError("replacing " + prefix, e).message());
  }
  std::string kept = backup;
  if (::rename(staged.c_str(), backup.c_str()) != 0) kept = staged;
  Ran started = runIn(prefix, {exe, "version"}, 30);
  if (!started.ok) {
    if (swapFolders(kept, prefix)) {
      removeTree(kept);
      std::cerr << "update: the installed program did not start, so the previous installation was put back: "
                << base::trim_space(started.out) << "\n";
    } else {
      std::cerr << "update: the installed program did not start and putting back the previous one (" << kept
                << ") failed: " << base::ErrnoError("rename", errno).message() << "\n";
    }
    return 1;
  }
  std::string installed(base::trim_space(started.out));
  if (installed.starts_with("zvt ")) installed.erase(0, 4);
  std::cout << "✓ Updated zvt " << now << " → zvt " << installed << " (previous installation kept as "
            << base::base_name(kept) << ")\n"
            << std::flush;
  restartDeployedDaemon(args);
  return 0;
}

// ---- the source way ----

std::string findToolchain() {
  if (auto p = base::look_path("cmake")) return *p;
  for (const std::string& c : {std::string("/usr/local/bin/cmake"), std::string("/opt/homebrew/bin/cmake"),
                               std::string("/usr/bin/cmake"), base::path_join(base::home_dir(), ".local/bin/cmake")})
    if (::access(c.c_str(), X_OK) == 0) return c;
  return "";
}

int updateFromSource(const std::string& exe, const std::vector<std::string>& args) {
  const std::string cmake = findToolchain();
  if (cmake.empty()) {
    std::cerr << "update: no build toolchain (cmake) was found, so building from source is not possible.\n";
    return 1;
  }
  const std::string dir = base::dir_name(exe);
  const std::string before = gitRev(dir);
  std::cout << "→ Pulling the latest code (" << dir << ")…\n" << std::flush;
  // Only from the branch's own upstream: a pull without one would merge whatever it is told.
  Ran up = runIn(dir, {"git", "rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}, 30);
  Ran pull = up.ok ? runIn(dir, {"git", "pull", "--ff-only"}) : Ran{false, "the checked-out branch has no upstream"};
  if (!pull.ok) {
    std::cerr << "update: git pull failed: " << base::trim_space(pull.out) << "\n"
              << "  (stash local changes first, or resolve them and retry)\n";
    return 1;
  }
  const std::string after = gitRev(dir);
  if (!before.empty() && before == after) {
    std::cout << "Already up to date.\n";
    return 0;
  }
  std::cout << "→ Building…\n" << std::flush;
  const std::string fresh = exe + ".new";
  const std::string build_dir = base::path_join(dir, "build/zvt-update");
  const std::string out_dir = base::path_join(build_dir, "out");
  Ran conf = runIn(dir, {cmake, "-S", dir, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                         "-DCMAKE_RUNTIME_OUTPUT_DIRECTORY=" + out_dir});
  Ran built = conf.ok ? runIn(dir, {cmake, "--build", build_dir, "--target", "zvt"}, 3600) : conf;
  std::error_code ec;
  if (built.ok) {
    fs::rename(base::path_join(out_dir, "zvt"), fresh, ec);
    if (ec) built = {false, "the build wrote no zvt executable: " + ec.message()};
  }
  if (!built.ok) {
    std::cerr << "update: build failed:\n" << built.out;
    return 1;
  }
  // Nothing is replaced until the new program runs.
  Ran check = runIn(dir, {fresh, "version"}, 30);
  if (!check.ok) {
    fs::remove(fresh, ec);
    std::cerr << "update: the new binary failed its self-check and was discarded: " << base::trim_space(check.out)
              << "\n";
    return 1;
  }
  const std::string backup = exe + ".bak-" + backupStamp();
  if (auto st = copyFile(exe, backup); !st) {
    std::cerr << "update: backup failed, aborting (the live binary was left untouched): " << st.error().message()
              << "\n";
    fs::remove(fresh, ec);
    return 1;
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    std::cerr << "update: replacing the binary failed: " << base::ErrnoError("rename", errno).message() << "\n";
    return 1;
  }
  // The modules the build wrote beside the program go beside the installed one (a running
  // server keeps the ones it opened).
  for (const char* file : {rtc::kModuleFile, desktop::kNativeFile}) {
    const std::string module = base::path_join(out_dir, file);
    if (fs::exists(module, ec) &&
        ::rename(module.c_str(), base::path_join(base::dir_name(exe), file).c_str()) != 0) {
      std::cerr << "update: replacing the module " << file
                << " failed: " << base::ErrnoError("rename", errno).message() << "\n";
      return 1;
    }
  }
  std::cout << "✓ Updated " << short8(before) << " → " << short8(after) << " (previous version backed up as "
            << base::base_name(backup) << ")\n"
            << std::flush;
  restartDeployedDaemon(args);
  return 0;
}

}  // namespace

bool pinnableVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || !window::parseSemver(v).ok) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

bool dirWritable(const std::string& dir) {
  if (dir.empty()) return false;
  std::string d = dir;
  struct stat st{};
  if (::stat(d.c_str(), &st) != 0) d = base::dir_name(d);
  std::string tmpl = base::path_join(d, ".zvt-write-probe-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

std::string backupStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::pair<bool, std::string> canUpdateUnattended(const std::string& exe, bool npm) {
  if (::geteuid() == 0) return {true, ""};
  if (npm) {
    auto path = base::look_path("npm");
    if (!path) return {false, "npm is not on PATH for this service - update by hand with: zvt update"};
    if (!npmGlobalWritable(*path) && !sudoNoPassword())
      return {false,
              "the global npm folder needs admin rights and sudo asks for a password - update by hand with: zvt update"};
    return {true, ""};
  }
  const std::string dir = base::dir_name(exe);
  if (dir == "/usr/local/bin" && dirWritable(dir)) return {true, ""};
  if (!base::look_path("sudo")) {
    if (dir == base::path_join(base::home_dir(), ".local/bin")) return {true, ""};
    return {false,
            "the binary is in a folder this user cannot write, and there is no sudo - update by hand with: zvt update"};
  }
  if (sudoNoPassword()) return {true, ""};
  return {false, "updating needs admin rights and sudo asks for a password - update by hand with: zvt update"};
}

UpdateFacts gatherAutoUpdateFacts(const Config& c) {
  UpdateFacts f;
  f.enabled = c.AutoUpdate;
  f.version = std::string(base::trim_space(ReleaseLabel()));
  f.instanceName = c.Instance;
  const std::string own = OwnExecutable();
  if (own.empty()) {
    f.reason = "cannot locate the zvt executable";
    return f;
  }
  const std::string exe = resolved(own);
  f.appManaged = appManagedPath(exe);
  f.sourceCheckout = sourceCheckout(exe);
  f.viaNpm = npmInstall(exe);
  if (f.enabled && !f.version.empty() && !f.appManaged && f.instanceName.empty() && !f.sourceCheckout &&
      !f.viaNpm && portableInstall(exe)) {
    // The folder is swapped out beside itself: its parent must be writable, without sudo.
    const std::string parent = base::dir_name(base::dir_name(exe));
    if (env(kReleasesEnv).empty())
      f.reason = std::string("no release source is configured (") + kReleasesEnv + ") - update by hand with: zvt update";
    else if (!dirWritable(parent))
      f.reason = "the folder " + parent + " is not writable for this user - update by hand with: zvt update";
    else
      f.replaceable = true;
  } else if (f.enabled && !f.version.empty() && !f.appManaged && f.instanceName.empty() && !f.sourceCheckout) {
    auto [ok, why] = canUpdateUnattended(exe, f.viaNpm);
    f.replaceable = ok;
    f.reason = why;
    // Nobody vouches for an install script fetched in the background unless its digest is set.
    if (ok && !f.viaNpm && (env("ZVT_BASE").empty() || env("ZVT_INSTALLER_SHA256").empty())) {
      f.replaceable = false;
      f.reason = "the install script has no configured address and SHA-256 (ZVT_BASE, ZVT_INSTALLER_SHA256) - "
                 "update by hand with: zvt update";
    }
  }
  return f;
}

bool execStartUses(std::string_view text, const std::string& exe) {
  for (auto line : base::split(text, '\n')) {
    line = base::trim_space(line);
    if (!line.starts_with("ExecStart=")) continue;
    std::string_view rest = line.substr(10);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
      std::string_view field = rest.substr(i, j - i);
      while (!field.empty() && std::string_view("-+@!").find(field[0]) != std::string_view::npos) field.remove_prefix(1);
      if (!field.empty() && field == exe) return true;
      i = j;
    }
  }
  return false;
}

bool systemctlActive(const std::string& unit, bool user) {
  base::ProcessSpec plan;
  plan.argv = {"systemctl"};
  if (user) plan.argv.push_back("--user");
  plan.argv.insert(plan.argv.end(), {"is-active", unit});
  plan.in = base::Stdio::Null;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(10));
  auto r = base::run_process(ctx, plan);
  cancel();
  return r && base::trim_space(r->out) == "active";
}

SystemdUnit findSystemdUnitFor(const std::string& exe) {
  const std::string root = systemdRoot();
  std::vector<std::pair<std::string, bool>> dirs = {{root + "/etc/systemd/system", false},
                                                    {root + "/run/systemd/system", false},
                                                    {root + "/lib/systemd/system", false},
                                                    {root + "/usr/lib/systemd/system", false}};
  if (std::string home = realHome(); !home.empty())
    dirs.push_back({root + base::path_join(home, ".config/systemd/user"), true});
  std::set<std::string> seen;
  for (const auto& [dir, user] : dirs) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".service")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (!seen.insert(n).second) continue;
      auto text = base::read_placed(base::path_join(dir, n), base::kStateFileMax);
      if (text && execStartUses(*text, exe) && systemctlActive(n, user)) return {n, user};
    }
  }
  return {};
}

void restartDeployedDaemon(const std::vector<std::string>& args) {
  std::cout << "→ Restarting the daemon…\n" << std::flush;
  const std::string exe = resolved(OwnExecutable());
  if (hasSystemd()) {
    SystemdUnit unit = findSystemdUnitFor(exe);
    if (unit.name.empty() && systemctlActive(serviceUnit(args), true)) unit = {serviceUnit(args), true};
    if (!unit.name.empty()) {
      base::Status st = unit.user ? systemctlUser({"restart", unit.name}) : systemctlSys("restart", unit.name);
      if (!st) {
        const std::string how = unit.user ? "systemctl --user restart " : "sudo systemctl restart ";
        std::cerr << "update: systemctl restart " << unit.name << " failed. Run manually: " << how << unit.name << "\n";
      } else {
        std::cout << "✓ Restarted systemd service " << unit.name << " — the new version is live.\n";
      }
      return;
    }
  }
  if (auto cfg = ParseConfig(args)) {
    applySavedDaemonConfig(*cfg);
    const pid_t pid = readPid(daemonPaths(*cfg).first);
    if (pid > 0 && processAlive(pid)) {
      std::cout << "→ Falling back to zvt restart…\n" << std::flush;
      (void)restartMain(args);
      return;
    }
  }
  std::cout << "⚠️ No systemd / launchd / zvt-managed instance running this binary was found.\n"
            << "  The binary is updated — restart your daemon manually to pick it up\n"
            << "  (e.g. stop → run in your IDE, or zvt start).\n";
}

int updateMain(const std::vector<std::string>& args) {
  const std::string own = OwnExecutable();
  if (own.empty()) {
    std::cerr << "update: cannot locate my own executable: cannot find executable path\n";
    return 1;
  }
  const std::string exe = resolved(own);
  if (appManagedPath(exe)) {
    std::cerr << "This zvt is bundled inside the Orvane desktop app — update it from the app's menu (Check for "
                 "Updates…).\n";
    return 1;
  }
  // One update at a time: a second one (a client's request while the automatic one runs)
  // leaves at once.
  const std::string state = stateDirOf(args);
  (void)base::make_dirs(state, 0700);
  const std::string lock_path = base::path_join(state, "update.lock");
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "update: another update is already running (" << lock_path << ")\n";
    if (lock >= 0) ::close(lock);
    return 1;
  }
  int rc;
  if (sourceCheckout(exe))
    rc = updateFromSource(exe, args);
  else if (npmInstall(exe))
    rc = updateViaNpm(args);
  else if (portableInstall(exe))
    rc = updateViaArchive(exe, args);
  else
    rc = updateViaInstaller(exe);
  ::close(lock);
  return rc;
}

}  // namespace zvt::cli
