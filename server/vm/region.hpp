// The guest's country, time zone and route: the country table, validation, and region.env,
// the file that carries them into the guest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

struct Country {
  std::string_view code, locale, language;
  std::vector<std::string_view> zones;  // the first is the default
};
const std::vector<Country>& regionCountries();
const Country* findCountry(std::string_view code);

inline constexpr base::ErrorId ErrUnknownCountry{"unknown country"};
inline constexpr base::ErrorId ErrZoneNotInCountry{"timezone not in that country's list"};
inline constexpr base::ErrorId ErrBadRoute{"bad route"};
// Returned by the route resolver; told apart by identity.
inline constexpr base::ErrorId ErrProxyGone{"the proxy chosen for the virtual machine no longer exists"};
inline constexpr base::ErrorId ErrProxyBookUnreadable{"the proxy settings file cannot be read"};

struct NormalRegion {
  std::string country, timezone;
  std::optional<protocol::ProxyRoute> route;
};
// Trimmed, the country upper-cased, the zone one of the country's, the route "proxy" with an
// id or none.
base::Result<NormalRegion> normalizeRegion(std::string_view country, std::string_view timezone,
                                           const std::optional<protocol::ProxyRoute>& route);
Problem regionInputProblem(const base::Error& err);

// Only ASCII letters, digits and "_.:/+-" survive, so the files need no quoting.
std::string envSafe(std::string_view text);
bool egressWanted(const std::optional<protocol::VMRegion>& region);
std::string regionEnv(const std::optional<protocol::VMRegion>& region, bool egress);
base::Status writeRegionEnv(const std::string& share, const std::optional<protocol::VMRegion>& region, bool egress);

}  // namespace zvt::vm
