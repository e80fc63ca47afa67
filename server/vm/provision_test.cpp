/*
 * Checks what the provisioning code produces by putting it to use: scripts go through bash, the
 * seed image through isoinfo and cloud-init's own schema checker, and the share's modes through
 * child processes that take another uid. The tests that touch files work in the fixture's
 * temporary folder, reached through path(), while ids, placeholders and user data are compared as
 * plain strings. External tools are started by one helper that reports a failed start as a test
 * failure and leaves the exit status to the caller. The ownership test skips itself without root,
 * and the seed test skips its last part when cloud-init is not unpacked.
 */
#include "server/vm/provision.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "base/process.hpp"
#include "server/vm/vm.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;

// Starts the tool with all three streams piped and hands input to run_process. A non-zero exit is
// not a failure here, since callers look at status themselves. When the tool cannot be run at all,
// EXPECT records it and an empty output is returned, because ASSERT cannot be used in a function
// that returns a value.
base::ProcessOutput run(std::vector<std::string> argv, const std::string& input = {},
                        std::optional<base::Environ> env = std::nullopt) {
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.in = base::Stdio::Pipe;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  invocation.env = std::move(env);
  auto r = base::run_process(base::Context::Background(), invocation, input);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : base::ProcessOutput{};
}

class Share : public TempDirTest {};

TEST_F(Share, RunScriptQuotesTheGuestArguments) {
  const std::string withArgs = runScript({"-mode", "direct", "-relay-url", "off"});
  // Only the end of the script depends on the arguments, so only the end is compared. The fixed
  // flags stay bare and each given argument gets its own single quotes.
  EXPECT_TRUE(withArgs.ends_with(
      "exec /usr/local/bin/zvt -addr 127.0.0.1:7280 -auto-update=false '-mode' 'direct' '-relay-url' 'off'\n"))
      << withArgs;
  // With no arguments the line must stop right after the last fixed flag, without a trailing
  // space.
  EXPECT_TRUE(runScript({}).ends_with("exec /usr/local/bin/zvt -addr 127.0.0.1:7280 -auto-update=false\n"));

  // bash reads each argument back as it was given.
  const std::vector<std::string> args = {"it's", "", "two words", "$HOME", "`id`", "a\"b", "'", "\\n"};
  const std::string s = runScript(args);
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote is added and the string is opened again: it's becomes 'it'\''s'.
  EXPECT_NE(s.find("'it'\\''s'"), std::string::npos);
  // rfind picks the last exec of the program, so an earlier mention in the script would not be
  // taken for the command.
  const std::string exec = s.substr(s.rfind("exec /usr/local/bin/zvt"));
  // The program's name is swapped for a printf that prints each argument on a line of its own.
  // bash then does the real splitting and unquoting, and nothing of the guest server runs. The
  // empty argument shows up as an empty line, so a lost one would be noticed.
  const std::string probe = "printf '%s\\n' " + exec.substr(std::string("exec /usr/local/bin/zvt").size());
  auto out = run({"bash", "-c", probe});
  std::string want = "-addr\n127.0.0.1:7280\n-auto-update=false\n";
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(out.out, want);
}

