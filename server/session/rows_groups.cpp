#include "server/session/rows_groups.hpp"

#include "server/protocol/frames.hpp"
#include "server/session/session.hpp"
#include "server/group/window/host.hpp"
#include "server/group/window/roledraft.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerGroupRows(window::Manager* m) {
  for (const char* type : {"groupList", "groupCreate", "groupUpdate", "groupDelete", "groupSend", "groupStop",
                           "groupHistory", "memberAdd", "memberUpdate", "memberRemove"}) {
    registerRow(type, Row{Mode::kInline, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                          if (!s.scopeWin.empty()) {
                            reply(protocol::ErrorK(in.reqId, in.windowId, "这个分享链接只能查看和操作被分享的那一个对话"));
                            return;
                          }
                          auto* g = window::groupManager(*m);
                          if (!g) {
                            reply(protocol::ErrorK(in.reqId, "", "群聊不存在(可能已被删除)"));
                            return;
                          }
                          g->Handle(reply, s.localeOf(), in);
                        }});
  }
  // A role draft runs an engine for up to a minute: on a task of its own, ended with the
  // connection.
  registerRow("memberRoleDraft",
              Row{Mode::kTask, [m](Session& s, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                    if (!s.scopeWin.empty()) {
                      reply(protocol::ErrorK(in.reqId, in.windowId, "这个分享链接只能查看和操作被分享的那一个对话"));
                      return;
                    }
                    window::MemberRoleDraft(*m, s.sessionContext(), reply, s.localeOf(), in);
                  }});
}

}  // namespace zvt::session
