// Scheduling of group work: user posts become jobs, jobs go out to member windows within
// the group's limit of busy members, finished turns come back as reports whose mentions
// hand work on, and the window side's events keep the lists in step.
#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/mentions.hpp"
#include "server/group/texts.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::group {

namespace {

// These sizes are compared with rune counts, not bytes. kFullReport caps what a job can carry on,
// while kShownReport is the length above which a job gets the full text in place of the message's.
constexpr size_t kMaxPost = 50000;
constexpr size_t kFullReport = 50000;
constexpr size_t kShownReport = 8000;
constexpr size_t kUnknownKept = 50;

std::vector<std::string> namesOf(const groupRec& g) {
  std::vector<std::string> names;
  for (const auto& mb : g.Members) names.push_back(mb.Name);
  return names;
}

// Counts distinct members, not jobs: a member with three jobs out counts once.
size_t busyMembers(const groupRec& g) {
  std::set<std::string> ids;
  for (const auto& j : g.Out) ids.insert(j.MemberID);
  return ids.size();
}

// Pointers and references into the list are invalid after an erase, so callers copy what they
// still need from a job first.
bool eraseJob(std::vector<job>& list, const std::string& id) {
  return std::erase_if(list, [&](const job& j) { return j.ID == id; }) > 0;
}

void answer(const Reply& reply, const std::string& reqId, std::string_view key, i18n::Args args = {}) {
  reply(protocol::ErrorK(reqId, "", std::string(key), std::move(args)));
}

constexpr std::string_view kNoGroup = "群聊不存在(可能已被删除)";
constexpr std::string_view kGoneWindow = "%s 的对话找不到了,已移出群聊";
constexpr std::string_view kLost = "%s 的活在电脑端重启时中断了,结果没收到 —— 去单聊里看做到哪了";

}  // namespace

// Takes no lock itself: handOver and Resume create it while they hold mu_, so busy_ rises in the
// same locked step that moves the jobs.
Manager::busyHold::busyHold(Manager& mgr) : m(mgr) { m.busy_++; }

// Locks mu_ on its own, so a hold must end after the caller has let go of mu_.
Manager::busyHold::~busyHold() {
  std::lock_guard l(m.mu_);
  m.busy_--;
}

// Searches jobs that were handed out, not those still in Queue. The pointers hold only while mu_
// is held and Out is unchanged, which is why release looks the job up again after its call to the
// host.
std::pair<groupRec*, job*> Manager::outJobLocked(const std::string& jobId) {
  if (jobId.empty()) return {nullptr, nullptr};
  for (auto& g : groups_)
    for (auto& j : g->Out)
      if (j.ID == jobId) return {g.get(), &j};
  return {nullptr, nullptr};
}

// A host that doesn't implement LeadToolsHost makes the cast null, and the answer is then false.
bool Manager::leadToolsReachable(const std::string& windowId) {
  // Without an answer the lead is not told about tools it may not have.
  auto* h = dynamic_cast<LeadToolsHost*>(host_.get());
  return h && h->LeadToolsReachable(windowId);
}

