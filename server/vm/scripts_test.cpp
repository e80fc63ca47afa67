// The guest scripts run under bash below a test root, with recording stand-ins for the
// system tools they drive.
#include <regex>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/tar_testutil.hpp"
#include "base/strings.hpp"
#include "server/vm/guest.hpp"
#include "server/vm/provision.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;

// Runs the guest's install, settime, control and region scripts in bash and checks what they
// print, which files they leave below a temporary root and which commands they call. The fixture
// fills a share folder with the scripts and puts stub commands first in PATH; the recording stubs
// append their calls to one log that the tests read back. The log is cleared before a run made
// through runScript, while the files below the root stay, so a second run meets the state the
// first one left. The last test trades the firewall stubs for the real tools inside a network
// namespace.
constexpr const char* kSystemctl = R"(#!/bin/bash
echo "systemctl $*" >>"$STUB_LOG"
case "$1" in is-enabled|is-active) exit 1 ;; esac
exit 0
)";

// Records, then does what install would: folders with -d, else a copy given the mode.
constexpr const char* kInstall = R"(#!/bin/bash
echo "install $*" >>"$STUB_LOG"
mode= dir=0 files=()
while [ $# -gt 0 ]; do
  case "$1" in
    -m) mode="$2"; shift 2 ;;
    -o|-g) shift 2 ;;
    -d) dir=1; shift ;;
    *) files+=("$1"); shift ;;
  esac
done
if [ "$dir" = 1 ]; then mkdir -p "${files[@]}" && exit 0; fi
cp "${files[0]}" "${files[1]}" || exit 1
[ -z "$mode" ] || chmod "$mode" "${files[1]}"
)";

// One text serves several commands, because the log line takes its name from $0. The failing exit
// makes mountpoint answer that nothing is mounted, and it makes chown and timedatectl fail after
// they are recorded, so a script that passes here has coped with those failures.
constexpr const char* kRecord = R"(#!/bin/bash
echo "$(basename "$0") $*" >>"$STUB_LOG"
exit 1
)";

// A clock fixed at FAKE_NOW; setting it is recorded.
constexpr const char* kDate = R"(#!/bin/bash
if [ "$1" = "+%s" ]; then echo "$FAKE_NOW"; exit 0; fi
echo "date $*" >>"$STUB_LOG"
)";

// Each test gets a fresh temporary folder holding the fake guest root, the stubs and the call log.
// The share lies inside the root at /opt/orvane, and the scripts are started from there.
class GuestScripts : public TempDirTest {
 protected:
  // The base SetUp has to run first, since path() names places in the folder it prepares. The
  // stubs are in place before any script can start, and the share is written before the tests add
  // or remove single files in it.
  void SetUp() override {
    TempDirTest::SetUp();
    root = path("root");
    bin = path("bin");
    log = path("calls.log");
    std::filesystem::create_directories(bin);
    stub("systemctl", kSystemctl);
    stub("install", kInstall);
    stub("mountpoint", kRecord);
    stub("chown", kRecord);
    stub("date", kDate);
    stub("timedatectl", kRecord);
    share = root + "/opt/orvane";
    ASSERT_TRUE(writeShare(share, {}));
    // Plain text is enough for the program, as the tests that use this file compare its bytes and
    // do not run it.
    spit(share + "/zvt", "guest binary");
    std::filesystem::create_directories(root + "/usr/local/bin");
    std::filesystem::create_directories(root + "/home/orvane");
  }
  // Writing a stub under a name already used replaces it, which is how a derived fixture or a
  // single test gives a command another behaviour.
  void stub(const std::string& name, const char* text) {
    spit(bin + "/" + name, text);
    ::chmod((bin + "/" + name).c_str(), 0755);
  }
  // Runs one script of the share to its end, with input on its standard input, and returns its
  // output and status. If the process cannot be run, the failure is recorded here and an empty
  // result comes back, so the caller's own checks still execute.
  base::ProcessOutput runScript(const std::string& script, const std::string& input = {},
                                const std::vector<std::string>& args = {}) {
    // Without this, a check that a command was not called in a second run would find the line
    // written by the first.
    std::filesystem::remove(log);
    auto env = base::Environ::current();
    // Only the stubs and the plain tools: the host's own firewall, clock and locale tools are
    // never reached from here.
    env.set("PATH", bin + ":/usr/bin:/bin");
    env.set("ORVANE_TEST_ROOT", root);
    env.set("STUB_LOG", log);
    // The date stub prints this value for +%s, so the clock cases can be written as fixed numbers
    // around 1700000000.
    env.set("FAKE_NOW", "1700000000");
    base::ProcessSpec invocation;
    invocation.argv = {"bash", share + "/" + script};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.env = env;
    invocation.in = base::Stdio::Pipe;
    invocation.out = base::Stdio::Pipe;
    invocation.err = base::Stdio::Pipe;
    auto r = base::run_process(base::Context::Background(), invocation, input);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : base::ProcessOutput{};
  }
  // A run that called no recording stub leaves no log file, and that reads as an empty string
  // rather than an error.
  std::string calls() { return exists(log) ? slurp(log) : ""; }
  // The path of a unit below the test root; the name must carry its suffix, such as .socket or
  // .mount.
  std::string unit(const std::string& name) { return root + "/etc/systemd/system/" + name; }

