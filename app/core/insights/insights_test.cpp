// The overview records, the shared formatters and what the AI pane shows, without a display.
#include <stdlib.h>

#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/core/insights/aipanemodel.hpp"
#include "app/core/insights/formatters.hpp"
#include "app/core/insights/overview.hpp"
#include "app/core/l10n.hpp"
#include "app/core/runprocess.hpp"
#include "base/process.hpp"

namespace orvane {
namespace {

// The smallest reply that decodes: these four members are required, and the cases below build on
// it.
const char* kBare = R"({"usage":{},"accounts":[],"providers":[],"sshHosts":[]})";

// The bare overview with `members` (",\"key\":value…") set over its own.
std::optional<OverviewData> decodeWith(const std::string& members) {
  // `members` starts with a comma, which substr(1) drops before the text is parsed as an object. A
  // member replaces the bare one of the same key whole: a new "usage" is not merged with the empty
  // one.
  auto o = boost::json::parse(kBare).as_object();
  if (!members.empty()) {
    const auto more = boost::json::parse("{" + members.substr(1) + "}");
    for (const auto& [k, v] : more.as_object()) o[k] = v;
  }
  // Written out again because decode takes text. Numbers therefore reach it as Boost.JSON writes
  // them, not as the case spells them.
  return OverviewData::decode(boost::json::serialize(o));
}

// Decodes the two ends of the range: a reply with nothing optional in it, and one with nearly
// every member set, some to extreme values.
TEST(Overview, BareAndFullDecode) {
  auto bare = OverviewData::decode(kBare);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, OverviewData{});
  // Members absent from the reply must stay unset rather than become false, zero or an empty list,
  // since the pane decides by their presence which sections to show.
  EXPECT_FALSE(bare->usage.engines || bare->usage.accounts || bare->accountsAt || bare->sshHostsAt ||
               bare->autoSwitch || bare->autoRestoreModel || bare->restoreTargets);

  // Unknown members sit at several depths here ("Name", "extra", "unknown", "windows") and must be
  // passed over. "Name" next to "name" also shows that a key differing only in case does not
  // overwrite the real one.
  auto full = OverviewData::decode(R"({
    "usage":{"engines":[{"name":"claude","label":"Claude Code","version":"2.1.3","account":"abc@x.io","plan":"max",
             "available":true,"note":"n","sessionPct":12.0,"sessionReset":"5pm","sessionLabel":"S","weekPct":-3,
             "weekReset":"Mon","weekLabel":"W","modelName":"opus","modelPct":150,"lifetimeTokens":9223372036854775807,
             "daily":[1,2],"Name":5}],
             "accounts":[{"id":"claude","label":"Main","current":true,"at":17,
               "lines":[{"kind":"five_hour","model":"m","pct":95,"resetsAt":1767225600.5,"resetText":"t","rejected":true}]}],
             "extra":{"deep":[1]}},
    "accounts":[{"id":"claude","kind":"claude","label":"","email":"e@x","loggedIn":true,"current":true,"orphan":false}],
    "accountsAt":-9223372036854775808,
    "providers":[{"id":"p1","label":"L","model":"m","keyHint":"sk-…42","company":"c","nameZh":"中","nameEn":"E",
                  "windows":1,"totalIn":2,"totalOut":3,"turns":4,"unknown":"x"}],
    "sshHosts":[{"id":"h","name":"n","host":"10.0.0.1","port":2222,"user":"u","auth":"password"}],
    "sshHostsAt":5,"autoSwitch":false,"autoRestoreModel":true,
    "restoreTargets":[{"platform":"claude","label":"Claude","mode":"session","target":"opus",
                       "models":[{"id":"opus","name":"Opus"},{"id":"x"}]}],
    "windows":[]})");
  ASSERT_TRUE(full);
  const auto& e = full->usage.engines->at(0);
  // Sent as 12.0: a number with a zero fraction is accepted for an integer field.
  EXPECT_EQ(e.sessionPct, 12);
  // Percentages outside 0 to 100 are kept as sent; only the bar drawn from them is clamped, later
  // on.
  EXPECT_EQ(e.weekPct, -3);
  EXPECT_EQ(e.modelPct, 150);
  // A value that a trip through double would change, as 2^63-1 is not exactly representable there.
  EXPECT_EQ(e.lifetimeTokens, INT64_MAX);
  EXPECT_EQ(e.available, true);
  const auto& line = full->usage.accounts->at(0).lines->at(0);
  EXPECT_EQ(line.resetsAt, 1767225600.5);
  EXPECT_EQ(line.rejected, true);
  EXPECT_EQ(full->accountsAt, INT64_MIN);
  EXPECT_EQ(full->accounts.at(0).orphan, false);
  EXPECT_EQ(full->sshHosts.at(0).port, 2222);
  EXPECT_EQ(full->providers.at(0).turns, 4);
  EXPECT_EQ(full->autoSwitch, false);  // present, not absent
  // Only a model's id is required; the second entry has no name, and that is no reason to refuse
  // the reply.
  EXPECT_EQ(full->restoreTargets->at(0).models->at(1).name, std::nullopt);
}

