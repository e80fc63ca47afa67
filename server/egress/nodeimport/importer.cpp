#include "server/egress/nodeimport/importer.hpp"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <climits>

#include "base/strings.hpp"
#include "server/egress/nodeimport/importer_internal.hpp"

namespace zvt::egress::nodeimport {
namespace {

using base::ascii_lower;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; "+" is a space only in a query. False on a malformed escape.
bool unescape(std::string_view s, bool plus_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

Query parseQuery(std::string_view s) {
  Query q;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, value)) continue;
    q[key].push_back(std::move(value));
  }
  return q;
}

struct LinkParts {
  std::string body;
  Query query;
  std::string name;
};

LinkParts splitLink(std::string_view rest) {
  LinkParts p;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    std::string_view raw = rest.substr(h + 1);
    if (!unescape(raw, false, p.name) || p.name.empty()) p.name = std::string(raw);
    rest = rest.substr(0, h);
  }
  if (auto qm = rest.find('?'); qm != std::string_view::npos) {
    p.query = parseQuery(rest.substr(qm + 1));
    rest = rest.substr(0, qm);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  p.body = std::string(rest);
  return p;
}

struct HostPort {
  std::string user, host;
  int64_t port = 0;
};

bool userHost(std::string_view s, HostPort& hp) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  if (!unescape(s.substr(0, at), false, hp.user)) hp.user.clear();
  std::string host, port;
  if (!split_host_port(s.substr(at + 1), host, port)) return false;
  hp.port = atoiLoose(port);
  hp.host = trimBrackets(host);
  return !hp.host.empty() && hp.port > 0;
}

// A credential part that is base64 of "a:b", else percent-decoded, else as written.
std::string credentials(std::string_view s) {
  std::string out;
  if (decodeB64(s, out) && out.find(':') != std::string::npos) return out;
  if (unescape(s, false, out)) return out;
  return std::string(s);
}