  std::string root, bin, log, share;
};

// The first run must write everything, and the second, with an unchanged share, must change
// nothing and restart nothing. Both runs share one root, so their order is the point of the test.
TEST_F(GuestScripts, InstallWritesUnitsOnceAndInstallsTheServer) {
  auto first = runScript("install.sh");
  EXPECT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(slurp(root + "/usr/local/bin/zvt"), "guest binary");
  EXPECT_EQ(slurp(root + "/home/orvane/.kiln-gate/token"), slurp(share + "/token"));
  EXPECT_EQ(modeOf(root + "/home/orvane/.kiln-gate/token"), 0600u);
  const std::string c1 = calls();
  EXPECT_NE(c1.find("systemctl daemon-reload"), std::string::npos) << c1;
  EXPECT_NE(c1.find("systemctl enable orvane-ctl.socket"), std::string::npos) << c1;
  EXPECT_NE(c1.find("systemctl try-restart --no-block orvane-egress.service"), std::string::npos) << c1;
  for (const char* u : {"orvane-ctl.socket", "orvane-ctl@.service", "orvane-egress.service", "orvane-guard.service"}) {
    EXPECT_EQ(modeOf(unit(u)), 0644u) << u;
  }
  EXPECT_NE(slurp(unit("orvane-ctl.socket")).find("ListenStream=127.0.0.1:7283\nAccept=yes\nMaxConnections=8"),
            std::string::npos);
  EXPECT_NE(slurp(unit("orvane-egress.service"))
                .find("ExecStart=/usr/local/bin/zvt vm-egress -listen 127.0.0.1:7290 -vsock-port 7284"),
            std::string::npos);
  // This share has no data.env, so no mount unit may appear.
  EXPECT_FALSE(exists(unit("home-orvane-shared.mount")));
  // The stand-in region report reaches the journal.
  EXPECT_NE(first.out.find("egress off"), std::string::npos) << first.out;

  struct stat before {};
  ::stat(unit("orvane-ctl.socket").c_str(), &before);
  auto second = runScript("install.sh");
  EXPECT_EQ(second.status.code, 0) << second.err;
  const std::string c2 = calls();
  EXPECT_EQ(c2.find("daemon-reload"), std::string::npos) << c2;
  // Same binary, same forwarder unit: the forwarder is left alone.
  EXPECT_EQ(c2.find("try-restart"), std::string::npos) << c2;
  struct stat after {};
  ::stat(unit("orvane-ctl.socket").c_str(), &after);
  // A file replaced by a new one gets another inode, even when the content is the same, so equal
  // numbers show that the unit was not swapped out.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The temporary names used while writing must not stay behind, since this is the folder systemd
  // reads its units from.
  for (const auto& e : std::filesystem::directory_iterator(root + "/etc/systemd/system"))
    EXPECT_FALSE(e.path().string().ends_with(".orvane-new")) << e.path();
}

