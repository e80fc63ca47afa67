// Client operations on groups and members. Checks that need the window side run with the
// lock released, so each change looks its group and member up again before it applies.
#include <ctime>
#include <set>

#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::group {

namespace {

constexpr std::string_view kNoGroup = "群聊不存在(可能已被删除)";
constexpr std::string_view kNoMember = "成员不存在(可能已被移出)";
constexpr std::string_view kMissingMember = "缺少成员参数";
constexpr std::string_view kTooMany = "一个群最多 %d 个成员";

// The text travels as a key with its arguments apart, not formatted here.
void answer(const Reply& reply, const std::string& reqId, std::string_view key, i18n::Args args = {}) {
  reply(protocol::ErrorK(reqId, "", std::string(key), std::move(args)));
}

// A host's error frame, answered under the request's id.
void answerHost(const Reply& reply, const std::string& reqId, Outbound f) {
  // The frame was taken by value, so setting the id leaves the caller's frame as it was.
  f.reqId = reqId;
  reply(f);
}

void noGroup(const Reply& reply, const std::string& reqId) { answer(reply, reqId, kNoGroup); }

void nameTakenErr(const Reply& reply, const std::string& reqId, const std::string& name) {
  answer(reply, reqId, "群里已经有叫「%s」的成员了", {name});
}

// Turns a blank setting into an unset one, so that a new window's plan carries either a real value
// or none.
Opt nilIfBlank(const Opt& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string cutColor(const std::string& c) { return std::string(base::truncate_runes(trimmed(c), kMaxColor)); }

// Trailing slashes are dropped first, so "/srv/app/" and "/srv/app" both give "app".
std::string lastElement(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.rfind('/');
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

// Reads the group's Out list, so the caller holds the lock, and it must run before the member is
// removed. part needs the ids later, when the record may be gone.
std::vector<std::string> outIds(const groupRec& g, const std::string& memberId) {
  std::vector<std::string> ids;
  for (const auto& j : g.Out)
    if (j.MemberID == memberId) ids.push_back(j.ID);
  return ids;
}

}  // namespace

// Answers the error itself and returns false; the caller then just returns. The name must arrive
// trimmed, since a name of blanks would pass the empty check.
bool checkName(const Reply& reply, const std::string& reqId, const std::string& name) {
  if (name.empty()) {
    answer(reply, reqId, "成员名不能为空");
    return false;
  }
  if (runes(name) > static_cast<size_t>(kMaxName)) {
    answer(reply, reqId, "成员名太长(最多 %d 个字)", {kMaxName});
    return false;
  }
  // The sign is refused in both widths because parseMentions looks for names right after one. Line
  // breaks are refused because lineLeadMentions and partFor read a text line by line, and a name
  // across two lines could not match there.
  if (name.find('@') != std::string::npos || name.find("＠") != std::string::npos ||
      name.find('\r') != std::string::npos || name.find('\n') != std::string::npos) {
    answer(reply, reqId, "成员名里不能有 @ 或换行");
    return false;
  }
  // parseMentions tries member names before the aliases, so a member with this name would capture
  // every call to all. "all" and "everyone" need no ban here, as allAlias gives way to a member
  // who bears them.
  if (name == "所有人") {
    answer(reply, reqId, "「所有人」是保留的名字,换一个");
    return false;
  }
  return true;
}

bool checkRole(const Reply& reply, const std::string& reqId, const std::string& role) {
  if (runes(role) > static_cast<size_t>(kMaxRole)) {
    answer(reply, reqId, "职责太长(最多 %d 个字)", {kMaxRole});
    return false;
  }
  return true;
}

// Dispatches by the frame's type. A type that is not in this chain gets no reply from here.
void Manager::Handle(const Reply& reply, const std::string& locale, const Inbound& in) {
  const std::string& t = in.type;
  if (t == "groupList") {
    reply(Frame(in.reqId));
  } else if (t == "groupCreate") {
    create(reply, locale, in);
  } else if (t == "groupUpdate") {
    update(reply, locale, in);
  } else if (t == "groupDelete") {
    deleteGroup(reply, in);
  } else if (t == "groupHistory") {
    history(reply, in);
  } else if (t == "groupSend") {
    sendMsg(reply, locale, in);
  } else if (t == "groupStop") {
    stopAll(reply, locale, in);
  } else if (t == "memberAdd") {
    memberAdd(reply, locale, in);
  } else if (t == "memberUpdate") {
    memberUpdate(reply, locale, in);
  } else if (t == "memberRemove") {
    memberRemove(reply, locale, in);
  }
}

// Checks title and notice before asking the host for a directory, so a refused request gets no
// further than the text checks. The group is built without the lock, which is taken only to insert
// it.
void Manager::create(const Reply& reply, const std::string& locale, const Inbound& in) {
  std::string title = oneLine(in.title);
  if (runes(title) > static_cast<size_t>(kMaxTitle)) return answer(reply, in.reqId, "群名太长(最多 %d 个字)", {kMaxTitle});
  std::string notice;
  if (in.notice) {
    notice = trimmed(*in.notice);
    if (runes(notice) > static_cast<size_t>(kMaxNotice))
      return answer(reply, in.reqId, "群公告太长(最多 %d 个字)", {kMaxNotice});
  }
  auto res = host_->ResolveDir(trimmed(in.dir));
  if (res.err) return answerHost(reply, in.reqId, *res.err);
  // Without a title, a directory the host reports as made gives a dated title such as "03-07
  // 14:05" in the group's language; otherwise the directory's last element is used.
  if (title.empty()) {
    if (res.made) {
      std::time_t t = std::chrono::system_clock::to_time_t(now_());
      std::tm tm{};
      // localtime_r fills the caller's own struct, where localtime would share one between
      // threads.
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
      title = i18n::T(locale, "群聊 %s", {std::string(buf)});
    } else {
      title = lastElement(res.dir);
    }
  }
  auto g = std::make_shared<groupRec>();
  g->ID = newID("g");
  g->Title = title;
  g->Dir = res.dir;
  g->Notice = notice;
  g->Created = g->LastActive = nowMs();
  g->MaxBusy = 3;
  g->ChainLimit = 20;
  g->Locale = locale;
  g->NextSeq = 1;
  // The id is copied out because g is moved into groups_ below, while the reply still needs it.
  std::string id = g->ID;
  {
    std::lock_guard l(mu_);
    // New groups go to the front of the list.
    groups_.insert(groups_.begin(), std::move(g));
    touchLocked();
  }
  Outbound f;
  f.type = "groupCreated";
  f.reqId = in.reqId;
  f.groupId = id;
  flushAnswering([&] { reply(f); });
}

// Changes only what the request carries. An empty title or a limit of zero or less means
// unchanged, while a notice that is present but blank clears the old one. Success is not answered
// from here; only errors use `reply`.
void Manager::update(const Reply& reply, const std::string& locale, const Inbound& in) {
  std::string title = oneLine(in.title);
  if (runes(title) > static_cast<size_t>(kMaxTitle)) return answer(reply, in.reqId, "群名太长(最多 %d 个字)", {kMaxTitle});
  std::optional<std::string> notice;
  if (in.notice) {
    notice = trimmed(*in.notice);
    if (runes(*notice) > static_cast<size_t>(kMaxNotice))
      return answer(reply, in.reqId, "群公告太长(最多 %d 个字)", {kMaxNotice});
  }
  // Both lists are filled under the lock and acted on after it, as the host is not to be called
  // while mu_ is held.
  std::vector<personaSet> personas;
  std::vector<releaseItem> freed;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return noGroup(reply, in.reqId);
    if (!locale.empty()) g->Locale = locale;
    bool renamed = !title.empty() && title != g->Title;
    if (renamed) g->Title = title;
    if (notice) g->Notice = *notice;
    // Values above the ceiling are cut, not refused: 50 becomes 20 here, and 500 becomes 200 for
    // the chain limit.
    if (in.maxBusy > 0) g->MaxBusy = std::min<int64_t>(in.maxBusy, 20);
    if (in.chainLimit > 0) g->ChainLimit = std::min<int64_t>(in.chainLimit, 200);
    // The request and the record hold opposite senses: isolated true stores Open false, and
    // leadTools true stores NoLeadTools false.
    if (in.isolated) g->Open = !*in.isolated;
    if (in.leadTools) g->NoLeadTools = !*in.leadTools;
    // The persona text contains the group title, so a rename makes the persona of each member
    // stale.
    if (renamed)
      for (const auto& mb : g->Members)
        personas.push_back({mb.WindowID, personaText(g->Locale, g->Title, mb.Name, mb.Role)});
    // Runs after the new limits are stored, so that the queue is judged by them. The items it
    // returns are passed to release once the lock is gone.
    freed = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  for (const auto& p : personas) host_->SetPersona(p.windowID, p.persona);
  release(std::move(freed));
  flush();
}

// Takes the group out of the list under the lock, then parts with its member windows one by one.
// Members and their job ids are copied first, because the windows are handled after the lock is
// released.
void Manager::deleteGroup(const Reply& reply, const Inbound& in) {
  std::vector<memberRec> members;
  std::map<std::string, std::vector<std::string>> out;
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->ID == in.groupId; });
    if (in.groupId.empty() || it == groups_.end()) return noGroup(reply, in.reqId);
    // This shared pointer keeps the record alive after the erase, for the reads that follow.
    auto g = *it;
    groups_.erase(it);
    members = g->Members;
    for (const auto& mb : members) out[mb.ID] = outIds(*g, mb.ID);
    touchLocked();
  }
  // The group leaves groups.json before its member windows leave windows.json (as above).
  flush();
  for (const auto& mb : members) part(mb, out[mb.ID], false);
}