// Records a user's post, turns it into one job per addressed member and hands out what fits. State
// changes under mu_, while the reply and the hand-off follow after it is released, since release
// locks mu_ again.
void Manager::sendMsg(const Reply& reply, const std::string& locale, const Inbound& in) {
  std::string text = trimmed(in.text);
  if (text.empty()) return answer(reply, in.reqId, "消息不能为空");
  if (runes(text) > kMaxPost) return answer(reply, in.reqId, "消息太长了(最多 %d 个字)", {static_cast<int64_t>(kMaxPost)});
  std::vector<releaseItem> items;
  std::string msgId;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return answer(reply, in.reqId, kNoGroup);
    if (!locale.empty()) g->Locale = locale;
    std::vector<std::string> accepted;
    // "*" replaces whatever was collected before it. Ids of unknown members and duplicates are
    // dropped, so a member gets one job per post.
    for (const auto& id : in.mentions) {
      if (id == "*") {
        accepted = {"*"};
        break;
      }
      if (g->member(id) && std::find(accepted.begin(), accepted.end(), id) == accepted.end()) accepted.push_back(id);
    }
    msgRec msg = appendMsgLocked(*g, "user", "say", text, accepted, "");
    msgId = msg.ID;
    // A post by the user renews the allowance for automatic hand-offs and lifts the pause set by
    // chainSlotLocked.
    g->ChainUsed = 0;
    g->ChainPaused = false;

    std::vector<std::string> targets;
    if (accepted.size() == 1 && accepted[0] == "*") {
      for (const auto& mb : g->Members) targets.push_back(mb.ID);
    } else if (!in.mentions.empty()) {
      // Mentions that were sent but matched nobody leave targets empty: the post is recorded and
      // does not go to the lead instead. The lead is the default only when no mention was sent at
      // all.
      targets = accepted;
    } else if (const auto* ld = g->lead()) {
      targets.push_back(ld->ID);
    }
    const memberRec* ld = g->lead();
    std::string leadId = ld ? ld->ID : "";
    auto names = namesOf(*g);
    for (const auto& id : targets) {
      const memberRec* mb = g->member(id);
      // j refers into Queue and may dangle after the next enqueue, so it is changed within this
      // round alone.
      job& j = enqueueLocked(*g, *mb, msg, false);
      if (targets.size() < 2) continue;
      // Marks that others got the same post, so the lead's report on it isn't announced as the end
      // of the matter in reportLocked.
      if (id == leadId) {
        j.Shared = true;
      } else if (!g->Open) {
        // In a group that isn't open a member gets just its own part of the text. Without such a
        // part it keeps the whole post.
        if (std::string part = partFor(text, mb->Name, names, true); !part.empty()) j.Trigger.Text = part;
      }
    }
    items = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  Outbound f;
  f.type = "groupSent";
  f.reqId = in.reqId;
  f.msgId = msgId;
  reply(f);
  release(std::move(items));
  flush();
}

// Gen records the stop count at creation. Once stopAll raises StopGen, the job can be told from
// newer ones.
job& Manager::enqueueLocked(groupRec& g, const memberRec& mb, const msgRec& trigger, bool chain) {
  job j;
  j.ID = newID("d");
  j.MemberID = mb.ID;
  j.Trigger = trigger;
  j.Chain = chain;
  j.Gen = g.StopGen;
  g.Queue.push_back(std::move(j));
  return g.Queue.back();
}

// Spends one unit for each automatic hand-off. With a limit of 3 the fourth call fails and posts
// the pause notice, and the fifth fails silently because ChainPaused is set.
bool Manager::chainSlotLocked(groupRec& g) {
  if (g.ChainUsed < g.ChainLimit) {
    g.ChainUsed++;
    return true;
  }
  if (!g.ChainPaused) {
    g.ChainPaused = true;
    statusLocked(g, i18n::T(g.Locale, "自动派活到了上限(%d 次),已暂停 —— 你发一条消息就接着来", {g.ChainLimit}));
  }
  return false;
}

// Moves jobs from Queue to Out in order and composes an item for each. With MaxBusy 2, nobody at
// work and the queue A1, B1, C1, A2, it sends A1, B1 and A2 while C1 stays: A is already counted,
// so A2 costs no further place. Jobs of members who have left are dropped.
std::vector<releaseItem> Manager::pumpLocked(groupRec& g) {
  std::vector<releaseItem> items;
  std::vector<job> stay;
  std::vector<job> queue = std::move(g.Queue);
  g.Queue.clear();
  for (auto& j : queue) {
    memberRec* mb = g.member(j.MemberID);
    if (!mb) continue;
    bool atWork = std::any_of(g.Out.begin(), g.Out.end(), [&](const job& o) { return o.MemberID == j.MemberID; });
    // The limit counts members at work: a busy member's further jobs wait in its window.
    if (atWork || static_cast<int64_t>(busyMembers(g)) < g.MaxBusy) {
      // The job enters Out before it is composed and dispatched, so the next round counts its
      // member as busy and release can find it by id.
      g.Out.push_back(std::move(j));
      items.push_back(composeLocked(g, *mb, g.Out.back()));
    } else {
      stay.push_back(std::move(j));
    }
  }
  g.Queue = std::move(stay);
  return items;
}

