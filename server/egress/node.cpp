#include "server/egress/node.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "server/egress/upstream.hpp"

namespace zvt::egress {

using base::Status;

namespace {

bool is_space_rune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space at both ends.
std::string trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto r = base::decode_rune(s, b);
    if (!is_space_rune(r.r)) break;
    b += r.size;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto r = base::decode_rune(s, start);
    if (!is_space_rune(r.r) || start + r.size != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string_view s) { return base::ascii_lower(s); }

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

constexpr std::array<std::string_view, 4> kProtocols{"vless", "vmess", "trojan", "ss"};
constexpr std::array<std::string_view, 5> kTransports{"tcp", "ws", "grpc", "httpupgrade", "xhttp"};
constexpr std::array<std::string_view, 2> kFlows{"", "xtls-rprx-vision"};
constexpr std::array<std::string_view, 5> kVMessSecurity{"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};
constexpr std::array<std::string_view, 9> kSSMethods{
    "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "xchacha20-poly1305",
    "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"};
constexpr std::array<std::string_view, 10> kFingerprints{"chrome", "firefox", "safari", "ios", "android",
                                                         "edge", "360", "qq", "random", "randomized"};
constexpr std::array<std::string_view, 5> kXHTTPModes{"", "auto", "packet-up", "stream-up", "stream-one"};

const RE2& uuid_re() {
  static const RE2 re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}
const RE2& pbk_re() {
  static const RE2 re("^[A-Za-z0-9_-]{43}$");
  return re;
}
const RE2& sid_re() {
  static const RE2 re("^([0-9a-fA-F]{2}){0,8}$");
  return re;
}

bool full(const RE2& re, const std::string& s) { return RE2::FullMatch(s, re); }

base::Error node_err(const base::ErrorId& id) { return base::Error(id, id.name); }

// A generic JSON value whose objects keep their keys in byte order.
struct JValue;
using JObject = std::map<std::string, JValue>;
using JArray = std::vector<JValue>;
struct JValue {
  std::variant<std::string, int64_t, bool, JArray, JObject> v;
  JValue(std::string s) : v(std::move(s)) {}
  JValue(const char* s) : v(std::string(s)) {}
  JValue(int64_t i) : v(i) {}
  JValue(int i) : v(static_cast<int64_t>(i)) {}
  JValue(bool b) : v(b) {}
  JValue(JArray a) : v(std::move(a)) {}
  JValue(JObject o) : v(std::move(o)) {}
};

void write(base::JsonWriter& w, const JValue& j) {
  if (auto* s = std::get_if<std::string>(&j.v)) {
    w.string(*s);
  } else if (auto* i = std::get_if<int64_t>(&j.v)) {
    w.int64(*i);
  } else if (auto* b = std::get_if<bool>(&j.v)) {
    w.boolean(*b);
  } else if (auto* a = std::get_if<JArray>(&j.v)) {
    w.begin_array();
    for (const auto& e : *a) write(w, e);
    w.end_array();
  } else {
    w.begin_object();
    for (const auto& [k, e] : std::get<JObject>(j.v)) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  }
}

std::string dump(const JValue& j) {
  std::string out;
  base::JsonWriter w(out);
  write(w, j);
  return out;
}

std::string xray_path(const std::string& p) {
  if (p.empty()) return "/";
  return p.front() == '/' ? p : "/" + p;
}

JObject outbound_object(const Node& n, const configDialect& d = {}) {
  JObject o;
  o.emplace("protocol", n.Proto == "ss" ? std::string("shadowsocks") : n.Proto);
  o.emplace("tag", "node");
  if (n.Proto == "vless") {
    o.emplace("settings", JObject{{"vnext", JArray{JObject{{"address", n.Server}, {"port", n.Port},
        {"users", JArray{JObject{{"id", n.ID}, {"encryption", "none"}, {"flow", n.Flow}}}}}}}});
  } else if (n.Proto == "vmess") {
    o.emplace("settings", JObject{{"vnext", JArray{JObject{{"address", n.Server}, {"port", n.Port},
        {"users", JArray{JObject{{"id", n.ID}, {"alterId", 0}, {"security", n.Method}}}}}}}});
  } else if (n.Proto == "trojan") {
    o.emplace("settings",
              JObject{{"servers", JArray{JObject{{"address", n.Server}, {"port", n.Port}, {"password", n.Pass}}}}});
  } else if (n.Proto == "ss") {
    o.emplace("settings", JObject{{"servers", JArray{JObject{{"address", n.Server}, {"port", n.Port},
        {"method", n.Method}, {"password", n.Pass}}}}});
  } else {
    o.emplace("settings", JObject{});
  }
  if (n.Proto == "ss") return o;

  JObject ss{{"network", n.Net}, {"security", n.Security}};
  std::string fp = n.FP.empty() ? "chrome" : n.FP;
  if (n.Security == "tls") {
    JObject tls{{"fingerprint", fp}};
    if (!n.SNI.empty()) tls.emplace("serverName", n.SNI);
    else if (d.serverNameFromAddress) tls.emplace("serverName", n.Server);
    auto alpn = splitList(n.ALPN);
    if (!alpn.empty()) {
      JArray a;
      for (auto& s : alpn) a.emplace_back(s);
      tls.emplace("alpn", std::move(a));
    }
    if (!d.verifyPEM.empty()) {
      JArray lines;
      for (auto l : base::split(d.verifyPEM, '\n'))
        if (!base::trim_space(l).empty()) lines.emplace_back(std::string(base::trim_space(l)));
      tls.emplace("certificates", JArray{JObject{{"usage", "verify"}, {"certificate", std::move(lines)}}});
    }
    ss.emplace("tlsSettings", std::move(tls));
  } else if (n.Security == "reality") {
    ss.emplace("realitySettings", JObject{{"serverName", n.SNI}, {"fingerprint", fp}, {"publicKey", n.PBK},
                                          {"shortId", n.SID}, {"spiderX", n.SpiderX}});
  }
  if (n.Net == "ws") {
    JObject ws{{"path", xray_path(n.Path)}, {"host", n.HostHdr}};
    if (d.wsHostInHeaders && !n.HostHdr.empty()) ws.emplace("headers", JObject{{"Host", n.HostHdr}});
    ss.emplace("wsSettings", std::move(ws));
  } else if (n.Net == "grpc") {
    ss.emplace("grpcSettings", JObject{{"serviceName", n.Service}, {"multiMode", n.Mode == "multi"}});
  } else if (n.Net == "xhttp") {
    JObject x{{"path", xray_path(n.Path)}, {"host", n.HostHdr}};
    if (!n.Mode.empty()) x.emplace("mode", n.Mode);
    ss.emplace("xhttpSettings", std::move(x));
  } else if (n.Net == "httpupgrade") {
    ss.emplace("httpupgradeSettings", JObject{{"path", xray_path(n.Path)}, {"host", n.HostHdr}});
  }
  o.emplace("streamSettings", std::move(ss));
  return o;
}

}  // namespace

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = trim(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    auto r = base::decode_rune(s, i);
    if (r.r == ',' || r.r == ';' || is_space_rune(r.r)) {
      flush();
    } else {
      cur.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  flush();
  return out;
}

int64_t atoiLoose(std::string_view s) {
  std::string t = trim(s);
  if (t.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') neg = t[0] == '-', i = 1;
  if (i >= t.size()) return 0;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    if (v > (INT64_MAX - (t[i] - '0')) / 10) return 0;  // out of range is not an integer
    v = v * 10 + (t[i] - '0');
  }
  return neg ? -v : v;
}

bool is_private_host(std::string_view host) {
  if (IsLoopback(host)) return true;
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t a = ntohl(a4.s_addr);
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      uint8_t b0 = a6.s6_addr[12], b1 = a6.s6_addr[13];
      return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) || (b0 == 169 && b1 == 254);
    }
    return (a6.s6_addr[0] & 0xFE) == 0xFC || (a6.s6_addr[0] == 0xFE && (a6.s6_addr[1] & 0xC0) == 0x80);
  }
  return false;
}