// The portable release the host unpacked into the share goes to /usr/local/lib/zvt as one
// folder, named by /usr/local/bin/zvt. The archive scripts/package.sh --portable wrote is used
// when there is one, and then the installed program must run through that name.
TEST_F(GuestScripts, InstallPlacesThePortableRelease) {
  std::string release, built;
  std::error_code ec;
  // With the error code passed in, a package folder that does not exist gives an empty loop
  // instead of an exception, and the small archive below is used.
  for (const auto& e : std::filesystem::directory_iterator(ZVT_PKG_DIR, ec))
    if (e.path().filename().string().ends_with("-linux-amd64.tar.gz")) built = e.path().string();
  if (!built.empty()) {
    release = built;
  } else {
    const std::string t = "zvt-1.2.3-linux-amd64/";
    release = path("zvt-1.2.3-linux-amd64.tar.gz");
    spit(release, base::testing::tarGz({{t + "zvt", "#!/bin/sh\necho zvt 1.2.3\n", '0', 0755},
                                        {t + "lib/libfmt.so.9", "fmt"},
                                        {t + "libzvt_webrtc.so", "module"}}));
  }
  auto sum = syncGuestZvt(base::Context::Background(), release, share);
  ASSERT_TRUE(sum) << sum.error().message();
  // The second run installs over an existing release, which must succeed just like the first and
  // leave the same files.
  for (int run = 0; run < 2; ++run) {
    auto r = runScript("install.sh");
    ASSERT_EQ(r.status.code, 0) << r.err;
  }
  const std::string z = root + "/usr/local/lib/zvt";
  EXPECT_EQ(slurp(z + "/zvt"), slurp(share + "/zvt"));
  EXPECT_EQ(modeOf(z + "/zvt"), 0755u);
  // The link is relative: from /usr/local/bin, ../lib/zvt/zvt leads to /usr/local/lib/zvt/zvt. It
  // therefore resolves below the test root as well as in a real guest, where an absolute target
  // would point outside the root here.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/usr/local/bin/zvt", ec), "../lib/zvt/zvt");
  EXPECT_TRUE(exists(z + "/libzvt_webrtc.so"));
  // The library folder's temporary name must be gone after the second run too.
  EXPECT_FALSE(exists(z + "/lib.orvane-new"));
  size_t libs = 0;
  for (const auto& e : std::filesystem::directory_iterator(share + "/lib")) {
    EXPECT_EQ(slurp(z + "/lib/" + e.path().filename().string()), slurp(e.path().string()));
    ++libs;
  }
  // The loop above would pass without comparing anything if the share had no libraries; the count
  // rules that out.
  EXPECT_GT(libs, 0u);

  base::ProcessSpec invocation;
  invocation.argv = {root + "/usr/local/bin/zvt", "version"};
  invocation.out = base::Stdio::Pipe;
  auto v = base::run_process(base::Context::Background(), invocation);
  ASSERT_TRUE(v && v->status.ok());
  EXPECT_TRUE(v->out.starts_with("zvt ")) << v->out;
}

// The unit files of the user-data document: each write_files entry's indented content.
std::vector<std::pair<std::string, std::string>> seedUnits() {
  // Collects pairs of file name and text in document order. A path line opens a new pair, and the
  // lines indented by at least six spaces that follow are added to it. Lines with less
  // indentation, blank ones included, are skipped.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(userData());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("  - path: ")) {
      // The prefix is 10 characters long, so for "  - path: /etc/systemd/system/a.service" the
      // rest is the full path and the stored name is a.service.
      out.emplace_back(std::filesystem::path(line.substr(10)).filename().string(), "");
    } else if (line.starts_with("      ") && !out.empty()) {
      // Just the six spaces of the document's indentation are cut, so deeper indentation inside a
      // unit survives.
      out.back().second += line.substr(6) + "\n";
    }
  }
  return out;
}

