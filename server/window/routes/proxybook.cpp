/*
 * Loads, checks, saves and repairs the proxy settings kept in proxies.json, and takes over the
 * single proxy setting of older versions. At start, load() tries the file, then its backup, then
 * the older setting; if files exist but none can be read, or they should exist and are gone, the
 * book is marked broken. Later changes edit `data` under `mu` and end in saveLocked(), which
 * writes the whole book and clears the broken mark. Decoding is strict: one bad value refuses the
 * whole file, so a half-read book is never used. Methods ending in Locked expect the caller to
 * hold `mu`.
 */
#include "server/window/routes/proxybook.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::window {

namespace json = boost::json;

// Two entries lead to the same place when their hops are equal, whatever their ids;
// adoptLegacyLocked uses this to avoid adding a duplicate.
egress::Upstream proxyRec::hop() const {
  egress::Upstream u;
  u.Scheme = scheme, u.Host = host, u.Port = port, u.User = user, u.Pass = pass, u.Node = node;
  return u;
}

namespace {

// The modes a platform or account rule may have. "off" is not among them, and an empty mode fails
// too; the default rule is checked separately in check().
bool ruleModeOK(const std::string& mode) { return mode == "inherit" || mode == "direct" || mode == "proxy"; }

// ---- encoding ----

void emit(base::JsonWriter& w, const json::value& v) {
  // Replays a parsed value through the writer, so that nested JSON gets the same indentation as
  // the rest of the file. Members keep the order they were parsed in.
  switch (v.kind()) {
    case json::kind::object:
      w.begin_object();
      for (const auto& kv : v.get_object()) {
        w.key(kv.key());
        emit(w, kv.value());
      }
      w.end_object();
      break;
    case json::kind::array:
      w.begin_array();
      for (const auto& e : v.get_array()) emit(w, e);
      w.end_array();
      break;
    case json::kind::string: w.string(v.get_string()); break;
    case json::kind::int64: w.int64(v.get_int64()); break;
    case json::kind::uint64: w.uint64(v.get_uint64()); break;
    case json::kind::double_: w.number(v.get_double()); break;
    case json::kind::bool_: w.boolean(v.get_bool()); break;
    case json::kind::null: w.null(); break;
  }
}

void emitRule(base::JsonWriter& w, const routeRec& r) {
  w.begin_object();
  w.field("mode", r.mode);
  // Left out when empty; readRule then gives back the same empty id.
  if (!r.proxyId.empty()) w.field("proxyId", r.proxyId);
  w.end_object();
}

// ---- decoding ----

struct decodeError {
  // Thrown by the read helpers below and caught in decodeProxyData, which turns it into an
  // ordinary error result.
  std::string what;
};

const json::object& objectOf(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw decodeError{fmt::format("{}: not an object", what)};
  return v.get_object();
}

// A member of a wanted kind; a missing or null member leaves `out` as it was.
void readString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return;
  if (!it->value().is_string()) throw decodeError{fmt::format("{}: not a string", key)};
  out = std::string(it->value().get_string());
}

void readInt(const json::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return;
  const json::value& v = it->value();
  // Whole numbers may arrive as any of three JSON kinds. The limit of 9.2e18 lies just under
  // INT64_MAX (about 9.22e18), so the cast from double cannot overflow; 1000.0 is accepted, 1.5 is
  // not.
  if (v.is_int64()) out = v.get_int64();
  else if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v.get_uint64());
  else if (v.is_double() && std::abs(v.get_double()) < 9.2e18 && v.get_double() == std::trunc(v.get_double()))
    out = int64_t(v.get_double());  // 1e3 and the like; a value beyond int64 is no number of ours
  else throw decodeError{fmt::format("{}: not a whole number", key)};
}

routeRec readRule(const json::value& v, std::string_view what) {
  routeRec r;
  // A null rule has an empty mode. For the default that becomes "off" later; for a platform or
  // account check() then refuses the file.
  if (v.is_null()) return r;
  const auto& o = objectOf(v, what);
  readString(o, "mode", r.mode);
  readString(o, "proxyId", r.proxyId);
  return r;
}