TEST_F(Share, WriteShareKeepsAValidTokenAndReplacesOthers) {
  const std::string share = path("vm/share");
  // Three states that must lead to a new token: no file, one byte below the shortest accepted
  // length, and white space that trims to nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt}, {"15 bytes", std::string(15, 'x')}, {"blank", std::string("   \n\t ")}};
  for (const auto& [name, held] : cases) {
    SCOPED_TRACE(name);
    // Each case starts without a share folder, so in the first one writeShare has to create the
    // folders as well.
    std::filesystem::remove_all(share);
    if (held) spit(share + "/token", *held);
    ASSERT_TRUE(writeShare(share, {}));
    const std::string t = slurp(share + "/token");
    // 24 bytes are 192 bits, and at 6 bits a character that makes 32 characters with no padding.
    // regex_match covers the whole file, so even a trailing newline would fail.
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{32}"))) << t;
    EXPECT_EQ(modeOf(share + "/token"), 0600u);
    EXPECT_EQ(*readToken(share), t);
  }
  // The last case left a valid token behind; ten more writes with other arguments must not change
  // it, or a guest already paired would hold an old key.
  const std::string kept = slurp(share + "/token");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writeShare(share, {"-mode", "direct"}));
  EXPECT_EQ(slurp(share + "/token"), kept);
  EXPECT_EQ(modeOf(share), 0711u);
  // The parent folder is what keeps other users out on the host, because the share itself lets
  // anyone pass through.
  EXPECT_EQ(modeOf(path("vm")), 0700u);
  for (const char* f : {"install.sh", "run.sh", "settime.sh", "region.sh", "control.sh"}) {
    EXPECT_EQ(modeOf(share + "/" + f), 0755u) << f;
    // Every placeholder is filled.
    EXPECT_FALSE(std::regex_search(slurp(share + "/" + f), std::regex("@[A-Z_]+@"))) << f;
    // bash -n parses the script without running it, so a syntax error shows up here and nothing on
    // this computer is changed.
    auto syntax = run({"bash", "-n", share + "/" + f});
    EXPECT_TRUE(syntax.status.ok()) << f << ": " << syntax.err;
  }
  for (const auto& e : std::filesystem::directory_iterator(share))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vm-")) << e.path();

  // The length counts after trimming: this file has 19 bytes, of which 16 remain, and that is
  // accepted. The 15 bytes below are refused, which pins the limit from both sides.
  spit(share + "/token", "  " + std::string(16, 'k') + "\n");
  EXPECT_EQ(*readToken(share), std::string(16, 'k'));
  spit(share + "/token", std::string(15, 'k'));
  EXPECT_EQ(readToken(share).error().message(), "token too short");
}

