// Lead operations: what a group's lead does through its tools. They act as the client
// operations do, but answer with values and plain errors, and each change leaves a status
// note so that the user sees what the lead did.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/mentions.hpp"
#include "server/i18n/translate.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::group {

namespace {

// Counted in characters by runes() after trimming, not in bytes. A text of exactly this length is
// still accepted.
constexpr size_t kMaxPost = 50000;

// The order matters twice: kColorNames refers to these entries by position, and autoColor hands
// them out from the front.
constexpr std::array<std::string_view, 8> kPalette = {"#5b8cff", "#f29b4b", "#3fc98a", "#b58cff",
                                                      "#f2707a", "#49c2d6", "#8e97a6", "#e6c04f"};
// The values are positions in kPalette, so a change of order there must be made here too. Both
// spellings of gray share position 6.
const std::map<std::string, int, std::less<>> kColorNames = {
    {"blue", 0}, {"orange", 1}, {"green", 2}, {"purple", 3}, {"red", 4},
    {"cyan", 5}, {"gray", 6},   {"grey", 6},  {"yellow", 7}};

// The single answer to a refusal by leadLocked. The lead can't tell from it whether the group is
// gone, its tools are off or the caller isn't the lead.
base::Error leadOff() { return base::Error(errLeadToolsOff, errLeadToolsOff.name); }

// Changes only the bytes A to Z, so UTF-8 text passes through intact and the result doesn't depend
// on the process locale.
std::string lowerASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string quoteQ(std::string_view s) { return base::quote(s); }

std::string joinNames(const groupRec& g) {
  std::string out;
  for (const auto& mb : g.Members) {
    if (!out.empty()) out += ", ";
    out += mb.Name;
  }
  return out;
}

std::vector<std::string> namesOf(const groupRec& g) {
  std::vector<std::string> names;
  for (const auto& mb : g.Members) names.push_back(mb.Name);
  return names;
}

// Stands in for a client's reply function: keeps the first error, translated.
struct leadSink {
  std::string locale;
  // Empty means that nothing has failed so far. The shared client operations return no result of
  // their own here, so the lead operations test this field after calling them.
  std::optional<base::Error> err;

  // Frames other than errors are dropped, and a later error doesn't replace the first. A frame
  // without a message key carries finished text, which is used as it is.
  void send(const Outbound& f) {
    if (f.type != "error" || err) return;
    err = base::Error(f.MsgKey.empty() ? f.message : i18n::T(locale, f.MsgKey, f.MsgArgs));
  }
  // The returned function holds a pointer to this sink, so the sink must outlive every call of it.
  Reply reply() {
    return [this](const Outbound& f) { send(f); };
  }
  // Builds the same kind of frame a client would get and runs it through send(), so the key is
  // translated in one place. If an error was already kept, that earlier one is returned instead.
  base::Error errK(std::string key, i18n::Args args = {}) {
    send(protocol::ErrorK("", "", std::move(key), std::move(args)));
    return *err;
  }
};

// A lead may not give a member more than it has itself.
std::optional<base::Error> permAbove(const Opt& mode, const std::string& leadMode) {
  // An unset or blank mode asks for nothing and passes.
  if (!mode) return std::nullopt;
  std::string m = trimmed(*mode);
  if (m.empty()) return std::nullopt;
  // Equal ranks are allowed. A lead on "acceptEdits" (2) may give "plan" (0) or "acceptEdits", but
  // "bypassPermissions" (3) is refused.
  if (permRank(m) <= permRank(leadMode)) return std::nullopt;
  return base::Error(fmt::format("permission mode {} is more permissive than your own ({}) — a lead can't give a "
                                 "member more than it has",
                                 quoteQ(m), leadMode.empty() ? "default" : leadMode));
}

// An empty value has its own meaning for some fields: model and effort go back to the default,
// engine follows the current account, and notice was cleared. Role and notice don't repeat their
// new text, which can be long. An unlisted field is shown by its bare name.
std::string changeText(const std::string& locale, const LeadChange& c) {
  auto T = [&](std::string_view key, i18n::Args a = {}) { return i18n::T(locale, key, a); };
  const std::string& f = c.Field;
  const std::string& v = c.Value;
  if (f == "name") return T("名字 → 「%s」", {v});
  if (f == "role") return T("职责");
  if (f == "color") return T("颜色");
  if (f == "model") return T("模型 → %s", {v.empty() ? T("默认") : v});
  if (f == "effort") return T("力度 → %s", {v.empty() ? T("默认") : v});
  if (f == "engine") return v.empty() ? T("平台 → 跟随当前账号") : T("平台 → %s", {v});
  if (f == "permMode") return T("权限 → %s", {permLabel(locale, v)});
  if (f == "title") return T("群名 → 「%s」", {v});
  if (f == "notice") return v.empty() ? T("清空了群公告") : T("群公告");
  if (f == "maxBusy") return T("同时干活最多 %s 人", {v});
  if (f == "chainLimit") return T("自动派活最多连锁 %s 次", {v});
  return f;
}

}  // namespace

