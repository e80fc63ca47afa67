// A sound server of a test's own for the remote desktop's sound: one null output (PulseAudio,
// private socket, anonymous clients), gone with its object. The X server beside it is
// testing/xrecorder/xprocs.hpp's Xvfb.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"

namespace zvt::testing {

namespace sounddetail {

inline std::string tempDir(const char* what) {
  std::string tmpl = std::string("/tmp/zvt-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

inline base::Result<base::ProcessOutput> run(std::vector<std::string> argv, std::optional<base::Environ> env = {}) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(20));
  base::ProcessSpec invocation;
  invocation.argv = std::move(argv);
  invocation.env = std::move(env);
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto r = base::run_process(ctx, invocation);
  cancel();
  return r;
}

// A sound server of our own with one null output, reached at address(); gone with the object.
}  // namespace sounddetail

class soundServer {
 public:
  soundServer() : dir_(sounddetail::tempDir("sound")) {}
  ~soundServer() {
    stop();
    if (!dir_.empty()) (void)sounddetail::run({"rm", "-rf", dir_});
  }
  std::string address() const { return "unix:" + dir_ + "/native"; }
  base::Environ env() const {
    auto e = base::Environ::current();
    e.set("PULSE_SERVER", address());
    e.set("HOME", dir_);
    e.set("XDG_RUNTIME_DIR", dir_);
    return e;
  }
  // Starts it and waits (bounded) until it answers; without the output there is no monitor.
  bool start(bool output = true) {
    base::ProcessSpec invocation;
    invocation.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                 "-L", "module-null-sink sink_name=out rate=48000"};
    if (!output) invocation.argv.resize(invocation.argv.size() - 2);
    invocation.env = env();
    invocation.new_process_group = true;
    invocation.in = invocation.out = invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return false;
    proc_ = std::make_unique<base::Process>(std::move(*p));
    for (int i = 0; i < 100; i++) {
      if (auto r = pactl({"info"}); r && r->status.ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void stop() {
    if (!proc_) return;
    proc_->kill_group(SIGKILL);
    (void)proc_->wait(base::Context::Background());
    proc_.reset();
  }
  base::Result<base::ProcessOutput> pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return sounddetail::run(std::move(args), env());
  }
  // The recording streams the server holds now.
  size_t recordings() const {
    auto r = pactl({"list", "short", "source-outputs"});
    if (!r) return 0;
    size_t n = 0;
    for (char c : r->out) n += c == '\n';
    return n;
  }
  // A tone of hz played into the output until stopTone.
  bool playTone(double hz) {
    const std::string wav = dir_ + "/tone.wav";
    auto made = sounddetail::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "30", "sine", std::to_string(hz),
                     "vol", "0.5"});
    if (!made || !made->status.ok()) return false;
    base::ProcessSpec invocation;
    invocation.argv = {"paplay", "--device=out", wav};
    invocation.env = env();
    invocation.new_process_group = true;
    invocation.in = invocation.out = invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return false;
    player_ = std::make_unique<base::Process>(std::move(*p));
    return true;
  }
  void stopTone() {
    if (!player_) return;
    player_->kill_group(SIGKILL);
    (void)player_->wait(base::Context::Background());
    player_.reset();
  }

 private:
  std::string dir_;
  std::unique_ptr<base::Process> proc_, player_;
};

}  // namespace zvt::testing
