// The packaged core: what dpkg's records vouch for, what each core family carries, and
// Debian's v2ray carrying VMess and Trojan nodes against a second v2ray on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <openssl/evp.h>

#include "base/file.hpp"
#include "server/egress/relay.hpp"
#include "server/egress/test_proxies.hpp"
#include "server/egress/xray_pool.hpp"
#include "testing/run/log_capture.hpp"

namespace zvt::egress {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using egress::testing::make_temp_dir;
using egress::testing::nodeLines;
using egress::testing::slurp;
using egress::testing::write_text;
using zvt::testing::LogCapture;

constexpr const char* kDpkg = "/var/lib/dpkg";
constexpr const char* kV2ray = "/usr/bin/v2ray";
const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool haveV2ray() { return ::access(kV2ray, X_OK) == 0 && fs::exists(std::string(kDpkg) + "/info/v2ray.list"); }

// dpkg's records in a folder of their own: the named package's file list and checksums.
std::string records(const std::string& pkg, const std::string& list, const std::string& md5sums) {
  std::string dir = make_temp_dir();
  fs::create_directories(dir + "/info");
  if (!list.empty()) write_text(dir + "/info/" + pkg + ".list", list);
  if (!md5sums.empty()) write_text(dir + "/info/" + pkg + ".md5sums", md5sums);
  return dir;
}

// Sets PATH for one test.
struct PathVar {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit PathVar(const std::string& v) { ::setenv("PATH", v.c_str(), 1); }
  ~PathVar() { ::setenv("PATH", old.c_str(), 1); }
};

std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = slurp(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> out;
  for (size_t at = 0; at < raw.size();) {
    size_t nul = raw.find('\0', at);
    if (nul == std::string::npos) nul = raw.size();
    out.push_back(raw.substr(at, nul - at));
    at = nul + 1;
  }
  return out;
}

TEST(PackagedCore, DebiansV2rayIsVouchedForAsDpkgItselfSays) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  std::string pkg;
  EXPECT_EQ(packagedWhy(kDpkg, kV2ray, pkg), "");
  EXPECT_EQ(pkg, "v2ray");
  // The second opinion: dpkg finds nothing changed in the package either.
  base::ProcessSpec dpkgVerify;
  dpkgVerify.argv = {"dpkg", "--verify", "v2ray"};
  auto verify = base::run_process(base::Context::Background(), dpkgVerify);
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->status.ok());
  EXPECT_EQ(verify->out, "");

  LogCapture log;
  std::string home = make_temp_dir();
  auto p = std::make_shared<xrayPool>(xrayOptions{.dpkg_dir = kDpkg}, xrayAssets{}, std::vector<std::string>{});
  EXPECT_FALSE(p->ensureCore(base::Context::Background())) << "no state folder, no node support";
  p->SetNodeHome(home);
  EXPECT_FALSE(p->NodeReady());
  auto c = p->ensureCore(base::Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, kV2ray);
  EXPECT_EQ(c->family, coreFamily::v2ray);
  EXPECT_EQ(c->major, 4);
  EXPECT_EQ(c->package, "v2ray");
  EXPECT_TRUE(p->NodeReady());
  auto lines = nodeLines(log.text());
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0], fmt::format("nodes: using {} at /usr/bin/v2ray from the package v2ray", c->label()));
  fs::remove_all(home);
}

