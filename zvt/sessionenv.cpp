#include "zvt/sessionenv.hpp"

#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <set>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "server/providers/sensitive.hpp"

namespace zvt::cli {

namespace {

const std::set<std::string> kSessionMarkers = {
    "CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_CHROME_MCP_ORG_DENIED", "CLAUDE_CODE_EVAL_INTERVIEW_SESSION", "CLAUDE_CODE_BRIDGE_SESSION_ID",
    "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
    "CLAUDE_PID", "CLAUDE_EFFORT", "AI_AGENT"};
const std::set<std::string> kRestricted = {"CLAUDE_CODE_SAFE_MODE", "CLAUDE_CODE_SIMPLE", "CLAUDE_CODE_RESTRICTED"};
const std::set<std::string> kSessionOnly = {
    "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_DISABLE_CLAUDE_MDS", "CLAUDE_CODE_COORDINATOR_MODE", "CLAUDE_CODE_PLUGIN_DIRS",
    "CLAUDE_ENV_FILE", "CLAUDE_PROJECT_DIR", "CLAUDE_PLUGIN_ROOT", "CLAUDE_PLUGIN_DATA", "CLAUDE_CODE_TMPDIR",
    "CLAUDE_TMPDIR", "TRACEPARENT", "TRACESTATE", "COREPACK_ENABLE_AUTO_PIN", "NODEFAULTCURRENTDIRECTORYINEXEPATH"};
const char* const kSessionPrefixes[] = {"CLAUDE_BG_", "CLAUDE_CODE_RESUME_", "CLAUDE_PLUGIN_OPTION_"};
const std::set<std::string> kRouteVars = {"ORVANE_RELAY", "ORVANE_STRICT", "ORVANE_AMBIENT", "ORVANE_PICKED"};
const std::set<std::string> kProxyVarsUpper = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                               "NODE_USE_ENV_PROXY"};

std::string getenv_str(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? v : "";
}

bool has_env(const std::string& name) { return ::getenv(name.c_str()) != nullptr; }

}  // namespace

bool isRelayProxyAddr(std::string_view v) {
  constexpr std::string_view kHead = "http://zvt:";
  if (v.substr(0, kHead.size()) != kHead) return false;
  v.remove_prefix(kHead.size());
  if (v.size() < 32) return false;
  for (size_t i = 0; i < 32; ++i) {
    char c = v[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  v.remove_prefix(32);
  constexpr std::string_view kHost = "@127.0.0.1:";
  if (v.substr(0, kHost.size()) != kHost) return false;
  v.remove_prefix(kHost.size());
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The bounds of the environment block the process was started with (env_start and env_end
// of /proc/self/stat, fields 50 and 51); {0, 0} when they cannot be read.
std::pair<uintptr_t, uintptr_t> startEnvBlock() {
  auto text = base::read_placed("/proc/self/stat", 4096);
  if (!text) return {0, 0};
  // The command name (field 2) may hold spaces and parentheses: count from after its last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::vector<std::string_view> fields;
  for (auto f : base::split(std::string_view(*text).substr(close + 1), ' '))
    if (!f.empty()) fields.push_back(f);
  constexpr size_t kStart = 50 - 3, kEnd = 51 - 3;  // fields[0] is field 3
  if (fields.size() <= kEnd) return {0, 0};
  uintptr_t lo = 0, hi = 0;
  auto num = [](std::string_view t, uintptr_t& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!num(fields[kStart], lo) || !num(fields[kEnd], hi) || lo == 0 || hi <= lo) return {0, 0};
  return {lo, hi};
}

}  // namespace

void eraseFromStartEnv(const std::vector<std::string>& names) {
  // unsetenv takes a variable out of the process's list only: the strings the process was
  // started with stay where the kernel put them, and /proc/<pid>/environ shows them for the
  // process's whole life. Their bytes are overwritten here.
  auto [lo, hi] = startEnvBlock();
  if (lo == 0) return;
  char* p = reinterpret_cast<char*>(lo);
  char* const end = reinterpret_cast<char*>(hi);
  while (p < end) {
    const size_t n = ::strnlen(p, static_cast<size_t>(end - p));
    const std::string_view entry(p, n);
    for (const auto& name : names) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        std::memset(p, 0, n);
        break;
      }
    }
    p += n + 1;
  }
}

std::vector<std::string> dropSecretEnv() {
  const std::vector<std::string> names = {"KG_PIN_SECRET", "KG_ROOM_TOKEN", "KG_TOKEN"};
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (::getenv(name.c_str()) == nullptr) continue;
    ::unsetenv(name.c_str());
    out.push_back(name);
  }
  // After the unsetting, so that no entry of the list points at the bytes cleared.
  eraseFromStartEnv(names);
  return out;
}