void readRules(const json::object& o, std::string_view key, std::map<std::string, routeRec>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return;
  for (const auto& kv : objectOf(it->value(), key)) out[std::string(kv.key())] = readRule(kv.value(), key);
}

void readFlags(const json::object& o, std::string_view key, std::map<std::string, bool>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return;
  for (const auto& kv : objectOf(it->value(), key)) {
    // A null flag is treated as absent, not as false: the key does not enter the map.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_bool()) throw decodeError{fmt::format("{}: not a boolean", key)};
    out[std::string(kv.key())] = kv.value().get_bool();
  }
}

proxyRec readEntry(const json::value& v) {
  const auto& o = objectOf(v, "proxies");
  proxyRec p;
  readString(o, "id", p.id);
  readString(o, "name", p.name);
  readString(o, "scheme", p.scheme);
  readString(o, "host", p.host);
  int64_t port = 0;
  readInt(o, "port", port);
  // This bound only keeps the cast to int exact; it does not judge whether the number is a usable
  // port.
  if (port < INT32_MIN || port > INT32_MAX) throw decodeError{"port: out of range"};
  p.port = int(port);
  readString(o, "user", p.user);
  readString(o, "pass", p.pass);
  if (auto it = o.find("node"); it != o.end() && !it->value().is_null()) {
    // Called only for its throw when the value is not an object.
    objectOf(it->value(), "node");
    // The node parser takes text, so the already parsed value is written out again for it. Its
    // failure refuses the whole file, like that of any other member.
    auto n = egress::parse_node_json(json::serialize(it->value()));
    if (!n) throw decodeError{"node: " + n.error().message()};
    p.node = *n;
  }
  return p;
}

std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // Gives 15 characters, eight for the day, a dash and six for the time, which fit the buffer with
  // room to spare.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool trimmedEmpty(std::string_view s) { return base::trim_space(s).empty(); }

}  // namespace

// ---- the record ----

base::Status proxyData::check() const {
  // decodeProxyData starts from version 0, so a file without a version fails here.
  if (version != 1) return base::Fail(ErrUnknownFormat, ErrUnknownFormat.name);
  if (def.mode != "off" && def.mode != "proxy") return base::Fail(ErrUnknownFormat, ErrUnknownFormat.name);
  // Only modes are checked, not whether a proxyId names an entry. load() itself can store the id
  // "lost", which has none, and such a file must decode again.
  for (const auto* rules : {&platforms, &accounts})
    for (const auto& [k, r] : *rules)
      if (!ruleModeOK(r.mode)) return base::Fail(ErrUnknownFormat, ErrUnknownFormat.name);
  return {};
}

// The pointer goes into `proxies`: adding or removing entries can invalidate it, so copy what is
// needed before changing the list.
const proxyRec* proxyData::find(std::string_view id) const {
  for (const auto& p : proxies)
    if (p.id == id) return &p;
  return nullptr;
}

