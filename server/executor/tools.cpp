#include "server/executor/tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/strings.hpp"

namespace zvt::executor {

namespace json = boost::json;

namespace {

inline constexpr size_t kCommandLabelRunes = 120;

std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

std::string one_line(std::string_view s) {
  std::string out;
  for (char c : base::trim_space(s)) out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  return out;
}

size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = 1;
  for (char c : s)
    if (c == '\n') ++n;
  if (s.back() == '\n') --n;
  return n;
}

std::string lines_text(size_t n) { return n == 1 ? "1 line" : fmt::format("{} lines", n); }

}  // namespace

std::string SummarizeTool(std::string_view tool, std::string_view input_json) {
  std::string name(tool);
  if (base::trim_space(input_json).empty()) return name;
  json::error_code ec;
  json::value v = json::parse(json::string_view(input_json.data(), input_json.size()), ec);
  if (ec || !v.is_object()) return name;
  const json::object& in = v.as_object();

  std::string label, extra;
  if (tool == "Bash" || tool == "PowerShell") {
    label = std::string(base::truncate_runes(one_line(str(in, "command")), kCommandLabelRunes));
  } else if (tool == "Grep" || tool == "Glob") {
    label = one_line(str(in, "pattern"));
  } else if (tool == "Read" || tool == "Write" || tool == "Edit" || tool == "MultiEdit" ||
             tool == "NotebookEdit" || tool == "NotebookRead") {
    std::string path = str(in, "file_path");
    if (path.empty()) path = str(in, "notebook_path");
    label = base::base_name(path);
    if (tool == "Write") {
      extra = lines_text(count_lines(str(in, "content")));
    } else if (tool == "Edit") {
      extra = fmt::format("-{} +{}", lines_text(count_lines(str(in, "old_string"))),
                          lines_text(count_lines(str(in, "new_string"))));
    }
  } else if (tool == "WebFetch") {
    label = one_line(str(in, "url"));
  } else if (tool == "WebSearch") {
    label = one_line(str(in, "query"));
  } else if (tool == "Task" || tool == "Agent") {
    label = one_line(str(in, "description"));
  }
  if (label.empty()) return name;
  std::string out = fmt::format("{}({})", name, label);
  if (!extra.empty()) out += "\n" + extra;
  return out;
}

std::string ProgressNote(std::string_view content_json, std::string_view thinking_display) {
  if (thinking_display != "updates") return {};
  json::error_code ec;
  json::value v = json::parse(json::string_view(content_json.data(), content_json.size()), ec);
  if (ec || !v.is_array()) return {};
  std::string out;
  for (const json::value& b : v.as_array()) {
    if (!b.is_object()) continue;
    const json::object& o = b.as_object();
    std::string type = str(o, "type");
    if (type == "tool_use") return {};
    if (type == "text" && !base::trim_space(str(o, "text")).empty()) return {};
    if (type != "thinking") continue;
    std::string thinking = str(o, "thinking");
    std::string_view t = base::trim_space(thinking);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

}  // namespace zvt::executor
