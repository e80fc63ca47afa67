/*
 * Turns the session files written by coding engines into chat history for a window. Claude records
 * are read from the tail of a JSONL file and Codex rollouts from the start; both become events of
 * kind "command" or "output", with texts cut to kEventTextRunes. tailUnderBudget then keeps the
 * newest run of events that fits the limits. Other functions locate the file from a session id,
 * first in the project folders of the window's directory or in the engine's own Codex home.
 * readWindowTranscriptAt joins these parts: it parses the file, passes the events to the window's
 * message ledger, merges the ledger back in and applies the budget again if the list grew.
 */
#include "server/window/record/sessions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/tools.hpp"
#include "server/group/texts.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/core/jsonat.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/wrapscan.hpp"

namespace zvt::window {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using protocol::Event;

std::string trimmed(std::string_view s) { return std::string(base::trim_space(s)); }

// Content may be a plain string or an array of blocks. Text blocks are appended with no separator
// and each tool_use block becomes its own "● …" line; other block types, such as tool results, add
// nothing, so a message made only of them yields an empty text.
std::string messageTextOf(const json::value& m) {
  if (!m.is_object()) return {};
  auto* c = m.get_object().if_contains("content");
  if (c == nullptr) return {};
  if (c->is_string()) return trimmed(c->get_string());
  if (!c->is_array()) return {};
  std::string out;
  for (const auto& b : c->get_array()) {
    if (!b.is_object()) continue;
    const auto& bo = b.get_object();
    std::string type = strAt(bo, "type");
    if (type == "text") {
      out += strAt(bo, "text");
    } else if (type == "tool_use") {
      std::string input;
      if (auto* in = bo.if_contains("input")) input = json::serialize(*in);
      out += "\n● " + executor::SummarizeTool(strAt(bo, "name"), input) + "\n";
    }
  }
  return trimmed(out);
}

std::string assistantTextOf(const json::object& o) {
  const json::value* m = o.if_contains("message");
  if (m == nullptr) return {};
  // The "<synthetic>" model name marks a message that the history leaves out.
  if (m->is_object() && strAt(m->get_object(), "model") == "<synthetic>") return {};
  std::string text = messageTextOf(*m);
  // A message with neither text nor tool calls can still show a progress note, but only when the
  // record itself, not its message, carries a thinkingDisplay value.
  if (text.empty() && m->is_object()) {
    std::string td = strAt(o, "thinkingDisplay");
    if (auto* c = m->get_object().if_contains("content"); c != nullptr && !td.empty())
      text = executor::ProgressNote(json::serialize(*c), td);
  }
  return text;
}

// Events of one Claude record.
void sessionLineEvents(const json::object& o, SessionTail& out, bool& titled) {
  // Taken before the filters below, so even a meta or sidechain record can supply the working
  // directory; the first non-empty one stays.
  if (out.cwd.empty()) out.cwd = strAt(o, "cwd");
  if (flagAt(o, "isMeta") || flagAt(o, "isSidechain") || flagAt(o, "isCompactSummary")) return;
  std::string type = strAt(o, "type");
  Event ev;
  if (type == "user") {
    const json::value* m = o.if_contains("message");
    // An empty result drops the record here, which covers user records that hold only tool results
    // or command markup.
    std::string text = cleanTitle(m != nullptr ? messageTextOf(*m) : "");
    if (text.empty()) return;
    // The first user text that survives cleaning becomes the title. When only the file's tail was
    // read, that is the first one within the tail. Queued commands in attachments don't set it.
    if (!titled) {
      out.title = truncateRunes(text, kTitleRunes);
      titled = true;
    }
    ev.kind = "command";
    ev.text = truncateRunes(text, kEventTextRunes);
  } else if (type == "assistant") {
    std::string text = assistantTextOf(o);
    if (text.empty()) return;
    ev.kind = "output";
    ev.text = truncateRunes(text, kEventTextRunes);
  } else if (type == "attachment") {
    auto* a = o.if_contains("attachment");
    std::string text = cleanTitle(a != nullptr ? queuedCommandText(json::serialize(*a)) : "");
    if (text.empty()) return;
    ev.kind = "command";
    ev.text = truncateRunes(text, kEventTextRunes);
  } else {
    return;
  }
  ev.uid = strAt(o, "uuid");
  ev.parent = strAt(o, "parentUuid");
  ev.ts = parseTsMs(strAt(o, "timestamp"));
  out.events.push_back(std::move(ev));
}

// Calls fn for each line from the current position; lines may be of any length.
template <class Fn>
void eachLine(std::FILE* f, Fn&& fn, size_t maxLine = 0) {
  // A line can span several chunks: its pieces gather in `line` until a newline arrives, and the
  // string is cleared after each call, so fn must not keep a reference to it.
  std::array<char, 256 * 1024> buf{};
  std::string line;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf.data() + start, i - start);
      start = i + 1;
      // An overlong line ends the whole read, not just that line; events from earlier lines
      // remain. A maxLine of 0 means no limit.
      if (maxLine != 0 && line.size() > maxLine) return;
      fn(line);
      line.clear();
    }
    line.append(buf.data() + start, n - start);
    if (maxLine != 0 && line.size() > maxLine) return;
  }
  // The last line may lack a newline, for instance while the engine is still writing it. It is
  // passed on all the same, and the callers drop it if it doesn't parse as JSON.
  if (!line.empty()) fn(line);
}

