// The helper's entry and life cycle: start-up in a fixed order, then one Asio loop on the
// main thread that runs every handler (signals, the tick, the machine's events).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "vmhelper/config.hpp"
#include "vmhelper/console.hpp"
#include "vmhelper/machine.hpp"
#include "vmhelper/status.hpp"

namespace zvt::vmhelper {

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
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kForceAfter = 45s;
constexpr auto kTick = 5s;
constexpr int kLockTries = 20;
constexpr auto kLockPause = 100ms;
constexpr size_t kConfigMax = size_t{1} << 20;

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
    if (cfg_.lock) take_lock(*cfg_.lock);
    // From here on every failure leaves a "stopped" record.
    status_.set_path(cfg_.status);
    status_.write("starting");
    if (auto bad = out_of_range(cfg_)) fail(*bad);
    MachineSpec spec = build_configuration();
    auto vm = backend_.create(spec, io_);
    if (!vm) fail(vm.error().message());
    // No forwards are bound yet: they come with the guest socket device.
    vm_ = std::move(*vm);
    stopping_ = false;
    vm_->set_events({[this] { guest_stopped(); }, [this](std::string e) { stopped_with_error(std::move(e)); }});
    last_wall_ = wall_seconds();
    last_awake_ = uptime_seconds();
    arm_tick();
    // SIGUSR1 asks for a clock push; without one it must still not end the process.
    wait_usr1();
    vm_->start([this](std::optional<std::string> err) { start_done(std::move(err)); });
    io_.run();
    return 0;
  }

 private:
  [[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    ::_exit(code);
  }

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
    rlim_t target = std::min<rlim_t>(lim.rlim_max, 4096);
    if (lim.rlim_cur < target) {
      lim.rlim_cur = target;
      (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
  }

  void take_lock(const std::string& path) {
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
    if (auto ok = backend_.check_host(); !ok) fail("config: " + ok.error().message());
    Limits lim = backend_.limits();
    // Signed, the minimum winning over the maximum.
    spec.cpus = std::max(std::min(cfg_.cpus, lim.max_cpus), lim.min_cpus);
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
      if (auto w = base::write_file_atomic(cfg_.machine_id, spec.uuid + "\n", 0600); !w)
        fail("machine id: " + w.error().message());
    }

    struct stat st {};
    if (::lstat(cfg_.efi_vars.c_str(), &st) != 0) {
      if (auto c = backend_.create_efi_vars(cfg_.efi_vars); !c) fail("efi vars: " + c.error().message());
    }
    spec.efi_vars = cfg_.efi_vars;

    check_disk(cfg_.disk, false);
    spec.disk = cfg_.disk;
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
    int first = console_open(cfg_.console);
    if (first < 0) fail("console log " + cfg_.console + ": " + std::strerror(errno));
    start_console_copier(pipefd[0], first, cfg_.console);
    spec.console_fd = pipefd[1];
    return spec;
  }

  void check_disk(const std::string& path, bool read_only) {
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

  // No clock push yet: it needs the guest socket device.
  void push_time() {}

  void request_stop() {
    if (stopping_) return;
    stopping_ = true;
    status_.write("stopping");
    bool asked = false;
    if (vm_->can_request_stop()) asked = vm_->request_stop().has_value();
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
    // The clock jump check comes with the clock push.
    last_wall_ = wall_seconds();
    last_awake_ = uptime_seconds();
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
};

}  // namespace

int run_helper(int argc, char** argv, Backend& backend) {
  // Lives until the process exits (every exit is an _exit from inside).
  static Helper* helper = new Helper(backend);
  return helper->run(argc, argv);
}

}  // namespace zvt::vmhelper