// There is no partial result: one wrong type or one missing required member, however deep, makes
// decode return nothing.
TEST(Overview, WholeReplyFailsOnAnyFault) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"usage":{},"accounts":[],"providers":[]})", false},  // sshHosts missing
      {R"({"usage":{},"accounts":null,"providers":[],"sshHosts":[]})", false},
      {R"({"usage":null,"accounts":[],"providers":[],"sshHosts":[]})", false},
      {R"({"Usage":{},"accounts":[],"providers":[],"sshHosts":[]})", false},  // keys are case-sensitive
      {R"([1])", false},
      {"unknown", false},
      {"", false},
      {R"({"usage":{},"accounts":{},"providers":[],"sshHosts":[]})", false},
      {R"({"usage":[],"accounts":[],"providers":[],"sshHosts":[]})", false},
  };
  // The text is printed on failure, as the table rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(OverviewData::decode(c.text).has_value(), c.ok) << c.text;

  // Members added to a sound overview.
  struct Member {
    // Starts with a comma, as decodeWith expects.
    std::string json;
    bool ok;
  } members[] = {
      {R"(,"autoSwitch":null,"autoRestoreModel":null,"restoreTargets":null,"accountsAt":null)", true},
      {R"(,"accountsAt":12.0)", true},
      {R"(,"accountsAt":1e3)", true},
      {R"(,"accountsAt":12.5)", false},
      {R"(,"accountsAt":9223372036854775808)", false},   // 2^63: one past the range
      {R"(,"accountsAt":9223372036854775808.0)", false},
      {R"(,"accountsAt":18446744073709551615)", false},
      {R"(,"accountsAt":-9223372036854775809)", false},  // would round to -2^63 as a double
      {R"(,"accountsAt":-9223372036854775808)", true},
      {R"(,"accountsAt":9007199254740991.0)", true},
      {R"(,"accountsAt":1e300)", false},
      {R"(,"accountsAt":"12")", false},
      {R"(,"autoSwitch":1)", false},
      {R"(,"autoSwitch":"true")", false},
      {R"(,"restoreTargets":{})", false},
      {R"(,"restoreTargets":[{"platform":"claude","mode":"session","models":[{"name":"no id"}]}])", false},
      {R"(,"restoreTargets":[{"platform":"claude","models":[{"id":"a","name":7}]}])", false},
      {R"(,"restoreTargets":[{"mode":"session"}])", false},
      {R"(,"usage":{"engines":[{"name":"claude","weekPct":50.5}]})", false},
      {R"(,"usage":{"engines":[{"name":"claude","sessionPct":"5"}]})", false},
      {R"(,"usage":{"engines":[{"label":"no name"}]})", false},
      {R"(,"usage":{"accounts":[{"id":"a","lines":[{"pct":1.5}]}]})", false},
      {R"(,"usage":{"accounts":[{"id":"a","lines":[{"pct":1,"resetsAt":"soon"}]}]})", false},
      {R"(,"usage":{"accounts":[{"id":"a","lines":[{"pct":1,"resetsAt":1767225600}]}]})", true},
      {R"(,"usage":{"accounts":[{"id":"a","lines":[{"pct":1},7]}]})", false},
      {R"(,"accounts":[{"id":"a","kind":"claude","label":"A","loggedIn":true,"current":true},)"
       R"({"id":"b","kind":"claude","label":"B","current":false}])", false},  // one account without loggedIn
      {R"(,"accounts":[{"id":"a","kind":"claude","label":"A","loggedIn":true,"current":true,"email":null}])", true},
      {R"(,"providers":[{"id":"p","windows":1.25}])", false},
      {R"(,"providers":[{"id":"p","label":"x","whatever":{"a":[]}}])", true},
      {R"(,"sshHosts":[{"id":"h","host":"x","port":"22"}])", false},
      {R"(,"sshHosts":[{"id":"h"}])", false},
  };
  // The rows fix the number rules: 12.0 and 1e3 pass as integers, 12.5 and values outside int64 do
  // not, and no string or number stands in for another type. A null optional member passes, while
  // resetsAt may be whole or fractional.
  for (const auto& m : members) EXPECT_EQ(decodeWith(m.json).has_value(), m.ok) << m.json;
}