// systemd itself reads every unit the guest gets: the seed's and those install.sh writes.
TEST_F(GuestScripts, SystemdAcceptsEveryUnit) {
  if (!exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // With this setting install.sh also writes the mount unit, which makes five units instead of
  // four.
  spit(share + "/data.env", "ORVANE_DATA=1\n");
  ASSERT_EQ(runScript("install.sh").status.code, 0);
  // Both sets go into one folder, where systemd-analyze can find the units that refer to each
  // other.
  const std::string units = path("units");
  std::filesystem::create_directories(units);
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
  for (const auto& e : std::filesystem::directory_iterator(root + "/etc/systemd/system")) {
    std::filesystem::copy_file(e.path(), units + "/" + e.path().filename().string());
    argv.push_back(units + "/" + e.path().filename().string());
  }
  const auto seed = seedUnits();
  // If the user data gains or loses a file, or its indentation changes so that the parser misses
  // one, this stops the test before units go unchecked.
  ASSERT_EQ(seed.size(), 5u);
  for (const auto& [name, text] : seed) {
    spit(units + "/" + name, text);
    argv.push_back(units + "/" + name);
  }
  // Three words of command, five units from install.sh and five from the seed make 13. A unit
  // added to install.sh has to be counted here.
  EXPECT_EQ(argv.size(), 3u + 5u + 5u);
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto r = base::run_process(base::Context::Background(), invocation);
  ASSERT_TRUE(r);
  // Its only complaints may be the programs that exist in the guest alone (an unknown key, a
  // bad value or a socket without its service would be lines of their own).
  std::istringstream lines(r->out + r->err);
  std::string line;
  // regex_match needs the whole line to fit, so a complaint about any other program, or one with
  // different wording, is reported as a failure.
  const std::regex guestOnly(".*: Command (/usr/local/bin/zvt|/opt/orvane/zvt|/usr/sbin/nft) is not executable: .*");
  bool onlyGuestPrograms = true;
  while (std::getline(lines, line)) {
    const bool ok = std::regex_match(line, guestOnly);
    EXPECT_TRUE(ok) << line;
    onlyGuestPrograms = onlyGuestPrograms && ok;
  }
  // The status is compared only when the messages were all of the expected kind. If the programs
  // happen to exist on the host, nothing is printed and there is no status to expect.
  if (onlyGuestPrograms && !r->err.empty()) {
    EXPECT_EQ(r->status.code, 1);
  }
}

// One root goes through four states in turn: read-only share, writable share, no share, and no
// share with a file in the folder. Each step relies on what the one before it left.
TEST_F(GuestScripts, TheSharedFolderFollowsDataEnv) {
  const std::string mountPoint = root + "/home/orvane/shared";
  // In bash, read returns failure for a last line without a line end, and a plain read loop would
  // drop it. The read-only setting stands on that line, so Options=ro below shows that it was
  // still taken.
  spit(share + "/data.env", "# comment\nORVANE_DATA=1\nORVANE_DATA_RO=1");  // no last line end
  auto on = runScript("install.sh");
  EXPECT_EQ(on.status.code, 0) << on.err;
  const std::string mountText = slurp(unit("home-orvane-shared.mount"));
  EXPECT_NE(mountText.find("What=orvane-data\nWhere=/home/orvane/shared\nType=9p\nOptions=ro,trans=virtio,version=9p2000.L"),
            std::string::npos)
      << mountText;
  EXPECT_TRUE(std::filesystem::is_directory(mountPoint));
  EXPECT_NE(calls().find("systemctl start home-orvane-shared.mount"), std::string::npos) << calls();

  // Leaving out the read-only line must turn the mount writable. The unit's text changes with
  // that, so systemd has to be told to reload.
  spit(share + "/data.env", "ORVANE_DATA=1\n");
  runScript("install.sh");
  EXPECT_NE(slurp(unit("home-orvane-shared.mount")).find("Options=rw,"), std::string::npos);
  EXPECT_NE(calls().find("daemon-reload"), std::string::npos);

  // Removing data.env takes the share away: the unit is disabled, its file is deleted and systemd
  // reloads. The mount was only recorded and never made, so the folder is empty and goes as well.
  std::filesystem::remove(share + "/data.env");
  auto off = runScript("install.sh");
  EXPECT_EQ(off.status.code, 0) << off.err;
  EXPECT_NE(calls().find("systemctl disable --now home-orvane-shared.mount"), std::string::npos) << calls();
  EXPECT_NE(calls().find("systemctl daemon-reload"), std::string::npos);
  EXPECT_FALSE(exists(unit("home-orvane-shared.mount")));
  EXPECT_FALSE(exists(mountPoint));

  // A folder that holds something is kept.
  spit(mountPoint + "/keep", "x");
  runScript("install.sh");
  EXPECT_TRUE(exists(mountPoint + "/keep"));
}

// A missing token must stop the install with an error before the control socket's unit is written,
// so a guest without a key gets no such socket.
TEST_F(GuestScripts, InstallFailsWithoutTheKey) {
  std::filesystem::remove(share + "/token");
  auto r = runScript("install.sh");
  EXPECT_NE(r.status.code, 0);
  EXPECT_FALSE(exists(unit("orvane-ctl.socket")));
}

// Against the fixed clock of 1700000000, a difference of one second either way is left alone and
// two seconds is the smallest that sets it. Input that is no complete line of digits changes
// nothing, and the script still exits with 0.
TEST_F(GuestScripts, SettimeSetsTheClockOnlyWhenItIsOff) {
  struct Case {
    std::string input;
    std::string out;
  };
  // An empty out means that the clock must not be set. The 23-digit number does not fit a 64-bit
  // integer and must be ignored, not wrapped. In 01700000100 bash arithmetic would take the
  // leading zero as octal; read as decimal it is 100 s ahead.
  const Case cases[] = {
      {"abc\n", ""},
      {"\n", ""},
      {"", ""},
      {"1700000001", ""},  // no line end: no complete line
      {"1700000001\n", ""},
      {"1699999999\n", ""},
      {"1700000002\n", "the clock was off by 2s; set from the host\n"},
      {"1699999998\n", "the clock was off by 2s; set from the host\n"},
      {"01700000100\n", "the clock was off by 100s; set from the host\n"},  // decimal, not octal
      {"99999999999999999999999\n", ""},
      {"-5\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.input));
    auto r = runScript("settime.sh", c.input);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, c.out);
    const bool set = !c.out.empty();
    // The printed line and the recorded call must agree: a message without a date call fails here,
    // and so does a call without a message.
    EXPECT_EQ(calls().find("date -u -s @") != std::string::npos, set) << calls();
  }
}

// A connection that stays open and says nothing is given up after its 5 s.
TEST_F(GuestScripts, SettimeGivesUpOnASilentConnection) {
  // This test starts the process itself instead of using runScript, because it needs the handle
  // while the input pipe stays open.
  auto env = base::Environ::current();
  env.set("PATH", bin + ":" + *env.get("PATH"));
  env.set("STUB_LOG", log);
  env.set("FAKE_NOW", "1700000000");
  base::ProcessSpec invocation;
  invocation.argv = {"bash", share + "/settime.sh"};
  invocation.env = env;
  invocation.in = base::Stdio::Pipe;  // held open, never written
  invocation.out = base::Stdio::Null;
  auto p = base::Process::start(invocation);
  ASSERT_TRUE(p);
  // The limit is well above the script's own 5 s, so a slow machine does not fail the test, yet a
  // script that waits forever cannot hang it.
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(30));
  auto st = p->wait(ctx);
  cancel();
  // This comes before the assertion, which leaves the test at once and would let the script and
  // its children run on.
  if (!st) p->kill_group(SIGKILL);
  ASSERT_TRUE(st) << "settime.sh kept waiting";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(calls().find("date -u -s"), std::string::npos);
}

