#include "server/session/rows_skills.hpp"

#include "server/session/session.hpp"
#include "server/window/skills/skills.hpp"

namespace zvt::session {

using protocol::Inbound;

void registerSkillRows(window::Manager* m) {
  auto row = [m](Mode mode, auto op) {
    return Row{mode, [m, op](Session&, const base::Context&, const ReplyFn& reply, const Inbound& in) {
                 op(*m, reply, in);
               }};
  };
  registerRow("listSkills", row(Mode::kTask, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::ListSkills(m, r, in.reqId, in.windowId, in.dir);
              }));
  registerRow("importSkill", row(Mode::kTask, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::ImportSkill(m, r, in.reqId, in.dir, in.payload, in.path);
              }));
  registerRow("importSkillContent", row(Mode::kTask, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::ImportSkillContent(m, r, in.reqId, in.dir, in.title, in.payload);
              }));
  registerRow("installSkillArchive", row(Mode::kTask, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::InstallSkillArchive(m, r, in.reqId, in.dir, in.title, in.size, in.payload, in.sha256);
              }));
  registerRow("removeSkill", row(Mode::kTask, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::RemoveSkill(m, r, in.reqId, in.dir, in.title);
              }));
  registerRow("skillPlayground", row(Mode::kInline, [](window::Manager& m, const ReplyFn& r, const Inbound& in) {
                window::SkillPlayground(m, r, in.reqId, in.payload);
              }));
}

}  // namespace zvt::session
