/*
 * Removes chosen messages from a window's session by handing replaceSession a recipe for rewriting
 * the transcript. ForgetFrom and ForgetTurns refuse a request that names nothing, then differ in
 * the onward flag and in how ids are grouped into turns. forgetOp builds the recipe; its rewrite
 * step first has splitUnsentTurns set aside turns that never reached the engine, then cuts the
 * rest from the session text.
 */
#include "server/window/memory/forget.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/rewrite.hpp"

namespace zvt::window {

namespace {

constexpr const char* kNotFoundRetry = "会话记录里找不到这条消息,刷新一下再试";

}  // namespace

// The transcript outranks the resolver: one id found in uuids puts the whole turn in cut without
// asking unsent. A turn that neither can place also goes to cut, so the rewrite gets to bind it or
// report it.
std::pair<forgetTurnIds, std::vector<int64_t>> splitUnsentTurns(
    const forgetTurnIds& turns, const std::set<std::string>& uuids,
    const std::function<unsentAnswer(const std::string&)>& unsent) {
  forgetTurnIds cut;
  std::vector<int64_t> times;
  for (const auto& ids : turns) {
    if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return uuids.contains(id); })) {
      cut.push_back(ids);
      continue;
    }
    bool gone = false;
    for (const auto& id : ids) {
      unsentAnswer a = unsent(id);
      if (a.unsent) {
        times.push_back(a.ms);
        gone = true;
        break;
      }
    }
    if (!gone) cut.push_back(ids);
  }
  return {cut, times};
}

rewriteOp forgetOp(Manager& m, const forgetTurnIds& turns, const std::string& windowId, bool onward) {
  rewriteOp op;
  op.allowed = [](const protocol::Capabilities& c) { return c.forget; };
  // The slot number picks the message, so the order matters: 0 answers missing support, 1 a
  // running window.
  op.refusals[0] = "这个窗口的引擎不支持删除对话";
  op.refusals[1] = "正在运行,先停止当前任务再删";
  op.refusals[2] = "还有排队的消息没跑完,等它们跑完再删";
  op.refusals[3] = "后台还有任务在跑,等它们跑完或先停掉再删";
  op.refusals[4] = "这个对话还在电脑上的终端里开着,先关掉那边再删";
  op.refusals[5] = "这个窗口还没有可删的对话";
  op.pins = [](const std::vector<pinnedEvent>&) { return std::vector<pinnedEvent>{}; };
  Manager* mp = &m;
  // The op outlives this call, so the ids are captured by value, and the manager, held by pointer,
  // must outlive the op.
  op.rewrite = [mp, turns, windowId, onward](const std::string& data) -> RewriteOut {
    auto [cut, unsentAt] = splitUnsentTurns(turns, sessionUUIDs(data), unsentResolver(*mp, windowId, data));
    if (!unsentAt.empty()) {
      if (onward) {
        // An unsent message has no record to cut at, so the cut starts at the first prompt from
        // the earliest unsent time on. An empty answer means nothing follows it.
        std::string next = firstPromptSince(data, *std::min_element(unsentAt.begin(), unsentAt.end()));
        if (!next.empty()) cut.push_back({next});
      }
      if (cut.empty()) {
        int64_t n = sessionEntries(data);
        base::logf(
            "forget: {} message(s) never reached the engine — dropping them from the history only (session "
            "unchanged, {} records)",
            unsentAt.size(), n);
        return {data, n, ""};
      }
    }
    auto r = rewriteSessionCounted(data, cut, promptResolver(*mp, windowId, data), onward);
    // kNotOwnPrompt passes through as it is; any other rewrite error becomes the retry text.
    if (!r) return {"", 0, r.error().message() == kNotOwnPrompt ? std::string(kNotOwnPrompt) : kNotFoundRetry};
    base::logf("forget: session rewritten ({} records kept, onward={}, thinking removed from {} later record(s))",
               r->kept, onward, r->thinkingGone);
    return {std::move(r->data), r->kept, ""};
  };
  return op;
}

void ForgetFrom(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                const std::vector<std::string>& uids, const std::string& newWindowId) {
  // Nothing named: refused before the window is held.
  if (uids.empty()) return reply(protocol::ErrorK(reqId, windowId, kNotFoundRetry));
  // The uids are names for one message, so they form a single turn.
  replaceSession(m, reply, reqId, windowId, newWindowId, forgetOp(m, {uids}, windowId, true));
}

void ForgetTurns(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
                 const forgetTurnIds& turns, const std::string& newWindowId) {
  bool none = std::all_of(turns.begin(), turns.end(), [](const auto& t) { return t.empty(); });
  if (none) return reply(protocol::ErrorK(reqId, windowId, kNotFoundRetry));
  replaceSession(m, reply, reqId, windowId, newWindowId, forgetOp(m, turns, windowId, false));
}

}  // namespace zvt::window