// The first line of a connection must be the key and the second the request. A wrong key gets
// silence, while a request after the right key gets an answer that ends in done, even when it is
// unknown.
TEST_F(GuestScripts, ControlAnswersEveryRequestWithDone) {
  const std::string key = std::string(64, 'k');
  // Without the share's key, or with a wrong one, nothing is answered.
  EXPECT_EQ(runScript("control.sh", key + "\nstatus\n").out, "");
  spit(share + "/control.key", key + "\n");
  // The three cases are no key at all, one character too few and one too many. The last two would
  // pass if only a common beginning were compared.
  for (const std::string& wrong : {std::string("status\n"), std::string(63, 'k') + "\nstatus\n", std::string(65, 'k') + "\nstatus\n"})
    EXPECT_EQ(runScript("control.sh", wrong).out, "") << wrong;
  // Line ends of the form CR LF are accepted for the key and the request alike.
  auto status = runScript("control.sh", key + "\r\nstatus\r\n");
  EXPECT_EQ(status.out, "locale C.UTF-8\ntimezone Etc/UTC\negress off\nguard off\ndone\n");
  // The quotes around the value are valid in this file, and the report must give the locale
  // without them.
  spit(root + "/etc/default/locale", "LANG=\"de_DE.UTF-8\"\n");
  spit(root + "/etc/timezone", "Europe/Berlin\n");
  EXPECT_EQ(runScript("control.sh", key + "\napply\n").out, "locale de_DE.UTF-8\ntimezone Europe/Berlin\negress off\nguard off\ndone\n");
  // Requests are matched with their case, and an empty line or the end of the input counts as an
  // unknown request. The client still receives done and need not wait for more.
  for (const char* req : {"STATUS\n", "\n", "", "reboot\n"})
    EXPECT_EQ(runScript("control.sh", key + "\n" + req).out, "error unknown\ndone\n") << base::quote(req);
}