// Returns the page that ends just before the message named in `before`, or the newest page if none
// is named. Were kHistoryPage 50, 120 messages would give indexes 70 to 119, and then, asked with
// the ID at 70, 20 to 69.
void Manager::history(const Reply& reply, const Inbound& in) {
  Outbound f;
  f.type = "groupHistory";
  f.reqId = in.reqId;
  f.groupId = in.groupId;
  std::vector<protocol::GroupMsg> page;
  bool more = false;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return noGroup(reply, in.reqId);
    size_t end = g->Msgs.size();
    if (!in.before.empty()) {
      end = 0;
      bool found = false;
      for (size_t i = 0; i < g->Msgs.size(); i++)
        if (g->Msgs[i].ID == in.before) {
          end = i;
          found = true;
          break;
        }
      // An ID that is not found yields an empty page with hasMore false, so a client that pages
      // back stops there instead of getting the newest messages again.
      if (!found) end = 0;
    }
    // The comparison comes first because the sizes are unsigned; a plain subtraction would wrap
    // around for a short history.
    size_t start = end > kHistoryPage ? end - kHistoryPage : 0;
    for (size_t i = start; i < end; i++) page.push_back(g->Msgs[i].copyMsg());
    more = start > 0;
  }
  f.messages = std::move(page);
  f.hasMore = more;
  reply(f);
}

