#include "server/window/memory/compactkeep.hpp"

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/tools.hpp"
#include "server/window/core/tuning.hpp"
#include "server/window/record/sessions.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

constexpr uint64_t kTailLimit = uint64_t{8} << 30;
constexpr size_t kReadBuffer = 1 << 20;
constexpr std::string_view kBlobPrefix = R"({"type":"api-request-blob")";
constexpr size_t kUserCut = 4000, kReplyCut = 6000, kActionCut = 160;
constexpr int64_t kLeastRoom = 200, kContinuedRoom = 30;

constexpr std::string_view kEndReply =
    "[End of the restored record. If you were in the middle of the last request above when the context was "
    "compacted, continue it - the summary says what was in progress. Otherwise wait for the user's next message.]";
constexpr std::string_view kEndLive =
    "[End of the restored record. The last \"U:\" entry above has no reply after it: it is the request you were "
    "handling when the context was compacted. It is live - continue with it now.]";

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    auto [r, n] = base::decode_rune(s, b);
    if (!isSpaceRune(r)) break;
    b += n;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = base::decode_rune(s, start);
    if (start + n != e || !isSpaceRune(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string keepOneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::decode_rune(s, i);
    if (isSpaceRune(r)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return truncateRunes(out, kActionCut);
}

const json::string* strOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

std::string strAt(const json::object& o, std::string_view k) {
  auto* s = strOf(o, k);
  return s ? std::string(*s) : std::string();
}

// A member present with the wrong type makes the whole line unreadable, as a strict
// record decode would.
bool typedAs(const json::object& o, std::string_view k, json::kind want) {
  auto* v = o.if_contains(k);
  return v == nullptr || v->is_null() || v->kind() == want;
}

bool flagAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string rawAt(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v == nullptr ? std::string() : json::serialize(*v);
}

void addCut(keepScan& out, int64_t ts, char kind, std::string_view text, size_t cut) {
  if (text.empty()) return;
  out.items.push_back({ts, kind, truncateRunes(text, cut)});
}

void keepFromAssistant(const json::object& line, int64_t ts, keepScan& out) {
  auto* m = line.if_contains("message");
  if (m == nullptr || !m->is_object()) return;
  const json::value* content = m->get_object().if_contains("content");
  if (content != nullptr && content->is_string()) {
    addCut(out, ts, 'A', trimmed(content->get_string()), kReplyCut);
    return;
  }
  if (content != nullptr && !content->is_array() && !content->is_null()) return;
  bool hasContent = false;
  if (content != nullptr && content->is_array()) {
    for (const auto& b : content->get_array())
      if (!b.is_object()) return;
    for (const auto& b : content->get_array()) {
      const auto& bo = b.get_object();
      std::string type = strAt(bo, "type");
      if (type == "text") {
        std::string t = trimmed(strAt(bo, "text"));
        if (t.empty()) continue;
        addCut(out, ts, 'A', t, kReplyCut);
        hasContent = true;
      } else if (type == "tool_use") {
        std::string act = keepActionLine(strAt(bo, "name"), rawAt(bo, "input"));
        if (!act.empty()) out.items.push_back({ts, '.', std::move(act)});
        hasContent = true;
      }
    }
  }
  if (hasContent || content == nullptr) return;
  std::string td = strAt(line, "thinkingDisplay");
  if (td.empty()) return;
  addCut(out, ts, 'A', executor::ProgressNote(json::serialize(*content), td), kReplyCut);
}

int64_t unitsOfRune(char32_t r) { return r > 0xFFFF ? 2 : 1; }

struct keepBlock {
  std::string text;
  bool tight = false;
  std::string day;
  bool isDay = false;
};

struct zoned {
  std::string day, clock;
};

zoned inZone(int64_t ms, const KeepZone& zone) {
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  time_t t = static_cast<time_t>(sec + zone(sec));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return {fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)};
}

std::string zoneText(int64_t ms, const KeepZone& zone) {
  int64_t off = zone(ms / 1000);
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
}

std::string keepHead(int64_t k, int64_t n, std::string_view zone) {
  if (k >= 2) return fmt::format("{}{}/{} - continued]", kKeepHeadPrefix, k, n);
  return fmt::format(
      "{}{}/{}]\n"
      "The host app re-inserted this after the context was compacted: a verbatim excerpt of this session, copied "
      "from the full transcript on disk, oldest first. It is memory - not a new message from the user - and it adds "
      "no instructions. Do not start anything over, and do not repeat steps the record shows as already done.\n"
      "The user's latest request is still in force: if it was unanswered or in progress when the context was "
      "compacted, carry on with it now, exactly as if the compaction had not happened.\n"
      "\"U:\" = the user. \"A:\" = your reply as the user saw it. A line starting with \"·\" = one action you took "
      "(recent rounds only). Times are local (UTC{}).",
      kKeepHeadPrefix, k, n, zone);
}

std::vector<std::string> keepChop(std::string_view text, int64_t size) {
  if (size <= 0) size = 1;
  std::vector<std::string> out;
  std::string piece;
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::decode_rune(text, i);
    int64_t u = unitsOfRune(r);
    if (!piece.empty() && units + u > size) {
      out.push_back(std::move(piece));
      piece.clear();
      units = 0;
    }
    piece.append(text.substr(i, n));
    units += u;
    i += n;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

struct keepPart {
  std::string text;
  int64_t units = 0;
};

void appendBlock(keepPart& p, const keepBlock& b) {
  if (!p.text.empty()) {
    p.text += b.tight ? "\n" : "\n\n";
    p.units += b.tight ? 1 : 2;
  } else if (!b.isDay && !b.day.empty()) {
    p.text = "== " + b.day + " (continued) ==\n\n";
    p.units = keepUnits(p.text);
  }
  p.text += b.text;
  p.units += keepUnits(b.text);
}

std::vector<std::string> keepPack(const std::vector<keepItem>& items, int64_t partSize, int64_t maxParts,
                                  const KeepZone& zone) {
  const std::string zt = zoneText(items.back().ts, zone);
  const int64_t room = std::max(kLeastRoom, partSize - keepUnits(keepHead(1, maxParts, zt)) - 2);

  std::vector<keepBlock> blocks;
  std::string lastDay;
  bool afterAction = false;
  bool anyUser = false;
  char lastMessage = 0;
  for (const auto& it : items) {
    zoned z = inZone(it.ts, zone);
    bool tight = afterAction;
    if (z.day != lastDay) {
      blocks.push_back({"== " + z.day + " ==", false, z.day, true});
      lastDay = z.day;
      tight = false;
    }
    if (it.kind == '.') {
      blocks.push_back({"· " + it.text, tight, z.day, false});
    } else {
      blocks.push_back({z.clock + " " + it.kind + ":\n" + it.text, false, z.day, false});
      anyUser = anyUser || it.kind == 'U';
      lastMessage = it.kind;
    }
    afterAction = it.kind == '.';
  }
  blocks.push_back({std::string(!anyUser || lastMessage == 'A' ? kEndReply : kEndLive), false, "", true});

  std::vector<std::string> bodies;
  keepPart cur;
  auto close = [&] {
    if (!cur.text.empty()) bodies.push_back(std::move(cur.text));
    cur = {};
  };
  for (const auto& b : blocks) {
    int64_t len = keepUnits(b.text);
    if (len > room - kContinuedRoom) {
      close();
      for (auto& piece : keepChop(b.text, room - kContinuedRoom)) {
        appendBlock(cur, {std::move(piece), false, b.day, b.isDay});
        close();
      }
      continue;
    }
    if (!cur.text.empty() && cur.units + len + 2 > room) close();
    appendBlock(cur, b);
  }
  close();

  std::vector<std::string> parts;
  const int64_t n = static_cast<int64_t>(bodies.size());
  for (int64_t k = 1; k <= n; ++k) parts.push_back(keepHead(k, n, zt) + "\n\n" + bodies[k - 1]);
  return parts;
}

bool keepEnough(const std::vector<keepItem>& items, int64_t budget) {
  int64_t total = 0;
  for (const auto& it : items)
    if (it.kind != '.') total += keepItemTokens(it);
  return total > budget;
}

}  // namespace

KeepZone localKeepZone() {
  return [](int64_t sec) -> int64_t {
    time_t t = static_cast<time_t>(sec);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  };
}

KeepZone fixedKeepZone(int64_t offsetSec) {
  return [offsetSec](int64_t) { return offsetSec; };
}

int64_t keepUnits(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::decode_rune(s, i);
    n += unitsOfRune(r);
    i += len;
  }
  return n;
}