// The pane compares models to see whether anything needs redrawing, so records must compare by
// value and notice small differences.
TEST(Overview, EqualityFollowsEveryField) {
  const std::string two =
      R"(,"accounts":[{"id":"a","kind":"claude","label":"A","loggedIn":true,"current":true},)"
      R"({"id":"b","kind":"claude","label":"B","loggedIn":false,"current":false}])";
  const std::string swapped =
      R"(,"accounts":[{"id":"b","kind":"claude","label":"B","loggedIn":false,"current":false},)"
      R"({"id":"a","kind":"claude","label":"A","loggedIn":true,"current":true}])";
  // Two separate decodes of one text, so equality cannot rest on shared storage.
  EXPECT_EQ(*decodeWith(two), *decodeWith(two));
  EXPECT_NE(*decodeWith(two), *decodeWith(swapped));  // order counts
  // An explicit null and an absent member are the same thing after decoding.
  EXPECT_EQ(*decodeWith(R"(,"autoSwitch":null)"), *decodeWith(""));
  // False is an answer and absent is none, so the two must differ; the same goes for an empty list
  // on the next line.
  EXPECT_NE(*decodeWith(R"(,"autoSwitch":false)"), *decodeWith(""));
  EXPECT_NE(*decodeWith(R"(,"restoreTargets":[])"), *decodeWith(""));
  // The spelling of a number leaves no trace in the record.
  EXPECT_EQ(*decodeWith(R"(,"accountsAt":12.0)"), *decodeWith(R"(,"accountsAt":12)"));
}

// Covers both sides of the two-character limit, with and without an "@". The emoji rows need ICU:
// by code points the first flag alone would already count as two characters, and the result would
// be one flag instead of two.
TEST(Formatters, MaskEmail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abcdef@example.com", "ab•••@example.com"},
      {"abc@x", "ab•••@x"},
      {"ab@x", "••@x"},
      {"a@x", "••@x"},
      {"@x@y", "••@x@y"},
      {"abc@d@e", "ab•••@d@e"},
      {"", ""},
      {"a", "••"},
      {"ab", "••"},
      {"abc", "ab•••"},
      {"用户名@例子.cn", "用户•••@例子.cn"},
      // Characters as the user sees them: a flag and a family are one each.
      {"🇨🇳🇩🇪x@y", "🇨🇳🇩🇪•••@y"},
      {"👨‍👩‍👧e\u0301@y", "••@y"},
      {"e\u0301e\u0301e\u0301", "e\u0301e\u0301•••"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask::email(c.in), c.want) << c.in;
}

TEST(Formatters, TokensAndAgo) {
  // Takes the values on both sides of each unit change. 999999 stays in thousands because the unit
  // is picked before rounding, and INT64_MIN shows that no sign change is tried on the way.
  struct T {
    int64_t n;
    const char* want;
  } tokens[] = {{999, "999 tokens"},        {1000, "1.0K tokens"},        {1500, "1.5K tokens"},
                {999999, "1000.0K tokens"}, {1000000, "1.0M tokens"},     {0, "0 tokens"},
                {-3, "-3 tokens"},          {INT64_MIN, "-9223372036854775808 tokens"}, {2500000000, "2500.0M tokens"}};
  for (const auto& t : tokens) EXPECT_EQ(Fmt::tokens(t.n), t.want) << t.n;

  // A fixed clock, so that the ages below fall exactly on the limits: 59 and 60 seconds, 3599 and
  // 3600, 86399 and 86400.
  const int64_t now = 1'800'000'000;
  struct A {
    std::optional<int64_t> t;
    std::optional<std::string> want;
  } ages[] = {{std::nullopt, std::nullopt}, {0, std::nullopt},          {-5, std::nullopt},
              {now - 59, "just now"},       {now - 60, "1 min ago"},     {now - 3599, "59 min ago"},
              {now - 3600, "1 h ago"},      {now - 86399, "23 h ago"},   {now - 86400, "1 d ago"},
              {now + 500, "just now"},      {1, "20833 d ago"}};
  // Ages are cut, not rounded: 3599 s is 59 min, and a time of 1 is 1799999999 / 86400 = 20833
  // days. A time 500 s ahead reads "just now". The -1 only serves the failure message.
  for (const auto& a : ages) EXPECT_EQ(Fmt::ago(a.t, now), a.want) << a.t.value_or(-1);
  // The overload that reads the clock itself. Seconds passing between the two readings do no harm,
  // as the answer holds for ages from 7200 up to 10799.
  EXPECT_EQ(Fmt::ago(static_cast<int64_t>(std::time(nullptr)) - 7200), "2 h ago");
}

