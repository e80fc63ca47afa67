// Mentions and a member's part of a message.
#include "server/group/mentions.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>

#include "base/strings.hpp"
#include "server/group/group.hpp"

namespace zvt::group {

namespace {

// The lazy quantifier with (?s) ends a block at the nearest closing marks, so two blocks in one
// text do not swallow the prose between them.
const RE2& fenceRe() {
  static const RE2 re("(?s)```.*?```");
  return re;
}
const RE2& inlineCodeRe() {
  static const RE2 re("`[^`\n]*`");
  return re;
}
const RE2& suggestRe() {
  static const RE2 re("(?s)<!--\\s*SUGGEST:.*?-->");
  return re;
}
// Matches a line that opens with a list number: up to three digits or Chinese numerals, then a
// dot, an enumeration comma or a closing bracket, as in "12. " or "二、".
const RE2& numberedRe() {
  static const RE2 re("^\\s*(?:\\d{1,3}|[一二三四五六七八九十]{1,3})\\s*[.、)\\x{FF09}\\x{FF0E}]");
  return re;
}

bool mentionSign(char32_t c) { return c == U'@' || c == U'\uFF20'; }
bool asciiAlnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Characters that may stand before the sign in a mail address. A sign right after one of them is
// not taken as a mention, so "me@bob" addresses nobody.
bool asciiWord(char32_t c) { return asciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '+'; }

bool tokenStop(char32_t c) {
  if (mentionSign(c)) return true;
  auto u = static_cast<UChar32>(c);
  if (u_isUWhiteSpace(u) || u_ispunct(u)) return true;
  auto t = u_charType(u);
  // ICU does not count symbols such as "+" or "$" as punctuation, so their categories are tested
  // apart.
  return t == U_MATH_SYMBOL || t == U_CURRENCY_SYMBOL || t == U_MODIFIER_SYMBOL || t == U_OTHER_SYMBOL;
}

// Folds one code point to one code point, which keeps the length. allAlias relies on this when it
// cuts `after` by the alias length before folding.
std::u32string fold(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) out += static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  return out;
}

bool fenceLine(std::string_view trimmedLine) {
  return trimmedLine.starts_with("```") || trimmedLine.starts_with("~~~");
}

// A linear scan instead of a set, so that the list keeps the order of first mention.
void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

std::u32string toU32(std::string_view s) {
  std::u32string out;
  // The step is the byte length that decode_rune reports, so the loop ends only if that is at
  // least 1 while bytes remain.
  for (size_t i = 0; i < s.size();) {
    auto r = base::decode_rune(s, i);
    out += r.r;
    i += r.size;
  }
  return out;
}

std::string toU8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) base::append_utf8(out, c);
  return out;
}

std::string stripSuggest(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, suggestRe(), "");
  return s;
}

// Decides whether a name that `after` starts with also ends there. Only a name ending in an ASCII
// letter or digit needs a break after it: "bob" fails in "bobby" but passes in "bob,". Chinese
// text has no spaces between words, so "小明" passes whatever follows.
bool boundaryOK(std::u32string_view name, std::u32string_view after) {
  if (name.empty()) return false;
  if (after.size() <= name.size()) return true;
  if (!asciiAlnum(name.back())) return true;
  return !asciiAlnum(after[name.size()]);
}

size_t allAlias(std::u32string_view after, const std::function<bool(std::u32string_view)>& isMemberName) {
  // The length is in code points, without the mention sign; parseMentions adds 1 for that.
  if (after.starts_with(U"所有人")) return 3;
  for (std::u32string_view alias : {std::u32string_view(U"everyone"), std::u32string_view(U"all")}) {
    // A member who bears the alias as a name, in whatever case, takes it over: with a member
    // "All", "@all" no longer addresses everyone.
    if (isMemberName && isMemberName(alias)) continue;
    if (after.size() < alias.size()) continue;
    if (fold(after.substr(0, alias.size())) != alias) continue;
    // Keeps "@allow" from being read as "@all".
    if (after.size() > alias.size() && asciiAlnum(after[alias.size()])) continue;
    return alias.size();
  }
  return 0;
}