// Ends the group's hold on a member's window. A window that was adopted, or whose chat is to be
// kept, lives on and is only released; one made for the group is closed. Callers come here after
// giving up mu_, with job ids they gathered under it.
void Manager::part(const memberRec& mb, const std::vector<std::string>& jobIds, bool keepChat) {
  if (mb.Adopted || keepChat) {
    std::vector<std::string> dropped;
    {
      // dispatchMu_ covers only the drop and is free again before the host is asked to stop or
      // release the window.
      std::lock_guard d(dispatchMu_);
      dropped = host_->DropDispatched(mb.WindowID);
    }
    std::set<std::string> gone(dropped.begin(), dropped.end());
    for (const auto& id : jobIds) {
      // A dropped job needs no stop. One that was not dropped and that the host still has is the
      // turn now running.
      if (gone.contains(id)) continue;
      if (host_->HasDispatch(mb.WindowID, id)) {
        // The window's running turn is the group's work.
        host_->Stop(mb.WindowID);
        // Stop acts on the window, not on a single job, so one call is enough.
        break;
      }
    }
    host_->ReleaseWindow(mb.WindowID, mb.Name);
    return;
  }
  host_->CloseWindow(mb.WindowID);
}

// A group whose pin was never set always takes the value. One that has a value changes only if
// onlyWhereUnset is false and the value differs. Unknown ids are skipped, and nothing is saved
// when nothing changed.
void Manager::SetPinned(const std::vector<std::string>& ids, bool pinned, bool onlyWhereUnset) {
  bool changed = false;
  {
    std::lock_guard l(mu_);
    for (const auto& id : ids) {
      auto* g = findLocked(id);
      if (!g) continue;
      if (!g->Pinned || (!onlyWhereUnset && *g->Pinned != pinned)) {
        g->Pinned = pinned;
        changed = true;
      }
    }
    if (changed) touchLocked();
  }
  if (changed) flush();
}

