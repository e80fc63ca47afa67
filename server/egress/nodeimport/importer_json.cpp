// JSON exports: sing-box outbounds, Shadowrocket-style entries; Xray outbounds are named
// and refused.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "base/strings.hpp"
#include "server/egress/nodeimport/importer_internal.hpp"

namespace zvt::egress::nodeimport {
namespace {

namespace json = boost::json;
using base::ascii_lower;

// Exports nest a few levels; a deeper document is refused rather than walked.
constexpr size_t kMaxDepth = 32;

bool present(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v != nullptr && !v->is_null();
}

std::string s(const json::object& o, std::string_view k) { return str(o.if_contains(k)); }

// The object at key k when it is one and its "enabled" holds.
const json::object* enabled(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (v == nullptr || !v->is_object()) return nullptr;
  return truthy(s(v->as_object(), "enabled")) ? &v->as_object() : nullptr;
}

std::string fallbackName(std::string_view type, std::string_view host, int64_t port) {
  return std::string(type) + " " + join_host_port(host, std::to_string(port));
}

void dropEmpty(Query& q) {
  for (auto it = q.begin(); it != q.end();) {
    bool empty = it->second.empty() || it->second.front().empty();
    it = empty ? q.erase(it) : std::next(it);
  }
}

void plainProxy(importer& imp, Upstream up, std::string_view name, std::string_view fallback) {
  if (!up.Check()) return imp.skip(nameOr(name, fallback), "bad", "");
  std::string nm = nameOr(name, up.String());
  imp.add({std::move(nm), std::move(up), false});
}

void singbox(importer& imp, const json::object& o) {
  std::string type = ascii_lower(s(o, "type"));
  std::string name = s(o, "tag"), server = s(o, "server");
  int64_t port = atoiLoose(s(o, "server_port"));
  std::string fallback = fallbackName(type, server, port);
  if (type.empty() || type == "direct" || type == "block" || type == "dns" || type == "selector" || type == "urltest") {
    return;
  }
  if (type == "http" || type == "socks") {
    Upstream up;
    up.Scheme = type == "http" ? "http" : "socks5";
    up.Host = server, up.Port = portInt(port), up.User = s(o, "username"), up.Pass = s(o, "password");
    if (type == "http" && enabled(o, "tls") != nullptr) up.Scheme = "https";
    return plainProxy(imp, std::move(up), name, fallback);
  }
  if (type != "vless" && type != "vmess" && type != "trojan" && type != "shadowsocks") {
    return imp.skip(nameOr(name, fallback), "proto", type);
  }
  Node n;
  n.Proto = type, n.Server = server, n.Port = port, n.ID = s(o, "uuid"), n.Pass = s(o, "password");
  n.Flow = s(o, "flow");
  if (type == "shadowsocks") {
    n.Proto = "ss", n.Method = s(o, "method");
    std::string plugin = s(o, "plugin");
    if (!plugin.empty()) return imp.finish(name, "option", "plugin " + plugin, false, n);
    return imp.finish(name, "", "", false, n);
  }
  if (type == "vmess") n.Method = s(o, "security"), n.AlterID = atoiLoose(s(o, "alter_id"));
  Query q;
  bool insecure = false;
  if (const auto* tls = enabled(o, "tls")) {
    setKey(q, "security", "tls");
    setKey(q, "sni", s(*tls, "server_name"));
    insecure = truthy(s(*tls, "insecure"));
    if (const auto* alpn = tls->if_contains("alpn"); alpn != nullptr && alpn->is_array()) {
      std::vector<std::string> parts;
      for (const auto& e : alpn->as_array()) parts.push_back(str(&e));
      setKey(q, "alpn", base::join(parts, ","));
    }
    if (const auto* utls = enabled(*tls, "utls")) setKey(q, "fp", s(*utls, "fingerprint"));
    if (const auto* reality = enabled(*tls, "reality")) {
      setKey(q, "security", "reality");
      setKey(q, "pbk", s(*reality, "public_key"));
      setKey(q, "sid", s(*reality, "short_id"));
    }
    if (enabled(*tls, "ech") != nullptr) return imp.skip(nameOr(name, fallback), "option", "ech");
  }
  if (const auto* tr = o.if_contains("transport"); tr != nullptr && tr->is_object()) {
    const auto& t = tr->as_object();
    setKey(q, "type", s(t, "type"));
    setKey(q, "path", s(t, "path"));
    setKey(q, "serviceName", s(t, "service_name"));
    if (const auto* h = t.if_contains("headers"); h != nullptr && h->is_object()) setKey(q, "host", s(h->as_object(), "Host"));
    if (auto host = s(t, "host"); !host.empty()) setKey(q, "host", host);
  }
  dropEmpty(q);
  auto v = applyQuery(n, q);
  imp.finish(name, v.kind, v.what, insecure || v.insecure, n);
}

void rocket(importer& imp, const json::object& o) {
  std::string type = ascii_lower(s(o, "type"));
  std::string name = s(o, "title"), host = s(o, "host");
  int64_t port = atoiLoose(s(o, "port"));
  std::string fallback = fallbackName(type, host, port);
  if (!s(o, "chain").empty()) return imp.skip(nameOr(name, fallback), "option", "chain");
  if (type == "http" || type == "https" || type == "socks" || type == "socks5") {
    Upstream up;
    up.Scheme = type == "http" ? "http" : type == "https" ? "https" : "socks5";
    up.Host = trimBrackets(host), up.Port = portInt(port), up.User = s(o, "user"), up.Pass = s(o, "password");
    return plainProxy(imp, std::move(up), name, fallback);
  }
  if (type != "vless" && type != "vmess" && type != "trojan" && type != "ss" && type != "shadowsocks") {
    return imp.skip(nameOr(name, fallback), "proto", type);
  }
  Node n;
  n.Proto = type == "shadowsocks" ? "ss" : type;
  n.Server = host, n.Port = port;
  (n.Proto == "vless" || n.Proto == "vmess" ? n.ID : n.Pass) = s(o, "password");
  n.Method = s(o, "method");
  n.AlterID = atoiLoose(s(o, "alterId"));
  std::string plugin = ascii_lower(s(o, "plugin"));
  bool has_plugin = !plugin.empty() && plugin != "none";
  if (n.Proto == "ss") return imp.finish(name, has_plugin ? "option" : "", has_plugin ? "plugin " + plugin : "", false, n);
  Query q;
  if (truthy(s(o, "tls"))) setKey(q, "security", "tls");
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"sni", "peer"},   {"alpn", "alpn"}, {"pbk", "publicKey"}, {"sid", "shortId"},
      {"fp", "tlsProfile"}, {"type", "obfs"}, {"path", "path"},     {"host", "obfsParam"},
      {"xtls", "xtls"},  {"flow", "flow"}, {"mode", "mode"},       {"allowInsecure", "allowInsecure"},
  };
  for (auto [qk, ek] : kKeys) {
    if (auto v = s(o, ek); !v.empty()) setKey(q, qk, v);
  }
  if (has_plugin) setKey(q, "plugin", plugin);
  if (!s(o, "ech").empty()) return imp.skip(nameOr(name, fallback), "option", "ech");
  if (n.Proto == "vmess" && n.Method.empty()) n.Method = "auto";
  auto v = applyQuery(n, q);
  if (n.Proto == "trojan" && (n.Security.empty() || n.Security == "none")) n.Security = "tls";
  imp.finish(name, v.kind, v.what, v.insecure, n);
}

}  // namespace

