// Group prompt texts: the display line, the group-chat-context block, the report and
// the helpers they share. Persona and context follow the group's locale (Chinese or
// English); the display line goes through the translation tables.
#include "server/group/texts.hpp"

#include <ctime>

#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/mentions.hpp"
#include "server/i18n/format.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::group {

namespace {

// Builds the text that a member window is given for one job, and shortens or cleans text coming
// back. dispatchPrompt puts a display line and a context together in one tagged prompt, and
// StripBlocks undoes that, leaving the display line. contextLocked picks the messages the member
// has not seen, states the job, and adds instructions that differ for a lead, an isolated member
// and a member of an open group. It takes no lock while it walks Members and Msgs, so the caller
// must keep the group from changing during the call.
constexpr size_t kDisplayCut = 300;
constexpr size_t kReportCut = 8000;
// These two limits apply together to the unseen messages in contextLocked. Like the other cuts
// here, the character limit counts runes and not bytes, so a Chinese character costs the same as a
// Latin letter.
constexpr size_t kCtxMsgs = 30;
constexpr size_t kCtxChars = 12000;
constexpr size_t kRosterRole = 400;

// The mark comes on top of the limit: a text of 301 runes cut at 300 gives 301 runes, the last one
// being the mark. A text of exactly n runes is returned whole.
std::string cutWithMark(std::string_view s, size_t n) {
  if (runes(s) <= n) return std::string(s);
  return std::string(base::truncate_runes(s, n)) + "…";
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // The search goes on after the inserted text. indent relies on this: its replacement contains
    // the newline being searched for, and starting again at the same place would never end.
    at += to.size();
  }
  return s;
}

// Continuation lines get two spaces, so a message or role of several lines stays under its own "-
// " item and its lines don't look like new items.
std::string indent(const std::string& s) { return replaceAll(s, "\n", "\n  "); }