// --- Members ---

std::pair<std::string, bool> Manager::memberDir(const Reply& reply, const std::string& reqId, const std::string& dir,
                                                const std::string& groupDir) {
  std::string d = trimmed(dir);
  // A blank directory means the group's own, which needs no resolving.
  if (d.empty()) return {groupDir, true};
  auto res = host_->ResolveDir(d);
  if (res.err) {
    answerHost(reply, reqId, *res.err);
    return {"", false};
  }
  // The test is on the path the host resolved, not on the text the client sent, as only the
  // resolved one is stored and used.
  if (!within(res.dir, groupDir)) {
    answer(reply, reqId, "成员的工作目录要在群的目录里面");
    return {"", false};
  }
  return {res.dir, true};
}

// Works in three steps: check and copy the group's data under the lock, make or adopt a window
// without it, then let join check again and add the member. A failure in the last step undoes the
// window.
void Manager::memberAdd(const Reply& reply, const std::string& locale, const Inbound& in) {
  if (!in.member) return answer(reply, in.reqId, kMissingMember);
  const auto& ms = *in.member;
  memberRec rec;
  rec.Name = trimmed(ms.name.value_or(""));
  if (!checkName(reply, in.reqId, rec.Name)) return;
  rec.Role = trimmed(ms.role.value_or(""));
  if (!checkRole(reply, in.reqId, rec.Role)) return;
  rec.Color = cutColor(ms.color.value_or(""));
  rec.Lead = ms.lead.value_or(false);
  std::string gid, gdir, gtitle, glocale;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return noGroup(reply, in.reqId);
    // The limit and the name are checked early so that a doomed request makes no window. This is
    // not final: the lock is released below, and join repeats both checks.
    if (g->Members.size() >= static_cast<size_t>(kMaxMembers)) return answer(reply, in.reqId, kTooMany, {kMaxMembers});
    if (g->nameTaken(rec.Name, "")) return nameTakenErr(reply, in.reqId, rec.Name);
    if (!locale.empty()) g->Locale = locale;
    gid = g->ID;
    gdir = g->Dir;
    gtitle = g->Title;
    glocale = g->Locale;
  }
  std::string win = trimmed(ms.windowId.value_or(""));
  // A window id in the request means an existing window joins the group. The requested directory
  // and engine are not looked at on that path.
  if (!win.empty()) return adopt(reply, in, win, std::move(rec), gid, gtitle, glocale);

  auto [dir, ok] = memberDir(reply, in.reqId, ms.dir.value_or(""), gdir);
  if (!ok) return;
  // The member's id is made before the window, because the window's plan must carry it.
  rec.ID = newID("mb");
  WindowSpec plan;
  plan.Dir = dir;
  plan.Title = rec.Name;
  plan.Engine = trimmed(ms.engine.value_or(""));
  plan.Consent = in.consent;
  plan.Model = nilIfBlank(ms.model);
  plan.Effort = nilIfBlank(ms.effort);
  plan.PermMode = nilIfBlank(ms.permMode);
  plan.Locale = glocale;
  plan.GroupID = gid;
  plan.MemberID = rec.ID;
  plan.Persona = personaText(glocale, gtitle, rec.Name, rec.Role);
  auto [newWin, err] = host_->CreateMemberWindow(plan);
  if (err) return answerHost(reply, in.reqId, *err);
  rec.WindowID = newWin;
  rec.Dir = dir;
  // If join refuses, the window just made belongs to no member, so the undo step closes it.
  join(reply, in.reqId, gid, std::move(rec), [this, newWin] { host_->CloseWindow(newWin); }, {});
}