TEST(PackagedCore, FilesTheRecordsDoNotVouchFor) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  const std::string list = slurp(std::string(kDpkg) + "/info/v2ray.list");
  std::string scratch = make_temp_dir();
  ::chmod(scratch.c_str(), 0755);
  // Small stand-ins for the cases that need a file of our own.
  auto placed = [&](const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
    std::string f = scratch + "/" + name;
    write_text(f, "#!/bin/sh\n");
    if (::chown(f.c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << f;
    ::chmod(f.c_str(), mode);
    return f;
  };
  struct Case {
    const char* what;
    std::string dpkg, file, why;
  };
  std::vector<Case> cases = {
      {"the package removed", records("v2ray", "", ""), kV2ray, "no installed package owns it"},
      {"another content than the package's", records("v2ray", list, std::string(32, '0') + "  usr/bin/v2ray\n"), kV2ray,
       "its content differs from what the package v2ray installed"},
      {"no checksum recorded", records("v2ray", list, std::string(32, '0') + "  usr/bin/v2ctl\n"), kV2ray,
       "its package v2ray records no checksum for it"},
  };
  if (::getuid() == 0) {
    std::string other = placed("other", 65534, 65534, 0755);
    std::string group = placed("group", 0, 65534, 0775);
    std::string fine = placed("fine", 0, 0, 0755);
    cases.push_back({"someone else's file", records("x", other + "\n", ""), other, "it is not owned by root"});
    cases.push_back({"a group may change it", records("x", group + "\n", ""), group, "users other than root can change it"});
    // The scratch folder lies in /tmp, which everyone may write to.
    cases.push_back({"a folder others may change", records("x", fine + "\n", ""), fine,
                     "users other than root can change its folder /tmp"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string pkg;
    EXPECT_EQ(packagedWhy(c.dpkg, c.file, pkg), c.why);
    fs::remove_all(c.dpkg);
  }
  fs::remove_all(scratch);
}

// A copy in ~/.local/bin that no package owns, with the package gone: never run, and the
// log says why once.
TEST(PackagedCore, AnUnpackagedCopyOnPathIsNeverRun) {
  std::string home = make_temp_dir();
  std::string bin = home + "/.local/bin";
  fs::create_directories(bin);
  const std::string marker = home + "/ran";
  write_text(bin + "/v2ray", "#!/bin/sh\ntouch '" + marker + "'\necho 'V2Ray 4.34.0 (user)'\n");
  ::chmod((bin + "/v2ray").c_str(), 0755);
  PathVar path(bin + ":/usr/bin:/bin");

  LogCapture log;
  std::string gone = records("v2ray", "", "");
  auto p = std::make_shared<xrayPool>(xrayOptions{.fail_memo = 0s, .dpkg_dir = gone}, xrayAssets{},
                                      std::vector<std::string>{});
  p->SetNodeHome(home);
  for (int i = 0; i < 2; ++i) {
    auto c = p->ensureCore(base::Context::Background());
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(ErrNodesUnsupported));
  }
  Node n{.Proto = "vmess", .Server = "127.0.0.1", .Port = 9, .ID = kUUID, .Method = "auto", .Net = "tcp",
         .Security = "none"};
  auto d = p->dialNode(base::Context::Background(), "127.0.0.1:9", n);
  ASSERT_FALSE(d);
  EXPECT_EQ(DialError::from(d.error())->Detail, "nodes are not supported on this computer");
  EXPECT_FALSE(fs::exists(marker));
  std::vector<std::string> want{fmt::format("nodes: not using the core at {}/v2ray: no installed package owns it", bin)};
  if (fs::exists(kV2ray)) want.push_back("nodes: not using the core at /usr/bin/v2ray: no installed package owns it");
  want.push_back("nodes: no core installed by a package was found (install the package v2ray, or xray); nodes are "
                 "not supported on this computer");
  EXPECT_EQ(nodeLines(log.text()), want);

  // With the package in place the copy first on PATH is still passed over.
  if (haveV2ray()) {
    auto q = std::make_shared<xrayPool>(xrayOptions{.dpkg_dir = kDpkg}, xrayAssets{}, std::vector<std::string>{});
    q->SetNodeHome(home);
    auto c = q->ensureCore(base::Context::Background());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->path, kV2ray);
    EXPECT_FALSE(fs::exists(marker));
  }
  fs::remove_all(gone);
  fs::remove_all(home);
}

std::string md5(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Why users other than root could change `dir` or a folder above it; empty when none can.
std::string othersMayChange(const std::string& dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return dir + ": " + ec.message();
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return p.string() + " cannot be read";
    if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0))
      return "users other than root can change " + p.string();
    if (p == p.root_path()) return "";
  }
}

// A new folder that only root can change, as the core check wants of a core's folders: beside
// the test program, else in /run. The checkout may lie anywhere (under /tmp, say); `why` says
// what each place lacked when there is none.
std::string rootOnlyDir(std::string& why) {
  for (const std::string& at : {fs::read_symlink("/proc/self/exe").parent_path().string(), std::string("/run")}) {
    if (std::string no = othersMayChange(at); !no.empty()) {
      why += (why.empty() ? "" : "; ") + no;
      continue;
    }
    std::string tmpl = at + "/pkgcore-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why += (why.empty() ? "" : "; ") + at + ": " + std::strerror(errno);
      continue;
    }
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
  }
  return "";
}

