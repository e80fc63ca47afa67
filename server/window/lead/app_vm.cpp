// The lead's VM tools: status, start / stop / restart, and the country environment, over a
// narrow view of the VM manager. Creating, deleting, resetting and resizing stay with the user.
#include <mutex>

#include "base/strings.hpp"
#include "fmt/format.h"
#include "server/group/group.hpp"
#include "server/i18n/translate.hpp"
#include "server/window/core/vm.hpp"
#include "server/window/lead/app.hpp"
#include "server/window/lead/app_text.hpp"

namespace zvt::window {

namespace {

constexpr const char* kNoVM =
    "this computer has no built-in virtual machine (the feature comes with the Orvane desktop app on a Mac)";
constexpr const char* kNotCreated =
    "the built-in virtual machine has not been created yet; the user can create it in the Orvane desktop app (Virtual "
    "machine page) — creating it is not available as a tool";

// The server's own VM manager behind the tools' view.
class ManagerVM : public AppVM {
 public:
  explicit ManagerVM(std::shared_ptr<vm::Manager> vm) : vm_(std::move(vm)) {}
  bool supported() override { return vm_->Supported(); }
  std::pair<protocol::VMState, std::optional<vm::Problem>> snapshot(bool withKey) override {
    return vm_->Snapshot(withKey);
  }
  vm::OpResult start() override { return vm_->Start(); }
  vm::OpResult stop() override { return vm_->Stop(); }
  vm::OpResult restart() override { return vm_->Restart(); }
  vm::OpResult setRegion(const std::string& country, const std::string& timezone,
                         const std::optional<protocol::ProxyRoute>& route) override {
    return vm_->SetRegion(country, timezone, route);
  }

