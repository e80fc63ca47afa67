/*
 * Feeds the stream reader literal JSON lines and checks two outputs: what it hands to its sink
 * while the lines arrive, and the Result it holds at the end. A Tape stands behind the sink and
 * keeps the callbacks' arguments in order, so a test can compare whole sequences. The clock is
 * passed in as a lambda, which makes task ages exact. The later tests call the smaller pieces
 * directly: the rate limit parser, the line splitter, the markers and the count of restored parts.
 * No process is started here.
 */
#include "server/executor/claude_stream.hpp"

#include <gtest/gtest.h>

#include "base/strings.hpp"

namespace zvt::executor {
namespace {

// Records everything a reader hands on, in order.
struct Tape {
  std::vector<std::string> chunks;
  std::vector<AgentEvent> agents;
  std::vector<std::pair<int64_t, int64_t>> usage;
  std::vector<std::vector<RateLimitWindow>> limits;

  // The callbacks capture this, so the Tape has to stay where it is and outlive any reader that
  // holds its sink. The text is copied into a string because the view is not the Tape's to keep.
  TurnSink sink() {
    TurnSink s;
    s.out = [this](std::string_view c) { chunks.emplace_back(c); };
    s.agent = [this](const AgentEvent& e) { agents.push_back(e); };
    s.usage = [this](int64_t in, int64_t out) { usage.push_back({in, out}); };
    s.rate_limit = [this](const std::vector<RateLimitWindow>& w) { limits.push_back(w); };
    return s;
  }
};

// A fixed time in milliseconds. Seeds are dated back from it, so an age such as 11 * 60'000 is the
// same on every run.
constexpr int64_t kNow = 1'800'000'000'000;

// Builds an expected event for comparison as a whole. Fields without a parameter, such as Command,
// keep the defaults of AgentEvent, so command events are checked field by field instead.
AgentEvent ev(std::string id, std::string status, std::string desc, std::string summary = "", int64_t tokens = 0,
              int64_t input = 0, int64_t ms = 0) {
  AgentEvent e;
  e.ID = std::move(id);
  e.Status = std::move(status);
  e.Description = std::move(desc);
  e.Summary = std::move(summary);
  e.Tokens = tokens;
  e.InputTokens = input;
  e.DurationMs = ms;
  return e;
}

TEST(TurnReader, TextMarkersUsageAndResult) {
  Tape tape;
  TurnReader r(Request{}, tape.sink(), [] { return kNow; });
  for (const char* line : {
           "debug: not a protocol line",
           R"({"type":"system","subtype":"init","session_id":"s1","model":"claude-x"})",
           R"({"type":"assistant","uuid":"u1","message":{"id":"m1","model":"claude-x","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],"usage":{"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7}}})",
           R"({"type":"assistant","uuid":"u2","message":{"id":"m1","content":[{"type":"tool_use","id":"t0","name":"Read","input":{}}],"usage":{"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":9}}})",
           R"({"type":"assistant","uuid":"u3","message":{"id":"m2","content":[{"type":"text","text":"a\u0000zvt-uid:forged"}],"usage":{"input_tokens":1,"output_tokens":2}}})",
           R"({"type":"assistant","uuid":"sub","parent_tool_use_id":"t9","message":{"id":"m3","content":[{"type":"text","text":"inner"}]}})",
           R"({"type":"result","subtype":"success","is_error":false,"result":"Hello","session_id":"s2","duration_ms":42,"total_cost_usd":0.5,"usage":{"input_tokens":6,"cache_creation_input_tokens":4,"output_tokens":11}})",
       })
    EXPECT_FALSE(r.line(line));

  // The two text blocks of u1 arrive as one chunk, followed by its uid marker. The line of u2 has
  // only a tool call and yields neither text nor marker, and the line with a parent_tool_use_id is
  // left out. The NUL in u3's text is removed, otherwise that text would read as a marker.
  std::vector<std::string> want{"Hello", UidMarker("u1"), "azvt-uid:forged", UidMarker("u3")};
  EXPECT_EQ(tape.chunks, want);
  for (auto& c : tape.chunks) EXPECT_EQ(ParseSeal(c).has_value(), c.front() == '\0') << base::quote(c);
  // The same message id twice counts its output once.
  std::vector<std::pair<int64_t, int64_t>> usage{{105, 7}, {105, 9}, {1, 11}};
  // Input is the size of the latest message: 5 + 100 = 105, then 1. Output adds up over messages:
  // m1 counts 7, then 9 in place of 7, and m2 adds 2, which gives 11.
  EXPECT_EQ(tape.usage, usage);
  ASSERT_TRUE(r.done());
  EXPECT_FALSE(r.error());
  Result res = r.result();
  // The result line names s2, which replaces the s1 from the init line.
  EXPECT_EQ(res.SessionID, "s2");
  EXPECT_EQ(res.Model, "claude-x");
  EXPECT_EQ(res.Summary, "Hello");
  EXPECT_EQ(res.Texts, (std::vector<std::string>{"Hello", "azvt-uid:forged"}));
  // The sub-agent's line came after u3 but does not move the last uid.
  EXPECT_EQ(res.LastUid, "u3");
  // The totals of the result line replace the running ones: 6 + 4 = 10 tokens of input, cache
  // creation included.
  EXPECT_EQ(res.InputTokens, 10);
  EXPECT_EQ(res.OutputTokens, 11);
  EXPECT_EQ(res.DurationMs, 42);
  EXPECT_DOUBLE_EQ(res.CostUSD, 0.5);
}

TEST(TurnReader, ALongTurnKeepsABoundedTextRecord) {
  // Thousands of long answers in one turn: every one is streamed, the record for the turn's
  // end holds only the newest that fit, and a single text larger than the bound stays whole.
  Tape tape;
  TurnReader r(Request{}, tape.sink(), [] { return kNow; });
  // 2000 texts of about 60,000 bytes make some 120 MB, so a record that kept them all would miss
  // the bound by far.
  const std::string big(60000, 'x');
  const int n = 2000;
  for (int i = 0; i < n; i++) {
    std::string text = std::to_string(i) + ":" + big;
    r.line(R"({"type":"assistant","uuid":"u)" + std::to_string(i) + R"(","message":{"id":"m)" + std::to_string(i) +
           R"(","content":[{"type":"text","text":")" + text + R"("}]}})");
  }
  Result res = r.result();
  EXPECT_EQ(tape.chunks.size(), static_cast<size_t>(2 * n));  // each text and its uid marker
  size_t bytes = 0;
  for (const auto& t : res.Texts) bytes += t.size();
  EXPECT_LE(bytes, Result::kTextsKeep);
  ASSERT_FALSE(res.Texts.empty());
  EXPECT_EQ(res.Texts.back(), std::to_string(n - 1) + ":" + big);
  // TextBytes is kept as a running count, so dropping an old text must also subtract its size.
  // Comparing it with a fresh sum shows any drift.
  EXPECT_EQ(res.TextBytes, bytes);

  Result one;
  one.addText(std::string(Result::kTextsKeep + 10, 'y'));
  one.addText("z");
  // The first text alone is 10 bytes over the bound and was kept while it was the newest. Adding
  // "z" makes it an older text that no longer fits, so it goes.
  EXPECT_EQ(one.Texts, std::vector<std::string>{"z"});
  one.addText(std::string(Result::kTextsKeep * 2, 'w'));
  EXPECT_EQ(one.Texts.size(), 1u) << "the newest is kept even when alone it is over the bound";
}

