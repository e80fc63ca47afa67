/*
 * Keeps the latest quota reading per account and line, and decides when a warning is due and which
 * account to switch to. Readings arrive as structured reports, as usage text or as a hit limit,
 * and are merged with the stored line so that a partial reading does not wipe out what is known.
 * Stored lines are not rewritten when their reset time passes; readers pass them through
 * liveLocked, which blanks expired values. Warning marks are kept apart from the lines, so a
 * threshold is announced once per quota period. One mutex guards lines, marks and clock, and the
 * methods ending in Locked expect it to be held.
 */
#include "server/window/quota/book/quotabook.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <date/tz.h>

#include "base/strings.hpp"

namespace zvt::window {

namespace {

using namespace std::chrono;
using TimePoint = QuotaBook::TimePoint;

constexpr int64_t kSameReset = 600;  // seconds within which two reset times are one
constexpr seconds kFiveHours{5 * 3600};
constexpr seconds kSevenDays{7 * 86400};

int64_t unixOf(TimePoint t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

// The furthest ahead a reset may plausibly lie: 6 hours for the five-hour quota and 8 days for the
// others, slightly more than the period itself.
seconds resetHorizon(const std::string& kind) { return kind == "five_hour" ? hours(6) : hours(24 * 8); }

bool sameReset(int64_t a, int64_t b) { return std::llabs(a - b) <= kSameReset; }

int kindRank(const std::string& kind) {
  if (kind == "five_hour") return 0;
  if (kind == "seven_day") return 1;
  return 2;
}

}  // namespace

int64_t quotaPct(double used) {
  // NaN needs its own test, as it compares false with everything. -1 means "unknown" throughout
  // the book.
  if (std::isnan(used) || used < 0) return -1;
  // Takes a fraction, so 0.456 becomes 46. The cap at 9.99 keeps the result at 999 or below, even
  // for infinity.
  return std::llround(std::min(used, 9.99) * 100);
}

std::vector<quotaLine> parseUsageLines(std::string_view text) {
  static const RE2 pct(R"((\d+)%)");
  std::vector<quotaLine> out;
  for (auto raw : base::split(text, '\n')) {
    std::string_view l = base::trim_space(raw);
    quotaLine line;
    if (l.starts_with("Current session")) {
      // The order of these tests matters: the "all models" line also starts with the shorter
      // prefix of the per-model branch.
      line.Kind = "five_hour";
    } else if (l.starts_with("Current week (all models)")) {
      line.Kind = "seven_day";
    } else if (l.starts_with("Current week (")) {
      std::string_view rest = l.substr(std::string_view("Current week (").size());
      size_t close = rest.find(')');
      if (close == std::string_view::npos) continue;
      line.Kind = "seven_day_model";
      line.Model = std::string(base::trim_space(rest.substr(0, close)));
      if (line.Model.empty()) continue;
    } else {
      continue;
    }
    std::string digits;
    if (!RE2::PartialMatch(l, pct, &digits)) continue;
    try {
      // stoll throws when the digits do not fit; that line is dropped and the others are kept.
      line.Pct = std::stoll(digits);
    } catch (...) {
      continue;
    }
    // "resets " is 7 characters long. The rest stays as text here, because turning it into a time
    // needs the clock.
    if (size_t at = l.find("resets "); at != std::string_view::npos)
      line.ResetText = std::string(base::trim_space(l.substr(at + 7)));
    out.push_back(std::move(line));
  }
  return out;
}

int resetMonth(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  // Two letters can be ambiguous, as "ma" fits March and May. From three on a prefix is unique:
  // "sep" and "sept" both give 9.
  if (word.size() < 3) return 0;
  std::string w = base::ascii_lower(word);
  for (int i = 0; i < 12; i++)
    if (kMonths[i].starts_with(w)) return i + 1;
  return 0;
}

// Accepts "3pm (Asia/Tokyo)", "Mar 5 at 3:30pm (Asia/Tokyo)" and the same with ", 2030" after the
// day. The result is Unix seconds, or none when the text does not fit or the time is not within
// the horizon ahead of `now`.
std::optional<int64_t> parseResetText(std::string_view text, TimePoint now, seconds horizon) {
  static const RE2 pattern(
      R"((?i)^(?:([a-z]{3,9})\.? (\d{1,2})(?:, (\d{4}))? at )?(\d{1,2})(?::(\d{2}))?\s*([ap]m) \(([A-Za-z0-9_+\-]+(?:/[A-Za-z0-9_+\-]+){0,2})\)$)");
  std::string month, day, year, hour, minute, ampm, zone;
  if (!RE2::FullMatch(base::trim_space(text), pattern, &month, &day, &year, &hour, &minute, &ampm, &zone))
    return std::nullopt;
  const date::time_zone* tz = nullptr;
  try {
    // locate_zone throws for a name the time zone database does not have.
    tz = date::locate_zone(zone);
  } catch (...) {
    return std::nullopt;
  }
  const int h = std::stoi(hour);
  const int mi = minute.empty() ? 0 : std::stoi(minute);
  if (h < 1 || h > 12 || mi >= 60) return std::nullopt;
  // The remainder turns 12 into 0 first, so 12am gives 0, 12pm gives 12 and 3pm gives 15.
  const int h24 = h % 12 + (base::ascii_lower(ampm) == "pm" ? 12 : 0);
  const auto nowSec = floor<seconds>(now);
  // The calendar day is taken in the named zone, which can differ from the UTC day.
  const auto today = date::year_month_day{floor<date::days>(date::zoned_seconds(tz, nowSec).get_local_time())};
  auto at = [&](date::year_month_day ymd) {
    // Clock changes make some local times occur twice or not at all; passing a choice settles
    // these cases instead of throwing.
    return tz->to_sys(date::local_days{ymd} + hours(h24) + minutes(mi), date::choose::earliest);
  };
  sys_seconds result;
  if (!month.empty()) {
    const int mo = resetMonth(month);
    const int d = std::stoi(day);
    if (mo == 0 || d < 1 || d > 31) return std::nullopt;
    const int y = year.empty() ? static_cast<int>(today.year()) : std::stoi(year);
    date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
    // Catches days the month lacks, such as 30 February.
    if (!ymd.ok()) return std::nullopt;
    result = at(ymd);
    // A date without a year that has passed is tried in the next one: on 30 December, "Jan 2"
    // means the coming January.
    if (year.empty() && result <= nowSec) {
      date::year_month_day next{ymd.year() + date::years{1}, ymd.month(), ymd.day()};
      // 29 February does not exist in the following year.
      if (!next.ok()) return std::nullopt;
      result = at(next);
    }
  } else {
    result = at(today);
    // A bare time that has already passed today means tomorrow.
    if (result <= nowSec) result = at(date::year_month_day{date::sys_days{today} + date::days{1}});
  }
  // Also stops a date that was rolled forward wrongly: yesterday's date moved to next year lies
  // about 364 days ahead, far beyond 8 days.
  if (result <= nowSec || result - nowSec > horizon) return std::nullopt;
  return result.time_since_epoch().count();
}

// Takes the mutex itself, so methods already holding it read now_ directly. A clock that was set
// runs under that mutex.
TimePoint QuotaBook::now() const {
  std::lock_guard l(mu_);
  return now_ ? now_() : system_clock::now();
}

void QuotaBook::setClock(std::function<TimePoint()> now) {
  std::lock_guard l(mu_);
  now_ = std::move(now);
}

// Stores the report and returns the thresholds it newly crossed. The caller has to deliver them,
// since they are already marked as warned.
std::vector<quotaAlert> QuotaBook::noteReport(const std::string& account,
                                              const std::vector<executor::RateLimitWindow>& windows) {
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  auto& lines = lines_[account];
  std::vector<quotaAlert> alerts;
  for (const auto& w : windows) {
    if (w.Kind.empty()) continue;
    quotaLine line{w.Kind, "", quotaPct(w.Used), w.ResetsAt, "", w.Rejected, now};
    if (auto it = lines.find(line.key()); it != lines.end()) {
      const quotaLine& old = it->second;
      // Both readings belong to the same period, or nothing shows otherwise, so gaps are filled
      // from the old line. With reset times more than 600 seconds apart, the old values belong to
      // another period and are not carried over.
      if (line.ResetsAt == 0 || old.ResetsAt == 0 || sameReset(line.ResetsAt, old.ResetsAt)) {
        if (line.Pct == -1) line.Pct = old.Pct;
        if (line.ResetsAt == 0) {
          line.ResetsAt = old.ResetsAt;
          line.ResetText = old.ResetText;
        }
      }
    }
    lines[line.key()] = line;
    // Checked after the merge, so a percentage carried over from the old line counts as well.
    if (int64_t level = crossedLocked(account, now, line); level > 0) alerts.push_back({account, line, level});
  }
  return alerts;
}

int64_t QuotaBook::crossedLocked(const std::string& account, TimePoint now, const quotaLine& line) {
  // A rejected line has gone past warning, and an unknown percentage cannot cross anything.
  if (line.Rejected || line.Pct < 0) return 0;
  int64_t level = 0;
  // The last threshold reached wins, which relies on the list being in ascending order. A jump
  // over several thresholds gives one alert, for the highest.
  for (int64_t t : kQuotaThresholds)
    if (line.Pct >= t) level = t;
  const std::string key = account + "|" + line.key();
  auto it = warned_.find(key);
  // A mark from an earlier period is removed, so the new period warns afresh.
  if (it != warned_.end() && !markCurrent(it->second, now, line)) {
    warned_.erase(it);
    it = warned_.end();
  }
  // A mark at the same or a higher level silences this one; usage that dips and climbs back does
  // not warn again within the period.
  if (level == 0 || (it != warned_.end() && it->second.level >= level)) return 0;
  warned_[key] = WarnMark{line.ResetsAt, level, unixOf(now)};
  return level;
}

// With both reset times known, they are compared. If just the mark has one, it holds until that
// moment. A mark without one lasts 5 hours or 7 days from the warning, depending on the kind.
bool QuotaBook::markCurrent(const WarnMark& mark, TimePoint now, const quotaLine& line) {
  if (mark.resetsAt != 0) {
    if (line.ResetsAt != 0) return sameReset(line.ResetsAt, mark.resetsAt);
    return unixOf(now) < mark.resetsAt;
  }
  const int64_t limit = (line.Kind == "five_hour" ? kFiveHours : kSevenDays).count();
  return unixOf(now) - mark.at < limit;
}

void QuotaBook::noteUsageText(const std::string& account, std::string_view text) {
  auto parsed = parseUsageLines(text);
  // Text without a recognised line leaves the book untouched, including its update time.
  if (parsed.empty()) return;
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  const int64_t nowUnix = unixOf(now);
  auto& lines = lines_[account];
  for (auto& line : parsed) {
    line.At = now;
    line.ResetsAt = parseResetText(line.ResetText, now, resetHorizon(line.Kind)).value_or(0);
    if (auto it = lines.find(line.key()); it != lines.end()) {
      const quotaLine& old = it->second;
      // A stored reset time still ahead is kept when the text yields none or lands within 10
      // minutes of it, so rereading the text does not make the time wander.
      if (old.ResetsAt != 0 && nowUnix < old.ResetsAt && (line.ResetsAt == 0 || sameReset(line.ResetsAt, old.ResetsAt)))
        line.ResetsAt = old.ResetsAt;
      // The text does not say whether requests are refused, so the flag survives while usage reads
      // 100% or more; a lower figure clears it.
      if (old.Rejected && line.Pct >= 100) line.Rejected = true;
    }
    lines[line.key()] = line;
  }
}

// Records a limit that was hit as 100% and rejected. The reset time is taken from the argument,
// else from a stored time still ahead, else from the text.
quotaLine QuotaBook::markHit(const std::string& account, const std::string& kind, int64_t resetsAt,
                             const std::string& resetText) {
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  auto& lines = lines_[account];
  quotaLine line{kind, "", 100, resetsAt, resetText, true, now};
  if (auto it = lines.find(line.key()); it != lines.end()) {
    const quotaLine& old = it->second;
    if (line.ResetsAt == 0 && old.ResetsAt != 0 && unixOf(now) < old.ResetsAt) line.ResetsAt = old.ResetsAt;
    if (line.ResetText.empty()) line.ResetText = old.ResetText;
  }
  if (line.ResetsAt == 0) line.ResetsAt = parseResetText(line.ResetText, now, resetHorizon(kind)).value_or(0);
  lines[line.key()] = line;
  return line;
}

quotaLine QuotaBook::liveLocked(const quotaLine& line, TimePoint now) {
  // A line expires at its reset time. A rejected line without one expires 7 days after its
  // reading, so the account is not ruled out for good.
  const bool stale = (line.ResetsAt != 0 && unixOf(now) >= line.ResetsAt) ||
                     (line.ResetsAt == 0 && line.Rejected && now - line.At > kSevenDays);
  if (!stale) return line;
  // Works on a copy: the line stays visible with unknown usage, and the stored reading is
  // unchanged.
  quotaLine out = line;
  out.Pct = -1;
  out.ResetsAt = 0;
  out.ResetText.clear();
  out.Rejected = false;
  return out;
}

std::vector<quotaLine> QuotaBook::snapshot(const std::string& account) const {
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  std::vector<quotaLine> out;
  if (auto it = lines_.find(account); it != lines_.end())
    for (const auto& [_, line] : it->second) out.push_back(liveLocked(line, now));
  // The five-hour line comes first, then the weekly one, then the rest by key.
  std::sort(out.begin(), out.end(), [](const quotaLine& a, const quotaLine& b) {
    return std::tuple(kindRank(a.Kind), a.key()) < std::tuple(kindRank(b.Kind), b.key());
  });
  return out;
}

// Sums up an account by its worst live line: one rejected line marks the whole account, and the
// highest percentage counts.
QuotaBook::Tightest QuotaBook::tightestLocked(const std::string& account, TimePoint now) const {
  Tightest t;
  auto it = lines_.find(account);
  if (it == lines_.end()) return t;
  for (const auto& [_, stored] : it->second) {
    quotaLine line = liveLocked(stored, now);
    t.rejected = t.rejected || line.Rejected;
    t.pct = std::max(t.pct, line.Pct);
    t.known = t.known || line.Pct >= 0;
  }
  return t;
}

int64_t QuotaBook::exhaustedUntil(const std::string& account) const {
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  int64_t until = 0;
  if (auto it = lines_.find(account); it != lines_.end())
    for (const auto& [_, stored] : it->second) {
      quotaLine line = liveLocked(stored, now);
      // The latest reset is taken, because the account stays blocked until its last rejected line
      // is free. The result is 0 when nothing is rejected or no reset time is known.
      if (line.Rejected) until = std::max(until, line.ResetsAt);
    }
  return until;
}

TimePoint QuotaBook::updatedAt(const std::string& account) const {
  std::lock_guard l(mu_);
  // An unknown account gives the epoch, which callers comparing ages see as very old.
  TimePoint at{};
  if (auto it = lines_.find(account); it != lines_.end())
    for (const auto& [_, line] : it->second) at = std::max(at, line.At);
  return at;
}

QuotaBook::Target QuotaBook::pickTarget(const std::string& current, const std::vector<std::string>& candidates) const {
  std::lock_guard l(mu_);
  const TimePoint now = now_ ? now_() : system_clock::now();
  struct cand {
    std::string id;
    int64_t pct;
    bool known;
  };
  std::vector<cand> list;
  for (const auto& id : candidates) {
    if (id.empty() || id == current) continue;
    Tightest t = tightestLocked(id, now);
    // Accounts with no reading pass this test and stay eligible.
    if (t.rejected || t.pct >= 100) continue;
    list.push_back({id, t.pct, t.known});
  }
  if (list.empty()) return {};
  // Known usage comes before unknown, then lower usage, then the id to keep the choice stable.
  // With one account at 40%, one at 10% and one unknown, the 10% account is picked.
  std::sort(list.begin(), list.end(), [](const cand& a, const cand& b) {
    if (a.known != b.known) return a.known;
    if (a.known && a.pct != b.pct) return a.pct < b.pct;
    return a.id < b.id;
  });
  // When just unknown accounts remain, one is still offered, with -1 as its percentage.
  return {list.front().id, list.front().known ? list.front().pct : -1, true};
}

std::map<std::string, WarnMark> QuotaBook::warnedSnapshot() const {
  std::lock_guard l(mu_);
  return warned_;
}

void QuotaBook::restoreWarned(const std::map<std::string, WarnMark>& marks) {
  std::lock_guard l(mu_);
  // Merges into the present marks: equal keys are overwritten and others stay.
  for (const auto& [k, v] : marks) warned_[k] = v;
}

}  // namespace zvt::window
