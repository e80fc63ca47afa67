/*
 * Holds the supervisor's decisions as functions of their arguments alone: no window, file or clock
 * is touched. One half turns a turn's counts and ending into an outcome together with the counters
 * to carry into the next call. The other half digs a JSON verdict out of free text and marks it ok
 * only if it could be read.
 */
#include "server/window/checklist/decide.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/strings.hpp"

namespace zvt::window {

// With maxRounds 10, 35 items allow 20 rounds, while 5 items still allow 10.
int64_t supRoundCap(const protocol::SupervisorSettings& s, int64_t total) {
  return std::max(s.maxRounds, std::min<int64_t>(total, 20));
}

// The order of the tests decides: a cancelled turn is never reported as completed, and a stall
// wins over the round cap. An emptied list (total 0 with hadItems) is not treated as a missing one
// and goes on to the stall count.
supDecision decideSupervisor(int64_t round, int64_t stall, int64_t lastDone, int64_t done, int64_t blocked,
                             int64_t total, const std::string& turnEnd, bool challenged,
                             const protocol::SupervisorSettings& s, bool hadItems, bool fileChanged) {
  if (total == 0 && !hadItems) return {kSupNoChecklist, round, 0, done};
  if (turnEnd == "cancelled") return {kSupCancelled, round, stall, done};
  // Nothing is left open. With 3 done and 2 blocked of 5, the first pass challenges the blocked
  // items and uses up a round; once challenged, the same counts go to the user.
  if (total > 0 && done + blocked >= total) {
    if (blocked == 0) return {kSupCompleted, round, 0, done};
    if (challenged) return {kSupNeedsUser, round, 0, done};
    return {kSupChallenge, round + 1, 0, done};
  }
  // A negative lastDone means there is no earlier count to compare with, so having items at all is
  // progress.
  bool progress = lastDone < 0 ? total > 0 : (done > lastDone || fileChanged);
  if (turnEnd == "error") progress = false;
  const int64_t newStall = progress ? 0 : stall + 1;
  if (newStall >= s.stallRounds) return {kSupStuck, round, newStall, done};
  if (round >= supRoundCap(s, total)) return {kSupMaxRounds, round, newStall, done};
  return {kSupContinue, round + 1, newStall, done};
}

// For 'ok {"why":"}"} bye' this returns '{"why":"}"}'. An object that is never closed gives an
// empty view. The result points into text and must not outlive it.
std::string_view firstJSONObject(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool inString = false, escaped = false;
  for (size_t i = start; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{')
      depth++;
    else if (c == '}' && --depth == 0)
      return text.substr(start, i - start + 1);
  }
  return {};
}

namespace {

// At most 600 code points come out: a longer text keeps 599 and gets the ellipsis.
std::string limited(std::string_view s) {
  std::string t(base::trim_space(s));
  std::string_view cut = base::truncate_runes(t, 600);
  if (cut.size() == t.size()) return t;
  return std::string(base::truncate_runes(t, 599)) + "…";
}

}  // namespace

supVerdict parseSupVerdict(std::string_view text) {
  supVerdict v;
  std::string_view obj = firstJSONObject(text);
  if (obj.empty()) return v;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(obj, ec);
  if (ec || !parsed.is_object()) return v;
  const auto& o = parsed.as_object();
  auto flag = [&](std::string_view k, bool def) {
    auto* p = o.if_contains(k);
    return p && p->is_bool() ? p->get_bool() : def;
  };
  auto text_of = [&](std::string_view k) {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? limited(p->get_string()) : std::string();
  };
  // Only done is required. A missing progress counts as true, so an incomplete answer does not add
  // to the stall count.
  auto* done = o.if_contains("done");
  if (!done || !done->is_bool()) return v;
  v.done = done->get_bool();
  v.needsUser = flag("needsUser", false);
  v.progress = flag("progress", true);
  v.why = text_of("why");
  v.next = text_of("next");
  v.ok = true;
  return v;
}

}  // namespace zvt::window
