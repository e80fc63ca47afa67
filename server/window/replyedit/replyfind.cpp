// Finding a reply in a Claude session file and writing its new text, apart from the
// window side so that the readers build on the session records alone.
#include <map>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/window/record/forgetresolve.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/replyedit/replyedit.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// Turns a parse error into an empty result, so callers can treat broken JSON like any other value
// of the wrong kind.
std::optional<json::value> parsed(std::string_view s) {
  std::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec) return std::nullopt;
  return v;
}

// Looks only at lines behind the index, since a boundary before the reply does not matter. The
// marker must carry a uuid to count, the same test compactedAfterBytes makes on raw bytes.
bool compactedAfter(const std::vector<rawSessionLine>& lines, size_t index) {
  for (size_t i = index + 1; i < lines.size(); ++i)
    if (lines[i].l.type == "system" && lines[i].l.subtype == "compact_boundary" && !lines[i].l.uuid.empty()) return true;
  return false;
}

// Gives the line that holds pos without its newline, and sets *after to where the next line
// starts, or to the end of data. In "ab\ncd\n" with pos 4 the line is "cd" and *after is 6. pos
// must not itself point at a newline.
std::string_view lineAround(std::string_view data, size_t pos, size_t* after) {
  size_t start = data.rfind('\n', pos);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = data.find('\n', pos);
  *after = end == std::string_view::npos ? data.size() : end + 1;
  return data.substr(start, (end == std::string_view::npos ? data.size() : end) - start);
}

}  // namespace

// An empty result means there is no text at all, while an empty string is a reply that happens to
// be blank. The text blocks are joined without a separator, so "a", a tool call and "b" give "ab".
std::optional<std::string> replyTextOf(std::string_view content) {
  auto v = parsed(content);
  if (!v) return std::nullopt;
  if (v->is_string()) return std::string(v->get_string());
  if (!v->is_array()) return std::nullopt;
  std::string out;
  bool any = false;
  for (const auto& b : v->get_array()) {
    if (!b.is_object()) continue;
    const auto& o = b.get_object();
    auto* t = o.if_contains("type");
    if (t == nullptr || !t->is_string() || t->get_string() != "text") continue;
    // Set before the text member is looked at, so a text block without a usable string still makes
    // this a text reply, only an empty one.
    any = true;
    if (auto* tx = o.if_contains("text"); tx != nullptr && tx->is_string()) out += tx->get_string();
  }
  if (!any) return std::nullopt;
  return out;
}

// Callers that got true here dereference replyTextOf on the same content without checking again,
// so this test must stay at least as strict as that function.
bool isAssistantText(const forgetLine& l) {
  return l.type == "assistant" && !l.isSidechain && l.hasMessage && !l.content.empty() &&
         replyTextOf(l.content).has_value();
}

std::variant<size_t, replyMiss> findReply(const std::vector<rawSessionLine>& lines, const std::vector<std::string>& uids,
                                          const UidResolver& resolve) {
  // A later line with the same uuid overwrites the earlier index, which is how the last copy of a
  // record wins. The order of uids, not the order in the file, then decides which reply is taken.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].l.uuid.empty()) at[lines[i].l.uuid] = i;
  bool matched = false;
  for (const auto& uid : uids) {
    std::string u = resolve ? resolve(uid) : uid;
    if (u.empty()) continue;
    auto it = at.find(u);
    if (it == at.end()) continue;
    if (isAssistantText(lines[it->second].l)) return it->second;
    // Remembers that some uid met a record, so the caller hears "not text" and not "not found"
    // even if the other uids match nothing.
    matched = true;
  }
  return matched ? replyMiss::kNotText : replyMiss::kNotFound;
}