// Ranks modes from strictest to most permissive for permAbove. Any other string, the empty default
// included, ranks 1, between "plan" and "acceptEdits".
int permRank(std::string_view mode) {
  if (mode == "plan") return 0;
  if (mode == "acceptEdits") return 2;
  if (mode == "bypassPermissions") return 3;
  return 1;
}

// An empty result means that no color was asked for, which isn't an error: LeadCreateMember then
// picks one and LeadUpdateMember keeps the old one. " Blue " gives "#5b8cff", and "#ABC" gives
// "#abc".
base::Result<std::string> leadColor(std::string_view text) {
  std::string t = lowerASCII(trimmed(text));
  if (t.empty()) return std::string();
  if (auto it = kColorNames.find(t); it != kColorNames.end()) return std::string(kPalette[it->second]);
  // Compiled once, on first use. The text is already in lower case, so the pattern needs no A-F.
  static const RE2 hex("^#(?:[0-9a-f]{3}|[0-9a-f]{6})$");
  if (RE2::FullMatch(t, hex)) return t;
  return base::Failf("color {} isn't valid — use blue, orange, green, purple, red, cyan, gray, yellow, or a #rrggbb value",
                     quoteQ(text));
}

// The fallback covers the same modes that permRank puts at 1, so an empty or unlisted mode reads
// as asking at each step.
std::string permLabel(const std::string& locale, std::string_view mode) {
  if (mode == "acceptEdits") return i18n::T(locale, "改文件不用问");
  if (mode == "bypassPermissions") return i18n::T(locale, "全部允许");
  if (mode == "plan") return i18n::T(locale, "计划模式");
  return i18n::T(locale, "每步都问");
}

std::string changesText(const std::string& locale, const std::vector<LeadChange>& changes) {
  // The separator is translated as well, since the list mark differs between languages.
  std::string sep = i18n::T(locale, "、");
  std::string out;
  for (size_t i = 0; i < changes.size(); i++) {
    if (i) out += sep;
    out += changeText(locale, changes[i]);
  }
  return out;
}

// Tells whether a line begins with a mark that works only at the start of a line. List marks need
// their space, so "-5" doesn't count.
bool markdownLead(std::string_view line) {
  for (std::string_view p : {"#", "- ", "* ", "+ ", ">", "```", "~~~", "|"})
    if (line.starts_with(p)) return true;
  // A number counts only with a dot or bracket right after its digits: "12. x" and "3) y" match,
  // "2024 plan" and a bare "12" don't.
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  return i > 0 && i < line.size() && (line[i] == '.' || line[i] == ')');
}

// Makes sure the posted text shows whom it is for. For targets A and B, "fix it" becomes "@A @B
// fix it". A text that already addresses everyone or at least one target stays as it is;
// LeadAssign stores all the target ids with the message anyway.
std::string withAssignMentions(const std::string& text, const std::vector<std::string>& targets,
                               const std::vector<std::string>& names) {
  auto res = parseMentions(text, names);
  if (res.all) return text;
  for (const auto& t : targets)
    if (std::find(res.hits.begin(), res.hits.end(), t) != res.hits.end()) return text;
  std::string prefix;
  for (const auto& t : targets) {
    if (!prefix.empty()) prefix += " ";
    prefix += "@" + t;
  }
  // Without a newline find() gives npos, and substr then takes the whole text.
  std::string first = trimmed(std::string_view(text).substr(0, text.find('\n')));
  // A markdown mark must stay at the start of its line. With a space, "- parser" would become "@A
  // - parser" and stop being a list item, so the prefix gets its own line.
  return prefix + (markdownLead(first) ? "\n" : " ") + text;
}