// A package of our own, in a folder only root may change: vouched for while the file is what
// its records say, checked again once it changes.
TEST(PackagedCore, ACoreChangedAfterItsCheckIsCheckedAgain) {
  if (::getuid() != 0) GTEST_SKIP() << "the folders must be root's";
  std::string why;
  const std::string root = rootOnlyDir(why);
  if (root.empty()) GTEST_SKIP() << "no folder here that only root can change: " << why;
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{root};
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/dpkg/info");
  const std::string core = root + "/bin/v2ray";
  auto install = [&](const std::string& body, bool records) {
    write_text(core, body);
    ::chmod(core.c_str(), 0755);
    if (!records) return;
    write_text(root + "/dpkg/info/v2ray.list", "/.\n" + core + "\n");
    write_text(root + "/dpkg/info/v2ray.md5sums", md5(body) + "  " + core.substr(1) + "\n");
  };
  install("#!/bin/sh\necho 'V2Ray 4.34.0 (packaged)'\n", true);
  PathVar path(root + "/bin");

  LogCapture log;
  std::string home = make_temp_dir();
  auto p = std::make_shared<xrayPool>(xrayOptions{.fail_memo = 0s, .dpkg_dir = root + "/dpkg"}, xrayAssets{},
                                      std::vector<std::string>{});
  p->SetNodeHome(home);
  auto c = p->ensureCore(base::Context::Background());
  ASSERT_TRUE(c) << c.error().message() << log.text();
  EXPECT_EQ(c->path, core);
  EXPECT_EQ(c->label(), "v2ray 4.34.0");

  // Replaced behind dpkg's back: refused until its records say so.
  install("#!/bin/sh\necho 'V2Ray 4.34.1 (changed)'\n", false);
  auto again = p->ensureCore(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrNodesUnsupported));
  EXPECT_FALSE(p->NodeReady());
  const std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("nodes: the core at {} changed since it was checked; checking it again", core)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("nodes: not using the core at {}: its content differs from what the package v2ray "
                                  "installed",
                                  core)),
            std::string::npos)
      << text;
  install("#!/bin/sh\necho 'V2Ray 4.34.1 (upgraded)'\n", true);
  c = p->ensureCore(base::Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->label(), "v2ray 4.34.1");
  fs::remove_all(home);
}

// A build with a pin for this machine runs its own download even with Debian's v2ray
// installed, and never falls back to the package when the download fails; the package's file
// is left as it was.
TEST(PackagedCore, APinKeepsThePinnedCoreFirst) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  const std::string before = fileStamp(kV2ray);
  LogCapture log;
  std::string home = make_temp_dir();
  const std::string core = "#!/bin/sh\necho 'Xray 26.11.9 (pinned)'\n";
  const xrayAssets pins{{buildKey(), {"Xray-linux-64.zip", egress::testing::sha("-"), "xray", egress::testing::sha(core)}}};
  auto p = std::make_shared<xrayPool>(xrayOptions{.dpkg_dir = kDpkg}, pins, std::vector<std::string>{});
  p->SetNodeHome(home);
  auto c = p->ensureCore(base::Context::Background());
  ASSERT_FALSE(c) << "nothing pinned on disk and no source to fetch it from";
  EXPECT_TRUE(c.error().is(ErrNodeDownload)) << c.error().message();

  fs::create_directories(home + "/bin/xray-v26.11.9");
  write_text(home + "/bin/xray-v26.11.9/orvane-xray", core);
  ::chmod((home + "/bin/xray-v26.11.9/orvane-xray").c_str(), 0755);
  auto q = std::make_shared<xrayPool>(xrayOptions{.dpkg_dir = kDpkg}, pins, std::vector<std::string>{});
  q->SetNodeHome(home);
  c = q->ensureCore(base::Context::Background());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->path, home + "/bin/xray-v26.11.9/orvane-xray");
  EXPECT_EQ(c->family, coreFamily::xray);
  EXPECT_EQ(c->label(), "Xray 26.11.9");
  EXPECT_EQ(c->package, "");
  EXPECT_EQ(log.text().find("nodes: using v2ray"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("/usr/bin/v2ray"), std::string::npos) << "the package's core is not even looked at";
  EXPECT_EQ(fileStamp(kV2ray), before);
  fs::remove_all(home);
}

