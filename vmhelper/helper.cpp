// The helper's entry and life cycle: start-up in a fixed order, then one Asio loop on the
// main thread that runs every handler (signals, the tick, the machine's events).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <atomic>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/keepawake/inhibit.hpp"
#include "vmhelper/channel/agent.hpp"
#include "vmhelper/config.hpp"
#include "vmhelper/console.hpp"
#include "vmhelper/machine.hpp"
#include "vmhelper/relay.hpp"
#include "vmhelper/status.hpp"

namespace zvt::vmhelper {

// Returns nothing for a good tag and the full reason otherwise. An empty tag is a problem too,
// which is how a data folder configured without a tag gets refused.
std::optional<std::string> tag_problem(std::string_view tag) {
  bool ok = !tag.empty() && tag.size() <= 31;
  for (char c : tag)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      ok = false;
  if (ok) return std::nullopt;
  return "the tag " + base::quote(tag) + " is not valid (1 to 31 of the characters A-Z a-z 0-9 . _ -)";
}

namespace {

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool parse_mac(std::string_view t) {
  // Six pairs and five colons make 17 characters. With the length settled first, no index below
  // can run past the end: pair i starts at i * 3, so the last pair is at 15 and 16.
  if (t.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (!all_hex(t.substr(i * 3, 2))) return false;
    if (i < 5 && t[i * 3 + 2] != ':') return false;
  }
  return true;
}

bool valid_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

std::string new_uuid() {
  std::string h = base::random_hex(16);
  h[12] = '4';                                 // version 4
  // The two low bits of the random digit pick the letter, so they stay random: 6 & 3 is 2 and
  // gives 'a', f & 3 is 3 and gives 'b'.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kForceAfter = 45s;
constexpr auto kTick = 5s;
// With kLockPause this allows about 2 seconds (20 x 100 ms) for an earlier helper to let go of the
// lock.
constexpr int kLockTries = 20;
constexpr auto kLockPause = 100ms;
constexpr size_t kConfigMax = size_t{1} << 20;
constexpr int kBacklog = 64;
constexpr int kMaxBridged = 256;
constexpr size_t kMaxAwake = 8;
constexpr auto kAwakeLineWait = 10s;
constexpr size_t kAwakeLineMax = 64;
constexpr int kMaxEgress = 512;
constexpr const char* kAwakeWhy = "Orvane: a task is running in the virtual machine";

double wall_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Does not advance while the computer sleeps.
double uptime_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Owns the machine and everything around it. The plain counters, the connection map and the logs
// have no lock: they are touched only on the main thread, and the awake, egress and pump threads
// hand their results back with asio::post. Code added to those threads must do the same.
class Helper {
 public:
  explicit Helper(Backend& backend) : backend_(backend) {}

  int run(int argc, char** argv) {
    // Stop signals queue on the loop until it runs, so one during start-up acts once the
    // machine has been asked to start.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    stop_signals_.async_wait([this](auto ec, int) { on_stop_signal(ec); });
    load_config(argc, argv);
    raise_file_limit();
    // The lock comes before the status path is set, so a second helper that finds the machine
    // running exits without overwriting the first one's status file.
    if (cfg_.lock) take_lock(*cfg_.lock);
    // From here on every failure leaves a "stopped" record.
    status_.set_path(cfg_.status);
    status_.write("starting");
    if (auto bad = out_of_range(cfg_)) fail(*bad);
    MachineSpec spec = build_configuration();
    // Binding before create() makes a busy port fail the start while there is no machine yet.
    // Nothing is accepted until start_done(); early clients wait in the listen backlog.
    for (const auto& fw : cfg_.forwards) bound_.push_back({bind_local(fw), fw});
    status_.write("starting", {}, true);
    auto vm = backend_.create(spec, io_);
    if (!vm) fail(vm.error().message());
    vm_ = std::move(*vm);
    // Listening starts before the guest does, so its first connections find a listener.
    register_listeners();
    stopping_ = false;
    vm_->set_events({[this] { guest_stopped(); }, [this](std::string e) { stopped_with_error(std::move(e)); }});
    // The baseline for the first tick; left at zero, the wall clock would seem to have jumped by
    // decades.
    last_wall_ = host_wall();
    last_awake_ = uptime_seconds();
    arm_tick();
    // SIGUSR1 asks for a clock push; without one it must still not end the process.
    wait_usr1();
    vm_->start([this](std::optional<std::string> err) { start_done(std::move(err)); });
    // Does not return in normal running, because the tick and the stop-signal wait keep work
    // queued; the exits go through finish().
    io_.run();
    return 0;
  }

 private:
  // _exit skips static destructors, which could pull objects from under detached threads that are
  // still running. It doesn't flush stdio either, hence the fflush. Codes: 0 stopped, 1 failed
  // set-up, 2 machine error, 3 failed start, 4 lock held.
  [[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    ::_exit(code);
  }

  // Does not return, so the code after a call can rely on the check that guards it. Before the
  // status path is set the message goes to stderr only.
  [[noreturn]] void fail(const std::string& message, const std::string& why = "config") {
    std::fprintf(stderr, "orvane-vm: %s\n", message.c_str());
    std::fflush(stderr);
    if (status_.path()) status_.write("stopped", {{"why", why}, {"error", message}});
    finish(1);
  }

  void load_config(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "run") != 0) fail("usage: orvane-vm run <config.json>");
    config_path_ = argv[2];
    auto text = base::read_placed(config_path_, kConfigMax);
    if (!text) fail("cannot read config " + config_path_);
    auto cfg = parse_config(*text);
    if (!cfg) fail("cannot read config " + config_path_);
    cfg_ = std::move(*cfg);
  }

  static void raise_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    // Each relayed connection holds two descriptors, so full bridges and egress need 256 x 2 + 512
    // x 2 = 1536, more than a soft limit of 1024. The hard limit caps the target, a higher soft
    // limit is kept, and a failure here is ignored.
    rlim_t target = std::min<rlim_t>(lim.rlim_max, 4096);
    if (lim.rlim_cur < target) {
      lim.rlim_cur = target;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
  }

  void take_lock(const std::string& path) {
    // flock belongs to the open file, so the descriptor must stay open. O_CLOEXEC keeps it out of
    // programs started from here, which could otherwise hold the lock after the helper has gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("lock " + path + ": " + std::strerror(errno));
    for (int i = 0; i < kLockTries; ++i) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        lock_fd_ = fd;  // held until the process ends
        return;
      }
      std::this_thread::sleep_for(kLockPause);
    }
    std::fputs("orvane-vm: this virtual machine is already running\n", stderr);
    finish(4);
  }

