// Base64 for binary data carried in JSON (terminal output, file chunks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvt::base {

// Standard base64 with padding; decoding accepts nothing else (no line breaks, no missing
// or misplaced padding).
std::string base64_encode(std::string_view raw);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zvt::base
