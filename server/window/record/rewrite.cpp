/*
 * Removes chosen turns from a session, a text with one JSON record per line, and keeps what is
 * left linked together. rewriteSessionCounted parses the lines, finds the span of each turn and
 * marks it in a drop list; stripThinking then takes thinking blocks out of the assistant records
 * after the cut, and finishRewrite joins the surviving lines, pointing children of dropped records
 * at the nearest surviving ancestor. The steps share the line list, the drop list and a map of
 * replacement bytes, all keyed by line index. Records that need no change are copied byte for
 * byte. Writing the result to disk is a separate step, writeFileAtomic.
 */
#include "server/window/record/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/executor/tools.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// These are the four characters JSON allows between tokens; others, such as a form feed, don't
// count.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(std::string_view s, size_t i) {
  while (i < s.size() && isWs(s[i])) ++i;
  return i;
}

// The index after the string literal that starts at s[i] (a quote).
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote doesn't end the literal: for
    // "a\"b" starting at 0 the result is 6. An unfinished literal runs to the end of the text.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the value that starts at s[i]; the text has been checked to be JSON.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both kinds of bracket share one counter, which is enough because the text is known to be
    // well formed. Strings are jumped over whole, so brackets inside them don't count: in
    // [1,{"a":"]"}],2 the array ends at 13.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  // Numbers, true, false and null have no closing mark; they end at whitespace, a comma or the
  // bracket that closes their container.
  return i;
}

// Bad syntax comes back as nullopt through the error code instead of an exception. Empty text is
// bad syntax too, which callers use to treat a missing member like a malformed one.
std::optional<json::value> parseValue(std::string_view s) {
  json::error_code ec;
  json::value v = json::parse(s, ec);
  if (ec) return std::nullopt;
  return v;
}

// A missing member, a null and a value of another type all read as the empty string, so callers
// can't tell them apart.
std::string strOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
bool boolOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

// --- raw JSON ---

std::string memberOr(const std::vector<std::pair<std::string, std::string>>& ms, std::string_view k) {
  // With a repeated key the last value wins, the same choice encodeSorted makes.
  std::string out;
  for (const auto& [key, v] : ms)
    if (key == k) out = v;
  return out;
}

// The value must already be JSON text, so a plain string has to go through jsonLiteral first.
// Every earlier entry with this key is removed; the new one going to the end does no harm, as
// encodeSorted orders the members anyway.
void setMember(std::vector<std::pair<std::string, std::string>>& ms, const std::string& k, std::string v) {
  std::erase_if(ms, [&](const auto& kv) { return kv.first == k; });
  ms.emplace_back(k, std::move(v));
}

// The views returned point into the caller's text, which must outlive them. The text is parsed
// once as a check, since the walk below relies on it being valid. An empty array gives an empty
// list, and anything but an array gives nullopt.
std::optional<std::vector<std::string_view>> rawElements(std::string_view arr) {
  arr = base::trim_space(arr);
  auto v = parseValue(arr);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string_view> out;
  size_t i = skipWs(arr, 1);
  while (i < arr.size() && arr[i] != ']') {
    size_t e = valueEnd(arr, i);
    out.push_back(arr.substr(i, e - i));
    i = skipWs(arr, e);
    if (i < arr.size() && arr[i] == ',') i = skipWs(arr, i + 1);
  }
  return out;
}

// Works on the text and not on parsed values, so numbers and escapes keep their exact spelling.
// Whitespace inside strings stays: { "a b" : 1 } becomes {"a b":1}.
std::string compactJSON(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    if (v[i] == '"') {
      size_t e = stringEnd(v, i);
      out.append(v.substr(i, e - i));
      i = e;
    } else {
      if (!isWs(v[i])) out.push_back(v[i]);
      ++i;
    }
  }
  return out;
}

