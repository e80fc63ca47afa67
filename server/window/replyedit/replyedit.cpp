#include "server/window/replyedit/replyedit.hpp"

#include <map>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/lifecycle/replacesession.hpp"
#include "server/window/record/forgetresolve.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/core/tuning.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

std::string missText(replyMiss miss) {
  switch (miss) {
    case replyMiss::kNotText:
      return "这一条不是 Claude 写的文字(是工具调用或过程),改不了";
    case replyMiss::kCompacted:
      return "这条回复在上一次压缩上下文之前,Claude 现在只记着那次的摘要,改了它也看不到";
    default:
      return "会话记录里找不到这条回复,刷新一下再试";
  }
}

UidResolver resolverFor(Manager& m, const std::string& windowId) {
  return [&m, windowId](const std::string& id) { return engineUidFor(m, windowId, id); };
}

}  // namespace

std::variant<std::string, protocol::Outbound> replyOriginal(Manager& m, const std::string& windowId,
                                                            const std::vector<std::string>& uids) {
  auto fail = [](const std::string& key, i18n::Args args = {}) { return protocol::ErrorK("", "", key, std::move(args)); };
  auto w = m.get(windowId);
  if (!w) return fail("窗口不存在");
  std::string session;
  {
    base::MutexLock l(w->mu);
    if (!w->caps || !w->caps->editReply) return fail("这个窗口的引擎不支持编辑回复");
    session = w->claudeSession;
  }
  std::string path = session.empty() ? "" : findSessionIn(session, w->Dir);
  if (path.empty()) return fail("这个窗口还没有可改的对话");
  auto data = base::read_placed(path, tuning::kSessionReadMax);
  if (!data) return fail("读取会话记录失败:%s", {data.error().message()});
  auto got = replyTextIn(*data, uids, resolverFor(m, windowId));
  if (auto* miss = std::get_if<replyMiss>(&got)) return fail(missText(*miss));
  return std::string(base::trim_space(std::get<std::string>(got)));
}

void ReplyText(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::vector<std::string>& uids) {
  auto got = replyOriginal(m, windowId, uids);
  if (auto* f = std::get_if<protocol::Outbound>(&got)) {
    f->reqId = reqId;
    f->windowId = windowId;
    return reply(*f);
  }
  protocol::Outbound f;
  f.type = "replyText";
  f.reqId = reqId;
  f.windowId = windowId;
  f.text = std::get<std::string>(got);
  reply(f);
}

void EditReply(Manager& m, const ReplyFn& reply, const std::string& reqId, const std::string& windowId,
               const std::vector<std::string>& uids, const std::string& text, const std::string& newWindowId) {
  std::string t(base::trim_space(text));
  if (t.empty()) return reply(protocol::ErrorK(reqId, windowId, "回复不能改成空的(想去掉它就用「删除这一问」)"));
  if (t.size() > kEditReplyMaxBytes) return reply(protocol::ErrorK(reqId, windowId, "改后的内容太长了"));
  auto edit = std::make_shared<replyEdit>();
  rewriteOp op;
  op.allowed = [](const protocol::Capabilities& c) { return c.editReply; };
  const char* refusals[6] = {"这个窗口的引擎不支持编辑回复", "正在运行,先停止当前任务再改",
                             "还有排队的消息没跑完,等它们跑完再改", "后台还有任务在跑,等它们跑完或先停掉再改",
                             "这个对话还在电脑上的终端里开着,先关掉那边再改", "这个窗口还没有可改的对话"};
  for (int i = 0; i < 6; ++i) op.refusals[i] = refusals[i];
  auto resolve = resolverFor(m, windowId);
  op.rewrite = [edit, uids, resolve, t](const std::string& data) -> RewriteOut {
    if (auto miss = editReplyInSession(data, uids, resolve, t, *edit)) return {"", 0, missText(*miss)};
    base::logf("editReply: session rewritten ({} records kept, thinking removed from {} record(s) of that turn onward)",
               edit->remaining, edit->thinkingGone);
    return {edit->out, edit->remaining, ""};
  };
  op.pins = [edit](const std::vector<pinnedEvent>& pins) { return movePinAnchors(pins, *edit); };
  replaceSession(m, reply, reqId, windowId, newWindowId, op);
}

}  // namespace zvt::window
