// The rewrite's answers and the engine's usage text. The first byte: even reads the rest as
// a rewrite run's final answer and, after the first NUL byte, what it streamed; odd reads it
// as a usage text (the byte's other bits set the clock and the zone of a reset written back).
// A rewrite's answer is trimmed and empty when cut off; a reply wrapped as the prompt asks
// comes back whole, and every part of its stream shows only a beginning of it. A usage line
// has a known kind, a model only where it belongs, a trimmed one-line reset text and a reset
// after now within its horizon (as the book and the usage record read it);
// a reset written in a fixed zone reads back as the same moment, and the book taking the same
// text twice keeps the same lines.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/strings.hpp"
#include "server/window/quota/book/quotabook.hpp"
#include "server/window/quota/usage.hpp"
#include "server/window/replyedit/rewrite.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

bool trimmedText(std::string_view s) { return s == base::trim_space(s); }

void rewriteAnswer(std::string_view input) {
  const size_t nul = input.find('\0');
  const std::string_view final = input.substr(0, nul);
  const std::string_view streamed = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto r = rewriteResult(final, streamed);
  if (!trimmedText(r.text)) fail("a rewrite's answer keeps white space at its ends");
  if (r.cutOff && !r.text.empty()) fail("a cut-off answer still gives a text");
  if (!trimmedText(rewritePartial(streamed))) fail("a partial answer keeps white space at its ends");
  if (unwrapFence(final).size() > final.size()) fail("unwrapping a fence made the text longer");

  const std::string prompt = rewritePrompt(final, streamed);
  if (prompt.find(final) == std::string::npos || prompt.find(streamed) == std::string::npos)
    fail("the prompt lost the reply or the request");
  if (base::valid_utf8(final) && base::valid_utf8(streamed) &&
      hasCJK(std::string(final) + std::string(streamed)) != (hasCJK(final) || hasCJK(streamed)))
    fail("the script of two texts joined differs from theirs");

  // A reply as the prompt asks for it.
  const std::string want(base::trim_space(final));
  if (want.find("<new_reply>") != std::string::npos || want.find("</new_reply>") != std::string::npos ||
      want.find("```") != std::string::npos)
    return;
  for (const std::string& run : {"<new_reply>\n" + want + "\n</new_reply>",
                                 "Sure.\n<new_reply>\n```markdown\n" + want + "\n```\n</new_reply>\n"}) {
    if (rewriteResult("", run).text != want || rewriteResult(run, "").text != want)
      fail("a well-formed answer does not come back whole");
    const size_t step = run.size() / 64 + 1;
    for (size_t n = 0; n <= run.size(); n += (run.size() - n <= 16 ? 1 : step)) {
      const std::string part = rewritePartial(std::string_view(run).substr(0, n));
      if (run.find("```") == std::string::npos && !want.starts_with(part))
        fail("a partial answer shows what the answer does not begin with");
    }
  }
}

void usageText(uint8_t sel, std::string_view text) {
  using namespace std::chrono;
  const system_clock::time_point now = date::sys_days{date::year_month_day{date::year{2026}, date::month{3}, date::day{1}}} + minutes(sel * 97u);
  const int64_t nowUnix = duration_cast<seconds>(now.time_since_epoch()).count();
  for (const auto& l : parseUsageLines(text)) {
    if (l.Kind != "five_hour" && l.Kind != "seven_day" && l.Kind != "seven_day_model") fail("an unknown usage line");
    if ((l.Kind == "seven_day_model") == l.Model.empty()) fail("a model named where none belongs, or none named");
    if (!trimmedText(l.Model) || !trimmedText(l.ResetText) || l.ResetText.find('\n') != std::string::npos)
      fail("a usage line's text is not one trimmed line");
    if (l.Pct < 0) fail("a usage line with a negative percent");
    const auto horizon = l.Kind == "five_hour" ? hours(6) : hours(24 * 8);
    if (auto at = parseResetText(l.ResetText, now, horizon);
        at && (*at <= nowUnix || *at - nowUnix > duration_cast<seconds>(horizon).count()))
      fail("a reset outside its horizon");
  }
  for (std::string_view key : {"session", "week (all models)"}) {
    auto [pct, reset] = usageLine(text, key);
    if (pct < 0 || !trimmedText(reset) || reset.find('\n') != std::string::npos)
      fail("a usage line's percent or reset is not one trimmed line");
  }
  auto [model, modelPct] = usageModelWeek(text);
  if (!trimmedText(model) || model.find_first_of("\n)") != std::string::npos || modelPct < 0)
    fail("the model's week is not one trimmed name");
  if (model.empty() && modelPct != 0) fail("a model's week with no model");

  QuotaBook book;
  book.setClock([now] { return now; });
  book.noteUsageText("a", text);
  const auto once = book.snapshot("a");
  for (const auto& l : once)
    if (l.ResetsAt != 0 && l.ResetsAt <= nowUnix) fail("a live line whose reset has passed");
  book.noteUsageText("a", text);
  if (book.snapshot("a") != once) fail("the same usage text taken twice changed the book");

  // A reset written in a zone without summer time reads back to the same minute.
  static const char* const kZones[] = {"UTC", "Asia/Tokyo", "Asia/Kolkata", "America/Argentina/Buenos_Aires"};
  uint32_t ahead = 1;
  for (unsigned char c : text.substr(0, 4)) ahead = ahead * 131 + c;
  ahead = ahead % (7 * 24 * 60) + 1;
  const auto at = floor<minutes>(now) + minutes(ahead);
  const date::zoned_time zt{kZones[(sel >> 1) % 4], at};
  const std::string written =
      date::format(ahead < 20 * 60 ? "%I:%M%p" : "%b %d at %I:%M %p", zt) + " (" + kZones[(sel >> 1) % 4] + ")";
  auto back = parseResetText(written, now, hours(24 * 8));
  if (!back || *back != duration_cast<seconds>(at.time_since_epoch()).count()) {
    fprintf(stderr, "%s\n", written.c_str());
    fail("a reset written in a zone does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0)
    rewriteAnswer(rest);
  else
    usageText(data[0], rest);
  return 0;
}