  MachineSpec build_configuration() {
    MachineSpec spec;
    spec.config_path = config_path_;
    spec.ports_socket = base::path_join(base::dir_name(config_path_), "ports.sock");
    if (auto ok = backend_.check_host(); !ok) fail("config: " + ok.error().message());
    Limits lim = backend_.limits();
    // Signed, the minimum winning over the maximum.
    spec.cpus = std::max(std::min(cfg_.cpus, lim.max_cpus), lim.min_cpus);
    // A negative size becomes 0 and is then raised to the minimum below. The check keeps the
    // multiplication by 1048576 from wrapping: the largest accepted value is 17592186044415.
    uint64_t mb = uint64_t(std::max<int64_t>(cfg_.memory_mb, 0));
    if (mb > UINT64_MAX / 1048576) fail("config: memoryMB " + std::to_string(cfg_.memory_mb) + " is too large");
    spec.memory_bytes = std::max(std::min(mb * 1048576, lim.max_memory), lim.min_memory);

    // The machine's identity: kept in its file, replaced when missing or unusable.
    auto id = base::read_placed(cfg_.machine_id, 4096);
    std::string text = id ? std::string(base::trim_space(*id)) : std::string();
    if (valid_uuid(text)) {
      spec.uuid = text;
    } else {
      spec.uuid = new_uuid();
      // A failed write ends the run, since an identity that isn't saved would be a different one
      // at the next start.
      if (auto w = base::write_file_atomic(cfg_.machine_id, spec.uuid + "\n", 0600); !w)
        fail("machine id: " + w.error().message());
    }

    struct stat st {};
    // lstat doesn't follow links, so even a dangling link counts as present and no new store is
    // made over it.
    if (::lstat(cfg_.efi_vars.c_str(), &st) != 0) {
      if (auto c = backend_.create_efi_vars(cfg_.efi_vars); !c) fail("efi vars: " + c.error().message());
    }
    spec.efi_vars = cfg_.efi_vars;

    check_disk(cfg_.disk, false);
    spec.disk = cfg_.disk;
    // A configured seed that isn't there is left out without an error; one that exists must pass
    // the check.
    if (cfg_.seed && ::lstat(cfg_.seed->c_str(), &st) == 0) {
      check_disk(*cfg_.seed, true);
      spec.seed = cfg_.seed;
    }
    if (parse_mac(cfg_.mac)) spec.mac = cfg_.mac;

    if (cfg_.share && cfg_.share_tag) {
      if (auto bad = tag_problem(*cfg_.share_tag)) fail("share: " + *bad);
      spec.shares.push_back({*cfg_.share_tag, *cfg_.share, true});
    }
    if (cfg_.data && !cfg_.data->empty()) {
      std::string tag = cfg_.data_tag.value_or("");
      if (auto bad = tag_problem(tag)) fail("data: " + *bad);
      if (cfg_.share_tag && *cfg_.share_tag == tag)
        fail("data: the tag " + tag + " is already used by the Orvane share");
      if (::stat(cfg_.data->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail("shared folder not found: " + *cfg_.data, "data");
      spec.shares.push_back({tag, *cfg_.data, cfg_.data_read_only.value_or(false)});
    }

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) fail(std::string("console pipe: ") + std::strerror(errno));
    // Opened here so that a bad console path fails the start. The machine gets the pipe's write
    // end, and the copier gets the read end with this first log file.
    int first = console_open(cfg_.console);
    if (first < 0) fail("console log " + cfg_.console + ": " + std::strerror(errno));
    start_console_copier(pipefd[0], first, cfg_.console);
    spec.console_fd = pipefd[1];
    return spec;
  }

  void check_disk(const std::string& path, bool read_only) {
    // The open itself tests permission, for writing too unless read_only. O_NONBLOCK keeps a named
    // pipe at this path from hanging the open; fstat then refuses it.
    int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail("disk: " + path + ": " + std::strerror(errno));
    struct stat st {};
    bool usable = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    ::close(fd);
    if (!usable) fail("disk: " + path + ": not a disk image file");
  }

  void on_stop_signal(const boost::system::error_code& ec) {
    if (ec) return;
    request_stop();
    stop_signals_.async_wait([this](auto e, int) { on_stop_signal(e); });
  }

  void wait_usr1() {
    usr1_.async_wait([this](auto ec, int) {
      if (ec) return;
      push_time();
      wait_usr1();
    });
  }

  // ---- Forwards: loopback ports to guest ports.

  int bind_local(const Forward& fw) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(fw.host_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0)
      fail("listen 127.0.0.1:" + std::to_string(fw.host_port) + ": " + std::strerror(errno));
    // Reads back the port in use, which for a host_port of 0 is the one the kernel chose, and
    // records it under the guest port.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    status_.ports()[std::to_string(fw.guest_port)] = ntohs(a.sin_port);
    return fd;
  }

