// Text functions the insights and AI views share; they read only the interface language
// (and, for ages, the clock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core/insights/overview.hpp"

namespace orvane {

struct Mask {
  // Most of the part before the first "@" hidden; characters as the user sees them.
  static std::string email(const std::string& s);
};

struct Fmt {
  static std::string tokens(int64_t count);
  // How long ago `t` was, seen at `now` (whole Unix seconds); nothing for none or t <= 0.
  static std::optional<std::string> ago(std::optional<int64_t> t, int64_t now);
  static std::optional<std::string> ago(std::optional<int64_t> t);
};

// How full a quota window is; the thresholds apply to the unclamped percentage.
enum class UsageLevel { normal, orange, red };
UsageLevel usageLevel(int64_t pct);

struct AccountQuotaText {
  static std::string kindName(const std::optional<std::string>& kind, const std::optional<std::string>& model);
  static std::string accountName(const std::string& id, const std::optional<std::string>& label,
                                 const std::optional<std::string>& listed);
  static std::vector<QuotaLineData> shownLines(const AccountQuotaData& a);
  // When the line's window resets: its time in the interface language's date form in the
  // machine's zone, else its own text, else empty.
  static std::string resetText(const QuotaLineData& line);
};

// The date and time of a Unix time for "Resets: …", in zh_CN or en_US.
// A reset time from the year 10000 on is no date a quota resets at, and past the calendar's
// range the formatter makes one up; such times give no text.
inline constexpr double kMaxResetSeconds = 253402300800;
std::string resetDate(double unixSeconds, bool chinese);

}  // namespace orvane
