// Role drafts: prompt building, language choice and the cleaning of an engine's answer.
#include "server/group/roledraft_texts.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.hpp"
#include "server/group/group.hpp"
#include "server/group/mentions.hpp"
#include "server/protocol/frames.hpp"

namespace zvt::group {

namespace {

using protocol::MemberRoleDraft;

// Counts n in runes, so a cut doesn't split a multi-byte character.
std::string cut(std::string_view s, size_t n) { return std::string(base::truncate_runes(s, n)); }

// Touches A to Z alone, so the bytes of multi-byte UTF-8 characters pass unchanged and the result
// doesn't depend on the C locale.
std::string lowerASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Steps past the inserted text, so a replacement that contains from isn't scanned again: turning
// "\n" into "\n  " would otherwise find its own newline forever. from must not be empty, because
// an empty needle matches at any position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
  return s;
}

// What draftPeers writes around a peer. sep carries its own spacing, because the English colon is
// followed by a blank and the Chinese one is not.
struct marks {
  std::string_view lead, sep, noRole;
};
constexpr marks kZh{"(组长)", ":", ":(还没写职责)"};
constexpr marks kEn{" (lead)", ": ", ": (no role written yet)"};

// Builds one bullet per peer and returns an empty string when no peer is left. The prompt builders
// test for that empty result to choose their wording, so nothing else, such as a heading, may be
// added here.
std::string draftPeers(const MemberRoleDraft& d, const std::string& name, const marks& mk) {
  std::string out;
  int lines = 0;
  std::string self = foldCase(name);
  for (const auto& p : d.others.value_or(std::vector<protocol::RoleDraftPeer>{})) {
    // Counts written lines, so the peers skipped below don't use up the 20.
    if (lines >= 20) break;
    std::string pn = cut(oneLine(p.name), 24);
    // Folded names are compared, so "Ann" drops a peer called "ann" and the member isn't listed as
    // its own colleague. When the member has no name yet, this comparison drops nobody, since pn
    // is not empty at that point.
    if (pn.empty() || foldCase(pn) == self) continue;
    std::string role = trimmed(p.role);
    if (runes(role) > 400) role = cut(role, 400) + "…";
    out += "- " + pn;
    if (p.lead) out += mk.lead;
    // Later lines of a role are indented by two blanks to stay under their bullet and not read as
    // further peers: "backend\nAPIs" becomes "backend" and then "  APIs".
    if (role.empty()) out += mk.noRole;
    else out += std::string(mk.sep) + replaceAll(role, "\n", "\n  ");
    out += "\n";
    lines++;
  }
  return out;
}

// Prefixes each line with "> " so the user's text stands apart from the instructions around it.
// Blank lines become a bare ">", which keeps paragraphs in one quote: "a\n\n b" gives "> a", ">",
// "> b". Indentation is lost, and the result ends with a newline.
std::string quoted(const std::string& role) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = role.find('\n', start);
    std::string line = trimmed(std::string_view(role).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    out += line.empty() ? ">\n" : "> " + line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The first usable tag wins: lang, then locale, then Simplified Chinese. A text that is no tag
// counts as absent, so lang "english" falls through to the locale.
std::string draftLanguage(std::string_view lang, std::string_view locale) {
  if (auto n = langName(lang); !n.empty()) return n;
  if (auto n = langName(locale); !n.empty()) return n;
  return "简体中文";
}

// Chinese form of the refine prompt, where language is a bare name set into rule 6. The answer is
// asked for between role tags because CleanRoleText looks for them first.
std::string refinePrompt(const MemberRoleDraft& d, const std::string& name, const std::string& role,
                         const std::string& language) {
  std::string p = "你在帮用户把群聊里一个 AI 成员的「职责」写得更好、更全。这段话每次派活都会带给它,它照着做事。\n\n";
  p += "用户自己写的职责:\n" + quoted(role);
  if (!name.empty()) p += fmt::format("它在群里叫:{}(只是让你知道,职责里不要写这个名字)\n", name);
  std::string peers = draftPeers(d, name, kZh);
  if (!peers.empty()) p += "群里其他成员和他们的职责(组长已标出):\n" + peers;
  p += "\n怎么写:\n";
  p += "1. 用户写的东西全部保留:意思、点名的技术和工具、要求、限制和语气都不能丢,不要改成别的方向,也不要删;用户说的「我」指用户本人,要写成「用户」。\n";
  p += "2. 补上用户没写但做好这份活需要的:负责什么、不负责什么,按什么步骤和标准做,交付什么,怎么自己检查,什么时候先问再动手,做完怎么汇报(先用一两句写结论,再写做了什么、怎么验证)。\n";
  // Rule 3 depends on who else is there: a lead learns to hand out work, a member with peers to
  // cooperate with them, and a member without peers to mention nobody. Names may come from the
  // list alone, so a lead without peers is told to write none.
  if (d.lead) {
    p += "3. 它是组长:写清怎么把需求拆成一件件具体的活、用 @名字 分给合适的成员、每件写清背景和要求、收到汇报后怎么安排下一步或者返工、全部做完怎么给用户写总结;它自己不做成员该做的活。";
    p += peers.empty() ? "群里还没有别的成员:不要写具体的名字。\n" : "按上面每个成员的职责写清什么活分给谁;只提上面列出来的人。\n";
  } else if (!peers.empty()) {
    p += "3. 写清和上面哪些成员配合、怎么交接,不和他们的职责重叠;只提上面列出来的人,没列出来的角色(组长、产品经理这类)一个都不要提。\n";
  } else {
    p += "3. 它看不到群里别人在做什么:不要提任何别的成员、组长或同事,也不要写「目前只有它」这种话;需要别人接手或者配合的,让它写在汇报最后。\n";
  }
  p += "4. 写具体、能照着做的话,不要「认真负责」这类空话;不要编造用户没给的项目名、技术栈、人名或数字。\n";
  p += "5. 纯文本,不要标题、加粗或别的 Markdown 标记:第一行一句话说它是谁、管什么(开头不要「- 」),下面 5 到 8 行,每行以「- 」开头,每行一句、不超过 40 个字;用户写的已经比这更长时,在它的基础上补全、理顺,不要缩短。\n";
  p += fmt::format("6. 整段用{}写。\n", language);
  p += "把写好的职责放在 <role> 和 </role> 之间,标签外面一个字都不要写。";
  return p;
}

// English counterpart of refinePrompt with the same six rules, so a change to one normally belongs
// in both. Here language is a whole sentence from refineLanguage and is used as rule 6 unchanged.
std::string refinePromptEN(const MemberRoleDraft& d, const std::string& name, const std::string& role,
                           const std::string& language) {
  std::string p =
      "You are helping the user turn a rough role for an AI teammate in a group chat into a better, more complete "
      "one. The text is sent to that teammate with every task, and it works by it.\n\n";
  p += "The user's rough role:\n" + quoted(role);
  if (!name.empty())
    p += fmt::format("Its name in the group: {} (for your information only; don't write the name in the role)\n", name);
  std::string peers = draftPeers(d, name, kEn);
  if (!peers.empty()) p += "Other members of the group and their roles:\n" + peers;
  p += "\nHow to write it:\n";
  p += "1. Keep everything the user said: the meaning, the technology and tools they named, their requirements, "
       "limits and tone; don't turn it in another direction and don't delete anything. When they say \"I\" or \"me\" "
       "they mean the user: write \"the user\" and don't pin it on anyone else.\n";
  p += "2. Add what is missing but needed to do the job well: what it is and isn't responsible for, the steps and "
       "standards it follows, what it delivers, how it checks its own work, when it asks before acting, and how it "
       "reports when done (a one- or two-sentence conclusion first, then what was done and how to verify it).\n";
  if (d.lead) {
    p += "3. It is the lead: say how it breaks a request into concrete pieces of work, hands each to a suitable member "
         "with @name, gives each the background and requirements, decides the next step or a redo after each report, "
         "and writes the user a summary when everything is done; it doesn't do the members' work itself. ";
    p += peers.empty() ? "There are no other members yet: don't write any names.\n"
                       : "Say which kind of work goes to whom, based on the roles above; only mention the people listed "
                         "above.\n";
  } else if (!peers.empty()) {
    p += "3. Say how it works with the members listed above and hands things over, without overlapping their roles. "
         "Only mention the people listed above; don't mention roles that are not listed (a lead, a product manager and "
         "so on).\n";
  } else {
    p += "3. It can't see what anyone else in the group is doing: don't mention any other member, lead or colleague, "
         "and don't say that it is the only one; if someone else has to take over or help, it says so at the end of its "
         "report.\n";
  }
  p += "4. Be concrete and actionable, without empty phrases such as \"diligent and responsible\"; don't invent project "
       "names, technology stacks, names of people or numbers the user didn't give.\n";
  p += "5. Plain text without headings, bold or other Markdown: a first line of one sentence saying who it is and what "
       "it handles (no leading \"- \"), then 5 to 8 lines, each starting with \"- \", one sentence of at most 25 words. "
       "If the user's text is already longer than that, complete and tidy it instead of shortening it.\n";
  p += fmt::format("6. {}\n", language);
  p += "Put the finished role between <role> and </role> and write nothing outside the tags.";
  return p;
}

// Used when there is a name but no rough role, so title and notice are added as further hints. It
// asks for the bare role without tags, which CleanRoleText accepts too. Title, notice and peers
// are left out or reworded when empty.
std::string byNamePrompt(const MemberRoleDraft& d, const std::string& name, std::string_view locale) {
  std::string p = "你在帮用户给群聊里的一个 AI 成员写「职责」(这段话每次派活都会带给它)。\n\n";
  p += fmt::format("要写职责的成员:{}\n", name);
  if (std::string t = cut(oneLine(d.groupTitle), 60); !t.empty()) p += fmt::format("群名:{}\n", t);
  if (std::string n = cut(trimmed(d.notice), 2000); !n.empty()) p += "群公告:\n" + n + "\n";
  std::string peers = draftPeers(d, name, kZh);
  p += peers.empty() ? "群里还没有其他成员。\n" : "群里其他成员和他们的职责(组长已标出):\n" + peers;
  p += "\n要求:2~4 句、一段话;写清负责什么、交付什么、做完怎么汇报(先用一两句写结论,再写改了哪些文件、怎么验证)";
  p += peers.empty() ? ";群里暂时没有别的成员,不要编造别人的名字;" : "、和谁配合(点其他成员的名字);不和其他成员的职责重叠;";
  p += "不要标题、不要客套、不要解释你在干什么;只输出职责本身。\n";
  p += fmt::format("用{}写。", draftLanguage(d.lang, locale));
  return p;
}

// --- Cleaning ---

struct fence {
  bool is = false;
  std::string text;
};

// Tells whether a line is a code fence and which text on it must survive. An opening line's
// language word is dropped: "```markdown" gives is = true with an empty text.
fence fenceLine(std::string_view line) {
  std::string t = trimmed(line);
  char mark;
  if (t.starts_with("```")) mark = '`';
  else if (t.starts_with("~~~")) mark = '~';
  else return {};
  size_t i = t.find_first_not_of(mark);
  std::string rest = i == std::string::npos ? "" : t.substr(i);
  if (rest.empty()) return {true, ""};
  std::string close(3, mark);
  // Opened and closed on one line: "```text```" keeps "text".
  if (rest.ends_with(close)) {
    size_t e = rest.find_last_not_of(mark);
    return {true, trimmed(rest.substr(0, e + 1))};
  }
  // By Markdown's rules a backtick fence can't have a backtick in the words after it, so such a
  // line is inline code and stays whole.
  if (mark == '`' && rest.find('`') != std::string::npos) return {};
  return {true, ""};
}

// Removes fence lines but keeps what they enclose, without pairing them, so an unclosed fence is
// handled as well. Joining with newlines between lines alone adds none at the end.
std::string stripFences(const std::string& s) {
  std::vector<std::string> kept;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    auto f = fenceLine(line);
    if (!f.is) kept.push_back(line);
    else if (!f.text.empty()) kept.push_back(f.text);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (size_t k = 0; k < kept.size(); k++) out += (k ? "\n" : "") + kept[k];
  return out;
}

// Drops a chatty first line such as "好的,这是「小王」的职责:". Without a newline the text is returned as it
// is, because dropping its one line would leave nothing. Asterisks are stripped from a copy for
// the match, so a first line that stays keeps its bold marks.
std::string stripPreamble(const std::string& s) {
  size_t nl = s.find('\n');
  if (nl == std::string::npos) return s;
  std::string first = trimmed(s.substr(0, nl));
  while (first.starts_with("*")) first.erase(0, 1);
  while (first.ends_with("*")) first.pop_back();
  // Three things must meet on the line: a chatty opening, a word for role or version within reach
  // of it, and a colon at the end. A real first sentence of a role seldom has all three.
  static const RE2 chatty(
      "(?i)^(?:好的|当然|當然|以下|下面|这是|這是|はい|aquí|natürlich|(?:sure|certainly|of course|okay|ok|here|below|"
      "hier|claro)\\b)[^\\n]{0,60}?(?:职责|職責|版本|役割|role|version|rolle|fassung|rol|versión)[^\\n]{0,20}[:\\x{"
      "FF1A}]$");
  if (RE2::PartialMatch(first, chatty)) return s.substr(nl + 1);
  return s;
}

// Pattern for a label at the very start, with Markdown marks around it and optionally the member's
// name before it, as in "「小王」的职责:". The colon is required, so a sentence that merely begins with
// "role" is left alone. QuoteMeta keeps characters in a name from acting as pattern syntax.
std::string roleLabel(const std::string& name) {
  std::string p = "(?i)^[\\s#>*_]*";
  if (!name.empty())
    p += "(?:[\\x{300C}\\x{201C}\"]?" + RE2::QuoteMeta(name) + "[\\x{300D}\\x{201D}\"]?\\s*(?:的|之|'s)?\\s*)?";
  p += "(?:职责描述|職責描述|成员职责|成員職責|岗位职责|崗位職責|职责|職責|roles?|responsibilit(?:y|ies)|duties|役割|担当|"
       "責任|aufgaben?|rolle|verantwortlichkeiten|verantwortung|responsabilidad(?:es)?|rol|funciones)[\\s*_]*[:\\x{"
       "FF1A}][\\s*_]*";
  return p;
}

// Removes one pair of quotes when it encloses the whole text.
std::string stripPairedQuotes(const std::string& s) {
  static const std::pair<std::string_view, std::string_view> pairs[] = {
      {"“", "”"}, {"‘", "’"}, {"「", "」"}, {"『", "』"}, {"«", "»"},
      {"„", "“"}, {"\"", "\""}, {"'", "'"}, {"`", "`"},
  };
  for (const auto& [open, close] : pairs) {
    // The size test keeps a lone quote mark from matching as both the opening and the closing one.
    if (s.size() < open.size() + close.size() || !s.starts_with(open) || !s.ends_with(close)) continue;
    std::string_view inside = std::string_view(s).substr(open.size(), s.size() - open.size() - close.size());
    // A further mark inside means the outer two may not belong together: “a” and “b” must not
    // become a” and “b.
    if (inside.find(open) != std::string_view::npos || inside.find(close) != std::string_view::npos) continue;
    return std::string(inside);
  }
  return s;
}

}  // namespace

std::string langName(std::string_view tag) {
  std::string t = lowerASCII(trimmed(tag));
  // Limits the tag to letters, digits and hyphens before it can be put into a prompt by the last
  // return. "english" fails because the first part may have three letters at most.
  static const RE2 tagRe("^[a-z]{2,3}(-[a-z0-9]{2,8}){0,3}$");
  if (!RE2::FullMatch(t, tagRe)) return "";
  // Must come before the plain "zh" test, which would also match these tags and answer Simplified.
  for (std::string_view p : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"})
    if (t.starts_with(p)) return "繁体中文";
  if (t.starts_with("zh")) return "简体中文";
  if (t.starts_with("en")) return "英文(English)";
  if (t.starts_with("ja")) return "日文(日本語)";
  if (t.starts_with("de")) return "德文(Deutsch)";
  if (t.starts_with("es")) return "西班牙文(Español)";
  return "语言代码 " + t + " 对应的那种语言";
}

// Counts scripts in the rough role to see what the user wrote in. The flag picks the prompt, and
// with it the form of the text: a bare name for the Chinese prompt, a full sentence for the
// English one.
std::pair<std::string, bool> refineLanguage(std::string_view role, std::string_view lang, std::string_view locale) {
  int kana = 0, hangul = 0, han = 0, words = 0;
  bool open = false;
  std::string s(role);
  for (size_t i = 0; i < s.size();) {
    auto r = base::decode_rune(s, i);
    i += r.size;
    auto c = static_cast<UChar32>(r.r);
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode sc = uscript_getScript(c, &err);
    if (sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA) {
      kana++;
      open = false;
    } else if (sc == USCRIPT_HANGUL) {
      hangul++;
      open = false;
    } else if (sc == USCRIPT_HAN) {
      han++;
      open = false;
    } else if (u_isalpha(c)) {
      // A word is counted at its first letter. Digits, hyphens and apostrophes reach no branch and
      // leave open as it is, so "v2x ab-c d'e" makes three words.
      if (!open) words++;
      open = true;
    } else if (u_isUWhiteSpace(c) || (u_ispunct(c) && c != '\'' && c != '-' && c != 0x2019)) {
      open = false;
    }
  }
  std::string L = draftLanguage(lang, locale);
  // Kana is tested before Han because Japanese mixes both: "テストを書く" contains 書 but is Japanese.
  if (kana) return {"日文(日本語)", false};
  if (hangul) return {"韩文(한국어)", false};
  if (han) return {L == "繁体中文" ? L : "中文(简体还是繁体跟用户写的一样)", false};
  // Fewer than three words may be just a product or tool name and say little about the language,
  // so the tags decide then.
  if (words >= 3) return {"Write in the same language as the user's rough role.", true};
  if (L.ends_with("中文") || L.starts_with("日文")) return {L, false};
  return {"Write in this language: " + L + ".", true};
}

// A rough role takes precedence and needs no name. With a role of blanks alone, the draft counts
// as having none and falls back to the name.
std::pair<std::string, std::optional<protocol::Outbound>> RoleDraftPrompt(const std::optional<MemberRoleDraft>& draft,
                                                                         const std::string& locale) {
  if (!draft) return {"", protocol::ErrorK("", "", "缺少成员参数")};
  std::string name = cut(oneLine(draft->name), 24);
  std::string role = cut(trimmed(draft->role), 4000);
  if (!role.empty()) {
    auto [language, english] = refineLanguage(role, draft->lang, locale);
    return {english ? refinePromptEN(*draft, name, role, language) : refinePrompt(*draft, name, role, language),
            std::nullopt};
  }
  if (!name.empty()) return {byNamePrompt(*draft, name, locale), std::nullopt};
  return {"", protocol::ErrorK("", "", "成员名不能为空")};
}

// A missing or blank role gets 600; otherwise the answer may be twice as long as the input, within
// 1500 to 4000. 1000 runes give 2000, while 100 give 1500.
size_t RoleDraftLimit(const std::optional<MemberRoleDraft>& draft) {
  if (!draft) return 600;
  size_t n = runes(trimmed(draft->role));
  if (n == 0) return 600;
  return std::clamp<size_t>(2 * n, 1500, 4000);
}

// Picks the tagged part, peels wrappers until nothing changes, then flattens Markdown and cuts.
// Any step may leave an empty text, so callers must expect one.
std::string CleanRoleText(std::string_view text, std::string_view name, long limit) {
  std::string s = stripSuggest(text);
  static const RE2 roleTag("(?is)<role>(.*?)(?:</role>|$)");
  std::string inside;
  // An unclosed tag runs to the end of the text, which keeps an answer that was broken off. A
  // blank pair counts as no tag.
  if (RE2::PartialMatch(s, roleTag, &inside) && !trimmed(inside).empty()) {
    s = inside;
  } else {
    s = replaceAll(replaceAll(s, "<role>", ""), "</role>", "");
  }
  s = trimmed(s);
  RE2 label(roleLabel(oneLine(name)));
  // Wrappers can be nested in any order, for example quotes around a label, so removing one may
  // expose another. The loop stops at the first pass without effect, and after four at the latest.
  for (int pass = 0; pass < 4; pass++) {
    std::string before = s;
    s = trimmed(stripFences(s));
    s = trimmed(stripPreamble(s));
    if (label.ok()) RE2::Replace(&s, label, "");
    s = trimmed(s);
    s = trimmed(stripPairedQuotes(s));
    if (s == before) break;
  }
  static const RE2 bold("\\*\\*([^*\\n]+)\\*\\*");
  static const RE2 heading("(?m)^[ \\t]*#{1,6}[ \\t]+");
  // Three or more newlines, with blanks between them or not, shrink to one empty line.
  static const RE2 blank("\\n[ \\t]*(?:\\n[ \\t]*){2,}");
  RE2::GlobalReplace(&s, bold, "\\1");
  RE2::GlobalReplace(&s, heading, "");
  RE2::GlobalReplace(&s, blank, "\n\n");
  s = trimmed(s);
  if (limit <= 0) return "";
  // Trimmed again because the cut can end in blanks: "ab   cdef" with limit 4 gives "ab".
  if (runes(s) > static_cast<size_t>(limit)) s = trimmed(cut(s, static_cast<size_t>(limit)));
  return s;
}

}  // namespace zvt::group
