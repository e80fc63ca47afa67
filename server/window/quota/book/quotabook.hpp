// The quota book: how much of each Claude account's usage windows is used up, fed by the
// engine's rate-limit reports, its usage text and the limit message of a failed turn, and
// the warn marks that keep one alert from being sent twice in a reset period. Only the
// warn marks outlive a restart (config.json). Its lock is a leaf: it may be taken under
// the Manager's main lock and takes nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/executor/executor.hpp"
#include "server/protocol/codec.hpp"

namespace zvt::window {

struct WarnMark {
  int64_t resetsAt = 0;  // Unix seconds
  int64_t level = 0;
  int64_t at = 0;        // Unix seconds
  bool operator==(const WarnMark&) const = default;

  static constexpr std::string_view kName = "WarnMark";
  static constexpr bool kLocal = true;
  static constexpr auto fields() {
    using protocol::Rule;
    using protocol::field;
    return std::tuple{
        field("resetsAt", &WarnMark::resetsAt, Rule::kOmit),
        field("level", &WarnMark::level, Rule::kKeep),
        field("at", &WarnMark::at, Rule::kKeep),
    };
  }
};

// One quota window of one account.
struct quotaLine {
  std::string Kind;   // "five_hour", "seven_day", "seven_day_model", "seven_day_<x>", "limit", ...
  std::string Model;  // the model of a "seven_day_model" line
  int64_t Pct = -1;   // percent used; -1 = not reported
  int64_t ResetsAt = 0;  // Unix seconds; 0 = none
  std::string ResetText;
  bool Rejected = false;
  std::chrono::system_clock::time_point At{};
  bool operator==(const quotaLine&) const = default;

  std::string key() const { return Model.empty() ? Kind : Kind + ":" + Model; }
};

struct quotaAlert {
  std::string Account;
  quotaLine Line;
  int64_t Level = 0;
};

// Alert thresholds, ascending.
inline constexpr int64_t kQuotaThresholds[] = {80, 95};

// Percent of a used fraction: -1 for a negative or not-a-number one, capped at 999.
int64_t quotaPct(double used);
// The lines a usage text names (no At, no ResetsAt).
std::vector<quotaLine> parseUsageLines(std::string_view text);
// The reset moment a text such as "4pm (Europe/Berlin)" names, when it lies after now and
// at most horizon ahead.
std::optional<int64_t> parseResetText(std::string_view text, std::chrono::system_clock::time_point now,
                                      std::chrono::seconds horizon);
// 1 to 12 for a month word of at least three letters that begins a month's name; else 0.
int resetMonth(std::string_view word);

class QuotaBook {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  std::vector<quotaAlert> noteReport(const std::string& account, const std::vector<executor::RateLimitWindow>& windows);
  void noteUsageText(const std::string& account, std::string_view text);
  quotaLine markHit(const std::string& account, const std::string& kind, int64_t resetsAt, const std::string& resetText);
  // The account's live lines: "five_hour", "seven_day", then the rest by key.
  std::vector<quotaLine> snapshot(const std::string& account) const;
  int64_t exhaustedUntil(const std::string& account) const;
  TimePoint updatedAt(const std::string& account) const;
  struct Target {
    std::string id;
    int64_t pct = -1;
    bool found = false;
  };
  Target pickTarget(const std::string& current, const std::vector<std::string>& candidates) const;
  std::map<std::string, WarnMark> warnedSnapshot() const;
  void restoreWarned(const std::map<std::string, WarnMark>& marks);

  // The book's clock; the system clock unless replaced.
  TimePoint now() const;
  void setClock(std::function<TimePoint()> now);

 private:
  struct Tightest {
    int64_t pct = -1;
    bool known = false, rejected = false;
  };
  int64_t crossedLocked(const std::string& account, TimePoint now, const quotaLine& line);
  static bool markCurrent(const WarnMark& mark, TimePoint now, const quotaLine& line);
  static quotaLine liveLocked(const quotaLine& line, TimePoint now);
  Tightest tightestLocked(const std::string& account, TimePoint now) const;

  mutable std::mutex mu_;
  std::function<TimePoint()> now_;
  std::map<std::string, std::map<std::string, quotaLine>> lines_;
  std::map<std::string, WarnMark> warned_;
};

}  // namespace zvt::window
