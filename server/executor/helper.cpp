#include "server/executor/helper.hpp"

#include "base/strings.hpp"
#include "server/executor/strict.hpp"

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

base::Result<Helper> routeCmd(base::Environ env, const std::string& dir, const std::string& name,
                              const NetRoute& route, std::vector<std::string> args) {
  if (route.Err) return base::Fail(*route.Err);
  const std::string_view homeVar = HomeVar(name);
  if (homeVar == "CODEX_HOME" && route.Mode == "proxy" && !CodexDotEnvProxy(dir).empty())
    return base::Fail(base::Error(ErrCodexEnvProxy, ErrCodexEnvProxy.name));
  std::function<void()> cleanup = [] {};
  if (homeVar == "CLAUDE_CONFIG_DIR") {
    ClaudeRouteArgs extra = ZVT_TRY(route.ClaudeArgs(env));
    args.insert(args.begin(), extra.args.begin(), extra.args.end());
    if (extra.cleanup) cleanup = std::move(extra.cleanup);
  }
  if (!homeVar.empty() && !dir.empty()) env.set(homeVar, dir);

  Helper h;
  h.display = name;
  for (const auto& a : args) h.display += " " + a;
  if (!route.Strict.empty()) {
    // Confined: the program is found on our own search path, then run inside.
    auto fail = [&](base::Error e) {
      cleanup();
      return base::Result<Helper>(base::Fail(std::move(e)));
    };
    auto found = base::look_path(name);
    if (!found) return fail(found.error());
    if (!StrictAvailable()) return fail(base::Error(ErrStrictUnavailable, ErrStrictUnavailable.name));
    auto c = Confine(route.Strict, env, dir);
    if (!c) return fail(c.error());
    h.plan.argv = std::move(c->prefix);
    h.plan.argv.push_back(*found);
    cleanup = [release = std::move(c->release), cleanup = std::move(cleanup)] {
      release();
      cleanup();
    };
  } else {
    h.plan.argv.push_back(name);
  }
  for (auto& a : args) h.plan.argv.push_back(std::move(a));
  h.plan.env = std::move(env);
  h.plan.in = base::Stdio::Null;
  h.plan.out = base::Stdio::Pipe;
  h.plan.err = base::Stdio::Pipe;
  h.plan.new_process_group = true;
  h.done = std::move(cleanup);
  return h;
}

base::Result<Helper> helperCmd(const std::string& account, const std::string& dir, const std::string& exe,
                               std::vector<std::string> args, const base::Environ& extra) {
  NetRoute route = ResolveNetRoute(account);
  if (route.Err) return base::Fail(*route.Err);
  base::Environ env = base::Environ::current();
  for (const auto& [name, value] : extra.entries()) env.set(name, value);
  return routeCmd(route.environFrom(std::move(env)), dir, exe, route, std::move(args));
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