bool dropEmptyTMPDIR() {
  const char* v = ::getenv("TMPDIR");
  if (v == nullptr || !base::trim_space(v).empty()) return false;
  ::unsetenv("TMPDIR");
  return true;
}

std::vector<std::string> RestoreAmbient(const std::string& path) {
  std::vector<std::string> set;
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return set;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return set;
  for (const auto& kv : v.get_object()) {
    std::string name(kv.key());
    if (!kProxyVarsUpper.count(base::ascii_upper(name)) || !kv.value().is_string()) continue;
    std::string value(kv.value().get_string());
    if (has_env(name) || value.empty() || isRelayProxyAddr(value)) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
    set.push_back(name);
  }
  return set;
}

std::vector<std::string> scrubInheritedSessionEnv(const std::vector<std::string>& provider_names) {
  const base::Environ env = base::Environ::current();
  bool in_session = false;
  for (const auto& [k, v] : env.entries()) {
    if (kSessionMarkers.count(base::ascii_upper(k))) in_session = true;
  }
  const bool host_managed = has_env("CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST");

  std::set<std::string> relays;
  if (std::string r = getenv_str("ORVANE_RELAY"); !r.empty()) relays.insert(r);
  for (const auto& [k, v] : env.entries()) {
    if (isRelayProxyAddr(v)) relays.insert(v);
  }
  const std::string ambient = getenv_str("ORVANE_AMBIENT");

  std::vector<std::string> removed;

  // git -c entries that route through one of our relays.
  if (!relays.empty()) {
    const std::string count_s = getenv_str("GIT_CONFIG_COUNT");
    int count = 0;
    auto [p, ec] = std::from_chars(count_s.data(), count_s.data() + count_s.size(), count);
    if (ec == std::errc() && p == count_s.data() + count_s.size() && count >= 1 && count <= 1000) {
      std::vector<std::pair<std::string, std::string>> kept;
      bool dropped = false;
      for (int i = 0; i < count; ++i) {
        const std::string kn = "GIT_CONFIG_KEY_" + std::to_string(i), vn = "GIT_CONFIG_VALUE_" + std::to_string(i);
        std::string val = getenv_str(vn);
        if (relays.count(val)) {
          dropped = true;
          removed.push_back(kn);
          removed.push_back(vn);
        } else {
          kept.emplace_back(getenv_str(kn), val);
        }
      }
      if (dropped) {
        for (int i = 0; i < count; ++i) {
          const std::string kn = "GIT_CONFIG_KEY_" + std::to_string(i), vn = "GIT_CONFIG_VALUE_" + std::to_string(i);
          if (static_cast<size_t>(i) < kept.size()) {
            ::setenv(kn.c_str(), kept[static_cast<size_t>(i)].first.c_str(), 1);
            ::setenv(vn.c_str(), kept[static_cast<size_t>(i)].second.c_str(), 1);
          } else {
            ::unsetenv(kn.c_str());
            ::unsetenv(vn.c_str());
          }
        }
        if (kept.empty()) {
          ::unsetenv("GIT_CONFIG_COUNT");
          removed.push_back("GIT_CONFIG_COUNT");
        } else {
          ::setenv("GIT_CONFIG_COUNT", std::to_string(kept.size()).c_str(), 1);
        }
      }
    }
  }

  std::set<std::string> providers;
  for (const auto& n : provider_names) providers.insert(base::ascii_upper(n));

  for (const auto& [name, value] : env.entries()) {
    if (name.empty()) continue;
    const std::string n = base::ascii_upper(name);
    bool drop = false;
    if (kSessionMarkers.count(n) || kRestricted.count(n)) {
      drop = true;
    } else if (host_managed && (providers::ProviderSensitiveVar(n) || providers.count(n))) {
      drop = true;
    } else if (in_session && kSessionOnly.count(n)) {
      drop = true;
    } else if (in_session && n == "GIT_EDITOR" && value == "true") {
      drop = true;
    } else if (in_session && std::any_of(std::begin(kSessionPrefixes), std::end(kSessionPrefixes),
                                         [&](const char* p) { return n.rfind(p, 0) == 0; })) {
      drop = true;
    } else if (n == "CLAUDE_ENV_FILE" && base::base_name(base::dir_name(value)) == "net-env") {
      drop = true;
    } else if (kRouteVars.count(n)) {
      drop = true;
    } else if (!relays.empty() && ((kProxyVarsUpper.count(n) && relays.count(value)) || n == "NODE_USE_ENV_PROXY" ||
                                   (n == "NO_PROXY" && value == "localhost,127.0.0.1,::1"))) {
      drop = true;
    }
    if (drop) {
      ::unsetenv(name.c_str());
      removed.push_back(name);
    }
  }

  if (!ambient.empty()) RestoreAmbient(ambient);
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace zvt::cli