// Accepts an id or a name, with or without a leading @. Ids are tried first, so a member whose
// name equals another's id can't hide that one. The result points into Members and holds only
// while mu_ is held and no member is added or removed.
memberRec* groupRec::findMember(std::string_view ref) {
  std::string t = trimmed(ref);
  // Takes off repeated signs of both widths. The full-width one is several bytes long, so its
  // whole length must be erased.
  for (;;) {
    if (t.starts_with("@")) t.erase(0, 1);
    else if (t.starts_with("＠")) t.erase(0, std::string_view("＠").size());
    else break;
  }
  // The second trim handles "@ Ann", where a space is left after the sign is gone.
  t = trimmed(t);
  if (t.empty()) return nullptr;
  for (auto& mb : Members)
    if (mb.ID == t) return &mb;
  for (auto& mb : Members)
    if (mb.Name == t) return &mb;
  // Case is ignored only after the exact pass. With members "ann" and "Ann", the reference "Ann"
  // finds its exact match, while "ANN" finds whichever comes first.
  std::string f = foldCase(t);
  for (auto& mb : Members)
    if (foldCase(mb.Name) == f) return &mb;
  return nullptr;
}

// Lists the current names so that the lead can correct its next call without asking for the group
// again.
base::Error groupRec::noMemberErr(std::string_view ref) const {
  return base::Error(fmt::format("there is no member {} in this group (members: {}) — use a name or id from group_info",
                                 quoteQ(trimmed(ref)), joinNames(*this)));
}

// Takes the first palette color that no member has, comparing in lower case because stored colors
// may be written differently. Once all are taken it goes by the member count: with 9 members, 9 %
// 8 picks position 1.
std::string groupRec::autoColor() const {
  std::vector<std::string> used;
  for (const auto& mb : Members) used.push_back(lowerASCII(trimmed(mb.Color)));
  for (auto p : kPalette)
    if (std::find(used.begin(), used.end(), p) == used.end()) return std::string(p);
  return std::string(kPalette[Members.size() % kPalette.size()]);
}

// True when a started job of this caller carries another stop generation than the group's, meaning
// that the group was stopped while the lead's turn was running. LeadAssign uses it to keep such a
// turn from handing out new work.
bool groupRec::leadStale(const std::string& callerId) const {
  return std::any_of(Out.begin(), Out.end(),
                     [&](const job& j) { return j.MemberID == callerId && j.Started && j.Gen != StopGen; });
}

std::string groupRec::jobState(const std::string& jobId) const {
  for (const auto& j : Queue)
    if (j.ID == jobId) return "queued";
  // A job already moved to Out but not yet started still reports "queued". An empty result means
  // that the job is in neither list.
  for (const auto& j : Out)
    if (j.ID == jobId) return j.Started ? "started" : "queued";
  return "";
}

// The gate for the lead operations, called with mu_ held. Either both pointers are set or both are
// null, so callers test just the first. They must not be used after mu_ is released, which is why
// the operations copy names and window ids out first.
std::pair<groupRec*, memberRec*> Manager::leadLocked(const std::string& groupId, const std::string& callerId) {
  auto* g = findLocked(groupId);
  if (!g || g->NoLeadTools) return {nullptr, nullptr};
  auto* mb = g->member(callerId);
  if (!mb || !mb->Lead) return {nullptr, nullptr};
  return {g, mb};
}

// --- Members and settings ---

