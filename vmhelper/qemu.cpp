/*
 * Runs a virtual machine as a QEMU process inside bubblewrap namespaces, with slirp4netns as the
 * way out to the network. The backend first checks the host and remembers what it found; create
 * then probes the namespaces and lets QemuMachine launch both processes. launch works with
 * blocking reads under one deadline and then hands its descriptors to the io_context. From there
 * on QMP replies, QEMU's error output and the end of its process arrive as handlers that share the
 * flags and callbacks of the machine. QEMU starts paused, and start lets the guest run.
 */
#include "vmhelper/qemu.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "vmhelper/ports_device.hpp"
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace zvt::vmhelper {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOvmfDir = "/usr/share/OVMF";
constexpr uint64_t kMinMemory = 128ull << 20;
// One budget for the steps of launch together, not a wait for each of them.
constexpr auto kSetupWait = 30s;
// Time between the quit command and SIGKILL for the process group.
constexpr auto kKillAfterQuit = 5s;
constexpr auto kExitWait = 10s;

std::string ovmf(const char* name) { return std::string(kOvmfDir) + "/" + name; }

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

// QEMU separates the options of an argument by commas and reads a doubled one as a literal:
// a,b.img becomes a,,b.img.
std::string qemu_escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// Builds the command line without touching the system. The two descriptors are named by number, so
// spawn has to keep them open in the child under the same numbers. -S holds the guest until cont,
// and -no-reboot turns a reboot of the guest into an end of QEMU.
std::vector<std::string> qemu_argv(const MachineSpec& s, const QemuHost& h, int qmp_fd, int console_fd) {
  std::vector<std::string> a = {h.qemu, "-machine", "q35", "-nodefaults", "-display", "none", "-S", "-no-reboot"};
  a.insert(a.end(), {"-accel", h.kvm ? "kvm" : "tcg"});
  if (h.kvm) a.insert(a.end(), {"-cpu", "host"});
  // Shifting by 20 gives whole MiB: 134217728 bytes become 128M, and a remainder is dropped.
  a.insert(a.end(), {"-smp", std::to_string(s.cpus), "-m", std::to_string(s.memory_bytes >> 20) + "M"});
  a.insert(a.end(), {"-uuid", s.uuid});
  // Every drive says its format: QEMU must never guess it from what the guest wrote.
  a.insert(a.end(), {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + qemu_escape(h.ovmf_code)});
  // Unlike the firmware code in unit 0, this unit is writable, so each machine needs its own file;
  // create_efi_vars makes it.
  a.insert(a.end(), {"-drive", "if=pflash,format=raw,unit=1,file=" + qemu_escape(s.efi_vars)});
  a.insert(a.end(), {"-drive", "if=none,id=disk,format=raw,cache=writeback,file=" + qemu_escape(s.disk)});
  a.insert(a.end(), {"-device", "virtio-blk-pci,drive=disk"});
  if (s.seed) {
    a.insert(a.end(), {"-drive", "if=none,id=seed,format=raw,readonly=on,file=" + qemu_escape(*s.seed)});
    a.insert(a.end(), {"-device", "virtio-blk-pci,drive=seed"});
  }
  a.insert(a.end(), {"-netdev", "user,id=net"});
  a.insert(a.end(), {"-device", "virtio-net-pci,netdev=net" + (s.mac ? ",mac=" + *s.mac : std::string())});
  a.insert(a.end(), {"-device", "virtio-rng-pci", "-device", "virtio-balloon-pci", "-device", "pvpanic"});
  // The index makes the ids unique (fs0, fs1) and ties each virtio device to its directory; the
  // guest mounts by the tag.
  for (size_t i = 0; i < s.shares.size(); ++i) {
    const auto& sh = s.shares[i];
    std::string id = "fs" + std::to_string(i);
    a.insert(a.end(), {"-fsdev", "local,id=" + id + ",path=" + qemu_escape(sh.path) + ",security_model=none" +
                                     (sh.read_only ? ",readonly=on" : "")});
    a.insert(a.end(), {"-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + sh.tag});
  }
  if (!s.ports_socket.empty()) {
    // The guest port channel; QEMU listens and the helper connects once.
    a.insert(a.end(), {"-device", "virtio-serial-pci,id=vser"});
    a.insert(a.end(), {"-chardev", "socket,id=ports,server=on,wait=off,path=" + qemu_escape(s.ports_socket)});
    a.insert(a.end(), {"-device", "virtserialport,bus=vser.0,chardev=ports,name=org.orvane.ports"});
  }
  a.insert(a.end(), {"-chardev", "socket,id=qmp,fd=" + std::to_string(qmp_fd), "-mon", "chardev=qmp,mode=control"});
  // QEMU opens the inherited descriptor by its path under /proc, so the caller decides where the
  // console goes.
  a.insert(a.end(), {"-chardev", "file,id=console,path=/proc/self/fd/" + std::to_string(console_fd)});
  a.insert(a.end(), {"-device", "isa-serial,chardev=console"});
  return a;
}

// Needs both a device that opens for reading and writing and a processor flag. Only the first
// flags line of cpuinfo is examined, and its words are compared whole, so a longer name that
// contains vmx does not count.
bool kvm_usable(const std::string& dev, const std::string& cpuinfo) {
  int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  std::ifstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line);
    std::string w;
    while (words >> w)
      if (w == "vmx" || w == "svm") return true;
    return false;
  }
  return false;
}

// The upper bounds come from the running computer, with one processor and the minimum memory as
// floors. The final mask rounds down: 1000 MiB and 4096 bytes become 1000 MiB.
Limits QemuBackend::limits() {
  Limits l;
  l.min_cpus = 1;
  l.max_cpus = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
  l.min_memory = kMinMemory;
  l.max_memory = std::max<uint64_t>(kMinMemory, uint64_t(::sysconf(_SC_PHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE)));
  // -m takes whole MiB.
  l.max_memory &= ~((uint64_t{1} << 20) - 1);
  return l;
}

// Has to succeed before create, which passes the paths and the KVM choice stored in host_ on to
// launch. Missing KVM is no error; QEMU then uses its own emulation, tcg.
base::Status QemuBackend::check_host() {
  auto qemu = base::look_path("qemu-system-x86_64");
  if (!qemu) return base::Failf("qemu-system-x86_64 is not installed (Debian package qemu-system-x86)");
  host_.qemu = *qemu;
  host_.ovmf_code = ovmf("OVMF_CODE_4M.fd");
  if (!exists(host_.ovmf_code) || !exists(ovmf("OVMF_VARS_4M.fd")))
    return base::Failf("{} is missing (Debian package ovmf)", host_.ovmf_code);
  host_.kvm = kvm_usable();
  return {};
}

// Copies the firmware's variable template, because the guest writes to its copy while the
// installed file stays as it is.
base::Status QemuBackend::create_efi_vars(const std::string& path) {
  auto tmpl = base::read_file(ovmf("OVMF_VARS_4M.fd"));
  if (!tmpl) return base::Fail(tmpl.error());
  return base::write_file_atomic(path, *tmpl, 0600);
}

namespace {

// fork and exec with the descriptors in `keep` left open at their numbers; the child gets
// SIGKILL when the helper ends.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<int>& keep, int in, int out,
                          int err) {
  // Prepared before the fork, so the child has nothing left to allocate and goes straight through
  // system calls to exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the helper ended before prctl took effect, no death signal would come; a changed parent
    // shows that case.
    if (::getppid() != parent) ::_exit(127);
    // A signal to the helper's process group (a terminal's Ctrl-C) is the helper's to act on.
    ::setpgid(0, 0);
    // Blocked and ignored signals survive an exec, so the mask is emptied and SIGPIPE restored for
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // Everything from 3 up was just marked to close on exec; this takes the mark off the
    // descriptors that the command line names.
    for (int fd : keep) ::fcntl(fd, F_SETFD, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Success means that the fork worked. A program that cannot be executed shows up later as a
  // child that ended with code 127.
  return pid;
}

// One line from a blocking descriptor within the deadline ("" at its end or on time-out).
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline, bool* timed_out = nullptr) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (timed_out) *timed_out = r == 0;
      return "";
    }
    char c;
    // Reading single bytes leaves whatever follows the line feed in the descriptor, so asio can
    // later take over the QMP socket without losing data.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    if (c == '\n') return line;
    line += c;
  }
}

