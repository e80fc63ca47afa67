/*
 * Checks a chosen country, time zone and route, writes them as region.env into the share, and
 * keeps them in the machine's record. A request is normalized and its proxy resolved before the
 * manager's lock is taken; under the lock the file is written first and the record second, with
 * both put back if the record cannot be saved. While no machine exists the choice waits in region_
 * and moves into the new record later. A running machine then gets an apply task, started after
 * the lock is released. The methods ending in Locked read and change the same meta_ and region_,
 * so they need mu_ held.
 */
#include "server/vm/region.hpp"

#include <sys/stat.h>

#include "base/log.hpp"
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

// Built once on first use and not changed afterwards, so pointers and views into it stay valid
// while the program runs. The order of the rows is the order the snapshot sends, and locale and
// language must consist of characters that envSafe keeps, or they reach the guest altered.
const std::vector<Country>& regionCountries() {
  static const std::vector<Country> table = {
      {"US", "en_US.UTF-8", "en_US:en",
       {"America/New_York", "America/Chicago", "America/Denver", "America/Los_Angeles", "America/Anchorage",
        "Pacific/Honolulu"}},
      {"JP", "ja_JP.UTF-8", "ja:en", {"Asia/Tokyo"}},
      {"GB", "en_GB.UTF-8", "en_GB:en", {"Europe/London"}},
      {"SG", "en_SG.UTF-8", "en_SG:en", {"Asia/Singapore"}},
      {"HK", "zh_HK.UTF-8", "zh_HK:zh_TW:zh", {"Asia/Hong_Kong"}},
      {"TW", "zh_TW.UTF-8", "zh_TW:zh", {"Asia/Taipei"}},
      {"KR", "ko_KR.UTF-8", "ko:en", {"Asia/Seoul"}},
      {"DE", "de_DE.UTF-8", "de:en", {"Europe/Berlin"}},
      {"CA", "en_CA.UTF-8", "en_CA:en",
       {"America/Toronto", "America/Vancouver", "America/Edmonton", "America/Winnipeg", "America/Halifax",
        "America/St_Johns"}},
      {"AU", "en_AU.UTF-8", "en_AU:en",
       {"Australia/Sydney", "Australia/Melbourne", "Australia/Brisbane", "Australia/Adelaide", "Australia/Perth",
        "Australia/Darwin", "Australia/Hobart"}},
      {"FR", "fr_FR.UTF-8", "fr:en", {"Europe/Paris"}},
      {"NL", "nl_NL.UTF-8", "nl:en", {"Europe/Amsterdam"}},
      {"IE", "en_IE.UTF-8", "en_IE:en", {"Europe/Dublin"}},
      {"CH", "de_CH.UTF-8", "de_CH:de:en", {"Europe/Zurich"}},
      {"SE", "sv_SE.UTF-8", "sv:en", {"Europe/Stockholm"}},
      {"ES", "es_ES.UTF-8", "es:en", {"Europe/Madrid", "Atlantic/Canary"}},
      {"IT", "it_IT.UTF-8", "it:en", {"Europe/Rome"}},
      {"PL", "pl_PL.UTF-8", "pl:en", {"Europe/Warsaw"}},
      {"TR", "tr_TR.UTF-8", "tr:en", {"Europe/Istanbul"}},
      {"NZ", "en_NZ.UTF-8", "en_NZ:en", {"Pacific/Auckland"}},
      // The guest's list of supported locales names these two UTF-8 locales without the suffix.
      {"IN", "en_IN", "en_IN:en", {"Asia/Kolkata"}},
      {"MY", "ms_MY.UTF-8", "ms:en", {"Asia/Kuala_Lumpur"}},
      {"TH", "th_TH.UTF-8", "th:en", {"Asia/Bangkok"}},
      {"VN", "vi_VN", "vi:en", {"Asia/Ho_Chi_Minh"}},
      {"ID", "id_ID.UTF-8", "id:en", {"Asia/Jakarta", "Asia/Makassar", "Asia/Jayapura"}},
      {"PH", "en_PH.UTF-8", "en_PH:en", {"Asia/Manila"}},
      {"BR", "pt_BR.UTF-8", "pt_BR:pt:en", {"America/Sao_Paulo", "America/Manaus", "America/Fortaleza"}},
      {"MX", "es_MX.UTF-8", "es_MX:es:en", {"America/Mexico_City", "America/Tijuana", "America/Cancun"}},
      {"AR", "es_AR.UTF-8", "es_AR:es:en", {"America/Argentina/Buenos_Aires"}},
      {"ZA", "en_ZA.UTF-8", "en_ZA:en", {"Africa/Johannesburg"}},
      {"RU", "ru_RU.UTF-8", "ru:en", {"Europe/Moscow", "Asia/Yekaterinburg", "Asia/Novosibirsk", "Asia/Vladivostok"}},
      {"CN", "zh_CN.UTF-8", "zh_CN:zh", {"Asia/Shanghai"}},
  };
  return table;
}

