/*
 * Pins the exact wording that a group lead agent gets back, so a reworded message or schema fails
 * here before an agent sees it. The checks follow an argument's path: the tool table supplies a
 * schema, lgDecode reads the agent's JSON against it, and lgToken and lgPerm normalise single
 * values. The later tests cover the rendering side, where window state, group messages and
 * conversation events become short plain texts through the clip, clock and duration helpers. Tests
 * that print clock times use the fixture, because those texts depend on the process time zone.
 */
#include "server/window/lead/group_args.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "server/window/lead/group_tools.hpp"

namespace zvt::window {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

struct GroupLeadText : ::testing::Test {
  // Clock texts are in local time, so the zone is forced to UTC, replacing any value already set.
  // tzset makes the C library take up the new value before a time is formatted.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST(GroupLeadTexts, SchemasAreCompactJSONInTheirOrderAndDescriptionsSayEnough) {
  const auto& texts = lgToolTexts();
  std::vector<std::string> names;
  for (const auto& t : texts) {
    names.emplace_back(t.name);
    // With an error code the parser reports a bad schema instead of throwing, and the assertion
    // stops before a failed value is used as an object.
    json::error_code ec;
    auto v = json::parse(t.schema, ec);
    ASSERT_FALSE(ec) << t.name;
    // Written back compact in the same key order, the text is the same bytes.
    EXPECT_EQ(json::serialize(v), t.schema) << t.name;
    const auto& o = v.as_object();
    // Boost.JSON objects iterate in insertion order, so this list is the order in which the keys
    // stand in the schema text.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    std::vector<std::string> want = {"type", "properties", "additionalProperties"};
    // "required" is optional, but when present it belongs at index 2, between "properties" and
    // "additionalProperties".
    if (o.contains("required")) want.insert(want.begin() + 2, "required");
    EXPECT_EQ(keys, want) << t.name;
    EXPECT_EQ(o.at("additionalProperties"), false);
    for (const auto& p : o.at("properties").as_object()) {
      std::vector<std::string> pk;
      for (const auto& kv : p.value().as_object()) pk.emplace_back(kv.key());
      EXPECT_EQ(pk.front(), "type") << t.name << "." << p.key();
      if (p.value().as_object().contains("description")) {
        EXPECT_EQ(pk.back(), "description") << t.name << "." << p.key();
      }
    }
  }
  // Both the names and their order are fixed, so adding, renaming or moving a tool means changing
  // this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"group_info", "group_history", "member_create", "member_update", "member_assign",
                                             "group_post", "member_peek", "member_stop", "group_update"}));
  // These fragments are matched as raw text, which also fixes key order and spacing inside a
  // property. The trailing comma in the first two shows that another key follows the bounds.
  EXPECT_NE(lgToolTextOf("member_assign")->schema.find(R"("to":{"type":"array","items":{"type":"string"},"minItems":1,)"),
            std::string_view::npos);
  EXPECT_NE(lgToolTextOf("group_history")->schema.find(R"("limit":{"type":"integer","minimum":1,"maximum":200,)"),
            std::string_view::npos);
  EXPECT_NE(lgToolTextOf("member_update")->schema.find(R"("name":{"type":"string"},"role":{"type":"string"})"),
            std::string_view::npos);
  // The three long descriptions, by their length in characters.
  EXPECT_EQ(base::rune_count(lgToolTextOf("member_create")->desc), 1239u);
  // Lengths count characters, not bytes, so even a small wording change to a description must
  // update its number here.
  EXPECT_EQ(base::rune_count(lgToolTextOf("member_update")->desc), 511u);
  EXPECT_EQ(base::rune_count(lgToolTextOf("member_assign")->desc), 936u);
  EXPECT_TRUE(lgToolTextOf("member_create")->desc.ends_with("A new member is idle: give it work with member_assign."));
  EXPECT_TRUE(lgToolTextOf("member_update")->desc.ends_with("Who the lead is and a member's folder can't be changed here."));
  EXPECT_TRUE(lgToolTextOf("member_assign")->desc.ends_with("Returns who started and who is queued."));
}

// Gives the refusal text, or "" when the arguments are accepted. The tool must be in the table,
// since the lookup result is dereferenced directly.
std::string decodeErr(std::string_view tool, std::string_view args) {
  auto r = lgDecode(tool, lgToolTextOf(tool)->schema, args);
  return r ? "" : r.error().message();
}