std::optional<uuidLine> lineWithUUID(std::string_view data, const std::string& uuid) {
  if (uuid.empty()) return std::nullopt;
  // This matches only the form without a space after the colon. A record written with other
  // spacing is missed here and left to the full parse in replyTextIn.
  const std::string needle = "\"uuid\":\"" + uuid + "\"";
  // From the end: a record the engine wrote again under its uuid counts as its last copy,
  // as the full parse takes it.
  size_t before = std::string_view::npos;
  while (true) {
    size_t hit = data.rfind(needle, before);
    if (hit == std::string_view::npos) return std::nullopt;
    size_t after = 0;
    std::string_view line = lineAround(data, hit, &after);
    // A hit may sit in a nested object of some other record, so the line is parsed and its own
    // uuid compared before it is accepted.
    if (parseForgetLine(line).uuid == uuid) return uuidLine{line, after};
    const size_t start = static_cast<size_t>(line.data() - data.data());
    // At the first line there is nothing left to search. Going on would also wrap start - 1 round
    // to npos, and the search would begin again at the end of the data without ever finishing.
    if (start == 0) return std::nullopt;
    // Continues from the newline before this line, so further hits inside the same line are not
    // parsed again.
    before = start - 1;
  }
}

// Expects only the part of the file behind the reply. Finding the quoted word is just a cheap
// filter; the parsed type, subtype and uuid decide, as in compactedAfter.
bool compactedAfterBytes(std::string_view data) {
  static constexpr std::string_view kMark = "\"compact_boundary\"";
  size_t from = 0;
  while (true) {
    size_t hit = data.find(kMark, from);
    if (hit == std::string_view::npos) return false;
    size_t after = 0;
    forgetLine l = parseForgetLine(lineAround(data, hit, &after));
    if (l.type == "system" && l.subtype == "compact_boundary" && !l.uuid.empty()) return true;
    from = after;
  }
}

std::variant<std::string, replyMiss> replyTextIn(std::string_view data, const std::vector<std::string>& uids,
                                                 const UidResolver& resolve) {
  // Most reads name a reply the byte search finds; the whole file is parsed only otherwise.
  for (const auto& uid : uids) {
    std::string u = resolve ? resolve(uid) : uid;
    auto hit = lineWithUUID(data, u);
    if (!hit) continue;
    forgetLine l = parseForgetLine(hit->line);
    // A record that is not reply text does not end the search, as a later uid may name one. If
    // none does, the full parse below works out which miss to report.
    if (!isAssistantText(l)) continue;
    if (compactedAfterBytes(data.substr(hit->after))) return replyMiss::kCompacted;
    return *replyTextOf(l.content);
  }
  auto lines = parseSession(data);
  auto found = findReply(lines, uids, resolve);
  if (auto* miss = std::get_if<replyMiss>(&found)) return *miss;
  size_t i = std::get<size_t>(found);
  if (compactedAfter(lines, i)) return replyMiss::kCompacted;
  return *replyTextOf(lines[i].l.content);
}

// Works on the raw bytes of the members, so numbers and members it does not touch keep their
// spelling. The objects it rebuilds come out with sorted names, and the result ends in a newline.
// *notText is only ever set to true, so the caller has to start it at false.
base::Result<std::string> setReplyText(std::string_view record, std::string_view text, bool* notText) {
  auto rec = rawMembers(record);
  if (!rec) return base::Failf("reply record: not a JSON object");
  auto msg = rawMembers(memberOr(*rec, "message"));
  if (!msg) return base::Failf("reply record: message is not an object");
  std::string lit = jsonLiteral(text);
  std::string content = memberOr(*msg, "content");
  // The parsed value only tells which kind of content this is; the new content is built from the
  // raw elements.
  auto cv = parsed(content);
  if (cv && cv->is_string()) {
    setMember(*msg, "content", lit);
  } else {
    auto blocks = cv && cv->is_array() ? rawElements(content) : std::nullopt;
    if (!blocks) return base::Failf("reply record: content is neither text nor blocks");
    // Blocks other than the first text block keep their bytes.
    std::string arr = "[";
    bool first = true, placed = false;
    auto add = [&](std::string_view b) {
      if (!first) arr.push_back(',');
      first = false;
      arr += b;
    };
    for (std::string_view raw : *blocks) {
      auto bm = rawMembers(raw);
      if (!bm) return base::Failf("reply record: a content block is not an object");
      auto type = parsed(memberOr(*bm, "type"));
      bool isText = type && type->is_string() && type->get_string() == "text";
      if (!isText) {
        add(compactJSON(raw));
        continue;
      }
      // The new text stands for the whole joined reply, so later text blocks are dropped. With
      // "one" and "two" replaced by "new", keeping the second would make the reply read "newtwo".
      if (placed) continue;
      placed = true;
      // The citations refer to the text being replaced, so they go with it.
      std::erase_if(*bm, [](const auto& kv) { return kv.first == "citations"; });
      setMember(*bm, "text", lit);
      add(encodeSorted(*bm));
    }
    arr.push_back(']');
    if (!placed) {
      if (notText != nullptr) *notText = true;
      return base::Failf("reply record: no text block");
    }
    setMember(*msg, "content", arr);
  }
  setMember(*rec, "message", encodeSorted(*msg));
  return encodeSorted(*rec) + "\n";
}

