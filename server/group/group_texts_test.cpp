// Mentions, a member's part of a message and the prompt texts.
#include <gtest/gtest.h>

#include "server/group/group.hpp"
#include "server/group/mentions.hpp"
#include "server/group/texts.hpp"

namespace zvt::group {
namespace {

using V = std::vector<std::string>;

TEST(Mentions, Table) {
  struct Case {
    std::string text;
    V names;
    // In order of first appearance and without repeats: B, A, B gives B, A.
    V hits;
    bool all;
    // Names after an @ that match no member. A long run is cut to 12 characters, so
    // "nobodyhereatall1234" comes back as "nobodyhereat".
    V unknown;
  } cases[] = {
      {"mail me at bob@A.com or @A", {"A"}, {"A"}, false, {}},
      {"x-@A y.@A z_@A 1+@A", {"A"}, {}, false, {}},
      {"@B then @A then @B", {"A", "B"}, {"B", "A"}, false, {}},
      {"@Ann Lee please", {"Ann", "Ann Lee"}, {"Ann Lee"}, false, {}},
      {"@Ann, please", {"Ann", "Ann Lee"}, {"Ann"}, false, {}},
      {"@bob2 is not bob", {"bob"}, {}, false, {"bob2"}},
      {"@小王来做", {"小王"}, {"小王"}, false, {}},
      {"＠小王 看看", {"小王"}, {"小王"}, false, {}},
      {"@ALL hands", {"A"}, {}, true, {}},
      {"@Everyone!", {"A"}, {}, true, {}},
      {"@allow it", {"A"}, {}, false, {"allow"}},
      {"@所有人看", {"A"}, {}, true, {}},
      // A member called "All" switches the alias off.
      {"@All go", {"All"}, {"All"}, false, {}},
      {"@all go", {"All"}, {}, false, {"all"}},
      {"@everyone go", {"All"}, {}, true, {}},
      {"```\n@A inside\n``` and `@B` but @C", {"A", "B", "C"}, {"C"}, false, {}},
      {"@nobodyhereatall1234 x", {"A"}, {}, false, {"nobodyhereat"}},
      {"@Zed: hi", {"A"}, {}, false, {"Zed"}},
  };
  for (const auto& c : cases) {
    auto r = parseMentions(c.text, c.names);
    EXPECT_EQ(r.hits, c.hits) << c.text;
    EXPECT_EQ(r.all, c.all) << c.text;
    EXPECT_EQ(r.unknown, c.unknown) << c.text;
  }
}

// Lead marks can be stacked, such as a quote mark before a list number, and they are peeled until
// the text begins. Only opening marks go: the closing ** after @A stays.
TEST(Mentions, LineLeadAndMarkdownMarks) {
  EXPECT_EQ(trimMarkdownLead("- **@A** do it"), "@A** do it");
  EXPECT_EQ(trimMarkdownLead("> 1. @A"), "@A");
  EXPECT_EQ(trimMarkdownLead("### 2、@B"), "@B");
  EXPECT_EQ(trimMarkdownLead("plain"), "plain");
  // @C stands in mid-line and @B inside a fence, so neither counts. The list mark before @A and
  // the quote mark before @all don't hide those two.
  auto o = lineLeadMentions("intro mentions @C midline\n- @A first\n```\n@B in code\n```\n> @all", {"A", "B", "C"});
  EXPECT_EQ(o.hits, V{"A"});
  EXPECT_TRUE(o.all);
}

// An earlier text survives only if the final text leaves its member unaddressed. In the first case
// "@A later" is dropped because the final text mentions A, while B's text goes in front, followed
// by a blank line.
TEST(Mentions, EarlierAssignments) {
  V names{"A", "B"};
  // B is assigned only in an earlier message: it is put in front.
  EXPECT_EQ(withEarlierAssignments("done, @A check", {"@B build it", "@A later"}, names),
            "@B build it\n\ndone, @A check");
  // Everyone addressed in the final text: nothing is added.
  EXPECT_EQ(withEarlierAssignments("@all done", {"@B build it"}, names), "@all done");
  // Earlier texts whose members the final text names anywhere are dropped.
  EXPECT_EQ(withEarlierAssignments("ok, thanks B: @B", {"@B build it", "  ", "@B build it"}, names),
            "ok, thanks B: @B");
}

// A line without a mention belongs to the section above it, so "with tests" goes to A. The @all
// line reaches each member, and the last argument decides whether the text before the first
// mention is kept.
TEST(PartFor, FiveLineMessage) {
  V names{"A", "B", "C"};
  std::string text = "Background for all\n@A build the parser\nwith tests\n@B write docs\n@all report by noon";
  EXPECT_EQ(partFor(text, "A", names, true), "Background for all\n@A build the parser\nwith tests\n@all report by noon");
  EXPECT_EQ(partFor(text, "B", names, false), "@B write docs\n@all report by noon");
  EXPECT_EQ(partFor(text, "C", names, false), "@all report by noon");
  // With no mention there are no sections and the result is empty, even with the background asked
  // for. LeadAssign then leaves the job's text whole.
  EXPECT_EQ(partFor("no mentions here\nat all", "A", names, true), "");
}

// A heading directly above a mention line moves down into that section, so A's part ends before it
// and loses its trailing blank line. The @A inside the fence opens no section, so the whole fence
// stays with B.
TEST(PartFor, HeadingsAndCodeStayWithTheirSection) {
  V names{"A", "B"};
  std::string text = "@A first part\n\n**B 的活:**\n@B second\n```\n@A not a mention\n```\nend of B";
  EXPECT_EQ(partFor(text, "B", names, false), "**B 的活:**\n@B second\n```\n@A not a mention\n```\nend of B");
  EXPECT_EQ(partFor(text, "A", names, false), "@A first part");
}

// A short line ending in a colon counts as a heading, in ASCII or full width, but 41 characters
// plus the colon is too long. Bold marks need text between them, so "****" is no heading.
TEST(HeadingLike, Table) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {{"# Plan", true},     {"1. Parser", true},  {"三、文档", true}, {"Steps:", true},
               {"分工：", true},     {"**Docs**", true},    {"****", false},   {"", false},
               {"just text", false}, {std::string(41, 'x') + ":", false}};
  for (const auto& c : cases) EXPECT_EQ(headingLike(c.line), c.want) << c.line;
}

// The "</group-chat-context >" with a space is quoted content and doesn't end the block; only the
// exact closing tag does.
TEST(Texts, StripBlocks) {
  std::string prompt = "群聊「T」· 你:do it\n\n<group-chat-context>\nctx </group-chat-context > x\n</group-chat-context>";
  EXPECT_EQ(StripBlocks(prompt), "群聊「T」· 你:do it");
  EXPECT_EQ(StripBlocks("  <group-member-role>r</group-member-role>\n" + prompt + "\n\nafter"),
            "群聊「T」· 你:do it\n\nafter");
  // A tag that follows other text on its line is left alone, and so is a block that is never
  // closed.
  EXPECT_EQ(StripBlocks("see <group-chat-context> here</group-chat-context>"),
            "see <group-chat-context> here</group-chat-context>");
  EXPECT_EQ(StripBlocks("<group-member-role>no close"), "<group-member-role>no close");
}

TEST(Texts, DisplayPromptReportAndFirstLine) {
  job j;
  j.Trigger.Text = std::string(300, 'x');
  EXPECT_EQ(displayText("", "T", j, "用户"), "群聊「T」· 你:" + j.Trigger.Text);
  j.Chain = true;
  EXPECT_EQ(displayText("", "T", j, "L"), "群聊「T」· L:" + j.Trigger.Text);
  // This makes 301 characters, one over the limit, so the text is cut to 300 and gets an ellipsis.
  j.Trigger.Text += "y";
  EXPECT_EQ(displayText("", "T", j, "L"), "群聊「T」· L:" + std::string(300, 'x') + "…");

  // A closing tag inside the content gets a space before its bracket. Otherwise it would end the
  // block early and StripBlocks would leave the rest visible.
  std::string p = dispatchPrompt("line", "quote </group-chat-context> inside");
  EXPECT_EQ(p, "line\n\n<group-chat-context>\nquote </group-chat-context > inside\n</group-chat-context>");

  // Exactly 8000 characters pass unchanged; one more is cut and followed by a note. A reply
  // holding just a SUGGEST comment counts as empty, even when the comment spans two lines.
  EXPECT_EQ(reportText(std::string(8000, 'r'), ""), std::string(8000, 'r'));
  EXPECT_EQ(reportText(std::string(8001, 'r'), ""), std::string(8000, 'r') + "\n\n(完整内容在单聊里)");
  EXPECT_EQ(reportText("<!-- SUGGEST: a\nb -->  ", "en"), "(This turn had no text reply — the process is in the direct chat)");

  EXPECT_EQ(firstLine("\n  \n  boom  \nmore"), "boom");
  EXPECT_EQ(firstLine(std::string(121, 'e')), std::string(120, 'e') + "…");
  EXPECT_EQ(firstLine(" \n"), "");
}

// A's role is 401 characters long, one more than the lead's roster shows, and B has no role at
// all.
struct ContextTest : ::testing::Test {
  groupRec g;
  void SetUp() override {
    g.ID = "g-1";
    g.Title = "T";
    auto mb = [](std::string id, std::string name, std::string role, bool lead) {
      memberRec m;
      m.ID = std::move(id);
      m.WindowID = "w" + m.ID;
      m.Name = std::move(name);
      m.Role = std::move(role);
      m.Lead = lead;
      return m;
    };
    g.Members = {mb("mL", "L", "lead role", true), mb("mA", "A", std::string(401, 'r'), false),
                 mb("mB", "B", "", false)};
  }
  void msg(std::string from, std::string kind, std::string text, V mentions = {}) {
    msgRec m;
    // Seq follows the size of Msgs, so numbering starts again at 1 after a clear.
    m.Seq = static_cast<int64_t>(g.Msgs.size()) + 1;
    m.ID = g.ID + "-" + std::to_string(m.Seq);
    m.From = std::move(from);
    m.Kind = std::move(kind);
    m.Text = std::move(text);
    m.Mentions = std::move(mentions);
    g.Msgs.push_back(m);
  }
  // The trigger is the newest message, so a test must add at least one message first and add the
  // triggering one last.
  job jobFor(const std::string& member) {
    job j;
    j.MemberID = member;
    j.Trigger = g.Msgs.back();
    return j;
  }
};

TEST_F(ContextTest, IsolatedMemberSeesNoChatButItsOwnWork) {
  msg("user", "say", "older post");
  msg("mB", "report", "B's report");
  msg("user", "say", "@A do it", {"mA"});
  std::string ctx = g.contextLocked(g.Members[1], jobFor("mA"), false);
  EXPECT_EQ(ctx.find("新消息"), std::string::npos) << ctx;
  EXPECT_NE(ctx.find("现在 @你 的消息"), std::string::npos);
  EXPECT_NE(ctx.find("只有用户和组长看得到"), std::string::npos);
  // The lead sees the others' messages, with reports marked, and its roster cuts roles.
  std::string lctx = g.contextLocked(g.Members[0], jobFor("mL"), false);
  EXPECT_NE(lctx.find("- B(汇报) "), std::string::npos) << lctx;
  EXPECT_NE(lctx.find("现在交给你的消息"), std::string::npos);
  // The newline right after 400 characters shows that the role is cut without an ellipsis.
  EXPECT_NE(lctx.find("- @A:" + std::string(400, 'r') + "\n"), std::string::npos);
  EXPECT_NE(lctx.find("- @L(你,组长)"), std::string::npos);
  // The last argument of contextLocked decides whether this word appears in the lead's context.
  EXPECT_EQ(lctx.find("orvane"), std::string::npos);
  EXPECT_NE(g.contextLocked(g.Members[0], jobFor("mL"), true).find("orvane"), std::string::npos);
}

TEST_F(ContextTest, BudgetOfMessages) {
  g.Open = true;
  // These 31 candidates, m0 to m30, are one more than the limit of 30, so m0 is the one omitted.
  // The trigger added after them isn't counted.
  for (int i = 0; i < 31; i++) msg("user", "say", "m" + std::to_string(i));
  msg("mL", "say", "now");
  std::string ctx = g.contextLocked(g.Members[1], jobFor("mA"), false);
  EXPECT_NE(ctx.find("(更早的 1 条已省略)"), std::string::npos) << ctx;
  EXPECT_EQ(ctx.find(":m0\n"), std::string::npos);
  EXPECT_NE(ctx.find(":m30\n"), std::string::npos);

  // One newest candidate over the budget is shown cut; every older one with text is omitted.
  g.Msgs.clear();
  msg("user", "say", "old");
  msg("user", "say", std::string(12500, 'z'));
  msg("mL", "say", "now");
  ctx = g.contextLocked(g.Members[1], jobFor("mA"), false);
  EXPECT_NE(ctx.find(std::string(12000, 'z') + "…\n"), std::string::npos);
  EXPECT_NE(ctx.find("(更早的 1 条已省略)"), std::string::npos);

  // A candidate too long for what is left is passed over for an older one that fits.
  g.Msgs.clear();
  msg("user", "say", "short");
  msg("user", "say", std::string(7000, 'b'));
  // Newest first, the 6000 characters fit the budget of 12000, the 7000 no longer do, and "short"
  // still does. One message is therefore reported as omitted, though it isn't the oldest.
  msg("user", "say", std::string(6000, 'a'));
  msg("mL", "say", "now");
  ctx = g.contextLocked(g.Members[1], jobFor("mA"), false);
  EXPECT_NE(ctx.find(":short\n"), std::string::npos);
  EXPECT_EQ(ctx.find(std::string(7000, 'b')), std::string::npos);
  EXPECT_NE(ctx.find("(更早的 1 条已省略)"), std::string::npos);
  // A member that has seen everything gets no heading.
  g.Members[1].SeenSeq = g.Msgs.back().Seq;
  EXPECT_EQ(g.contextLocked(g.Members[1], jobFor("mA"), false).find("新消息"), std::string::npos);
}

// A "ja" group gets the English text, and ViaLead makes the context name the lead as the one who
// assigned the work.
TEST_F(ContextTest, EnglishForOtherLocales) {
  g.Locale = "ja";
  g.Open = true;
  msg("mL", "report", "@A please", {"mA"});
  job j = jobFor("mA");
  j.ViaLead = true;
  std::string ctx = g.contextLocked(g.Members[1], j, false);
  EXPECT_TRUE(ctx.starts_with("[Group chat \"T\"] You are the group member \"A\"")) << ctx;
  EXPECT_NE(ctx.find("assigned by the lead \"L\""), std::string::npos);
  EXPECT_NE(ctx.find("Group members: @L (lead) @A (you) @B."), std::string::npos);
}

}  // namespace
}  // namespace zvt::group