// The expected words are English, so this test needs a process whose interface language is not
// Chinese.
TEST(Formatters, QuotaTexts) {
  using Opt = std::optional<std::string>;
  // The model counts only for "seven_day_model" and only when not empty; otherwise the text after
  // "seven_day_" is shown, here "model". Kinds are matched by case, so "Five_hour" is treated as
  // unknown and shown as it is.
  struct K {
    Opt kind, model;
    const char* want;
  } kinds[] = {{std::nullopt, std::nullopt, "Quota"},
               {"", "m", "Quota"},
               {"five_hour", std::nullopt, "5-hour quota"},
               {"seven_day", "x", "Weekly quota"},
               {"seven_day_model", "opus", "Weekly quota (opus)"},
               {"seven_day_model", "", "Weekly quota (model)"},
               {"seven_day_model", std::nullopt, "Weekly quota (model)"},
               {"seven_day_sonnet", "opus", "Weekly quota (sonnet)"},
               {"seven_day_", std::nullopt, "Weekly quota ()"},
               {"Five_hour", std::nullopt, "Quota (Five_hour)"},
               {"monthly", std::nullopt, "Quota (monthly)"}};
  for (const auto& k : kinds) EXPECT_EQ(AccountQuotaText::kindName(k.kind, k.model), k.want) << k.kind.value_or("-");

  // The order is the quota record's own label, then the listed one, then the id, and an empty
  // string counts as missing. Only an id starting with "claude-" is respelled; "codex-3" and
  // "Claude" come back unchanged.
  struct N {
    std::string id;
    Opt label, listed;
    const char* want;
  } names[] = {{"claude-2", "Mine", "Listed", "Mine"},  {"claude-2", "", "Listed", "Listed"},
               {"claude", std::nullopt, std::nullopt, "Claude main account"},
               {"", std::nullopt, "", "Claude main account"},
               {"claude-2", std::nullopt, "", "Claude-2"}, {"claude-", std::nullopt, std::nullopt, "Claude-"},
               {"codex-3", std::nullopt, std::nullopt, "codex-3"}, {"Claude", std::nullopt, std::nullopt, "Claude"}};
  for (const auto& n : names) EXPECT_EQ(AccountQuotaText::accountName(n.id, n.label, n.listed), n.want) << n.id;

  AccountQuotaData a;
  // Filled by position, with the percentage third, so a field added or moved in QuotaLineData
  // shifts these values.
  a.lines = std::vector<QuotaLineData>{{"a", {}, 5, {}, {}, {}}, {"b", {}, std::nullopt, {}, {}, {}},
                                       {"c", {}, -1, {}, {}, {}}, {"d", {}, 0, {}, {}, {}}};
  auto shown = AccountQuotaText::shownLines(a);
  // Zero is a real reading and stays; a missing or negative percentage drops the line. The order
  // of the rest is kept.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].kind, "a");
  EXPECT_EQ(shown[1].kind, "d");
  EXPECT_TRUE(AccountQuotaText::shownLines(AccountQuotaData{}).empty());

  // Both sides of each threshold, and values beyond 0 to 100, which are judged unclamped.
  for (auto [p, level] : std::vector<std::pair<int64_t, UsageLevel>>{{69, UsageLevel::normal},
                                                                     {70, UsageLevel::orange},
                                                                     {89, UsageLevel::orange},
                                                                     {90, UsageLevel::red},
                                                                     {150, UsageLevel::red},
                                                                     {-5, UsageLevel::normal},
                                                                     {INT64_MIN, UsageLevel::normal}})
    EXPECT_EQ(usageLevel(p), level) << p;
}