// Renders a job for its window: the display follows the window's locale, the persona the group's.
releaseItem Manager::composeLocked(groupRec& g, memberRec& mb, const job& j) {
  std::string wl = host_->WindowLocale(mb.WindowID);
  std::string sender = g.senderName(j.Trigger.From, zhLocale(wl));
  std::string display = displayText(wl, g.Title, j, sender);
  const memberRec* ld = g.lead();
  bool tools = ld && ld->ID == mb.ID && !g.NoLeadTools && leadToolsReachable(mb.WindowID);
  std::string prompt = dispatchPrompt(display, g.contextLocked(mb, j, tools));
  std::string persona = personaText(g.Locale, g.Title, mb.Name, mb.Role);
  // Moved forward after the context was built, so contextLocked was still given the member with
  // its old position.
  if (!g.Msgs.empty() && mb.SeenSeq < g.Msgs.back().Seq) mb.SeenSeq = g.Msgs.back().Seq;
  return {j.ID, mb.WindowID, std::move(display), std::move(prompt), std::move(persona)};
}

// Announces a waiting member once, however many jobs it has queued. Call it after pumpLocked, or
// jobs about to go out would be reported as waiting.
void Manager::announceQueuedLocked(groupRec& g) {
  // Starts with members who already have an announced job, so a further one for them is marked
  // without a second notice.
  std::set<std::string> told;
  for (const auto& j : g.Queue)
    if (j.Announced) told.insert(j.MemberID);
  auto working = static_cast<int64_t>(busyMembers(g));
  std::vector<std::string> names;
  for (auto& j : g.Queue) {
    if (j.Announced) continue;
    j.Announced = true;
    if (!told.insert(j.MemberID).second) continue;
    if (const auto* mb = g.member(j.MemberID)) names.push_back(mb->Name);
  }
  for (const auto& n : names) statusLocked(g, i18n::T(g.Locale, "%s 在排队(同时干活的已经有 %d 人)", {n, working}));
}

// Hands items to their windows. mu_ is not held during the host calls, so the job's state can
// change meanwhile and is read again afterwards.
void Manager::release(std::vector<releaseItem> items) {
  for (size_t i = 0; i < items.size(); i++) {
    // Copied and reached by index, because the failure branch appends to items and may move its
    // storage.
    const releaseItem it = items[i];
    // Held from the stale check through Dispatch so that stopAll can't withdraw in between. Either
    // the check sees the raised StopGen, or the job is already in the window when stopAll asks for
    // it back. The order is dispatchMu_ before mu_; taking them the other way round elsewhere
    // could deadlock.
    std::unique_lock d(dispatchMu_);
    {
      std::lock_guard l(mu_);
      auto [g, j] = outJobLocked(it.jobID);
      if (!j) continue;
      if (j->Gen != g->StopGen) {
        // Made before a stop: it never reaches the window.
        eraseJob(g->Out, it.jobID);
        touchLocked();
        continue;
      }
    }
    host_->SetPersona(it.windowID, it.persona);
    auto [queued, ok] = host_->Dispatch(it.windowID, it.display, it.prompt, it.jobID);
    d.unlock();
    std::lock_guard l(mu_);
    auto [g, j] = outJobLocked(it.jobID);
    if (!ok) {
      if (g) {
        // Copied first, because erasing the job invalidates j.
        std::string mid = j->MemberID;
        eraseJob(g->Out, it.jobID);
        if (const auto* mb = g->member(mid)) removeMemberLocked(*g, mid, i18n::T(g->Locale, kGoneWindow, {mb->Name}));
        // The failed job may have freed a place, so waiting jobs are pumped and join this same
        // loop.
        for (auto& more : pumpLocked(*g)) items.push_back(std::move(more));
        announceQueuedLocked(*g);
      }
    } else if (queued && j && !j->Started && !j->Announced) {
      if (const auto* mb = g->member(j->MemberID)) {
        j->Announced = true;
        statusLocked(*g, i18n::T(g->Locale, "%s 在排队", {mb->Name}));
      }
    }
    touchLocked();
  }
}