  void accepting(int fd, const Forward& fw) {
    auto sd = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
    listeners_.push_back(sd);
    wait_accept(sd, uint32_t(fw.guest_port));
  }

  void wait_accept(std::shared_ptr<asio::posix::stream_descriptor> sd, uint32_t guest_port) {
    sd->async_wait(asio::posix::stream_descriptor::wait_read, [this, sd, guest_port](auto ec) {
      if (ec) return;
      int c = ::accept4(sd->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return wait_accept(sd, guest_port);
        // Out of descriptors, say: try again in a second.
        auto t = std::make_shared<asio::steady_timer>(io_, 1s);
        // The waiting connection keeps the listener readable, so waiting again at once would spin.
        // The handler holds t, which keeps the timer alive.
        t->async_wait([this, t, sd, guest_port](auto) { wait_accept(sd, guest_port); });
        return;
      }
      // Blocking from here on: the pumps own it.
      ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
      if (bridged_ >= kMaxBridged) {
        ::close(c);
      } else {
        bridge(base::Fd(c), guest_port);
      }
      wait_accept(sd, guest_port);
    });
  }

  void bridge(base::Fd client, uint32_t guest_port) {
    SocketDevice* dev = vm_->socket_device();
    if (!dev) return;
    // Counted before the connect finishes, so connects in progress use up places too; each way out
    // of the callback gives the place back once.
    ++bridged_;
    auto cl = std::make_shared<base::Fd>(std::move(client));
    dev->connect(guest_port, [this, cl](base::Result<base::Fd> r) {
      if (!r) {
        *cl = base::Fd();
        --bridged_;
        return;
      }
      relay(cl, std::make_shared<base::Fd>(std::move(*r)), false, [this] { --bridged_; });
    });
  }