TEST(GroupLeadDecode, RefusalsNameTheFault) {
  const std::string mismatch = "the arguments must be a JSON object matching the tool's schema (";
  // A forbidden change such as "dir" or "lead" on member_update gets its own explanation rather
  // than the unknown-parameter text. Key matching ignores case, and the message uses the schema's
  // spelling: "TEXT" is reported as "text". 99999999999999999999 is beyond int64 and is refused
  // with its digits quoted, not wrapped or clamped. A wrong "to" is worded as a schema mismatch,
  // unlike the scalar kinds.
  struct Case {
    std::string_view tool, args;
    std::string want;
    bool prefix;  // the reader's own words follow
  } cases[] = {
      {"member_update", R"({"member":"A","dir":"x"})", "member_update: a member's folder can't be changed after it is created", false},
      {"member_update", R"({"member":"A","lead":true})",
       "member_update: who the lead is can't be changed with this tool — only the user can, in the App", false},
      {"member_update", R"({"member":"A","zz":1})",
       R"(member_update: unknown parameter "zz" — the parameters are: color, effort, engine, member, model, name, permMode, role)", false},
      {"group_info", R"({"a":1})", R"(group_info: unknown parameter "a" — this tool takes no parameters)", false},
      {"group_history", R"({"limit":"5"})", R"(group_history: parameter "limit" must be a whole number, not string)", false},
      {"group_history", R"({"limit":1.5})", R"(group_history: parameter "limit" must be a whole number, not number 1.5)", false},
      {"group_history", R"({"limit":99999999999999999999})",
       R"(group_history: parameter "limit" must be a whole number, not number 99999999999999999999)", false},
      {"group_post", R"({"text":true})", R"(group_post: parameter "text" must be a string, not bool)", false},
      {"group_post", R"({"TEXT":{}})", R"(group_post: parameter "text" must be a string, not object)", false},
      // The first fault in key order wins.
      {"group_post", R"({"x":1,"text":5})", R"(group_post: unknown parameter "x" — the parameters are: text)", false},
      {"group_info", "[1]", "group_info: " + mismatch, true},
      {"group_info", "7", "group_info: " + mismatch, true},
      {"group_post", R"({"text":"a)", "group_post: " + mismatch, true},
      {"group_post", R"({"text":"\x"})", "group_post: " + mismatch, true},
      {"member_assign", R"({"to":5,"text":"t"})",
       R"(member_assign: the arguments must be a JSON object matching the tool's schema ("to" must be a list of member names or ids))", false},
      {"member_assign", R"({"to":["A",2],"text":"t"})",
       R"(member_assign: the arguments must be a JSON object matching the tool's schema ("to" must be a list of member names or ids))", false},
  };
  for (const auto& c : cases) {
    std::string got = decodeErr(c.tool, c.args);
    // Malformed JSON and non-object input end with the reader's own explanation, so those rows
    // compare the start of the message and the rest compare it whole.
    if (c.prefix) EXPECT_TRUE(got.starts_with(c.want)) << c.args << " → " << got;
    else EXPECT_EQ(got, c.want) << c.args;
  }
  // Nesting and size are bounded before anything is read into the record.
  std::string deep(5000, '[');
  // Requires a refusal for 5000 nested arrays without fixing its words.
  EXPECT_NE(decodeErr("group_post", R"({"text":)" + deep), "");
  // 2 << 20 is 2097152 characters, twice the 1048576-byte limit that the message names.
  std::string big = R"({"text":")" + std::string(2 << 20, 'x') + R"("})";
  EXPECT_NE(decodeErr("group_post", big).find("over 1048576 bytes"), std::string::npos);
}