std::string replaceText(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text matches at every position without moving forward, so the loop below would
  // not end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // The search goes on after the match and doesn't look at inserted text again: replacing aa with
  // b in aaa gives ba.
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

std::string jsonLiteral(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// Keys are decoded while values stay as compact JSON text, so a member can be replaced without
// re-encoding the others. Repeated keys are all listed, in their order.
std::optional<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view obj) {
  obj = base::trim_space(obj);
  auto v = parseValue(obj);
  if (!v || !v->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = skipWs(obj, 1);
  while (i < obj.size() && obj[i] == '"') {
    size_t ke = stringEnd(obj, i);
    auto key = parseValue(obj.substr(i, ke - i));
    i = skipWs(obj, ke);
    if (i < obj.size() && obj[i] == ':') i = skipWs(obj, i + 1);
    size_t ve = valueEnd(obj, i);
    out.emplace_back(key && key->is_string() ? std::string(key->get_string()) : std::string(),
                     compactJSON(obj.substr(i, ve - i)));
    i = skipWs(obj, ve);
    if (i < obj.size() && obj[i] == ',') i = skipWs(obj, i + 1);
  }
  return out;
}

std::string encodeSorted(const std::vector<std::pair<std::string, std::string>>& members) {
  // The map sorts keys by their bytes and lets a later duplicate replace an earlier one: b:1, a:2,
  // b:3 gives {"a":2,"b":3}.
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : members) sorted[k] = v;
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out.push_back(',');
    first = false;
    out += jsonLiteral(k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

// --- records ---

bool taskNotificationText(std::string_view text) {
  return base::trim_space(text).starts_with("<task-notification>");
}

// A line that is blank or isn't a JSON object gives a record with empty fields. It then matches no
// turn, but parseSession still holds its raw text, so it can be copied through.
forgetLine parseForgetLine(std::string_view line) {
  forgetLine l;
  auto v = parseValue(base::trim_space(line));
  if (!v || !v->is_object()) return l;
  const auto& o = v->get_object();
  l.type = strOf(o, "type");
  l.subtype = strOf(o, "subtype");
  l.uuid = strOf(o, "uuid");
  l.parentUuid = strOf(o, "parentUuid");
  l.logicalParentUuid = strOf(o, "logicalParentUuid");
  l.timestamp = strOf(o, "timestamp");
  l.isMeta = boolOf(o, "isMeta");
  l.isSidechain = boolOf(o, "isSidechain");
  l.isCompactSummary = boolOf(o, "isCompactSummary");
  if (auto* m = o.if_contains("message"); m != nullptr && m->is_object()) {
    l.hasMessage = true;
    l.message = json::serialize(*m);
    // The content is kept as JSON text, so a plain string still has its quotes; isHumanPrompt
    // tells strings from arrays by that first quote.
    if (auto* c = m->get_object().if_contains("content")) l.content = json::serialize(*c);
  }
  if (auto* x = o.if_contains("origin"); x != nullptr && !x->is_null()) l.origin = json::serialize(*x);
  if (auto* x = o.if_contains("attachment"); x != nullptr && !x->is_null()) l.attachment = json::serialize(*x);
  return l;
}

bool forgetLine::isHumanPrompt() const {
  // Decides where turns begin and end, so a wrong yes here would split a turn and a wrong no would
  // join two.
  if (type != "user" || isMeta || isSidechain || isCompactSummary || !hasMessage) return false;
  if (!origin.empty()) {
    auto o = parseValue(origin);
    if (o && o->is_object()) {
      std::string kind = strOf(o->get_object(), "kind");
      // An origin counts against the record only if it names a kind other than "human". One that
      // isn't an object, or has no kind, changes nothing.
      if (!kind.empty() && kind != "human") return false;
    }
  }
  std::string_view c = base::trim_space(content);
  if (c.starts_with('"')) {
    auto s = parseValue(c);
    if (!s || !s->is_string()) return true;
    return !taskNotificationText(s->get_string());
  }
  auto v = parseValue(c);
  if (!v || !v->is_array() || v->get_array().empty()) return false;
  bool first = true;
  bool allPromptKinds = true;
  for (const auto& b : v->get_array()) {
    if (!b.is_object()) return false;
    const auto& bo = b.get_object();
    auto* t = bo.if_contains("type");
    auto* x = bo.if_contains("text");
    // A type or text member may be absent or null, but any other non-string value disqualifies the
    // whole record.
    if ((t != nullptr && !t->is_string() && !t->is_null()) || (x != nullptr && !x->is_string() && !x->is_null()))
      return false;
    std::string type = strOf(bo, "type");
    // Only the first block is tested for a notification; the same text in a later block doesn't
    // matter.
    if (first && type == "text" && taskNotificationText(strOf(bo, "text"))) return false;
    first = false;
    if (type != "text" && type != "image" && type != "document") allPromptKinds = false;
  }
  // One block of another type is enough for a no: text followed by tool_result is not a prompt,
  // while text followed by image is.
  return allPromptKinds;
}

// There are three answers: nullopt means no folded prompt, an empty string means a folded prompt
// that names no source, and otherwise it is the source's uuid.
std::optional<std::string> forgetLine::foldedPrompt() const {
  if (type != "attachment" || isSidechain || attachment.empty()) return std::nullopt;
  if (queuedCommandText(attachment).empty()) return std::nullopt;
  auto a = parseValue(attachment);
  return a && a->is_object() ? strOf(a->get_object(), "source_uuid") : std::string();
}

std::vector<rawSessionLine> parseSession(std::string_view data) {
  std::vector<rawSessionLine> out;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    // The newline stays with its line, so joining the raw pieces gives the input back exactly,
    // including a last line without one.
    std::string_view piece = nl == std::string_view::npos ? data : data.substr(0, nl + 1);
    data.remove_prefix(piece.size());
    out.push_back(rawSessionLine{std::string(piece), parseForgetLine(piece)});
  }
  return out;
}

std::set<std::string> sessionUUIDs(std::string_view data) {
  std::set<std::string> out;
  for (auto& l : parseSession(data))
    if (!l.l.uuid.empty()) out.insert(l.l.uuid);
  return out;
}

// Counts lines, so a uuid that appears twice counts twice here but once in sessionUUIDs.
int64_t sessionEntries(std::string_view data) {
  int64_t n = 0;
  for (auto& l : parseSession(data))
    if (!l.l.uuid.empty()) ++n;
  return n;
}

std::string firstPromptSince(std::string_view data, int64_t ms) {
  for (auto& l : parseSession(data)) {
    if (l.l.uuid.empty() || !l.l.isHumanPrompt()) continue;
    int64_t t = parseTsMs(l.l.timestamp);
    // A time of 0 is skipped even if ms is 0 or less. The first match in file order is returned,
    // which need not be the earliest time.
    if (t != 0 && t >= ms) return l.l.uuid;
  }
  return {};
}

// --- cutting ---

base::Result<RewriteResult> rewriteSessionCounted(std::string_view data, const std::vector<std::vector<std::string>>& turns,
                                                  const UidResolver& resolve, bool onward) {
  auto lines = parseSession(data);
  std::map<std::string, size_t> promptAt, foldedAt;
  std::vector<size_t> promptLines;
  std::set<std::string> all;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i].l;
    if (!l.uuid.empty()) all.insert(l.uuid);
    if (l.isHumanPrompt()) {
      if (!l.uuid.empty()) promptAt[l.uuid] = i;
      // Prompts without a uuid are listed too: no id can select them, but they still end the turn
      // before them. Indexes are added in rising order, as upper_bound below requires.
      promptLines.push_back(i);
    } else if (auto src = l.foldedPrompt()) {
      // A folded prompt can be asked for by its own uuid or by that of its source, so it is stored
      // under both.
      if (!l.uuid.empty()) foldedAt[l.uuid] = i;
      if (!src->empty()) foldedAt[*src] = i;
    }
  }
  auto queueOp = [&](size_t i) { return lines[i].l.type == "queue-operation"; };

  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& ids : turns) {
    std::optional<size_t> at;
    // The ids of one turn are different names for the same prompt, and the first that leads to a
    // line is used. An unknown id is passed over, but one that belongs to a record other than a
    // prompt fails the whole call.
    for (const auto& id : ids) {
      std::string u = resolve ? resolve(id) : id;
      if (u.empty()) continue;
      if (auto p = promptAt.find(u); p != promptAt.end()) {
        at = p->second;
      } else if (auto f = foldedAt.find(u); f != foldedAt.end()) {
        at = f->second;
      } else if (all.contains(u)) {
        return base::Fail(base::Error(std::string(kNotOwnPrompt)));
      }
      if (at) break;
    }
    if (!at) return base::Fail(base::Error(std::string(kPromptNotFound)));
    // Queue operations directly before a prompt belong to it. With prompt A at 0, its answer at 1,
    // a queue operation at 2, prompt B at 3 and its answer at 4, A's span is 0 to 1 and B's is 2
    // to 4.
    size_t from = *at;
    while (from > 0 && queueOp(from - 1)) --from;
    size_t to = lines.size();
    // A folded prompt isn't in promptLines, so its span runs from its own line to the next full
    // prompt, leaving the earlier part of that turn in place.
    auto next = std::upper_bound(promptLines.begin(), promptLines.end(), *at);
    if (next != promptLines.end()) {
      to = *next;
      while (to > *at + 1 && queueOp(to - 1)) --to;
    }
    spans.emplace_back(from, to);
  }
  if (spans.empty()) return base::Fail(base::Error(std::string(kPromptNotFound)));

  std::vector<bool> drop(lines.size(), false);
  if (onward) {
    // Turns may come in any order, so the cut starts at the smallest span start.
    size_t from = lines.size();
    for (auto& s : spans) from = std::min(from, s.first);
    for (size_t i = from; i < lines.size(); ++i) drop[i] = true;
  } else {
    for (auto& [from, to] : spans)
      for (size_t i = from; i < to; ++i) drop[i] = true;
  }
  int64_t firstDropped = -1;
  for (size_t i = 0; i < drop.size(); ++i) {
    if (drop[i]) {
      firstDropped = static_cast<int64_t>(i);
      break;
    }
  }
  std::map<size_t, std::string> replace;
  int64_t stripped = 0;
  // This has to run before finishRewrite, because it can drop more records whose children then
  // need new parents. When cutting onward, nothing is left after the cut to strip.
  if (!onward) stripped = ZVT_TRY(stripThinking(lines, firstDropped, drop, replace));
  auto out = ZVT_TRY(finishRewrite(lines, std::move(drop), firstDropped, replace));
  out.thinkingGone = stripped;
  return out;
}