base::Result<std::pair<std::string, std::string>> Manager::LeadCreateMember(const std::string& groupId,
                                                                            const std::string& callerId,
                                                                            const std::string& locale,
                                                                            const LeadNewMember& asked) {
  // Works in stages: checks on the input alone, checks against the group under mu_, the new window
  // with mu_ released, and finally join(), which takes the finished record.
  leadSink sink{locale, std::nullopt};
  memberRec rec;
  rec.Name = trimmed(asked.Name.value_or(""));
  if (!checkName(sink.reply(), "", rec.Name)) return base::Fail(*sink.err);
  rec.Role = trimmed(asked.Role.value_or(""));
  if (!checkRole(sink.reply(), "", rec.Role)) return base::Fail(*sink.err);
  auto color = leadColor(asked.Color.value_or(""));
  if (!color) return base::Fail(color.error());
  // Copies of what the later steps need, since the group may change or vanish once the lock is
  // gone.
  std::string gdir, gtitle, glocale, callerWin;
  {
    std::lock_guard l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    // A full group and a taken name are refused here, before a window has been made for nothing.
    if (g->Members.size() >= static_cast<size_t>(kMaxMembers)) return base::Fail(sink.errK("一个群最多 %d 个成员", {kMaxMembers}));
    if (g->nameTaken(rec.Name, "")) return base::Fail(sink.errK("群里已经有叫「%s」的成员了", {rec.Name}));
    rec.Color = color->empty() ? g->autoColor() : *color;
    gdir = g->Dir;
    gtitle = g->Title;
    glocale = g->Locale;
    callerWin = caller->WindowID;
  }
  if (auto e = permAbove(asked.PermMode, host_->WindowPermMode(callerWin))) return base::Fail(*e);
  std::string folder = trimmed(asked.Dir.value_or(""));
  // A relative folder is placed under the group's: "docs" in "/w/g" becomes "/w/g/docs". An empty
  // one stays empty and is left to memberDir.
  if (!folder.empty() && folder[0] != '/') folder = gdir + "/" + folder;
  // memberDir reports through the sink, so when ok is false the error text below is read from
  // there and extended with a hint for the lead.
  auto [dir, ok] = memberDir(sink.reply(), "", folder, gdir);
  if (!ok)
    return base::Failf(
        "{} (dir must be an existing folder inside the group folder {}, absolute or relative to it — create it first "
        "if needed)",
        sink.err->message(), gdir);
  // The id is made before the window because the window's plan has to carry it.
  rec.ID = newID("mb");
  WindowSpec plan;
  plan.Dir = dir;
  plan.Title = rec.Name;
  plan.Engine = trimmed(asked.Engine.value_or(""));
  plan.Consent = asked.Consent;
  plan.Model = asked.Model;
  plan.Effort = asked.Effort;
  plan.PermMode = asked.PermMode;
  // The group's own locale comes first; the caller's is used only when the group has none.
  plan.Locale = glocale.empty() ? locale : glocale;
  plan.GroupID = groupId;
  plan.MemberID = rec.ID;
  plan.Persona = personaText(glocale, gtitle, rec.Name, rec.Role);
  auto [win, werr] = host_->CreateMemberWindow(plan);
  if (werr) {
    sink.send(*werr);
    return base::Fail(*sink.err);
  }
  rec.WindowID = win;
  rec.Dir = dir;
  rec.ByLead = true;
  // Copied before rec is moved into join(), since the status note and the return value still need
  // them.
  std::string memberId = rec.ID, name = rec.Name;
  // The first callback closes the window made above. The second looks the caller up again by id,
  // because the lead may have left while mu_ was free, and writes no note in that case.
  join(sink.reply(), "", groupId, std::move(rec), [this, win] { host_->CloseWindow(win); },
       {[this, callerId, name](groupRec& g) {
         if (const auto* c = g.member(callerId)) statusLocked(g, i18n::T(g.Locale, "%s 新建了成员「%s」", {c->Name, name}));
       }});
  // join() answers only through the reply function, so an empty sink is the sign of success.
  if (sink.err) return base::Fail(*sink.err);
  return std::pair{memberId, win};
}

