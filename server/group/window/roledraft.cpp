#include "server/group/window/roledraft.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/roledraft_texts.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/oneshot.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

constexpr std::string_view kNotHere = "这个平台暂时不能用来生成职责,换成 Claude 试试";
constexpr std::string_view kNothing = "模型没有写出职责,再试一次";

// At most `n` characters, quoted.
std::string quoteN(std::string_view s, size_t n) { return base::quote(base::truncate_runes(s, n)); }

std::string firstLineOf(std::string_view s, size_t n) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string line = group::trimmed(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) return std::string(base::truncate_runes(line, n));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

protocol::Outbound withReq(protocol::Outbound f, const std::string& reqId) {
  f.reqId = reqId;
  return f;
}

std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{:.3f}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

std::chrono::milliseconds& roleDraftTimeout() {
  static std::chrono::milliseconds v = [] {
    // ZVT_ROLE_DRAFT_TIMEOUT_MS may only shorten the limit (the end-to-end tests use it).
    std::chrono::milliseconds limit{60000};
    if (const char* e = std::getenv("ZVT_ROLE_DRAFT_TIMEOUT_MS"); e != nullptr && *e != '\0') {
      char* end = nullptr;
      long long ms = std::strtoll(e, &end, 10);
      if (end != nullptr && *end == '\0' && ms > 0 && ms < limit.count()) limit = std::chrono::milliseconds(ms);
    }
    return limit;
  }();
  return v;
}

std::string roleDraftModel(const std::string& requested, const ProviderCheck& provider) {
  std::string want = group::trimmed(requested);
  if (!want.empty()) {
    if (modelNameOK(want)) return want;
    base::logf("memberRoleDraft: ignoring odd model name {}, using the default", quoteN(want, 40));
  }
  if (provider.isProvider) return provider.model;
  return "haiku";
}

std::string roleDraftDir(Manager& m) {
  if (!m.storePath.empty()) {
    std::string dir = (std::filesystem::path(m.storePath).parent_path() / "roledraft").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      struct stat st{};
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ::chmod(dir.c_str(), 0700);
        return dir;
      }
      ec = std::make_error_code(std::errc::not_a_directory);
    }
    base::logf("memberRoleDraft: can't create {} ({}) — running in the temp dir instead", dir, ec.message());
  }
  // A fresh private folder, so that a shared temporary folder never holds what the run writes.
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string tmpl = tmp + "/zvt-roledraft-XXXXXX";
  if (char* made = ::mkdtemp(tmpl.data())) return made;
  return tmp;
}

protocol::Outbound roleDraftFailure(Manager& m, const std::string& locale, const std::string& engine, bool provider,
                                    const std::string& failure) {
  if (auto f = accountFailure(m, locale, engine, provider, failure)) return *f;
  std::string t = group::trimmed(failure);
  if (t.starts_with("claude reported error:")) t = t.substr(std::string_view("claude reported error:").size());
  std::string line = firstLineOf(t, 200);
  if (line.empty()) return protocol::ErrorK("", "", std::string(kNothing));
  return protocol::ErrorK("", "", "生成职责失败:%s", {line});
}

void MemberRoleDraft(Manager& m, const base::Context& ctx, const ReplyFn& reply, const std::string& locale,
                     const protocol::Inbound& in) {
  auto fail = [&](std::string key, i18n::Args args = {}) {
    reply(protocol::ErrorK(in.reqId, "", std::move(key), std::move(args)));
  };
  auto [prompt, perr] = group::RoleDraftPrompt(in.draft, locale);
  if (perr) return reply(withReq(*perr, in.reqId));
  std::string engine = group::trimmed(in.engine);
  if (baseKind(engine) != "claude") return fail(std::string(kNotHere));
  ProviderCheck pc = checkProvider(m, engine);
  if (pc.isProvider) {
    if (!pc.known) return fail("这个 AI 平台不存在(可能已被删除)");
    if (in.consent != pc.consentKey) return fail("需要先在新版 App 里同意把内容发给 %s", {pc.displayName});
  }
  if (m.accounts.registry && !engine.empty() && !m.accounts.registry->Enabled(engine))
    return fail("引擎 %q 在这台电脑上未启用", {engine});
  engine = resolveEngine(m, engine);
  if (auto& hook = turnHooks().netBlockText) {
    if (std::string block = hook(m, engine, locale); !block.empty()) {
      protocol::Outbound f;
      f.type = "error";
      f.reqId = in.reqId;
      f.message = block;
      return reply(f);
    }
  }
  auto caps = capsFor(m.exec.get(), engine);
  if (!caps || !caps->supGoal) return fail(std::string(kNotHere));
  std::string model = roleDraftModel(in.model, pc);

  auto limit = roleDraftTimeout();
  auto [runCtx, cancel] = ctx.with_timeout(limit);
  auto start = std::chrono::steady_clock::now();
  executor::Request req;
  req.Prompt = prompt;
  req.Engine = engine;
  req.Dir = roleDraftDir(m);
  req.Model = model;
  req.OneShot = true;
  req.Locale = locale;
  auto res = m.exec->Run(runCtx, req, [](std::string_view) {});
  bool timedOut = runCtx.err().is(base::ErrDeadlineExceeded) && !ctx.done();
  cancel();
  if (ctx.done()) {
    base::logf("memberRoleDraft: engine={} model={} cancelled — the connection that asked is gone", engine, model);
    return;
  }
  bool failed = !res.ok() || res.result.IsError;
  std::string role;
  if (!failed) role = group::CleanRoleText(res.result.Summary, in.draft->name, static_cast<long>(group::RoleDraftLimit(in.draft)));
  if (!role.empty()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    base::logf("memberRoleDraft: engine={} model={} ok in {} ({} chars)", engine, model, duration(took),
               base::rune_count(role));
    protocol::Outbound f;
    f.type = "memberRoleDraft";
    f.reqId = in.reqId;
    f.text = role;
    return reply(f);
  }
  if (timedOut) {
    base::logf("memberRoleDraft: engine={} model={} timed out after {}", engine, model, duration(limit));
    auto secs = static_cast<int64_t>((limit.count() + 999) / 1000);
    return fail("生成职责超时了(%d 秒没有结果),再试一次", {secs});
  }
  if (failed) {
    std::string text = res.err ? res.err->message() : res.result.Summary;
    base::logf("memberRoleDraft failed: engine={} model={} err={}", engine, model, quoteN(redactLongRuns(text), 200));
    return reply(withReq(roleDraftFailure(m, locale, engine, pc.isProvider, text), in.reqId));
  }
  base::logf("memberRoleDraft: engine={} model={} answered nothing usable", engine, model);
  fail(std::string(kNothing));
}

}  // namespace zvt::window
