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
  base::ProcessSpec plan;
  plan.argv = std::move(argv);
  plan.env = std::move(env);
  plan.in = base::Stdio::Null;
  plan.out = base::Stdio::Pipe;
  plan.err = base::Stdio::Pipe;
  plan.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(limit);
  auto out = base::run_process(ctx, plan);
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
  h.plan.argv = launch.prefix;
  h.plan.argv.push_back(exe);
  for (auto& a : args) h.plan.argv.push_back(std::move(a));
  h.plan.env = std::move(launch.env);
  h.plan.in = base::Stdio::Null;
  h.plan.out = base::Stdio::Pipe;
  h.plan.err = base::Stdio::Pipe;
  h.plan.new_process_group = true;
  h.done = std::move(launch.cleanup);
  return h;
}

base::Result<base::ProcessOutput> Helper::run(const base::Context& ctx, std::string_view input) {
  if (!input.empty()) plan.in = base::Stdio::Pipe;
  auto out = base::run_process(ctx, plan, input);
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