// Runs the edit through memberUpdate, as a client's frame would, then works out what to report by
// comparing with values saved beforehand. Returns the member's current name and the list of
// changes.
base::Result<std::pair<std::string, std::vector<LeadChange>>> Manager::LeadUpdateMember(
    const std::string& groupId, const std::string& callerId, const std::string& locale, const std::string& ref,
    const LeadMemberEdit& edit) {
  leadSink sink{locale, std::nullopt};
  Opt color;
  if (edit.Color) {
    auto c = leadColor(*edit.Color);
    if (!c) return base::Fail(c.error());
    // A blank color counts as not given, so it can't erase the one the member has.
    if (!c->empty()) color = *c;
  }
  // The values from before the edit. They must be read now, as memberUpdate overwrites them.
  std::string memberId, oldName, oldRole, oldColor, callerWin;
  {
    std::lock_guard l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    auto* mb = g->findMember(ref);
    if (!mb) return base::Fail(g->noMemberErr(ref));
    memberId = mb->ID;
    oldName = mb->Name;
    oldRole = mb->Role;
    oldColor = mb->Color;
    callerWin = caller->WindowID;
  }
  if (auto e = permAbove(edit.PermMode, host_->WindowPermMode(callerWin))) return base::Fail(*e);
  Inbound in;
  in.type = "memberUpdate";
  in.groupId = groupId;
  // The resolved id is passed on, so memberUpdate doesn't depend on how the lead wrote the
  // reference.
  in.memberId = memberId;
  in.consent = edit.Consent;
  protocol::MemberSpec ms;
  ms.name = edit.Name;
  ms.role = edit.Role;
  ms.color = color;
  ms.engine = edit.Engine;
  ms.model = edit.Model;
  ms.effort = edit.Effort;
  ms.permMode = edit.PermMode;
  in.member = ms;
  memberUpdate(sink.reply(), "", in);
  if (sink.err) return base::Fail(*sink.err);

  std::vector<LeadChange> changes;
  // Name, role and color are listed only if they differ from the saved values. The fields after
  // them have no saved value to compare with, so they are listed whenever the lead gave them, even
  // when they stay the same.
  if (edit.Name && trimmed(*edit.Name) != oldName) changes.push_back({"name", trimmed(*edit.Name)});
  if (edit.Role && trimmed(*edit.Role) != oldRole) changes.push_back({"role", trimmed(*edit.Role)});
  if (color && *color != oldColor) changes.push_back({"color", *color});
  if (edit.Engine) changes.push_back({"engine", edit.EngineLabel.empty() ? trimmed(*edit.Engine) : edit.EngineLabel});
  if (edit.Model) changes.push_back({"model", trimmed(*edit.Model)});
  if (edit.Effort) changes.push_back({"effort", trimmed(*edit.Effort)});
  if (edit.PermMode) changes.push_back({"permMode", trimmed(*edit.PermMode)});

  // Stands if the group or the member has disappeared since the first lock.
  std::string result = oldName;
  {
    std::lock_guard l(mu_);
    if (auto* g = findLocked(groupId)) {
      if (const auto* mb = g->member(memberId)) result = mb->Name;
      // No note is written when nothing changed or the caller has left. The note uses the old
      // name, so a rename from A to B reads as a change to A whose new name is B.
      if (const auto* c = g->member(callerId); c && !changes.empty()) {
        statusLocked(*g, i18n::T(g->Locale, "%s 改了「%s」:%s", {c->Name, oldName, changesText(g->Locale, changes)}));
        touchLocked();
      }
    }
  }
  flush();
  return std::pair{result, changes};
}