// A firewall tool that keeps its one table in a file beside the call log.
constexpr const char* kNft = R"(#!/bin/bash
echo "nft $*" >>"$STUB_LOG"
t="$STUB_LOG.table"
case "$1 $2" in
  "-f "*) cp "$2" "$t"; exit 0 ;;
  "list table") [ -f "$t" ] && cat "$t"; [ -f "$t" ] ;;
  "delete table") rm -f "$t" ;;
esac
)";
// Every call is recorded and then fails, so a script that looks for an existing chain finds none.
constexpr const char* kIptables = R"(#!/bin/bash
echo "$(basename "$0") $*" >>"$STUB_LOG"
exit 1
)";
// Gives the same answer for any arguments, so the results do not depend on which locales the host
// has.
constexpr const char* kUTF8Locale = "#!/bin/bash\necho UTF-8\n";

// Adds what region.sh looks up: a locale command and a zone folder in which Berlin is the only
// zone, so a test that needs another zone has to create its file.
class RegionScript : public GuestScripts {
 protected:
  void SetUp() override {
    GuestScripts::SetUp();
    stub("locale", kUTF8Locale);
    spit(root + "/usr/share/zoneinfo/Europe/Berlin", "TZif");
  }
  // Rewrites the whole region.env, so a call replaces all earlier settings. The language list and
  // the port are the same in every test.
  void env(const std::string& lang, const std::string& tz, bool egress) {
    spit(share + "/region.env", "# x\nORVANE_LANG=" + lang + "\nORVANE_LANGUAGE=de:en\nORVANE_TZ=" + tz +
                                    "\nORVANE_EGRESS=" + (egress ? "1" : "0") + "\nORVANE_EGRESS_PORT=7290\n");
  }
  // Returns the report alone; the exit status is dropped. The calls of this run can be read with
  // calls() until the next one starts.
  std::string apply() { return runScript("region.sh", "", {"--budget", "20"}).out; }
};