TEST(GroupLeadDecode, AcceptedFormsFillTheRecord) {
  // Empty text, white space and a JSON null all count as a call without arguments.
  for (std::string_view none : {"", "  \n\t", "null", " null "}) {
    auto r = lgDecode("group_info", lgToolTextOf("group_info")->schema, none);
    EXPECT_TRUE(r) << "[" << none << "]";
  }
  // One call shows three leniencies: a bare string for "to" becomes a one-item list, "Text" fills
  // the text field, and whatever follows the closing brace is ignored.
  auto one = lgDecode("member_assign", lgToolTextOf("member_assign")->schema, R"({"to":"B","Text":"go"} trailing junk)");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->to, (std::vector<std::string>{"B"}));
  EXPECT_EQ(one->text, "go");
  // A repeated key is not an error; the last value wins. Unicode escapes, including the surrogate
  // pair for the emoji, arrive as UTF-8.
  auto many = lgDecode("member_assign", lgToolTextOf("member_assign")->schema,
                       R"({"to":["A","\u00e9\ud83d\ude00"],"text":"x","text":"last"})");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->to, (std::vector<std::string>{"A", "é😀"}));
  EXPECT_EQ(many->text, "last");
  // The lowest int64 must survive without overflow. A null leaves its field unset, as if the key
  // were absent, while "" is kept as a real value, so a caller can tell "leave alone" from "make
  // empty".
  auto nums = lgDecode("group_update", lgToolTextOf("group_update")->schema,
                       R"({"maxBusy":-9223372036854775808,"chainLimit":null,"notice":""})");
  ASSERT_TRUE(nums);
  EXPECT_EQ(nums->maxBusy, INT64_MIN);
  EXPECT_FALSE(nums->chainLimit);
  EXPECT_EQ(nums->notice, "");
  EXPECT_EQ(lgParamNames(lgToolTextOf("member_create")->schema),
            (std::vector<std::string>{"color", "dir", "effort", "engine", "model", "name", "permMode", "role"}));
}

// These phrases complete the "must be" part of a refusal; the kind actually received is named
// differently there, as in "not string" or "not bool".
TEST(GroupLeadDecode, KindNames) {
  EXPECT_EQ(lgKindName(lgKind::Bool), "true or false");
  EXPECT_EQ(lgKindName(lgKind::Int), "a whole number");
  EXPECT_EQ(lgKindName(lgKind::List), "a list");
  EXPECT_EQ(lgKindName(lgKind::String), "a string");
  EXPECT_EQ(lgKindName(lgKind::None), "something else");
}

TEST(GroupLeadDecode, ModelEffortAndPermission) {
  using O = std::optional<std::string>;
  // An empty err means success is expected. "default" in any letter case gives "" when a reset is
  // allowed and no value when it isn't, so the two outcomes must stay distinct. The limit is 100
  // characters: 100 pass, 101 are refused. Outer white space is trimmed, but white space inside
  // the value is refused, and a tab is shown escaped in the message.
  struct Case {
    O in;
    bool reset;
    O want;
    std::string err;
  } tokens[] = {
      {std::nullopt, true, std::nullopt, ""},
      {"   ", true, std::nullopt, ""},
      {"DeFault", true, "", ""},
      {" default ", false, std::nullopt, ""},
      {"  opus ", false, "opus", ""},
      {std::string(100, 'm'), false, std::string(100, 'm'), ""},
      {std::string(101, 'm'), false, std::nullopt, "model \"" + std::string(101, 'm') + "\" isn't valid"},
      {"claude opus", false, std::nullopt, "model \"claude opus\" isn't valid — give a single model / level id like the ones the App shows"},
      {"a\tb", false, std::nullopt, "model \"a\\tb\" isn't valid"},
  };
  for (const auto& c : tokens) {
    auto r = lgToken("model", c.in, c.reset);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in.value_or("<none>");
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in.value_or("<none>");
    }
  }
  // Modes are trimmed but matched by exact case, unlike lgToken: "Default" is refused here
  // although "DeFault" passes there. "default" maps to "", while a blank gives no value.
  struct PCase {
    O in, want;
    bool ok;
  } perms[] = {{std::nullopt, std::nullopt, true}, {" ", std::nullopt, true},   {"default", "", true},
               {" plan ", "plan", true},          {"acceptEdits", "acceptEdits", true},
               {"bypassPermissions", "bypassPermissions", true},                {"Plan", std::nullopt, false},
               {"Default", std::nullopt, false}};
  for (const auto& c : perms) {
    auto r = lgPerm(c.in);
    ASSERT_EQ(bool(r), c.ok) << c.in.value_or("<none>");
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(lgPerm(std::string("Plan")).error().message(),
            "permMode \"Plan\" isn't valid — use default (asks for approval), acceptEdits (file edits without asking), "
            "plan, or bypassPermissions (runs everything without asking)");
}