// Without a pin, pids.json of a crashed run names children of /usr/bin/v2ray: a core we ran
// (our command line, still waiting for its document) is killed; a v2ray the user runs with a
// configuration of their own, under a pid the list also names, is left alone.
TEST(PackagedCore, LeftoversOnThePackagedCoreAreOnlyOurs) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  std::string home = make_temp_dir();
  base::ProcessSpec ours;
  ours.argv = {kV2ray, "-config", "stdin:"};
  ours.new_process_group = true;
  ours.in = base::Stdio::Pipe;  // kept open: the core waits for its document
  ours.out = ours.err = base::Stdio::Null;
  auto leftover = base::Process::start(ours);
  ASSERT_TRUE(leftover);
  const int port = egress::testing::free_port();
  write_text(home + "/own.json",
             fmt::format(R"({{"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks"}}],)"
                         R"("outbounds":[{{"protocol":"freedom"}}]}})",
                         port));
  auto users = egress::testing::Daemon::start({kV2ray, "-config", home + "/own.json"}, port, home + "/own.log");
  auto usersPid = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto c = cmdline(std::stoi(name));
      if (c.size() == 3 && c[0] == kV2ray && c[2] == home + "/own.json") return std::stoi(name);
    }
    return 0;
  }();
  ASSERT_GT(usersPid, 1);

  fs::create_directories(home + "/xray");
  write_text(home + "/xray/pids.json", fmt::format("[{}, {}]", leftover->pid(), usersPid));
  auto p = std::make_shared<xrayPool>(xrayOptions{.dpkg_dir = kDpkg}, xrayAssets{}, std::vector<std::string>{});
  p->SetNodeHome(home);
  auto st = leftover->wait(base::Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(::kill(usersPid, 0), 0) << "the user's own v2ray still runs";
  EXPECT_TRUE(egress::testing::port_open(port));
  EXPECT_EQ(slurp(home + "/xray/pids.json"), "[]");
  fs::remove_all(home);
}

TEST(CoreFamilies, VersionLinesArgumentsAndWhatEachCarries) {
  struct V {
    const char* out;
    bool ok;
    coreFamily fam;
    int major, minor;
  };
  const V versions[] = {
      {"V2Ray 4.34.0 (user) 20230518-074445 (linux/amd64)\nsecond line", true, coreFamily::v2ray, 4, 34},
      {"Xray 1.8.4 (Xray) 2bd6e2d (linux/amd64)\n", true, coreFamily::xray, 1, 8},
      {"V2Ray 5.4.1 (edition) Custom (linux/amd64)", true, coreFamily::v2ray,
       5, 4},
      {"flag provided but not defined: -version\n", false, coreFamily::xray, 0, 0},
      {"", false, coreFamily::xray, 0, 0},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.out);
    auto c = parseCoreVersion(v.out);
    ASSERT_EQ(c.has_value(), v.ok);
    if (!c) continue;
    EXPECT_EQ(c->family, v.fam);
    EXPECT_EQ(c->major, v.major);
    EXPECT_EQ(c->minor, v.minor);
  }

  const xrayCore xray{.family = coreFamily::xray, .major = 26, .minor = 11, .patch = 9};
  const xrayCore v2ray{.family = coreFamily::v2ray, .major = 4, .minor = 34};
  const xrayCore v2ray436{.family = coreFamily::v2ray, .major = 4, .minor = 36};
  EXPECT_EQ(coreArgs(xray), (std::vector<std::string>{"run", "-c", "stdin:"}));
  EXPECT_EQ(coreArgs(v2ray), (std::vector<std::string>{"-config", "stdin:"}));

  const std::string pbk(43, 'k');
  struct G {
    const char* what;
    Node n;
    std::string missing;  // on v2ray 4.34
  };
  const G gaps[] = {
      {"vmess ws tls", {.Proto = "vmess", .ID = kUUID, .Method = "auto", .Net = "ws", .Security = "tls"}, ""},
      {"trojan tcp", {.Proto = "trojan", .Pass = "p", .Net = "tcp", .Security = "tls"}, ""},
      {"vless tcp tls", {.Proto = "vless", .ID = kUUID, .Net = "tcp", .Security = "tls"}, ""},
      {"ss chacha20", {.Proto = "ss", .Pass = "p", .Method = "chacha20-ietf-poly1305", .Net = "tcp"}, ""},
      {"vless reality vision",
       {.Proto = "vless", .ID = kUUID, .Flow = "xtls-rprx-vision", .Net = "tcp", .Security = "reality", .SNI = "a.test",
        .PBK = pbk},
       "REALITY"},
      {"vless vision over tls", {.Proto = "vless", .ID = kUUID, .Flow = "xtls-rprx-vision", .Net = "tcp", .Security = "tls"},
       "the vision flow (xtls-rprx-vision)"},
      {"vless xhttp", {.Proto = "vless", .ID = kUUID, .Net = "xhttp", .Security = "tls"}, "the XHTTP transport"},
      {"vmess httpupgrade", {.Proto = "vmess", .ID = kUUID, .Method = "auto", .Net = "httpupgrade", .Security = "tls"},
       "the HTTPUpgrade transport"},
      {"trojan grpc", {.Proto = "trojan", .Pass = "p", .Net = "grpc", .Security = "tls"}, "the gRPC transport"},
      {"ss 2022", {.Proto = "ss", .Pass = "p", .Method = "2022-blake3-aes-128-gcm", .Net = "tcp"},
       "the Shadowsocks method 2022-blake3-aes-128-gcm"},
  };
  for (const auto& g : gaps) {
    SCOPED_TRACE(g.what);
    EXPECT_EQ(gapOf(xray, g.n).missing, "") << "the pinned family carries every node";
    coreGap gap = gapOf(v2ray, g.n);
    EXPECT_EQ(gap.missing, g.missing);
    if (!g.missing.empty()) {
      EXPECT_EQ(gap.core, "v2ray 4.34.0");
      EXPECT_EQ(gap.install, "Xray");
    }
  }
  EXPECT_EQ(gapOf(v2ray436, gaps[8].n).missing, "") << "gRPC came with 4.36";
}