 private:
  std::shared_ptr<vm::Manager> vm_;
};

struct AppVMSlot {
  std::mutex mu;
  std::shared_ptr<AppVM> vm;
};

std::string vmPhaseLine(const protocol::VMState& s) {
  if (s.phase == "running")
    return s.ready ? "The virtual machine is running and Orvane inside is answering.\n"
                   : "The virtual machine is running; waiting for Orvane inside to answer.\n";
  if (s.phase == "stopped") return "The virtual machine is stopped.\n";
  if (s.phase == "creating") {
    std::string out = "The virtual machine is being created";
    if (s.reset) out += " (it is being reset)";
    if (!s.step.empty()) out += ", step " + s.step;
    if (s.total > 0) out += fmt::format(" ({}%)", s.done * 100 / s.total);
    return out + ".\n";
  }
  if (s.phase == "starting") return "The virtual machine is starting (Orvane inside is not answering yet).\n";
  if (s.phase == "stopping") return "The virtual machine is shutting down.\n";
  return fmt::format("The virtual machine is {}.\n", s.phase);
}

// The feature's view of m when it can be used on this computer.
std::shared_ptr<AppVM> availableVM(Manager& m) {
  auto v = appVM(m);
  return v && v->supported() ? v : nullptr;
}

}  // namespace

std::shared_ptr<AppVM> appVM(Manager& m) {
  {
    auto& s = m.slot<AppVMSlot>();
    std::lock_guard l(s.mu);
    if (s.vm) return s.vm;
  }
  if (auto v = VM(m)) return std::make_shared<ManagerVM>(std::move(v));
  return nullptr;
}

void setAppVM(Manager& m, std::shared_ptr<AppVM> vm) {
  auto& s = m.slot<AppVMSlot>();
  std::lock_guard l(s.mu);
  s.vm = std::move(vm);
}

base::Error appVMErr(const LeadCall& c, const vm::OpResult& r) {
  if (const auto& p = r.problem()) return base::Error(i18n::T(c.locale, p->Key, p->Args));
  return base::Error(r.text());
}

std::pair<std::string, bool> appRouteProxy(const LeadCall& c, const std::optional<protocol::ProxyRoute>& route) {
  if (!route || route->mode != "proxy") return {"", false};
  for (const auto& p : appProxies(*c.m))
    if (p.id == route->proxyId) return {p.name, true};
  return {"", true};
}

std::string appRouteText(const LeadCall& c, const std::optional<protocol::ProxyRoute>& route) {
  auto [name, isProxy] = appRouteProxy(c, route);
  if (!isProxy) return "same network as this computer (direct)";
  if (name.empty()) return "via a proxy that is no longer on the proxy page";
  return "via proxy " + appQ(name);
}

base::Result<protocol::ProxyRoute> appVMRoute(const LeadCall& c, std::string_view text) {
  const std::string_view t = appTrim(text);
  if (t.empty())
    return base::Fail(base::Error("route must be the name of a proxy from catalog_list kind=proxies, or \"direct\""));
  if (base::iequals_ascii(t, "direct")) return protocol::ProxyRoute{"direct", ""};
  const auto list = appProxies(*c.m);
  for (const auto& p : list)
    if (p.name == t) return protocol::ProxyRoute{"proxy", p.id};
  const std::string want = group::foldCase(t);
  for (const auto& p : list)
    if (group::foldCase(p.name) == want) return protocol::ProxyRoute{"proxy", p.id};
  return base::Failf(
      "no proxy named {} on the proxy page; call catalog_list with kind=proxies for the names (or use \"direct\")",
      appQ(t));
}

std::string appVMStatusText(const LeadCall& c, const protocol::VMState& s, const std::optional<vm::Problem>& problem) {
  std::string out = vmPhaseLine(s);
  if (s.startedAt > 0) out += "Started: " + appLocalTime(s.startedAt, "%Y-%m-%d %H:%M") + "\n";
  if (!s.guestImage.empty())
    out += "System: " + s.guestImage + "\n";
  else if (!s.image.empty())
    out += "System: " + s.image + "\n";
  if (s.spec) {
    out += fmt::format("Size: {} CPUs, {} MB memory, {} GB disk", s.spec->cpus, s.spec->memoryMb, s.spec->diskGb);
    if (s.applied && *s.applied != *s.spec)
      out += fmt::format(" (running with {} CPUs / {} MB until the next restart)", s.applied->cpus, s.applied->memoryMb);
    out += "\n";
  }
  if (s.stale) out += "Orvane inside is an older version; restarting the virtual machine updates it.\n";
  const std::optional<protocol::ProxyRoute> route = s.region ? s.region->route : std::nullopt;
  if (s.region && !s.region->country.empty())
    out += fmt::format("Country environment: {}, timezone {}, network: {}", s.region->country,
                       s.region->timezone.empty() ? "default" : s.region->timezone, appRouteText(c, route));
  else
    out += "Country environment: default (C.UTF-8, UTC), network: " + appRouteText(c, route);
  if (s.applying) out += " — switching right now";
  out += "\n";
  if (const auto& now = s.regionNow) {
    out += fmt::format("Inside right now: language {}, timezone {}", now->locale.empty() ? "?" : now->locale,
                       now->timezone.empty() ? "?" : now->timezone);
    if (now->egress) {
      out += ", the whole VM goes through the chosen proxy";
      if (now->guard) out += " (direct connections blocked)";
    }
    out += "\n";
  }
  if (s.share && !s.share->path.empty())
    out += fmt::format("Shared folder: {} (~/shared inside{})\n", s.share->path, s.share->readOnly ? ", read-only" : "");
  if (problem) out += "Last problem: " + i18n::T(c.locale, problem->Key, problem->Args) + "\n";
  if (!s.countries.empty()) {
    std::vector<std::string> codes;
    for (const auto& k : s.countries) codes.push_back(k.code);
    out += "Countries for vm_region: " + base::join(codes, ", ") + "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

AppResult appVMStatus(const LeadCall& c, const std::string& args) {
  if (auto s = appArgs(args, {}); !s) return base::Fail(s.error());
  auto v = availableVM(*c.m);
  if (!v) return std::string(kNoVM);
  auto [state, problem] = v->snapshot(false);
  if (state.phase == "none") return std::string(kNotCreated);
  return appVMStatusText(c, state, problem);
}

AppResult appVMControl(const LeadCall& c, const std::string& args) {
  AppActionArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  const std::string action = base::ascii_lower(appTrim(a.action));
  if (action.empty()) return base::Fail(base::Error("missing \"action\": one of start, stop, restart"));
  if (action != "start" && action != "stop" && action != "restart")
    return base::Failf(
        "unknown action {}: use start, stop or restart (creating, deleting, resetting or resizing the virtual machine "
        "is not available here)",
        appQ(a.action));
  auto v = availableVM(*c.m);
  if (!v) return base::Fail(base::Error(kNoVM));
  const std::string earlier = v->snapshot(false).first.phase;
  if (earlier == "none") return base::Fail(base::Error(kNotCreated));
  if (earlier == "creating")
    return base::Fail(base::Error(
        "the virtual machine is still being created (or reset); wait until it finishes — vm_status shows the progress"));
  if (action == "stop") {
    if (auto r = v->stop(); !r) return base::Fail(appVMErr(c, r));
    appNote(c, "%s 关了虚拟机");
    return std::string(
        "Shutting the virtual machine down (it is asked to shut down cleanly and forced off if it does not within about "
        "a minute).");
  }
  if (action == "start") {
    if (auto r = v->start(); !r) return base::Fail(appVMErr(c, r));
    appNote(c, "%s 开了虚拟机");
    return std::string(
        "Starting the virtual machine. It takes about a minute until Orvane inside answers; check with vm_status.");
  }
  if (auto r = v->restart(); !r) return base::Fail(appVMErr(c, r));
  if (earlier == "stopped") {
    appNote(c, "%s 开了虚拟机");
    return std::string("The virtual machine was stopped, so it is starting now; check with vm_status in a minute.");
  }
  appNote(c, "%s 重启了虚拟机");
  return std::string("Restarting the virtual machine; check with vm_status in a minute.");
}

AppResult appVMRegion(const LeadCall& c, const std::string& args) {
  AppRegionArgs a;
  if (auto s = appArgs(args, a.fields()); !s) return base::Fail(s.error());
  if (!a.country && !a.timezone && !a.route)
    return base::Fail(base::Error("nothing to change: give at least one of country, timezone, route"));
  auto v = availableVM(*c.m);
  if (!v) return base::Fail(base::Error(kNoVM));
  auto [before, _] = v->snapshot(false);
  if (before.phase == "none") return base::Fail(base::Error(kNotCreated));

  std::string country, timezone;
  std::optional<protocol::ProxyRoute> route;
  if (before.region) {
    country = before.region->country;
    timezone = before.region->timezone;
    route = before.region->route;
  }
  if (a.country) {
    std::string want = base::ascii_upper(appTrim(*a.country));
    if (want == "DEFAULT") want.clear();
    if (want != base::ascii_upper(country)) {
      country = want;
      timezone.clear();
      if (!a.route) {
        auto it = before.regionRoutes.find(want);
        route = it != before.regionRoutes.end() ? std::optional(it->second) : std::nullopt;
      }
    }
  }
  if (a.timezone) timezone = std::string(appTrim(*a.timezone));
  if (a.route) {
    auto r = appVMRoute(c, *a.route);
    if (!r) return base::Fail(r.error());
    route = *r;
  }
  if (auto r = v->setRegion(country, timezone, route); !r) return base::Fail(appVMErr(c, r));

  auto after = v->snapshot(false).first;
  const protocol::VMRegion region = after.region.value_or(protocol::VMRegion{});
  const std::string proxy = appRouteProxy(c, region.route).first;
  if (!region.country.empty() && !proxy.empty())
    appNote(c, "%s 把虚拟机切到了 %s(%s),走代理「%s」", {region.country, region.timezone, proxy});
  else if (!region.country.empty())
    appNote(c, "%s 把虚拟机切到了 %s(%s),上网跟这台电脑一样", {region.country, region.timezone});
  else if (!proxy.empty())
    appNote(c, "%s 把虚拟机换回了默认环境,走代理「%s」", {proxy});
  else
    appNote(c, "%s 把虚拟机换回了默认环境,上网跟这台电脑一样");

  const std::string env =
      region.country.empty() ? "default (C.UTF-8, UTC)" : region.country + ", timezone " + region.timezone;
  const char* when = after.phase == "running"
                         ? "The running virtual machine is switching now (Orvane inside restarts briefly); check with "
                           "vm_status."
                     : after.phase == "starting" ? "The virtual machine is starting; it switches as soon as it is up."
                                                 : "It takes effect the next time the virtual machine starts.";
  return fmt::format("Country environment set to {}; network: {}. {}", env, appRouteText(c, region.route), when);
}

}  // namespace zvt::window
