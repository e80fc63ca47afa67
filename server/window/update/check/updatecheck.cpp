#include "server/window/update/check/updatecheck.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

#ifndef ZVT_VERSION_SERVICE
#define ZVT_VERSION_SERVICE ""
#endif

namespace zvt::window {

namespace {

namespace json = boost::json;

constexpr auto kFetchDeadline = std::chrono::seconds(8);
// The version service's endpoint below the service base, a build setting (empty: none).
constexpr std::string_view kVersionPath = "/api/app/version?platform=server";

struct Record {
  std::mutex mu;  // versionLock
  VersionRecord r;
};
Record& rec() {
  static Record r;
  return r;
}
std::string& current() {
  static std::string v;
  return v;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::trim_space(v)) : std::string();
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string builtinVersionURL() { return std::string(ZVT_VERSION_SERVICE) + std::string(kVersionPath); }

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  auto* a = static_cast<std::pair<std::string*, size_t>*>(ud);
  if (a->first->size() + sz * n > a->second) return 0;  // over the cap: abort
  a->first->append(p, sz * n);
  return sz * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ud)->done() ? 1 : 0;
}

std::string versionField(std::string_view body, bool service, bool& ok) {
  ok = false;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto& o = v.as_object();
  if (!service) {
    ok = true;
    auto* ver = o.if_contains("version");
    return ver && ver->is_string() ? std::string(base::trim_space(std::string_view(ver->as_string()))) : "";
  }
  auto* okv = o.if_contains("ok");
  if (!okv || !okv->is_bool() || !okv->as_bool()) return "";
  ok = true;
  auto* latest = o.if_contains("latest");
  if (!latest || !latest->is_object()) return "";
  auto* ver = latest->as_object().if_contains("version");
  return ver && ver->is_string() ? std::string(base::trim_space(std::string_view(ver->as_string()))) : "";
}

}  // namespace

Semver parseSemver(std::string_view s) {
  Semver v;
  s = base::trim_space(s);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    core = s.substr(0, dash);
  }
  auto parts = base::split(core, '.');
  if (parts.empty() || parts.size() > 3) return Semver{};
  int64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i)
    if (!parseInt(parts[i], *fields[i])) return Semver{};
  v.ok = true;
  return v;
}

PreSplit splitPre(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  PreSplit p;
  int64_t n = 0;
  if (i < s.size() && parseInt(s.substr(i), n)) return PreSplit{std::string(s.substr(0, i)), n, true};
  p.prefix = std::string(s);
  return p;
}

bool preLess(std::string_view a, std::string_view b) {
  if (a == b || a.empty()) return false;
  if (b.empty()) return true;
  PreSplit x = splitPre(a), y = splitPre(b);
  if (x.has && y.has && x.prefix == y.prefix) return x.num < y.num;
  return a < b;
}

bool semverLess(std::string_view a, std::string_view b) {
  Semver x = parseSemver(a), y = parseSemver(b);
  if (!x.ok || !y.ok) return false;
  if (x.major != y.major) return x.major < y.major;
  if (x.minor != y.minor) return x.minor < y.minor;
  if (x.patch != y.patch) return x.patch < y.patch;
  return preLess(x.pre, y.pre);
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s == "0") return std::chrono::nanoseconds(0);
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view num = s.substr(start, i - start);
    if (num.empty() || num == "." || num.find('.') != num.rfind('.')) return std::nullopt;
    size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    double mult = 0;
    for (auto& [u, m] : units)
      if (u == unit) mult = m;
    if (mult == 0) return std::nullopt;
    total += std::strtold(std::string(num).c_str(), nullptr) * mult;
    if (total > 9.2e18L) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::chrono::nanoseconds updateCheckInterval() {
  auto d = parseGoDuration(env("ZVT_VERSION_CHECK_EVERY"));
  if (!d || *d < std::chrono::seconds(10)) return std::chrono::hours(1);
  return *d;
}

void setCurrentVersion(std::string v) { current() = std::string(base::trim_space(v)); }
const std::string& currentVersion() { return current(); }

void SetUpdateChannel(std::string_view channel) {
  std::lock_guard l(rec().mu);
  rec().r.npmChannel = channel == "npm";
}

