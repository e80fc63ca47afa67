// Short human labels for what an engine is doing.
#pragma once

#include <string>
#include <string_view>

namespace zvt::executor {

// A one-line label of a tool call, such as "Bash(ls -la)" or "Read(main.cpp)"; writes add a
// second line with their size. The bare tool name when the input is empty or not a JSON
// object, or holds nothing to show.
std::string SummarizeTool(std::string_view tool, std::string_view input_json);

// The model's thinking shown as progress when the thinking display is "updates": the
// trimmed thinking texts of the message's blocks joined by a blank line; empty when the
// message also answers (non-blank text) or uses a tool.
std::string ProgressNote(std::string_view content_json, std::string_view thinking_display);

}  // namespace zvt::executor