std::pair<std::string, std::string> cutFirst(std::string_view s, char c) {
  auto i = s.find(c);
  if (i == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

std::string firstValue(const Query& q, std::string_view key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string{} : it->second.front();
}

std::string untilSemicolon(std::string_view s) { return std::string(s.substr(0, s.find(';'))); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::pair<std::string, std::string> nodeErrKind(const base::Error& e, const Node& n) {
  if (e.is(ErrNodeType)) return {"proto", n.Proto};
  if (e.is(ErrNodeTransport)) return {"net", n.Net};
  if (e.is(ErrNodeCipher)) return {"cipher", n.Method};
  if (e.is(ErrNodeUnencrypted)) return {"plain", ""};
  if (e.is(ErrNodeFlow)) return {"flow", n.Flow};
  if (e.is(ErrNodeCreds)) return {"creds", ""};
  if (e.is(ErrNodeLegacyVMess)) return {"alterid", ""};
  return {"bad", ""};
}

// One base64 alphabet, padded or not; trailing bits need not be zero.
bool b64(std::string_view s, bool url, bool padded, std::string& out) {
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::string_view t = clean;
  if (padded) {
    if (t.size() % 4 != 0) return false;
    if (t.ends_with("==")) t.remove_suffix(2);
    else if (t.ends_with('=')) t.remove_suffix(1);
  }
  if (t.size() % 4 == 1) return false;
  out.clear();
  out.reserve(t.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = val(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

}  // namespace

// ---- shared helpers ----

std::string firstOf(const Query& q, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string v = firstValue(q, k);
    if (!v.empty()) return v;
  }
  return {};
}

void setKey(Query& q, std::string_view key, std::string value) {
  auto& vals = q[std::string(key)];
  vals.assign(1, std::move(value));
}

int portInt(int64_t v) { return v < 0 || v > INT_MAX ? -1 : static_cast<int>(v); }

std::string trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

// ---- stateless steps ----

std::vector<std::string> splitLinks(std::string_view line) {
  static const RE2 start(R"((^|\s)[A-Za-z][A-Za-z0-9+.-]{1,15}://)");
  std::vector<size_t> at;
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= line.size() && start.Match(text, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
    size_t b = static_cast<size_t>(m.data() - line.data());
    at.push_back(b);
    pos = b + m.size();
  }
  std::vector<std::string> out;
  auto put = [&out](std::string_view s) {
    s = base::trim_space(s);
    if (!s.empty()) out.emplace_back(s);
  };
  if (at.size() < 2) {
    put(line);
    return out;
  }
  put(line.substr(0, at[0]));
  for (size_t i = 0; i < at.size(); ++i) {
    size_t end = i + 1 < at.size() ? at[i + 1] : line.size();
    put(line.substr(at[i], end - at[i]));
  }
  return out;
}

bool looksClash(std::string_view text) {
  for (auto line : base::split(text, '\n')) {
    if (base::trim_space(line) == "proxies:") return true;
  }
  return false;
}

bool decodeB64(std::string_view text, std::string& out) {
  text = base::trim_space(text);
  if (text.empty()) return false;
  return b64(text, false, true, out) || b64(text, false, false, out) || b64(text, true, true, out) ||
         b64(text, true, false, out);
}

bool truthy(std::string_view s) {
  std::string v = ascii_lower(base::trim_space(s));
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "tls";
}

QueryVerdict applyQuery(Node& n, const Query& q) {
  QueryVerdict r;
  std::string sec = ascii_lower(firstOf(q, {"security"}));
  if (!sec.empty()) n.Security = sec;
  else if (truthy(firstOf(q, {"tls"}))) n.Security = "tls";
  if (sec == "xtls") return {"flow", "xtls", false};
  n.SNI = firstOf(q, {"sni", "peer", "serverName"});
  n.FP = firstOf(q, {"fp", "fingerprint"});
  n.ALPN = firstOf(q, {"alpn"});
  n.PBK = firstOf(q, {"pbk", "publicKey"});
  n.SID = firstOf(q, {"sid", "shortId"});
  n.SpiderX = firstOf(q, {"spx", "spiderX"});
  if (!n.PBK.empty() && (n.Security.empty() || n.Security == "tls" || n.Security == "none")) n.Security = "reality";
  r.insecure = truthy(firstOf(q, {"allowInsecure", "insecure", "allow_insecure"}));
  if (auto f = firstOf(q, {"flow"}); !f.empty()) n.Flow = f;
  std::string x = firstOf(q, {"xtls"});
  if (x == "1") return {"flow", "xtls-rprx-direct", r.insecure};
  if (x == "2") n.Flow = "xtls-rprx-vision";
  std::string net = ascii_lower(firstOf(q, {"type", "network", "obfs"}));
  if (net.empty() || net == "tcp" || net == "raw" || net == "none") n.Net = "tcp";
  else if (net == "ws" || net == "websocket") n.Net = "ws";
  else if (net == "grpc" || net == "gun") n.Net = "grpc";
  else if (net == "xhttp" || net == "splithttp") n.Net = "xhttp";
  else if (net == "httpupgrade") n.Net = "httpupgrade";
  else return {"net", net, r.insecure};
  if (auto h = ascii_lower(firstOf(q, {"headerType"})); !h.empty() && h != "none") return {"option", "header " + h, r.insecure};
  if (!firstOf(q, {"extra"}).empty()) return {"option", "xhttp extra", r.insecure};
  n.Path = firstOf(q, {"path"});
  n.HostHdr = firstOf(q, {"host", "obfsParam"});
  n.Service = firstOf(q, {"serviceName", "service_name"});
  if (n.Net == "grpc" && n.Service.empty()) n.Service = n.Path.starts_with('/') ? n.Path.substr(1) : n.Path;
  n.Mode = firstOf(q, {"mode"});
  if (auto e = ascii_lower(firstOf(q, {"encryption"})); !e.empty() && e != "none" && e != "auto") {
    return {"option", "encryption " + e, r.insecure};
  }
  if (auto p = ascii_lower(firstOf(q, {"plugin"})); !p.empty() && p != "none") {
    return {"option", "plugin " + untilSemicolon(p), r.insecure};
  }
  return r;
}

std::string clipName(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string_view v = base::trim_space(t);
  if (base::rune_count(v) <= kMaxName) return std::string(v);
  return std::string(base::truncate_runes(v, kMaxName)) + "\u2026";
}

std::string nameOr(std::string_view name, std::string_view fallback) {
  return clipName(base::trim_space(name).empty() ? fallback : name);
}

std::string nodeShort(const Node& n) {
  std::string s = n.Proto == "vless"    ? "VLESS"
                  : n.Proto == "vmess"  ? "VMess"
                  : n.Proto == "trojan" ? "Trojan"
                  : n.Proto == "ss"     ? "SS"
                                        : "";
  if (!n.Server.empty()) s += " " + join_host_port(n.Server, std::to_string(n.Port));
  return s;
}

Upstream nodeUpstream(const Node& n) {
  Upstream u;
  u.Scheme = n.Proto;
  u.Host = n.Server;
  u.Port = portInt(n.Port);
  u.Node = n;
  return u;
}

// ---- the accumulator ----

void importer::skip(std::string_view name, std::string_view kind, std::string_view what) {
  if (out.skips.size() >= kMaxSkips) return;
  out.skips.push_back({clipName(name), std::string(kind), clipName(what)});
}

void importer::add(ImportItem item) {
  for (const auto& have : out.items) {
    if (have.Up == item.Up) return skip(item.Name, "dup", "");
  }
  if (out.items.size() >= kMaxItems) return skip(item.Name, "limit", "");
  out.items.push_back(std::move(item));
}

void importer::finish(std::string_view name, std::string_view kind, std::string_view what, bool insecure,
                      const Node& node) {
  Node n = node.Normalize();
  std::string nm = nameOr(name, nodeShort(n));
  if (!kind.empty()) return skip(nm, kind, what);
  if (auto st = n.Check(); !st) {
    auto [k, w] = nodeErrKind(st.error(), n);
    return skip(nm, k, w);
  }
  add({nm, nodeUpstream(n), insecure});
}

void importer::text(std::string_view s, int depth) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  s = base::trim_space(s);
  if (s.empty()) return;
  if ((s.front() == '{' || s.front() == '[') && json(s)) return;
  if (looksClash(s)) return skip("Clash", "clash", "");
  if (depth == 0 && s.find("://") == std::string_view::npos) {
    std::string packed;
    packed.reserve(s.size());
    for (char c : s) {
      if (!isSpace(c)) packed.push_back(c);
    }
    std::string dec;
    if (decodeB64(packed, dec) &&
        (dec.find("://") != std::string::npos || base::trim_space(dec).starts_with('{'))) {
      return text(dec, depth + 1);
    }
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find_first_of("\r\n", i);
    if (e == std::string_view::npos) e = s.size();
    if (e > i) {
      for (const auto& piece : splitLinks(s.substr(i, e - i))) link(piece);
    }
    i = e + 1;
  }
}

void importer::link(std::string_view piece) {
  if (piece.empty()) return;
  auto sep = piece.find("://");
  if (sep == std::string_view::npos) return skip("", "unknown", "");
  std::string scheme = ascii_lower(piece.substr(0, sep));
  std::string_view rest = piece.substr(sep + 3);
  if (scheme == "vless") return vless(rest);
  if (scheme == "vmess") return vmess(rest);
  if (scheme == "trojan") return trojan(rest);
  if (scheme == "ss") return ss(rest);
  if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return socks(rest);
  if (scheme == "http" || scheme == "https") return web(scheme, piece);
  skip(nameOr(splitLink(rest).name, scheme), "proto", scheme);
}

void importer::web(std::string_view scheme, std::string_view piece) {
  // The fragment is a display name and may hold what a URL may not (spaces, say).
  std::string_view addr = piece.substr(0, piece.find('#'));
  std::string frag;
  bool frag_ok = true;
  if (auto h = piece.find('#'); h != std::string_view::npos) frag_ok = unescape(piece.substr(h + 1), false, frag);
  auto u = boost::urls::parse_uri(addr);
  if (!frag_ok || !u || u->encoded_host().empty()) return skip(std::string(scheme) + "://", "bad", "");
  std::string_view path = u->encoded_path();
  if (!(path.empty() || path == "/") || !u->encoded_query().empty()) {
    out.subs.emplace_back(piece);
    return;
  }
  auto [up, st] = Parse(addr);
  if (!st) return skip(std::string(scheme) + " " + std::string(u->encoded_host_and_port()), "bad", "");
  add({nameOr(frag, up.String()), up, false});
}

void importer::vless(std::string_view rest) {
  auto p = splitLink(rest);
  Node n;
  n.Proto = "vless";
  HostPort hp;
  std::string dec;
  if (userHost(p.body, hp)) {
    n.ID = hp.user, n.Server = hp.host, n.Port = hp.port;
  } else if (decodeB64(p.body, dec)) {
    auto c = dec.find(':');
    if (c != std::string::npos && userHost(std::string_view(dec).substr(c + 1), hp)) {
      n.ID = hp.user, n.Server = hp.host, n.Port = hp.port;
    }
  }
  if (p.name.empty()) p.name = firstValue(p.query, "remarks");
  auto v = applyQuery(n, p.query);
  finish(p.name, v.kind, v.what, v.insecure, n);
}

void importer::trojan(std::string_view rest) {
  auto p = splitLink(rest);
  Node n;
  n.Proto = "trojan";
  HostPort hp;
  if (userHost(p.body, hp)) n.Pass = hp.user, n.Server = hp.host, n.Port = hp.port;
  if (p.name.empty()) p.name = firstValue(p.query, "remarks");
  auto v = applyQuery(n, p.query);
  if (n.Security.empty() || n.Security == "none") n.Security = "tls";
  finish(p.name, v.kind, v.what, v.insecure, n);
}

void importer::ss(std::string_view rest) {
  auto p = splitLink(rest);
  Node n;
  n.Proto = "ss";
  std::string user, host;
  if (auto at = p.body.rfind('@'); at == std::string::npos) {
    std::string dec;
    if (decodeB64(p.body, dec)) {
      if (auto a = dec.rfind('@'); a != std::string::npos) user = dec.substr(0, a), host = dec.substr(a + 1);
    }
  } else {
    user = credentials(std::string_view(p.body).substr(0, at));
    host = p.body.substr(at + 1);
  }
  std::tie(n.Method, n.Pass) = cutFirst(user, ':');
  std::string h, port;
  if (split_host_port(host, h, port)) n.Server = trimBrackets(h), n.Port = atoiLoose(port);
  std::string kind, what;
  if (auto pl = ascii_lower(firstValue(p.query, "plugin")); !pl.empty() && pl != "none") {
    kind = "option", what = "plugin " + untilSemicolon(pl);
  }
  finish(p.name, kind, what, false, n);
}

void importer::socks(std::string_view rest) {
  auto p = splitLink(rest);
  Upstream up;
  up.Scheme = "socks5";
  std::string_view hostpart = p.body;
  if (auto at = p.body.rfind('@'); at != std::string::npos) {
    std::tie(up.User, up.Pass) = cutFirst(credentials(std::string_view(p.body).substr(0, at)), ':');
    hostpart = std::string_view(p.body).substr(at + 1);
  }
  std::string h, port;
  if (!split_host_port(hostpart, h, port)) return skip(nameOr(p.name, "SOCKS"), "bad", "");
  up.Host = trimBrackets(h);
  up.Port = portInt(atoiLoose(port));
  if (!up.Check()) return skip(nameOr(p.name, "SOCKS " + std::string(hostpart)), "bad", "");
  add({nameOr(p.name, up.String()), up, false});
}

void importer::vmess(std::string_view rest) {
  auto p = splitLink(rest);
  std::string dec;
  bool b64ok = decodeB64(p.body, dec);
  if (b64ok && base::trim_space(dec).starts_with('{')) {
    boost::json::parse_options opt;
    opt.max_depth = 16;
    boost::system::error_code ec;
    auto v = boost::json::parse(dec, ec, {}, opt);
    if (ec || !v.is_object()) return skip(nameOr(p.name, "VMess"), "bad", "");
    const auto& o = v.as_object();
    auto s = [&o](std::string_view k) { return str(o.if_contains(k)); };
    Node n;
    n.Proto = "vmess";
    n.Server = s("add");
    n.Port = atoiLoose(s("port"));
    n.ID = s("id");
    n.AlterID = atoiLoose(s("aid"));
    n.Method = s("scy");
    n.Path = s("path");
    n.HostHdr = s("host");
    n.SNI = s("sni").empty() ? s("peer") : s("sni");
    n.ALPN = s("alpn");
    n.FP = s("fp");
    std::string net = s("net"), type = s("type");
    Query q;
    setKey(q, "type", net);
    if (auto t = ascii_lower(s("tls")); !(t.empty() || t == "none" || t == "0" || t == "false")) setKey(q, "security", t);
    if (!type.empty() && type != "none" && net != "grpc" && net != "kcp") setKey(q, "headerType", type);
    if (truthy(s("allowInsecure")) || truthy(s("skip-cert-verify"))) setKey(q, "allowInsecure", "1");
    if (net == "grpc") {
      n.Service = n.Path, n.Path.clear();
      if (type == "multi") n.Mode = "multi";
    }
    Node keep = n;
    auto verdict = applyQuery(n, q);
    n.SNI = keep.SNI, n.ALPN = keep.ALPN, n.FP = keep.FP, n.Path = keep.Path, n.HostHdr = keep.HostHdr;
    n.Service = keep.Service, n.Mode = keep.Mode;
    return finish(nameOr(s("ps"), p.name), verdict.kind, verdict.what, verdict.insecure, n);
  }
  Node n;
  n.Proto = "vmess";
  HostPort hp;
  if (userHost(p.body, hp)) {
    n.ID = hp.user, n.Server = hp.host, n.Port = hp.port;
  } else if (b64ok) {
    auto [method, addr] = cutFirst(dec, ':');
    n.Method = method;
    if (userHost(addr, hp)) n.ID = hp.user, n.Server = hp.host, n.Port = hp.port;
  }
  if (p.name.empty()) p.name = firstValue(p.query, "remarks");
  n.AlterID = atoiLoose(firstValue(p.query, "alterId"));
  if (auto e = firstValue(p.query, "encryption"); !e.empty()) {
    n.Method = e;
    p.query.erase("encryption");
  }
  auto v = applyQuery(n, p.query);
  finish(p.name, v.kind, v.what, v.insecure, n);
}

ImportResult ParseImport(std::string_view text) {
  importer imp;
  imp.text(text);
  return std::move(imp.out);
}

}  // namespace zvt::egress::nodeimport
