/*
 * Answers whether a working git can be run, first by a path lookup with a macOS stub check, then
 * by running it, with a process-wide cache over both. The cache's mutex stays locked during the
 * run, so other callers and an invalidation wait for it to finish.
 */
#include "server/window/core/upkeep.hpp"

#include <chrono>
#include <mutex>

#include "base/context.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace zvt::window {

namespace {

constexpr auto kGitCacheFor = std::chrono::seconds(120);
constexpr auto kGitVersionLimit = std::chrono::seconds(10);

struct GitCache {
  std::mutex mu;  // held over the whole check
  bool known = false;
  bool installed = false;
  std::chrono::steady_clock::time_point at;
};

GitCache& gitCache() {
  static GitCache c;
  return c;
}

}  // namespace

bool gitUsable() {
  auto git = base::look_path("git");
  if (!git) return false;
#ifdef __APPLE__
  // /usr/bin/git is only a stub until the command-line developer tools are installed.
  if (*git == "/usr/bin/git") {
    base::ProcessSpec sel;
    sel.argv = {"xcode-select", "-p"};
    auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(5));
    auto out = base::run_process(ctx, sel);
    cancel();
    // A successful exit with blank output still counts as no developer tools.
    return out && out->status.ok() && !base::trim_space(out->out).empty();
  }
#endif
  return true;
}

bool gitAvailable() {
  if (!gitUsable()) return false;
  auto git = base::look_path("git");
  if (!git) return false;
  base::ProcessSpec invocation;
  invocation.argv = {*git, "--version"};
  auto [ctx, cancel] = base::Context::Background().with_timeout(kGitVersionLimit);
  auto out = base::run_process(ctx, invocation);
  cancel();
  if (!out || !out->status.ok()) return false;
  // Exit status alone is not enough: the output must also name git, in any letter case.
  return base::ascii_lower(out->out).find("git version") != std::string::npos;
}

bool GitInstalled() {
  GitCache& c = gitCache();
  std::lock_guard l(c.mu);
  const auto now = std::chrono::steady_clock::now();
  if (c.known && now - c.at < kGitCacheFor) return c.installed;
  c.installed = gitAvailable();
  c.known = true;
  // The time was taken before the check, so a run of 10 seconds leaves 110 of the 120.
  c.at = now;
  return c.installed;
}

void invalidateGitCache() {
  GitCache& c = gitCache();
  std::lock_guard l(c.mu);
  // The old answer and time may stay, since they are ignored until the next check overwrites them.
  c.known = false;
}

}  // namespace zvt::window