// Brings an existing window into the group. Its directory comes from the host's answer, and the
// model, effort and permission mode go on as the request gave them, blank values included, unlike
// for a new window.
void Manager::adopt(const Reply& reply, const Inbound& in, const std::string& windowId, memberRec rec,
                    const std::string& groupId, const std::string& groupTitle, const std::string& groupLocale) {
  const auto& ms = *in.member;
  rec.ID = newID("mb");
  AdoptSpec plan;
  plan.Title = rec.Name;
  plan.Model = ms.model;
  plan.Effort = ms.effort;
  plan.PermMode = ms.permMode;
  plan.GroupID = groupId;
  plan.MemberID = rec.ID;
  plan.Persona = personaText(groupLocale, groupTitle, rec.Name, rec.Role);
  auto [dir, err] = host_->AdoptWindow(windowId, plan);
  if (err) return answerHost(reply, in.reqId, *err);
  rec.WindowID = windowId;
  rec.Dir = dir;
  // part reads this flag later and releases the window instead of closing it when the member or
  // the group goes.
  rec.Adopted = true;
  // The undo step needs the name after rec has been moved into join, so it captures a copy. It
  // releases the window and does not close it, since the window was there before the group took it
  // in.
  std::string name = rec.Name;
  join(reply, in.reqId, groupId, std::move(rec), [this, windowId, name] { host_->ReleaseWindow(windowId, name); },
       {});
}

// Adds the finished member, or undoes its window and answers why not. Each refusal gives up the
// lock before calling `undo`, because that calls into the host.
void Manager::join(const Reply& reply, const std::string& reqId, const std::string& groupId, memberRec rec,
                   const std::function<void()>& undo, const std::vector<std::function<void(groupRec&)>>& extra) {
  {
    std::unique_lock l(mu_);
    auto* g = findLocked(groupId);
    if (!g) {
      l.unlock();
      undo();
      return noGroup(reply, reqId);
    }
    // The window was made without the lock: another addition may have come first.
    if (g->nameTaken(rec.Name, "")) {
      l.unlock();
      undo();
      return nameTakenErr(reply, reqId, rec.Name);
    }
    if (g->Members.size() >= static_cast<size_t>(kMaxMembers)) {
      l.unlock();
      undo();
      return answer(reply, reqId, kTooMany, {kMaxMembers});
    }
    // A group has at most one lead, so a new lead takes the mark from the others before it is
    // added.
    if (rec.Lead)
      for (auto& mb : g->Members) mb.Lead = false;
    // Stores a copy, because the answer below still reads rec.
    g->Members.push_back(rec);
    // The extra steps run under the same lock, after the member is in the list, so they can find
    // it there.
    for (const auto& step : extra) step(*g);
    touchLocked();
  }
  Outbound f;
  f.type = "memberAdded";
  f.reqId = reqId;
  f.windowId = rec.WindowID;
  f.groupId = groupId;
  f.memberId = rec.ID;
  flushAnswering([&] { reply(f); });
}