// Where the protocol allows, either family gets the very same document; v2ray 4 reads the
// WebSocket Host header only from "headers" and needs a TLS name when none is given. Debian's
// v2ray takes each as it is.
TEST(CoreFamilies, OneDocumentForBothFamilies) {
  const xrayCore xray{.family = coreFamily::xray};
  const xrayCore v2ray{.family = coreFamily::v2ray, .major = 4, .minor = 34};
  const Node same[] = {
      {.Proto = "vmess", .Server = "127.0.0.1", .Port = 1, .ID = kUUID, .Method = "auto", .Net = "tcp", .Security = "none"},
      {.Proto = "vmess", .Server = "n.test", .Port = 443, .ID = kUUID, .Method = "aes-128-gcm", .Net = "ws", .Path = "/w",
       .Security = "tls", .SNI = "n.test", .ALPN = "h2,http/1.1"},
      {.Proto = "trojan", .Server = "t.test", .Port = 443, .Pass = "tp", .Net = "tcp", .Security = "tls", .SNI = "t.test"},
      {.Proto = "vless", .Server = "10.0.0.5", .Port = 1, .ID = kUUID, .Net = "tcp", .Security = "none"},
      {.Proto = "ss", .Server = "s.test", .Port = 8388, .Pass = "sp", .Method = "aes-256-gcm", .Net = "tcp",
       .Security = "none"},
  };
  std::vector<std::string> docs;
  for (const auto& n : same) {
    SCOPED_TRACE(n.Label());
    ASSERT_TRUE(n.Check());
    std::string a = xrayConfig(1080, "u", "p", "", n, coreDialect(xray));
    EXPECT_EQ(xrayConfig(1080, "u", "p", "", n, coreDialect(v2ray)), a);
    EXPECT_EQ(a, xrayConfig(1080, "u", "p", "", n)) << "the pinned core's document is unchanged";
    docs.push_back(a);
  }
  Node hosted = same[1];
  hosted.HostHdr = "cdn.test";
  std::string a = xrayConfig(1080, "u", "p", "", hosted, coreDialect(xray));
  std::string b = xrayConfig(1080, "u", "p", "", hosted, coreDialect(v2ray));
  std::string withHeaders = a;
  withHeaders.replace(withHeaders.find(R"("host":"cdn.test")"), 0, R"("headers":{"Host":"cdn.test"},)");
  EXPECT_EQ(b, withHeaders);
  docs.push_back(b);
  Node unnamed = same[2];
  unnamed.SNI.clear();
  a = xrayConfig(1080, "u", "p", "", unnamed, coreDialect(xray));
  b = xrayConfig(1080, "u", "p", "", unnamed, coreDialect(v2ray));
  EXPECT_EQ(a.find("serverName"), std::string::npos);
  std::string named = a;
  named.replace(named.find(R"("fingerprint":"chrome")") + 22, 0, R"(,"serverName":"t.test")");
  EXPECT_EQ(b, named);
  docs.push_back(b);

  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    base::ProcessSpec check;
    check.argv = {kV2ray, "-test", "-config", "stdin:"};
    auto r = base::run_process(base::Context::Background(), check, doc);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.ok()) << r->out << r->err;
  }
}