// Reset times in the machine's zone (TZ honoured at every call) and both languages.
TEST(Formatters, ResetText) {
  const char* old = ::getenv("TZ");
  // Copied before the first setenv, which may make the pointer from getenv invalid. After this
  // `old` is only tested for null.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  // 1767225600 is midnight UTC on 1 January 2026, so a zone's offset can be read straight off the
  // results below.
  EXPECT_EQ(resetDate(1767225600, false), "Jan 1, 00:00");
  EXPECT_EQ(resetDate(1767225600, true), "1月1日 00:00");
  // The fraction must not round the time up, and the pattern shows no seconds.
  EXPECT_EQ(resetDate(1767225600.9, false), "Jan 1, 00:00");
  ::setenv("TZ", "Asia/Shanghai", 1);
  // The same instant under a new TZ in the same process: formats are kept by zone offset, so this
  // call may not reuse the UTC one.
  EXPECT_EQ(resetDate(1767225600, false), "Jan 1, 08:00");
  ::setenv("TZ", "<-0330>3:30", 1);  // a POSIX rule ICU alone would not know
  // In a POSIX rule a positive offset lies west of Greenwich, so 3:30 means UTC-3:30, and midnight
  // becomes 20:30 of the day before.
  EXPECT_EQ(resetDate(1767225600, false), "Dec 31, 20:30");
  ::setenv("TZ", "America/New_York", 1);
  // The instant is 13:46 UTC. The offset is taken for that very date, four hours in summer; the
  // winter offset of five would give 08:46.
  EXPECT_EQ(resetDate(1783000000, false), "Jul 2, 09:46");  // summer time
  ::setenv("TZ", "UTC", 1);

  QuotaLineData l;
  EXPECT_EQ(AccountQuotaText::resetText(l), "");
  l.resetText = "in 2 h";
  EXPECT_EQ(AccountQuotaText::resetText(l), "in 2 h");
  // Zero and negative times count as no time, so the line's own text is used.
  l.resetsAt = 0;
  EXPECT_EQ(AccountQuotaText::resetText(l), "in 2 h");
  l.resetsAt = -1;
  EXPECT_EQ(AccountQuotaText::resetText(l), "in 2 h");
  // With a usable time the formatted date wins over the text that is still set.
  l.resetsAt = 1767225600;
  EXPECT_EQ(AccountQuotaText::resetText(l), "Jan 1, 00:00");
  // Past the calendar's range: no made-up date, and no overflow on the way to time_t.
  for (double far : {1e15, 9.3e18, 1e300, std::numeric_limits<double>::infinity()}) {
    // Checked through both functions because each tests the range itself: resetText falls back to
    // the line's text, while resetDate has nothing to fall back to and returns an empty string.
    l.resetsAt = far;
    EXPECT_EQ(AccountQuotaText::resetText(l), "in 2 h") << far;
    EXPECT_EQ(resetDate(far, false), "") << far;
    EXPECT_EQ(resetDate(-far, true), "") << far;
  }
  l.resetText.reset();
  // An unusable time and no text either, so nothing is left to show.
  l.resetsAt = 1e15;
  EXPECT_EQ(AccountQuotaText::resetText(l), "");
  // One below kMaxResetSeconds, which is itself excluded.
  l.resetsAt = 253402300799;  // the last second before the year 10000
  EXPECT_EQ(AccountQuotaText::resetText(l), "Dec 31, 23:59");
  // Puts the zone back for later tests. The checks above are EXPECTs, which do not leave the test,
  // so this runs even after one has failed.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
}

// The members must form a sound overview, as the decoded value is dereferenced without a test.
InsightsStore::State okOf(const std::string& members) { return InsightsStore::State::ok(*decodeWith(members)); }

// Builds one engine record step by step and follows which rows it yields, in which order and with
// which fallbacks.
TEST(AIPane, EngineRows) {
  EngineUsageData e;
  e.name = "claude";
  // A name alone gives no row; it serves as the section's header.
  EXPECT_TRUE(EngineSectionView::rowsOf(e, false).empty());
  e.version = "2.1";
  e.account = "abcdef@example.com";
  e.plan = "max";
  e.note = "no report";
  e.available = true;
  e.sessionPct = 95;
  e.sessionReset = "5pm";
  e.weekPct = 70;
  e.weekLabel = "";
  e.modelName = "opus";
  e.lifetimeTokens = 1500;
  auto rows = EngineSectionView::rowsOf(e, false);
  // Version, account, plan, session, week, model and total, in that order; the checks below go by
  // index.
  ASSERT_EQ(rows.size(), 7u);  // the note hides while a report is available
  EXPECT_EQ(rows[0].label, "Version");
  EXPECT_EQ(rows[0].value, "2.1");
  EXPECT_EQ(rows[1].value, "ab•••@example.com");
  // The second argument reveals the account that is masked by default.
  EXPECT_EQ(EngineSectionView::rowsOf(e, true)[1].value, "abcdef@example.com");
  EXPECT_EQ(rows[2].value, "MAX");
  EXPECT_EQ(rows[3].quota, QuotaRowView::make("Current session", 95, "5pm"));
  // The "Resets: " prefix is added by make, so callers pass the bare text.
  EXPECT_EQ(rows[3].quota.resetLine, "Resets: 5pm");
  EXPECT_EQ(rows[3].quota.level, UsageLevel::red);
  EXPECT_EQ(rows[4].quota.title, "");  // an empty label stays empty
  EXPECT_EQ(rows[4].quota.level, UsageLevel::orange);
  EXPECT_EQ(rows[4].quota.resetLine, std::nullopt);
  EXPECT_EQ(rows[5].quota.title, "This week (opus only)");
  // The model's name is enough for a row, which then reads 0.
  EXPECT_EQ(rows[5].quota.pct, 0);  // a model without its own percentage
  EXPECT_EQ(rows[6].label, "Total usage");
  EXPECT_EQ(rows[6].value, "1.5K tokens");
  // Engine quotas carry no sign of having been refused, so even the 95% row has no badge.
  for (const auto& r : rows) EXPECT_EQ(r.quota.usedUpBadge, std::nullopt);

  // With `available` unset the note comes back, while the week row and a total of 0 go: 7 + 1 - 2
  // = 6 rows.
  e.available.reset();
  e.lifetimeTokens = 0;
  e.weekPct.reset();
  e.sessionLabel = "Five hours";
  rows = EngineSectionView::rowsOf(e, false);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[3].kind, EngineRowView::Kind::note);
  EXPECT_EQ(rows[3].value, "no report");
  // The engine's own label replaces the default title "Current session".
  EXPECT_EQ(rows[4].quota.title, "Five hours");
}