std::string_view ltrimBlank(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}
std::string_view rtrimBlank(std::string_view s) {
  size_t e = s.find_last_not_of(" \t\r\n");
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace

// A job outside a chain is shown as the user's own words, in full. A chain job names its sender
// and has its text cut, since the trigger can be another member's long report.
std::string displayText(const std::string& windowLocale, const std::string& groupTitle, const job& j,
                        const std::string& sender) {
  if (!j.Chain) return i18n::T(windowLocale, "群聊「%s」· 你:%s", {groupTitle, j.Trigger.Text});
  return i18n::T(windowLocale, "群聊「%s」· %s:%s", {groupTitle, sender, cutWithMark(j.Trigger.Text, kDisplayCut)});
}

// A closing tag inside the context gets a space before its ">", so quoted chat text can't end the
// block early. The last line is then the only exact closing tag that comes from the context part.
std::string dispatchPrompt(const std::string& display, const std::string& context) {
  return display + "\n\n<group-chat-context>\n" +
         replaceAll(context, "</group-chat-context>", "</group-chat-context >") + "\n</group-chat-context>";
}

std::string reportText(std::string_view text, const std::string& groupLocale) {
  // Suggestions are stripped before the emptiness and length checks, so a reply made only of them
  // gets the placeholder, and they don't use up the limit.
  std::string t = trimmed(stripSuggest(text));
  if (t.empty()) return i18n::T(groupLocale, "(这一轮没有文字回复,过程在单聊里)");
  // A report of exactly 8000 runes passes whole; at 8001 it is cut to 8000 and the notice is added
  // after a blank line.
  if (runes(t) <= kReportCut) return t;
  return std::string(base::truncate_runes(t, kReportCut)) + "\n\n" + i18n::T(groupLocale, "(完整内容在单聊里)");
}

// Blank lines are skipped, so "\n\nDone\nmore" gives "Done". A text with nothing but blanks gives
// an empty string.
std::string firstLine(std::string_view text) {
  for (auto line : base::split(text, '\n')) {
    std::string t = trimmed(line);
    if (!t.empty()) return cutWithMark(t, 120);
  }
  return "";
}

// Takes milliseconds and gives the time of day in the server's own time zone, without the date.
// localtime_r fills a local struct, so calls from several threads don't share a result. "HH:MM"
// with its terminator needs 6 of the 8 bytes.
std::string clock(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Removes a role block at the very start and then one context block. For a prompt that
// dispatchPrompt made from the display "hi", the opening tag is found at 4 with a newline before
// it, "hi" is what stands before it and nothing follows the block, so the result is "hi".
std::string StripBlocks(std::string_view text) {
  std::string_view s = ltrimBlank(text);
  std::string_view head = text;
  constexpr std::string_view kRoleOpen = "<group-member-role>", kRoleClose = "</group-member-role>";
  if (s.starts_with(kRoleOpen)) {
    // Without a closing tag head stays the whole text, so an unfinished role block is kept and not
    // swallowed.
    if (size_t c = s.find(kRoleClose); c != std::string_view::npos) head = ltrimBlank(s.substr(c + kRoleClose.size()));
  }
  constexpr std::string_view kOpen = "<group-chat-context>", kClose = "</group-chat-context>";
  size_t o = head.find(kOpen);
  // The tag counts only at the start of a line; one quoted in the middle of a sentence is left as
  // text. Only the first occurrence is looked at.
  if (o != std::string_view::npos && (o == 0 || head[o - 1] == '\n')) {
    // The search runs from the end, so the block reaches to the last closing tag even if its
    // content holds one too.
    size_t c = head.rfind(kClose);
    if (c != std::string_view::npos && c > o) {
      std::string before(rtrimBlank(head.substr(0, o)));
      std::string after(ltrimBlank(head.substr(c + kClose.size())));
      if (!before.empty() && !after.empty()) return before + "\n\n" + after;
      return before.empty() ? after : before;
    }
  }
  return std::string(head);
}

// "user" and "system" are reserved sender ids and are tested before the members. Gone supplies the
// name for an id that is no longer among Members, so old messages stay readable; an id found
// nowhere shows as "?".
std::string groupRec::senderName(const std::string& from, bool zh) const {
  if (from == "user") return zh ? "用户" : "User";
  if (from == "system") return zh ? "系统" : "System";
  for (const auto& mb : Members)
    if (mb.ID == from) return mb.Name;
  if (auto it = Gone.find(from); it != Gone.end()) return it->second;
  return "?";
}

std::string groupRec::contextLocked(const memberRec& mb, const job& j, bool leadTools) const {
  const bool zh = zhLocale(Locale);
  const memberRec* ld = lead();
  const bool isLead = ld && ld->ID == mb.ID;
  // In a group that is not open, everyone but the lead is isolated. This flag decides both which
  // messages the member is shown and which closing instructions it gets.
  const bool isolated = !Open && !isLead;
  auto F = [](std::string_view f, i18n::Args a) { return i18n::format(f, a); };
  std::string s;

  // The Chinese and English formats share one argument list throughout this method, so both must
  // take the same values in the same order.
  s += isLead ? F(zh ? "[群聊「%s」] 你是群成员「%s」,也是这个群的组长(你的职责另有说明)。\n"
                     : "[Group chat %q] You are the group member %q and also the lead of this group (your role is "
                       "described separately).\n",
                  {Title, mb.Name})
              : F(zh ? "[群聊「%s」] 你是群成员「%s」(你的职责另有说明)。\n"
                     : "[Group chat %q] You are the group member %q (your role is described separately).\n",
                  {Title, mb.Name});
  if (!Notice.empty()) s += (zh ? "群公告:\n" : "Group notice:\n") + Notice + "\n";

  // Unseen messages, newest first, within the count and character budget.
  std::vector<const msgRec*> taken;
  size_t candidates = 0, sum = 0;
  std::string firstCut;
  for (auto it = Msgs.rbegin(); it != Msgs.rend(); ++it) {
    const msgRec& m = *it;
    // Stopping here relies on Msgs being in ascending Seq order: once one message has been seen,
    // all earlier ones have been too.
    if (m.Seq <= mb.SeenSeq) break;
    // The member's own messages and status lines are left out. The trigger is skipped because it
    // is printed separately below and would otherwise appear twice.
    if (m.From == mb.ID || m.Kind == "status" || m.Seq == j.Trigger.Seq) continue;
    // An isolated member gets only user messages that mention nobody, and only while the group has
    // no lead. With a lead, this list is therefore empty for every isolated member.
    if (isolated && !(m.From == "user" && m.Mentions.empty() && !ld)) continue;
    // Counted before the limits are applied, and the loop goes on after they are reached, so the
    // difference to taken gives the number omitted. With 35 short candidates, 30 are taken and 5
    // reported as omitted.
    candidates++;
    if (taken.size() >= kCtxMsgs) continue;
    size_t n = runes(m.Text);
    if (candidates == 1 && n > kCtxChars) {
      // Alone too long: shown cut, and the budget counts as spent.
      taken.push_back(&m);
      firstCut = std::string(base::truncate_runes(m.Text, kCtxChars)) + "…";
      sum = kCtxChars;
      continue;
    }
    // A message that doesn't fit is skipped without ending the search, so an older, shorter one
    // can still get in. With lengths 7000, 6000 and 3000 from the newest back, the first and third
    // are taken (10000 in all) and one is counted as omitted.
    if (sum + n > kCtxChars) continue;
    sum += n;
    taken.push_back(&m);
  }
  if (!taken.empty()) {
    s += F(zh ? "\n群里自你上次被派活以来的新消息(按时间,最多 %d 条 / %d 字,更早的省略):\n"
              : "\nNew messages in the group since you were last given work (oldest first; at most %d messages / %d "
                "characters, earlier ones omitted):\n",
           {static_cast<int64_t>(kCtxMsgs), static_cast<int64_t>(kCtxChars)});
    if (size_t omitted = candidates - taken.size(); omitted > 0)
      s += F(zh ? "(更早的 %d 条已省略)\n" : "(%d earlier messages omitted)\n", {static_cast<int64_t>(omitted)});
    // taken was filled newest first; walking it backwards prints the messages in time order.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
      const msgRec& m = **it;
      std::string who = senderName(m.From, zh);
      if (m.Kind == "report") who += zh ? "(汇报)" : " (report)";
      // firstCut is set only for the newest candidate, which is then the first entry of taken, so
      // comparing addresses finds the one message to replace. It is printed last.
      const std::string& text = (!firstCut.empty() && &m == taken.front()) ? firstCut : m.Text;
      s += F(zh ? "- %s %s:%s\n" : "- %s %s: %s\n", {who, clock(m.At), indent(text)});
    }
  }

  std::string sender = senderName(j.Trigger.From, zh);
  std::string at = clock(j.Trigger.At);
  const auto& ments = j.Trigger.Mentions;
  // Tells whether the lead was addressed, by "*" or by its own id. If not, a user message is
  // worded as handed to it, since saying that it was mentioned would be untrue.
  bool mentionsLeadOrAll = std::find(ments.begin(), ments.end(), "*") != ments.end() ||
                           std::find(ments.begin(), ments.end(), mb.ID) != ments.end();
  if (j.Forward) {
    // The sender is passed twice because the placeholders are filled in order: once for the name
    // in the sentence and once in front of the time.
    s += F(zh ? "\n这是「%s」的汇报(你分派给它的活做完了,%s %s):\n%s\n"
              : "\nThis is %q's report (the work you assigned is done; %s %s):\n%s\n",
           {sender, sender, at, j.Trigger.Text});
  } else if (isLead && j.Trigger.From == "user" && !mentionsLeadOrAll) {
    s += F(zh ? "\n现在交给你的消息(%s %s):\n%s\n" : "\nThe message handed to you now (%s %s):\n%s\n",
           {sender, at, j.Trigger.Text});
  } else {
    s += F(zh ? "\n现在 @你 的消息(%s %s):\n%s\n" : "\nThe message that mentions you now (%s %s):\n%s\n",
           {sender, at, j.Trigger.Text});
  }

  if (isLead) {
    // Shared and leadTools matter only for the lead; for other members neither changes the text.
    if (j.Shared)
      s += zh ? "\n这条消息其他成员也直接收到了:只做你自己那部分,不要再把它分派给已经收到的人。\n"
              : "\nThe other members received this message directly too: do only your own part, and don't hand it "
                "again to anyone who already has it.\n";
    s += zh ? "\n你是组长:把需求拆成具体的活,用 @名字 分给合适的成员,每条写清做什么、交付什么、做完怎么验;成员做完的汇报会转给你,"
              "你根据汇报安排下一步或者返工;全部做完时写一段总结给用户,不再 @ 任何人。不要自己去做成员该做的活(除非没有合适的成员)。\n"
            : "\nYou are the lead: break the request into concrete pieces of work and hand each to a suitable member "
              "with @name, saying what to do, what to deliver and how to verify it; members' reports on that work are "
              "forwarded to you, so use them to plan the next step or ask for rework; when everything is done, write a "
              "summary for the user and do not @ anyone. Don't do the members' work yourself (unless no member "
              "fits).\n";
    if (leadTools)
      s += zh ? "你有 orvane 这组工具(工具名里带 orvane,比如 mcp__orvane__member_create):可以直接建成员(member_create)、"
                "派活(member_assign)、看进度(member_peek)、看全群(group_info / group_history),也能操作 Orvane "
                "的对话和虚拟机(conversation_* / vm_*)。这些工具都不能删东西。用工具派活和在汇报里写 @名字 效果一样:"
                "两种选一种,别对同一件活派两次 —— 用工具派过的,汇报里提到那个成员时不要再带 @。\n"
              : "You have the orvane tools (their names contain orvane, e.g. mcp__orvane__member_create): you can "
                "create members directly (member_create), assign work (member_assign), check progress (member_peek), "
                "see the whole group (group_info / group_history), and operate Orvane's conversations and virtual "
                "machine (conversation_* / vm_*). None of them can delete anything. Assigning work with a tool has the "
                "same effect as writing @name in your report: pick one and don't assign the same work twice — if you "
                "assigned it with a tool, don't put an @ before that member's name in your report.\n";
    if (!Open)
      s += zh ? "成员互相看不到对方在做什么,也收不到别人的汇报,只有你看得到全部。你分活时,每个成员只收到 @它 的那一段(从 @它 "
                "的那一行起,到下一个 @ 别人的那一行之前):所以每个人单独一段、以 @名字 开头,把背景、要求、要用到的别人的成果都写进这一段,"
                "自己就能看懂;一段里只 @ 一个人,不要提别的成员和他们在做什么。\n"
              : "Members can't see what the others are doing and don't receive each other's reports; only you see "
                "everything. When you hand out work, each member receives only the part that @mentions it (from the "
                "line with its @name up to the next line that @mentions someone else): so give each person a separate "
                "paragraph that starts with @name and contains the background, the requirements and anything it needs "
                "from the others' results, understandable on its own; @ only one person per paragraph and don't "
                "mention the other members or what they are doing.\n";
    s += zh ? "\n做完以后,你这一轮最后一段回复会作为汇报原样发到群里;你在里面 @ 了谁,谁就会收到这段话去干活,所以分给谁的活就写在 @谁 "
              "后面、写清楚。汇报先用一两句写结论,再写细节(改了哪些文件、怎么验证)。道谢、确认收到、回应汇报都不要 @(每个 @ "
              "都会让对方再干一轮)。\n群成员和职责:\n"
            : "\nWhen you finish, the last part of your reply in this turn is posted to the group as your report, "
              "verbatim; every member you @ there receives it and starts working, so put each assignment right after "
              "the @name it belongs to. Open the report with the conclusion in a sentence or two, then the details "
              "(which files changed and how you verified it). Do not @ anyone to thank them, acknowledge, or reply to "
              "a report (every @ makes them run another turn).\nMembers and roles:\n";
    std::vector<std::string> roster;
    for (const auto& o : Members) {
      std::string line = "- @" + o.Name;
      if (o.ID == mb.ID) {
        line += zh ? "(你,组长)" : " (you, lead)";
      } else if (!o.Role.empty()) {
        // The role is cut at 400 runes without a mark, then indented. A member with an empty role
        // is listed by name alone.
        line += (zh ? ":" : ": ") + indent(std::string(base::truncate_runes(o.Role, kRosterRole)));
      }
      roster.push_back(std::move(line));
    }
    s += base::join(roster, "\n");
    // The lead's text ends here; everything below is for ordinary members only.
    return s;
  }

  // The sender is named as the lead here, so ViaLead goes with a trigger that came from the lead.
  if (j.ViaLead)
    s += F(zh ? "\n这件活是组长「%s」分派的:做完以后你的汇报会自动转给它,不用 @ 它。\n"
              : "\nThis work was assigned by the lead %q: your report will be forwarded to them automatically, no "
                "need to @ them.\n",
           {sender});
  if (isolated) {
    // The English text carries its own verb because it must agree with one or two readers ("sees",
    // "see"); the Chinese format already contains the verb.
    std::string who = ld ? (zh ? "用户和组长" : "the user and the lead see it") : (zh ? "用户" : "the user sees it");
    std::string arranger = ld ? (zh ? "组长" : "the lead") : (zh ? "用户" : "the user");
    s += F(zh ? "\n做完以后,你这一轮最后一段回复会作为汇报原样发出来,只有%s看得到。汇报先用一两句写结论,再写细节(改了哪些文件、怎么验证)。"
                "你看不到群里别的成员在做什么,也不用管;需要别人接手或者配合的,写在汇报最后,%s会安排,不要 @ 任何人。"
              : "\nWhen you finish, the last part of your reply in this turn is posted as your report, verbatim; only "
                "%s. Open the report with the conclusion in a sentence or two, then the details (which files changed "
                "and how you verified it). You can't see what the other members are doing and don't need to; if "
                "someone else has to take over or help, say so at the end of the report and %s will arrange it. Do "
                "not @ anyone.",
           {who, arranger});
  } else {
    // Only names go into this roster, without roles, and it is built only for members who are not
    // isolated. An isolated member is told not to mention anyone and gets no list.
    std::vector<std::string> roster;
    for (const auto& o : Members) {
      std::string r = "@" + o.Name;
      if (o.ID == mb.ID) r += zh ? "(你)" : " (you)";
      if (ld && o.ID == ld->ID) r += zh ? "(组长)" : " (lead)";
      roster.push_back(std::move(r));
    }
    s += F(zh ? "\n做完以后,你这一轮最后一段回复会作为汇报原样发到群里。汇报先用一两句写结论,再写细节(改了哪些文件、怎么验证)。"
                "交付了什么写在结论里,需要别人做的放在最后;要某个成员接着做一件新的事,才在汇报里写 @名字;道谢、确认收到、"
                "回应别人的汇报、请别人核对你已经核对过的东西,都不要 @(每个 @ 都会让对方再干一轮)。不需要别人接手就不要 @ 任何人。"
                "群成员:%s。"
              : "\nWhen you finish, the last part of your reply in this turn is posted to the group as your report, "
                "verbatim. Open the report with the conclusion in a sentence or two, then the details (which files "
                "changed and how you verified it). Put what you delivered in the conclusion and what you need from "
                "others at the end. Write @name only to hand a member a new piece of work; do not @ anyone to thank "
                "them, acknowledge, reply to their report, or ask them to re-check what you already checked (every @ "
                "makes them run another turn). If nobody needs to take over, do not @ anyone. Group members: %s.",
           {base::join(roster, " ")});
  }
  return s;
}

}  // namespace zvt::group
