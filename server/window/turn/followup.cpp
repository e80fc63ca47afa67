#include "server/window/turn/followup.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"
#include "server/window/record/events.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/turn/intake.hpp"
#include "server/window/turn/turnstate.hpp"

namespace zvt::window {

namespace {

using Lock = base::MutexLock;

executor::FollowUpper* followUpper(Manager& m) { return dynamic_cast<executor::FollowUpper*>(m.exec.get()); }

std::vector<followUp>::iterator findLocked(Window& w, const std::string& id) REQUIRES(w.mu) {
  return std::find_if(w.followUps.begin(), w.followUps.end(), [&](const followUp& f) { return f.id == id; });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void addFollowUp(Window& w, std::string id, std::string display, std::string prompt) {
  Lock l(w.mu);
  w.followUps.push_back({std::move(id), std::move(display), std::move(prompt), "sent"});
}

bool setFollowUpState(Window& w, const std::string& id, const std::string& state) {
  Lock l(w.mu);
  auto it = findLocked(w, id);
  if (it == w.followUps.end()) return false;
  it->state = state;
  return true;
}

std::string followUpState(const Window& w, const std::string& id) {
  Lock l(w.mu);
  for (const auto& f : w.followUps)
    if (f.id == id) return f.state;
  return "";
}

std::optional<followUp> takeFollowUp(Window& w, const std::string& id) {
  Lock l(w.mu);
  auto it = findLocked(w, id);
  if (it == w.followUps.end()) return std::nullopt;
  followUp f = std::move(*it);
  w.followUps.erase(it);
  return f;
}

std::vector<std::string> markFollowUpsWithdrawn(Window& w) {
  Lock l(w.mu);
  std::vector<std::string> ids;
  for (auto& f : w.followUps) {
    if (f.state != "sent" && f.state != "queued") continue;
    f.state = "cancelling";
    ids.push_back(f.id);
  }
  return ids;
}

StartedFollowUp followUpStarted(Manager& m, Window& w, const std::string& id) {
  StartedFollowUp out;
  auto f = takeFollowUp(w, id);
  if (!f) return out;
  out.found = true;
  out.uid = appendCommandNow(m, w.ID, f->display, f->prompt, "");
  addCommandEvent(w, f->display, f->prompt, out.uid);
  base::logf("[cmd] FOLLOW-UP-READ window={} cmdID={} — the engine took it in mid-turn; moved into the transcript", w.ID,
             base::quote(id));
  out.fu = std::move(*f);
  return out;
}

void FollowUpState(Manager& m, const std::string& windowId, const std::string& id, const std::string& state) {
  auto w = m.get(windowId);
  if (!w) return;
  if (state == "queued") {
    bool changed = false;
    {
      Lock l(w->mu);
      auto it = findLocked(*w, id);
      if (it != w->followUps.end() && it->state == "sent") {
        it->state = "queued";
        changed = true;
      }
    }
    if (changed) m.broadcast(windowStateFrame(*w));
    return;
  }
  if (state == "started") {
    auto s = followUpStarted(m, *w, id);
    if (!s.found) return;
    protocol::Outbound f;
    f.type = "followUp";
    f.windowId = w->ID;
    f.cmdId = id;
    f.uid = s.uid;
    f.data = s.fu.display;
    f.seq = curOutSeq(*w);
    m.broadcast(f);
    m.broadcast(windowStateFrame(*w));
    return;
  }
  if (state == "cancelled") {
    if (!takeFollowUp(*w, id)) return;
    base::logf("[cmd] FOLLOW-UP-CANCELLED window={} cmdID={}", w->ID, base::quote(id));
    m.broadcast(windowStateFrame(*w));
    return;
  }
  if (state == "refused" || state == "discarded") {
    auto f = takeFollowUp(*w, id);
    if (!f) return;
    std::string text = truncateRunes(f->display, 200);
    addEvent(*w, "error", i18n::T(w->localeOf(), "⚠️ 这条追问 Claude 没有接收:%s", {text}));
    base::logf("[cmd] FOLLOW-UP-{} window={} cmdID={}", upper(state), w->ID, base::quote(id));
    m.broadcast(windowStateFrame(*w));
    return;
  }
  if (state == "lost") {
    auto f = takeFollowUp(*w, id);
    if (!f) return;
    if (f->state == "cancelling") {
      base::logf(
          "[cmd] FOLLOW-UP-CANCELLED window={} cmdID={} — withdrawn; the turn ended before the engine confirmed, "
          "dropping it",
          w->ID, base::quote(id));
    } else {
      enqueue(*w, f->prompt, f->display);
      m.persist();
      base::logf("[cmd] FOLLOW-UP-REQUEUED window={} cmdID={} — the engine never took it in; queued for the next turn",
                 w->ID, base::quote(id));
    }
    m.broadcast(windowStateFrame(*w));
  }
}

void CancelFollowUp(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& id) {
  auto w = m.get(windowId);
  if (!w) {
    reply(protocol::ErrorK("", windowId, "窗口不存在"));
    return;
  }
  std::string st = followUpState(*w, id);
  if (st.empty()) {
    reply(protocol::ErrorK("", windowId, "这条 Claude 已经读到了,撤不回"));
    return;
  }
  if (st == "cancelling") return;
  auto* fu = followUpper(m);
  if (fu == nullptr) return;
  if (!setFollowUpState(*w, id, "cancelling")) return;
  m.broadcast(windowStateFrame(*w));
  if (fu->CancelFollowUp(w->ID, id)) return;
  takeFollowUp(*w, id);
  m.broadcast(windowStateFrame(*w));
}

void SendFollowUpNow(Manager& m, const ReplyFn& reply, const std::string& windowId, const std::string& id) {
  auto w = m.get(windowId);
  if (!w) return;
  std::string st = followUpState(*w, id);
  if (st != "sent" && st != "queued") return;
  auto* fu = followUpper(m);
  if (fu == nullptr) return;
  if (fu->SendFollowUpNow(w->ID, id)) return;
  reply(protocol::ErrorK("", windowId, "现在没法立即发送,Claude 会在下一步读到它"));
}

}  // namespace zvt::window