// The fraction is held within 0 to 1 for drawing, while the text and the level follow the raw
// percentage: 150 fills the bar and still reads "150%".
TEST(AIPane, QuotaRowClampsTheBarOnly) {
  struct Case {
    int64_t pct;
    double fraction;
    UsageLevel level;
    const char* text;
  } cases[] = {{69, 0.69, UsageLevel::normal, "69%"}, {70, 0.70, UsageLevel::orange, "70%"},
               {95, 0.95, UsageLevel::red, "95%"},    {150, 1.0, UsageLevel::red, "150%"},
               {-5, 0.0, UsageLevel::normal, "-5%"}};
  for (const auto& c : cases) {
    // The last argument asks for the badge; one row is picked for it here so that both outcomes
    // are seen.
    auto q = QuotaRowView::make("t", c.pct, std::nullopt, c.pct == 150);
    EXPECT_DOUBLE_EQ(q.fraction, c.fraction) << c.pct;
    EXPECT_EQ(q.level, c.level) << c.pct;
    EXPECT_EQ(q.pctText, c.text);
    EXPECT_EQ(q.usedUpBadge.has_value(), c.pct == 150);
  }
  // An empty reset text gives no line, rather than a bare "Resets: ".
  EXPECT_EQ(QuotaRowView::make("t", 1, "").resetLine, std::nullopt);
  // The badge follows the flag and not the percentage: here it shows at 1%.
  EXPECT_EQ(QuotaRowView::make("t", 1, "x", true).usedUpBadge, "Used up");
}

// Covers the list offered for a restore target, then the row around it, which has a picker only in
// one mode.
TEST(AIPane, RestoreChoicesAndRows) {
  RestoreTargetData t;
  t.platform = "claude";
  // The entry with the empty id stands for no chosen model and comes first, even when the target
  // has no models.
  EXPECT_EQ(ModelRestoreSection::choices(t), (std::vector<RestoreChoice>{{"", "The original model"}}));
  t.models = std::vector<RestoreModelData>{{"opus", "Opus"}, {"haiku", ""}, {"sonnet", std::nullopt}};
  t.target = "opus";
  // A model with an empty or missing name is shown by its id.
  auto c = ModelRestoreSection::choices(t);
  EXPECT_EQ(c, (std::vector<RestoreChoice>{{"", "The original model"}, {"opus", "Opus"}, {"haiku", "haiku"},
                                           {"sonnet", "sonnet"}}));
  // A target no longer among the models is added at the end, so the current selection still has an
  // entry: 1 + 3 + 1 = 5.
  t.target = "gone-model";
  c = ModelRestoreSection::choices(t);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c.back(), (RestoreChoice{"gone-model", "gone-model"}));
  // An empty target is already the first entry, so nothing is added.
  t.target = "";
  EXPECT_EQ(ModelRestoreSection::choices(t).size(), 4u);

  // Only the exact mode "session" gives a picker; the empty label makes the title fall back to the
  // platform.
  t.mode = "session";
  t.label = "";
  auto row = ModelRestoreSection::row(t);
  EXPECT_TRUE(row.picker);
  EXPECT_EQ(row.title, "claude: switch back to");
  EXPECT_EQ(row.subtitle,
            "With a model picked, a handed-off window switches to it and its model setting changes too. Only "
            "claude's own models are listed.");
  EXPECT_EQ(row.selected, "");
  // The match is by case, so "Session" is refused like any other mode. Without a picker there are
  // no choices either.
  for (const char* mode : {"perRequest", "Session", ""}) {
    t.mode = mode;
    t.label = "Codex";
    row = ModelRestoreSection::row(t);
    EXPECT_FALSE(row.picker) << mode;
    EXPECT_TRUE(row.choices.empty());
    EXPECT_EQ(row.title, "Codex: no switching back needed");
  }
  t.mode.reset();
  EXPECT_FALSE(ModelRestoreSection::row(t).picker);
}

