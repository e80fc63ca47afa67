#include "zvt/service.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "zvt/config.hpp"
#include "zvt/lock.hpp"

namespace zvt::cli {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The state folder named by an argument list; when the flags do not parse, the default
// folder of the instance.
std::string stateDirOf(const std::vector<std::string>& args) {
  std::string sink;
  auto c = ParseConfig(args, &sink);
  if (c && !c->StatePath.empty()) return base::dir_name(c->StatePath);
  const std::string n = serviceInstance(args);
  return base::home_dir() + "/.kiln-gate" + (n.empty() ? "" : "-" + n);
}

// One word of an ExecStart line: always double-quoted, with systemd's specifier and
// variable signs doubled so that nothing in an argument is expanded.
std::string unitWord(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\t': out += "\\t"; break;
      default: out += ch;
    }
  }
  return out + "\"";
}

// A path after "append:" or "EnvironmentFile=": only specifiers are expanded there.
std::string unitPath(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '%') out += "%%";
    else out += ch;
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string serviceInstance(const std::vector<std::string>& args) {
  std::string n = InstanceOf(args);
  if (n.empty() || !validInstanceName(n)) return "";
  return n;
}

std::string serviceLabel(const std::vector<std::string>& args) {
  std::string n = serviceInstance(args);
  return n.empty() ? "com.zvt.server" : "com.zvt.server." + n;
}

std::string serviceUnit(const std::vector<std::string>& args) {
  std::string n = serviceInstance(args);
  return n.empty() ? "zvt.service" : "zvt-" + n + ".service";
}

std::string serviceLog(const std::vector<std::string>& args) { return base::path_join(stateDirOf(args), "zvt.log"); }

std::string serviceEnvPath(const std::vector<std::string>& args) {
  return base::path_join(stateDirOf(args), "service.env");
}

std::string launchdPlistPath(const std::string& label) {
  return base::home_dir() + "/Library/LaunchAgents/" + label + ".plist";
}

std::string systemdUserUnitPath(const std::string& unit, const std::string& home) {
  return (home.empty() ? base::home_dir() : home) + "/.config/systemd/user/" + unit;
}

std::string systemdRoot() { return env("ZVT_SYSTEMD_ROOT"); }

bool hasSystemd() { return exists(systemdRoot() + "/run/systemd/system") && base::look_path("systemctl").has_value(); }

base::Status runCmd(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec plan;
  plan.argv = {program};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  auto p = base::Process::start(plan);
  if (!p) return base::Fail(p.error());
  auto st = p->wait(base::Context::Background());
  if (!st) return base::Fail(st.error());
  if (st->signal != 0) return base::Failf("{}: signal: {}", program, st->signal);
  if (st->code != 0) return base::Failf("{}: exit status {}", program, st->code);
  return base::Ok();
}

base::Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args,
                                    int timeout_seconds) {
  base::ProcessSpec plan;
  plan.argv = {program};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(timeout_seconds));
  auto r = base::run_process(ctx, plan);
  if (!r) return base::Fail(r.error());
  if (!r->status.ok()) return base::Failf("{}: exit status {}", program, r->status.code);
  return std::move(r->out);
}

base::Status systemctlSys(const std::string& verb, const std::string& unit) {
  if (::geteuid() == 0) return runCmd("systemctl", {verb, unit});
  return runCmd("sudo", {"-n", "systemctl", verb, unit});
}

base::Status systemctlUser(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--user"};
  a.insert(a.end(), args.begin(), args.end());
  return runCmd("systemctl", a);
}

std::string realHome() {
  const std::string user = env("SUDO_USER");
  // Only root acting for a sudo caller looks elsewhere; anyone can set the variable.
  if (::geteuid() == 0 && !user.empty() && user != "root") {
    if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  }
  return base::home_dir();
}

namespace {

// The variable of a secret flag ("-pin-secret", "--room-token=x", ...), or null; `eq` is
// where the value starts after "=", or npos when the value is the next argument.
const char* secretFlagVar(std::string_view a, size_t* eq) {
  static const std::pair<const char*, const char*> kSecret[] = {
      {"pin-secret", "KG_PIN_SECRET"}, {"room-token", "KG_ROOM_TOKEN"}, {"token", "KG_TOKEN"}};
  std::string_view name = a;
  if (name.rfind("--", 0) == 0) name.remove_prefix(2);
  else if (name.rfind('-', 0) == 0) name.remove_prefix(1);
  else return nullptr;
  const size_t e = name.find('=');
  const std::string_view flag = name.substr(0, e);
  for (const auto& [f, v] : kSecret) {
    if (flag == f) {
      *eq = e == std::string_view::npos ? e : a.size() - name.size() + e + 1;
      return v;
    }
  }
  return nullptr;
}

}  // namespace

