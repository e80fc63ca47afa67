/*
 * Turns a demand level into one child process that holds the matching lock. Hold checks the power
 * supplies for the AC level, keeps a live child of the same level, and otherwise starts a new one
 * that must outlast a short grace period before it replaces the old. One mutex covers the child
 * and its level, so Hold can block Release for as long as that grace period lasts.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/keepawake/inhibit.hpp"

namespace zvt::keepawake {

namespace {

std::string readTrimmed(const std::filesystem::path& p) {
  auto t = base::read_file(p.string());
  return t ? std::string(base::trim_space(*t)) : std::string();
}

std::string firstLine(std::string_view s) {
  s = base::trim_space(s);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  return std::string(base::truncate_runes(s, 200));
}

class InhibitInhibitor final : public Inhibitor {
 public:
  explicit InhibitInhibitor(InhibitOptions o) : o_(std::move(o)) {
    if (o_.serverPid <= 0) o_.serverPid = ::getpid();
  }
  ~InhibitInhibitor() override { Release(); }

  base::Status Hold(Demand d) override {
    std::lock_guard l(mu_);
    // The "ac" level holds nothing while on battery; the next tick looks again.
    if (d == Demand::AC && !OnMainsPower(o_.powerSupplyDir)) {
      stopLocked();
      return base::Ok();
    }
    // try_wait reports a child that has ended, so a dead holder is started again even when the
    // level is unchanged.
    if (cur_ && level_ == d && !cur_->try_wait()) return base::Ok();

    base::ProcessSpec plan;
    plan.argv = {o_.program,
                 d == Demand::AC ? "--what=sleep" : "--what=sleep:idle",
                 "--who=" + o_.who,
                 "--why=" + o_.why,
                 "--mode=block",
                 "tail",
                 "--pid=" + std::to_string(o_.serverPid),
                 "-f",
                 "/dev/null"};
    // A group of their own lets kill_group reach both the program and the tail it runs.
    plan.new_process_group = true;
    plan.in = base::Stdio::Null;
    plan.out = base::Stdio::Null;
    plan.err = base::Stdio::Pipe;
    auto started = base::Process::start(plan);
    if (!started) return base::Fail(started.error().wrap(o_.program));
    auto p = std::make_unique<base::Process>(std::move(*started));
    auto [grace, cancel] = base::Context::Background().with_timeout(o_.startGrace);
    // An end within startGrace counts as failure; still running when the time is up counts as
    // success.
    auto ended = p->wait(grace);
    cancel();
    int errFd = p->take_stderr();
    if (ended) {
      std::string text;
      char buf[1024];
      for (ssize_t n; (n = ::read(errFd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
      ::close(errFd);
      std::string why = firstLine(text);
      if (why.empty()) why = "exited with status " + std::to_string(ended->code);
      // cur_ and level_ are untouched here, so a failed switch leaves the earlier holder in place.
      return base::Failf("{}: {}", o_.program, why);
    }
    ::close(errFd);
    // The new holder is in place before the old one goes, so there is no gap.
    auto old = std::move(cur_);
    cur_ = std::move(p);
    level_ = d;
    if (old) kill(*old);
    return base::Ok();
  }

  void Release() override {
    std::lock_guard l(mu_);
    stopLocked();
  }

  bool Supported() const override { return base::look_path(o_.program).has_value(); }

 private:
  static void kill(base::Process& p) {
    // Waiting after the kill reaps the child, so it is gone when Release or Hold returns.
    p.kill_group(SIGKILL);
    (void)p.wait(base::Context::Background());
  }
  void stopLocked() {
    if (cur_) kill(*cur_);
    cur_.reset();
    level_ = Demand::None;
  }

  InhibitOptions o_;
  std::mutex mu_;
  std::unique_ptr<base::Process> cur_;
  Demand level_ = Demand::None;
};

}  // namespace

bool OnMainsPower(const std::string& dir) {
  std::error_code ec;
  bool battery = false;
  // With ec set by a missing directory the loop has no entries, battery stays false and the answer
  // is true.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string type = readTrimmed(e.path() / "type");
    if (type == "Battery") {
      battery = true;
      continue;
    }
    if (readTrimmed(e.path() / "online") == "1") return true;
  }
  return !battery;
}

std::shared_ptr<Inhibitor> NewInhibitInhibitor(InhibitOptions opts) {
  return std::make_shared<InhibitInhibitor>(std::move(opts));
}

std::shared_ptr<Inhibitor> NewSystemInhibitor() { return NewInhibitInhibitor({}); }

}  // namespace zvt::keepawake