Node Node::Normalize() const {
  Node n = *this;
  n.Proto = lower(trim(n.Proto));
  n.Server = trim(n.Server);
  while (!n.Server.empty() && (n.Server.front() == '[' || n.Server.front() == ']')) n.Server.erase(0, 1);
  while (!n.Server.empty() && (n.Server.back() == '[' || n.Server.back() == ']')) n.Server.pop_back();
  n.ID = trim(n.ID);
  n.Method = lower(trim(n.Method));
  n.Flow = lower(trim(n.Flow));
  n.Net = lower(trim(n.Net));
  if (n.Net.empty() || n.Net == "raw" || n.Net == "none") n.Net = "tcp";
  else if (n.Net == "gun") n.Net = "grpc";
  else if (n.Net == "splithttp") n.Net = "xhttp";
  else if (n.Net == "websocket") n.Net = "ws";
  n.Security = lower(trim(n.Security));
  if (n.Security.empty() || n.Security == "false" || n.Security == "0") n.Security = "none";
  if (!n.PBK.empty() && n.Security == "tls") n.Security = "reality";
  n.SNI = trim(n.SNI);
  n.FP = lower(trim(n.FP));
  if (!in(kFingerprints, n.FP)) n.FP.clear();
  {
    auto parts = splitList(n.ALPN);
    n.ALPN = base::join(parts, ",");
  }
  n.Mode = lower(trim(n.Mode));
  if (n.Net == "grpc" && n.Mode == "gun") n.Mode.clear();
  if (n.Net != "grpc" && n.Net != "xhttp") n.Mode.clear();
  if (n.Net == "tcp" || n.Net == "grpc") n.Path.clear(), n.HostHdr.clear();
  if (n.Net != "grpc") n.Service.clear();
  if (n.Security != "reality") n.PBK.clear(), n.SID.clear(), n.SpiderX.clear();
  if (n.Security == "none") n.SNI.clear(), n.ALPN.clear(), n.FP.clear();
  if (n.Proto == "vless") {
    n.Pass.clear(), n.Method.clear(), n.AlterID = 0;
  } else if (n.Proto == "vmess") {
    if (n.Method.empty()) n.Method = "auto";
    n.Pass.clear(), n.Flow.clear();
  } else if (n.Proto == "trojan") {
    n.ID.clear(), n.Method.clear(), n.Flow.clear(), n.AlterID = 0;
    if (n.Security == "none") n.Security = "tls";
  } else if (n.Proto == "ss") {
    n.ID.clear(), n.Flow.clear(), n.AlterID = 0, n.Net = "tcp";
    n.Path.clear(), n.HostHdr.clear(), n.Service.clear(), n.Mode.clear();
    n.Security = "none";
    n.SNI.clear(), n.ALPN.clear(), n.FP.clear(), n.PBK.clear(), n.SID.clear(), n.SpiderX.clear();
  }
  return n;
}

