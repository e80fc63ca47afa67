/*
 * Runs the AI rewrite of one stored reply and answers the client that asked. ReplyRewrite turns
 * down bad requests first, then registers the run, streams partial texts while the executor works,
 * and ends with one final frame, unless the connection is gone or the user stopped the run. A stop
 * arrives through ReplyRewriteStop, which finds the run by its request id in a table kept in the
 * manager; a flag shared with the run then tells a stop from a failure. The flag has to be set
 * before the run is cancelled, and the outcome checks after the run depend on their order.
 */
#include "server/window/replyedit/rewrite.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/executor/multi.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/accounts/runtime/runtime.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/replyedit/replyedit.hpp"
#include "server/window/turn/oneshot.hpp"
#include "server/window/turn/runloop.hpp"
#include "server/window/turn/turnhooks.hpp"

namespace zvt::window {

namespace {

// The flag is shared with the probe that trackRewrite returns, so the probe stays valid after the
// entry has been erased from the table.
struct rewriteRun {
  std::function<void()> cancel;
  std::shared_ptr<bool> stopped;
};
// The rewrite lock is held alone and briefly.
struct rewriteTable {
  std::mutex mu;
  std::map<std::string, rewriteRun> runs;
};

// Counts the bytes that do not continue a UTF-8 sequence, that is, one per code point: "é" has two
// bytes and counts as 1.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The ellipsis is part of the limit: 2001 code points with n = 2000 become 1999 and the mark. n
// must be at least 1, since n - 1 would wrap round at zero.
std::string clipRunes(std::string_view s, size_t n) {
  if (runes(s) <= n) return std::string(s);
  return std::string(base::truncate_runes(s, n - 1)) + "…";
}

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

std::string ms(std::chrono::steady_clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The first line of an error, at most 200 code points.
std::string errorLine(std::string_view text) {
  std::string t = trimmed(text);
  constexpr std::string_view kLead = "claude reported error:";
  if (t.starts_with(kLead)) t = trimmed(std::string_view(t).substr(kLead.size()));
  // Trimmed again after the lead is removed, so if the message starts on the line below the lead,
  // that line is the one taken. Text without a newline is used whole.
  std::string line = trimmed(std::string_view(t).substr(0, t.find('\n')));
  return runes(line) > 200 ? std::string(base::truncate_runes(line, 200)) : line;
}

}  // namespace

// Picks the working directory for the run. A manager without a store path, or a folder that cannot
// be created or restricted, falls back to the temp dir, so this does not stop a rewrite.
std::string rewriteDir(const Manager& m) {
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env != nullptr && *env != '\0' ? env : "/tmp";
  if (m.storePath.empty()) return tmp;
  std::string dir = base::path_join(base::dir_name(m.storePath), "rewrite");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The mode is set on every call, so a folder that already existed, or one created under a wider
  // umask, also ends up open to its owner only.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    base::logf("replyRewrite: can't create {} ({}) — running in the temp dir instead", dir, ec.message());
    return tmp;
  }
  return dir;
}

// The frames built here carry no request or window id; ReplyRewrite fills both in before sending.
protocol::Outbound rewriteFailure(Manager& m, const std::string& locale, const std::string& engine, bool provider,
                                  const std::string& error) {
  if (auto f = accountFailure(m, locale, engine, provider, error)) return *f;
  std::string line = errorLine(error);
  if (line.empty()) return protocol::ErrorK("", "", "模型没有写出改好的回复,再试一次");
  return protocol::ErrorK("", "", "改写失败:%s", {line});
}

// Without a request id the run is not entered in the table and cannot be stopped by name, but the
// probe still works and answers false. The probe refers to the table inside the manager, so it
// must not outlive the manager.
std::function<bool()> trackRewrite(Manager& m, const std::string& reqId, std::function<void()> cancel) {
  auto stopped = std::make_shared<bool>(false);
  auto& t = m.slot<rewriteTable>();
  if (!reqId.empty()) {
    std::lock_guard l(t.mu);
    t.runs[reqId] = rewriteRun{std::move(cancel), stopped};
  }
  return [&t, stopped] {
    std::lock_guard l(t.mu);
    return *stopped;
  };
}

void untrackRewrite(Manager& m, const std::string& reqId) {
  auto& t = m.slot<rewriteTable>();
  std::lock_guard l(t.mu);
  t.runs.erase(reqId);
}

void ReplyRewriteStop(Manager& m, const std::string& reqId) {
  auto& t = m.slot<rewriteTable>();
  // Copied out under the lock and called after it is released, so other runs can start, stop or
  // finish while the cancel does its work. With the flag set first, the run finds it true as soon
  // as the cancel wakes it. An unknown or finished id is ignored.
  std::function<void()> cancel;
  {
    std::lock_guard l(t.mu);
    auto it = t.runs.find(reqId);
    if (it == t.runs.end()) return;
    *it->second.stopped = true;
    cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

// Blocks until the run is over. The checks before the run each send one refusal and return, so
// nothing has been registered or started by then.
void ReplyRewrite(Manager& m, const base::Context& ctx, const ReplyFn& reply, const std::string& locale,
                  const protocol::Inbound& in) {
  const std::string& reqId = in.reqId;
  const std::string& windowId = in.windowId;
  auto refuse = [&](const std::string& key, i18n::Args args = {}) {
    reply(protocol::ErrorK(reqId, windowId, key, std::move(args)));
  };
  // An instruction that is too long is shortened, while a reply that is too long is refused below,
  // since a rewrite of half a reply would lose the rest.
  std::string instruction = clipRunes(base::trim_space(in.text), kRewriteInstructionRunes);
  if (instruction.empty()) return refuse("要先写下想怎么改");
  auto got = replyOriginal(m, windowId, in.uids);
  if (auto* f = std::get_if<protocol::Outbound>(&got)) {
    f->reqId = reqId;
    f->windowId = windowId;
    return reply(*f);
  }
  const std::string original = std::get<std::string>(got);
  if (runes(original) > kRewriteReplyRunes)
    return refuse("这段回复太长了(超过 %d 字),AI 改不了;可以用「编辑回复」自己改", {int64_t(kRewriteReplyRunes)});
  std::string engine = trimmed(in.engine);
  constexpr std::string_view kNotHere = "这个平台暂时不能用来改回复,换成 Claude 试试";
  if (baseKind(engine) != "claude") return refuse(std::string(kNotHere));
  ProviderCheck provider = checkProvider(m, engine);
  if (provider.isProvider) {
    if (!provider.known) return refuse("这个 AI 平台不存在(可能已被删除)");
    // The consent that lets the content go to this provider must match what the user agreed to.
    if (in.consent != provider.consentKey)
      return refuse("需要先在新版 App 里同意把内容发给 %s", {provider.displayName});
  }
  // If there is no executor the cast gives null and this check is passed over; the capability
  // check further down refuses that case.
  auto* multi = dynamic_cast<Multi*>(m.exec.get());
  if (multi != nullptr && !engine.empty() && !multi->Enabled(engine))
    return refuse("引擎 %q 在这台电脑上未启用", {engine});
  std::string resolved = resolveEngine(m, engine);
  if (turnHooks().netBlockText) {
    std::string block = turnHooks().netBlockText(m, resolved, locale);
    // The hook returns finished text for the locale, so it goes into message as it is and not
    // through a message key.
    if (!block.empty()) {
      protocol::Outbound f;
      f.type = "error";
      f.reqId = reqId;
      f.windowId = windowId;
      f.message = block;
      return reply(f);
    }
  }
  auto caps = capsFor(m.exec.get(), resolved);
  if (!caps || !caps->supGoal || !m.exec) return refuse(std::string(kNotHere));

  std::string model = trimmed(in.model);
  if (!model.empty() && !modelNameOK(model)) {
    base::logf("replyRewrite: ignoring odd model name {}, using the default",
               base::quote(base::truncate_runes(model, 40)));
    // An unusable model name does not refuse the request. It is emptied and then filled like a
    // missing one, from the provider or with the default.
    model.clear();
  }
  if (model.empty()) model = provider.isProvider ? provider.model : std::string(kRewriteDefaultModel);

  // The run's context derives from the connection's, so it ends with the connection, the time
  // limit or a stop, whichever comes first. Afterwards ctx and the flag tell these apart.
  auto [run, cancel] = ctx.with_timeout(kRewriteTimeout);
  auto stopped = trackRewrite(m, reqId, cancel);
  // Cleans up on every return below, so no finished run stays in the table. It holds references
  // and is declared after what it refers to, so it is destroyed first.
  struct cleanup {
    Manager& m;
    const std::string& id;
    base::CancelFunc& cancel;
    ~cleanup() {
      untrackRewrite(m, id);
      cancel();
    }
  } done{m, reqId, cancel};

  auto start = std::chrono::steady_clock::now();
  executor::Request req;
  req.Prompt = rewritePrompt(original, instruction);
  req.Engine = resolved;
  req.Dir = rewriteDir(m);
  req.Model = model;
  req.OneShot = true;
  req.Locale = locale;

  std::string streamed, lastPartial;
  std::optional<std::chrono::steady_clock::time_point> lastAt;
  auto out = [&](std::string_view chunk) {
    // A chunk that starts with a zero byte and this marker, nine bytes in all, is a control
    // message and must not end up in the answer text.
    if (chunk.size() > 8 && chunk[0] == '\0' && chunk.substr(1).starts_with("zvt-uid:")) return;
    // Appended even when no partial is sent, as the final answer is worked out from the whole
    // stream.
    streamed.append(chunk);
    auto now = std::chrono::steady_clock::now();
    // The first partial goes out at once, later ones at least 250 ms apart. With chunks at 0, 100
    // and 260 ms, the second waits and the third sends everything so far. Once the run has ended
    // or been cancelled, partials stop.
    if ((lastAt && now - *lastAt < kRewritePartialEvery) || run.done()) return;
    std::string part = rewritePartial(streamed);
    if (part.empty() || part == lastPartial) return;
    lastPartial = part;
    lastAt = now;
    protocol::Outbound f;
    f.type = "replyRewrite";
    f.reqId = reqId;
    f.windowId = windowId;
    f.text = part;
    f.partial = true;
    reply(f);
  };
  executor::RunResult r = m.exec->Run(run, req, out);

  const std::string tag = fmt::format("engine={} model={}", resolved, model);
  // Checked first because nobody is left to answer. The stop comes next, before the result is
  // judged, because a cancelled run can look like a failed one.
  if (ctx.done()) {
    base::logf("replyRewrite: {} cancelled — the connection that asked is gone", tag);
    return;
  }
  if (stopped()) {
    base::logf("replyRewrite: {} stopped by the user after {}", tag, ms(std::chrono::steady_clock::now() - start));
    return;
  }
  bool failed = !r.ok() || r.result.IsError;
  RewriteAnswer answer;
  if (!failed) {
    answer = rewriteResult(r.result.Summary, streamed);
    // A usable answer is sent even if the time limit passed just as the run ended; the timeout is
    // looked at only after this.
    if (!answer.text.empty()) {
      base::logf("replyRewrite: {} ok in {} ({} → {} chars)", tag, ms(std::chrono::steady_clock::now() - start),
                 runes(original), runes(answer.text));
      protocol::Outbound f;
      f.type = "replyRewrite";
      f.reqId = reqId;
      f.windowId = windowId;
      f.text = answer.text;
      return reply(f);
    }
  }
  // Comes before the general failure so that a run that hit the limit is reported as a timeout and
  // not with whatever error the cancelled run left behind.
  if (run.done() && run.err().is(base::ErrDeadlineExceeded)) {
    base::logf("replyRewrite: {} timed out after {}s", tag, kRewriteTimeout.count());
    return refuse("改写超时了(%d 秒没有结果),再试一次,或者换一个快一点的模型", {int64_t(kRewriteTimeout.count())});
  }
  if (failed) {
    // A run can fail in two ways: with an error of its own, or with a result marked as an error,
    // whose summary then holds the reason. The log gets a redacted, shortened form, while
    // rewriteFailure works from the full text.
    std::string why = r.err ? r.err->message() : r.result.Summary;
    base::logf("replyRewrite failed: {} err={}", tag, base::quote(base::truncate_runes(redactLongRuns(why), 200)));
    protocol::Outbound f = rewriteFailure(m, locale, resolved, provider.isProvider, why);
    f.reqId = reqId;
    f.windowId = windowId;
    return reply(f);
  }
  // The run itself succeeded but gave no usable text. An answer that broke off gets its own
  // message, because another try or another model may finish it.
  if (answer.cutOff) {
    base::logf("replyRewrite: {} answer was cut off ({} chars streamed)", tag, runes(streamed));
    return refuse("模型没有写完(可能是回复太长,或者中途断了),再试一次,或者换一个模型");
  }
  base::logf("replyRewrite: {} answered nothing usable", tag);
  refuse("模型没有写出改好的回复,再试一次");
}

}  // namespace zvt::window
