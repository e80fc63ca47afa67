#include "server/executor/helper.hpp"

#include "base/strings.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::executor {

std::string_view HomeVar(std::string_view exe) {
  std::string_view base = exe.substr(exe.rfind('/') == std::string_view::npos ? 0 : exe.rfind('/') + 1);
  if (base == "claude") return "CLAUDE_CONFIG_DIR";
  if (base == "codex") return "CODEX_HOME";
  if (base == "grok") return "GROK_HOME";
  if (base == "copilot") return "COPILOT_HOME";
  return {};
}

base::Result<base::ProcessOutput> runProgram(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                             std::optional<base::Environ> env) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.in = base::Stdio::Null;
  spec.out = base::Stdio::Pipe;
  spec.err = base::Stdio::Pipe;
  spec.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
  auto out = base::run_process(ctx, spec);
  cancel();
  return out;
}

base::Result<Helper> helperCmd(const std::string& account, const std::string& dir, const std::string& exe,
                               std::vector<std::string> args, const base::Environ& extra) {
  std::string_view homeVar = HomeVar(exe);
  NetRoute route = ResolveNetRoute(account);
  if (route.Err) return base::Fail(*route.Err);
  if (homeVar == "CLAUDE_CONFIG_DIR" && route.Mode == "proxy" && !ClaudeManagedProxy().empty())
    return base::Fail(base::Error(ErrManagedProxy, ErrManagedProxy.name));
  if (homeVar == "CODEX_HOME" && route.Mode == "proxy" && !CodexDotEnvProxy(dir).empty())
    return base::Fail(base::Error(ErrCodexEnvProxy, ErrCodexEnvProxy.name));
  base::Environ env = base::Environ::current();
  for (const auto& [name, value] : extra.entries()) env.set(name, value);
  if (!homeVar.empty() && !dir.empty()) env.set(homeVar, dir);
  RouteLaunch launch = ZVT_TRY(ApplyRoute(account, std::move(env)));
  Helper h;
  h.display = exe;
  for (const auto& a : args) h.display += " " + a;
  h.spec.argv = launch.prefix;
  h.spec.argv.push_back(exe);
  for (auto& a : args) h.spec.argv.push_back(std::move(a));
  h.spec.env = std::move(launch.env);
  h.spec.in = base::Stdio::Null;
  h.spec.out = base::Stdio::Pipe;
  h.spec.err = base::Stdio::Pipe;
  h.spec.new_process_group = true;
  h.done = std::move(launch.cleanup);
  return h;
}

base::Result<base::ProcessOutput> Helper::run(const base::Context& ctx, std::string_view input) {
  if (!input.empty()) spec.in = base::Stdio::Pipe;
  auto out = base::run_process(ctx, spec, input);
  if (done) {
    auto d = std::move(done);
    done = [] {};
    d();
  }
  return out;
}

base::Result<std::string> Helper::Output(const base::Context& ctx) {
  auto out = ZVT_TRY(run(ctx));
  if (!out.status.ok()) return base::Fail(base::Error(display + ": " + std::string(base::trim_space(out.err))));
  return std::move(out.out);
}

base::Result<std::string> Helper::CombinedOutput(const base::Context& ctx) {
  auto out = ZVT_TRY(run(ctx));
  std::string both = out.out + out.err;
  if (!out.status.ok()) return base::Fail(base::Error(both));
  return both;
}

}  // namespace zvt::executor
