// The real zvt on a test's temporary home, where the app looks for its control socket, with
// stand-in programs first on its PATH. Header-only and toolkit-free: the core's tests use it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/aiconfig/records.hpp"
#include "app/core/ctlclient.hpp"
#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/zvt_run.hpp"

namespace orvane::testing {

class RealZvt {
 public:
  struct Program {
    std::string name, script;
  };

  // `programs` go into home/bin; `dropPrefixes` name the test's own variables (an engine's
  // keys and folders) the server must not inherit.
  RealZvt(const zvt::testing::TempHome& home, std::initializer_list<Program> programs,
          std::vector<std::string> dropPrefixes)
      : home_(home), bin_(home.path() + "/bin"), drop_(std::move(dropPrefixes)) {
    std::filesystem::create_directories(bin_);
    for (const auto& p : programs) EXPECT_TRUE(zvt::base::write_file_atomic(bin_ + "/" + p.name, p.script, 0755));
    std::filesystem::create_directories(home.state_dir());
    ::chmod(home.state_dir().c_str(), 0700);
    port_ = zvt::testing::FreePort();
  }
  ~RealZvt() { stop(); }
  RealZvt(const RealZvt&) = delete;
  RealZvt& operator=(const RealZvt&) = delete;

  // Starts the server and waits until its status says ready.
  bool start() {
    using namespace std::chrono_literals;
    namespace base = zvt::base;
    base::Environ e = zvt::testing::ZvtEnviron(home_);
    for (const auto& [k, v] : e.entries())
      for (const auto& prefix : drop_)
        if (k.starts_with(prefix)) {
          e.unset(k);
          break;
        }
    e.set("PATH", bin_ + ":" + base::Environ::current().get("PATH").value_or("/usr/bin:/bin"));
    e.set("ZVT_PUBLIC_IP_URLS", "http://127.0.0.1:1");
    base::ProcessSpec invocation;
    invocation.argv = {zvt::testing::ZvtBinary(), "-addr", "127.0.0.1:" + port_, "-relay-url", "off"};
    invocation.env = std::move(e);
    invocation.out = base::Stdio::Null;
    int log = ::open((home_.path() + "/server.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    invocation.err = base::Stdio::Fd;
    invocation.err_fd = log;
    auto p = base::Process::start(invocation);
    ::close(log);
    if (!p) return false;
    proc_ = std::move(*p);
    for (int i = 0; i < 600; ++i) {
      auto st = CtlClient::request("status", ctl(), 3);
      if (st && st->find("\"ready\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (!proc_) return;
    proc_->kill_group(SIGTERM);
    (void)proc_->wait(zvt::base::Context::Background());
    proc_.reset();
  }
  const zvt::testing::TempHome& home() const { return home_; }
  std::string ctl() const { return home_.state_dir() + "/ctl.sock"; }
  std::string log() const { return zvt::base::read_file(home_.path() + "/server.log").value_or(""); }
  // The first frame of `type` in the server's reply to the call `name`, if any.
  std::optional<CtlFrame> call(const std::string& name, const std::string& type) const {
    auto frames = decodeReply(CtlClient::request("call " + encode(CtlRequest::make(name)), ctl(), 10), false);
    const CtlFrame* f = firstOfType(frames, type);
    return f ? std::optional<CtlFrame>(*f) : std::nullopt;
  }
  // The server's own account list.
  std::vector<AIAccount> accounts() const {
    auto f = call("listAiAccounts", "aiAccounts");
    return f && f->accounts ? *f->accounts : std::vector<AIAccount>{};
  }

 private:
  const zvt::testing::TempHome& home_;
  std::string bin_, port_;
  std::vector<std::string> drop_;
  std::optional<zvt::base::Process> proc_;
};

}  // namespace orvane::testing