SplitArgs splitSecretArgs(const std::vector<std::string>& args) {
  SplitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.args.insert(out.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    size_t eq = 0;
    const char* var = secretFlagVar(a, &eq);
    if (var == nullptr) {
      out.args.push_back(a);
    } else if (eq != std::string::npos) {
      out.secrets.emplace_back(var, a.substr(eq));
    } else if (i + 1 < args.size()) {
      out.secrets.emplace_back(var, args[++i]);
    } else {
      out.args.push_back(a);  // a flag without its value: the parser reports it
    }
  }
  return out;
}

std::vector<std::string> maskSecretArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    size_t eq = 0;
    if (args[i] == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (secretFlagVar(args[i], &eq) == nullptr) {
      out.push_back(args[i]);
    } else if (eq != std::string::npos) {
      out.push_back(args[i].substr(0, eq) + "****");
    } else {
      out.push_back(args[i]);
      if (i + 1 < args.size()) out.push_back("****"), ++i;
    }
  }
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}

std::string launchdPlist(const std::string& label, const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env, const std::string& log) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n";
  t += "  <key>Label</key><string>" + label + "</string>\n";
  t += "  <key>ProgramArguments</key><array>\n";
  t += "    <string>" + xmlEscape(exe) + "</string>\n";
  for (const auto& a : args) t += "    <string>" + xmlEscape(a) + "</string>\n";
  t += "  </array>\n";
  if (!env.empty()) {
    t += "  <key>EnvironmentVariables</key><dict>";
    for (const auto& [k, v] : env) t += "<key>" + xmlEscape(k) + "</key><string>" + xmlEscape(v) + "</string>";
    t += "</dict>\n";
  }
  t += "  <key>RunAtLoad</key><true/>\n";
  t += "  <key>KeepAlive</key><true/>\n";
  t += "  <key>StandardOutPath</key><string>" + xmlEscape(log) + "</string>\n";
  t += "  <key>StandardErrorPath</key><string>" + xmlEscape(log) + "</string>\n";
  t += "</dict></plist>\n";
  return t;
}

base::Result<std::string> systemdUnitText(const std::string& exe, const std::vector<std::string>& args,
                                          const std::string& env_file, const std::string& log) {
  if (hasLineBreak(exe) || hasLineBreak(env_file) || hasLineBreak(log)) {
    return base::Failf("a path holds a line break");
  }
  std::string exec = unitWord(exe);
  for (const auto& a : args) {
    if (hasLineBreak(a)) return base::Failf("start argument {} holds a line break", base::quote(a));
    exec += " " + unitWord(a);
  }
  std::string t =
      "[Unit]\n"
      "Description=Quorrel server (zvt)\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n";
  t += "ExecStart=" + exec + "\n";
  if (!env_file.empty()) t += "EnvironmentFile=" + unitPath(env_file) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=3\n";
  t += "StandardOutput=append:" + unitPath(log) + "\n";
  t += "StandardError=append:" + unitPath(log) + "\n";
  t += "\n[Install]\nWantedBy=default.target\n";
  return t;
}

std::string envFileText(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string t;
  for (const auto& [k, v] : vars) {
    t += k + "=\"";
    for (char ch : v) {
      if (ch == '"' || ch == '\\' || ch == '`' || ch == '$') t += '\\';
      t += ch;
    }
    t += "\"\n";
  }
  return t;
}

std::string uidString() { return std::to_string(::getuid()); }

namespace {

std::string launchdDomain() { return "gui/" + uidString(); }

}  // namespace

std::optional<ServiceRef> serviceManaged(const std::vector<std::string>& args) {
  if (kLaunchdServices) {
    const std::string label = serviceLabel(args);
    const std::string plist = launchdPlistPath(label);
    if (!exists(plist)) return std::nullopt;
    return ServiceRef{"launchd", label, plist};
  }
  const std::string unit = serviceUnit(args);
  const std::string path = systemdUserUnitPath(unit);
  // A unit file without a running systemd is inert: the server is then managed by hand.
  if (!exists(path) || !hasSystemd()) return std::nullopt;
  return ServiceRef{"systemd", unit, path};
}

base::Status serviceStart(const ServiceRef& s) {
  if (s.kind == "launchd") {
    (void)runCmd("launchctl", {"bootstrap", launchdDomain(), s.path});
    return runCmd("launchctl", {"kickstart", launchdDomain() + "/" + s.name});
  }
  return systemctlUser({"start", s.name});
}

base::Status serviceStop(const ServiceRef& s) {
  if (s.kind == "launchd") return runCmd("launchctl", {"bootout", launchdDomain() + "/" + s.name});
  return systemctlUser({"stop", s.name});
}

base::Status serviceRestart(const ServiceRef& s) {
  if (s.kind == "launchd") return runCmd("launchctl", {"kickstart", "-k", launchdDomain() + "/" + s.name});
  return systemctlUser({"restart", s.name});
}

}  // namespace zvt::cli