TEST_F(RegionScript, AppliesTheLocaleAndTheZoneAndReportsThem) {
  env("de_DE.UTF-8", "Europe/Berlin", false);
  EXPECT_EQ(apply(), "egress off\nguard off\nlocale de_DE.UTF-8\ntimezone Europe/Berlin\n");
  EXPECT_EQ(slurp(root + "/etc/default/locale"), "LANG=de_DE.UTF-8\nLANGUAGE=de:en\n");
  // timedatectl is a stub that fails, so this link must have been made by the script itself. It is
  // read and not followed, as its target is the path inside the guest.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/etc/localtime"), "/usr/share/zoneinfo/Europe/Berlin");
  EXPECT_NE(calls().find("timedatectl set-timezone Europe/Berlin"), std::string::npos);
  // A zone that climbs out of the zone folder is no zone at all.
  env("de_DE.UTF-8", "../../etc/passwd", false);
  // Etc/UTC is what the script falls back to, and its file has to exist or the fallback would be
  // reported as missing too.
  spit(root + "/usr/share/zoneinfo/Etc/UTC", "TZif");
  EXPECT_NE(apply().find("timezone Etc/UTC\n"), std::string::npos);
  // A missing zone file is a warning and the zone stays.
  env("de_DE.UTF-8", "Europe/Nowhere", false);
  EXPECT_NE(apply().find("warn tz-missing\ntimezone Etc/UTC\n"), std::string::npos);
  // A status request prints the locale and zone before the egress lines, the reverse of an apply,
  // and it still shows the warning about the missing zone.
  EXPECT_EQ(runScript("region.sh", "", {"--status"}).out,
            "locale de_DE.UTF-8\ntimezone Etc/UTC\nwarn tz-missing\negress off\nguard off\n");
}

// Turns egress on, applies the same settings again, then turns it off. The nft stub keeps its
// table in a file next to the log, which runScript does not remove, so the later runs find the
// table as they would in a running guest.
TEST_F(RegionScript, EgressOnBlocksFirstAndASecondRunChangesNothing) {
  stub("nft", kNft);
  env("de_DE.UTF-8", "Europe/Berlin", true);
  const std::string out = apply();
  // Cutting at the word locale leaves the egress part, which has to come first. The forwarder is
  // never really started here, as systemctl is a stub, and the report carries a warning for it.
  EXPECT_EQ(out.substr(0, out.find("locale")), "egress on\nguard on\nwarn egress-forwarder\n") << out;
  EXPECT_NE(slurp(root + "/etc/orvane/egress.env").find("\nHTTPS_PROXY=http://127.0.0.1:7290\n"), std::string::npos);
  EXPECT_NE(slurp(root + "/etc/apt/apt.conf.d/90orvane-egress").find("Acquire::https::Proxy \"http://127.0.0.1:7290\";"),
            std::string::npos);
  EXPECT_NE(slurp(root + "/etc/orvane/guard.nft").find("policy drop"), std::string::npos);
  const std::string environment = slurp(root + "/etc/environment");
  EXPECT_NE(environment.find("# <<< Orvane <<<"), std::string::npos);
  const std::string firstCalls = calls();
  EXPECT_NE(firstCalls.find("nft -f " + root + "/etc/orvane/guard.nft"), std::string::npos);
  // The rules must be loaded before the forwarder starts, so that direct traffic is already closed
  // by then.
  EXPECT_LT(firstCalls.find("nft -f"), firstCalls.find("systemctl start orvane-egress.service")) << firstCalls;

  struct stat before {};
  ::stat((root + "/etc/orvane/egress.env").c_str(), &before);
  apply();
  struct stat after {};
  ::stat((root + "/etc/orvane/egress.env").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(calls().find("nft -f"), std::string::npos) << calls();
  EXPECT_EQ(calls().find("daemon-reload"), std::string::npos);
  // The marked block must not be added a second time, so the whole file is compared with its text
  // after the first run.
  EXPECT_EQ(slurp(root + "/etc/environment"), environment);

  // Off again: the table, the files and the block go.
  env("de_DE.UTF-8", "Europe/Berlin", false);
  // The two expected lines take 10 + 1 + 9 = 20 characters, line break included.
  EXPECT_EQ(apply().substr(0, 20), "egress off\nguard off");
  // The stub deletes this file on "delete table", so its absence shows that the script removed the
  // table.
  EXPECT_FALSE(exists(log + ".table"));
  EXPECT_FALSE(exists(root + "/etc/orvane/egress.env"));
  EXPECT_EQ(slurp(root + "/etc/environment").find("Orvane"), std::string::npos);
}

// With egress off and no guard present, cleaning up must not first create what it would remove.
// The -N option is how iptables makes a new chain, and the stubs would have recorded it.
TEST_F(RegionScript, EgressOffWithNothingInstalledCreatesNothing) {
  stub("nft", kNft);
  stub("iptables", kIptables);
  stub("ip6tables", kIptables);
  env("de_DE.UTF-8", "Europe/Berlin", false);
  apply();
  const std::string c = calls();
  EXPECT_EQ(c.find(" -N "), std::string::npos) << c;
  EXPECT_EQ(c.find("nft -f"), std::string::npos) << c;
  EXPECT_FALSE(exists(root + "/etc/environment"));
  EXPECT_FALSE(exists(log + ".table"));
}


// The guard for real, in a user and network namespace of the test's own: a veth whose peer
// address nobody answers (a connect times out), loopback with a listener.
constexpr const char* kGuardProbe = R"PROBE(
set -u
ip link set lo up
ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up
python3 -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",7399)); s.listen(); time.sleep(30)' &
sleep 0.5
probe() { timeout 1.5 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; echo $?; }
echo "before $(probe 10.77.0.2 80)"
bash "$SHARE/region.sh" --budget 20 >/dev/null
echo "guard $(probe 10.77.0.2 80) lo $(probe 127.0.0.1 7399)"
sed -i 's/^ORVANE_EGRESS=1/ORVANE_EGRESS=0/' "$SHARE/region.env"
bash "$SHARE/region.sh" --budget 20 >/dev/null
echo "after $(probe 10.77.0.2 80)"
kill %1
)PROBE";

