#include "server/vm/provision.hpp"

#include <regex>

#include "base/process.hpp"
#include "server/vm/vm.hpp"
#include "server/vm/vm_fixture.hpp"

namespace zvt::vm {
namespace {

using namespace testutil;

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
  EXPECT_TRUE(withArgs.ends_with(
      "exec /usr/local/bin/zvt -addr 127.0.0.1:7280 -auto-update=false '-mode' 'direct' '-relay-url' 'off'\n"))
      << withArgs;
  EXPECT_TRUE(runScript({}).ends_with("exec /usr/local/bin/zvt -addr 127.0.0.1:7280 -auto-update=false\n"));

  // bash reads each argument back as it was given.
  const std::vector<std::string> args = {"it's", "", "two words", "$HOME", "`id`", "a\"b", "'", "\\n"};
  const std::string s = runScript(args);
  EXPECT_NE(s.find("'it'\\''s'"), std::string::npos);
  const std::string exec = s.substr(s.rfind("exec /usr/local/bin/zvt"));
  const std::string probe = "printf '%s\\n' " + exec.substr(std::string("exec /usr/local/bin/zvt").size());
  auto out = run({"bash", "-c", probe});
  std::string want = "-addr\n127.0.0.1:7280\n-auto-update=false\n";
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(out.out, want);
}

TEST_F(Share, WriteShareKeepsAValidTokenAndReplacesOthers) {
  const std::string share = path("vm/share");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt}, {"15 bytes", std::string(15, 'x')}, {"blank", std::string("   \n\t ")}};
  for (const auto& [name, held] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(share);
    if (held) spit(share + "/token", *held);
    ASSERT_TRUE(writeShare(share, {}));
    const std::string t = slurp(share + "/token");
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{32}"))) << t;
    EXPECT_EQ(modeOf(share + "/token"), 0600u);
    EXPECT_EQ(*readToken(share), t);
  }
  const std::string kept = slurp(share + "/token");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writeShare(share, {"-mode", "direct"}));
  EXPECT_EQ(slurp(share + "/token"), kept);
  EXPECT_EQ(modeOf(share), 0700u);
  for (const char* f : {"install.sh", "run.sh", "settime.sh", "region.sh", "control.sh"}) {
    EXPECT_EQ(modeOf(share + "/" + f), 0755u) << f;
    // Every placeholder is filled.
    EXPECT_FALSE(std::regex_search(slurp(share + "/" + f), std::regex("@[A-Z_]+@"))) << f;
    auto syntax = run({"bash", "-n", share + "/" + f});
    EXPECT_TRUE(syntax.status.ok()) << f << ": " << syntax.err;
  }
  for (const auto& e : std::filesystem::directory_iterator(share))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vm-")) << e.path();

  spit(share + "/token", "  " + std::string(16, 'k') + "\n");
  EXPECT_EQ(*readToken(share), std::string(16, 'k'));
  spit(share + "/token", std::string(15, 'k'));
  EXPECT_EQ(readToken(share).error().message(), "token too short");
}

TEST(Ids, InstanceIdsMacsAndTokensLookRight) {
  const std::string a = newInstanceID(), b = newInstanceID();
  EXPECT_TRUE(std::regex_match(a, std::regex("orvane-vm-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(newMAC(), std::regex("52:54:00:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}")));
  EXPECT_NE(*newToken(), *newToken());
}

TEST(Placeholders, EveryOccurrenceIsReplacedInOnePass) {
  EXPECT_EQ(guestScript("@SHARE@/x @USER@ @PORT@ @PORTHEX@ @VSOCK@ @CTLPORT@ @SHARE@"),
            "/opt/orvane/x orvane 7290 1C7A 7284 7283 /opt/orvane");
  EXPECT_EQ(guestScript("@EGRESS_ENV@ @GUARD_RULES@ @APT_PROXY@ @DROPIN@"),
            "/etc/orvane/egress.env /etc/orvane/guard.nft /etc/apt/apt.conf.d/90orvane-egress "
            "/etc/systemd/system/orvane.service.d/orvane-egress.conf");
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
  if (!exists(root + "/usr/bin/cloud-init") || !exists("/usr/bin/python3")) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/python3", root + "/usr/bin/cloud-init", "schema", "-c"};
}

base::Environ cloudInitEnv() {
  auto env = base::Environ::current();
  env.set("PYTHONPATH", std::string(ZVT_CLOUD_INIT_ROOT) + "/usr/lib/python3/dist-packages");
  return env;
}

TEST_F(Share, TheSeedImage) {
  ASSERT_TRUE(writeSeed(base::Context::Background(), dir, "orvane-vm-0123456789ab"));
  EXPECT_EQ(modeOf(path("seed")), 0700u);
  EXPECT_EQ(modeOf(path("seed/user-data")), 0600u);
  auto info = run({"isoinfo", "-d", "-i", path("seed.iso")});
  EXPECT_NE(info.out.find("Volume id: cidata"), std::string::npos) << info.out << info.err;
  auto meta = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/meta-data"});
  EXPECT_EQ(meta.out, "instance-id: orvane-vm-0123456789ab\nlocal-hostname: orvane-vm\n");
  auto user = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/user-data"});
  EXPECT_EQ(user.out, userData());

  // A second seed replaces the image.
  ASSERT_TRUE(writeSeed(base::Context::Background(), dir, "orvane-vm-ba9876543210"));
  meta = run({"isoinfo", "-J", "-i", path("seed.iso"), "-x", "/meta-data"});
  EXPECT_EQ(meta.out, "instance-id: orvane-vm-ba9876543210\nlocal-hostname: orvane-vm\n");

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
  EXPECT_TRUE(std::regex_match(st.error().message(), std::regex("genisoimage: exit status [0-9]+: .+"))) << st.error().message();
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  cancel();
  EXPECT_FALSE(genisoimageSeed(ctx, path("seed"), path("seed.iso")));
}

TEST_F(Share, AtomicWritesAndDiskProblems) {
  ASSERT_TRUE(writeFileAtomic(path("f"), "one", 0640));
  EXPECT_EQ(slurp(path("f")), "one");
  EXPECT_EQ(modeOf(path("f")), 0640u);
  // A folder in the way: the old content stays and no temporary file is left.
  std::filesystem::create_directories(path("d/inner"));
  auto st = writeFileAtomic(path("d"), "two", 0600);
  ASSERT_FALSE(st);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vm-")) << e.path();

  EXPECT_EQ(diskProblem(base::ErrnoError("write x", ENOSPC).wrap("seed")),
            (Problem{"这台电脑的磁盘满了,虚拟机没有建好", {}}));
  EXPECT_EQ(diskProblem(base::Error("mkdir vm: permission denied")),
            (Problem{"虚拟机没有建好:%s", {"mkdir vm: permission denied"}}));
  EXPECT_EQ((Problem{"还没有创建虚拟机", {}}).Error(), "还没有创建虚拟机");
}

}  // namespace
}  // namespace zvt::vm
