// The files a proxy route names: an account's shell environment file (for the shell
// commands a claude engine runs for its tools) and ambient.json (the proxy variables the
// server itself was started with).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <re2/re2.h>

#include "base/file.hpp"
#include "base/json.hpp"
#include "server/window/routes/resolve.hpp"

namespace zvt::window {

namespace {

// Inside single quotes the shell expands nothing. A quote in the value closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string envDirOf(const std::string& stateDir) { return base::path_join(stateDir, "net-env"); }

}  // namespace

// The account becomes a file name, so it may hold no slash, not start with a dot and have at most
// 64 characters. An empty result means no file: the book has no path, the name does not fit, or
// the platform is neither claude nor a provider.
std::string proxyBook::envFilePathLocked(const std::string& account) const {
  if (path.empty()) return "";
  static const RE2 ok(R"([a-zA-Z0-9_-][a-zA-Z0-9._-]{0,63})");
  if (!RE2::FullMatch(account, ok)) return "";
  const std::string platform = platformOf(account);
  if (platform != "claude" && !platform.starts_with("provider-")) return "";
  return base::path_join(envDirOf(stateDirLocked()), account + ".sh");
}

std::string proxyBook::envFileLocked(const std::string& account, const std::string& relayURL) {
  const std::string file = envFilePathLocked(account);
  if (file.empty()) return "";
  const std::string text = routes::envFileText(relayURL);
  // A file that already holds this text is left alone. Otherwise a path is returned only after a
  // successful write, and the empty string on failure.
  if (auto old = base::read_placed(file, base::kStateFileMax, base::Links::Refuse); old && *old == text) return file;
  const std::string dir = envDirOf(stateDirLocked());
  // The chmod after this also covers a directory that existed before with wider permissions.
  if (!base::make_dirs(dir, 0700)) return "";
  ::chmod(dir.c_str(), 0700);
  if (!writeFileMode(file, text, 0600)) return "";
  return file;
}

std::string proxyBook::ambientLocked() {
  if (ambientDone || path.empty()) return ambient;
  // Set before the work, so the variables are looked at once per book and a failed write is not
  // tried again.
  ambientDone = true;
  const std::string dir = envDirOf(stateDirLocked());
  const std::string file = base::path_join(dir, "ambient.json");
  auto vars = executor::AmbientProxyVars();
  // Without variables, a file left by an earlier start is removed, so it cannot bring back proxies
  // that no longer apply.
  if (vars.empty()) {
    ::unlink(file.c_str());
    ambient.clear();
    return ambient;
  }
  std::string text;
  base::JsonWriter w(text);
  w.begin_object();
  for (const auto& [k, v] : vars) w.field(k, v);  // std::map: sorted
  w.end_object();
  // The comma expression ignores what chmod returns; only the directory and the write decide
  // whether ambient gets the path.
  if (base::make_dirs(dir, 0700) && (::chmod(dir.c_str(), 0700), true) && writeFileMode(file, text, 0600))
    ambient = file;
  return ambient;
}

namespace routes {

// Goes by the parent directory's name alone: "/x/net-env/a.sh" counts as one of ours.
bool OwnEnvFile(std::string_view path) { return base::base_name(base::dir_name(path)) == "net-env"; }

// The user's own file is sourced first, so the exports after it win for the proxy variables. A
// file from net-env is left out, since otherwise an environment file could end up sourcing itself.
std::string envFileText(const std::string& relayURL) {
  std::string out;
  if (const char* user = std::getenv("CLAUDE_ENV_FILE"); user && *user && !OwnEnvFile(user)) {
    const std::string q = shellQuote(user);
    out += "[ -r " + q + " ] && . " + q + "\n";
  }
  executor::NetRoute r;
  r.Mode = "proxy";
  r.ProxyURL = relayURL;
  const base::Environ env = r.environ();
  for (const auto& [name, value] : env.entries()) {
    bool proxyVar = false;
    // The route's environment may hold other entries; only names in kProxyVars are written out.
    for (auto v : executor::kProxyVars) proxyVar = proxyVar || v == name;
    if (proxyVar) out += "export " + name + "=" + shellQuote(value) + "\n";
  }
  return out;
}

}  // namespace routes

}  // namespace zvt::window