// Whether a byte arrives within the deadline (slirp4netns's "ready").
bool wait_byte(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // An end of file gives false as well, so a slirp4netns that dies is noticed at once and not
    // after the whole deadline.
    return n == 1;
  }
}

// Reads until the end, so on a blocking pipe it returns when the last writer is gone; callers end
// the processes first.
std::string last_line_of(int fd) {
  std::string all, buf(4096, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf.data(), size_t(n));
  }
  std::string last;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);)
    if (!base::trim_space(l).empty()) last = std::string(base::trim_space(l));
  return last;
}

// What a failed tool said, for the error: its non-empty lines, at most `limit` bytes read from
// a descriptor that no longer has writers (or whatever is there now), control characters blanked.
std::string said(int fd, size_t limit = 4096) {
  std::string all;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[1024];
  while (all.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - all.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, size_t(n));
  }
  std::string out;
  for (auto line : base::split(all, '\n')) {
    std::string l(base::trim_space(line));
    if (l.empty()) continue;
    // Trimming handled the edges; this catches what is inside a line, so a tab between two words
    // becomes a space.
    for (char& c : l)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (!out.empty()) out += "; ";
    out += l;
  }
  return out;
}

// Ends a process group this helper started, and reaps its leader. The leader is not reaped
// before, so its pid still names this group and no other.
void end_group(pid_t leader) {
  // Negating -1 would address process 1, and 0 would mean the helper's own group.
  if (leader <= 0) return;
  ::kill(-leader, SIGKILL);
  while (::waitpid(leader, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("QEMU exited with code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("QEMU was killed by signal {}", WTERMSIG(status));
  return "QEMU ended";
}

// One running QEMU with its helpers. pid_ is bwrap, the leader of the group QEMU is in, so signals
// go to the negated pid. After launch the work is done in handlers on io_, and on_exit is the
// place where the outcome is decided.
class QemuMachine : public Machine {
 public:
  explicit QemuMachine(asio::io_context& io)
      : io_(io), qmp_(io), err_(io), exit_(io), slirp_err_(io), kill_timer_(io), exit_timer_(io) {}

  ~QemuMachine() override = default;

  // Starts QEMU paused in its namespaces, gives the namespace its way out and greets QMP.
  base::Status launch(const MachineSpec& invocation, const QemuHost& host, const std::string& bwrap,
                      const std::string& slirp) {
    int console_fd = invocation.console_fd;
    int qmp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp) != 0)
      return base::Fail(base::ErrnoError("config: qmp socket", errno));
    base::Fd ours(qmp[0]), theirs(qmp[1]);
    int errp[2], info[2];
    if (::pipe2(errp, O_CLOEXEC) != 0 || ::pipe2(info, O_CLOEXEC) != 0)
      return base::Fail(base::ErrnoError("config: pipe", errno));
    base::Fd err_read(errp[0]), err_write(errp[1]), info_read(info[0]), info_write(info[1]);
    // The namespace resolves through slirp4netns's own DNS.
    int resolv = ::memfd_create("resolv.conf", MFD_CLOEXEC);
    if (resolv < 0) return base::Fail(base::ErrnoError("network isolation: memfd", errno));
    base::Fd resolv_fd(resolv);
    // The text is written and the offset then set back to the start, since bwrap reads the data
    // from the descriptor's current position.
    std::string_view dns = "nameserver 10.0.2.3\n";
    (void)base::write_all(resolv, dns);
    ::lseek(resolv, 0, SEEK_SET);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    base::Fd null(null_fd);

    // The whole file system stays visible inside, with only resolv.conf replaced; what is new are
    // the user and network namespaces. Everything after -- is the QEMU command.
    std::vector<std::string> argv = {bwrap,         "--unshare-user", "--unshare-net", "--die-with-parent",
                                     "--dev-bind",  "/",              "/",             "--ro-bind-data",
                                     std::to_string(resolv), "/etc/resolv.conf", "--info-fd", std::to_string(info[1]),
                                     "--"};
    // Clears a socket left at this path, so the one that connect_ports finds was made afterwards.
    if (!invocation.ports_socket.empty()) ::unlink(invocation.ports_socket.c_str());
    auto qemu = qemu_argv(invocation, host, theirs.get(), console_fd);
    argv.insert(argv.end(), qemu.begin(), qemu.end());
    auto pid = spawn(argv, {theirs.get(), console_fd, resolv, info[1]}, null.get(), null.get(), err_write.get());
    if (!pid) return base::Fail(pid.error().wrap("config"));
    pid_ = *pid;
    // The helper gives up its copies of the child's ends. Otherwise the reads of the report and of
    // the error output would not reach an end, because the helper itself would still count as a
    // writer.
    err_write = base::Fd();
    info_write = base::Fd();
    theirs = base::Fd();
    // Whatever fails from here, bwrap's group (QEMU in it) and slirp4netns's end with it: a
    // sandboxed child may not have armed --die-with-parent yet when bwrap is killed.
    auto gone = [&](std::string fallback) -> base::Status {
      end_group(std::exchange(pid_, -1));
      end_group(std::exchange(slirp_, -1));
      // The groups have to be dead by now, as this reads until the pipe has no writer left. What
      // the process said last takes precedence over the fallback text.
      std::string last = last_line_of(err_read.get());
      return base::Failf("config: {}", last.empty() ? fallback : last);
    };
    // A pidfd becomes readable when the process ends, which lets the io_context wait for it like
    // for any descriptor. The child has not been reaped, so the pid still means this process.
    base::Fd pfd(int(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pfd.get() < 0) return gone(base::ErrnoError("pidfd", errno).message());
    auto deadline = std::chrono::steady_clock::now() + kSetupWait;

    // bwrap's report names the sandboxed process, which slirp4netns joins.
    std::string report;
    // The report is JSON spread over several lines; they are joined until bwrap closes its end or
    // time runs out, and a partial report then fails to parse.
    for (std::string l; !(l = read_line(info_read.get(), deadline)).empty();) report += l;
    boost::system::error_code ec;
    auto doc = json::parse(report, ec);
    if (ec || !doc.is_object() || !doc.as_object().contains("child-pid"))
      return gone("network isolation: bubblewrap did not start");
    child_ = pid_t(doc.as_object().at("child-pid").to_number<int64_t>());

    int ready[2], serr[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return gone("pipe");
    base::Fd ready_read(ready[0]), ready_write(ready[1]);
    if (::pipe2(serr, O_CLOEXEC) != 0) return gone("pipe");
    base::Fd slirp_err_read(serr[0]), slirp_err_write(serr[1]);
    // slirp4netns enters the namespaces of child_, creates tap0 there and writes a byte to the
    // ready descriptor. The loopback option keeps the host's own loopback services out of reach
    // through its gateway address.
    std::vector<std::string> sargv = {slirp, "--configure", "--mtu=65520", "--disable-host-loopback",
                                      "--ready-fd=" + std::to_string(ready[1]), std::to_string(child_), "tap0"};
    auto spid = spawn(sargv, {ready[1]}, null.get(), null.get(), slirp_err_write.get());
    if (!spid) return gone("network isolation: " + spid.error().message());
    slirp_ = *spid;
    // With the helper's copy closed, the death of slirp4netns ends the pipe and wait_byte returns
    // early.
    ready_write = base::Fd();
    slirp_err_write = base::Fd();
    if (!wait_byte(ready_read.get(), deadline)) {
      // Ended before its pipe is read, so that its last words are complete.
      end_group(std::exchange(slirp_, -1));
      std::string why = said(slirp_err_read.get());
      return gone("network isolation: slirp4netns did not come up" + (why.empty() ? "" : ": " + why));
    }

    // QMP opens with a greeting and accepts no other command until qmp_capabilities has been
    // answered.
    std::string greeting = read_line(ours.get(), deadline);
    if (greeting.find("\"QMP\"") == std::string::npos) return gone("QEMU did not start");
    std::string caps = "{\"execute\":\"qmp_capabilities\"}\n";
    (void)base::write_all(ours.get(), caps);
    // Events may arrive ahead of the answer, so lines without a return are passed over.
    for (;;) {
      std::string l = read_line(ours.get(), deadline);
      if (l.empty()) return gone("QEMU did not answer");
      if (l.find("\"return\"") != std::string::npos) break;
    }

    if (!invocation.ports_socket.empty()) {
      auto ch = connect_ports(invocation.ports_socket);
      if (!ch) return gone(ch.error().message());
      device_ = std::make_unique<PortsDevice>(io_, std::move(*ch));
      device_->start();
    }
    // From here on the asio objects own the descriptors, and the blocking reads above must be
    // finished: both would otherwise compete for the same bytes.
    qmp_.assign(asio::local::stream_protocol(), ours.release());
    err_.assign(err_read.release());
    slirp_err_.assign(slirp_err_read.release());
    exit_.assign(pfd.release());
    read_qmp();
    read_err();
    drain_slirp();
    // Waits for readiness without reading, since a pidfd carries no data; on_exit collects the
    // status.
    exit_.async_wait(asio::posix::stream_descriptor::wait_read, [this](auto e) {
      if (!e) on_exit();
    });
    return {};
  }

  void set_events(Events events) override { events_ = std::move(events); }

  SocketDevice* socket_device() override { return device_.get(); }

  void start(std::function<void(std::optional<std::string>)> done) override {
    // Kept in a member so that whichever comes first, the answer to cont or the end of QEMU, can
    // take it. The other one finds it empty, and done is called once.
    start_done_ = std::move(done);
    command("cont", [this](bool ok, const std::string& desc) {
      auto done = std::move(start_done_);
      // A moved-from std::function has no specified content, so it is emptied explicitly before
      // others test it.
      start_done_ = nullptr;
      if (!done) return;
      if (ok) {
        running_ = true;
        done(std::nullopt);
      } else {
        done(desc);
      }
    });
  }

  bool can_request_stop() const override { return running_ && !ended_; }

  // Presses the guest's virtual power button. Success means the command was sent; the guest may
  // take its time or ignore it.
  base::Status request_stop() override {
    if (ended_) return base::Failf("QEMU has ended");
    command("system_powerdown", [](bool, const std::string&) {});
    return {};
  }

  // Asks QEMU to quit and kills the group if it is still there 5 s later. done is called from
  // on_exit, or at once if QEMU had already ended. With forcing_ set, on_exit treats the end as
  // wanted and reports no error.
  void stop(std::function<void()> done) override {
    stop_done_ = std::move(done);
    if (forcing_) return;
    forcing_ = true;
    if (ended_) return finish_stop();
    command("quit", [](bool, const std::string&) {});
    kill_timer_.expires_after(kKillAfterQuit);
    kill_timer_.async_wait([this](auto e) {
      // After on_exit has reaped the process, its number may belong to a stranger, so a timer that
      // fires late must not signal it.
      if (e || ended_) return;
      ::kill(-pid_, SIGKILL);
    });
  }

 private:
  // QEMU made the socket before it answered QMP; only we may use it.
  static base::Result<base::Fd> connect_ports(const std::string& path) {
    if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::ErrnoError("config: ports socket " + path, errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy below leaves out the closing zero, which the cleared structure supplies. A path
    // must therefore be shorter than the field: 107 bytes fit into the 108 on Linux.
    if (path.size() >= sizeof a.sun_path) return base::Failf("config: ports socket path too long: {}", path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return base::Fail(base::ErrnoError("config: ports socket " + path, errno));
    return fd;
  }

  // QMP answers commands in the order they were sent, so callbacks wait in a queue and on_qmp
  // hands each reply to the oldest. The name goes into the JSON as it is and must need no
  // escaping.
  void command(const std::string& name, std::function<void(bool, const std::string&)> cb) {
    pending_.push_back(std::move(cb));
    auto text = std::make_shared<std::string>("{\"execute\":\"" + name + "\"}\n");
    // The handler holds the text, because the buffer has to outlive the asynchronous write.
    asio::async_write(qmp_, asio::buffer(*text), [text](auto, size_t) {});
  }

  void read_qmp() {
    // asio may read past the line feed; n counts up to and including it. Consuming just n bytes
    // leaves the start of the next message for the next round.
    asio::async_read_until(qmp_, qbuf_, '\n', [this](boost::system::error_code ec, size_t n) {
      if (ec) return;  // the end of QEMU is seen on its process
      std::string line(asio::buffers_begin(qbuf_.data()), asio::buffers_begin(qbuf_.data()) + std::ptrdiff_t(n));
      qbuf_.consume(n);
      on_qmp(line);
      read_qmp();
    });
  }

  void on_qmp(const std::string& line) {
    boost::system::error_code ec;
    auto doc = json::parse(line, ec);
    if (ec || !doc.is_object()) return;
    const auto& o = doc.as_object();
    // Events come unasked. They return before the queue is touched, since taking a callback for
    // one would shift all later replies by one.
    if (auto ev = o.if_contains("event"); ev && ev->is_string()) {
      std::string name(ev->as_string());
      if (name == "SHUTDOWN") {
        // Tells a guest that shut itself down from a QEMU ended from outside. on_exit needs the
        // difference to choose between guest_stopped and an error.
        bool guest = false;
        if (auto d = o.if_contains("data"); d && d->is_object())
          if (auto g = d->as_object().if_contains("guest"); g && g->is_bool()) guest = g->as_bool();
        if (guest) guest_shutdown_ = true;
        wait_exit();
      } else if (name == "GUEST_PANICKED") {
        // Comes from the pvpanic device on the command line. It is reported while QEMU may still
        // be running, so report_error later suppresses a second report about its end.
        if (!forcing_) report_error("the guest panicked");
      }
      return;
    }
    if (pending_.empty()) return;
    auto cb = std::move(pending_.front());
    pending_.pop_front();
    if (o.contains("return")) {
      cb(true, "");
    } else {
      std::string desc = "QEMU refused the command";
      if (auto e = o.if_contains("error"); e && e->is_object())
        if (auto d = e->as_object().if_contains("desc"); d && d->is_string()) desc = std::string(d->as_string());
      cb(false, desc);
    }
  }

  // After a shutdown QEMU ends by itself; one that does not is ended.
  void wait_exit() {
    // Setting the timer again cancels the earlier wait, whose handler then sees an error and does
    // nothing.
    exit_timer_.expires_after(kExitWait);
    exit_timer_.async_wait([this](auto e) {
      if (e || ended_) return;
      ::kill(-pid_, SIGKILL);
    });
  }

  void read_err() {
    asio::async_read_until(err_, ebuf_, '\n', [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      // The line feed is cut off here but consumed below. Text without one stays in ebuf_ until
      // on_exit looks at it.
      std::string line(asio::buffers_begin(ebuf_.data()), asio::buffers_begin(ebuf_.data()) + std::ptrdiff_t(n) - 1);
      ebuf_.consume(n);
      if (!base::trim_space(line).empty()) {
        last_err_ = std::string(base::trim_space(line));
        std::printf("qemu: %s\n", last_err_.c_str());
      }
      read_err();
    });
  }

  // slirp4netns's later words are not kept; read so that it never blocks on a full pipe.
  void drain_slirp() {
    slirp_err_.async_read_some(asio::buffer(slirp_buf_), [this](boost::system::error_code ec, size_t) {
      if (!ec) drain_slirp();
    });
  }

  void on_exit() {
    // bwrap has ended; nothing of its group outlives it.
    ::kill(-pid_, SIGKILL);
    // The kill had to come first: until this wait the dead leader keeps its number reserved, so
    // the signal could reach no other group.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    running_ = false;
    end_group(std::exchange(slirp_, -1));
    // What QEMU said last is still in the pipe; read it before reporting.
    std::string rest;
    if (ebuf_.size() > 0) rest.assign(asio::buffers_begin(ebuf_.data()), asio::buffers_end(ebuf_.data()));
    // asio had made the descriptor non-blocking, and a read could then stop early at an empty
    // pipe. With the writers killed, a blocking read ends by itself.
    err_.non_blocking(false);
    std::string tail = last_line_of(err_.native_handle());
    if (!tail.empty()) last_err_ = tail;
    else if (!base::trim_space(rest).empty()) last_err_ = std::string(base::trim_space(rest));
    // QEMU's own last words explain more than an exit code, which serves when it said nothing.
    std::string why = last_err_.empty() ? exit_text(status) : last_err_;
    // The order decides who hears of it: a forced stop first, then a start still waiting for its
    // answer, then a shutdown by the guest. What remains is an unexpected end.
    if (forcing_) return finish_stop();
    if (start_done_) {
      auto done = std::move(start_done_);
      start_done_ = nullptr;
      return done(why);
    }
    if (guest_shutdown_) {
      if (events_.guest_stopped) events_.guest_stopped();
      return;
    }
    report_error("QEMU ended unexpectedly: " + why);
  }

  void report_error(const std::string& e) {
    // The first error wins: after a panic the end of QEMU is a consequence and not news.
    if (reported_) return;
    reported_ = true;
    if (events_.stopped_with_error) events_.stopped_with_error(e);
  }

  void finish_stop() {
    // Taken out before the call, so the callback runs at most once and may safely set a new one.
    if (auto done = std::move(stop_done_)) {
      stop_done_ = nullptr;
      done();
    }
  }

  asio::io_context& io_;
  asio::local::stream_protocol::socket qmp_;
  // exit_ holds the pidfd, the other two the read ends of the error pipes of QEMU and slirp4netns.
  asio::posix::stream_descriptor err_, exit_, slirp_err_;
  std::array<char, 512> slirp_buf_{};
  asio::steady_timer kill_timer_, exit_timer_;
  asio::streambuf qbuf_, ebuf_;
  // One entry for each command still without a reply, oldest first.
  std::deque<std::function<void(bool, const std::string&)>> pending_;
  std::function<void(std::optional<std::string>)> start_done_;
  std::function<void()> stop_done_;
  Events events_;
  std::unique_ptr<PortsDevice> device_;
  // -1 stands for no process, which end_group ignores. pid_ and slirp_ lead process groups; child_
  // is the sandboxed process named in bwrap's report.
  pid_t pid_ = -1, child_ = -1, slirp_ = -1;
  std::string last_err_;
  // running_ is set by the answer to cont and cleared at the end; ended_ means reaped, after which
  // pid_ must not be signalled.
  bool running_ = false, ended_ = false, forcing_ = false, guest_shutdown_ = false, reported_ = false;
};

}  // namespace

// Tries the namespaces with a harmless command before the real launch, so a host that forbids them
// gives a clear message. Relies on check_host having filled host_.
base::Result<std::unique_ptr<Machine>> QemuBackend::create(const MachineSpec& invocation, asio::io_context& io) {
  auto bwrap = base::look_path("bwrap");
  if (!bwrap) return base::Failf("network isolation: bwrap is not installed (Debian package bubblewrap)");
  auto slirp = base::look_path("slirp4netns");
  if (!slirp) return base::Failf("network isolation: slirp4netns is not installed (Debian package slirp4netns)");
  // Whether this computer lets us make the namespaces at all.
  base::ProcessSpec probe;
  // The same namespace options as in launch, but running /bin/true; its exit code answers the
  // question.
  probe.argv = {*bwrap, "--unshare-user", "--unshare-net", "--dev-bind", "/", "/", "--", "/bin/true"};
  probe.in = base::Stdio::Null;
  probe.out = base::Stdio::Null;
  probe.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(10s);
  auto r = base::run_process(ctx, probe);
  cancel();
  if (!r) return base::Fail(r.error().wrap("network isolation"));
  if (!r->status.ok())
    return base::Failf("network isolation: cannot make a user and network namespace: {}",
                       base::trim_space(r->err).empty() ? "bwrap failed" : std::string(base::trim_space(r->err)));
  auto m = std::make_unique<QemuMachine>(io);
  // On failure the machine object is dropped here; launch has by then ended whatever processes it
  // had started.
  ZVT_TRYV(m->launch(invocation, host_, *bwrap, *slirp));
  return std::unique_ptr<Machine>(std::move(m));
}

}  // namespace zvt::vmhelper
