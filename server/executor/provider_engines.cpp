#include "server/executor/provider_engines.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/caps.hpp"
#include "server/executor/claude.hpp"

namespace zvt::executor {

ProviderEngine newProviderEngine(const ClaudeBuilder& claude, const providers::Instance& p) {
  ProviderEngine out;
  auto r = p.Resolve();
  if (!r || !claude) return out;
  std::shared_ptr<Executor> e = claude(p.id, "", "", "");
  // The persistent stream is a Claude engine too.
  auto c = std::dynamic_pointer_cast<Claude>(e);
  if (!c) return out;
  c->ProviderID = p.id;
  c->ProviderEnv = r->env;
  c->StaticModels = r->models;
  c->ProviderNoProxy = r->noProxyHost;
  out.engine = std::move(e);
  out.ok = true;
  out.caps = ProviderCaps();
  return out;
}

std::vector<providers::Instance> registerProviders(const std::string& state_path, const ProviderBuilder& build,
                                                   std::map<std::string, std::shared_ptr<Executor>>& engines,
                                                   std::map<std::string, Capabilities>& caps,
                                                   std::map<std::string, std::string>& labels) {
  std::vector<providers::Instance> list = providers::Load(state_path);
  for (const auto& p : list) {
    if (!p.id.starts_with("provider-")) {
      base::logf("AI provider {}: not a provider id — skipped", base::quote(p.id));
      continue;
    }
    if (engines.contains(p.id)) {
      base::logf("AI provider {}: duplicate id — skipped", p.id);
      continue;
    }
    ProviderEngine e = build ? build(p) : ProviderEngine{};
    if (!e.ok || !e.engine) {
      base::logf("AI provider {}: preset {} is not available in this version — skipped", p.id, base::quote(p.preset));
      continue;
    }
    engines[p.id] = e.engine;
    caps[p.id] = e.caps;
    if (!p.label.empty()) labels[p.id] = p.label;
    base::vlogf("AI provider {} enabled (preset {})", p.id, p.preset);
  }
  return list;
}

std::string cloudTestEndpoint(const std::string& instance, const std::string& value) {
  // The main instance always talks to the real cloud.
  if (instance.empty() || value.empty()) return {};
  auto u = boost::urls::parse_uri(value);
  if (!u || u->scheme() != "http" || !u->has_authority()) return {};
  std::string host;
  bool loopback = false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: {
      in_addr a{};
      host = std::string(u->host_address());
      loopback = ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
      break;
    }
    case boost::urls::host_type::ipv6: {
      in6_addr a{};
      host = std::string(u->host_address());
      loopback = ::inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
      break;
    }
    case boost::urls::host_type::name:
      host = std::string(u->host());
      loopback = base::ascii_lower(host) == "localhost";
      break;
    default:
      break;
  }
  if (host.empty() || !loopback) return {};
  return "http://" + std::string(u->encoded_host_and_port()) + "/";
}

}  // namespace zvt::executor