TEST_F(GroupLeadText, ClipsClocksAndDurations) {
  // The limit counts code points: "héllo" takes 6 bytes but fits a limit of 5, and adding "!"
  // leaves exactly one character over.
  EXPECT_EQ(lgClip("héllo", 5), "héllo");
  EXPECT_EQ(lgClip("héllo!", 5), "héllo… [cut: 1 more characters]");
  EXPECT_EQ(lgClip("", 0), "");
  // Seconds are dropped from one hour up, so 7199s reads 1h59m, and 59.9 seconds stay 59s. A
  // negative duration shows as 0s rather than with a minus sign.
  struct D {
    std::chrono::nanoseconds d;
    const char* want;
  } durs[] = {{59900ms, "59s"}, {60s, "1m00s"}, {3599s, "59m59s"}, {3600s, "1h00m"}, {7199s, "1h59m"}, {-5s, "0s"}};
  for (const auto& c : durs) EXPECT_EQ(lgDur(c.d), c.want) << c.d.count();
  EXPECT_EQ(lgClock(0), "--:--");
  EXPECT_EQ(lgClock(-1), "--:--");
  // 2026-03-07 14:05:59 UTC
  EXPECT_EQ(lgClock(1772892359000), "03-07 14:05");
}

TEST_F(GroupLeadText, MemberStatusFirstRuleWins) {
  // The id must match the "w1" that the loop below puts in the asking set; otherwise the asking
  // case would not apply.
  auto win = [](std::string state) {
    protocol::WindowInfo w;
    w.id = "w1";
    w.state = std::move(state);
    return w;
  };
  group::LeadMember mv;
  const int64_t now = 1772892359000;
  // Most rows set up two conditions at once, and the expected text shows which one takes
  // precedence. groupQueued and paused go into the member record; the other conditions come from
  // the window.
  struct Case {
    std::string name;
    std::optional<protocol::WindowInfo> w;
    bool asking = false;
    int64_t groupQueued = 0;
    bool paused = false;
    std::string want;
  };
  std::vector<Case> cases;
  // Without a window there is no state to inspect, so the member is reported as gone.
  cases.push_back({"gone", std::nullopt, false, 0, false, "gone — its conversation no longer exists"});
  {
    auto w = win("idle");
    w.pending = {"mine"};
    cases.push_back({"asking beats queued", w, true, 2, false,
                     "waiting for the user (an approval, a question or a plan to confirm)"});
  }
  {
    // The elapsed 61000 ms reads 1m01s, and the count adds the window's one pending entry to the
    // group's two queued tasks, giving 3.
    auto w = win("running");
    w.turnStartMs = now - 61000;
    w.pending = {"mine"};
    cases.push_back({"running counts both queues", w, false, 2, false, "working for 1m01s, 3 more task(s) queued"});
  }
  {
    // With no turn start set, the duration is left out instead of being computed from an unset
    // time.
    auto w = win("running");
    cases.push_back({"running, start unknown", w, false, 0, false, "working"});
  }
  {
    // Either a window in the error state or the member's paused flag is enough to give the paused
    // explanation; the next row has an idle window with the flag set.
    auto w = win("error");
    cases.push_back({"queued and failed", w, false, 1, false,
                     "queued — 1 task(s) waiting; paused because its last turn failed (the user has to deal with it in its chat)"});
    cases.push_back({"queued and paused", win("idle"), false, 2, true,
                     "queued — 2 task(s) waiting; paused because its last turn failed (the user has to deal with it in its chat)"});
  }
  {
    auto w = win("idle");
    // This time is in Unix seconds while now is in milliseconds. It names the same instant, hence
    // 14:05 in the text.
    w.quotaWaitUntil = 1772892359;
    w.bgTasks = 1;
    cases.push_back({"quota wait beats background", w, false, 0, false,
                     "waiting for its usage limit to reset (around 03-07 14:05)"});
  }
  {
    auto w = win("idle");
    w.bgTasks = 2;
    w.lastTurnEnd = "error";
    cases.push_back({"background beats error", w, false, 0, false, "idle, with 2 background task(s) still running"});
  }
  {
    // push_back stores a copy, so changing lastTurnEnd afterwards leaves the rows already added
    // untouched.
    auto w = win("idle");
    w.lastTurnEnd = "error";
    cases.push_back({"failed", w, false, 0, false, "error — its last turn failed"});
    w.lastTurnEnd = "cancelled";
    cases.push_back({"stopped", w, false, 0, false, "stopped — its last turn was stopped"});
    w.lastTurnEnd = "done";
    cases.push_back({"idle", w, false, 0, false, "idle"});
  }
  for (const auto& c : cases) {
    std::set<std::string> asking;
    if (c.asking) asking.insert("w1");
    // The member record is shared by all rows, so both fields are set on each pass to keep an
    // earlier row's queue or pause from carrying over.
    mv.Queued = c.groupQueued;
    mv.Paused = c.paused;
    EXPECT_EQ(lgStatus(c.w, asking, mv, now), c.want) << c.name;
  }
}