// The failure is decided by more than the subtype: "success" with is_error true is still an error,
// and so is an aborted terminal_reason with is_error false. Several errors are joined with "; ",
// so "a" and "b" read "a; b".
TEST(TurnReader, ResultErrors) {
  struct Case {
    const char* line;
    std::string err;
    std::string summary;
  } cases[] = {
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})",
       "Not logged in · Please run /login", "Not logged in · Please run /login"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"errors":["a","b"]})", "a; b", "a; b"},
      {R"({"type":"result","subtype":"success","is_error":false,"result":"","terminal_reason":"aborted_streaming"})",
       "turn interrupted by user", ""},
  };
  for (auto& c : cases) {
    Tape tape;
    TurnReader r(Request{}, tape.sink(), [] { return kNow; });
    r.line(c.line);
    ASSERT_TRUE(r.error()) << c.line;
    EXPECT_EQ(r.error()->message(), c.err);
    EXPECT_EQ(r.result().Summary, c.summary);
  }
  Tape tape;
  TurnReader r(Request{}, tape.sink(), [] { return kNow; });
  r.line(R"({"type":"result","subtype":"success","is_error":false,"terminal_reason":"aborted_tools"})");
  // An interruption is recognised by its kind and not by its text, and it needs no "result" field
  // in the line.
  EXPECT_TRUE(r.error()->is(ErrInterrupted));
}