// Outcome 0 is a finished turn whose text becomes a report, 1 a stopped one, and other values an
// error. If the member has left, nothing is posted, but the group is still returned so that the
// freed place is filled.
void Manager::TurnEnded(const std::string&, const std::string& jobId, int outcome, const std::string& text,
                        const std::vector<std::string>& texts) {
  if (jobId.empty()) return;
  handOver([&]() -> groupRec* {
    auto [g, jp] = outJobLocked(jobId);
    if (!jp) return nullptr;
    // Copied because the erase below would leave jp dangling while the report still needs the job.
    job j = *jp;
    eraseJob(g->Out, jobId);
    if (const memberRec* mb = g->member(j.MemberID)) {
      if (outcome == 1) {
        statusLocked(*g, i18n::T(g->Locale, "%s 停下了", {mb->Name}));
      } else if (outcome != 0) {
        std::string line = firstLine(text);
        statusLocked(*g, line.empty() ? i18n::T(g->Locale, "%s 出错了(详情在单聊里)", {mb->Name})
                                      : i18n::T(g->Locale, "%s 出错了:%s", {mb->Name, line}));
      } else {
        reportLocked(*g, *mb, j, withEarlierAssignments(text, texts, namesOf(*g)));
      }
    }
    return g;
  });
}

// Common frame for events that end a job or remove a member. change runs under mu_ and returns the
// group it altered, or null to do nothing further. The hold spans the time from the change until
// the follow-up jobs are released, and ends before flush.
void Manager::handOver(const std::function<groupRec*()>& change) {
  std::optional<busyHold> hold;
  std::vector<releaseItem> items;
  {
    std::lock_guard l(mu_);
    groupRec* g = change();
    if (!g) return;
    hold.emplace(*this);
    items = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  release(std::move(items));
  hold.reset();
  flush();
}

// Posts a member's answer and turns its mentions into new jobs, within the chain limit. The post
// and its notices come first, so a report is kept even when nothing may be handed on.
void Manager::reportLocked(groupRec& g, const memberRec& mb, const job& j, const std::string& text) {
  std::string clean = trimmed(stripSuggest(text));
  size_t n = runes(clean);
  std::string full(base::truncate_runes(clean, kFullReport));
  auto names = namesOf(g);
  auto pm = parseMentions(clean, names);

  std::vector<std::string> targets, mentions;
  // The reporting member is left out in both branches, so it can't give itself work by its own
  // name or by mentioning everyone.
  if (pm.all) {
    for (const auto& o : g.Members)
      if (o.ID != mb.ID) targets.push_back(o.ID);
    mentions = {"*"};
  } else {
    for (const auto& h : pm.hits)
      for (const auto& o : g.Members)
        if (o.Name == h && o.ID != mb.ID) {
          targets.push_back(o.ID);
          mentions.push_back(o.ID);
          break;
        }
  }
  const memberRec* ld = g.lead();
  const std::string leadId = ld ? ld->ID : "";
  const bool fromLead = !leadId.empty() && leadId == mb.ID;
  std::vector<std::string> blocked;
  // In a group that isn't open, members other than the lead may address the lead alone. The rest
  // is named in a notice to the user, and mentions shrink with targets so that the message shows
  // what was really passed on.
  if (!g.Open && !fromLead) {
    std::vector<std::string> keep;
    for (const auto& t : targets) {
      if (t == leadId)
        keep.push_back(t);
      else
        blocked.push_back("@" + g.member(t)->Name);
    }
    targets = keep;
    mentions = keep;
  }

  msgRec msg = appendMsgLocked(g, mb.ID, "report", reportText(clean, g.Locale), mentions, mb.WindowID);
  if (!blocked.empty())
    statusLocked(g, i18n::T(g.Locale, "%s 提到了 %s —— 成员互相隔离,没有转过去;要交给它,你来 @",
                            {mb.Name, base::join(blocked, " ")}));
  for (const auto& tok : pm.unknown) {
    // A name that matches nobody is reported once. The list keeps the latest 50, so an older one
    // can be reported again after it has dropped out.
    if (std::find(g.Unknown.begin(), g.Unknown.end(), tok) != g.Unknown.end()) continue;
    g.Unknown.push_back(tok);
    if (g.Unknown.size() > kUnknownKept) g.Unknown.erase(g.Unknown.begin(), g.Unknown.end() - kUnknownKept);
    statusLocked(g, i18n::T(g.Locale, "没有叫「%s」的成员", {tok}));
  }
  // Stopped since the job was made: its report hands nothing on.
  if (j.Gen != g.StopGen) return;

  bool forwarded = false;
  // Work given out by the lead returns to the lead even if the report doesn't mention it.
  // forwarded then keeps a mention of the lead from creating a second job for the same report.
  if (j.ViaLead && ld && !fromLead) {
    if (!chainSlotLocked(g)) return;
    job& f = enqueueLocked(g, *g.member(leadId), msg, true);
    f.Forward = true;
    if (n > kShownReport) f.Trigger.Text = full;
    forwarded = true;
  }
  for (const auto& t : targets) {
    if (forwarded && t == leadId) continue;
    // Ends the whole hand-over: this target and those after it get no job and aren't kept for
    // later.
    if (!chainSlotLocked(g)) return;
    const memberRec* tm = g.member(t);
    job& c = enqueueLocked(g, *tm, msg, true);
    // Set on jobs the lead hands out, which makes their reports come back through the forward
    // above.
    c.ViaLead = fromLead;
    if (fromLead && !g.Open && t != leadId) {
      std::string part(base::truncate_runes(partFor(full, tm->Name, names, false), kFullReport));
      if (!part.empty()) c.Trigger.Text = std::move(part);
    } else if (n > kShownReport) {
      c.Trigger.Text = full;
    }
  }
  // The matter counts as done when the lead mentions nobody, wasn't sharing the post with others
  // and has no work pending.
  if (fromLead && mentions.empty() && !j.Shared && !g.leadWorkPending())
    statusLocked(g, i18n::T(g.Locale, "组长:这件事做完了"));
}

// Stops in four steps: mark the group, withdraw from the windows, clear Out, then stop running
// turns. Locks are taken one after the other and never nested here, since release takes
// dispatchMu_ before mu_.
void Manager::stopAll(const Reply& reply, const std::string& locale, const Inbound& in) {
  int64_t withdrawn = 0;
  std::vector<std::string> windows;
  std::string gid;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return answer(reply, in.reqId, kNoGroup);
    if (!locale.empty()) g->Locale = locale;
    withdrawn = static_cast<int64_t>(g->Queue.size());
    g->Queue.clear();
    g->ChainUsed = 0;
    g->ChainPaused = false;
    // Raised before the withdrawal: a job composed earlier is found stale at hand-off.
    g->StopGen++;
    for (const auto& mb : g->Members) windows.push_back(mb.WindowID);
    // The group may be deleted between the locked sections, so its id is kept and looked up again
    // instead of reusing g.
    gid = g->ID;
    touchLocked();
  }
  std::vector<std::string> dropped;
  {
    std::lock_guard d(dispatchMu_);
    for (const auto& w : windows)
      for (auto& id : host_->DropDispatched(w)) dropped.push_back(std::move(id));
  }
  {
    std::lock_guard l(mu_);
    if (auto* g = findLocked(gid)) {
      // Adds withdrawn jobs to those that were still queued: 3 queued and 2 taken back from
      // windows report 5. Jobs the host didn't give back stay in Out until their own end is
      // reported.
      for (const auto& id : dropped)
        if (eraseJob(g->Out, id)) withdrawn++;
      statusLocked(*g, withdrawn == 0 ? i18n::T(g->Locale, "已全部停下")
                                      : i18n::T(g->Locale, "已全部停下,撤回了 %d 件还没开始的活", {withdrawn}));
      touchLocked();
    }
  }
  // Comes after the withdrawal, so jobs given back by a window are no longer there when its
  // running turn is stopped.
  for (const auto& w : windows) host_->Stop(w);
  flush();
}

