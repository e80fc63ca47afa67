// The AI rewrite of one reply: a one-shot Claude run over the stored reply and the user's
// instruction, streamed to the asking client only. Nothing is written back; an edit is how
// a rewritten text replaces the reply.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "server/protocol/inbound.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/turn/oneshot.hpp"

namespace zvt::window {

inline constexpr size_t kRewriteInstructionRunes = 2000;
inline constexpr size_t kRewriteReplyRunes = 12000;
inline constexpr std::chrono::seconds kRewriteTimeout{300};
inline constexpr std::chrono::milliseconds kRewritePartialEvery{250};
inline constexpr std::string_view kRewriteDefaultModel = "sonnet";

bool hasCJK(std::string_view text);
std::string rewritePrompt(std::string_view reply, std::string_view instruction);
std::string rewritePartial(std::string_view streamed);
struct RewriteAnswer {
  std::string text;
  bool cutOff = false;
};
RewriteAnswer rewriteResult(std::string_view final, std::string_view streamed);
std::string unwrapFence(std::string_view text);
// The error frame of a failed run: an account or provider sign-in problem first, else the
// error's first line.
protocol::Outbound rewriteFailure(Manager& m, const std::string& locale, const std::string& engine, bool provider,
                                  const std::string& error);
std::string rewriteDir(const Manager& m);

// Registers a run under its request id; the probe tells whether it was stopped.
std::function<bool()> trackRewrite(Manager& m, const std::string& reqId, std::function<void()> cancel);
void untrackRewrite(Manager& m, const std::string& reqId);

void ReplyRewrite(Manager& m, const base::Context& ctx, const ReplyFn& reply, const std::string& locale,
                  const protocol::Inbound& in);
void ReplyRewriteStop(Manager& m, const std::string& reqId);

}  // namespace zvt::window