std::string encodeProxyData(const proxyData& d) {
  std::string out;
  base::JsonWriter w(out, "  ");
  w.begin_object();
  w.field("version", d.version);
  // Empty lists, maps and strings are left out throughout; the decoder reads a missing member as
  // its empty default, so nothing is lost on the way back.
  if (!d.proxies.empty()) {
    w.key("proxies");
    w.begin_array();
    for (const auto& p : d.proxies) {
      w.begin_object();
      w.field("id", p.id);
      if (!p.name.empty()) w.field("name", p.name);
      w.field("scheme", p.scheme);
      w.field("host", p.host);
      w.field("port", int64_t(p.port));
      if (!p.user.empty()) w.field("user", p.user);
      if (!p.pass.empty()) w.field("pass", p.pass);
      if (!(p.node == egress::Node{})) {
        w.key("node");
        // The node travels as its own JSON text, parsed here and re-emitted, so its form stays the
        // business of the egress code.
        emit(w, json::parse(egress::node_json(p.node)));
      }
      w.end_object();
    }
    w.end_array();
  }
  w.key("default");
  emitRule(w, d.def);
  for (const auto& [key, rules] : {std::pair{"platforms", &d.platforms}, std::pair{"accounts", &d.accounts}}) {
    if (rules->empty()) continue;
    w.key(key);
    w.begin_object();
    for (const auto& [k, r] : *rules) {  // std::map: sorted
      w.key(k);
      emitRule(w, r);
    }
    w.end_object();
  }
  for (const auto& [key, flags] : {std::pair{"strict", &d.strict}, std::pair{"preset", &d.preset}}) {
    if (flags->empty()) continue;
    w.key(key);
    w.begin_object();
    for (const auto& [k, v] : *flags) w.field(k, v);
    w.end_object();
  }
  // Also optional: a missing `rev` is read back as 0.
  if (!d.legacy.empty()) w.field("legacy", d.legacy);
  if (d.rev != 0) w.field("rev", d.rev);
  if (!d.seen.empty()) w.field("seen", d.seen);
  w.end_object();
  out += '\n';
  return out;
}

base::Result<proxyData> decodeProxyData(std::string_view text) {
  json::parse_options opt;
  // Set against deeply nested input, which would otherwise cost parser depth; going past it is a
  // normal decode error.
  opt.max_depth = kProxyFileDepth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return base::Failf("decode: {}", ec.message());
  proxyData d;
  // The struct starts at version 1, which would make a file without a version look valid; 0 makes
  // check() refuse it.
  d.version = 0;
  d.def.mode.clear();
  try {
    const auto& o = objectOf(v, "proxies.json");
    readInt(o, "version", d.version);
    if (auto it = o.find("proxies"); it != o.end() && !it->value().is_null()) {
      if (!it->value().is_array()) throw decodeError{"proxies: not an array"};
      for (const auto& e : it->value().get_array()) d.proxies.push_back(readEntry(e));
    }
    if (auto it = o.find("default"); it != o.end()) d.def = readRule(it->value(), "default");
    readRules(o, "platforms", d.platforms);
    readRules(o, "accounts", d.accounts);
    readFlags(o, "strict", d.strict);
    readFlags(o, "preset", d.preset);
    readString(o, "legacy", d.legacy);
    readInt(o, "rev", d.rev);
    readString(o, "seen", d.seen);
  } catch (const decodeError& e) {
    return base::Failf("decode: {}", e.what);
  }
  // Covers a missing or null default as well as a default object without a mode.
  if (d.def.mode.empty()) d.def.mode = "off";
  ZVT_TRY(d.check());
  return d;
}

base::Result<proxyData> readProxyFile(const std::string& path) {
  auto text = base::read_placed(path, kProxyFileMax, base::Links::Refuse);
  if (!text) return base::Fail(text.error());
  // The file's mode is changed only once its content has decoded. The narrow mode matters because
  // entries may contain proxy passwords.
  auto d = decodeProxyData(*text);
  if (!d) return d;
  ::chmod(path.c_str(), 0600);
  return d;
}

// ---- the older versions' setting ----

std::string legacyProxySetting::seen() const {
  std::string text = std::string(on ? "true" : "false") + "\n" + url;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Uses the first 8 of the 32 digest bytes, two hex digits each. This is enough to notice a
  // change; nothing relies on it as a secret.
  return fmt::format("{:02x}", fmt::join(digest, digest + 8, ""));
}

