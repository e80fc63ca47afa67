// The nine group tools: each checks and normalises its arguments, asks the group manager to
// look or act for the lead, reads the members' windows and answers with one English text.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "server/group/window/host.hpp"
#include "server/providers/runtime/state.hpp"
#include "server/providers/sessions.hpp"
#include "server/window/lead/group_tools.hpp"
#include "server/window/lead/lead.hpp"

namespace zvt::window {

namespace {

using Out = base::Result<std::string>;

// Carries out a lead's requests on its group. Control takes the same path in the tool functions:
// begin resolves the group manager and decodes the arguments, the function rejects missing or
// out-of-range values, and only then does a Lead call receive the group and caller ids. Member
// windows come from the window Manager and supply settings, status and conversation entries.
// Refusals travel back as errors, while an answer such as "nothing to change" counts as a success.
// Nothing is kept here between calls, and groupLeadTools ties each tool name to its function for
// the caller.
constexpr size_t kHistoryBudget = 40000;
// Counted in characters, not bytes, because keepNewest measures with rune_count. The header and
// the line feed added after each line come on top.
constexpr size_t kPeekBudget = 30000;
// Starts with a line feed so that it can be appended to a finished answer as its own last line.
constexpr const char* kEffortNote = "\n(effort was ignored: AI platforms have no effort setting.)";

// The group manager's lead refusal reads as the gate's own; its other refusals pass unchanged.
base::Error passOn(const base::Error& e) {
  // The group manager can refuse on its own calls too, so a lead that loses its rights after begin
  // has passed still ends up here.
  if (e.is(group::errLeadToolsOff)) return base::Error(std::string(group::errLeadToolsOff.name));
  return e;
}

// The gate, then the arguments against the tool's own schema.
base::Result<std::pair<group::Manager*, lgArgs>> begin(const LeadCall& call, std::string_view tool,
                                                       const std::string& args) {
  // The gate runs before decoding, so a refused caller gets the gate's answer even when its
  // arguments are malformed as well.
  auto g = lgGroups(call);
  if (!g) return base::Fail(g.error());
  const lgToolText* t = lgToolTextOf(tool);
  // A name without a text entry is decoded against an empty schema, so the null pointer is not
  // read.
  auto a = lgDecode(tool, t ? t->schema : std::string_view(), args);
  if (!a) return base::Fail(a.error());
  return std::pair{*g, std::move(*a)};
}

// Returns a copy of the window's info, or nullopt once the window is gone; the caller keeps no
// handle to the window.
std::optional<protocol::WindowInfo> infoOf(Manager& m, const std::string& windowId) {
  auto w = m.get(windowId);
  if (!w) return std::nullopt;
  return w->info();
}

// Folds absent and blank into one case: a missing argument and "  " both give an empty string, so
// one empty() check covers both. Where absent must differ from empty, the raw optional is used
// instead.
std::string trimOr(const std::optional<std::string>& v) { return v ? lgTrim(*v) : std::string(); }

// Keeps the newest rendered lines within `budget` characters, the newest always; returns how many.
size_t keepNewest(const std::vector<std::string>& lines, size_t budget) {
  // With a budget of 40000 and lines of 30000, 9000 and 5000 characters, oldest first, the sum
  // goes 5000, 14000, 44000, so two lines are kept.
  size_t sum = 0, kept = 0;
  // The test happens before the decrement, so the unsigned index never wraps inside the body, and
  // an empty list returns 0.
  for (size_t i = lines.size(); i-- > 0;) {
    sum += base::rune_count(lines[i]);
    // Stops at the first line that does not fit instead of skipping it, so the kept lines are one
    // unbroken run up to the newest. The kept > 0 part lets a single oversized newest line
    // through.
    if (sum > budget && kept > 0) break;
    kept++;
  }
  return kept;
}

// Group facts come from one LeadView result; settings and status are then read window by window.
Out runInfo(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "group_info", args);
  if (!b) return base::Fail(b.error());
  Manager& m = *call.m;
  auto v = b->first->LeadView(call.groupID, call.memberID);
  if (!v) return base::Fail(passOn(v.error()));
  // Taken once before the loop, so the members' statuses are judged against the same value.
  const auto asking = lgAsking(m);
  std::string out = fmt::format("Group {} (id {})\nFolder: {}\n", base::quote(v->Title), v->ID, v->Dir);
  // The notice is clipped before it is indented, so the added spaces don't use up the 2000
  // characters. The indent keeps a notice of several lines visibly under its heading.
  if (v->Notice.empty()) out += "Notice: (none)\n";
  else out += "Notice:\n  " + lgIndent(lgClip(v->Notice, 2000), "  ") + "\n";
  out += v->Isolated ? "Members are isolated: each one only sees the work handed to it; only you see everything.\n"
                     : "Members are not isolated: with each task they get the group's new messages, and they can @ "
                       "each other.\n";
  out += fmt::format(
      "At most {} members work at once. Automatic hand-offs this round: {} of {} used (the user's next message resets "
      "it).\n",
      v->MaxBusy, v->ChainUsed, v->ChainLimit);
  if (v->Queued > 0) out += fmt::format("Waiting for a free working slot: {} task(s).\n", v->Queued);
  out += fmt::format("\nMembers ({}):\n", v->Members.size());
  // One clock reading serves the whole list, so the members' statuses refer to the same moment.
  const int64_t now = nowMs();
  for (size_t i = 0; i < v->Members.size(); i++) {
    const auto& mb = v->Members[i];
    out += fmt::format("{}. {} (id {})", i + 1, mb.Name, mb.ID);
    // Tested before the Lead flag, so the caller's own row says "you" even when that flag is set
    // on it too.
    if (mb.ID == call.memberID) out += " — you, the lead";
    else if (mb.Lead) out += " — lead";
    out += "\n";
    if (mb.Role.empty()) out += "   role: (none)\n";
    else out += "   role: " + lgIndent(lgClip(mb.Role, 400), "     ") + "\n";
    // A member whose window is gone keeps its row: the settings line is left out and lgStatus gets
    // an empty info to word the status from.
    auto w = m.get(mb.WindowID);
    std::optional<protocol::WindowInfo> info;
    if (w) {
      out += "   " + lgSettings(m, *w) + "\n";
      info = w->info();
    }
    out += "   status: " + lgStatus(info, asking, mb, now) + "\n";
    // Shown only when it differs from the group folder already given at the top.
    if (!mb.Dir.empty() && mb.Dir != v->Dir) out += "   folder: " + mb.Dir + "\n";
    if (mb.ByLead) out += "   created by: you (member_create)\n";
    else if (mb.Adopted) out += "   created by: the user (an existing conversation moved into the group)\n";
    else out += "   created by: the user\n";
  }
  return out;
}

// Rendered lines are trimmed from the old end to fit the budget, so an answer can hold fewer
// messages than the limit asked for.
Out runHistory(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "group_history", args);
  if (!b) return base::Fail(b.error());
  const lgArgs& a = b->second;
  int64_t limit = 30;
  if (a.limit) {
    // Out of range is refused, not clamped: 201 is an error. The check also keeps the later cast
    // to int lossless.
    if (*a.limit < 1 || *a.limit > 200) return base::Failf("group_history: limit must be between 1 and 200 (got {})", *a.limit);
    limit = *a.limit;
  }
  const std::string before = trimOr(a.before);
  auto page = b->first->LeadHistory(call.groupID, call.memberID, before, static_cast<int>(limit));
  if (!page) return base::Fail(passOn(page.error()));
  // An empty page has two meanings: without a cursor the group has no messages, with one the
  // cursor is either the oldest message or not found.
  if (page->Msgs.empty()) {
    if (before.empty()) return std::string("The group has no messages yet.");
    return fmt::format("No messages before {} (or that id is unknown / too old).", before);
  }
  std::vector<std::string> lines;
  for (const auto& msg : page->Msgs) lines.push_back(lgHistoryLine(call.memberID, msg));
  // Two hundred lines of 400 characters give kept = 100, since exactly 40000 still fits, and from
  // = 100.
  const size_t kept = keepNewest(lines, kHistoryBudget);
  const size_t from = lines.size() - kept;
  std::string out = fmt::format("{} message(s), oldest first.", kept);
  // Older messages exist if the budget cut some here or the manager reports more. The cursor is
  // the oldest message shown and is itself left out of the next page, so paging neither repeats
  // nor skips. At least one line is kept, so the index is valid.
  if (from > 0 || page->More)
    out += fmt::format(" Older messages exist: call again with before={}.", base::quote(page->Msgs[from].ID));
  out += "\n";
  for (size_t i = from; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

// All checks made here return before LeadCreateMember, so a refusal leaves the group as it was.
Out runCreate(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "member_create", args);
  if (!b) return base::Fail(b.error());
  Manager& m = *call.m;
  const lgArgs& a = b->second;
  const std::string name = trimOr(a.name), role = trimOr(a.role);
  if (name.empty())
    return base::Fail(base::Error(
        "member_create: \"name\" is required — a short name that is unique in the group, e.g. \"Frontend\""));
  if (role.empty())
    return base::Fail(base::Error(
        "member_create: \"role\" is required — what this member is responsible for, what it delivers and how it "
        "checks its work"));
  // The last argument is false here and true in member_update, where "default" has to come through
  // as a reset.
  auto model = lgToken("model", a.model, false);
  if (!model) return base::Fail(model.error());
  auto effort = lgToken("effort", a.effort, false);
  if (!effort) return base::Fail(effort.error());
  auto perm = lgPerm(a.permMode);
  if (!perm) return base::Fail(perm.error());
  std::string engine = trimOr(a.engine);
  std::optional<std::string> mode = *perm;
  // The lead's window fills in only the engine and the permission mode, and only where the call
  // named none. Model and effort are not inherited: they stay unset unless asked for.
  if (auto lead = m.get(call.windowID)) {
    if (engine.empty()) engine = lead->engineOf();
    if (!mode) {
      const std::string own = lead->opts().permMode;
      // A lead in plan mode hands on the mode it returns to, not plan itself.
      mode = own == "plan" ? lead->prePlan() : own;
    }
  }
  // Comes after the engine has been inherited, so an engine taken from the lead passes the same
  // consent check as one named in the call.
  auto consent = lgConsent(m, engine);
  if (!consent) return base::Fail(consent.error());
  std::optional<std::string> eff = *effort;
  std::string note;
  // An effort is dropped with a note instead of failing the whole call. The test uses the final
  // engine, so it also applies when the lead's own engine is an AI platform.
  if (eff && providers::isProviderEngine(engine)) {
    eff.reset();
    note = kEffortNote;
  }
  group::LeadNewMember asked;
  asked.Name = name;
  asked.Role = role;
  asked.Color = a.color;
  asked.Engine = engine;
  asked.Model = *model;
  asked.Effort = eff;
  asked.PermMode = mode;
  asked.Dir = a.dir;
  asked.Consent = *consent;
  auto made = b->first->LeadCreateMember(call.groupID, call.memberID, call.locale, asked);
  if (!made) return base::Fail(passOn(made.error()));
  std::string out = fmt::format("Created member {} (id {}) in this group.\n", base::quote(name), made->first);
  // The new window is looked up by the returned id. If it is already gone, the answer still
  // reports the creation, just without settings and folder.
  if (auto w = m.get(made->second)) out += lgSettings(m, *w) + "\nfolder: " + w->Dir + "\n";
  out += "It is idle and only knows its role so far — give it work with member_assign.";
  return out + note;
}

// Collects an edit in which an unset field means "leave alone", so the group manager only sees
// what was asked for and, for model, effort, mode and engine, only what differs from now.
Out runUpdate(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "member_update", args);
  if (!b) return base::Fail(b.error());
  Manager& m = *call.m;
  const lgArgs& a = b->second;
  const std::string ref = trimOr(a.member);
  if (ref.empty())
    return base::Fail(base::Error("member_update: \"member\" is required — the member's id or name (see group_info)"));
  // The reference may be an id or a name. Later steps use the resolved mv->ID, so they don't
  // depend on how the lead wrote it.
  auto mv = b->first->LeadMember(call.groupID, call.memberID, ref);
  if (!mv) return base::Fail(passOn(mv.error()));
  auto w = m.get(mv->WindowID);
  if (!w) return base::Failf("member_update: {}'s conversation no longer exists", mv->Name);
  const Window::Opts now = w->opts();
  const std::string curEngine = w->engineOf();

