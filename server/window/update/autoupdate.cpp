#include "server/window/update/autoupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/update/check/updatecheck.hpp"
#include "server/window/update/selfupdate.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;

constexpr auto kTick = std::chrono::seconds(30);
constexpr auto kQuiet = std::chrono::seconds(60);
constexpr auto kRetryAfter = std::chrono::hours(24);
constexpr auto kHold = std::chrono::minutes(10);
constexpr const char* kAttemptFile = "autoupdate.json";

std::string bare(const std::string& v) { return v.starts_with("v") ? v.substr(1) : v; }

bool zero(SysTime t) { return t == SysTime{}; }

}  // namespace

std::string autoTarget(const std::string& channel) {
  if (channel.empty()) return "";
  VersionRecord r = versionRecord();
  if (!r.serviceAnswered || r.serviceVersion.empty()) return "";
  if (channel != "npm") return r.serviceVersion;
  if (r.npmVersion.empty() || semverLess(r.serviceVersion, r.npmVersion)) return "";
  return r.npmVersion;
}

std::optional<autoAttempt> autoUpdater::loadAttempt() const {
  if (cfg_.StateDir.empty()) return std::nullopt;
  auto text = base::read_placed(base::path_join(cfg_.StateDir, kAttemptFile), base::kStateFileMax);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  autoAttempt a;
  const auto& o = v.as_object();
  if (auto* t = o.if_contains("target"); t && t->is_string()) a.target = std::string(t->as_string());
  if (auto* f = o.if_contains("from"); f && f->is_string()) a.from = std::string(f->as_string());
  // A time the clock cannot hold (with room for the age taken from it) would overflow; such
  // a record is kept with no time, as though it had none.
  constexpr int64_t kMaxAt = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() / 2;
  if (auto* at = o.if_contains("at"); at && at->is_int64() && at->as_int64() >= -kMaxAt && at->as_int64() <= kMaxAt)
    a.at = at->as_int64();
  return a;
}

void autoUpdater::saveAttempt(const std::string& target, const std::string& from, int64_t at) const {
  if (cfg_.StateDir.empty()) return;
  const std::string text = json::serialize(json::object{{"target", target}, {"from", from}, {"at", at}});
  const std::string path = base::path_join(cfg_.StateDir, kAttemptFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string autoUpdater::step(SysTime now, const std::string& from, const std::string& target) {
  if (cfg_.Channel.empty()) return "off";
  if (from.empty() || target.empty() || !semverLess(from, target)) {
    idleSince = {};
    return "uptodate";
  }
  if (target == fired && now - firedAt < kRetryAfter) {
    idleSince = {};
    return "started";
  }
  if (auto a = loadAttempt(); a && a->target == target && now - SysTime(std::chrono::seconds(a->at)) < kRetryAfter) {
    idleSince = {};
    return "backoff";
  }
  if (std::string why = cfg_.Blocked ? cfg_.Blocked(now) : ""; !why.empty()) {
    if (target != noted) {
      noted = target;
      base::logf("auto-update: {} is out (running {}); waiting until nothing is in use - {}", bare(target), bare(from),
                 why);
    }
    idleSince = {};
    return "busy";
  }
  if (now < holdUntil) {
    idleSince = {};
    return "unconfirmed";
  }
  if (zero(idleSince)) {
    idleSince = now;
    return "waiting";
  }
  if (now - idleSince < kQuiet) return "waiting";
  idleSince = {};
  auto [version, answered] = cfg_.Recheck ? cfg_.Recheck() : std::pair<std::string, bool>{"", false};
  if (!answered) {
    holdUntil = now + kHold;
    base::logf("auto-update: could not confirm {} with the version service; not updating for now", bare(target));
    return "unconfirmed";
  }
  if (version != target) {
    base::logf("auto-update: {} is no longer the version to install (now {}); not updating", bare(target),
               base::quote(version));
    return "changed";
  }
  saveAttempt(target, from, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  base::Status started = cfg_.Spawn ? cfg_.Spawn() : base::Status(base::Fail(base::Error("no starter")));
  if (!started) {
    base::logf("auto-update: could not start the update to {}: {}", target, started.error().message());
    return "spawn-failed";
  }
  fired = target;
  firedAt = now;
  if (cfg_.Announce) cfg_.Announce(target);
  base::logf("auto-update: {} -> {}, nothing is in use; updating in the background (log: {})", bare(from),
             bare(target), selfUpdateLog());
  return "fired";
}

void StartAutoUpdate(const base::Context& ctx, AutoUpdate cfg) {
  if (currentVersion().empty()) return;
  if (cfg.Channel.empty()) {
    if (!cfg.Why.empty()) base::logf("auto-update: off ({})", cfg.Why);
    return;
  }
  base::logf("auto-update: on ({} install) - checks every {}, updates when nothing is in use", cfg.Channel,
             base::format_duration(updateCheckInterval()));
  if (!cfg.Recheck) {
    cfg.Recheck = [ctx, channel = cfg.Channel] {
      bool answered = refreshVersions(ctx);
      return std::pair<std::string, bool>{autoTarget(channel), answered};
    };
  }
  std::thread([ctx, cfg = std::move(cfg)] {
    autoUpdater u(cfg);
    while (ctx.sleep_for(kTick)) (void)u.step(std::chrono::system_clock::now(), currentVersion(), autoTarget(cfg.Channel));
  }).detach();
}

}  // namespace zvt::window