base::Result<RewriteResult> finishRewrite(const std::vector<rawSessionLine>& lines, std::vector<bool> drop,
                                          int64_t firstDropped, const std::map<size_t, std::string>& replace) {
  drop.resize(lines.size(), false);
  std::set<std::string> boundaries;
  if (firstDropped >= 0) {
    // A compaction recorded after the first dropped line is removed too. The boundary uuids are
    // collected in full first, since the summaries are found through their parent in the next
    // loop.
    for (size_t i = static_cast<size_t>(firstDropped); i < lines.size(); ++i) {
      const auto& l = lines[i].l;
      if (l.type == "system" && l.subtype == "compact_boundary" && !l.uuid.empty()) {
        drop[i] = true;
        boundaries.insert(l.uuid);
      }
    }
  }
  std::map<std::string, std::string> parentOf;
  std::set<std::string> dropped;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i].l;
    if (l.isCompactSummary && boundaries.contains(l.parentUuid)) drop[i] = true;
    // A record without a parentUuid falls back to its logical parent, so the walk below can pass
    // through a dropped boundary to the records before it.
    if (!l.uuid.empty()) parentOf[l.uuid] = !l.parentUuid.empty() ? l.parentUuid : l.logicalParentUuid;
  }
  for (size_t i = 0; i < lines.size(); ++i)
    if (drop[i] && !lines[i].l.uuid.empty()) dropped.insert(lines[i].l.uuid);

  RewriteResult out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) continue;
    const auto& l = lines[i].l;
    auto r = replace.find(i);
    const std::string& bytes = r != replace.end() ? r->second : lines[i].raw;
    if (!l.uuid.empty()) ++out.kept;
    if (!l.parentUuid.empty() && dropped.contains(l.parentUuid)) {
      std::string p = l.parentUuid;
      size_t steps = 0;
      // Climbs until it reaches an ancestor that stays: with the chain A, B, C, D and both B and C
      // dropped, D goes from C to B to A. If none is left, the parent becomes null.
      while (!p.empty() && dropped.contains(p)) {
        auto it = parentOf.find(p);
        p = it != parentOf.end() ? it->second : std::string();
        // More steps than there are lines means the parent links form a loop; the record then
        // becomes a root instead of hanging the rewrite.
        if (++steps > lines.size()) {
          p.clear();
          break;
        }
      }
      out.data += ZVT_TRY(setParentUUID(bytes, p));
    } else {
      out.data += bytes;
    }
  }
  return out;
}