  group::LeadMemberEdit edit;
  // These three are not compared with the current values here. Repeating the current name
  // therefore still reaches the group manager, which reports no changes.
  edit.Name = a.name;
  edit.Role = a.role;
  edit.Color = a.color;
  auto model = lgToken("model", a.model, true);
  if (!model) return base::Fail(model.error());
  // The outer optional says whether a value was given, the inner string is the value. With "opus"
  // in force, "opus" leaves the field unset, while an empty string counts as a reset to the
  // default.
  if (*model && **model != now.model) edit.Model = *model;
  auto effort = lgToken("effort", a.effort, true);
  if (!effort) return base::Fail(effort.error());
  if (*effort && **effort != now.effort) edit.Effort = *effort;
  auto perm = lgPerm(a.permMode);
  if (!perm) return base::Fail(perm.error());
  if (*perm && **perm != now.permMode) edit.PermMode = *perm;
  // The engine the member will have after this edit. The effort rule below has to look at this
  // one, not at the engine being left.
  std::string inForce = curEngine;
  if (a.engine) {
    const std::string engine = lgTrim(*a.engine);
    // Naming the engine already in use is no change, so it asks for no consent.
    if (engine != curEngine) {
      auto consent = lgConsent(m, engine);
      if (!consent) return base::Fail(consent.error());
      edit.Engine = engine;
      edit.Consent = *consent;
      ProviderCheck p = providers::isProviderEngine(engine) ? checkProvider(m, engine) : ProviderCheck{};
      // A platform without a known display name is labelled with its engine id.
      edit.EngineLabel = p.known && !p.displayName.empty() ? p.displayName : engine;
      inForce = engine;
    }
  }
  std::string note;
  // Placed after the engine is settled: moving to an AI platform and setting an effort in one call
  // drops the effort. If that was the only field, the edit ends up empty and the note explains
  // why.
  if (edit.Effort && providers::isProviderEngine(inForce)) {
    edit.Effort.reset();
    note = kEffortNote;
  }
  // Answers without calling the group manager, and as a success, showing the current settings so
  // the lead can see what it already has.
  if (!edit.Name && !edit.Role && !edit.Color && !edit.Model && !edit.Effort && !edit.PermMode && !edit.Engine)
    return fmt::format(
        "Nothing to change for {} — give at least one of name, role, engine, model, effort, permMode, color that "
        "differs from now.\nNow: {}{}",
        base::quote(mv->Name), lgSettings(m, *w), note);
  auto done = b->first->LeadUpdateMember(call.groupID, call.memberID, call.locale, mv->ID, edit);
  if (!done) return base::Fail(passOn(done.error()));
  const auto& [newName, changes] = *done;
  // Reached when the edit had fields but the group manager found them equal to the present ones,
  // such as renaming "Ann" to "Ann".
  if (changes.empty())
    return fmt::format("Nothing changed for {} (the values given are the same as now).\nNow: {}{}",
                       base::quote(newName), lgSettings(m, *w), note);
  std::vector<std::string> parts;
  for (const auto& c : changes) {
    // Role and color are listed by field name only. Others show the new value, with an empty one
    // written as "default", as in "model → default".
    if (c.Field == "role" || c.Field == "color") parts.push_back(c.Field);
    else parts.push_back(c.Field + " → " + (c.Value.empty() ? "default" : c.Value));
  }
  // Names the member as it was before the edit, so a rename reads "Updated "A": name → Ann". The
  // settings are read after the update.
  return fmt::format("Updated {}: {}. Model, effort and permission apply from its next turn.\nNow: {}{}",
                     base::quote(mv->Name), base::join(parts, ", "), lgSettings(m, *w), note);
}