Status Node::Check() const {
  if (!in(kProtocols, Proto)) return base::Fail(node_err(ErrNodeType));
  if (Server.empty() || Server.size() > 253 ||
      Server.find_first_of(std::string_view(" /\\@?#\r\n\t\"'", 12)) != std::string::npos)
    return base::Fail(node_err(ErrBadNode));
  if (Port < 1 || Port > 65535) return base::Fail(node_err(ErrBadNode));
  if (!in(kTransports, Net)) return base::Fail(node_err(ErrNodeTransport));
  if (Security != "none" && Security != "tls" && Security != "reality") return base::Fail(node_err(ErrBadNode));
  for (const std::string* f : {&ID, &Pass, &Method, &Flow, &Path, &HostHdr, &Service, &Mode, &SNI, &ALPN, &FP, &PBK,
                               &SID, &SpiderX}) {
    if (f->size() > 1024 || f->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::Fail(node_err(ErrBadNode));
  }
  if (Proto == "vless") {
    if (!full(uuid_re(), ID)) return base::Fail(node_err(ErrNodeCreds));
    if (!in(kFlows, Flow)) return base::Fail(node_err(ErrNodeFlow));
    if (!Flow.empty() && (Net != "tcp" || Security == "none")) return base::Fail(node_err(ErrNodeFlow));
    if (Security == "none" && !is_private_host(Server)) return base::Fail(node_err(ErrNodeUnencrypted));
  } else if (Proto == "vmess") {
    if (!full(uuid_re(), ID)) return base::Fail(node_err(ErrNodeCreds));
    if (!in(kVMessSecurity, Method)) return base::Fail(node_err(ErrNodeCipher));
    if (AlterID != 0) return base::Fail(node_err(ErrNodeLegacyVMess));
  } else if (Proto == "trojan") {
    if (Pass.empty()) return base::Fail(node_err(ErrNodeCreds));
    if (Security == "none") return base::Fail(node_err(ErrNodeUnencrypted));
  } else if (Proto == "ss") {
    if (Pass.empty()) return base::Fail(node_err(ErrNodeCreds));
    if (!in(kSSMethods, Method)) return base::Fail(node_err(ErrNodeCipher));
  }
  if (Security == "reality" && (!full(pbk_re(), PBK) || !full(sid_re(), SID) || SNI.empty()))
    return base::Fail(node_err(ErrBadNode));
  if (Net == "xhttp" && !in(kXHTTPModes, Mode)) return base::Fail(node_err(ErrNodeTransport));
  if (Net == "grpc" && !Mode.empty() && Mode != "multi") return base::Fail(node_err(ErrNodeTransport));
  return base::Ok();
}

std::string Node::Label() const {
  std::vector<std::string> parts;
  if (Proto == "vless") parts.push_back("VLESS");
  else if (Proto == "vmess") parts.push_back("VMess");
  else if (Proto == "trojan") parts.push_back("Trojan");
  else if (Proto == "ss") parts.push_back("Shadowsocks");
  if (Net == "ws") parts.push_back("WS");
  else if (Net == "grpc") parts.push_back("gRPC");
  else if (Net == "xhttp") parts.push_back("XHTTP");
  else if (Net == "httpupgrade") parts.push_back("HTTPUpgrade");
  if (Security == "tls" && Proto != "trojan") parts.push_back("TLS");
  else if (Security == "reality") parts.push_back("REALITY");
  if (Flow == "xtls-rprx-vision") parts.push_back("Vision");
  return base::join(parts, " \u00B7 ");
}

std::string Node::outbound(std::string_view send_through) const {
  JObject o = outbound_object(*this);
  if (!send_through.empty()) o.emplace("sendThrough", std::string(send_through));
  return dump(JValue(std::move(o)));
}

std::string xrayConfig(int port, std::string_view user, std::string_view pass, std::string_view source,
                       const Node& n, const configDialect& d) {
  JObject out = outbound_object(n, d);
  if (!source.empty()) out.emplace("sendThrough", std::string(source));
  JObject doc{
      {"log", JObject{{"loglevel", "info"}, {"access", "none"}, {"dnsLog", false}}},
      {"inbounds", JArray{JObject{{"tag", "in"}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"},
                                  {"settings", JObject{{"auth", "password"},
                                                       {"accounts", JArray{JObject{{"user", std::string(user)},
                                                                                   {"pass", std::string(pass)}}}},
                                                       {"udp", false}}}}}},
      {"outbounds", JArray{JValue(std::move(out))}},
  };
  return dump(JValue(std::move(doc)));
}

std::string node_json(const Node& n) {
  std::string out;
  base::JsonWriter w(out);
  w.begin_object();
  w.field("proto", n.Proto);
  w.field("server", n.Server);
  w.field("port", n.Port);
  auto s = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.field(k, v);
  };
  s("id", n.ID);
  s("pass", n.Pass);
  s("method", n.Method);
  if (n.AlterID != 0) w.field("alterId", n.AlterID);
  s("flow", n.Flow);
  s("net", n.Net);
  s("path", n.Path);
  s("hostHdr", n.HostHdr);
  s("service", n.Service);
  s("mode", n.Mode);
  s("security", n.Security);
  s("sni", n.SNI);
  s("alpn", n.ALPN);
  s("fp", n.FP);
  s("pbk", n.PBK);
  s("sid", n.SID);
  s("spx", n.SpiderX);
  w.end_object();
  return out;
}