std::string kindOfEngine(std::string_view engine) { return baseKind(engine); }

}  // namespace

// Matches the bare kind or the kind followed by a dash: "codex" and "codex-2" give "codex", while
// "codexx", an empty name and everything else fall back to "claude".
std::string baseKind(std::string_view engine) {
  for (std::string_view k : {"codex", "gemini", "grok", "copilot"}) {
    if (engine == k) return std::string(k);
    if (engine.size() > k.size() && engine.substr(0, k.size()) == k && engine[k.size()] == '-') return std::string(k);
  }
  return "claude";
}

// Must give the same folder name as Claude Code does, or sessions won't be found by directory.
// ASCII letters and digits stay and any other character becomes one dash, however many bytes it
// has: "/home/a_b" gives "-home-a-b" and "/é" gives "--".
std::string escapeProjectDir(std::string_view dir) {
  std::string out;
  for (size_t i = 0; i < dir.size();) {
    unsigned char c = static_cast<unsigned char>(dir[i]);
    if (c < 0x80) {
      out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
      ++i;
      continue;
    }
    auto r = base::decode_rune(dir, i);
    out.push_back('-');
    // Advancing by at least one byte keeps the loop from hanging if the decoder reports size 0.
    i += r.size > 0 ? r.size : 1;
  }
  return out;
}

