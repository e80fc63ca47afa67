// The replies of the geo-IP and IP echo services the exit lookup asks: outside input,
// read bounded in nesting, every text kept valid UTF-8 and cut to 200 bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zvt::window::routes {

// What a geo-IP service says of an address (and what the exit lookup hands back).
struct geoInfo {
  std::string status{}, message{}, query{}, country{}, countryCode{}, city{}, timezone{}, isp{}, org{}, as{};
};

inline constexpr base::ErrorId ErrNoIPInReply{"no IP in the reply"};
inline constexpr base::ErrorId ErrGeoFailed{"geo lookup failed"};

// Reply bodies of the services (bounded in depth; texts cut to 200 bytes).
using geoParser = std::function<base::Result<geoInfo>(std::string_view body)>;
base::Result<geoInfo> parseIPWho(std::string_view body);
base::Result<geoInfo> parseIPInfo(std::string_view body);
base::Result<geoInfo> parseIPAPI(std::string_view body);
base::Result<geoInfo> parseBareIP(std::string_view body);

}  // namespace zvt::window::routes