// Checks under the lock, calls the host without it, then locks again to write the record. Every
// field is optional, and one left out keeps its value.
void Manager::memberUpdate(const Reply& reply, const std::string& locale, const Inbound& in) {
  if (!in.member) return answer(reply, in.reqId, kMissingMember);
  const auto& ms = *in.member;
  std::optional<std::string> name, role, color;
  if (ms.name) {
    name = trimmed(*ms.name);
    if (!checkName(reply, in.reqId, *name)) return;
  }
  if (ms.role) {
    role = trimmed(*ms.role);
    if (!checkRole(reply, in.reqId, *role)) return;
  }
  if (ms.color) color = cutColor(*ms.color);
  std::string win, mdir, gdir;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return noGroup(reply, in.reqId);
    auto* mb = g->member(in.memberId);
    if (!mb) return answer(reply, in.reqId, kNoMember);
    // The member's own id is passed so that sending its present name again is no clash.
    if (name && g->nameTaken(*name, mb->ID)) return nameTakenErr(reply, in.reqId, *name);
    win = mb->WindowID;
    mdir = mb->Dir;
    gdir = g->Dir;
  }
  // The directory is fixed once the member exists, but a form may send it back unchanged. Blank
  // stands for the group's directory: with both at "/srv/app", blank passes and "/srv/app/web" is
  // refused.
  if (ms.dir) {
    std::string d = trimmed(*ms.dir);
    std::string want = gdir;
    if (!d.empty()) {
      auto res = host_->ResolveDir(d);
      if (res.err) return answerHost(reply, in.reqId, *res.err);
      want = res.dir;
    }
    if (want != mdir) return answer(reply, in.reqId, "成员的工作目录建好后不能改;要换目录,先移出再重新添加");
  }
  if (ms.engine) {
    // The host can refuse an engine, so this comes before the options and the record: a refusal
    // leaves both unchanged.
    if (auto err = host_->SetWindowEngine(win, trimmed(*ms.engine), in.consent)) return answerHost(reply, in.reqId, *err);
  }
  if (ms.model || ms.effort || ms.permMode) host_->SetWindowOpts(win, ms.model, ms.effort, ms.permMode);
  bool renamed = false;
  std::string persona, newName;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    // The group or the member may have gone while the lock was free. There is then nothing left to
    // update, and the request ends without an answer.
    if (!g) return;
    auto* mb = g->member(in.memberId);
    if (!mb) return;
    // Another request may have taken the name since the first check, so it is tested again before
    // it is written.
    if (name && *name != mb->Name && g->nameTaken(*name, mb->ID)) return nameTakenErr(reply, in.reqId, *name);
    if (!locale.empty()) g->Locale = locale;
    if (name && *name != mb->Name) {
      mb->Name = *name;
      renamed = true;
    }
    if (role) mb->Role = *role;
    if (color) mb->Color = *color;
    if (ms.lead) {
      if (*ms.lead)
        for (auto& other : g->Members) other.Lead = false;
      // The lookup is repeated: clearing every lead above kept the member's address.
      mb->Lead = *ms.lead;
    }
    // Built after name, role and locale are written, so that the text reflects all of them.
    persona = personaText(g->Locale, g->Title, mb->Name, mb->Role);
    newName = mb->Name;
    touchLocked();
  }
  if (renamed) host_->SetWindowTitle(win, newName);
  host_->SetPersona(win, persona);
  flush();
}

// Takes the member out of the record first and deals with its window afterwards. With keepChat the
// window stays as an ordinary chat, and the note in the group says so.
void Manager::memberRemove(const Reply& reply, const std::string& locale, const Inbound& in) {
  memberRec gone;
  std::vector<std::string> jobIds;
  std::vector<releaseItem> freed;
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(in.groupId);
    if (!g) return noGroup(reply, in.reqId);
    auto* mb = g->member(in.memberId);
    if (!mb) return answer(reply, in.reqId, kNoMember);
    if (!locale.empty()) g->Locale = locale;
    // Record and job ids are copied before the removal, since mb points into the member list that
    // is about to change.
    gone = *mb;
    jobIds = outIds(*g, mb->ID);
    // The note is written in the group's locale, which the line above may just have set from the
    // request.
    std::string note = in.keepChat ? i18n::T(g->Locale, "%s 移到了对话列表(不再是群成员)", {gone.Name})
                                   : i18n::T(g->Locale, "%s 被移出群聊", {gone.Name});
    removeMemberLocked(*g, gone.ID, std::move(note));
    // Removing a member can change what may run, so the queue is looked at again under the same
    // lock.
    freed = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  // groups.json lets the member go before its window goes from windows.json: a kill between
  // the two saves leaves a window whose group does not name it (released at the next start),
  // never a member without its window.
  flush();
  part(gone, jobIds, in.keepChat);
  // The freed work starts only after the old member's window has been dealt with; the second flush
  // follows it.
  release(std::move(freed));
  flush();
}

}  // namespace zvt::group