// Whether fn holds for a process of that uid (and gid) alone.
bool holdsAs(uid_t uid, const std::function<bool()>& fn) {
  // The uid is given up in a child because the test process could not get root back afterwards.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first, then the gid, then the uid: once the uid is no longer root, the process may
    // not change its groups. Exit status 2 is kept for a failed switch, apart from the answers 0
    // and 1, and _exit leaves the parent's exit handlers and buffered output alone.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A crash or status 2 is recorded as a failure, so an expected false cannot come from a child
  // that did not change its uid.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child could not take uid " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The guest's mount shows the share with the host's owner and modes, and the guest user (uid
// 1000) is often not that owner (root, or another user): it still reaches run.sh, while
// listing the share, reading its key and reaching it on this computer stay the owner's.
TEST_F(Share, TheGuestUserRunsRunShWhoeverOwnsTheShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "owning the share as other users needs root";
  // Other users must be able to pass through the temporary folder; otherwise it, and not the
  // machine folder, would decide the checks on the host path.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const uid_t guest = 1000, stranger = 1002;
  // The owner is in turn root, the guest user itself and a third user. Only in the second round
  // does a reader own the share, so owns is true for one of the six pairs.
  for (uid_t owner : {0u, 1000u, 1001u}) {
    SCOPED_TRACE("owner " + std::to_string(owner));
    const std::string machine = path("vm-" + std::to_string(owner)), share = machine + "/share";
    ASSERT_TRUE(writeShare(share, {}));
    ASSERT_EQ(::chown(machine.c_str(), owner, owner), 0);
    // The iterator yields what lies below the machine folder, which is why that folder is changed
    // separately above. lchown would change a link itself, not its target.
    for (const auto& e : std::filesystem::recursive_directory_iterator(machine))
      ASSERT_EQ(::lchown(e.path().c_str(), owner, owner), 0) << e.path();
    // Where the guest mounts it: the share itself is the root of what the guest sees.
    const int root = ::open(share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    // Opening relative to the share's descriptor skips the folders above it, as in the guest,
    // where the 0700 machine folder is out of sight. The share's own mode still applies to the
    // child's uid.
    auto opens = [root](const char* name, int flags) {
      const int fd = ::openat(root, name, flags | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    const std::string onHost = share + "/run.sh";
    for (uid_t reader : {guest, stranger}) {
      SCOPED_TRACE("reader " + std::to_string(reader));
      const bool owns = reader == owner;
      // run.sh is 0755 and the share's 0711 lets anyone through to a known name, so both readers
      // succeed whoever the owner is.
      EXPECT_TRUE(holdsAs(reader, [&] { return opens("run.sh", O_RDONLY); }));
      EXPECT_EQ(holdsAs(reader, [&] { return opens("token", O_RDONLY); }), owns);
      // Listing needs read permission on the folder itself, which 0711 gives to the owner alone.
      EXPECT_EQ(holdsAs(reader, [&] { return opens(".", O_RDONLY | O_DIRECTORY); }), owns);
      // The full host path leads through the 0700 machine folder, so even the readable run.sh is
      // out of reach for others. access() judges by the real uid, which holdsAs changes along with
      // the effective one.
      EXPECT_EQ(holdsAs(reader, [&] { return ::access(onHost.c_str(), R_OK) == 0; }), owns);
    }
    ::close(root);
  }
}

TEST(Ids, InstanceIdsMacsAndTokensLookRight) {
  const std::string a = newInstanceID(), b = newInstanceID();
  EXPECT_TRUE(std::regex_match(a, std::regex("orvane-vm-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  // 52:54:00 is the prefix customary for QEMU guests. Its first byte, 0x52, marks a locally
  // administered unicast address, so only the last three bytes vary.
  EXPECT_TRUE(std::regex_match(newMAC(), std::regex("52:54:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}")));
  EXPECT_NE(*newToken(), *newToken());
}

TEST(Placeholders, EveryOccurrenceIsReplacedInOnePass) {
  // A placeholder used twice is filled both times. @PORTHEX@ is the forwarder port in hexadecimal:
  // 7290 = 1*4096 + 12*256 + 7*16 + 10, which is 1C7A.
  EXPECT_EQ(guestScript("@SHARE@/x @USER@ @PORT@ @PORTHEX@ @VSOCK@ @CTLPORT@ @SHARE@"),
            "/opt/orvane/x orvane 7290 1C7A 7284 7283 /opt/orvane");
  EXPECT_EQ(guestScript("@EGRESS_ENV@ @GUARD_RULES@ @APT_PROXY@ @DROPIN@"),
            "/etc/orvane/egress.env /etc/orvane/guard.nft /etc/apt/apt.conf.d/90orvane-egress "
            "/etc/systemd/system/orvane.service.d/orvane-egress.conf");
  // An unknown name between at signs and a lone at sign stay as they are. The unit name follows
  // the mount point, with the leading slash dropped and the other slashes turned into dashes.
  EXPECT_EQ(guestScript("@DATA_TAG@ @DATA_MOUNT@ @DATA_UNIT@ @OTHER@ a@b"),
            "orvane-data /home/orvane/shared home-orvane-shared.mount @OTHER@ a@b");
  EXPECT_EQ(mountUnit("/opt/orvane"), "opt-orvane.mount");
}

TEST(UserData, TheGuestsUnits) {
  const std::string d = userData();
  EXPECT_TRUE(d.starts_with("#cloud-config\n"));
  for (const char* want : {
           "path: /etc/systemd/system/opt-orvane.mount", "Type=9p", "Options=ro,trans=virtio,version=9p2000.L",
           "ListenStream=127.0.0.1:7281", "ExecStart=/opt/orvane/zvt vm-agent", "Requires=opt-orvane.mount",
           "ExecStartPre=+/bin/bash /opt/orvane/install.sh", "RestartSec=2",
           "- systemctl disable --now sshd.service || true",
           "- [systemctl, enable, --now, opt-orvane.mount, orvane-time.socket, orvane-agent.service, orvane.service]"})
    EXPECT_NE(d.find(want), std::string::npos) << want;
  // The guest server is dialled directly: no socket on its port, no proxy in between.
  EXPECT_EQ(d.find("systemd-socket-proxyd"), std::string::npos);
  EXPECT_EQ(d.find("vsock"), std::string::npos);
}

// cloud-init as Debian ships it, unpacked by scripts/setup.sh.
std::optional<std::vector<std::string>> cloudInit() {
  const std::string root = ZVT_CLOUD_INIT_ROOT;
  // Without either file the caller gets nullopt and skips. python3 is named outright because the
  // unpacked script is run through the system's interpreter.
  if (!exists(root + "/usr/bin/cloud-init") || !exists("/usr/bin/python3")) return std::nullopt;
  // The list ends with -c, so the caller must append the path of the document to check.
  return std::vector<std::string>{"/usr/bin/python3", root + "/usr/bin/cloud-init", "schema", "-c"};
}

base::Environ cloudInitEnv() {
  auto env = base::Environ::current();
  // The unpacked tree is not installed, so Python finds its modules only through this variable.
  // The rest of the current environment is kept.
  env.set("PYTHONPATH", std::string(ZVT_CLOUD_INIT_ROOT) + "/usr/lib/python3/dist-packages");
  return env;
}

TEST_F(Share, TheSeedImage) {
  ASSERT_TRUE(writeSeed(base::Context::Background(), dir, "orvane-vm-0123456789ab"));
  EXPECT_EQ(modeOf(path("seed")), 0700u);
  EXPECT_EQ(modeOf(path("seed/user-data")), 0600u);
  // cloud-init's NoCloud source finds the seed by its volume label, so an image labelled otherwise
  // would be ignored by the guest.
  auto info = run({"isoinfo", "-d", "-i", path("seed.iso")});
  EXPECT_NE(info.out.find("Volume id: cidata"), std::string::npos) << info.out << info.err;
  // -J reads the Joliet names, because plain ISO 9660 names cannot hold the hyphen in meta-data;
  // -x prints the file's content.
  auto meta = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/meta-data"});
  EXPECT_EQ(meta.out, "instance-id: orvane-vm-0123456789ab\nlocal-hostname: orvane-vm\n");
  auto user = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/user-data"});
  EXPECT_EQ(user.out, userData());

  // A second seed replaces the image.
  ASSERT_TRUE(writeSeed(base::Context::Background(), dir, "orvane-vm-ba9876543210"));
  meta = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/meta-data"});
  EXPECT_EQ(meta.out, "instance-id: orvane-vm-ba9876543210\nlocal-hostname: orvane-vm\n");

  // This part comes last because GTEST_SKIP leaves the test at once, and the image checks above do
  // not need cloud-init.
  auto ci = cloudInit();
  if (!ci) GTEST_SKIP() << "cloud-init is not unpacked in build/cloud-init (scripts/setup.sh does it)";
  auto argv = *ci;
  argv.push_back(path("seed/user-data"));
  auto ok = run(argv, {}, cloudInitEnv());
  EXPECT_TRUE(ok.status.ok()) << ok.out << ok.err;
  // The checker does refuse a bad document.
  spit(path("bad.yaml"), "#cloud-config\nusers: 5\n");
  argv.back() = path("bad.yaml");
  EXPECT_EQ(run(argv, {}, cloudInitEnv()).status.code, 1);
}

TEST_F(Share, SeedToolFailuresSayWhy) {
  std::filesystem::create_directories(path("seed"));
  auto st = genisoimageSeed(base::Context::Background(), path("no-such-folder"), path("seed.iso"));
  ASSERT_FALSE(st);
  // The tool's own words must follow the exit status. The dot does not match a newline, so the
  // message also has to be a single line.
  EXPECT_TRUE(std::regex_match(st.error().message(), std::regex("genisoimage: exit status [0-9]+: .+"))) << st.error().message();
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  // Cancelled before the call, so it must fail although the seed folder exists this time.
  cancel();
  EXPECT_FALSE(genisoimageSeed(ctx, path("seed"), path("seed.iso")));
}

TEST_F(Share, AtomicWritesAndDiskProblems) {
  ASSERT_TRUE(writeFileAtomic(path("f"), "one", 0640));
  EXPECT_EQ(slurp(path("f")), "one");
  EXPECT_EQ(modeOf(path("f")), 0640u);
  // A folder in the way: the old content stays and no temporary file is left.
  std::filesystem::create_directories(path("d/inner"));
  // A file cannot be renamed over a folder, which makes the last step of the write fail.
  auto st = writeFileAtomic(path("d"), "two", 0600);
  ASSERT_FALSE(st);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vm-")) << e.path();

  // The full disk must be recognised by its errno even after wrap has added text. Other errors, as
  // below, keep their message as the argument of the general text.
  EXPECT_EQ(diskProblem(base::ErrnoError("write x", ENOSPC).wrap("seed")),
            (Problem{"这台电脑的磁盘满了,虚拟机没有建好", {}}));
  EXPECT_EQ(diskProblem(base::Error("mkdir vm: permission denied")),
            (Problem{"虚拟机没有建好:%s", {"mkdir vm: permission denied"}}));
  EXPECT_EQ((Problem{"还没有创建虚拟机", {}}).Error(), "还没有创建虚拟机");
}

}  // namespace
}  // namespace zvt::vm