// Compares exactly, so the code must already be trimmed and upper-case, as normalizeRegion leaves
// it. An unknown or empty code gives nullptr; a found row belongs to the table and must not be
// freed.
const Country* findCountry(std::string_view code) {
  for (const auto& c : regionCountries())
    if (c.code == code) return &c;
  return nullptr;
}

namespace {

// The casts matter because isspace is undefined for negative values, which a plain char can hold
// for non-ASCII bytes. Text made only of white space ends with b equal to e and gives an empty
// string.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// " jp " with no zone becomes JP and Asia/Tokyo. Empty country and zone together are valid and
// mean no region, while a zone without a country is refused because there is no list to check it
// against.
base::Result<NormalRegion> normalizeRegion(std::string_view country, std::string_view timezone,
                                           const std::optional<protocol::ProxyRoute>& route) {
  NormalRegion r;
  r.country = trim(country);
  for (auto& ch : r.country) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  r.timezone = trim(timezone);
  if (!r.country.empty()) {
    const Country* c = findCountry(r.country);
    if (!c) return base::Fail(ErrUnknownCountry, ErrUnknownCountry.name);
    // The default is filled in before the check below, so it passes through the same test as a
    // zone that was given.
    if (r.timezone.empty()) r.timezone = std::string(c->zones.front());
    bool found = false;
    // Zone names are compared with their case, so "america/chicago" is refused for US.
    for (auto z : c->zones) found = found || z == r.timezone;
    if (!found) return base::Fail(ErrZoneNotInCountry, ErrZoneNotInCountry.name);
  } else if (!r.timezone.empty()) {
    return base::Fail(ErrZoneNotInCountry, ErrZoneNotInCountry.name);
  }
  if (route) {
    // Only "proxy" with an id that survives trimming is kept as a route. "direct", "inherit" and
    // an empty mode all leave r.route unset, so later code has one form of "not through a proxy"
    // to deal with; other modes, such as "off", and a blank id are errors.
    std::string id = trim(route->proxyId);
    if (route->mode == "proxy" && !id.empty())
      r.route = protocol::ProxyRoute{"proxy", id};
    else if (route->mode != "direct" && route->mode != "inherit" && !route->mode.empty())
      return base::Fail(ErrBadRoute, ErrBadRoute.name);
    else if (route->mode == "proxy")
      return base::Fail(ErrBadRoute, ErrBadRoute.name);
  }
  return r;
}

// Everything that is not one of the two named errors is reported as a bad route, so a new kind of
// error in normalizeRegion needs its own line here.
Problem regionInputProblem(const base::Error& err) {
  if (err.is(ErrUnknownCountry)) return {"这个国家不在能选的清单里", {}};
  if (err.is(ErrZoneNotInCountry)) return {"时区要从这个国家的清单里选", {}};
  return {"出口线路不对:只能是直连,或者代理页里的一条代理 / 节点", {}};
}

std::string envSafe(std::string_view text) {
  static constexpr std::string_view kExtra = "_.:/+-";
  std::string out;
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // The ASCII test comes first because isalnum follows the current locale for higher bytes.
    // Characters are dropped, not replaced: "To$(x)" becomes "Tox", and both bytes of an é
    // disappear.
    if (u < 0x80 && (std::isalnum(u) || kExtra.find(ch) != std::string_view::npos)) out += ch;
  }
  return out;
}

bool egressWanted(const std::optional<protocol::VMRegion>& region) {
  return region && region->route && region->route->mode == "proxy";
}

// Language and zone are filled only when the country is in the table, so a record with an unknown
// country writes them empty instead of half set.
std::string regionEnv(const std::optional<protocol::VMRegion>& region, bool egress) {
  std::string lang, language, tz;
  if (region && !region->country.empty())
    if (const Country* c = findCountry(region->country)) {
      lang = envSafe(c->locale);
      language = envSafe(c->language);
      tz = envSafe(region->timezone);
    }
  // Each key is written even when its value is empty, so clearing the region also clears what the
  // previous file said.
  return "# Orvane region settings (written by the host; edits here get overwritten)\n"
         "ORVANE_LANG=" + lang + "\nORVANE_LANGUAGE=" + language + "\nORVANE_TZ=" + tz +
         "\nORVANE_EGRESS=" + (egress ? "1" : "0") + "\nORVANE_EGRESS_PORT=" + std::to_string(kForwarderPort) + "\n";
}

base::Status writeRegionEnv(const std::string& share, const std::optional<protocol::VMRegion>& region, bool egress) {
  // Readable by everyone because the guest sees the host's owner and modes, and its user is often
  // not the owner.
  return writeFileAtomic(share + "/region.env", regionEnv(region, egress), 0644);
}

// The manager's side.