TEST(AIPane, SectionsFollowTheOverview) {
  using K = InsightsStore::Kind;
  // Without an overview the pane shows one state line, with a spinner only where waiting will
  // help.
  struct StateCase {
    K kind;
    bool spinner;
    const char* text;
  } states[] = {
      {K::loading, true, "Loading…"},
      {K::starting, true, "The service is starting…"},
      {K::offline, false, "The service isn't running. Start it in Overview."},
      {K::unsupported, false,
       "The running service is too old to show this. Choose “Let Orvane Manage It…” in Overview and it will appear "
       "here."},
  };
  for (const auto& s : states) {
    auto m = AIPaneModel::make(InsightsStore::State::of(s.kind), false);
    // An ASSERT, because the state is dereferenced next.
    ASSERT_TRUE(m.state);
    EXPECT_EQ(m.state->spinner, s.spinner);
    EXPECT_EQ(m.state->text, s.text);
    // A state line and the sections exclude each other.
    EXPECT_TRUE(m.engines.empty() && !m.modelRestore && !m.accountQuota && !m.autoSwitch);
  }

  // Written without the leading comma, which is put in front where the parts are joined.
  const std::string oneQuota = R"("usage":{"engines":[{"name":"claude","version":"v"},{"name":"codex","label":""}],)"
                               R"("accounts":[{"id":"claude","current":true}]})";
  // Both switch members are given on purpose: autoSwitch still needs a second quota account, and
  // restoreTargets needs autoRestoreModel.
  auto one = AIPaneModel::make(okOf("," + oneQuota + R"(,"autoSwitch":true,"restoreTargets":[])"), false);
  EXPECT_FALSE(one.state);
  ASSERT_EQ(one.engines.size(), 2u);
  EXPECT_EQ(one.engines[0].header, "claude");
  EXPECT_EQ(one.engines[1].header, "");  // an empty label stays
  EXPECT_FALSE(one.modelRestore);        // no autoRestoreModel: no section, targets or not
  EXPECT_FALSE(one.accountQuota);
  EXPECT_FALSE(one.autoSwitch);  // one quota account: neither section

  // Two accounts with different gaps: the first has a full line and one without a percentage, the
  // second has no lines and takes its name from the account list.
  const std::string twoQuota =
      R"(,"usage":{"accounts":[{"id":"claude","current":true,"lines":[{"kind":"five_hour","pct":95,"resetsAt":1767225600,"rejected":true},{"kind":"seven_day"}]},)"
      R"({"id":"claude-2"}]},"accounts":[{"id":"claude-2","kind":"claude","label":"Two","loggedIn":true,"current":false}])";
  ::setenv("TZ", "UTC", 1);
  auto two = AIPaneModel::make(okOf(twoQuota + R"(,"autoRestoreModel":false)"), false);
  ASSERT_TRUE(two.accountQuota);
  EXPECT_FALSE(two.autoSwitch);  // no autoSwitch in the overview
  ASSERT_TRUE(two.modelRestore);
  // autoRestoreModel alone opens the section, even when it is false; without restoreTargets only
  // the toggle is left.
  EXPECT_TRUE(two.modelRestore->targets.empty());
  EXPECT_EQ(two.modelRestore->toggle.title, "Switch back after a safeguard hand-off");
  EXPECT_FALSE(two.modelRestore->toggle.on);
  const auto& q = *two.accountQuota;
  EXPECT_EQ(q.header, "Quota by account");
  EXPECT_EQ(q.footer, "Accounts not in use are checked every 15 minutes.");
  ASSERT_EQ(q.blocks.size(), 2u);
  // Neither record gives this account a label, so the name comes from its id.
  EXPECT_EQ(q.blocks[0].name, "Claude main account");
  EXPECT_EQ(q.blocks[0].currentBadge, "Current");
  // The weekly line has no percentage and is left out.
  ASSERT_EQ(q.blocks[0].lines.size(), 1u);
  EXPECT_EQ(q.blocks[0].lines[0].title, "5-hour quota");
  EXPECT_EQ(q.blocks[0].lines[0].resetLine, "Resets: Jan 1, 00:00");
  // Comes from "rejected", as 95% alone would not give it.
  EXPECT_EQ(q.blocks[0].lines[0].usedUpBadge, "Used up");
  EXPECT_EQ(q.blocks[0].noData, std::nullopt);
  EXPECT_EQ(q.blocks[1].name, "Two");  // the label from the account list
  EXPECT_EQ(q.blocks[1].currentBadge, std::nullopt);
  // Said only for an account with no line to show; the first one has a line and so no such text.
  EXPECT_EQ(q.blocks[1].noData, "No data yet");

  // The section depends on autoSwitch being present and its toggle on the value, so false still
  // gives a section.
  auto withSwitch = AIPaneModel::make(okOf(twoQuota + R"(,"autoSwitch":false)"), false);
  ASSERT_TRUE(withSwitch.autoSwitch);
  EXPECT_EQ(withSwitch.autoSwitch->toggle.title, "Switch accounts automatically");
  EXPECT_FALSE(withSwitch.autoSwitch->toggle.on);

  // An unchanged overview gives an equal model: nothing to redraw.
  EXPECT_EQ(AIPaneModel::make(okOf(twoQuota), false), AIPaneModel::make(okOf(twoQuota), false));
  // This overview holds no email or address to unmask, yet the models must differ: the reveal
  // choice itself is part of the model.
  EXPECT_NE(AIPaneModel::make(okOf(twoQuota), false), AIPaneModel::make(okOf(twoQuota), true));
}