base::Result<Node> parse_node_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return base::Failf("node: {}", ec.message());
  if (!v.is_object()) return base::Failf("node: not an object");
  Node n;
  struct Str {
    const char* key;
    std::string Node::*field;
  };
  static const Str strs[] = {{"proto", &Node::Proto},     {"server", &Node::Server},   {"id", &Node::ID},
                             {"pass", &Node::Pass},       {"method", &Node::Method},   {"flow", &Node::Flow},
                             {"net", &Node::Net},         {"path", &Node::Path},       {"hostHdr", &Node::HostHdr},
                             {"service", &Node::Service}, {"mode", &Node::Mode},       {"security", &Node::Security},
                             {"sni", &Node::SNI},         {"alpn", &Node::ALPN},       {"fp", &Node::FP},
                             {"pbk", &Node::PBK},         {"sid", &Node::SID},         {"spx", &Node::SpiderX}};
  for (const auto& [key, val] : v.as_object()) {
    std::string_view k(key.data(), key.size());
    bool done = false;
    for (const Str& f : strs) {
      if (!base::iequals_ascii(k, f.key)) continue;
      done = true;
      if (val.is_null()) break;
      if (!val.is_string()) return base::Failf("node: {} is not a string", f.key);
      n.*f.field = std::string(val.get_string());
    }
    if (done) continue;
    int64_t Node::*num = base::iequals_ascii(k, "port") ? &Node::Port : base::iequals_ascii(k, "alterId") ? &Node::AlterID : nullptr;
    if (!num || val.is_null()) continue;
    if (val.is_int64()) n.*num = val.get_int64();
    else if (val.is_uint64()) n.*num = base::whole_number(static_cast<double>(val.get_uint64()));
    else if (val.is_double()) n.*num = base::whole_number(val.get_double());
    else return base::Failf("node: {} is not a number", k);
  }
  return n;
}

}  // namespace zvt::egress