// One call can succeed for some names and not for others, so the answer is put together from up to
// four lists.
Out runAssign(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "member_assign", args);
  if (!b) return base::Fail(b.error());
  const lgArgs& a = b->second;
  std::vector<std::string> to;
  // Blank entries are dropped, so [" ", ""] ends as a missing "to". Repeated names are passed on
  // as they are.
  if (a.to)
    for (const auto& n : *a.to)
      if (std::string t = lgTrim(n); !t.empty()) to.push_back(std::move(t));
  if (to.empty())
    return base::Fail(base::Error("member_assign: \"to\" is required — one or more member names or ids (see group_info)"));
  const std::string text = trimOr(a.text);
  if (text.empty())
    return base::Fail(base::Error("member_assign: \"text\" is required — what to do, what to deliver and how to verify it"));
  auto lead = call.m->get(call.windowID);
  // Work may only be handed out from a live turn. Without this check, a call arriving after the
  // user stopped the lead would still set members to work.
  if (!lead || !lead->realTurnRunning())
    return base::Fail(base::Error("your turn is no longer running (it was stopped), so nothing was assigned"));
  auto r = b->first->LeadAssign(call.groupID, call.memberID, call.locale, text, to);
  if (!r) return base::Fail(passOn(r.error()));
  std::string out = fmt::format("Posted to the group as you (message {}).\n", r->MsgID);
  if (!r->Started.empty()) out += "Started working: " + base::join(r->Started, ", ") + ".\n";
  if (!r->Queued.empty())
    out += "Queued (busy, or all working slots are taken; starts when free): " + base::join(r->Queued, ", ") + ".\n";
  if (!r->OverCap.empty())
    out += "NOT assigned — the automatic hand-off limit for this round is reached (the user's next message resets "
           "it): " +
           base::join(r->OverCap, ", ") + ".\n";
  if (!r->Undelivered.empty())
    out += "NOT delivered (its conversation is gone, or the user just stopped everyone): " +
           base::join(r->Undelivered, ", ") + ".\n";
  // Reports are promised only if someone started or was queued; names over the limit or
  // undelivered will not report back.
  if (!r->Started.empty() || !r->Queued.empty())
    out += "Their reports come back to you when they finish. Don't @ them again in your final reply for this same work.";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Needs no running lead turn, unlike member_assign, because it sets nobody to work.
