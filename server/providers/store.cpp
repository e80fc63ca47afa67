// providers.json and the rules for the fields of a configured provider.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/providers/providers.hpp"

namespace zvt::providers {

namespace json = boost::json;

namespace {

constexpr std::string_view kFileName = "providers.json";

std::string str_of(const json::object& o, std::string_view k) {
  if (auto* v = o.if_contains(k); v != nullptr && v->is_string()) return std::string(v->as_string());
  return {};
}

int64_t int_of(const json::object& o, std::string_view k) {
  if (auto* v = o.if_contains(k)) {
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return v->as_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v->as_uint64());
    if (v->is_double()) return base::whole_number(v->as_double());
  }
  return 0;
}

Instance instance_from(const json::object& o) {
  Instance i;
  i.id = str_of(o, "id");
  i.preset = str_of(o, "preset");
  i.label = str_of(o, "label");
  i.baseUrl = str_of(o, "baseUrl");
  i.authEnv = str_of(o, "authEnv");
  i.model = str_of(o, "model");
  i.apiKey = str_of(o, "apiKey");
  if (auto* v = o.if_contains("direct"); v != nullptr && v->is_bool()) i.direct = v->as_bool();
  i.createdAt = int_of(o, "createdAt");
  i.totalIn = int_of(o, "totalIn");
  i.totalOut = int_of(o, "totalOut");
  i.turns = int_of(o, "turns");
  return i;
}

void write_instance(base::JsonWriter& w, const Instance& i) {
  w.begin_object();
  w.field("id", i.id);
  w.field("preset", i.preset);
  if (!i.label.empty()) w.field("label", i.label);
  if (!i.baseUrl.empty()) w.field("baseUrl", i.baseUrl);
  if (!i.authEnv.empty()) w.field("authEnv", i.authEnv);
  if (!i.model.empty()) w.field("model", i.model);
  w.field("apiKey", i.apiKey);
  if (i.direct) w.field("direct", *i.direct);
  w.field("createdAt", i.createdAt);
  if (i.totalIn != 0) w.field("totalIn", i.totalIn);
  if (i.totalOut != 0) w.field("totalOut", i.totalOut);
  if (i.turns != 0) w.field("turns", i.turns);
  w.end_object();
}

// The file's content: its providers and retired ids.
struct FileData {
  std::vector<Instance> list;
  std::vector<std::string> retired;
};

std::optional<FileData> decode(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  FileData d;
  const json::object& o = v.as_object();
  if (auto* p = o.if_contains("providers")) {
    if (!p->is_array()) return std::nullopt;
    for (auto& e : p->as_array()) {
      if (!e.is_object()) return std::nullopt;
      d.list.push_back(instance_from(e.as_object()));
    }
  }
  if (auto* r = o.if_contains("retired"); r != nullptr && r->is_array())
    for (auto& e : r->as_array())
      if (e.is_string()) d.retired.emplace_back(e.as_string());
  return d;
}

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::optional<std::string> clean_token(std::string_view s, size_t max) {
  std::string_view t = base::trim_space(s);
  if (t.empty() || t.size() > max) return std::nullopt;
  for (unsigned char c : t)
    if (is_ctl(c) || c == ' ') return std::nullopt;
  // Unicode spaces (no-break space, the U+2000 block, ideographic space) count as white space too.
  for (size_t i = 0; i < t.size();) {
    auto r = base::decode_rune(t, i);
    char32_t cp = r.r;
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
        cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || (cp >= 0x80 && cp < 0xA0))
      return std::nullopt;
    i += r.size;
  }
  return std::string(t);
}

// The host of a base URL as written (IPv6 without brackets); empty when it has none.
std::string host_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  if (u->host_type() == boost::urls::host_type::ipv6) return std::string(u->host_address());
  return std::string(u->host());
}

