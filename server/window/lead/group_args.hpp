// The group lead tools' arguments and plain texts: their schemas and descriptions, the strict
// decoder of what the agent sends, the normalisers of model, effort and permission mode, and
// the small renderers of clipped texts, clock times and durations. Nothing here touches a
// window or a group, so the fuzz build links it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::window {

// One group tool's table entry without its handler.
struct lgToolText {
  std::string_view name, desc, schema;
};
// The nine, in table order.
const std::vector<lgToolText>& lgToolTexts();
const lgToolText* lgToolTextOf(std::string_view name);

// The argument record: every field of every group tool, each optional.
struct lgArgs {
  std::optional<int64_t> limit, maxBusy, chainLimit;
  std::optional<std::string> before, name, role, engine, model, effort, permMode, dir, color, member, text, title,
      notice;
  std::optional<std::vector<std::string>> to;
};

// The kinds of value a parameter takes.
enum class lgKind { None, Bool, Int, List, String };
std::string lgKindName(lgKind k);

// Decodes the arguments strictly against the tool's schema: only its properties, each of its
// kind; the first fault, in the order the keys come, is the refusal.
base::Result<lgArgs> lgDecode(std::string_view tool, std::string_view schema, std::string_view args);
// The schema's property names, sorted in byte order.
std::vector<std::string> lgParamNames(std::string_view schema);

// A model or effort argument: none when absent or blank (or "default" without reset);
// "" means reset to the default.
base::Result<std::optional<std::string>> lgToken(std::string_view label, const std::optional<std::string>& v,
                                                 bool resetAllowed);
// A permission-mode argument: none when absent or blank; "" is the default mode.
base::Result<std::optional<std::string>> lgPerm(const std::optional<std::string>& v);

// The first n code points and a cut note, or the text whole.
std::string lgClip(std::string_view text, size_t n);
// Local month-day hours:minutes of Unix milliseconds; "--:--" for 0 or less.
std::string lgClock(int64_t ms);
// 59s, 1m00s, 1h00m: truncated, never rounded.
std::string lgDur(std::chrono::nanoseconds d);
// Every line feed followed by `indent`.
std::string lgIndent(std::string_view text, std::string_view indent);

// Trimmed of ASCII white space.
std::string lgTrim(std::string_view s);

}  // namespace zvt::window