legacyProxySetting legacySettingOf(const std::string& configPath, bool parsed, const appConfig& cfg,
                                   std::optional<std::string_view> raw) {
  legacyProxySetting s;
  // A decoded config is copied as it is. The rest of the function deals with text that could not
  // be decoded and looks for two facts in it.
  if (parsed) {
    s.url = cfg.proxyUrl, s.on = cfg.proxyEnabled, s.revision = cfg.proxyRev;
    return s;
  }
  std::string text;
  if (raw) {
    text = std::string(*raw);
  } else {
    if (configPath.empty()) return s;
    auto r = base::read_placed(configPath, base::kStateFileMax);
    // An unreadable config counts as one without a proxy, as does an empty path.
    if (!r) return s;
    text = std::move(*r);
  }
  // These search the raw text because there is no JSON tree to ask. Whitespace around the colon is
  // allowed.
  static const RE2 enabled(R"re("proxyEnabled"\s*:\s*true)re");
  static const RE2 revised(R"re("proxyRev"\s*:\s*[1-9])re");
  s.on = RE2::PartialMatch(text, enabled);
  // Callers only ask whether the revision is zero, so 1 stands for any other: "proxyRev": 27 gives
  // 1, "proxyRev": 0 gives 0.
  s.revision = RE2::PartialMatch(text, revised) ? 1 : 0;
  // The URL is not recovered from the text, so this flag tells load() that a proxy was on although
  // `url` is empty.
  s.unparsed = s.on;
  return s;
}

// ---- small helpers ----

std::string proxiesPath(const std::string& configPath) {
  // An empty result makes a book without a file: load() reads nothing and saveLocked() succeeds
  // without writing.
  if (configPath.empty()) return "";
  return base::path_join(base::dir_name(configPath), "proxies.json");
}

std::string normalizeProxyURL(std::string_view text) {
  std::string t(base::trim_space(text));
  if (t.empty()) return t;
  if (t.find("://") == std::string::npos) return "http://" + t;
  return t;
}

std::optional<proxyRec> proxyFromURL(std::string_view text) {
  std::string t = normalizeProxyURL(text);
  if (t.empty()) return std::nullopt;
  if (auto u = boost::urls::parse_uri(t); u && u->has_authority() && !u->host().empty() && !u->has_port()) {
    const std::string scheme = base::ascii_lower(std::string(u->scheme()));
    int port = scheme == "http" ? 80 : scheme == "https" ? 443 : (scheme == "socks5" || scheme == "socks5h") ? 1080 : 0;
    if (port != 0) {
      boost::urls::url copy(*u);
      copy.set_port_number(static_cast<uint16_t>(port));  // an IPv6 host keeps its brackets
      t = std::string(copy.buffer());
    }
  }
  auto [up, st] = egress::Parse(t);
  if (!st) return std::nullopt;
  proxyRec p;
  // Every call makes a new id, even for the same address, so compare hops rather than ids to find
  // an entry that already exists.
  p.id = newProxyID();
  p.scheme = up.Scheme, p.host = up.Host, p.port = up.Port, p.user = up.User, p.pass = up.Pass;
  return p;
}

std::string newProxyID() { return "p" + base::random_hex(6); }

base::Status writeFileMode(const std::string& path, std::string_view text, mode_t mode) {
  return base::write_file_via(path, path + ".tmp", text, mode);
}

base::Status moveFile0600(const std::string& source, const std::string& target) {
  auto text = base::read_placed(source, base::kStateFileMax, base::Links::Refuse);
  ::unlink(source.c_str());
  if (!text) return base::Fail(text.error());
  return writeFileMode(target, *text, 0600);
}

// ---- the book ----

proxyBook& proxyBookOf(const Manager& m) { return m.slot<proxyBook>(); }

std::string proxyBook::stateDirLocked() const { return path.empty() ? "" : base::dir_name(path); }