// A repeated event for the same job does nothing. A start also shows that the member's queue moves
// again, so Paused is cleared and a later pause gets its own notice.
void Manager::DispatchStarted(const std::string&, const std::string& jobId) {
  if (jobId.empty()) return;
  {
    std::lock_guard l(mu_);
    auto [g, j] = outJobLocked(jobId);
    if (!j || j->Started) return;
    j->Started = true;
    if (auto* mb = g->member(j->MemberID)) {
      mb->Paused = false;
      statusCodeLocked(*g, i18n::T(g->Locale, "%s 开始干活", {mb->Name}), "started");
    }
    touchLocked();
  }
  flush();
}

// The flag keeps repeated events from posting the notice again until DispatchStarted clears it.
void Manager::QueuePaused(const std::string& windowId) {
  {
    std::lock_guard l(mu_);
    auto [g, mb] = memberByWindowLocked(windowId);
    if (!mb || mb->Paused) return;
    mb->Paused = true;
    statusLocked(*g, i18n::T(g->Locale, "%s 上一轮出错了,排着的活暂停了 —— 去单聊里处理一下,发任意一条消息就接着来",
                             {mb->Name}));
    touchLocked();
  }
  flush();
}

// The job is given up and not queued again, and its member stays in the group.
void Manager::DispatchLost(const std::string&, const std::string& jobId) {
  handOver([&]() -> groupRec* {
    auto [g, j] = outJobLocked(jobId);
    if (!j) return nullptr;
    std::string mid = j->MemberID;
    eraseJob(g->Out, jobId);
    if (const auto* mb = g->member(mid)) statusLocked(*g, i18n::T(g->Locale, kLost, {mb->Name}));
    return g;
  });
}