// Builds a random version 4 UUID in lowercase hex; each 32-bit draw fills four bytes.
std::string newSessionID() {
  std::array<unsigned char, 16> b{};
  std::random_device rd;  // the system's secure source on Linux
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t v = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The high four bits hold the version, so 0xAB becomes 0x4B. The next line sets the top two bits
  // of byte 8 to the variant 10, so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminating NUL make 37.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The ellipsis comes on top of n, so a shortened text has n + 1 code points.
std::string truncateRunes(std::string_view s, size_t n) {
  if (base::rune_count(s) <= n) return std::string(s);
  return std::string(base::truncate_runes(s, n)) + "…";
}

// Uses the same extraction and the same cut as sessionLineEvents, so a record shown by both paths
// has identical text. Unparseable input gives an empty string.
std::string assistantEventText(std::string_view record) {
  std::error_code ec;
  json::value v = json::parse(base::trim_space(record), ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.get_object();
  if (strAt(o, "type") != "assistant" || flagAt(o, "isSidechain")) return {};
  return truncateRunes(assistantTextOf(o), kEventTextRunes);
}

// A text that starts with the supervisor marker is dropped entirely. Otherwise everything from the
// first marked paragraph on is cut: "fix it\n\n【监工模式】…" gives "fix it". Without a marker the text
// comes back untrimmed.
std::string supStripPrompt(std::string_view text) {
  std::string_view t = base::trim_space(text);
  if (t.rfind("【监工", 0) == 0) return {};
  constexpr std::string_view mark = "\n\n【监工模式】";
  auto at = text.find(mark);
  if (at == std::string_view::npos) return std::string(text);
  std::string_view head = text.substr(0, at);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t' || head.back() == '\n')) head.remove_suffix(1);
  return std::string(head);
}

// Returns the whole cleaned text, not a title-sized one; callers shorten it. Blocks and supervisor
// parts go first, because the prefix test below only looks at what then stands at the start. The
// same words later in the text don't hide it.
std::string cleanTitle(std::string_view text) {
  std::string t = trimmed(supStripPrompt(group::StripBlocks(text)));
  if (t.empty()) return {};
  for (std::string_view p : {"<local-command", "<command-name>", "<command-message>", "<command-stdout>",
                             "<task-notification", "<system-reminder", "Caveat:", "<environment_context",
                             "<user_instructions"})
    if (t.rfind(p, 0) == 0) return {};
  return t;
}

// Milliseconds since the Unix epoch in UTC, or 0 for anything that doesn't fit the format,
// including a missing zone. A caller therefore can't tell a bad timestamp from the epoch itself.
int64_t parseTsMs(std::string_view ts) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  if (ts.size() < 20) return 0;
  // Takes exactly n ASCII digits and checks the bounds itself, so the offset branch can call it
  // near the end of the text.
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > ts.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return false;
      v = v * 10 + (ts[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  if (!digits(0, 4, Y) || ts[4] != '-' || !digits(5, 2, M) || ts[7] != '-' || !digits(8, 2, D) ||
      (ts[10] != 'T' && ts[10] != 't' && ts[10] != ' ') || !digits(11, 2, h) || ts[13] != ':' || !digits(14, 2, m) ||
      ts[16] != ':' || !digits(17, 2, s))
    return 0;
  // Second 60 is let through for leap seconds.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return 0;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < ts.size() && ts[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < ts.size() && ts[i] >= '0' && ts[i] <= '9') {
      // Only the first nine digits count, and later ones are skipped over: ".5" gives 500000000
      // ns, which ends up as 500 ms.
      if (i - start < 9) {
        frac_ns += (ts[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return 0;
  }
  int64_t offset = 0;
  if (i >= ts.size()) return 0;
  if (ts[i] == 'Z' || ts[i] == 'z') {
    ++i;
  } else if (ts[i] == '+' || ts[i] == '-') {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= ts.size() || ts[i + 3] != ':' || !digits(i + 4, 2, om)) return 0;
    // Seconds east of UTC, subtracted further down: "+02:30" gives 9000.
    offset = (oh * 60 + om) * 60 * (ts[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return 0;
  }
  if (i != ts.size()) return 0;
  // Days from the civil date (proleptic Gregorian).
  int y = Y - (M <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end, and grouped into 400-year
  // eras of 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388
  // + 135080 - 719468 gives day 0.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  int64_t secs = days * 86400 + h * 3600 + m * 60 + s - offset;
  return secs * 1000 + frac_ns / 1000000;
}

// Expects the message object itself, not the record around it.
std::string messageText(std::string_view messageJson) {
  json::error_code ec;
  json::value v = json::parse(messageJson, ec);
  if (ec) return {};
  return messageTextOf(v);
}

// The prompt may be a string or an array of blocks. Non-empty text blocks are joined with newlines
// here, unlike in messageTextOf, and the result is not trimmed.
std::string queuedCommandText(std::string_view attachmentJson) {
  json::error_code ec;
  json::value v = json::parse(attachmentJson, ec);
  if (ec || !v.is_object()) return {};
  const auto& o = v.get_object();
  if (strAt(o, "type") != "queued_command") return {};
  std::string mode = strAt(o, "commandMode");
  // A missing mode counts as a prompt; any other named mode is not user text.
  if (!mode.empty() && mode != "prompt") return {};
  std::string text;
  auto* p = o.if_contains("prompt");
  if (p == nullptr) return {};
  if (p->is_string()) {
    text = std::string(p->get_string());
  } else if (p->is_array()) {
    bool first = true;
    for (const auto& b : p->get_array()) {
      if (!b.is_object() || strAt(b.get_object(), "type") != "text") continue;
      std::string t = strAt(b.get_object(), "text");
      if (t.empty()) continue;
      if (!first) text += "\n";
      text += t;
      first = false;
    }
  } else {
    return {};
  }
  if (base::trim_space(text).rfind("<task-notification>", 0) == 0) return {};
  return text;
}

// Walks back from the newest event and stops at the first one that doesn't fit, so the result is
// an unbroken run in the original order. With three texts of 250000 bytes, two fit into 614400 and
// the oldest is cut. Only text bytes count towards the size.
TailKept tailUnderBudget(std::vector<Event> events) {
  TailKept out;
  if (events.empty()) return out;
  int64_t left = kTranscriptBytes;
  size_t start = events.size();
  while (start > 0) {
    const auto& e = events[start - 1];
    int64_t sz = static_cast<int64_t>(e.text.size());
    bool newest = start == events.size();
    // The newest event skips both limits. If it alone exceeds the budget, `left` turns negative
    // and every older event is refused.
    if (!newest && (events.size() - start >= kTranscriptEvents || sz > left)) break;
    left -= sz;
    --start;
  }
  out.cut = start > 0;
  out.events.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(events.end()));
  return out;
}

SessionTail parseSessionTail(const std::string& path, int64_t maxBytes) {
  SessionTail out;
  std::FILE* f = base::fopen_placed(path);
  if (f == nullptr) return out;
  struct stat st {};
  bool skipFirst = false;
  if (::fstat(fileno(f), &st) == 0 && st.st_size > maxBytes) {
    // Starts one byte before the tail so that the skipped first line is right in both cases. For
    // 1000 bytes and a limit of 100 it seeks to 899: if that byte is a newline, the skipped line
    // is empty and the record at 900 survives; otherwise the rest of a partial record is dropped.
    if (::fseeko(f, st.st_size - maxBytes - 1, SEEK_SET) == 0) {
      out.truncated = true;
      skipFirst = true;
    } else {
      // If the seek fails, the whole file is read and nothing is skipped.
      std::rewind(f);
    }
  }
  bool titled = false;
  eachLine(f, [&](const std::string& line) {
    // Has to come before the empty-line check, or an empty first line would leave the flag set and
    // cost the next full record.
    if (skipFirst) {
      skipFirst = false;
      return;
    }
    if (line.empty()) return;
    // Lines that aren't JSON objects are passed over without ending the read.
    json::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return;
    sessionLineEvents(v.get_object(), out, titled);
  });
  std::fclose(f);
  return out;
}

// Reads from the start of the file, so the title is the session's first real user text. Lines are
// capped at 8 MiB. Events carry no uid or parent, and `truncated` stays false.
SessionTail parseCodexEvents(const std::string& path) {
  SessionTail out;
  std::FILE* f = base::fopen_placed(path);
  // A file that can't be opened returns here with an empty title, before the "(untitled)" default
  // is applied.
  if (f == nullptr) return out;
  bool titled = false;
  eachLine(
      f,
      [&](const std::string& line) {
        json::error_code ec;
        json::value v = json::parse(line, ec);
        if (ec || !v.is_object()) return;
        const auto& o = v.get_object();
        std::string type = strAt(o, "type");
        const json::object* p = objAt(o, "payload");
        if (p == nullptr) return;
        if (type == "session_meta") {
          if (out.cwd.empty()) out.cwd = strAt(*p, "cwd");
          return;
        }
        if (type != "response_item" || strAt(*p, "type") != "message") return;
        std::string text;
        if (auto* c = p->if_contains("content"); c != nullptr && c->is_array())
          for (const auto& item : c->get_array())
            if (item.is_object()) text += strAt(item.get_object(), "text");
        text = trimmed(text);
        if (text.empty()) return;
        std::string role = strAt(*p, "role");
        Event ev;
        if (role == "user") {
          std::string clean = cleanTitle(text);
          if (clean.empty()) return;
          if (!titled) {
            out.title = truncateRunes(clean, kTitleRunes);
            titled = true;
          }
          ev.kind = "command";
          ev.text = truncateRunes(clean, kEventTextRunes);
        } else if (role == "assistant") {
          ev.kind = "output";
          ev.text = truncateRunes(text, kEventTextRunes);
        } else {
          return;
        }
        ev.ts = parseTsMs(strAt(o, "timestamp"));
        out.events.push_back(std::move(ev));
      },
      8u << 20);
  std::fclose(f);
  if (out.title.empty()) out.title = "(untitled)";
  return out;
}

// Two limits apply in turn: the last kSessionTailBytes of the file, then the event budget. Either
// one cutting something sets `more`.
Transcript readSessionTranscript(const std::string& path) {
  auto t = parseSessionTail(path, kSessionTailBytes);
  auto kept = tailUnderBudget(std::move(t.events));
  return {t.cwd, t.title.empty() ? "(untitled)" : t.title, std::move(kept.events), t.truncated || kept.cut};
}

Transcript readCodexTranscript(const std::string& path) {
  auto t = parseCodexEvents(path);
  auto kept = tailUnderBudget(std::move(t.events));
  return {t.cwd, t.title, std::move(kept.events), kept.cut};
}

// Names the session folder for the path as given and, if different, for its symlink-free form,
// since a session may be stored under either. With /work/app linking to /data/app this gives
// "-work-app" and "-data-app". A path that can't be resolved yields only the first.
std::vector<std::string> ownProjectDirs(const std::string& dir) {
  if (dir.empty()) return {};
  std::vector<std::string> out{escapeProjectDir(dir)};
  std::error_code ec;
  auto real = fs::canonical(dir, ec);
  if (!ec) {
    std::string e = escapeProjectDir(real.string());
    if (e != out.front()) out.push_back(e);
  }
  return out;
}

std::string claudeProjectsRoot() {
  std::string home = base::home_dir();
  if (home.empty()) return {};
  return base::path_join(home, ".claude/projects");
}

namespace {
// Follows symlinks, so a link to a file counts and a link to a directory doesn't.
bool isSessionFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}
}  // namespace

// A file in one of dir's own project folders wins, in the order of `paths`; after that the most
// recently modified one; and if no modification time can be read, the first. Only an empty list
// gives an empty result.
std::string pickSessionFile(const std::vector<std::string>& paths, const std::string& dir) {
  if (paths.empty()) return {};
  if (paths.size() == 1) return paths.front();
  if (!dir.empty()) {
    auto own = ownProjectDirs(dir);
    for (const auto& p : paths) {
      std::string parent = base::base_name(base::dir_name(p));
      if (std::find(own.begin(), own.end(), parent) != own.end()) return p;
    }
  }
  std::string best;
  fs::file_time_type bestT{};
  for (const auto& p : paths) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    // The strict comparison keeps the earlier path on equal times, so a sorted input gives a
    // stable choice.
    if (best.empty() || t > bestT) {
      best = p;
      bestT = t;
    }
  }
  return best.empty() ? paths.front() : best;
}

std::string findSessionIn(const std::string& id, const std::string& dir) {
  // The id becomes a file name, so a separator in it would point the lookup outside the project
  // folder.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos) return {};
  std::string root = claudeProjectsRoot();
  if (root.empty()) return {};
  // Tries the directory's own folders first, which avoids listing every project in the usual case.
  for (const auto& name : ownProjectDirs(dir)) {
    std::string p = base::path_join(base::path_join(root, name), id + ".jsonl");
    if (isSessionFile(p)) return p;
  }
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A listing that breaks off midway is still searched as far as it got.
  if (ec && names.empty()) return {};
  // Directory order is unspecified; sorting makes ties in pickSessionFile repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::string> found;
  for (const auto& n : names) {
    std::string p = base::path_join(base::path_join(root, n), id + ".jsonl");
    if (isSessionFile(p)) found.push_back(p);
  }
  return pickSessionFile(found, dir);
}

std::vector<std::string> codexRolloutFiles(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  // A missing folder or a plain file gives an empty list here, so stray entries at any level are
  // simply passed over.
  auto sortedEntries = [](const fs::path& p) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) v.push_back(it->path());
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& y : sortedEntries(fs::path(home) / "sessions"))
    for (const auto& m : sortedEntries(y))
      for (const auto& d : sortedEntries(m))
        for (const auto& f : sortedEntries(d)) {
          std::string name = f.filename().string();
          if (name.starts_with("rollout-") && name.ends_with(".jsonl") && name.size() >= 14) out.push_back(f.string());
        }
  return out;
}

// With several matches the last in name order wins, because the files come in ascending order and
// each match replaces the one before.
std::string findCodexRollout(const std::string& home, const std::string& id) {
  if (id.empty()) return {};
  const std::string suffix = "-" + id + ".jsonl";
  std::string found;
  for (auto& f : codexRolloutFiles(home)) {
    std::string_view name = std::string_view(f).substr(f.rfind('/') + 1);
    // Something must stand between the prefix and the id: for "abc", "rollout-x-abc.jsonl" matches
    // but "rollout-abc.jsonl" doesn't. `name` points into `f`, so all tests on it must finish
    // before `f` is moved.
    if (name.size() > 8 + suffix.size() && name.ends_with(suffix) && isSessionFile(f)) found = std::move(f);
  }
  return found;
}

std::string codexHome(const Manager& m, const std::string& engine) {
  for (const auto& i : m.accounts.instances())
    if (i.ID == engine && !i.AccountDir.empty()) return ExpandHome(i.AccountDir);
  std::string home = base::home_dir();
  return home.empty() ? std::string() : base::path_join(home, ".codex");
}

std::vector<CodexRoot> codexRoots(const Manager& m) {
  std::vector<CodexRoot> out;
  auto add = [&](std::string folder, const std::string& engine) {
    if (folder.empty()) return;
    // Folders are compared as strings and the first entry stays, so an account that points at
    // ~/.codex is listed under "codex".
    for (const auto& r : out)
      if (r.folder == folder) return;
    out.push_back({std::move(folder), engine});
  };
  if (std::string home = base::home_dir(); !home.empty()) add(base::path_join(home, ".codex"), "codex");
  for (const auto& i : m.accounts.instances())
    if (i.Kind == "codex" && !i.AccountDir.empty()) add(ExpandHome(i.AccountDir), i.ID);
  return out;
}

std::string findCodexSession(const Manager& m, const std::string& id) {
  for (const auto& r : codexRoots(m))
    if (std::string p = findCodexRollout(r.folder, id); !p.empty()) return p;
  return {};
}

// Empty when the window has no session id yet, when no file is found, or when the engine is
// neither Claude nor Codex; readWindowTranscriptAt turns that into an empty history.
std::string windowSessionPath(const Manager& m, const Window& w) {
  std::string id, engine;
  {
    // Both fields are copied under one lock so that they belong together, and the lock is released
    // before the slow file search.
    base::MutexLock l(w.mu);
    id = w.claudeSession;
    engine = w.engine;
  }
  if (id.empty()) return {};
  std::string kind = kindOfEngine(engine);
  if (kind == "codex") return findCodexRollout(codexHome(m, engine), id);
  if (kind == "claude") return findSessionIn(id, w.Dir);
  return {};
}

// Keeps two lists: `display` is what the budget lets through, `ledgerList` is what goes to the
// message ledger. For Codex they are the same; for Claude the ledger step starts from the whole
// parsed tail, including events too old to be shown.
WindowTranscript readWindowTranscriptAt(Manager& m, Window& w, const std::string& path) {
  WindowTranscript out;
  if (path.empty()) return out;
  std::vector<Event> display, ledgerList;
  if (kindOfEngine(w.engineOf()) == "codex") {
    auto t = readCodexTranscript(path);
    display = t.events;
    ledgerList = std::move(t.events);
    out.more = t.more;
  } else {
    auto t = parseSessionTail(path, kSessionTailBytes);
    // Passes a copy, because the full list is still needed for ledgerCatchUp below.
    auto kept = tailUnderBudget(t.events);
    display = std::move(kept.events);
    out.more = t.truncated || kept.cut;
    ledgerList = ledgerCatchUp(m, w.ID, path, std::move(t.events), t.truncated);
  }
  // Runs before the merge so that the ledger has already been given this read's events.
  appendToMsgLog(m, w.ID, ledgerList);
  auto merged = mergeWithMsgLog(m, w.ID, display);
  // A longer list means the ledger added events that the file part didn't show. The budget is then
  // applied again, and `more` is set even if nothing was cut.
  if (merged.size() > display.size()) {
    auto kept = tailUnderBudget(std::move(merged));
    merged = std::move(kept.events);
    out.more = true;
  }
  // Works on the final list, after the last cut, so dropped events are not processed.
  out.events = annotateAltUids(m, w.ID, displayCommands(m, &w, std::move(merged)));
  return out;
}

WindowTranscript readWindowTranscript(Manager& m, Window& w) {
  return readWindowTranscriptAt(m, w, windowSessionPath(m, w));
}

}  // namespace zvt::window
