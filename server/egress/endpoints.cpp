#include "server/egress/endpoints.hpp"

#include <cstdlib>
#include <string_view>

#include "base/strings.hpp"

namespace zvt::egress {

namespace {

std::string setting(const char* var, std::string_view def) {
  const char* v = std::getenv(var);
  if (v == nullptr || base::trim_space(v).empty()) return std::string(def);
  return std::string(base::trim_space(v));
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  for (auto w : base::split(s, ' '))
    if (auto t = base::trim_space(w); !t.empty()) out.emplace_back(t);
  return out;
}

}  // namespace

netEndpoints endpoints() {
  netEndpoints e;
  e.direct4 = setting("ZVT_NET_DIRECT4", "1.1.1.1:443");
  e.direct6 = setting("ZVT_NET_DIRECT6", "[2606:4700:4700::1111]:443");
  e.udp = setting("ZVT_NET_UDP", "1.1.1.1:53");
  e.name = setting("ZVT_NET_NAME", "example.com");
  e.echo = words(setting("ZVT_NET_ECHO", "https://ifconfig.me/ip https://api.ipify.org/"));
  e.geo = words(setting("ZVT_NET_GEO",
                        "https://ipwho.is/ https://ipinfo.io/json "
                        "http://ip-api.com/json/?fields=status,message,country,countryCode,city,timezone,isp,org,as,query"));
  e.realEcho = words(setting("ZVT_NET_REAL_ECHO", "https://api.ipify.org/ https://icanhazip.com/ https://ifconfig.me/ip"));
  const std::string conn = setting("ZVT_NET_CONN", "Anthropic API|https://api.anthropic.com/v1/models;"
                                                      "claude.ai|https://claude.ai/;"
                                                      "Google|https://www.google.com/generate_204");
  for (auto part : base::split(conn, ';')) {
    auto p = base::trim_space(part);
    auto bar = p.find('|');
    if (bar == std::string_view::npos) continue;
    e.conn.push_back({std::string(base::trim_space(p.substr(0, bar))), std::string(base::trim_space(p.substr(bar + 1)))});
  }
  e.whyHost = setting("ZVT_NET_WHY_HOST", "www.google.com:443");
  return e;
}

}  // namespace zvt::egress