// handOver pumps afterwards, which also drops queued jobs whose member is no longer found.
void Manager::WindowClosed(const std::string& windowId) {
  handOver([&]() -> groupRec* {
    auto [g, mb] = memberByWindowLocked(windowId);
    if (!mb) return nullptr;
    std::string mid = mb->ID;
    removeMemberLocked(*g, mid, i18n::T(g->Locale, "%s 的对话在别处被关掉了,已移出群聊", {mb->Name}));
    return g;
  });
}

// Brings the stored lists in line with what the windows still hold, then continues with the queue.
// One hold covers the groups together until their items are released.
void Manager::Resume() {
  std::optional<busyHold> hold;
  std::vector<releaseItem> items;
  {
    std::lock_guard l(mu_);
    hold.emplace(*this);
    for (auto& gp : groups_) {
      groupRec& g = *gp;
      // A member whose window is missing is kept: a crash between the two files, or a window
      // list that failed to load, must not cost the group its members.
      for (const auto& mb : g.Members)
        if (!host_->HasWindow(mb.WindowID))
          base::logf("groups.json: member {} of group {} has no window {} - kept", mb.ID, g.ID, mb.WindowID);
      // Walks a copy because jobs are erased from Out on the way. This has to precede the pump, or
      // lost jobs would still count towards MaxBusy and hold back waiting ones.
      for (const auto& j : std::vector<job>(g.Out)) {
        const memberRec* mb = g.member(j.MemberID);
        if (!mb) {
          eraseJob(g.Out, j.ID);
        } else if (!host_->HasDispatch(mb->WindowID, j.ID)) {
          eraseJob(g.Out, j.ID);
          statusLocked(g, i18n::T(g.Locale, kLost, {mb->Name}));
        }
      }
      if (!g.Queue.empty())
        statusLocked(g, i18n::T(g.Locale, "电脑端重启过:接着派还没放出去的 %d 件活", {static_cast<int64_t>(g.Queue.size())}));
      for (auto& it : pumpLocked(g)) items.push_back(std::move(it));
      announceQueuedLocked(g);
    }
    touchLocked();
  }
  release(std::move(items));
  hold.reset();
  flush();
}

}  // namespace zvt::group