Out runPost(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "group_post", args);
  if (!b) return base::Fail(b.error());
  const std::string text = trimOr(b->second.text);
  if (text.empty()) return base::Fail(base::Error("group_post: \"text\" is required"));
  auto id = b->first->LeadPost(call.groupID, call.memberID, call.locale, text);
  if (!id) return base::Fail(passOn(id.error()));
  return fmt::format("Posted to the group as you (message {}). Nobody was assigned anything.", *id);
}

// Two limits apply in turn: first the number of entries asked for, then the character budget on
// their rendered text.
Out runPeek(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "member_peek", args);
  if (!b) return base::Fail(b.error());
  Manager& m = *call.m;
  const lgArgs& a = b->second;
  const std::string ref = trimOr(a.member);
  if (ref.empty())
    return base::Fail(base::Error("member_peek: \"member\" is required — the member's id or name (see group_info)"));
  int64_t limit = 20;
  if (a.limit) {
    if (*a.limit < 1 || *a.limit > 100) return base::Failf("member_peek: limit must be between 1 and {} (got {})", 100, *a.limit);
    limit = *a.limit;
  }
  auto mv = b->first->LeadMember(call.groupID, call.memberID, ref);
  if (!mv) return base::Fail(passOn(mv.error()));
  auto w = m.get(mv->WindowID);
  if (!w) return base::Failf("member_peek: {}'s conversation no longer exists", mv->Name);
  std::string out = fmt::format("Member {} (id {}): {}\n{}\n", base::quote(mv->Name), mv->ID,
                                lgStatus(w->info(), lgAsking(m), *mv, nowMs()), lgSettings(m, *w));
  const auto entries = lgEntries(lgEvents(m, *w));
  if (entries.empty()) return out + "Its conversation is empty so far.";
  // The comparison guards the unsigned subtraction: 4 entries with a limit of 3 start at 1, while
  // 4 with a limit of 20 start at 0 instead of wrapping.
  const size_t from = entries.size() > static_cast<size_t>(limit) ? entries.size() - static_cast<size_t>(limit) : 0;
  std::vector<std::string> lines;
  for (size_t i = from; i < entries.size(); i++) lines.push_back(lgEntryText(entries[i]));
  const size_t kept = keepNewest(lines, kPeekBudget);
  out += fmt::format("Last {} of {} entries in its conversation, oldest first:\n", kept, entries.size());
  // Indexes into lines, which already begins at from, so the offset must be taken from
  // lines.size() and not from entries.size().
  for (size_t i = lines.size() - kept; i < lines.size(); i++) out += lines[i] + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Out runStop(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "member_stop", args);
  if (!b) return base::Fail(b.error());
  const std::string ref = trimOr(b->second.member);
  if (ref.empty())
    return base::Fail(base::Error("member_stop: \"member\" is required — the member's id or name (see group_info)"));
  auto mv = b->first->LeadMember(call.groupID, call.memberID, ref);
  if (!mv) return base::Fail(passOn(mv.error()));
  // Compares resolved ids, so the lead is recognised whether it gave its name or its id.
  if (mv->ID == call.memberID) return base::Fail(base::Error("member_stop: you can't stop yourself — just end your turn"));
  auto info = infoOf(*call.m, mv->WindowID);
  if (!info) return base::Failf("member_stop: {}'s conversation no longer exists", mv->Name);
  // A member that isn't running is an ordinary answer, not an error, and nothing is sent to the
  // group manager.
  if (info->state != "running") {
    std::string out = mv->Name + " isn't running anything right now — nothing to stop.";
    // Adds the tasks counted on the member and the messages already pending in its window: 2 and 1
    // are reported as 3.
    const int64_t queued = mv->Queued + static_cast<int64_t>(info->pending.size());
    if (queued > 0) out += fmt::format(" ({} task(s) are queued for it and will start when it is free.)", queued);
    return out;
  }
  auto name = b->first->LeadStop(call.groupID, call.memberID, mv->ID);
  if (!name) return base::Fail(passOn(name.error()));
  return fmt::format("Stopped {}'s current turn. Tasks already queued for it still run afterwards.", *name);
}