base::Result<std::string> setParentUUID(std::string_view record, const std::string& parent) {
  auto ms = rawMembers(record);
  if (!ms) return base::Failf("re-link record: not a JSON object");
  // The record is encoded anew, so its keys come out sorted and its line ends in a newline even if
  // it had none.
  setMember(*ms, "parentUuid", parent.empty() ? "null" : jsonLiteral(parent));
  return encodeSorted(*ms) + "\n";
}

// --- thinking ---

base::Result<WithoutThinking> withoutThinking(std::string_view record) {
  auto rec = rawMembers(record);
  if (!rec) return base::Failf("strip thinking: record is not a JSON object");
  // An untouched result, with neither bytes nor drop set, means the record stays as it is. That
  // covers a missing message, content that isn't an array, a block that isn't an object, and
  // content without thinking.
  WithoutThinking out;
  auto msg = rawMembers(memberOr(*rec, "message"));
  if (!msg) return out;
  // The blocks found below are views into this string, so it has to stay alive and unchanged until
  // the new content is built.
  std::string content = memberOr(*msg, "content");
  auto blocks = rawElements(content);
  if (!blocks) return out;
  std::vector<std::string_view> kept;
  for (auto b : *blocks) {
    auto v = parseValue(b);
    if (!v || !v->is_object()) return out;
    std::string type = strOf(v->get_object(), "type");
    if (type != "thinking" && type != "redacted_thinking") kept.push_back(b);
  }
  if (kept.size() == blocks->size()) return out;
  std::string newContent;
  // A message can't be left without content, so if all blocks were thinking, a text block made
  // from the progress note takes their place. With no note to show, the whole record is dropped.
  if (kept.empty()) {
    std::string display;
    if (auto d = parseValue(memberOr(*rec, "thinkingDisplay")); d && d->is_string()) display = d->get_string();
    std::string note = executor::ProgressNote(content, display);
    if (note.empty()) {
      out.drop = true;
      return out;
    }
    newContent = "[{\"type\":\"text\",\"text\":" + jsonLiteral(note) + "}]";
    std::erase_if(*rec, [](const auto& kv) { return kv.first == "thinkingDisplay"; });
  } else {
    newContent = "[";
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) newContent.push_back(',');
      newContent += compactJSON(kept[i]);
    }
    newContent.push_back(']');
  }
  setMember(*msg, "content", std::move(newContent));
  // The message goes back into the record before the record is encoded, from the inside out.
  setMember(*rec, "message", encodeSorted(*msg));
  out.bytes = encodeSorted(*rec) + "\n";
  return out;
}