  // Two pumps between `a` and `b`; once both have ended, on the main loop, both are closed
  // and `cleaned` runs. `half_close` is for the direction from `a` to `b`.
  void relay(std::shared_ptr<base::Fd> a, std::shared_ptr<base::Fd> b, bool half_close, std::function<void()> cleaned) {
    // Each pump calls done when it ends: the first leaves 1, the second reaches 0 and posts.
    // Closing earlier could let the kernel reuse a descriptor number that the other pump is still
    // using. The count is atomic because the two may end on different threads.
    auto left = std::make_shared<std::atomic<int>>(2);
    auto done = [this, a, b, left, cleaned = std::move(cleaned)] {
      if (--*left != 0) return;
      asio::post(io_, [a, b, cleaned] {
        *a = base::Fd();
        *b = base::Fd();
        cleaned();
      });
    };
    pump(a->get(), b->get(), half_close, done);
    pump(b->get(), a->get(), false, done);
  }

  void register_listeners() {
    SocketDevice* dev = vm_->socket_device();
    if (!dev) return;
    if (cfg_.awake_port && *cfg_.awake_port > 0) {
      keepawake::InhibitOptions io;
      io.who = "Orvane";
      io.why = kAwakeWhy;
      inhibitor_ = keepawake::NewInhibitInhibitor(io);
      dev->listen(uint32_t(*cfg_.awake_port), [this](base::Fd fd) { awake_accept(std::move(fd)); });
    }
    if (cfg_.egress_port && *cfg_.egress_port > 0)
      dev->listen(uint32_t(*cfg_.egress_port), [this](base::Fd fd) { egress_accept(std::move(fd)); });
  }

  // ---- The clock push.

  double host_wall() { return wall_seconds() + backend_.clock_skew(); }

  // Does nothing without a time port or once a stop has begun. A failed connect is dropped, as a
  // later push can take its place.
  void push_time() {
    if (!cfg_.time_port || *cfg_.time_port <= 0 || stopping_) return;
    SocketDevice* dev = vm_->socket_device();
    if (!dev) return;
    dev->connect(uint32_t(*cfg_.time_port), [this](base::Result<base::Fd> r) {
      if (!r) return;
      // The time is read after the connect, so a slow connect doesn't make it stale. Fractions are
      // cut: 1000.9 is sent as 1000.
      std::string line = std::to_string(int64_t(host_wall())) + "\n";
      (void)!::send(r->get(), line.data(), line.size(), MSG_NOSIGNAL);
    });
  }

  void after(std::chrono::seconds d, std::function<void()> fn) {
    auto t = std::make_shared<asio::steady_timer>(io_, d);
    // The handler's copy of t is what keeps the timer alive; a destroyed timer would cancel its
    // wait.
    t->async_wait([t, fn = std::move(fn)](auto ec) {
      if (!ec) fn();
    });
  }

  // ---- Keep-awake.

  struct AwakeConn {
    std::shared_ptr<base::Fd> fd;
    // Empty until the guest's first whole line has been read.
    std::string level;
  };