void proxyBook::load(const std::string& file, const legacyProxySetting& legacy) {
  base::MutexLock l(mu);
  // Set first, because stateDirLocked() and saveLocked() work from it.
  path = file;
  relays.clear();
  tests.clear();
  data = proxyData{};
  if (!path.empty()) {
    // Environment files hold relay tokens of an earlier run; routes write them again.
    const std::string envDir = base::path_join(stateDirLocked(), "net-env");
    if (DIR* d = ::opendir(envDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Takes names such as "a.sh" but not a bare ".sh" or hidden files. Each file is removed
        // relative to the opened directory.
        if (name.size() > 3 && name.substr(name.size() - 3) == ".sh" && name[0] != '.')
          ::unlinkat(::dirfd(d), e->d_name, 0);
      }
      ::closedir(d);
    }
    auto main = readProxyFile(path);
    if (main) {
      data = std::move(*main);
      adoptLegacyLocked(legacy);
      return;
    }
    // The backup is read only when the main file fails, whether it is missing, unreadable or
    // refused by check().
    auto bak = readProxyFile(path + ".bak");
    if (bak) {
      base::logf("proxies.json cannot be read ({}) - using the backup copy", main.error().message());
      data = std::move(*bak);
      adoptLegacyLocked(legacy);
      return;
    }
    // At least one of the two files is there but cannot be used. Starting an empty book would
    // silently drop the user's routes, so the book is marked broken instead and setLegacyLocked
    // refuses changes.
    if (!main.error().is(base::ErrNotExist) || !bak.error().is(base::ErrNotExist)) {
      broken = true;
      base::logf(
          "proxies.json cannot be read ({}) and neither can its backup copy ({}) - AI processes are held until the "
          "proxy settings are reset",
          main.error().message(), bak.error().message());
      return;
    }
    // Both files are missing, which alone would look like a first start. A revision above zero
    // says the book was written before, so this is a loss and not a new installation.
    if (legacy.revision > 0) {
      broken = true;
      base::logf(
          "proxies.json and its backup copy are both gone although config.json says they were written before - AI "
          "processes are held until the proxy settings are reset");
      return;
    }
  }
  // First start of the book: the older versions' setting is taken over.
  data.seen = legacy.seen();
  // The entry is stored even when the old switch was off; only the default route depends on the
  // switch.
  if (auto p = proxyFromURL(legacy.url)) {
    data.proxies = {*p};
    data.legacy = p->id;
    if (legacy.on) data.def = {"proxy", p->id};
  } else if (legacy.on && (legacy.unparsed || !trimmedEmpty(legacy.url))) {
    base::logf("the proxy saved by an older version cannot be used here - AI processes are held until it is set again");
    // No entry has this id, as new ids begin with "p". The mode stays "proxy", so the unusable
    // setting is not mistaken for having no proxy.
    data.def = {"proxy", "lost"};
  } else {
    // Nothing to take over: no file is written, and the next start comes through here again.
    data.seen.clear();
    return;
  }
  (void)saveLocked();
}

void proxyBook::adoptLegacyLocked(const legacyProxySetting& legacy) {
  // A nonzero revision means the config was not last written by an older version's setting alone,
  // so there is nothing to adopt and the old fingerprint is forgotten.
  if (legacy.revision != 0) {
    data.seen.clear();
    return;
  }
  // This also returns for an undecoded config, whose URL is empty: a book that could be read is
  // kept as it is.
  if (!legacy.on || trimmedEmpty(legacy.url)) return;
  const std::string fp = legacy.seen();
  // This setting was already taken into account at an earlier start. Without the test, each start
  // would undo a default route chosen since then.
  if (fp == data.seen) return;
  data.seen = fp;
  // The book already says the same, so only the fingerprint in memory moves on and nothing is
  // saved.
  if (auto [url, isProxy] = legacyURLLocked(); isProxy && url == legacy.url) return;
  base::logf("an older version turned a proxy on in the meantime - using it as the default route");
  std::string id = "lost";
  if (auto p = proxyFromURL(legacy.url)) {
    // An existing entry with the same hop is preferred, which keeps its id, its name and the rules
    // that use it.
    const proxyRec* chosen = &*p;
    for (const auto& e : data.proxies)
      if (e.hop() == p->hop()) chosen = &e;
    // The id is copied before push_back, which may move the list that `chosen` points into.
    id = chosen->id;
    if (!data.find(id)) data.proxies.push_back(*p);
    data.legacy = id;
  }
  data.def = {"proxy", id};
  (void)saveLocked();
}

std::pair<std::string, bool> proxyBook::legacyURLLocked() const {
  // `legacy` comes first and the default's entry is only the fallback. The returned flag speaks of
  // the default route's mode, not of which entry supplied the URL.
  std::string id = data.legacy;
  if (id.empty() && data.def.mode == "proxy") id = data.def.proxyId;
  const proxyRec* p = data.find(id);
  if (!p) return {"", false};
  return {p->hop().URL(), data.def.mode == "proxy"};
}