// Checks both texts before taking the lock, so a title or notice that is refused leaves every
// setting as it was. An argument that isn't set keeps the current value.
base::Result<std::vector<LeadChange>> Manager::LeadUpdateGroup(const std::string& groupId, const std::string& callerId,
                                                               const std::string& locale, const Opt& title,
                                                               const Opt& notice, std::optional<int64_t> maxBusy,
                                                               std::optional<int64_t> chainLimit) {
  leadSink sink{locale, std::nullopt};
  Opt t, n;
  if (title) {
    t = oneLine(*title);
    if (t->empty()) return base::Fail(base::Error("title can't be empty"));
    if (runes(*t) > static_cast<size_t>(kMaxTitle)) return base::Fail(sink.errK("群名太长(最多 %d 个字)", {kMaxTitle}));
  }
  if (notice) {
    // Unlike the title, the notice may be empty; that clears it.
    n = trimmed(*notice);
    if (runes(*n) > static_cast<size_t>(kMaxNotice)) return base::Fail(sink.errK("群公告太长(最多 %d 个字)", {kMaxNotice}));
  }
  std::vector<LeadChange> changes;
  std::vector<personaSet> personas;
  std::vector<releaseItem> freed;
  {
    std::lock_guard l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    // Worked out before the title is overwritten, because the personas below depend on it.
    bool renamed = t && *t != g->Title;
    if (renamed) {
      g->Title = *t;
      changes.push_back({"title", *t});
    }
    if (n && *n != g->Notice) {
      g->Notice = *n;
      changes.push_back({"notice", *n});
    }
    if (maxBusy) {
      // The clamped value is the one compared. Asking for 99 when the limit is already 20
      // therefore counts as no change, and 0 becomes 1.
      int64_t v = std::clamp<int64_t>(*maxBusy, 1, 20);
      if (v != g->MaxBusy) {
        g->MaxBusy = v;
        changes.push_back({"maxBusy", std::to_string(v)});
      }
    }
    if (chainLimit) {
      int64_t v = std::clamp<int64_t>(*chainLimit, 1, 200);
      if (v != g->ChainLimit) {
        g->ChainLimit = v;
        changes.push_back({"chainLimit", std::to_string(v)});
      }
    }
    // The group title is part of each member's persona, so a rename rebuilds them all. They are
    // built after the new title is stored and handed to the host once mu_ is free.
    if (renamed)
      for (const auto& mb : g->Members)
        personas.push_back({mb.WindowID, personaText(g->Locale, g->Title, mb.Name, mb.Role)});
    if (!changes.empty())
      statusLocked(*g, i18n::T(g->Locale, "%s 改了群设置:%s", {caller->Name, changesText(g->Locale, changes)}));
    // Runs after the new limits are stored, so the queue is worked through with them. The jobs it
    // frees are released only after the lock is gone.
    freed = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  for (const auto& p : personas) host_->SetPersona(p.windowID, p.persona);
  release(std::move(freed));
  flush();
  return changes;
}

// Writes the status note under mu_ and stops the window afterwards, with the lock released. The
// name and window id are copied because the member pointer can't be used by then.
base::Result<std::string> Manager::LeadStop(const std::string& groupId, const std::string& callerId,
                                            const std::string& ref) {
  std::string name, win;
  {
    std::lock_guard l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    auto* mb = g->findMember(ref);
    if (!mb) return base::Fail(g->noMemberErr(ref));
    if (mb->ID == caller->ID) return base::Fail(base::Error("you can't stop yourself — just end your turn"));
    statusLocked(*g, i18n::T(g->Locale, "%s 停下了「%s」", {caller->Name, mb->Name}));
    touchLocked();
    name = mb->Name;
    win = mb->WindowID;
  }
  flush();
  host_->Stop(win);
  return name;
}

// --- Assignment, posts and views ---

base::Result<LeadAssignResult> Manager::LeadAssign(const std::string& groupId, const std::string& callerId,
                                                   const std::string& locale, const std::string& text,
                                                   const std::vector<std::string>& to) {
  // All or nothing up to the post: every reference is resolved and each limit checked first, so
  // one wrong name means that no message appears and no job is made. After that the outcome is
  // reported for each member.
  leadSink sink{locale, std::nullopt};
  std::string body = trimmed(text);
  if (body.empty()) return base::Fail(sink.errK("消息不能为空"));
  if (runes(body) > kMaxPost) return base::Fail(sink.errK("消息太长了(最多 %d 个字)", {static_cast<int64_t>(kMaxPost)}));

  // Plain copies, since the jobs themselves may have moved or ended when they are looked up after
  // the release.
  struct sentJob {
    std::string jobID, memberID, name;
  };
  LeadAssignResult res;
  std::vector<sentJob> made;
  std::vector<releaseItem> items;
  int64_t stopGen = 0;
  {
    // A unique_lock because the branch for a used-up limit has to unlock before it calls flush().
    std::unique_lock l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    std::vector<memberRec*> targets;
    std::vector<std::string> missing;
    for (const auto& ref : to) {
      memberRec* mb = g->findMember(ref);
      if (mb == caller)
        return base::Fail(
            base::Error("you can't assign work to yourself — do it in this turn, or assign it to other members"));
      if (!mb) {
        missing.push_back(quoteQ(trimmed(ref)));
        // Keeps going so that one error can name every unknown reference.
        continue;
      }
      // The same member may be given twice, for example by name and by id; it still gets one job.
      if (std::find(targets.begin(), targets.end(), mb) == targets.end()) targets.push_back(mb);
    }
    if (!missing.empty()) {
      std::string refs;
      for (const auto& r : missing) refs += (refs.empty() ? "" : ", ") + r;
      return base::Failf("there is no member {} in this group (members: {}) — nothing was posted or assigned", refs,
                         joinNames(*g));
    }
    if (targets.empty()) return base::Fail(base::Error("\"to\" needs at least one member name or id"));
    if (g->leadStale(callerId))
      return base::Fail(base::Error(
          "the user just stopped everyone in this group, so nothing was assigned — wait for the user's next message"));
    // Checked before the message is appended, so a used-up round leaves no post without work
    // behind it. The limit is copied because g can't be read after the unlock.
    if (g->ChainUsed >= g->ChainLimit) {
      (void)chainSlotLocked(*g);
      touchLocked();
      int64_t limit = g->ChainLimit;
      l.unlock();
      flush();
      return base::Failf(
          "the automatic hand-off limit for this round ({}) is reached, so nothing was posted or assigned — the user "
          "has to send a message in the group to continue",
          limit);
    }
    auto names = namesOf(*g);
    std::vector<std::string> targetNames, targetIds;
    for (auto* mb : targets) {
      targetNames.push_back(mb->Name);
      targetIds.push_back(mb->ID);
    }
    std::string posted = withAssignMentions(body, targetNames, names);
    msgRec msg = appendMsgLocked(*g, callerId, "say", posted, targetIds, caller->WindowID);
    res.MsgID = msg.ID;
    // Kept for comparison after the release: a different value then means that the group was
    // stopped in between.
    stopGen = g->StopGen;
    // Member records stay put while mu_ is held: nothing below adds or removes members.
    for (size_t i = 0; i < targets.size(); i++) {
      const memberRec& mb = *targets[i];
      // Each target needs its own slot. If A gets one and B doesn't, A keeps its job while B and
      // every target after it go to OverCap. The message stays posted in full.
      if (!chainSlotLocked(*g)) {
        for (size_t k = i; k < targets.size(); k++) res.OverCap.push_back(targets[k]->Name);
        break;
      }
      // j is a reference, so the flag and the shortened text are in place before pumpLocked runs
      // below.
      job& j = enqueueLocked(*g, mb, msg, true);
      j.ViaLead = true;
      // With several targets in a group that isn't open, each member gets the background and its
      // own section only. For "Goal\n@A parse\n@B docs", A's job reads "Goal\n@A parse". The
      // posted message keeps the full text.
      if (targets.size() >= 2 && !g->Open && !mb.Lead)
        if (std::string part = partFor(posted, mb.Name, names, true); !part.empty()) j.Trigger.Text = part;
      made.push_back({j.ID, mb.ID, mb.Name});
    }
    items = pumpLocked(*g);
    announceQueuedLocked(*g);
    touchLocked();
  }
  release(std::move(items));
  {
    std::lock_guard l(mu_);
    auto* g = findLocked(groupId);
    for (const auto& s : made) {
      // A job in neither list counts as started if its member is still there and no stop came in
      // between, since it may already have finished. In every other such case it is undelivered.
      std::string st = g ? g->jobState(s.jobID) : "";
      if (st == "queued") res.Queued.push_back(s.name);
      else if (st == "started") res.Started.push_back(s.name);
      else if (g && g->member(s.memberID) && g->StopGen == stopGen) res.Started.push_back(s.name);
      else res.Undelivered.push_back(s.name);
    }
  }
  flush();
  return res;
}

// Appends the text with no mentions and queues no job, so an "@A" written in it gives A no work.
// LeadAssign is the way to do that.
base::Result<std::string> Manager::LeadPost(const std::string& groupId, const std::string& callerId,
                                            const std::string& locale, const std::string& text) {
  leadSink sink{locale, std::nullopt};
  std::string body = trimmed(text);
  if (body.empty()) return base::Fail(sink.errK("消息不能为空"));
  if (runes(body) > kMaxPost) return base::Fail(sink.errK("消息太长了(最多 %d 个字)", {static_cast<int64_t>(kMaxPost)}));
  std::string id;
  {
    std::lock_guard l(mu_);
    auto [g, caller] = leadLocked(groupId, callerId);
    if (!g) return base::Fail(leadOff());
    id = appendMsgLocked(*g, callerId, "say", body, {}, caller->WindowID).ID;
    touchLocked();
  }
  flush();
  return id;
}

namespace {

group::LeadMember memberView(const groupRec& g, const memberRec& mb) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of the type.
  group::LeadMember v{mb.ID, mb.WindowID, mb.Name, mb.Role, mb.Color, mb.Dir, mb.Lead, mb.ByLead, mb.Adopted, mb.Paused};
  v.Queued = std::count_if(g.Queue.begin(), g.Queue.end(), [&](const job& j) { return j.MemberID == mb.ID; });
  v.Out = std::count_if(g.Out.begin(), g.Out.end(), [&](const job& j) { return j.MemberID == mb.ID; });
  return v;
}

std::string label(const groupRec& g, const std::string& id) {
  if (id == "user") return "User";
  if (id == "system") return "System";
  for (const auto& mb : g.Members)
    if (mb.ID == id) return mb.Name;
  // Members that have left are found in Gone, so their old messages keep a name in the history.
  if (auto it = g.Gone.find(id); it != g.Gone.end()) return it->second;
  return "?";
}

}  // namespace