TEST_F(GroupLeadText, HistoryLines) {
  // The sender's id equals the viewer's, which adds "(you)". The text is trimmed first, then its
  // continuation line is indented by four spaces.
  group::LeadMsg msg{"m7", 1772892359000, "mbL", "Lea", "say", "  two\nlines  ", {"A", "B"}};
  EXPECT_EQ(lgHistoryLine("mbL", msg), "[m7] 03-07 14:05 Lea (you) (says) → A, B: two\n    lines");
  // A report of 1501 characters is cut at 1500 and points to member_peek for more. With no
  // recipients the arrow is left out, and a zero time shows as --:--.
  group::LeadMsg report{"m8", 0, "mbA", "A", "report", std::string(1501, 'r'), {}};
  EXPECT_EQ(lgHistoryLine("mbL", report),
            "[m8] --:-- A (report): " + std::string(1500, 'r') +
                "… [cut: 1 more characters] (member_peek shows more of its conversation)");
  // The same length under "status" must not carry the member_peek hint.
  group::LeadMsg status{"m9", 0, "system", "System", "status", std::string(1501, 's'), {}};
  EXPECT_EQ(lgHistoryLine("mbL", status).find("member_peek"), std::string::npos);
}

TEST_F(GroupLeadText, ConversationEntries) {
  auto ev = [](std::string kind, std::string text, int64_t ts = 0) {
    protocol::Event e;
    e.kind = std::move(kind);
    e.text = std::move(text);
    e.ts = ts;
    return e;
  };
  // Six events give four entries: the blank status and the thinking event are dropped.
  std::vector<protocol::Event> events = {
      ev("command", "  build it  ", 1772892359000),
      ev("output", "Looking.\n  ● Bash ls -la\n\n```\nfile-a\nfile-b\n```\n● Read main.cpp\nDone:\n```\nint x;\n```"),
      ev("output", "● Edit x"),
      ev("status", "   "),
      ev("thinking", "hmm"),
      ev("error", "boom"),
  };
  auto entries = lgEntries(events);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (lgEntry{1772892359000, "received", "build it", {}}));
  // A step's fenced output is left out; a fence of the reply's own stays.
  EXPECT_EQ(entries[1].text, "Looking.\nDone:\n```\nint x;\n```");
  // Lines marked with ● become steps, even when indented, and lose the marker. The blank line
  // before the first fence does not detach that output from its step, whereas "Done:" does make
  // the second fence part of the reply.
  EXPECT_EQ(entries[1].steps, (std::vector<std::string>{"Bash ls -la", "Read main.cpp"}));
  // An entry without a time omits the clock altogether, unlike a history line, which prints --:--.
  EXPECT_EQ(lgEntryText(entries[0]), "- 03-07 14:05 received: build it");
  EXPECT_EQ(lgEntryText(entries[2]), "- steps only\n    steps: Edit x");
  EXPECT_EQ(lgEntryText(entries[3]), "- error: boom");
  // Of 17 steps the last 15 are shown, s3 to s16 plus the long one, and the other 2 are just
  // counted. That last step has 121 characters and is clipped on its own at 120.
  lgEntry many{0, "reply", "ok\nthen", {}};
  for (int i = 1; i <= 17; i++) many.steps.push_back("s" + std::to_string(i));
  many.steps.back() = std::string(121, 'z');
  EXPECT_EQ(lgEntryText(many), "- reply: ok\n    then\n    steps: (2 earlier) … s3 · s4 · s5 · s6 · s7 · s8 · s9 · s10 · s11 · "
                               "s12 · s13 · s14 · s15 · s16 · " +
                                   std::string(120, 'z') + "… [cut: 1 more characters]");
  // A status entry keeps its line feeds as they are, while the continuation of a reply is
  // indented.
  lgEntry st{0, "status", "a\nb", {}};
  EXPECT_EQ(lgEntryText(st), "- status: a\nb");
}

}  // namespace
}  // namespace zvt::window
