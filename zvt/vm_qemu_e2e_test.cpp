// The built-in virtual machine on real QEMU: the built server starts a hand-made machine (the
// test guest's disk, a seed that runs the share's guest server the way the guest's start
// scripts would, and the guest agent), sees the guest server answer, and a sealed client
// reaches that server with the address and key the snapshot gives.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>

#include <signal.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/vm/manager.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

std::string missingTool() {
  for (const char* tool : {"qemu-system-x86_64", "bwrap", "slirp4netns", "genisoimage", "ldd", "objcopy"})
    if (!base::look_path(tool)) return std::string(tool) + " is not installed (scripts/setup.sh)";
  if (!fs::exists("/usr/share/OVMF/OVMF_CODE_4M.fd")) return "OVMF is not installed (scripts/setup.sh)";
  return "";
}

base::Result<std::string> run(std::vector<std::string> argv, std::chrono::seconds within = 600s) {
  base::ProcessSpec p;
  p.argv = std::move(argv);
  p.in = base::Stdio::Null;
  p.out = base::Stdio::Pipe;
  p.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(within);
  auto r = base::run_process(ctx, p);
  cancel();
  if (!r) return base::Fail(r.error());
  if (!r->status.ok()) return base::Failf("{} failed: {}", p.argv[0], r->err);
  return r->out;
}

const json::object& vmOf(const json::object& f) {
  static const json::object none;
  auto* v = f.if_contains("vm");
  return v != nullptr && v->is_object() ? v->as_object() : none;
}

// The seed: the built zvt's shared libraries and a script that installs the share's binary and
// key as install.sh does, starts the agent as root, and runs the share's run.sh as the guest
// user (uid 1000, not the host server's owner of the share).
void makeSeed(const std::string& dir, const std::string& zvt) {
  const std::string seed = dir + "/seed";
  fs::create_directories(seed + "/lib");
  ASSERT_TRUE(base::write_file_atomic(seed + "/meta-data", "instance-id: vm-manager\n", 0644));
  ASSERT_TRUE(base::write_file_atomic(seed + "/script", "lo\nmount orvane opt\nrun guest.sh\n", 0644));
  auto libs = run({"ldd", zvt});
  ASSERT_TRUE(libs);
  std::istringstream in(*libs);
  for (std::string line; std::getline(in, line);) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash, line.find(' ', slash) - slash);
    ASSERT_TRUE(run({"objcopy", "--strip-debug", fs::canonical(path).string(),
                     seed + "/lib/" + fs::path(path).filename().string()}));
  }
  ASSERT_TRUE(base::write_file_atomic(seed + "/guest.sh",
                                      "mkdir -p /lib64 /usr/local/bin /home/orvane/.kiln-gate /etc && cp /seed/lib/ld-linux-x86-64.so.2 /lib64/\n"
                                      "echo 'orvane:x:1000:1000:Orvane:/home/orvane:/bin/sh' >>/etc/passwd\n"
                                      "echo 'orvane:x:1000:' >>/etc/group\n"
                                      "chmod 1777 /tmp\n"
                                      "export LD_LIBRARY_PATH=/seed/lib ASAN_OPTIONS=detect_leaks=0 HOME=/home/orvane\n"
                                      "cp /mnt/opt/zvt /usr/local/bin/zvt && chmod 0755 /usr/local/bin/zvt\n"
                                      "cp /mnt/opt/token /home/orvane/.kiln-gate/token && chmod 0600 /home/orvane/.kiln-gate/token\n"
                                      "chown -R 1000:1000 /home/orvane && chmod 0700 /home/orvane/.kiln-gate\n"
                                      "/usr/local/bin/zvt vm-agent &\n"
                                      "echo \"vmguest: guest server starting\"\n"
                                      "exec su -s /bin/sh orvane -c 'echo \"vmguest: guest server as uid $(id -u)\"; exec sh /mnt/opt/run.sh'\n",
                                      0644));
  ASSERT_TRUE(run({"genisoimage", "-quiet", "-o", dir + "/seed.iso", "-V", "cidata", "-r", "-J", seed}));
}