std::string versionAPIRequestURL(std::string_view cur) {
  std::string raw = env("ZVT_VERSION_API");
  if (raw.empty()) raw = builtinVersionURL();
  auto parsed = boost::urls::parse_absolute_uri(raw);
  if (!parsed) {
    boost::urls::url u;
    u.params().append({"version", std::string(cur)});
    return builtinVersionURL() + "&" + std::string(u.encoded_query());
  }
  boost::urls::url u(*parsed);
  std::map<std::string, std::vector<std::string>> q;
  for (auto p : u.params()) q[p.key].push_back(p.has_value ? std::string(p.value) : "");
  if (q["platform"].empty() || q["platform"][0].empty()) q["platform"] = {"server"};
  q["version"] = {std::string(cur)};
  u.remove_query();
  auto params = u.params();
  for (auto& [k, vs] : q)
    for (auto& v : vs) params.append({k, v});
  return std::string(u.buffer());
}

std::string npmRegistry() {
  std::string r = env("npm_config_registry");
  if (r.empty()) {
    if (auto npm = base::look_path("npm")) {
      base::ProcessSpec p;
      p.argv = {*npm, "config", "get", "registry"};
      p.in = base::Stdio::Null;
      auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(8));
      auto out = base::run_process(ctx, p);
      cancel();
      if (out && out->status.ok()) r = std::string(base::trim_space(out->out));
    }
  }
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

bool urlAllowed(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string scheme = base::ascii_lower(u->scheme());
  if (scheme == "https") return !u->host().empty();
  if (scheme != "http") return false;
  std::string host = base::ascii_lower(u->host_address());
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return u->host_type() == boost::urls::host_type::ipv4 && host.starts_with("127.");
}

base::Result<HttpAnswer> httpGet(const base::Context& ctx, const std::string& url, std::chrono::milliseconds deadline,
                                 size_t max_bytes) {
  if (!urlAllowed(url)) return base::Fail(base::Error("refusing an address that is neither https nor loopback"));
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail(base::Error("http client unavailable"));
  HttpAnswer a;
  std::pair<std::string*, size_t> sink{&a.body, max_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(deadline.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Fail(base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  return a;
}

ServiceAnswer fetchFromVersionAPI(const base::Context& ctx) {
  auto a = httpGet(ctx, versionAPIRequestURL(currentVersion()), kFetchDeadline);
  if (!a || a->status != 200) return {};
  ServiceAnswer s;
  s.version = versionField(a->body, true, s.ok);
  return s;
}

std::string fetchLatestVersion(const base::Context& ctx) {
  std::string reg = npmRegistry();
  if (reg.empty()) return "";
  auto a = httpGet(ctx, reg + "/" + std::string(kNpmPackage) + "/latest", kFetchDeadline);
  if (!a || a->status != 200) return "";
  bool ok = false;
  return versionField(a->body, false, ok);
}

bool refreshVersions(const base::Context& ctx) {
  ServiceAnswer s = fetchFromVersionAPI(ctx);
  bool npm_channel;
  {
    std::lock_guard l(rec().mu);
    npm_channel = rec().r.npmChannel;
  }
  std::string npm;
  if (npm_channel || !s.ok) npm = fetchLatestVersion(ctx);
  std::lock_guard l(rec().mu);
  VersionRecord& r = rec().r;
  if (s.ok) {
    r.serviceAnswered = true;
    r.serviceVersion = s.version;
    r.shownLatest = s.version;
  } else if (!npm.empty()) {
    r.shownLatest = npm;
  }
  if (!npm.empty()) r.npmVersion = npm;
  return s.ok;
}

void StartUpdateWatch(const base::Context& ctx) {
  if (currentVersion().empty()) return;
  std::thread([ctx] {
    while (!ctx.done()) {
      (void)refreshVersions(ctx);
      if (!ctx.sleep_for(updateCheckInterval())) return;
    }
  }).detach();
}

UpdateInfo ServerUpdateInfo() {
  UpdateInfo u;
  u.current = currentVersion();
  {
    std::lock_guard l(rec().mu);
    u.latest = rec().r.shownLatest;
  }
  u.available = !u.current.empty() && !u.latest.empty() && semverLess(u.current, u.latest);
  return u;
}

VersionRecord versionRecord() {
  std::lock_guard l(rec().mu);
  return rec().r;
}

void resetVersionRecord() {
  std::lock_guard l(rec().mu);
  rec().r = VersionRecord{};
}

void setVersionRecordForTest(std::string serviceVersion, std::string npmVersion) {
  std::lock_guard l(rec().mu);
  rec().r.serviceAnswered = true;
  rec().r.serviceVersion = std::move(serviceVersion);
  rec().r.npmVersion = std::move(npmVersion);
}

}  // namespace zvt::window