  void awake_accept(base::Fd fd) {
    if (awake_conns_.size() >= kMaxAwake) return;  // closed: refused
    uint64_t id = ++next_conn_;
    auto f = std::make_shared<base::Fd>(std::move(fd));
    awake_conns_[id] = {f, ""};
    // shutdown makes the reader's blocked read return, and the reader then posts the erase. The
    // descriptor is not closed here because the reader is still using its number.
    after(kAwakeLineWait, [this, id] {
      auto it = awake_conns_.find(id);
      if (it != awake_conns_.end() && it->second.level.empty()) ::shutdown(it->second.fd->get(), SHUT_RDWR);
    });
    int raw = f->get();
    try {
      std::thread([this, id, raw] {
        char buf[kAwakeLineMax];
        std::string pending;
        bool seen = false;
        for (;;) {
          ssize_t n = ::read(raw, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          // Once the level is known, reading goes on only to notice the close: the demand lasts as
          // long as the connection.
          if (seen) continue;
          pending.append(buf, size_t(n));
          if (auto nl = pending.find('\n'); nl != std::string::npos) {
            // Anything but exactly "always" counts as "onac", an empty line included.
            std::string level = base::to_valid_utf8(std::string_view(pending).substr(0, nl)) == "always" ? "always" : "onac";
            seen = true;
            asio::post(io_, [this, id, level] {
              auto it = awake_conns_.find(id);
              if (it == awake_conns_.end()) return;
              it->second.level = level;
              awake_apply();
            });
            continue;
          }
          // 64 bytes with no newline are still accepted; the 65th ends the connection.
          if (pending.size() > kAwakeLineMax) break;
        }
        // Posted after any level update from this thread, so the erase runs last and can drop the
        // hold.
        asio::post(io_, [this, id] {
          awake_conns_.erase(id);
          awake_apply();
        });
      }).detach();
    } catch (const std::system_error&) {
      // No thread to read it on: this connection is closed, the helper goes on.
      awake_conns_.erase(id);
    }
  }

  // Brings the one host hold in line with the strongest demand: always beats onac, and onac beats
  // none. With both present the result is always; when that connection goes, the hold is released
  // and taken again as onac. Runs on each change and each tick.
  void awake_apply() {
    if (!inhibitor_) return;
    std::string want;
    for (auto& [id, c] : awake_conns_) {
      if (c.level == "always") want = "always";
      if (c.level == "onac" && want.empty()) want = "onac";
    }
    if (want == awake_level_) return;
    if (awake_held_) inhibitor_->Release();
    awake_held_ = false;
    // Cleared before Hold() so that a failure leaves it different from want, and the next tick,
    // about 5 seconds on at most, tries again.
    awake_level_ = "";
    if (want.empty()) return awake_log_("awake: released");
    auto held = inhibitor_->Hold(want == "always" ? keepawake::Demand::Always : keepawake::Demand::AC);
    if (held) {
      awake_held_ = true;
      awake_level_ = want;
      awake_log_("awake: " + want + " held");
    } else {
      awake_log_("awake: " + want + " failed (" + std::to_string(exit_code_of(held.error().message())) +
                 "); will try again");
    }
  }

  // The inhibitor's exit status where its error names one, else -1.
  static int exit_code_of(const std::string& message) {
    auto at = message.rfind("exited with status ");
    if (at == std::string::npos) return -1;
    return std::atoi(message.c_str() + at + 19);
  }

  // ---- Egress.

  void egress_accept(base::Fd fd) {
    if (egress_count_ >= kMaxEgress) {
      egress_log_("egress: " + std::to_string(kMaxEgress) + " connections open; refused one");
      return;
    }
    ++egress_count_;
    auto guest = std::make_shared<base::Fd>(std::move(fd));
    try {
      // The file names are copied into the thread, which reads both files afresh for each
      // connection and so picks up a changed port or key.
      std::thread([this, guest, port_file = cfg_.egress_port_file, key_file = cfg_.egress_key_file] {
        auto failed = [this, guest](std::string why) {
          asio::post(io_, [this, guest, why] {
            egress_log_("egress: " + why + "; closed the connection");
            --egress_count_;
            *guest = base::Fd();
          });
        };
        auto line = first_line(port_file);
        if (!line) return failed("no local proxy (port file missing or unreadable)");
        auto port = parse_port(*line);
        if (!port) return failed("the port file does not hold a port number");
        auto key = first_line(key_file);
        if (!key) return failed("no local proxy (key file missing or unreadable)");
        int local = vmchannel::connect_loopback(*port);
        if (local < 0)
          return failed("cannot connect to 127.0.0.1:" + std::to_string(*port) + ": " + std::strerror(errno));
        auto lo = std::make_shared<base::Fd>(local);
        // The key line goes out before the relay starts, so it precedes every guest byte.
        if (!write_all_bytes(local, *key + "\n")) {
          *lo = base::Fd();
          return failed("the local proxy closed the connection");
        }
        relay(guest, lo, true, [this] { --egress_count_; });
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it on: this connection is refused, the helper goes on.
      egress_log_("egress: no thread could be started; closed the connection");
      --egress_count_;
      *guest = base::Fd();
    }
  }

  void request_stop() {
    if (stopping_) return;
    // Set first: it makes repeated signals do nothing, stops clock pushes and later marks the stop
    // as requested.
    stopping_ = true;
    status_.write("stopping");
    bool asked = false;
    if (vm_->can_request_stop()) asked = vm_->request_stop().has_value();
    // If the guest can't be asked or the request fails, the machine is stopped at once. Otherwise
    // the guest has 45 seconds to shut down before the timer stops the machine.
    if (!asked) vm_->stop([this] { forced(); });
    force_timer_.expires_after(kForceAfter);
    force_timer_.async_wait([this](auto ec) {
      if (!ec) vm_->stop([this] { forced(); });
    });
  }

  void forced() {
    status_.write("stopped", {{"why", "forced"}});
    finish(0);
  }

  void guest_stopped() {
    status_.write("stopped", {{"why", stopping_ ? "requested" : "guest"}});
    finish(0);
  }

  void stopped_with_error(std::string error) {
    status_.write("stopped", {{"why", "error"}, {"error", std::move(error)}});
    finish(2);
  }

  void start_done(std::optional<std::string> err) {
    if (err) {
      status_.write("stopped", {{"why", "start"}, {"error", *err}});
      finish(3);
    }
    for (auto& b : bound_) accepting(b.fd, b.fw);
    status_.write("running");
  }

  void arm_tick() {
    tick_.expires_after(kTick);
    tick_.async_wait([this](auto ec) {
      if (ec) return;
      clock_tick();
      arm_tick();
    });
  }

  void clock_tick() {
    double wall = host_wall(), up = uptime_seconds();
    if (clock_jumped(wall - last_wall_, up - last_awake_)) {
      std::printf("clock: the host clock jumped (woke up?); telling the guest\n");
      push_time();
      // A push to a guest that isn't ready is lost, so three more follow.
      for (auto d : {3s, 10s, 30s}) after(d, [this] { push_time(); });
    }
    last_wall_ = wall;
    last_awake_ = up;
    awake_apply();
    status_.rewrite_if_gone();
  }

  Backend& backend_;
  asio::io_context io_;
  asio::signal_set stop_signals_{io_, SIGTERM, SIGINT};
  asio::signal_set usr1_{io_, SIGUSR1};
  asio::steady_timer tick_{io_};
  asio::steady_timer force_timer_{io_};
  StatusWriter status_;
  std::string config_path_;
  Config cfg_;
  std::unique_ptr<Machine> vm_;
  bool stopping_ = false;
  double last_wall_ = 0, last_awake_ = 0;
  int lock_fd_ = -1;
  struct Bound {
    int fd;
    Forward fw;
  };
  std::vector<Bound> bound_;
  std::vector<std::shared_ptr<asio::posix::stream_descriptor>> listeners_;
  int bridged_ = 0;
  std::map<uint64_t, AwakeConn> awake_conns_;
  uint64_t next_conn_ = 0;
  std::shared_ptr<keepawake::Inhibitor> inhibitor_;
  std::string awake_level_;
  bool awake_held_ = false;
  RateLog awake_log_, egress_log_;
  int egress_count_ = 0;
};

}  // namespace

// A steady 5 and 5 gives 0. An hour asleep gives 3605 - 5 = 3600, and a clock set back 10 seconds
// gives -5 - 5 = -10; both count. A gap of exactly 2 doesn't.
bool clock_jumped(double wall_moved, double uptime_moved) { return std::abs(wall_moved - uptime_moved) > 2; }

int run_helper(int argc, char** argv, Backend& backend) {
  // Lives until the process exits (every exit is an _exit from inside).
  static Helper* helper = new Helper(backend);
  return helper->run(argc, argv);
}

}  // namespace zvt::vmhelper