// The node's server side: a second v2ray on loopback with a freedom outbound.
egress::testing::Daemon nodeServer(const std::string& dir, int port, const std::string& inbound) {
  std::string in = inbound;
  in.replace(in.find('{') + 1, 0, fmt::format(R"("listen":"127.0.0.1","port":{},)", port));
  std::string file = fmt::format("{}/server-{}.json", dir, port);
  write_text(file, fmt::format(R"({{"log":{{"loglevel":"warning"}},"inbounds":[{}],"outbounds":[{{"protocol":"freedom"}}]}})",
                               in));
  return egress::testing::Daemon::start({kV2ray, "-config", file}, port, file + ".log");
}

TEST(PackagedCore, VMessAndTrojanNodesThroughDebiansV2ray) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  const std::string pki = egress::testing::pki();
  egress::testing::LoopServer echo(egress::testing::echo);
  std::string home = make_temp_dir();
  xrayOptions o{.dpkg_dir = kDpkg};
  // The test CA reaches the core inside its document, never through a file or a variable.
  o.verify_pem = slurp(pki + "/ca.pem");
  auto p = std::make_shared<xrayPool>(o, xrayAssets{}, std::vector<std::string>{});
  p->SetNodeHome(home);

  struct Case {
    const char* name;
    Node node;
    std::string inbound;
  };
  const Case cases[] = {
      {"vmess", Node{.Proto = "vmess", .Server = "127.0.0.1", .ID = kUUID, .Method = "auto", .Net = "tcp"},
       fmt::format(R"({{"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}})", kUUID)},
      {"trojan with TLS",
       Node{.Proto = "trojan", .Server = "127.0.0.1", .Pass = "trojan-secret-pass", .Net = "tcp", .Security = "tls"},
       fmt::format(R"({{"protocol":"trojan","settings":{{"clients":[{{"password":"trojan-secret-pass"}}]}},)"
                   R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[)"
                   R"({{"certificateFile":"{0}/hop.pem","keyFile":"{0}/hop.key"}}]}}}}}})",
                   pki)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = egress::testing::free_port();
    auto server = nodeServer(home, port, c.inbound);
    Node n = c.node;
    n.Port = port;
    n = n.Normalize();
    ASSERT_TRUE(n.Check()) << n.Check().error().message();
    auto s = p->dialNode(base::Context::Background(), fmt::format("127.0.0.1:{}", echo.port()), n);
    ASSERT_TRUE(s) << s.error().message();
    bool first = false;
    (*s)->on_first_byte([&](const base::Error* e) { first = e == nullptr; });
    ASSERT_TRUE((*s)->write("through the packaged core"));
    char buf[25];
    ASSERT_TRUE(read_full(**s, buf, sizeof buf));
    EXPECT_EQ(std::string(buf, sizeof buf), "through the packaged core");
    EXPECT_TRUE(first);
    // v2ray's own command line, with the secrets on stdin only.
    auto pids = p->pidsForTest();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(cmdline(pids[0]), (std::vector<std::string>{kV2ray, "-config", "stdin:"}));
    (*s)->close();
    p->StopNodes();
  }

  // A node that needs what v2ray 4 lacks is refused before anything starts.
  Node reality{.Proto = "vless", .Server = "127.0.0.1", .Port = echo.port(), .ID = kUUID, .Flow = "xtls-rprx-vision",
               .Net = "tcp", .Security = "reality", .SNI = "a.test", .PBK = std::string(43, 'k')};
  ASSERT_TRUE(reality.Check());
  auto r = p->ensure(base::Context::Background(), false, reality);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNodeCoreLacks));
  auto core = p->ensureCore(base::Context::Background());
  ASSERT_TRUE(core);
  EXPECT_EQ(r.error().message(), fmt::format("the component for nodes on this computer cannot carry this node: {} "
                                             "lacks REALITY; install Xray",
                                             core->label()));
  EXPECT_EQ(p->procCount(), 0u);
  EXPECT_TRUE(p->pidsForTest().empty());
  auto d = p->dialNode(base::Context::Background(), "127.0.0.1:9", reality);
  ASSERT_FALSE(d);
  EXPECT_EQ(DialError::from(d.error())->Detail, r.error().message());
  ASSERT_TRUE(p->coreGapFor(reality));
  EXPECT_EQ(p->coreGapFor(reality)->missing, "REALITY");
  EXPECT_FALSE(p->coreGapFor(cases[0].node.Normalize()));
  fs::remove_all(home);
}

}  // namespace
}  // namespace zvt::egress
