// What an engine transcript says about itself, read from its first lines: which engine wrote
// it, its session id, its folder and a title. Apart from the import so the readers can be
// tried on their own.
#include <optional>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/window/memory/memory.hpp"

namespace zvt::window {

namespace json = boost::json;

namespace {

// The next line of at most `max` bytes; none at the end or for a longer line.
struct LineReader {
  // The unread rest of the input. Lines handed out are views into the caller's buffer, so that
  // buffer has to outlive them.
  std::string_view data;
  size_t max;
  std::optional<std::string_view> next() {
    if (data.empty()) return std::nullopt;
    size_t nl = data.find('\n');
    std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
    // An overlong line is left unconsumed, so later calls give none as well and the callers stop
    // reading there.
    if (line.size() > max) return std::nullopt;
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    return line;
  }
};

// A blank or malformed line gives none. Callers skip it, yet it still counts towards their line
// limit.
std::optional<json::object> objectOf(std::string_view line) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A missing key and a value that is not a string both come back as "", which the callers read as
// "not found yet".
std::string textOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string firstLine(std::string_view text, size_t n) {
  text = base::trim_space(text);
  // Without a newline, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\n'));
  return std::string(base::truncate_runes(text, n));
}

bool isCodexRollout(std::string_view data) {
  LineReader r{data, 4 << 20};
  for (int i = 0; i < 5; ++i) {
    auto line = r.next();
    if (!line) return false;
    auto o = objectOf(*line);
    if (!o) continue;
    std::string type = textOf(*o, "type");
    // The first line with a telling type decides; lines of other types are passed over, up to five
    // lines in all.
    if (type == "user" || type == "summary" || type == "assistant") return false;
    if (type == "session_meta" || type == "turn_context" || type == "response_item") return true;
  }
  return false;
}

std::pair<std::string, std::string> sniffSession(std::string_view data) {
  std::string id, cwd;
  LineReader r{data, 1 << 20};
  // The id and the folder may come from different lines; for both, the first non-empty value is
  // kept.
  for (int i = 0; i < 50 && (id.empty() || cwd.empty()); ++i) {
    auto line = r.next();
    if (!line) break;
    auto o = objectOf(*line);
    if (!o) continue;
    if (id.empty()) id = textOf(*o, "sessionId");
    if (cwd.empty()) cwd = textOf(*o, "cwd");
  }
  return {id, cwd};
}

codexSniff sniffCodexRollout(std::string_view data) {
  codexSniff s;
  LineReader r{data, 4 << 20};
  for (int i = 0; i < 200 && (s.id.empty() || s.cwd.empty() || s.title.empty()); ++i) {
    auto line = r.next();
    if (!line) break;
    auto o = objectOf(*line);
    if (!o) continue;
    auto* pv = o->if_contains("payload");
    if (pv == nullptr || !pv->is_object()) continue;
    const auto& p = pv->get_object();
    std::string type = textOf(*o, "type");
    if (type == "session_meta") {
      if (s.id.empty()) {
        // "session_id" is preferred and "id" is the fallback within the same payload.
        s.id = textOf(p, "session_id");
        if (s.id.empty()) s.id = textOf(p, "id");
      }
      if (s.cwd.empty()) s.cwd = textOf(p, "cwd");
    } else if (type == "response_item" && s.title.empty() && textOf(p, "type") == "message" &&
               textOf(p, "role") == "user") {
      auto* c = p.if_contains("content");
      if (c == nullptr || !c->is_array()) continue;
      for (const auto& b : c->get_array()) {
        if (!b.is_object()) continue;
        std::string t = textOf(b.get_object(), "text");
        if (t.empty()) continue;
        // A text of blanks alone leaves the title empty, so a later user message can still supply
        // it.
        s.title = firstLine(t, 60);
        break;
      }
    }
  }
  // Set after the loop, because an empty title is what keeps the search going.
  if (s.title.empty()) s.title = "Imported session";
  return s;
}

}  // namespace zvt::window
