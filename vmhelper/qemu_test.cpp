// The helper on real QEMU with the test guest (testing/vmguest): boots, the guest's view of
// the host, shared folders, stops, the lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/strings.hpp"
#include "vmhelper/harness_fixture.hpp"

namespace zvt::vmhelper {
namespace {

using namespace harness;

const std::string kHelper = ORVANE_VM;

std::string g_guest;       // the cached guest disk
std::string g_skip;        // why the machine tests cannot run here

std::string missing_tool() {
  for (const char* tool : {"qemu-system-x86_64", "bwrap", "slirp4netns", "genisoimage"})
    if (!base::look_path(tool)) return std::string(tool) + " is not installed (scripts/setup.sh)";
  if (!fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) return "OVMF is not installed (scripts/setup.sh)";
  return "";
}

class VmQemuHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_skip = missing_tool();
    if (!g_skip.empty()) return;
    base::ProcessSpec make;
    make.argv = {std::string(ZVT_SOURCE_DIR) + "/testing/vmguest/make.sh", std::string(ZVT_SOURCE_DIR) + "/build/vmguest"};
    make.in = base::Stdio::Null;
    make.out = base::Stdio::Pipe;
    make.err = base::Stdio::Pipe;
    auto [ctx, cancel] = base::Context::Background().with_timeout(600s);
    auto r = base::run_process(ctx, make);
    cancel();
    if (!r || !r->status.ok()) {
      g_skip = "the test guest could not be made: " + (r ? r->err : r.error().message());
      return;
    }
    g_guest = std::string(base::trim_space(r->out));
  }

  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }

  // A machine folder with a copy of the guest and a seed that runs `script`.
  void prepare(const TempDir& d, const std::string& script, std::string_view extra = "") {
    if (!fs::exists(d / "disk.img")) fs::copy_file(g_guest, d / "disk.img");
    fs::remove_all(d / "seed");
    fs::create_directories(d / "seed");
    put(d / "seed/meta-data", "instance-id: vmhelper-test\n");
    put(d / "seed/script", script);
    base::ProcessSpec iso;
    iso.argv = {"genisoimage", "-quiet", "-o", d / "seed.iso", "-V", "cidata", "-r", "-J", d / "seed"};
    iso.in = base::Stdio::Null;
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    auto r = base::run_process(ctx, iso);
    cancel();
    ASSERT_TRUE(r && r->status.ok());
    fs::remove(d / "seed.iso.tmp");
    put(d / "run.json", run_json(d, extra));
  }

  // Whether the console log holds `line` `times` times (it grows over runs) within the time.
  static bool wait_console(const TempDir& d, std::string_view line, std::chrono::seconds within, int times = 1) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (count(slurp(d / "console.log"), line) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// A listener on the host's loopback that the guest must not reach.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool accepted_any() {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(VmQemuHelper, RunsTheGuestCutOffFromTheHostLoopbackSharesDataAndStops) {
  TempDir d;
  std::string data = d / "d,x y";
  fs::create_directories(data);
  Listener host;
  ASSERT_GT(host.port, 0);
  std::string data_keys = "\"data\":\"" + data + "\",\"dataTag\":\"data\"";
  prepare(d,
          "mount data data\nwrite /mnt/data/from-guest hello\nnet\nconnect 10.0.2.2 " + std::to_string(host.port) +
              "\n",
          data_keys);
  std::string first_uuid;
  ino_t efi_inode = 0;
  {
    HelperRun r(kHelper, {"run", d / "run.json"});
    ASSERT_TRUE(wait_console(d, "vmguest: ready", 120s)) << slurp(d / "console.log") << r.out() << r.err();
    EXPECT_TRUE(wait_state(d / "status.json", "running", 5s)) << slurp(d / "status.json");
    EXPECT_TRUE(r.out().starts_with("state=starting [:]\nstate=running [:]\n")) << r.out();
    std::string console = slurp(d / "console.log");
    first_uuid = std::string(base::trim_space(slurp(d / "machine.id")));
    EXPECT_NE(console.find("vmguest: uuid " + first_uuid), std::string::npos) << console;
    EXPECT_NE(console.find("vmguest: meta-data instance-id: vmhelper-test"), std::string::npos);
    EXPECT_NE(console.find("vmguest: write /mnt/data/from-guest ok"), std::string::npos) << console;
    EXPECT_EQ(slurp(data + "/from-guest"), "hello\n");
    // QEMU's 10.0.2.2 is the namespace's own loopback, not this computer's.
    EXPECT_NE(console.find("connect 10.0.2.2:" + std::to_string(host.port) + " failed"), std::string::npos) << console;
    EXPECT_NE(console.find("refused"), std::string::npos) << console;
    EXPECT_FALSE(host.accepted_any());
    struct stat st {};
    ASSERT_EQ(::stat((d / "console.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((d / "efi.vars").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    efi_inode = st.st_ino;

    r.signal(SIGTERM);
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait_exit(120s), 0) << r.out() << r.err();
    EXPECT_EQ(count(r.out(), "state=stopping"), 1) << r.out();
    EXPECT_NE(r.out().find("state=stopped [\"why\": \"requested\"]"), std::string::npos) << r.out();
    EXPECT_NE(slurp(d / "console.log").find("vmguest: power button: powering off"), std::string::npos);
  }

  // Again, read-only, with a guest that ignores the power button: the same identity, the
  // same EFI store, and a forced stop after the grace period.
  prepare(d, "ignore\nmount data data\nwrite /mnt/data/read-only no\n", data_keys + ",\"dataReadOnly\":true");
  HelperRun r(kHelper, {"run", d / "run.json"});
  ASSERT_TRUE(wait_console(d, "vmguest: ignoring the power button", 120s)) << r.out() << r.err();
  ASSERT_TRUE(wait_console(d, "vmguest: ready", 60s, 2)) << slurp(d / "console.log");
  std::string console = slurp(d / "console.log");
  EXPECT_EQ(count(console, "vmguest: uuid " + first_uuid), 2) << console;
  EXPECT_NE(console.find("vmguest: write /mnt/data/read-only failed"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(data + "/read-only"));
  struct stat st {};
  ASSERT_EQ(::stat((d / "efi.vars").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, efi_inode);
  ASSERT_TRUE(wait_state(d / "status.json", "running", 10s));
  r.signal(SIGTERM);
  ASSERT_TRUE(wait_console(d, "vmguest: power button ignored", 60s)) << slurp(d / "console.log");
  EXPECT_EQ(r.wait_exit(120s), 0) << r.out() << r.err();
  EXPECT_NE(r.out().find("state=stopped [\"why\": \"forced\"]"), std::string::npos) << r.out();
}

TEST_F(VmQemuHelper, AGuestPowersOffByItselfWhileASecondHelperIsTurnedAway) {
  TempDir d;
  prepare(d, "sleep 4\npoweroff\n");
  HelperRun r(kHelper, {"run", d / "run.json"});
  ASSERT_TRUE(wait_state(d / "status.json", "running", 60s)) << r.out() << r.err();
  std::string before = slurp(d / "status.json");
  HelperRun second(kHelper, {"run", d / "run.json"});
  EXPECT_EQ(second.wait_exit(30s), 4);
  EXPECT_EQ(second.err(), "orvane-vm: this virtual machine is already running\n");
  EXPECT_EQ(r.wait_exit(120s), 0) << r.out() << r.err();
  EXPECT_NE(r.out().find("state=stopped [\"why\": \"guest\"]"), std::string::npos) << r.out();
  EXPECT_NE(slurp(d / "console.log").find("vmguest: powering off"), std::string::npos);
}

// The QEMU process whose command line holds `uuid`, or 0.
pid_t qemu_of(const std::string& uuid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    if (cmd.starts_with("/") && cmd.find("qemu-system-x86_64") != std::string::npos &&
        cmd.find(std::string("-uuid") + '\0' + uuid) != std::string::npos && cmd.find("bwrap") == std::string::npos)
      return pid_t(std::stol(name));
  }
  return 0;
}

TEST_F(VmQemuHelper, AMachineThatEndsWithoutTheGuestIsAnError) {
  TempDir d;
  prepare(d, "");
  HelperRun r(kHelper, {"run", d / "run.json"});
  ASSERT_TRUE(wait_console(d, "vmguest: ready", 120s)) << r.out() << r.err();
  pid_t qemu = qemu_of(std::string(base::trim_space(slurp(d / "machine.id"))));
  ASSERT_GT(qemu, 0);
  ::kill(qemu, SIGKILL);
  EXPECT_EQ(r.wait_exit(60s), 2) << r.out() << r.err();
  std::string s = slurp(d / "status.json");
  EXPECT_NE(s.find("\"error\":\"QEMU ended unexpectedly: "), std::string::npos) << s;
  EXPECT_NE(s.find("\"why\":\"error\""), std::string::npos) << s;
}

TEST_F(VmQemuHelper, AGuestThatPanicsIsAnError) {
  TempDir d;
  prepare(d, "panic\n");
  HelperRun r(kHelper, {"run", d / "run.json"});
  EXPECT_EQ(r.wait_exit(120s), 2) << r.out() << r.err();
  EXPECT_NE(slurp(d / "console.log").find("vmguest: panicking"), std::string::npos);
  std::string s = slurp(d / "status.json");
  EXPECT_NE(s.find("\"error\":\"the guest panicked\""), std::string::npos) << s;
}

TEST_F(VmQemuHelper, WithoutQemuTheHelperNamesThePackageToInstall) {
  TempDir d;
  prepare(d, "");
  base::Environ env = base::Environ::current();
  env.set("PATH", d / "empty");
  HelperRun r(kHelper, {"run", d / "run.json"}, env);
  EXPECT_EQ(r.wait_exit(30s), 1);
  EXPECT_EQ(r.err(), "orvane-vm: config: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)\n");
  EXPECT_NE(slurp(d / "status.json").find("\"why\":\"config\""), std::string::npos);
}

// The processes, not yet reaped, whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (slurp(e.path() / "cmdline").find(needle) != std::string::npos) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// slirp4netns fails (no /dev/net/tun where it runs) after QEMU has started paused in its
// sandbox: the error carries slirp4netns's own words, and nothing the helper started is left.
// A shell between the helper and bwrap, whose own child outlives it, stands for a sandboxed
// child that had not yet armed --die-with-parent: a kill of the helper's direct child alone
// would leave bwrap and QEMU running.
TEST(VmQemuNetwork, ASlirpThatFailsEndsEverythingTheHelperStartedAndSaysWhy) {
  if (std::string why = missing_tool(); !why.empty()) GTEST_SKIP() << why;
  if (::getuid() != 0) GTEST_SKIP() << "hiding /dev/net/tun needs a mount namespace of root's";
  if (!base::look_path("unshare")) GTEST_SKIP() << "unshare is not installed";
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash for the stand-in";
  TempDir d;
  fs::create_directories(d / "bin");
  put(d / "disk.img", "");
  fs::resize_file(d / "disk.img", 1 << 20);
  put(d / "run.json", run_json(d));
  const std::string real_bwrap = base::look_path("bwrap").value_or("bwrap");
  // bwrap's parent is a subshell that outlives the shim when only the shim is killed; the shim
  // lets go of bwrap's report pipe so that the report still ends when bwrap closes it.
  const std::string let_go = "[ -n \"$fd\" ] && eval \"exec $fd>&-\"\nwait\n";
  put(d / "bin/bwrap", "#!/bin/bash\nfd=\nprev=\nfor a; do [ \"$prev\" = --info-fd ] && fd=$a; prev=$a; done\n(\n'" +
                           real_bwrap + "' \"$@\" &\n" + let_go + ") &\n" + let_go);
  ::chmod((d / "bin/bwrap").c_str(), 0755);
  base::Environ env = base::Environ::current();
  env.set("PATH", d / "bin:" + env.get("PATH").value_or("/usr/bin:/bin"));
  HelperRun r(*base::look_path("unshare"),
              {"-m", "sh", "-c", "mount -t tmpfs tmpfs /dev/net && exec \"$0\" \"$@\"", kHelper, "run", d / "run.json"},
              env);
  EXPECT_EQ(r.wait_exit(60s), 1) << r.out() << r.err();
  EXPECT_NE(r.err().find("orvane-vm: config: network isolation: slirp4netns did not come up: "
                         "open(\"/dev/net/tun\"): No such file or directory"),
            std::string::npos)
      << r.err();
  EXPECT_NE(slurp(d / "status.json").find("open(\\\"/dev/net/tun\\\")"), std::string::npos) << slurp(d / "status.json");
  // SIGKILL takes a moment to land; a survivor stays.
  std::vector<pid_t> left = processes_naming(d / "disk.img");
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = processes_naming(d / "disk.img");
  }
  for (pid_t p : left) ADD_FAILURE() << "left running: " << slurp("/proc/" + std::to_string(p) + "/cmdline");
  for (pid_t p : left) ::kill(p, SIGKILL);
}

TEST_F(VmQemuHelper, SharesThatCannotBeMadeEndTheHelperBeforeTheGuestStarts) {
  TempDir d;
  prepare(d, "poweroff\n");
  put(d / "plain-file", "x");
  struct Case {
    std::string extra, error, why;
    bool qemu_said = false;  // QEMU itself refused (its last line ends the message)
  };
  const std::vector<Case> cases = {
      {"\"data\":\"" + (d / "plain-file") + "\",\"dataTag\":\"data\"", "shared folder not found: " + (d / "plain-file"),
       "data"},
      {"\"data\":\"" + d.path() + "\",\"dataTag\":\"orvane\",\"shareTag\":\"orvane\"",
       "data: the tag orvane is already used by the Orvane share", "config"},
      // The Orvane share's folder is not checked by the helper; QEMU, still paused, refuses it.
      {"\"share\":\"" + (d / "no-such-folder") + "\",\"shareTag\":\"orvane\"", "config: qemu-system-x86_64: ", "config",
       true},
  };
  for (const auto& c : cases) {
    put(d / "run.json", run_json(d, c.extra));
    HelperRun r(kHelper, {"run", d / "run.json"});
    EXPECT_EQ(r.wait_exit(60s), 1);
    std::string s = slurp(d / "status.json");
    EXPECT_NE(s.find("\"why\":\"" + c.why + "\""), std::string::npos) << s;
    if (c.qemu_said) {
      EXPECT_TRUE(r.err().starts_with("orvane-vm: " + c.error)) << r.err();
      EXPECT_NE(r.err().find("no-such-folder"), std::string::npos) << r.err();
    } else {
      EXPECT_EQ(r.err(), "orvane-vm: " + c.error + "\n");
      EXPECT_EQ(r.out().find("qemu: "), std::string::npos) << r.out();
    }
  }
}

}  // namespace
}  // namespace zvt::vmhelper