// Runs the probe once with each real firewall tool, in a namespace where the rules and the test
// interfaces do not touch the host's network.
TEST_F(RegionScript, TheGuardRefusesAtOnceWhatTimedOutAndLetsLoopbackThrough) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  for (const char* tool : {"nft", "iptables"}) {
    SCOPED_TRACE(tool);
    const std::string real = std::string("/usr/sbin/") + tool;
    if (::access(real.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << tool;
    // The PATH given below has no /usr/sbin, so the script finds just the tool linked into bin.
    // Links from the previous round are removed, or the second round would find nft again and a
    // new link would clash with an old one.
    std::filesystem::remove(bin + "/nft");
    std::filesystem::remove(bin + "/iptables");
    std::filesystem::remove(bin + "/ip6tables");
    std::filesystem::create_symlink(real, bin + "/" + tool);
    if (std::string(tool) == "iptables") std::filesystem::create_symlink("/usr/sbin/ip6tables", bin + "/ip6tables");
    std::filesystem::remove(bin + "/ip");
    std::filesystem::create_symlink("/usr/sbin/ip", bin + "/ip");
    // Needed in each round, because the probe edits region.env and leaves egress switched off.
    env("de_DE.UTF-8", "Europe/Berlin", true);
    auto e = base::Environ::current();
    e.set("PATH", bin + ":/usr/bin:/bin");
    e.set("ORVANE_TEST_ROOT", root);
    e.set("STUB_LOG", log);
    e.set("SHARE", share);
    base::ProcessSpec invocation;
    // The options create a user namespace, map the current user to root in it and add a network
    // namespace, which gives the rights to set up interfaces and rules without being root on the
    // host.
    invocation.argv = {"/usr/bin/unshare", "-Urn", "bash", "-c", kGuardProbe};
    invocation.env = e;
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(60));
    auto r = base::run_process(ctx, invocation);
    cancel();
    ASSERT_TRUE(r);
    // The probe prints its first line right after building the interfaces. If that line is
    // missing, the namespace could not be created, and this counts as a skip, not a failure.
    if (r->out.find("before") == std::string::npos) GTEST_SKIP() << "no user namespaces here: " << r->err;
    // timeout exits with 124 when its 1.5 s run out, which is the silent peer before the guard and
    // again after it. With the guard on, the same connect is refused at once and bash returns 1,
    // while loopback still connects and gives 0.
    EXPECT_EQ(r->out, "before 124\nguard 1 lo 0\nafter 124\n") << r->err;
  }
}

}  // namespace
}  // namespace zvt::vm