// Gives the nearest human prompt at or before index, or 0 if there is none. An index past the end
// is clamped. With prompts at 0 and 5, index 2 gives 0 and index 6 gives 5.
size_t turnStart(const std::vector<rawSessionLine>& lines, size_t index) {
  if (lines.empty()) return 0;
  for (size_t i = std::min(index, lines.size() - 1) + 1; i-- > 0;)
    if (lines[i].l.isHumanPrompt()) return i;
  return 0;
}

// Cut at 160 code points, so two replies that differ only further on share one key.
std::string replyPinKey(std::string_view record) {
  return "output|" + std::string(base::truncate_runes(assistantEventText(record), 160));
}

// An empty result means success. e is filled only after the rewrite has succeeded, so on a miss it
// still holds what the caller put there.
std::optional<replyMiss> editReplyInSession(std::string_view data, const std::vector<std::string>& uids,
                                            const UidResolver& resolve, const std::string& text, replyEdit& e) {
  auto lines = parseSession(data);
  auto found = findReply(lines, uids, resolve);
  if (auto* miss = std::get_if<replyMiss>(&found)) return *miss;
  size_t at = std::get<size_t>(found);
  if (compactedAfter(lines, at)) return replyMiss::kCompacted;
  bool notText = false;
  auto rec = setReplyText(lines[at].raw, text, &notText);
  if (!rec) return notText ? replyMiss::kNotText : replyMiss::kBadRecord;
  std::vector<bool> drop(lines.size(), false);
  // The edited record goes in before the thinking is stripped, so both changes end up in the same
  // line. The stripping starts at the turn's prompt and so also reaches records before the reply.
  std::map<size_t, std::string> replace{{at, *rec}};
  auto gone = stripThinking(lines, static_cast<int64_t>(turnStart(lines, at)), drop, replace);
  if (!gone) return replyMiss::kBadRecord;
  auto out = finishRewrite(lines, drop, static_cast<int64_t>(lines.size()), replace);
  if (!out) return replyMiss::kBadRecord;
  e.out = std::move(out->data);
  e.remaining = out->kept;
  e.thinkingGone = *gone;
  e.oldKey = replyPinKey(lines[at].raw);
  // The new key is taken from the record as it stands after the stripping, because that is what
  // the file will show.
  auto nr = replace.find(at);
  e.newKey = nr != replace.end() ? replyPinKey(nr->second) : "output|";
  // The later records outlive this call inside laterSame, and copies of that function share the
  // one list. The comparison itself runs only when a pin asks for it.
  auto later = std::make_shared<std::vector<std::string>>();
  for (size_t i = at + 1; i < lines.size(); ++i)
    if (lines[i].l.type == "assistant" && !lines[i].l.isSidechain) later->push_back(lines[i].raw);
  e.laterSame = [later, key = e.oldKey] {
    for (const auto& r : *later)
      if (!assistantEventText(r).empty() && replyPinKey(r) == key) return true;
    return false;
  };
  return std::nullopt;
}

std::vector<pinnedEvent> movePinAnchors(const std::vector<pinnedEvent>& pins, const replyEdit& e) {
  if (pins.empty()) return {};
  std::vector<pinnedEvent> out = pins;
  if (e.oldKey == e.newKey) return out;
  std::optional<bool> stay;
  for (auto& p : out) {
    if (!p.bound || p.anchor != e.oldKey) continue;
    // Asked at the first pin that matches and then remembered, so files without such a pin cost no
    // search. A missing laterSame counts as no later match, and the pin moves.
    if (!stay) stay = e.laterSame && e.laterSame();
    if (!*stay) p.anchor = e.newKey;
  }
  return out;
}

}  // namespace zvt::window