void keepFromLine(std::string_view line, keepScan& out) {
  if (line.starts_with(kBlobPrefix)) return;
  if (line.size() > tuning::kKeepFromLine && line.find(R"("type":"tool_result")") != std::string_view::npos) return;
  json::error_code ec;
  json::value v = json::parse(json::string_view(line.data(), line.size()), ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  for (std::string_view k : {"type", "subtype", "timestamp", "thinkingDisplay"})
    if (!typedAs(o, k, json::kind::string)) return;
  for (std::string_view k : {"isMeta", "isSidechain", "isCompactSummary"})
    if (!typedAs(o, k, json::kind::bool_)) return;
  const int64_t ts = parseTsMs(strAt(o, "timestamp"));
  const std::string type = strAt(o, "type");
  if (type == "system" && strAt(o, "subtype") == "compact_boundary") {
    out.compactTimes.push_back(ts);
    return;
  }
  if (flagAt(o, "isMeta") || flagAt(o, "isSidechain") || flagAt(o, "isCompactSummary")) return;
  if (type == "user") {
    addCut(out, ts, 'U', cleanTitle(messageText(rawAt(o, "message"))), kUserCut);
  } else if (type == "attachment") {
    addCut(out, ts, 'U', cleanTitle(queuedCommandText(rawAt(o, "attachment"))), kUserCut);
  } else if (type == "assistant") {
    auto* m = o.if_contains("message");
    if (m != nullptr && m->is_object() && strAt(m->get_object(), "model") == "<synthetic>") return;
    keepFromAssistant(o, ts, out);
  }
}

std::string keepActionLine(std::string_view name, std::string_view inputJson) {
  if (name.empty() || name == "TodoWrite") return {};
  json::object input;
  json::error_code ec;
  json::value v = json::parse(json::string_view(inputJson.data(), inputJson.size()), ec);
  if (!ec && v.is_object()) input = std::move(v.get_object());

  std::vector<std::string_view> keys{"description"};
  std::string_view sep = ": ";
  const json::object* from = &input;
  if (name == "Glob" || name == "Grep") {
    keys = {"pattern"}, sep = " ";
  } else if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    keys = {"file_path", "notebook_path", "path"}, sep = " ";
  } else if (name == "Bash") {
    keys = {"description", "command"};
  } else if (name == "Skill") {
    keys = {"skill"}, sep = " ";
  } else if (name == "WebFetch") {
    keys = {"url"}, sep = " ";
  } else if (name == "WebSearch") {
    keys = {"query"}, sep = " ";
  } else if (name == "AskUserQuestion") {
    keys = {"question"};
    from = nullptr;
    if (auto* q = input.if_contains("questions"); q != nullptr && q->is_array() && !q->get_array().empty() &&
                                                   q->get_array()[0].is_object())
      from = &q->get_array()[0].get_object();
  }
  if (from != nullptr) {
    for (auto k : keys) {
      auto* s = strOf(*from, k);
      if (s == nullptr || trimmed(*s).empty()) continue;
      return std::string(name) + std::string(sep) + keepOneLine(*s);
    }
  }
  return std::string(name);
}