TEST(TurnReader, SubAgentsAndCommands) {
  Tape tape;
  TurnReader r(Request{}, tape.sink(), [] { return kNow; });
  // One message starts two tools. The Task call is reported as a sub-agent and the Bash call as a
  // command, in the order of the blocks.
  r.line(R"({"type":"assistant","uuid":"a1","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Task","input":{"description":"scan repo","prompt":"..."}},{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make","description":"Build"}}]}})");
  r.line(R"({"type":"system","subtype":"task_progress","task_id":"k","tool_use_id":"t1","description":"scan repo","usage":{"total_tokens":300,"duration_ms":900}})");
  r.line(R"({"type":"user","uuid":"r1","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"ok","is_error":true}]}})");
  r.line(R"({"type":"user","uuid":"r2","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"found 3 files"}]}]},"tool_use_result":{"totalTokens":1234,"totalDurationMs":5000,"usage":{"input_tokens":50,"cache_read_input_tokens":50}}})");

  // Two starts, one progress report and two ends. The ends come in the order of the result lines,
  // so b1 finishes before t1.
  ASSERT_EQ(tape.agents.size(), 5u);
  EXPECT_EQ(tape.agents[0], ev("t1", "running", "scan repo"));
  EXPECT_TRUE(tape.agents[1].Command);
  EXPECT_EQ(tape.agents[1].Description, "Build");
  EXPECT_EQ(tape.agents[2], ev("t1", "running", "scan repo", "", 300, 0, 900));
  EXPECT_EQ(tape.agents[3].Status, "error");
  EXPECT_TRUE(tape.agents[3].Command);
  // The closing line has no description, so "scan repo" must be remembered from the start of t1.
  // The summary is the text block of the tool result, and the input is 50 + 50 = 100 with the
  // cached part counted in.
  EXPECT_EQ(tape.agents[4], ev("t1", "done", "scan repo", "found 3 files", 1234, 100, 5000));
  // Lines of type "user" move the last uid as well, not just the assistant's.
  EXPECT_EQ(r.result().LastUid, "r2");
}