std::u32string unknownToken(std::u32string_view after) {
  std::u32string out;
  for (char32_t c : after) {
    // The cap of 12 code points bounds the token where no space or punctuation ends it, as in
    // running Chinese text.
    if (tokenStop(c) || out.size() >= 12) break;
    out += c;
  }
  return out;
}

// Scans once from left to right. At each mention sign it tries the member names, then the everyone
// aliases, and records what is left as unknown. Names match by exact case; folding serves only the
// alias check.
mentionResult parseMentions(std::string_view text, const std::vector<std::string>& names) {
  std::string clean(text);
  // Fenced blocks go first: the inline pattern also matches two adjacent backticks and would break
  // up the fence marks, leaving the block's content to be scanned. A space replaces the code so
  // that the text on both sides does not run together.
  RE2::GlobalReplace(&clean, fenceRe(), " ");
  RE2::GlobalReplace(&clean, inlineCodeRe(), " ");
  std::vector<std::pair<std::u32string, std::string>> order;
  for (const auto& n : names)
    if (!n.empty()) order.emplace_back(toU32(n), n);
  // Longest names come first, so with members "Ann" and "Ann Lee" the text "@Ann Lee" hits the
  // second. The stable sort keeps member order among names of equal length.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::vector<std::u32string> folded;
  for (const auto& [u, n] : order) folded.push_back(fold(u));
  auto isMember = [&](std::u32string_view word) {
    auto f = fold(word);
    return std::find(folded.begin(), folded.end(), f) != folded.end();
  };

  mentionResult res;
  std::u32string t = toU32(clean);
  size_t i = 0;
  while (i < t.size()) {
    if (!mentionSign(t[i]) || (i > 0 && asciiWord(t[i - 1]))) {
      i++;
      continue;
    }
    std::u32string_view after = std::u32string_view(t).substr(i + 1);
    bool hit = false;
    for (const auto& [u, n] : order) {
      if (after.starts_with(u) && boundaryOK(u, after)) {
        addOnce(res.hits, n);
        i += 1 + u.size();
        hit = true;
        break;
      }
    }
    if (hit) continue;
    if (size_t n = allAlias(after, isMember); n > 0) {
      res.all = true;
      i += 1 + n;
      continue;
    }
    if (auto tok = unknownToken(after); !tok.empty()) addOnce(res.unknown, toU8(tok));
    // Steps over the sign alone, so the text of an unknown token is still scanned.
    i++;
  }
  return res;
}

// Strips leading marks in repeated passes until one changes nothing, since marks nest in varying
// order. "> 1. **@Ann**" becomes "1. **@Ann**", then "**@Ann**", then "@Ann**"; trailing marks
// stay. Passes only erase, so the loop ends.
std::string trimMarkdownLead(std::string_view line) {
  std::string s(line);
  for (;;) {
    std::string before = s;
    for (std::string_view p : {"- ", "* ", "+ ", ">", "**", "__", "*", "_"})
      if (s.starts_with(p)) s.erase(0, p.size());
    size_t h = s.find_first_not_of('#');
    s.erase(0, h == std::string::npos ? s.size() : h);
    size_t d = 0;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') d++;
    if (d > 0) {
      if (d < s.size() && (s[d] == '.' || s[d] == ')'))
        s.erase(0, d + 1);
      else if (s.compare(d, 3, "、") == 0)
        s.erase(0, d + 3);
    }
    size_t b = s.find_first_not_of(" \t");
    s.erase(0, b == std::string::npos ? s.size() : b);
    if (s == before) return s;
  }
}

// A line counts only if its first content is a mention, but then every mention on that line is
// collected, not just the leading one.
owner lineLeadMentions(std::string_view text, const std::vector<std::string>& names) {
  owner res;
  bool fence = false;
  for (auto raw : base::split(text, '\n')) {
    std::string line = trimmed(raw);
    if (fenceLine(line)) {
      fence = !fence;
      continue;
    }
    if (fence) continue;
    line = trimMarkdownLead(line);
    if (!line.starts_with("@") && !line.starts_with("＠")) continue;
    auto pm = parseMentions(line, names);
    for (const auto& h : pm.hits) addOnce(res.hits, h);
    res.all = res.all || pm.all;
  }
  return res;
}