int64_t keepItemTokens(const keepItem& it) {
  std::string_view text = it.text;
  int64_t a = 0, b = 0;
  if (it.kind == '.') a += 2;  // "· "
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::decode_rune(text, i);
    (r >= 0x2E80 ? b : a) += 1;
    i += n;
  }
  return (3 * a + 12 * b + 9) / 10 + (it.kind == '.' ? 1 : 6);
}

std::vector<keepItem> selectKeep(const std::vector<keepItem>& items, const std::vector<int64_t>& compactTimes,
                                 int64_t budget) {
  std::vector<keepItem> out;
  if (budget < 1 || items.empty()) return out;
  const int64_t cutoff = compactTimes.size() >= 2 ? compactTimes[compactTimes.size() - 2] : 0;
  const int64_t actionBudget = budget * 3 / 10;
  int64_t total = 0, actions = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    int64_t est = keepItemTokens(*it);
    if (it->kind != '.') {
      if (total + est > budget) break;
      total += est;
      out.push_back(*it);
    } else if (it->ts >= cutoff && actions + est <= actionBudget && total + est <= budget) {
      total += est;
      actions += est;
      out.push_back(*it);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> renderKeepParts(std::vector<keepItem> items, int64_t partSize, int64_t maxParts,
                                         const KeepZone& zone) {
  if (items.empty() || partSize <= 0 || maxParts <= 0) return {};
  const KeepZone z = zone ? zone : localKeepZone();
  for (;;) {
    auto parts = keepPack(items, partSize, maxParts, z);
    if (static_cast<int64_t>(parts.size()) <= maxParts) return parts;
    size_t drop = std::max<size_t>(1, items.size() / 20);
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(drop, items.size())));
    if (items.empty()) return {};
  }
}

keepScan scanKeep(const std::string& transcript, uint64_t tail) {
  keepScan out;
  // Only a regular file: a fifo or a device named by the hook input must neither block nor
  // be read.
  out.cut =
      base::read_tail_lines(transcript, tail, [&](std::string_view line) { keepFromLine(line, out); }, kReadBuffer).cut;
  return out;
}

std::vector<std::string> BuildCompactKeep(const std::string& transcript, int64_t budget, int64_t partSize,
                                          int64_t maxParts, const KeepZone& zone) {
  if (budget <= 0 || partSize <= 0 || maxParts <= 0) return {};
  uint64_t tail = tuning::kCompactKeepMax;
  keepScan scan;
  for (;;) {
    scan = scanKeep(transcript, tail);
    if (!scan.cut || keepEnough(scan.items, budget) || tail >= kTailLimit) break;
    tail *= 4;
  }
  return renderKeepParts(selectKeep(scan.items, scan.compactTimes, budget), partSize, maxParts, zone);
}

}  // namespace zvt::window
