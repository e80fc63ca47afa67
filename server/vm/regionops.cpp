// Keeping a guest in line with its region: region.env before each boot, live applies over
// the control channel (or a restart), status reports, and the egress server's life.
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "server/vm/control.hpp"
#include "server/vm/hostegress.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"
#include "server/vm/region.hpp"

namespace zvt::vm {

namespace {
constexpr auto kApplyTimeout = std::chrono::seconds(90);
constexpr auto kStatusTimeout = std::chrono::seconds(20);
constexpr auto kDownWithin = std::chrono::seconds(10);
constexpr auto kUpWithin = std::chrono::seconds(120);
constexpr auto kWaitStep = std::chrono::milliseconds(300);

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

bool Manager::egressWantedLocked() {
  return !closed_ && meta_ && egressWanted(meta_->region) && (phase_ == "starting" || phase_ == "running");
}

base::Status Manager::syncEgress() {
  if (!supported_) return base::Ok();
  base::MutexLock el(egressMu_);
  bool wanted;
  {
    base::MutexLock l(mu_);
    wanted = egressWantedLocked();
  }
  if (!wanted) {
    if (egress_) {
      auto st = egress_->Close();
      egress_.reset();
      return st;
    }
    // Left over from a server that did not shut down.
    ::unlink(file("egress.port").c_str());
    ::unlink(file("egress.key").c_str());
    return base::Ok();
  }
  if (egress_) return base::Ok();
  std::weak_ptr<Manager> weak = weak_from_this();
  auto s = egressServer::start(cfg_.Dir, [weak]() -> base::Result<std::optional<egress::Upstream>> {
    auto m = weak.lock();
    if (!m) return std::optional<egress::Upstream>{};
    return m->resolveEgress();
  });
  if (!s) return base::Fail(s.error());
  {
    base::MutexLock l(mu_);
    wanted = egressWantedLocked();
  }
  if (!wanted) return (*s)->Close();
  egress_ = std::move(*s);
  return base::Ok();
}

base::Result<std::optional<egress::Upstream>> Manager::resolveEgress() {
  std::optional<protocol::ProxyRoute> route;
  {
    base::MutexLock l(mu_);
    if (meta_ && egressWanted(meta_->region)) route = meta_->region->route;
  }
  if (!route) return std::optional<egress::Upstream>{};
  if (!cfg_.Upstream) return base::Fail(base::Error("no route resolver"));
  auto up = cfg_.Upstream(*route);
  if (!up) return base::Fail(up.error());
  if (up->Scheme.empty() && !up->IsNode()) return std::optional<egress::Upstream>{};
  return std::optional<egress::Upstream>{*up};
}

base::Status Manager::regionBeforeBoot() {
  std::optional<protocol::VMRegion> region;
  {
    base::MutexLock l(mu_);
    if (meta_) region = meta_->region;
    region_.onReady = false;
  }
  const std::string share = file("share");
  if (auto k = ensureControlKey(share); !k) return base::Fail(k.error());
  if (auto st = writeRegionEnv(share, region, egressWanted(region)); !st) return st;
  if (auto st = syncEgress(); !st)
    base::logf("vm: the egress service could not start (will try again once the guest answers): {}", st.error().message());
  return base::Ok();
}

void Manager::withRegionChannels(HelperConfig& c) const {
  c.forwards.push_back({0, kControlPort});
  c.egressPort = kEgressPort;
  c.egressPortFile = file("egress.port");
  c.egressKeyFile = file("egress.key");
}

std::pair<base::Context, int64_t> Manager::beginOpLocked(const std::string& kind) {
  if (region_.cancel) region_.cancel();
  ++region_.gen;
  auto [ctx, cancel] = base::Context::Background().with_cancel();
  region_.cancel = cancel;
  region_.busy = kind;
  return {ctx, region_.gen};
}

bool Manager::endOpLocked(int64_t gen) {
  if (gen != region_.gen) return false;
  if (region_.cancel) region_.cancel();
  region_.cancel = nullptr;
  region_.busy.clear();
  return true;
}

void Manager::cancelRegionOpLocked() {
  if (region_.cancel) region_.cancel();
  region_.cancel = nullptr;
  ++region_.gen;
  region_.busy.clear();
  region_.applying = false;
  // A machine that has gone shows nothing of what its guest last reported.
  if (phase_ == "stopped") regionStoppedLocked();
}

void Manager::regionStoppedLocked() {
  region_.now.reset();
  region_.onReady = false;
}

void Manager::setRegionProblemLocked(Problem p) {
  problem_ = p;
  region_.problem = std::move(p);
}

void Manager::regionResultLocked(bool applied, const ctlResult& r) {
  protocol::VMRegionNow now = r.now;
  now.at = unixNow();
  region_.now = now;
  if (auto p = warnProblem(r.warns)) {
    if (applied || !problem_ || problem_ == region_.problem) setRegionProblemLocked(*p);
  } else if (applied) {
    if (problem_ && problem_ == region_.problem) problem_.reset();
    region_.problem.reset();
  }
}

int Manager::ctlPort() {
  auto st = readStatus(file("status.json"));
  if (!st) return 0;
  auto it = st->ports.find(std::to_string(kControlPort));
  if (it == st->ports.end() || it->second < 1 || it->second > 65535) return 0;
  return int(it->second);
}

void Manager::runApply(base::Context ctx, int64_t gen) {
  auto egressSt = syncEgress();
  ctlResult res;
  base::Status out = base::Fail(ErrCtlUnavailable, ErrCtlUnavailable.name);
  if (int port = ctlPort(); port > 0) {
    auto key = readControlKey(file("share"));
    out = ctlCall(ctx, port, key ? *key : "", "apply", kApplyTimeout, res);
  }
  if (!out && out.error().is(ErrCtlUnavailable)) return applyByRestart(gen);
  if (out) waitGuestRestart(ctx, gen);
  {
    base::MutexLock l(mu_);
    if (!endOpLocked(gen)) return;
    region_.applying = false;
    if (phase_ == "running") {
      if (!out)
        setRegionProblemLocked(Problem{out.error().is(ErrCtlTimeout)
                                           ? "虚拟机里的切换一直没做完。重启虚拟机会照新的设置再切一次"
                                           : "虚拟机里的切换中途断了。重启虚拟机会照新的设置再切一次",
                                       {}});
      else
        regionResultLocked(true, res);
      if (!egressSt)
        setRegionProblemLocked(Problem{"虚拟机走代理要用的出口服务在这台电脑上起不来:%s", {egressSt.error().message()}});
    }
  }
  notify();
  if (out) refreshRegion();
}

void Manager::applyByRestart(int64_t gen) {
  bool runs = false;
  {
    base::MutexLock l(mu_);
    if (!endOpLocked(gen)) return;
    region_.applying = false;
    runs = phase_ == "running" && !closed_;
  }
  if (runs) {
    base::logf("vm: the control channel is not available; restarting the virtual machine to switch the region");
    if (Restart()) return;
  }
  notify();
}

void Manager::waitGuestRestart(const base::Context& ctx, int64_t gen) {
  int port;
  {
    base::MutexLock l(mu_);
    port = meta_ ? int(meta_->port) : 0;
  }
  const auto timeout = managerTuning().pingTimeout;
  for (auto until = std::chrono::steady_clock::now() + kDownWithin; std::chrono::steady_clock::now() < until;) {
    if (!pingGuest(port, timeout)) {
      applyReady(gen, false);
      break;
    }
    if (!ctx.sleep_for(kWaitStep)) return;
  }
  for (auto until = std::chrono::steady_clock::now() + kUpWithin; std::chrono::steady_clock::now() < until;) {
    if (pingGuest(port, timeout)) return applyReady(gen, true);
    if (!ctx.sleep_for(kWaitStep)) return;
  }
}

void Manager::applyReady(int64_t gen, bool ready) {
  {
    base::MutexLock l(mu_);
    if (gen != region_.gen || phase_ != "running" || ready_ == ready) return;
    ready_ = ready;
    if (ready) problem_.reset();
  }
  notify();
}

void Manager::refreshRegion() {
  base::Context ctx = base::Context::Background();
  int64_t gen;
  {
    base::MutexLock l(mu_);
    if (phase_ != "running" || closed_ || !region_.busy.empty()) return;
    std::tie(ctx, gen) = beginOpLocked("status");
  }
  spawnTask([this, ctx, gen] { runStatus(ctx, gen); });
}

void Manager::runStatus(base::Context ctx, int64_t gen) {
  ctlResult res;
  base::Status out = base::Fail(ErrCtlUnavailable, ErrCtlUnavailable.name);
  if (int port = ctlPort(); port > 0) {
    auto key = readControlKey(file("share"));
    out = ctlCall(ctx, port, key ? *key : "", "status", kStatusTimeout, res);
  }
  {
    base::MutexLock l(mu_);
    if (!endOpLocked(gen) || !out || phase_ != "running") return;
    regionResultLocked(false, res);
  }
  notify();
}

std::optional<Problem> Manager::liveRouteProblem() {
  std::optional<protocol::ProxyRoute> route;
  {
    base::MutexLock l(mu_);
    if (meta_ && egressWanted(meta_->region)) route = meta_->region->route;
  }
  if (!route || !cfg_.Upstream) return std::nullopt;
  auto up = cfg_.Upstream(*route);
  if (up) return std::nullopt;
  if (up.error().is(ErrProxyBookUnreadable))
    return Problem{"代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次", {}};
  return Problem{"虚拟机走的那条代理已经不在了,里面现在上不了网。换一条线路,或者改回直连", {}};
}

void Manager::regionAnswered() {
  auto egressSt = syncEgress();
  auto routeProblem = liveRouteProblem();
  bool set = false;
  base::Context ctx = base::Context::Background();
  int64_t gen = 0;
  bool apply = false;
  {
    base::MutexLock l(mu_);
    const bool live = phase_ == "running" && !closed_;
    if (live && !egressSt) {
      setRegionProblemLocked(Problem{"虚拟机走代理要用的出口服务在这台电脑上起不来:%s", {egressSt.error().message()}});
      set = true;
    } else if (live && routeProblem) {
      setRegionProblemLocked(*routeProblem);
      set = true;
    }
    if (live && region_.onReady && region_.busy != "apply") {
      region_.applying = true;
      region_.onReady = false;
      std::tie(ctx, gen) = beginOpLocked("apply");
      apply = true;
    }
  }
  if (apply) {
    notify();
    spawnTask([this, ctx, gen] { runApply(ctx, gen); });
    return;
  }
  if (set) notify();
  refreshRegion();
}

}  // namespace zvt::vm