bool valid_reg_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (auto label : base::split(h.back() == '.' ? h.substr(0, h.size() - 1) : h, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string FilePath(const std::string& state_path) {
  if (state_path.empty()) return {};
  std::string dir = base::dir_name(state_path);
  return base::path_join(dir.empty() ? "." : dir, kFileName);
}

std::vector<Instance> Load(const std::string& state_path) {
  std::string path = FilePath(state_path);
  if (path.empty()) return {};
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return {};
  auto d = decode(*text);
  if (!d) return {};
  return d->list;
}

std::vector<std::string> Retired(const std::string& state_path) {
  std::string path = FilePath(state_path);
  if (path.empty()) return {};
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return {};
  auto d = decode(*text);
  if (!d) return {};
  return d->retired;
}

base::Status Save(const std::string& state_path, const std::vector<Instance>& list) {
  std::string path = FilePath(state_path);
  if (path.empty()) return base::Fail(ErrNoStatePath, ErrNoStatePath.name);
  std::set<std::string> retired;
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text && !text.error().is(base::ErrNotExist)) {
    // Writing now would lose whatever the file holds.
    base::Error e = text.error().wrap("providers.json unreadable, not overwriting it");
    base::logf("{}", e.message());
    return base::Fail(e);
  }
  if (text) {
    if (auto d = decode(*text)) {
      for (auto& i : d->list) retired.insert(i.id);
      retired.insert(d->retired.begin(), d->retired.end());
    } else {
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      std::string aside = fmt::format("{}.corrupt-{}", path, now);
      if (::rename(path.c_str(), aside.c_str()) == 0)
        base::logf("providers: {} could not be decoded; kept as {}", path, aside);
      else
        return base::Fail(base::ErrnoError("providers.json undecodable and could not be moved aside", errno));
    }
  }
  for (auto& i : list) retired.erase(i.id);
  retired.erase("");

  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.key("providers");
  w.begin_array();
  for (auto& i : list) write_instance(w, i);
  w.end_array();
  if (!retired.empty()) {
    w.key("retired");
    w.begin_array();
    for (auto& r : retired) w.string(r);
    w.end_array();
  }
  w.end_object();
  out.push_back('\n');
  ZVT_TRYV(base::write_file_atomic(path, out, 0600));
  return base::Ok();
}

base::Result<std::string> NextID(std::string_view preset, const std::function<bool(const std::string&)>& taken) {
  std::string base_id = fmt::format("provider-{}", preset);
  if (!taken(base_id)) return base_id;
  for (int n = 2; n <= 100000; ++n) {
    std::string id = fmt::format("{}-{}", base_id, n);
    if (!taken(id)) return id;
  }
  return base::Fail(ErrNoFreeID, ErrNoFreeID.name);
}

std::optional<std::string> CleanKey(std::string_view s) { return clean_token(s, 4096); }
std::optional<std::string> CleanModel(std::string_view s) { return clean_token(s, 200); }

std::string CleanLabel(std::string_view s) {
  std::string t(s);
  for (char& c : t)
    if (is_ctl(static_cast<unsigned char>(c))) c = ' ';
  std::string_view v = base::trim_space(t);
  return base::to_valid_utf8(base::truncate_runes(v, 64));
}

base::Result<std::string> ValidateBaseURL(std::string_view s) {
  std::string_view t = base::trim_space(s);
  auto invalid = [] { return base::Fail(ErrBaseURLInvalid, ErrBaseURLInvalid.name); };
  // A host written with non-ASCII letters is told apart from other faults.
  if (auto scheme_end = t.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = t.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    for (unsigned char c : authority)
      if (c >= 0x80) return base::Fail(ErrBaseURLNotASCII, ErrBaseURLNotASCII.name);
  }
  auto u = boost::urls::parse_uri(t);
  if (!u || !u->has_authority() || u->has_userinfo() || u->has_query() || u->has_fragment()) return invalid();
  std::string scheme = base::ascii_lower(u->scheme());
  std::string host;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      host = std::string(u->host_address());
      break;
    case boost::urls::host_type::name: {
      host = std::string(u->host());  // percent-decoded
      for (unsigned char c : host)
        if (c >= 0x80) return base::Fail(ErrBaseURLNotASCII, ErrBaseURLNotASCII.name);
      if (!valid_reg_name(host)) return invalid();
      break;
    }
    default:
      return invalid();
  }
  if (host.empty()) return invalid();
  if (u->has_port() && (u->port().empty() || u->port_number() == 0)) return invalid();
  if (scheme == "https") return std::string(t);
  if (scheme == "http") {
    std::string h = base::ascii_lower(host);
    if (h == "127.0.0.1" || h == "localhost" || h == "::1") return std::string(t);
  }
  return invalid();
}