std::optional<Problem> Manager::checkRoute(const NormalRegion& r) {
  // nullopt means the route may be used. Without a proxy there is nothing to resolve, so such a
  // choice works even where no resolver is configured.
  if (!r.route || r.route->mode != "proxy") return std::nullopt;
  if (!cfg_.Upstream) return Problem{"这里不能给虚拟机选出口线路,只能跟这台电脑一样上网", {}};
  // The resolved upstream is not kept; the call only finds out whether the choice works now.
  auto up = cfg_.Upstream(*r.route);
  if (up) return std::nullopt;
  if (up.error().is(ErrProxyGone)) return Problem{"这个代理已经不在了,刷新一下再选", {}};
  if (up.error().is(ErrProxyBookUnreadable))
    return Problem{"代理设置的文件读不了,先到「设置 → 网络 → 代理」从头设置一次", {}};
  return Problem{"选的线路用不了:%s", {up.error().message()}};
}

OpResult Manager::SetRegion(const std::string& country, const std::string& timezone,
                            const std::optional<protocol::ProxyRoute>& route) {
  if (!supported_) return Problem{"这台电脑上用不了内置虚拟机", {}};
  auto n = normalizeRegion(country, timezone, route);
  if (!n) return regionInputProblem(n.error());
  // Runs before mu_ is taken, so the resolver does not hold up other users of the manager.
  if (auto p = checkRoute(*n)) return *p;
  // The map per country stores an explicit "direct" when there is no route, while the region
  // itself keeps the route unset.
  const protocol::ProxyRoute remembered = n->route.value_or(protocol::ProxyRoute{"direct", ""});
  protocol::VMRegion region{n->country, n->timezone, n->route};
  // Filled under the lock and used after it. It stays empty when there is no machine, so then
  // neither step at the end runs.
  std::string phase;
  int64_t gen = 0;
  base::Context ctx = base::Context::Background();
  {
    base::MutexLock l(mu_);
    if (closed_) return Problem{"电脑端正在退出", {}};
    // A second change is refused while one is being applied, so the file is not rewritten in the
    // middle of it.
    if (region_.applying) return Problem{"正在切换国家环境,等这次切完再改", {}};
    if (!meta_) {
      region_.pending = region;
      // A later choice replaces pending, but the routes add up by country: BR and then JP leaves
      // JP pending with a route remembered for each.
      region_.pendingRoutes[n->country] = remembered;
    } else {
      // The result is ignored because the folder usually exists; if it could not be made, the
      // write below fails and reports it.
      const std::string share = file("share");
      ::mkdir(share.c_str(), kShareMode);
      // The file comes before the record, so a failure here leaves meta_ and vm.json untouched.
      if (auto st = writeRegionEnv(share, region, egressWanted(region)); !st)
        return Problem{"国家环境没有存下来:%s", {st.error().message()}};
      const auto oldRoutes = meta_->regionRoutes;
      const auto oldRegion = meta_->region;
      meta_->region = region;
      meta_->regionRoutes[n->country] = remembered;
      if (auto st = saveMeta(file("vm.json"), *meta_); !st) {
        // Memory goes back first, then the file, which by now already holds the new region.
        // Without this the guest would read settings that the record does not have.
        meta_->region = oldRegion;
        meta_->regionRoutes = oldRoutes;
        (void)writeRegionEnv(share, oldRegion, egressWanted(oldRegion));
        return Problem{"国家环境没有存下来:%s", {st.error().message()}};
      }
      phase = phase_;
      if (phase == "running") {
        // Set in the same hold of the lock in which phase_ was read, so another SetRegion cannot
        // slip in before the task starts.
        region_.applying = true;
        std::tie(ctx, gen) = beginOpLocked("apply");
      } else if (phase == "starting") {
        region_.onReady = true;
      }
    }
  }
  // The region is already saved, so a failure here is only logged and the call still succeeds.
  if (phase == "starting")
    if (auto st = syncEgress(); !st) base::logf("vm: the egress service could not start: {}", st.error().message());
  notify();
  // ctx and gen are captured by value because this function returns without waiting for the task.
  // Success therefore means stored, not yet applied in the guest.
  if (phase == "running") spawnTask([this, ctx, gen] { runApply(ctx, gen); });
  return {};
}

// Returns false when nothing was waiting, so the caller knows whether m changed. The waiting
// values are cleared after the copy, so a machine made later does not pick them up again.
bool Manager::regionIntoNewMetaLocked(Meta& m) {
  if (!region_.pending && region_.pendingRoutes.empty()) return false;
  m.region = region_.pending;
  m.regionRoutes = region_.pendingRoutes;
  region_.pending.reset();
  region_.pendingRoutes.clear();
  return true;  // the caller saves the record
}

void Manager::regionSnapshotLocked(protocol::VMState& s) {
  for (const auto& c : regionCountries()) {
    protocol::VMCountry vc;
    vc.code = std::string(c.code);
    vc.locale = std::string(c.locale);
    vc.zones.emplace();
    for (auto z : c.zones) vc.zones->emplace_back(z);
    s.countries.push_back(std::move(vc));
  }
  // Before a machine exists the waiting choice is reported, so the user sees what was picked.
  s.region = meta_ ? meta_->region : region_.pending;
  s.regionRoutes = meta_ ? meta_->regionRoutes : region_.pendingRoutes;
  s.regionNow = region_.now;
  s.applying = region_.applying;
}

}  // namespace zvt::vm