std::string withEarlierAssignments(std::string_view final, const std::vector<std::string>& earlier,
                                   const std::vector<std::string>& names) {
  std::string fin = stripSuggest(final);
  auto pm = parseMentions(fin, names);
  // When nothing is put in front, the final text goes back as it came, SUGGEST comments included;
  // only the joined form is stripped.
  if (pm.all || earlier.empty()) return std::string(final);
  std::vector<std::string> kept;
  for (const auto& e : earlier) {
    std::string t = trimmed(stripSuggest(e));
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    auto lm = lineLeadMentions(t, names);
    // An earlier text is kept whole if it assigns at least one member the final text leaves out.
    // With "@Ann" in the final text, an earlier "@Ann ..." is dropped while "@Ann @Bob ..." stays.
    bool fresh = lm.all || std::any_of(lm.hits.begin(), lm.hits.end(), [&](const std::string& h) {
                   return std::find(pm.hits.begin(), pm.hits.end(), h) == pm.hits.end();
                 });
    if (fresh) kept.push_back(std::move(t));
  }
  if (kept.empty()) return std::string(final);
  if (std::string f = trimmed(fin); !f.empty()) kept.push_back(std::move(f));
  return base::join(kept, "\n\n");
}

// The first pass notes whom each line addresses; the second hands out lines, where an unaddressed
// line follows the one before it. For Ann, "@Ann a", "b", "## Next", "@Bob c" gives the first two
// lines.
std::string partFor(std::string_view text, std::string_view name, const std::vector<std::string>& names,
                    bool preamble) {
  std::vector<std::string_view> lines = base::split(text, '\n');
  std::vector<std::optional<owner>> owners(lines.size());
  bool fence = false;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string t = trimmed(lines[i]);
    if (fenceLine(t)) {
      fence = !fence;
      continue;
    }
    // Lines inside a fence get no owner, so a code block stays with the section it stands in.
    if (fence) continue;
    auto pm = parseMentions(lines[i], names);
    if (pm.all || !pm.hits.empty()) owners[i] = owner{pm.hits, pm.all};
  }
  std::vector<std::string> out;
  bool cur = false, sectioned = false, any = false;
  for (size_t i = 0; i < lines.size(); i++) {
    std::optional<owner> own = owners[i];
    // A heading belongs to the section it opens. It takes the owner of the next non-blank line,
    // and if that line has none it stays with the current section.
    if (!own && sectioned && headingLike(lines[i])) {
      for (size_t j = i + 1; j < lines.size(); j++) {
        if (trimmed(lines[j]).empty()) continue;
        own = owners[j];
        break;
      }
    }
    bool inc;
    if (own && own->all) {
      inc = true;
      sectioned = true;
    } else if (own && !own->hits.empty()) {
      inc = std::find(own->hits.begin(), own->hits.end(), name) != own->hits.end();
      sectioned = true;
    } else if (!sectioned) {
      inc = preamble;
    } else {
      inc = cur;
    }
    cur = inc;
    if (inc) {
      out.emplace_back(lines[i]);
      // Preamble lines alone do not count: unless an addressed section includes this member, the
      // result is empty.
      if (sectioned) any = true;
    }
  }
  if (!any) return "";
  return trimmed(base::join(out, "\n"));
}

bool headingLike(std::string_view line) {
  std::string t = trimmed(line);
  if (t.empty() || runes(t) > 40) return false;
  if (t.starts_with("#")) return true;
  if (RE2::PartialMatch(t, numberedRe())) return true;
  if (t.ends_with(":") || t.ends_with("：")) return true;
  // More than four bytes are needed, so that a line of bare asterisks is no heading.
  if (t.starts_with("**") && t.ends_with("**")) return t.size() > 4;
  return false;
}

}  // namespace zvt::group