std::string str(const json::value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(base::trim_space(v->get_string()));
  if (v->is_bool()) return v->get_bool() ? "1" : "0";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18) return std::to_string(static_cast<int64_t>(d));
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return r.ec == std::errc{} ? std::string(buf, r.ptr) : std::string{};
  }
  return {};
}

bool importer::json(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec, {}, opt);
  if (ec) return false;
  const json::array* list = nullptr;
  const json::object* single = nullptr;
  if (doc.is_object()) {
    const auto& o = doc.as_object();
    if (const auto* ob = o.if_contains("outbounds"); ob != nullptr && ob->is_array()) list = &ob->as_array();
    else if (const auto* px = o.if_contains("proxies"); px != nullptr && px->is_array()) list = &px->as_array();
    else single = &o;
  } else if (doc.is_array()) {
    list = &doc.as_array();
  } else {
    return false;
  }
  auto one = [this](const json::value& c) {
    if (!c.is_object()) return;
    const auto& o = c.as_object();
    if (present(o, "server_port") || (present(o, "server") && !present(o, "host"))) return singbox(*this, o);
    if (present(o, "host") && present(o, "type")) return rocket(*this, o);
    if (present(o, "protocol")) return skip(nameOr(s(o, "tag"), "Xray"), "unknown", "xray json");
  };
  if (single != nullptr) {
    one(doc);
  } else {
    for (const auto& c : *list) one(c);
  }
  return true;
}

}  // namespace zvt::egress::nodeimport