base::Result<int64_t> stripThinking(const std::vector<rawSessionLine>& lines, int64_t start, std::vector<bool>& drop,
                                    std::map<size_t, std::string>& replace) {
  drop.resize(lines.size(), false);
  int64_t n = 0;
  // A start of -1, which means nothing was dropped, is raised to 0 and so covers all lines.
  for (size_t i = static_cast<size_t>(std::max<int64_t>(start, 0)); i < lines.size(); ++i) {
    if (drop[i] || lines[i].l.type != "assistant" || lines[i].l.isSidechain) continue;
    auto r = replace.find(i);
    // A replacement already made for this line is the input, so the new change adds to it and
    // doesn't undo it.
    auto w = withoutThinking(r != replace.end() ? std::string_view(r->second) : std::string_view(lines[i].raw));
    if (!w) return base::Fail(std::move(w).error());
    if (w->drop) {
      drop[i] = true;
      // The line is going away, so its old replacement must go as well. The count covers both
      // dropped and changed records.
      replace.erase(i);
      ++n;
    } else if (w->bytes) {
      replace[i] = std::move(*w->bytes);
      ++n;
    }
  }
  return n;
}

// --- writing ---

base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits in the target's own directory because rename can't move a file to
  // another filesystem. The random part keeps writers apart.
  std::string tmp = base::path_join(base::dir_name(path), ".forget-" + base::random_hex(8) + ".tmp");
  // O_EXCL makes the call fail if the name exists, so no other file is overwritten. The file stays
  // private to its owner until its content is complete.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp, errno));
  auto fail = [&](std::string_view what) {
    // errno is saved first, since close and unlink may overwrite it before the error is built.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(what, err));
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t k = ::write(fd, data.data() + off, data.size() - off);
    // A write may take only part of the data, so the loop goes on from off. An interrupted call is
    // repeated; zero bytes count as a failure, or the loop could spin.
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return fail("write " + tmp);
    off += static_cast<size_t>(k);
  }
  // The data is flushed before the rename, so that a crash doesn't leave the final name on a file
  // with missing content. fchmod then sets the exact mode, which the umask would have narrowed in
  // open.
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::fchmod(fd, mode) != 0) return fail("chmod " + tmp);
  int c = ::close(fd);
  // Cleared before the result is checked, so that fail() doesn't close the descriptor a second
  // time.
  fd = -1;
  if (c != 0) return fail("close " + tmp);
  // The rename swaps the file in one step: a reader opening path gets the old content or the new,
  // not a half-written file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp);
  return base::Ok();
}

}  // namespace zvt::window