Out runGroupUpdate(const LeadCall& call, const std::string& args) {
  auto b = begin(call, "group_update", args);
  if (!b) return base::Fail(b.error());
  const lgArgs& a = b->second;
  // Tests presence, not content: an empty notice passes and clears the notice, while a call with
  // none of the four is refused.
  if (!a.title && !a.notice && !a.maxBusy && !a.chainLimit)
    return base::Fail(base::Error("group_update: give at least one of title, notice, maxBusy, chainLimit"));
  auto changes = b->first->LeadUpdateGroup(call.groupID, call.memberID, call.locale, a.title, a.notice, a.maxBusy,
                                           a.chainLimit);
  if (!changes) return base::Fail(passOn(changes.error()));
  // Read again after the update, so the "Now" line shows the values in force. Asking for maxBusy
  // 50 shows 20 here.
  auto v = b->first->LeadView(call.groupID, call.memberID);
  if (!v) return base::Fail(passOn(v.error()));
  const std::string nowLine = fmt::format(
      "Now: title {}; notice {}; at most {} members working at once (1-20); {} automatic hand-offs per user message "
      "(1-200).",
      base::quote(v->Title), v->Notice.empty() ? "empty" : "set", v->MaxBusy, v->ChainLimit);
  // Also reached through clamping: asking for 50 when the value is already 20 changes nothing.
  if (changes->empty())
    return "Nothing changed — the settings already had those values (numbers are clamped to their range).\n" + nowLine;
  std::vector<std::string> parts;
  for (const auto& c : *changes) {
    // The title is quoted because it can contain spaces. A notice is only named, not repeated,
    // since it can be long.
    if (c.Field == "title") parts.push_back("title → " + base::quote(c.Value));
    else if (c.Field == "notice") parts.push_back(c.Value.empty() ? "notice cleared" : "notice");
    else parts.push_back(c.Field + " → " + c.Value);
  }
  return "Changed: " + base::join(parts, ", ") + ".\n" + nowLine;
}

}  // namespace

// Copies names and texts into owned strings, so the rows don't depend on the string views they
// were built from.
std::vector<LeadToolRow> groupLeadTools() {
  using RunFn = Out (*)(const LeadCall&, const std::string&);
  // The order here is the order of the returned rows. A new tool needs a text entry under the same
  // name, because both the loop below and begin look it up by that name.
  static const std::pair<std::string_view, RunFn> kRuns[] = {
      {"group_info", runInfo},     {"group_history", runHistory}, {"member_create", runCreate},
      {"member_update", runUpdate}, {"member_assign", runAssign},  {"group_post", runPost},
      {"member_peek", runPeek},    {"member_stop", runStop},      {"group_update", runGroupUpdate}};
  std::vector<LeadToolRow> rows;
  for (const auto& [name, run] : kRuns) {
    const lgToolText* t = lgToolTextOf(name);
    rows.push_back({std::string(name), std::string(t->desc), std::string(t->schema), run});
  }
  return rows;
}

}  // namespace zvt::window
