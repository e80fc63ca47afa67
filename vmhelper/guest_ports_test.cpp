// The port channel on real QEMU: the test guest runs the built zvt as its agent, with
// busybox services, and the helper's forwards, clock push, keep-awake and egress reach them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "vmhelper/channel/agent.hpp"
#include "vmhelper/harness_fixture.hpp"

namespace zvt::vmhelper {
namespace {

using namespace harness;

const std::string kHelper = ORVANE_VM;
const std::string kZvt = ZVT_BIN;

std::string missing_tool() {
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

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string read_until_end(int fd, std::chrono::milliseconds within) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out + "<timeout>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

bool wait_console(const TempDir& d, std::string_view line, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (slurp(d / "console.log").find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The seed: the guest's script, the built zvt with its shared libraries, and the scripts it runs.
void make_seed(const TempDir& d, const std::string& script) {
  std::string seed = d / "seed";
  fs::create_directories(seed + "/lib");
  put(seed + "/meta-data", "instance-id: vmhelper-ports\n");
  put(seed + "/script", script);
  ASSERT_TRUE(run({"objcopy", "--strip-debug", kZvt, seed + "/zvt"}));
  auto libs = run({"ldd", kZvt});
  ASSERT_TRUE(libs);
  std::istringstream in(*libs);
  for (std::string line; std::getline(in, line);) {
    // "name => /path (addr)" or "/lib64/ld-linux... (addr)"
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash, line.find(' ', slash) - slash);
    // Without their debug sections the libraries are a tenth of the size.
    ASSERT_TRUE(run({"objcopy", "--strip-debug", fs::canonical(path).string(),
                     seed + "/lib/" + fs::path(path).filename().string()}));
  }
  put(seed + "/agent.sh",
      "echo \"vmguest: ports $(ls /sys/class/virtio-ports 2>&1) modules $(grep -o '^virtio[a-z_]*' /proc/modules | tr '\\n' ' ')\"\n"
      "mkdir -p /lib64 && cp /seed/lib/ld-linux-x86-64.so.2 /lib64/\n"
      "export LD_LIBRARY_PATH=/seed/lib ASAN_OPTIONS=detect_leaks=0\n"
      "exec /seed/zvt vm-agent\n");
  // Asks to be kept awake for as long as the test may run.
  // (nc's input stays open through a FIFO, and a connection the host ends is tried again.
  // An nc refused before the line is written must not end the script with SIGPIPE.)
  put(seed + "/awake.sh",
      "trap '' PIPE\nmkfifo /tmp/awake\n"
      "while :; do nc 127.0.0.1 7282 </tmp/awake & n=$!; exec 4>/tmp/awake; printf 'always\\n' >&4; wait $n; "
      "exec 4>&-; sleep 1; done\n");
  put(seed + "/egress.sh",
      "for i in $(seq 60); do a=$(echo hello | nc -w 10 127.0.0.1 7284); [ -n \"$a\" ] && break; sleep 1; done\n"
      "echo \"vmguest: egress answer $a\"\n");
  ASSERT_TRUE(run({"genisoimage", "-quiet", "-o", d / "seed.iso", "-V", "cidata", "-r", "-J", seed}));
}

TEST(VmQemuPorts, ForwardsClockKeepAwakeAndEgressWithTheRealAgent) {
  if (auto m = missing_tool(); !m.empty()) GTEST_SKIP() << m;
  auto guest = run({std::string(ZVT_SOURCE_DIR) + "/testing/vmguest/make.sh", std::string(ZVT_SOURCE_DIR) + "/build/vmguest"});
  ASSERT_TRUE(guest) << guest.error().message();
  TempDir d;
  fs::copy_file(std::string(base::trim_space(*guest)), d / "disk.img");
  make_seed(d,
            "lo\nhttpd 7280 hello-from-the-guest\nclock 7281\nrun agent.sh\nrun awake.sh\nrun egress.sh\n");

  // The stand-in for the host egress server.
  auto proxy = vmchannel::listen_loopback(0);
  ASSERT_TRUE(proxy);
  std::string got;
  std::thread proxy_thread([&] {
    int c = ::accept(proxy->get(), nullptr, nullptr);
    if (c < 0) return;
    got = read_until_end(c, 30000ms);
    (void)base::write_all(c, "world\n");
    ::close(c);
  });
  struct Joiner {
    std::thread& t;
    int fd;
    ~Joiner() {
      ::shutdown(fd, SHUT_RDWR);
      if (t.joinable()) t.join();
    }
  } joiner{proxy_thread, proxy->get()};
  put(d / "egress.port", std::to_string(port_of(proxy->get())) + "\n");
  put(d / "egress.key", "guest-key-1\n");
  // A recording systemd-inhibit first on PATH.
  fs::create_directories(d / "bin");
  put(d / "bin/systemd-inhibit", "#!/bin/sh\necho \"$*\" >>" + (d / "inhibit.log") +
                                     "\nfor a; do case $a in --*) shift ;; *) break ;; esac; done\nexec \"$@\"\n");
  fs::permissions(d / "bin/systemd-inhibit", fs::perms::owner_all);
  base::Environ env = base::Environ::current();
  env.set("PATH", (d / "bin") + ":" + env.get("PATH").value_or("/usr/bin:/bin"));

  std::string j = run_json(d, "\"timePort\":7281,\"awakePort\":7282,\"egressPort\":7284,\"egressPortFile\":\"" +
                                  (d / "egress.port") + "\",\"egressKeyFile\":\"" + (d / "egress.key") + "\"");
  j.replace(j.find("\"forwards\":[]"), 13, "\"forwards\":[{\"hostPort\":0,\"guestPort\":7280}]");
  j.replace(j.find("\"memoryMB\":256"), 14, "\"memoryMB\":1024");
  put(d / "run.json", j);
  HelperRun r(kHelper, {"run", d / "run.json"}, env);
  // The forward is bound (and reported) before the machine is made.
  std::string status;
  auto bound_by = std::chrono::steady_clock::now() + 30s;
  while ((status = slurp(d / "status.json")).find("\"7280\":") == std::string::npos &&
         std::chrono::steady_clock::now() < bound_by)
    std::this_thread::sleep_for(20ms);
  auto at = status.find("\"7280\":");
  ASSERT_NE(at, std::string::npos) << status << r.err();
  int port = std::stoi(status.substr(at + 7));
  // A client before "running" waits in the backlog and is taken once running.
  base::Fd early(vmchannel::connect_loopback(port));
  ASSERT_TRUE(early.valid());
  ASSERT_TRUE(r.wait_out("state=running", 60s)) << r.out() << r.err();
  EXPECT_NE(read_until_end(early.get(), 30000ms), "<timeout>") << "answered once running";
  auto socket_mode = fs::status(d / "ports.sock").permissions();
  EXPECT_EQ(socket_mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Once the agent and httpd are up, a GET through the forward reaches the guest.
  std::string page;
  auto end = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < end) {
    base::Fd c(vmchannel::connect_loopback(port));
    (void)base::write_all(c.get(), "GET / HTTP/1.0\r\n\r\n");
    page = read_until_end(c.get(), 10000ms);
    if (page.find("hello-from-the-guest") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_NE(page.find("hello-from-the-guest"), std::string::npos) << page << slurp(d / "console.log") << r.out();

  // The clock push on SIGUSR1.
  int64_t before = std::time(nullptr);
  r.signal(SIGUSR1);
  ASSERT_TRUE(wait_console(d, "vmguest: time ", 30s)) << slurp(d / "console.log");
  std::string console = slurp(d / "console.log");
  int64_t pushed = std::stoll(console.substr(console.find("vmguest: time ") + 14));
  EXPECT_GE(pushed, before);
  EXPECT_LE(pushed, std::time(nullptr));

  // The guest asks to stay awake; the egress stream carries the key first.
  EXPECT_TRUE(r.wait_out("awake: always held\n", 60s)) << r.out() << slurp(d / "console.log");
  EXPECT_NE(slurp(d / "inhibit.log").find("--what=sleep:idle"), std::string::npos);
  ASSERT_TRUE(wait_console(d, "vmguest: egress answer world", 90s)) << slurp(d / "console.log") << r.out();
  if (proxy_thread.joinable()) proxy_thread.join();
  EXPECT_EQ(got, "guest-key-1\nhello\n");

  r.signal(SIGTERM);
  EXPECT_EQ(r.wait_exit(90s), 0) << r.out();
}

}  // namespace
}  // namespace zvt::vmhelper