TEST(VMQemuE2E, TheServerBootsAHandMadeMachineAndAClientReachesItsGuestServer) {
  if (auto m = missingTool(); !m.empty()) GTEST_SKIP() << m;
  auto guest = run({std::string(ZVT_SOURCE_DIR) + "/testing/vmguest/make.sh", std::string(ZVT_SOURCE_DIR) + "/build/vmguest"});
  ASSERT_TRUE(guest) << guest.error().message();

  testing::TempHome home;
  const std::string vmDir = home.state_dir() + "/vm";
  fs::create_directories(vmDir);
  ASSERT_TRUE(run({"cp", "--sparse=always", std::string(base::trim_space(*guest)), vmDir + "/disk.raw"}));
  // The guest server: the built zvt without its debug sections.
  const std::string guestZvt = home.path() + "/zvt-guest";
  ASSERT_TRUE(run({"objcopy", "--strip-debug", testing::ZvtBinary(), guestZvt}));
  makeSeed(vmDir, testing::ZvtBinary());
  vm::Meta m;
  m.image = "Test guest";
  m.arch = "amd64";
  m.spec = {2, 2048, 1};
  m.mac = "52:54:00:00:00:02";
  m.wantRunning = true;
  ASSERT_TRUE(vm::saveMeta(vmDir + "/vm.json", m));

  // The helper outlives the server by design; a failed test must not leave it running.
  struct Reaper {
    std::string dir;
    ~Reaper() {
      if (auto s = vm::readStatus(dir + "/status.json"); s && vm::isHelperProcess(pid_t(s->pid), dir + "/run.json"))
        ::kill(pid_t(s->pid), SIGKILL);
    }
  } reaper{vmDir};
  Server s(home, "", {"ORVANE_VM_HELPER=" ORVANE_VM, "ORVANE_VM_GUEST_ZVT=" + guestZvt});
  s.args = {"-mode", "direct"};
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(600s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  auto isReady = [](const json::object& o) {
    return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "running" && flag(vmOf(o), "ready");
  };
  // The reply and the pushes come from different tasks: either may carry the ready machine first.
  size_t mark = c.seen.size();
  ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g1"}}));
  ASSERT_TRUE(c.reply("g1"));
  auto ready = c.since(mark, isReady);
  ASSERT_TRUE(ready) << base::read_file(vmDir + "/console.log").value_or("") << base::read_file(vmDir + "/helper.log").value_or("");
  // The share belongs to this server's user, yet the guest user runs its run.sh.
  EXPECT_NE(base::read_file(vmDir + "/console.log").value_or("").find("vmguest: guest server as uid 1000"),
            std::string::npos);

  // What the server gave the helper.
  auto run_json = parseObject(base::read_file(vmDir + "/run.json").value_or(""));
  EXPECT_EQ(str(run_json, "shareTag"), "orvane");
  const auto& fw = run_json.at("forwards").as_array();
  ASSERT_EQ(fw.size(), 2u);
  EXPECT_EQ(fw[1].at("guestPort").as_int64(), 7283);

  // The guest server itself answers a sealed client at the snapshot's address with its key.
  ASSERT_TRUE(c.send({{"type", "vmGet"}, {"reqId", "g2"}}));
  auto got = c.reply("g2");
  ASSERT_TRUE(got);
  const std::string addr = str(vmOf(*got), "addr"), key = str(vmOf(*got), "key");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  ASSERT_FALSE(key.empty());
  EXPECT_NE(key, base::read_file(home.state_dir() + "/token").value_or("")) << "the guest has a key of its own";
  testing::TestClientOptions opts;
  opts.key = key;
  auto g = testing::TestClient::DialStarting(ctx, addr, opts);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->Send(ctx, R"({"type":"ping"})"));
  EXPECT_TRUE(nextFrame(**g, ctx, ofType("pong")));
  g->reset();

  // The server restarts while the machine runs: the next one adopts the same helper.
  const int64_t helperPid = vm::readStatus(vmDir + "/status.json")->pid;
  EXPECT_TRUE(s.stop());
  Server next(home, "", {"ORVANE_VM_HELPER=" ORVANE_VM, "ORVANE_VM_GUEST_ZVT=" + guestZvt});
  next.args = {"-mode", "direct"};
  ASSERT_TRUE(next.start()) << next.log();
  Client c2(next, ctx);
  ASSERT_TRUE(c2.c);
  mark = c2.seen.size();
  ASSERT_TRUE(c2.send({{"type", "vmGet"}, {"reqId", "a1"}}));
  auto adopted = c2.reply("a1");
  ASSERT_TRUE(adopted);
  EXPECT_NE(str(vmOf(*adopted), "phase"), "stopped");
  ASSERT_TRUE(c2.since(mark, isReady));
  EXPECT_EQ(vm::readStatus(vmDir + "/status.json")->pid, helperPid) << "one helper";

  // A restart: stopping, then running again with a new helper. (The stopped state between
  // them may reach the client folded into the next one: a session's signal has one slot.)
  ASSERT_TRUE(c2.send({{"type", "vmRestart"}, {"reqId", "r1"}}));
  auto restarting = c2.reply("r1");
  ASSERT_TRUE(restarting);
  EXPECT_EQ(str(vmOf(*restarting), "phase"), "stopping");
  ASSERT_TRUE(c2.until([&](const json::object& o) {
    auto st = vm::readStatus(vmDir + "/status.json");
    return isReady(o) && st && st->pid != helperPid;
  })) << base::read_file(vmDir + "/helper.log").value_or("");
  const int64_t second = vm::readStatus(vmDir + "/status.json")->pid;
  EXPECT_NE(second, helperPid);
  EXPECT_NE(base::read_file(vmDir + "/helper.log").value_or("").find("why\": \"requested"), std::string::npos);

  // The helper killed from outside: stopped, with its last log line as the reason.
  ASSERT_EQ(::kill(pid_t(second), SIGKILL), 0);
  auto gone = c2.until([](const json::object& o) { return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "stopped"; });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(str(*gone, "message").starts_with("虚拟机意外停了:")) << str(*gone, "message");
  EXPECT_TRUE(vm::loadMeta(vmDir + "/vm.json")->wantRunning);

  // Started again, then stopped: the guest shuts down and the machine ends stopped without a problem.
  ASSERT_TRUE(c2.send({{"type", "vmStart"}, {"reqId", "s1"}}));
  ASSERT_TRUE(c2.reply("s1"));
  ASSERT_TRUE(c2.until(isReady));
  ASSERT_TRUE(c2.send({{"type", "vmStop"}, {"reqId", "x1"}}));
  ASSERT_TRUE(c2.reply("x1"));
  auto stopped = c2.until([](const json::object& o) { return str(o, "type") == "vmState" && str(vmOf(o), "phase") == "stopped"; });
  ASSERT_TRUE(stopped) << base::read_file(vmDir + "/helper.log").value_or("");
  EXPECT_EQ(str(*stopped, "message"), "");
  EXPECT_FALSE(vm::lockHeld(vmDir + "/lock"));
  EXPECT_FALSE(vm::loadMeta(vmDir + "/vm.json")->wantRunning);
  EXPECT_TRUE(next.stop());
}

}  // namespace
}  // namespace zvt::e2e
