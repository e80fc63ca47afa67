/*
 * Turns raw usage numbers, quota records, account ids and email addresses into the short strings
 * the views show. Nothing is stored between calls, and worded results take their Chinese or
 * English form from L10n::pick at the moment of the call. Masking and dates go on to icutext,
 * which counts characters and writes localised dates. Missing or unusable input gives an empty
 * result or a fallback text, not an error.
 */
#include "app/core/insights/formatters.hpp"

#include <ctime>

#include <fmt/format.h>

#include "app/core/insights/icutext.hpp"
#include "app/core/l10n.hpp"

namespace orvane {

namespace {

const char* kBullets3 = "\u2022\u2022\u2022";
const char* kBullets2 = "\u2022\u2022";

// The first two characters and three bullets, or two bullets for a text of two or fewer.
std::string maskPart(const std::string& s) {
  // Counting stops at 3, which is enough to tell "abc" (ab•••) from "ab" (••); a text of two or
  // fewer would otherwise be shown whole.
  const auto p = icutext::graphemePrefix(s, 2, 3);
  if (p.count <= 2) return kBullets2;
  return s.substr(0, p.bytes) + kBullets3;
}

}  // namespace

std::string Mask::email(const std::string& s) {
  // Splits at the first "@" and keeps the rest as it is, so "abc@d@e" gives "ab•••@d@e".
  if (auto at = s.find('@'); at != std::string::npos) return maskPart(s.substr(0, at)) + s.substr(at);
  if (s.empty()) return {};
  return maskPart(s);
}

std::string Fmt::tokens(int64_t count) {
  // The unit is chosen before rounding, so 999999 reads "1000.0K tokens". Negative counts reach
  // the plain form below.
  if (count >= 1'000'000) return fmt::format("{:.1f}M tokens", static_cast<double>(count) / 1'000'000.0);
  if (count >= 1'000) return fmt::format("{:.1f}K tokens", static_cast<double>(count) / 1'000.0);
  return fmt::format("{} tokens", count);
}

std::optional<std::string> Fmt::ago(std::optional<int64_t> t, int64_t now) {
  if (!t || *t <= 0) return std::nullopt;
  // Held back from overflow: a time far in the past is just very many days.
  const int64_t age = now >= 0 && *t > 0 ? now - *t : 0;
  // A time ahead of `now` has a negative age and lands here too.
  if (age <= 59) return std::string(L10n::pick("刚刚", "just now"));
  if (age <= 3599) return fmt::format("{}{}", age / 60, L10n::pick(" 分钟前", " min ago"));
  if (age <= 86399) return fmt::format("{}{}", age / 3600, L10n::pick(" 小时前", " h ago"));
  return fmt::format("{}{}", age / 86400, L10n::pick(" 天前", " d ago"));
}

std::optional<std::string> Fmt::ago(std::optional<int64_t> t) {
  return ago(t, static_cast<int64_t>(std::time(nullptr)));
}

UsageLevel usageLevel(int64_t pct) {
  if (pct >= 90) return UsageLevel::red;
  if (pct >= 70) return UsageLevel::orange;
  return UsageLevel::normal;
}

std::string AccountQuotaText::kindName(const std::optional<std::string>& kind, const std::optional<std::string>& model) {
  const std::string k = kind.value_or("");
  if (k.empty()) return L10n::pick("额度", "Quota");
  if (k == "five_hour") return L10n::pick("5 小时额度", "5-hour quota");
  if (k == "seven_day") return L10n::pick("周额度", "Weekly quota");
  const std::string weekly = L10n::pick("周额度(", "Weekly quota (");
  // Without a model name this kind falls to the prefix rule below and reads "Weekly quota
  // (model)".
  if (k == "seven_day_model" && model && !model->empty()) return weekly + *model + ")";
  if (k.starts_with("seven_day_")) return weekly + k.substr(10) + ")";
  return std::string(L10n::pick("额度(", "Quota (")) + k + ")";
}

std::string AccountQuotaText::accountName(const std::string& id, const std::optional<std::string>& label,
                                          const std::optional<std::string>& listed) {
  if (label && !label->empty()) return *label;
  if (listed && !listed->empty()) return *listed;
  if (!id.empty() && id != "claude") return id.starts_with("claude-") ? "Claude-" + id.substr(7) : id;
  return L10n::pick("Claude 主账号", "Claude main account");
}

std::vector<QuotaLineData> AccountQuotaText::shownLines(const AccountQuotaData& a) {
  std::vector<QuotaLineData> out;
  if (a.lines)
    for (const auto& l : *a.lines)
      if (l.pct && *l.pct >= 0) out.push_back(l);
  return out;
}

std::string resetDate(double unixSeconds, bool chinese) {
  // Written as a negated range so that NaN, which fails both comparisons, is turned away as well.
  if (!(unixSeconds > -kMaxResetSeconds && unixSeconds < kMaxResetSeconds)) return {};
  return icutext::formatDate(unixSeconds, "MMMdHHmm", chinese ? "zh_CN" : "en_US");
}

std::string AccountQuotaText::resetText(const QuotaLineData& line) {
  // A time past the formatter's range is no reset time, like a missing one.
  if (line.resetsAt && *line.resetsAt > 0 && *line.resetsAt < kMaxResetSeconds)
    return resetDate(*line.resetsAt, L10n::isChinese());
  return line.resetText.value_or("");
}

}  // namespace orvane