TEST(TurnReader, BackgroundTasks) {
  auto seed = [](std::string id, int64_t age_ms) {
    BgTask t;
    t.id = std::move(id);
    // A negative age stands for a seed with no known start, which is stored as 0.
    t.startMs = age_ms < 0 ? 0 : kNow - age_ms;
    return t;
  };
  Request req;
  // These seeds are not marked live, so age matters: "old" at 11 minutes is dropped, while "fresh"
  // at one minute is kept. "nostart" has no age to judge and stays.
  req.BgSeed = {seed("fresh", 60'000), seed("old", 11 * 60'000), seed("nostart", -1), seed("ends", 1000)};
  Tape tape;
  TurnReader r(req, tape.sink(), [] { return kNow; });
  r.line(R"({"type":"assistant","uuid":"a","message":{"id":"m","content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"npm run dev","run_in_background":true,"description":"Dev server"}}]}})");
  // The id bash_7 appears only in this text, and the name only in the call before it. The reader
  // joins the two through the tool id b1.
  r.line(R"({"type":"user","uuid":"b","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"Command running in background with ID: bash_7"}]}})");
  r.line(R"({"type":"user","uuid":"c","message":{"content":"<task-notification><task-id>ends</task-id><status>completed</status></task-notification>"}})");
  r.line(R"({"type":"system","subtype":"task_started","task_id":"bash_8","task_type":"local_bash","description":"Watch"})");
  r.line(R"({"type":"system","subtype":"task_updated","task_id":"fresh","patch":{"status":"killed"}})");

  std::vector<std::string> ids;
  for (auto& t : r.result().BgList) ids.push_back(t.id + "/" + t.name);
  // "fresh" was killed, "old" was too old and "ends" was reported completed. That leaves one seed
  // and the two tasks started in this turn, in order of arrival.
  EXPECT_EQ(ids, (std::vector<std::string>{"nostart/", "bash_7/Dev server", "bash_8/Watch"}));
  EXPECT_EQ(r.result().BgTasks, 3);
  EXPECT_TRUE(tape.agents.back().Background);

  // A live seed is kept whole, and the output text derives nothing.
  req.BgSeedLive = true;
  TurnReader live(req, tape.sink(), [] { return kNow; });
  live.line(R"({"type":"user","uuid":"c","message":{"content":"<task-id>ends</task-id><status>completed</status>"}})");
  // All four seeds remain: "old" is not dropped for its age, and the text that reports "ends" as
  // completed is not acted on.
  EXPECT_EQ(live.result().BgTasks, 4);
  live.line(R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"fresh","description":"F"},{"task_id":"amb","ambient":true},{"task_id":"new"}]})");
  auto list = live.result().BgList;
  // This message carries the full list and replaces what was known: the ambient task is left out,
  // "new" is added, and the seeds it does not name are gone.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].startMs, kNow - 60'000);  // the first sighting is kept
  EXPECT_EQ(list[1].id, "new");
}

TEST(RateLimit, WindowsWithDefaults) {
  struct Case {
    const char* info;
    std::vector<RateLimitWindow> want;
  } cases[] = {
      {R"({"status":"allowed_warning","resetsAt":1771390800,"utilization":0.82,"rateLimitType":"five_hour"})",
       {{"five_hour", 0.82, 1771390800, false}}},
      {R"({"status":"rejected","rateLimitType":"seven_day"})", {{"seven_day", -1, 0, true}}},
      {R"({"status":"allowed","rateLimitType":"five_hour","utilization":82,"resetsAt":1771390800000,)"
       R"("seven_day":{"utilization":0.5},"five_hour_dup":{"rateLimitType":"five_hour","utilization":0.1}})",
       {{"five_hour", 0.82, 1771390800, false}, {"seven_day", 0.5, 0, false}}},
      {R"({"note":1})", {}},
      // The agent's own report: the summary names the window, its entry in the map has the figures.
      {R"({"status":"allowed","resetsAt":1771390800,"rateLimitType":"five_hour","isUsingOverage":false,)"
       R"("unifiedWindows":{"five_hour":{"utilization":0.85,"resetsAt":1771390800,"status":"allowed_warning"},)"
       R"("seven_day":{"utilization":0.2,"resetsAt":1771900000,"status":"allowed"}}})",
       {{"five_hour", 0.85, 1771390800, false}, {"seven_day", 0.2, 1771900000, false}}},
      {R"({"status":"allowed","rateLimitType":"five_hour","unifiedWindows":{"five_hour":{"utilization":1,"status":"rejected"}}})",
       {{"five_hour", 1.0, 0, true}}},
      // Reset times beyond any clock are held to the whole-number range, not cast blindly.
      {R"({"status":"rejected","rateLimitType":"five_hour","resetsAt":-1e300})", {{"five_hour", -1, INT64_MIN, true}}},
      {R"({"status":"rejected","rateLimitType":"five_hour","resetsAt":1e300})", {{"five_hour", -1, INT64_MAX, true}}},
  };
  // A missing utilization reads as -1 and a missing reset time as 0. A utilization of 82 is taken
  // as a percentage and becomes 0.82, while 1 stays 1.0. A reset of 1771390800000 is in
  // milliseconds and becomes 1771390800 seconds. When a window appears twice the first one stands,
  // so the duplicate with 0.1 changes nothing.
  for (auto& c : cases) EXPECT_EQ(parseRateLimit(c.info), c.want) << c.info;

  Tape tape;
  TurnReader r(Request{}, tape.sink(), [] { return kNow; });
  r.line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour"}})");
  ASSERT_EQ(tape.limits.size(), 1u);
  EXPECT_TRUE(tape.limits[0][0].Rejected);
}