// The icon shows the present state and the help text names what a press will do, so the two read
// as opposites.
TEST(AIPane, Toolbar) {
  auto hidden = InsightsToolbar::make(false), shown = InsightsToolbar::make(true);
  EXPECT_EQ(hidden.revealIcon, "view-conceal-symbolic");
  EXPECT_EQ(hidden.revealHelp, "Show full emails and addresses");
  EXPECT_EQ(shown.revealIcon, "view-reveal-symbolic");
  EXPECT_EQ(shown.revealHelp, "Hide emails and addresses");
  EXPECT_EQ(shown.refreshIcon, "view-refresh-symbolic");
  EXPECT_EQ(shown.refreshHelp, "Refresh");
}

// The Chinese forms, in a copy of this program started in Chinese (the language is fixed per
// process).
TEST(AIPane, ChineseTexts) {
  if (!L10n::isChinese()) {
    // Starts from the current environment and changes two entries: the language for the texts, and
    // the zone for the reset time checked below.
    auto self = zvt::base::Environ::current();
    self.set("LANGUAGE", "zh_CN");
    self.set("TZ", "UTC");
    // The child runs this one test and, being Chinese, skips this branch. Without the filter it
    // would also run the tests that expect English.
    auto r = runProcess("/proc/self/exe", {"--gtest_filter=AIPane.ChineseTexts"}, self, 60);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->out << r->err;
    // The status is not enough: googletest also exits with 0 when the filter matches no test.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    // The parent stops here; what follows is checked only in a Chinese process.
    return;
  }
  EXPECT_EQ(AccountQuotaText::kindName("seven_day_model", "opus"), "周额度(opus)");
  EXPECT_EQ(AccountQuotaText::accountName("claude", std::nullopt, std::nullopt), "Claude 主账号");
  EXPECT_EQ(QuotaRowView::make("t", 95, "x", true).resetLine, "重置:x");
  EXPECT_EQ(QuotaRowView::make("t", 95, "x", true).usedUpBadge, "已用完");
  QuotaLineData l;
  l.resetsAt = 1767225600;
  // Midnight because the parent set TZ to UTC for the child.
  EXPECT_EQ(AccountQuotaText::resetText(l), "1月1日 00:00");
  EXPECT_EQ(Fmt::ago(1000 - 120, 1000), "2 分钟前");
  EngineUsageData e;
  e.name = "claude";
  e.modelName = "opus";
  e.weekPct = 1;
  // Only the week's percentage and a model name are set, so the week is row 0 and the model row 1.
  auto rows = EngineSectionView::rowsOf(e, false);
  EXPECT_EQ(rows[0].quota.title, "本周(所有模型)");
  EXPECT_EQ(rows[1].quota.title, "本周(仅 opus)");
  RestoreTargetData t;
  t.platform = "codex";
  t.label = "Codex";
  // No mode is set, so the row takes the form without a picker.
  EXPECT_EQ(ModelRestoreSection::row(t).title, "Codex:不需要切回");
  EXPECT_EQ(ModelRestoreSection::choices(t)[0].name, "原来的模型");
  // The state section is made directly here, without a whole pane model around it.
  EXPECT_EQ(InsightsStateSection::make(InsightsStore::State::of(InsightsStore::Kind::offline))->text,
            "服务没在运行。在「概览」里启动服务后就能看到。");
  EXPECT_EQ(InsightsToolbar::make(false).revealHelp, "显示完整的邮箱和地址");
  EXPECT_EQ(AutoSwitchSection::make(true).toggle.title, "自动换账号");
}

}  // namespace
}  // namespace orvane
