#include "testing/keyring/keyring.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.hpp"

namespace zvt::testing {

namespace {

using namespace std::chrono_literals;

// A session bus that activates nothing: only the keyring started here owns the secrets name.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

base::Environ environFor(const std::string& home, const std::string& bus) {
  base::Environ e = base::Environ::current();
  e.set("HOME", home);
  e.set("XDG_DATA_HOME", home + "/.local/share");
  e.set("XDG_CONFIG_HOME", home + "/.config");
  e.set("XDG_RUNTIME_DIR", home + "/run");
  e.unset("DISPLAY");
  e.unset("WAYLAND_DISPLAY");
  if (!bus.empty()) e.set("DBUS_SESSION_BUS_ADDRESS", bus);
  return e;
}

// The first line the descriptor gives within the limit.
std::string readLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  base::set_nonblocking(fd);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (n == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  return line;
}

}  // namespace

base::Result<std::unique_ptr<PrivateKeyring>> PrivateKeyring::Start(const std::string& home) {
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  k->home_ = home;
  std::filesystem::create_directories(home + "/run");
  std::filesystem::create_directories(home + "/.local/share");
  ::chmod((home + "/run").c_str(), 0700);
  const std::string config = home + "/bus.conf";
  ZVT_TRYV(base::write_file_atomic(config, kBusConfig, 0600));

  base::ProcessSpec bus;
  bus.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"};
  bus.env = environFor(home, "");
  bus.out = base::Stdio::Pipe;
  bus.err = base::Stdio::Null;
  bus.new_process_group = true;
  k->dbus_ = ZVT_TRY(base::Process::start(bus));
  k->bus_ = readLine(k->dbus_.stdout_fd(), 10s);
  if (k->bus_.empty()) return base::Failf("dbus-daemon gave no address");

  base::ProcessSpec ring;
  ring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  ring.env = environFor(home, k->bus_);
  ring.in = base::Stdio::Pipe;
  ring.out = base::Stdio::Null;
  ring.err = base::Stdio::Null;
  ring.new_process_group = true;
  k->keyring_ = ZVT_TRY(base::Process::start(ring));
  (void)base::write_no_sigpipe(k->keyring_.stdin_fd(), "throwaway-test-password", 23);
  k->keyring_.close_stdin();

  // Ready once the secrets name has an owner on the bus.
  for (int i = 0; i < 200; ++i) {
    base::ProcessSpec ask;
    ask.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
    ask.env = environFor(home, k->bus_);
    auto out = base::run_process(base::Context::Background(), ask);
    if (out && out->out.find("boolean true") != std::string::npos) return k;
    std::this_thread::sleep_for(50ms);
  }
  return base::Failf("gnome-keyring-daemon did not come up on the private bus");
}

PrivateKeyring::~PrivateKeyring() {
  for (auto* p : {&keyring_, &dbus_}) {
    if (p->pid() <= 0 || p->exited()) continue;
    p->kill_group(SIGTERM);
    (void)p->wait(base::Context::Background());
  }
}

std::vector<std::string> PrivateKeyring::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_RUNTIME_DIR=" + home_ + "/run",
          "XDG_DATA_HOME=" + home_ + "/.local/share"};
}

std::string PrivateKeyring::secretTool(const std::vector<std::string>& args) const {
  base::ProcessSpec st;
  st.argv = {"secret-tool"};
  st.argv.insert(st.argv.end(), args.begin(), args.end());
  st.env = environFor(home_, bus_);
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, st);
  return out ? out->out + out->err : std::string();
}

}  // namespace zvt::testing

namespace zvt::testing {

bool PrivateKeyring::lock() const {
  base::ProcessSpec p;
  p.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/collection/login"};
  p.env = environFor(home_, bus_);
  auto [ctx, cancel] = base::Context::Background().with_timeout(15s);
  auto out = base::run_process(ctx, p);
  return out && out->status.ok() && out->out.find("collection/login") != std::string::npos;
}

}  // namespace zvt::testing