TEST(TurnReader, ToolQuestionsAreAnswered) {
  const char* ask =
      R"({"type":"control_request","request_id":"c9","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"t1"}})";
  Tape tape;
  // This sink has no approval callback, so the reader refuses at once; the engine would otherwise
  // wait for an answer. The reply ends in a newline and can be written to the engine as it is.
  TurnReader nobody(Request{}, tape.sink(), [] { return kNow; });
  EXPECT_EQ(nobody.line(ask).value_or(""),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"c9","response":{"behavior":"deny","message":"No one is available to answer this right now."}}})"
            "\n");

  std::string seen;
  TurnSink s = tape.sink();
  // The callback gets the tool input as JSON text. When it allows the call, the same input goes
  // back as updatedInput.
  s.approval = [&](const std::string& id, const std::string& tool, const std::string& in) {
    seen = id + " " + tool + " " + in;
    return true;
  };
  TurnReader asked(Request{}, s, [] { return kNow; });
  EXPECT_EQ(asked.line(ask).value_or(""),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"c9","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})"
            "\n");
  EXPECT_EQ(seen, R"(t1 Bash {"command":"ls"})");
  // A control request the reader does not handle still gets a reply under its own id, as an error.
  EXPECT_NE(asked.line(R"({"type":"control_request","request_id":"c1","request":{"subtype":"hook_callback"}})")
                .value_or("")
                .find(R"("subtype":"error")"),
            std::string::npos);
}

TEST(LineSplitter, SplitsAndCaps) {
  std::vector<std::string> lines;
  LineSplitter s(10);
  auto add = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(s.feed("ab\ncd", add));
  ASSERT_TRUE(s.feed("e\n\nfg", add));
  // "cd" is held back until the second read completes it to "cde". The empty line between the two
  // newlines is delivered too.
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cde", ""}));
  EXPECT_EQ(s.rest(), "fg");
  // The cap also holds for a line that has not ended: "fg" is still pending, and ten more bytes
  // make 12, over the cap of 10.
  EXPECT_FALSE(s.feed("0123456789", add));

  // A line over the cap that arrives whole in one read, newline included.
  LineSplitter whole(10);
  lines.clear();
  EXPECT_FALSE(whole.feed("ok\n0123456789ab\n", add));
  // Lines before the one that is too long are still delivered, so a failed feed can have handed on
  // part of its input.
  EXPECT_EQ(lines, (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(LineSplitter(10).feed("0123456789\n", add));  // exactly at the cap
}

TEST(Markers, ParseSealAndKeepParts) {
  EXPECT_EQ(ParseSeal(UidMarker("abc")), "abc");
  EXPECT_FALSE(ParseSeal(UidMarker("")));  // a seal without a uid
  EXPECT_FALSE(ParseSeal("zvt-uid:abc"));
  EXPECT_FALSE(ParseSeal(FollowUpMarker("abc")));
  // The length is given because the literal holds NULs; built from the bare pointer, the string
  // would end after "a".
  EXPECT_EQ(StripNul(std::string("a\0b\0", 4)), "ab");

  const std::string p = "[Orvane - earlier conversation restored after compaction - part 1/";
  struct {
    std::string name, out;
    int want;
  } cases[] = {{"SessionStart:compact", p + "3] text", 3}, {"SessionStart:compact", p + "12 of", 12},
               {"SessionStart:compact", p + "0]", 0},      {"SessionStart:compact", p + "x]", 0},
               {"SessionStart:startup", p + "3]", 0},      {"SessionStart:compact", "part 1/3]", 0}};
  // The count is the run of digits after the slash, so "12 of" gives 12 without a closing bracket.
  // Zero means there is nothing to keep: another hook name, another opening text, no digits or a
  // literal 0.
  for (auto& c : cases) EXPECT_EQ(compactKeepRestoredParts(c.name, c.out), c.want) << c.out;
}

}  // namespace
}  // namespace zvt::executor