std::string ConsentKeyFor(std::string_view preset, std::string_view base_url) {
  if (preset != "custom") return std::string(preset);
  std::string out = "custom-";
  for (unsigned char c : host_of(base::trim_space(base_url))) {
    if (c >= 'A' && c <= 'Z')
      out.push_back(char(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(char(c));
    else if (c == ':')
      out.push_back('-');
    else
      out += fmt::format("-{:02x}", c);
  }
  return out;
}

std::optional<Resolved> Instance::Resolve() const {
  const Preset* p = FindPreset(preset);
  if (p == nullptr) return std::nullopt;
  Resolved r;
  r.preset = p;
  r.baseUrl = p->custom ? std::string(base::trim_space(baseUrl)) : std::string(p->baseUrl);
  if (r.baseUrl.empty()) return std::nullopt;
  if (p->custom)
    r.authEnv = (authEnv == "ANTHROPIC_AUTH_TOKEN" || authEnv == "ANTHROPIC_API_KEY") ? authEnv : std::string(p->authEnv);
  else
    r.authEnv = std::string(p->authEnv);
  if (r.authEnv.empty()) r.authEnv = "ANTHROPIC_AUTH_TOKEN";
  r.model = !model.empty() ? model : std::string(p->model);
  if (!r.model.empty()) r.models.push_back({r.model, r.model, {}});
  for (auto m : p->models)
    if (m != r.model) r.models.push_back({std::string(m), std::string(m), {}});
  r.direct = direct.value_or(p->region == "cn");
  if (r.direct) r.noProxyHost = base::ascii_lower(host_of(r.baseUrl));
  r.consentKey = ConsentKeyFor(p->id, r.baseUrl);

  r.env.push_back("ANTHROPIC_BASE_URL=" + r.baseUrl);
  r.env.push_back(r.authEnv + "=" + apiKey);
  if (!r.model.empty())
    for (auto v : kModelVars) r.env.push_back(std::string(v) + "=" + r.model);
  for (auto& [k, v] : p->env)
    if (k != r.authEnv) r.env.push_back(fmt::format("{}={}", k, v));
  return r;
}

std::string Resolved::DisplayName(std::string_view fallback) const {
  if (preset != nullptr && !preset->company.empty()) return std::string(preset->company);
  if (std::string h = host_of(baseUrl); !h.empty()) return h;
  return std::string(fallback);
}

protocol::ProviderInfo Instance::Info(int windows) const {
  protocol::ProviderInfo info;
  info.id = id;
  info.preset = preset;
  info.label = label;
  info.baseUrl = baseUrl;
  info.model = model;
  info.keyHint = apiKey.size() > 7 ? "••••" + apiKey.substr(apiKey.size() - 4) : "••••";
  info.consentKey = ConsentKeyFor(preset, baseUrl);
  info.windows = windows;
  info.totalIn = totalIn;
  info.totalOut = totalOut;
  info.turns = turns;
  if (auto r = Resolve()) {
    info.baseUrl = r->baseUrl;
    info.model = r->model;
    info.models = r->models;
    info.consentKey = r->consentKey;
    info.company = std::string(r->preset->company);
    info.region = std::string(r->preset->region);
    info.nameZh = std::string(r->preset->nameZh);
    info.nameEn = std::string(r->preset->nameEn);
    info.direct = r->direct;
  }
  return info;
}

}  // namespace zvt::providers