// Builds a full copy under one lock, so the settings, queue size and member counts in it belong to
// the same moment.
base::Result<LeadGroupView> Manager::LeadView(const std::string& groupId, const std::string& callerId) {
  std::lock_guard l(mu_);
  auto [g, caller] = leadLocked(groupId, callerId);
  if (!g) return base::Fail(leadOff());
  // Open goes in reversed, next to the last of the settings.
  LeadGroupView v{g->ID, g->Title, g->Dir, g->Notice, g->MaxBusy, g->ChainLimit, g->ChainUsed, !g->Open,
                  static_cast<int64_t>(g->Queue.size()), {}};
  for (const auto& mb : g->Members) v.Members.push_back(memberView(*g, mb));
  return v;
}

base::Result<group::LeadMember> Manager::LeadMember(const std::string& groupId, const std::string& callerId,
                                                    const std::string& ref) {
  std::lock_guard l(mu_);
  auto [g, caller] = leadLocked(groupId, callerId);
  if (!g) return base::Fail(leadOff());
  auto* mb = g->findMember(ref);
  if (!mb) return base::Fail(g->noMemberErr(ref));
  return memberView(*g, *mb);
}

// Returns the messages just before a given one, oldest first, or the newest ones if none is given.
// With 100 messages, a "before" at position 50 and a limit of 30, the page holds positions 20 to
// 49 and More is true.
base::Result<LeadHistoryPage> Manager::LeadHistory(const std::string& groupId, const std::string& callerId,
                                                   const std::string& before, int limit) {
  // Zero or a negative limit means 30, and anything over 200 is cut to 200.
  if (limit <= 0) limit = 30;
  if (limit > 200) limit = 200;
  std::lock_guard l(mu_);
  auto [g, caller] = leadLocked(groupId, callerId);
  if (!g) return base::Fail(leadOff());
  size_t end = g->Msgs.size();
  if (std::string b = trimmed(before); !b.empty()) {
    auto it = std::find_if(g->Msgs.begin(), g->Msgs.end(), [&](const msgRec& m) { return m.ID == b; });
    // An id that isn't in the list gives an empty page instead of an error.
    if (it == g->Msgs.end()) return LeadHistoryPage{};
    // The message named by "before" is itself left out, so passing the first id of one page gives
    // the next older page without overlap.
    end = static_cast<size_t>(it - g->Msgs.begin());
  }
  // Compared before subtracting because size_t can't go below zero: with 10 messages and a limit
  // of 30, the page starts at 0 instead of wrapping round.
  size_t start = end > static_cast<size_t>(limit) ? end - static_cast<size_t>(limit) : 0;
  LeadHistoryPage page;
  page.More = start > 0;
  for (size_t i = start; i < end; i++) {
    const msgRec& m = g->Msgs[i];
    LeadMsg lm{m.ID, m.At, m.From, label(*g, m.From), m.Kind, m.Text, {}};
    // A mention is stored as a member id, or as "*" when the message addressed everyone.
    for (const auto& to : m.Mentions) lm.To.push_back(to == "*" ? "everyone" : label(*g, to));
    page.Msgs.push_back(std::move(lm));
  }
  return page;
}

}  // namespace zvt::group