base::Status proxyBook::saveLocked() {
  // Counted up on every call, also when the book has no file or the write below fails.
  executor::RouteEpoch.fetch_add(1);
  if (path.empty()) return {};
  const std::string bytes = encodeProxyData(data);
  ZVT_TRY_WRAP(base::make_dirs(stateDirLocked(), 0755), "proxies.json");
  // The new file goes in place first and the backup is replaced after it, never removed
  // before: whichever step fails, one good copy stays.
  const std::string tmp = path + ".tmp";
  ZVT_TRY_WRAP(base::write_file_via(path, tmp, bytes, 0600, kProxyFileMax), "proxies.json");
  // The main file is in place, so the book is usable again even if the backup write below fails.
  // Both writes share one temporary name, which works because they run one after the other under
  // `mu`.
  broken = false;
  (void)base::write_file_via(path + ".bak", tmp, bytes, 0600, kProxyFileMax);
  return {};
}

base::Status proxyBook::resetLocked() {
  // A readable book is never reset, so a stray request cannot wipe working settings.
  if (!broken) return base::Fail(ErrUnknownScope, ErrUnknownScope.name);
  // The copy is made when the file can be read as bytes; a missing file does not stop the reset.
  if (!path.empty())
    if (auto old = base::read_placed(path, kProxyFileMax, base::Links::Refuse))
      (void)writeFileMode(path + ".bad-" + localStamp(), *old, 0600);
  proxyData kept = std::move(data);
  data = proxyData{};
  // saveLocked() clears `broken` only after a successful write, so on failure the old data returns
  // and the book stays broken.
  if (auto st = saveLocked(); !st) {
    data = std::move(kept);
    return base::Fail(ErrCannotSave, ErrCannotSave.name);
  }
  return {};
}

bool proxyBook::unusedLocked() const {
  // A broken book never counts as unused: its data is empty because it could not be read, not
  // because nothing was set.
  return !broken && data.proxies.empty() && data.accounts.empty() && data.platforms.empty() &&
         data.def.mode != "proxy";
}

bool proxyBook::usesNodesLocked() const {
  // The legacy entry counts even while the default is off, since the older clients' switch can
  // route through it again. Ids without an entry are skipped below.
  std::vector<std::string> ids = {data.def.proxyId, data.legacy};
  for (const auto* rules : {&data.platforms, &data.accounts})
    for (const auto& [k, r] : *rules)
      if (r.mode == "proxy") ids.push_back(r.proxyId);
  for (const auto& id : ids)
    if (const proxyRec* p = data.find(id); p && p->isNode()) return true;
  return false;
}

std::string proxyBook::platformOf(std::string_view account) const {
  // Takes a snapshot of the table; a setKinds() running meanwhile leaves this copy alive and
  // unchanged.
  auto kinds = std::atomic_load(&kinds_);
  if (kinds) {
    auto it = kinds->find(std::string(account));
    if (it != kinds->end() && !it->second.empty()) return it->second;
  }
  if (account.empty()) return "claude";
  size_t end = account.size();
  size_t i = end;
  while (i > 0 && account[i - 1] >= '0' && account[i - 1] <= '9') --i;
  // For "claude-12" the scan stops at 7, just after the dash, and the result is "claude".
  // "claude2" has no dash before its digits and "12" has nothing before them, so both are returned
  // whole.
  if (i < end && i > 0 && account[i - 1] == '-') return std::string(account.substr(0, i - 1));
  return std::string(account);
}

void proxyBook::setKinds(std::map<std::string, std::string> kinds) {
  // The new table is complete before it is published, so a reader sees the old one or the new one,
  // never a mixture.
  std::atomic_store(&kinds_, std::shared_ptr<const std::map<std::string, std::string>>(
                                 std::make_shared<std::map<std::string, std::string>>(std::move(kinds))));
}

}  // namespace zvt::window
