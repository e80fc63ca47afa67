/*
 * Runs the lead's operations of the group manager against a fake host and checks three things: the
 * returned value or error, the messages stored in the group, and the calls the host recorded. The
 * fixture builds a four-member group through ordinary inbound requests, so a test starts with four
 * "create " calls already counted. Refusal tests take a count of messages or host calls first and
 * compare it afterwards, which shows that a refused call left nothing behind. Tests about running
 * turns also play the window's part by calling DispatchStarted and TurnEnded themselves.
 */
#include <gtest/gtest.h>

// Designated initializers leave the other optional fields absent on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "server/group/group.hpp"
#include "server/group/test_fixture.hpp"

namespace zvt::group {
namespace {

namespace fs = std::filesystem;
using testing_fixture::GroupTest;

// A group "g" in its own folder with the lead Boss and the members Ann, Bob and Cy.
struct LeadTest : GroupTest {
  // The first five are the ids returned by the create and add requests. bossWin is a window id
  // instead, because the fake host keys its perms, personas and running entries by window.
  std::string gid, boss, ann, bob, cy, bossWin;

  // The order of the adds matters: tests index members by position (Ann is 1, the first member
  // made later is 4), and the expected error texts list "Boss, Ann, Bob, Cy". The "sub" folder is
  // there for the test that gives a member a relative folder.
  void SetUp() override {
    GroupTest::SetUp();
    open();
    fs::create_directories(dir / "grp" / "sub");
    gid = createGroup("g", (dir / "grp").string());
    boss = add("Boss", true);
    ann = add("Ann");
    bob = add("Bob");
    cy = add("Cy");
    // The add reply is used just for the member id, so the lead's window id has to be read back
    // from the group info.
    for (const auto& mb : mems())
      if (mb.id == boss) bossWin = mb.windowId;
  }
  std::string add(const std::string& name, bool lead = false) {
    Inbound in;
    in.type = "memberAdd";
    in.groupId = gid;
    protocol::MemberSpec ms;
    ms.name = name;
    if (lead) ms.lead = true;
    in.member = ms;
    auto f = send(in);
    EXPECT_EQ(f.type, "memberAdded") << f.message;
    return f.memberId;
  }
  // A reply without a member list becomes an empty vector, so a size check fails plainly instead
  // of the access throwing.
  std::vector<protocol::MemberInfo> mems() { return groupInfo(gid).members.value_or(std::vector<protocol::MemberInfo>{}); }
  // The stored messages, through the lead's own view.
  std::vector<LeadMsg> msgs() {
    // 200 is the largest page the history returns, so comparing msgs().size() before and after a
    // step works only while the group holds fewer messages than that. The call is made as the lead
    // and therefore fails once lead tools are switched off.
    auto page = m->LeadHistory(gid, boss, "", 200);
    EXPECT_TRUE(page.has_value());
    return page ? page->Msgs : std::vector<LeadMsg>{};
  }
  // The callback fills in just the settings a test wants to change; the other optional fields stay
  // absent in the request.
  void setGroup(const std::function<void(Inbound&)>& f) {
    Inbound in;
    in.type = "groupUpdate";
    in.groupId = gid;
    f(in);
    send(in);
  }
};

// Whatever makes the caller unfit, the answer is errLeadToolsOff, so a caller can't tell an
// unknown group from a missing right. The member and group checks must come before checks of the
// other arguments for this to hold.
TEST_F(LeadTest, EveryRefusedCallerGetsTheSameError) {
  auto off = [](const base::Error& e) { return e.is(errLeadToolsOff); };
  struct Caller {
    std::string group, member;
  };
  // A real member who isn't the lead, a group id that doesn't exist, and a member id that doesn't
  // exist in a real group.
  std::vector<Caller> callers = {{gid, ann}, {"g-nothing", boss}, {gid, "mb-nobody"}};
  auto check = [&](const Caller& c) {
    EXPECT_TRUE(off(m->LeadCreateMember(c.group, c.member, "", {.Name = "New"}).error()));
    EXPECT_TRUE(off(m->LeadUpdateMember(c.group, c.member, "", "Ann", {.Role = "r"}).error()));
    EXPECT_TRUE(off(m->LeadUpdateGroup(c.group, c.member, "", "t", std::nullopt, 2, std::nullopt).error()));
    EXPECT_TRUE(off(m->LeadStop(c.group, c.member, "Ann").error()));
    EXPECT_TRUE(off(m->LeadAssign(c.group, c.member, "", "do it", {"Bob"}).error()));
    EXPECT_TRUE(off(m->LeadPost(c.group, c.member, "", "hi").error()));
    EXPECT_TRUE(off(m->LeadView(c.group, c.member).error()));
    EXPECT_TRUE(off(m->LeadMember(c.group, c.member, "Ann").error()));
    EXPECT_TRUE(off(m->LeadHistory(c.group, c.member, "", 0).error()));
  };
  for (const auto& c : callers) check(c);
  // Turns the real lead into a refused caller too: same ids as before, but with the group's
  // setting off.
  setGroup([](Inbound& in) { in.leadTools = false; });
  check({gid, boss});
  // The refused calls changed nothing: the four members and four created windows are those of
  // SetUp, and no window was stopped.
  EXPECT_EQ(mems().size(), 4u);
  EXPECT_EQ(host->count("create "), 4);
  EXPECT_EQ(host->count("stop "), 0);
  // The text itself is the shared one.
  EXPECT_EQ(m->LeadView(gid, boss).error().message(), "lead tools are not available for this conversation");
}

// Names are matched without regard to case or outer blanks, and hex values come back in lower case
// with three or six digits. An empty colour is accepted and stays empty, while four digits are
// refused.
TEST(LeadColor, NamesHexAndRefusals) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"Grey", "#8e97a6", true}, {" BLUE ", "#5b8cff", true}, {"#ABCDEF", "#abcdef", true}, {"#abc", "#abc", true},
      {"", "", true},            {"#abcd", "", false},        {"pink", "", false},        {"gray", "#8e97a6", true},
  };
  // The expected output is compared for accepted input alone, since a refusal carries an error and
  // no value.
  for (const auto& c : cases) {
    auto r = leadColor(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // The message quotes the input as it was given, leading blank included, not the trimmed form
  // used for the lookup.
  EXPECT_EQ(leadColor(" pink").error().message(),
            "color \" pink\" isn't valid — use blue, orange, green, purple, red, cyan, gray, yellow, or a #rrggbb value");
}

TEST_F(LeadTest, CreateMemberColoursFoldersAndLimits) {
  // The client-made members have no colour, so the first free palette colour is blue.
  auto r = m->LeadCreateMember(gid, boss, "", {.Name = "Dee", .Dir = std::string("sub")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto info = mems();
  ASSERT_EQ(info.size(), 5u);
  // Index 4 is the fifth member, right after the four from SetUp. Its relative folder "sub" is
  // resolved against the group folder, and both the record and the window get the absolute path.
  EXPECT_EQ(info[4].color, "#5b8cff");
  EXPECT_EQ(info[4].dir, (dir / "grp" / "sub").string());
  EXPECT_EQ(host->specs.back().Dir, (dir / "grp" / "sub").string());
  EXPECT_EQ(msgs().back().Text, "Boss 新建了成员「Dee」");
  // The next one gets the next free colour.
  ASSERT_TRUE(m->LeadCreateMember(gid, boss, "", {.Name = "Eve"}).has_value());
  EXPECT_EQ(mems()[5].color, "#f29b4b");

  // A name differing only in case, a folder outside, a missing folder.
  EXPECT_EQ(m->LeadCreateMember(gid, boss, "en", {.Name = "dee"}).error().message(),
            "There's already a member called “dee” in this group");
  // The folder is really created, so the refusal below comes from where it lies and not from its
  // being missing.
  fs::create_directories(dir / "outside");
  auto out = m->LeadCreateMember(gid, boss, "en", {.Name = "Far", .Dir = (dir / "outside").string()});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message().ends_with("(dir must be an existing folder inside the group folder " +
                                              (dir / "grp").string() +
                                              ", absolute or relative to it — create it first if needed)"))
      << out.error().message();
  // "../outside" is joined to the group folder and still lands outside it.
  EXPECT_FALSE(m->LeadCreateMember(gid, boss, "en", {.Name = "Far", .Dir = std::string("../outside")}).has_value());
  int made = host->count("create ");

  // Up to 20 members; the 21st is refused before any window is made.
  for (int i = 0; mems().size() < 20; i++)
    ASSERT_TRUE(m->LeadCreateMember(gid, boss, "", {.Name = "M" + std::to_string(i)}).has_value());
  // Counted again after the group is full, so the comparison below covers just the refused 21st
  // member.
  made = host->count("create ");
  EXPECT_EQ(m->LeadCreateMember(gid, boss, "en", {.Name = "Extra"}).error().message(),
            "A group can have at most 20 members");
  EXPECT_EQ(host->count("create "), made);
}

TEST_F(LeadTest, AutoColourWrapsWhenThePaletteIsUsed) {
  // Takes each palette colour once by name, which leaves no free one for the next automatic
  // choice. The four members from SetUp have no colour but still count towards the index.
  for (const char* c : {"blue", "orange", "green", "purple", "red", "cyan", "gray", "yellow"})
    ASSERT_TRUE(m->LeadCreateMember(gid, boss, "", {.Name = std::string("C") + c, .Color = std::string(c)}).has_value());
  // Twelve members use all eight colours: index 12 mod 8 = 4.
  ASSERT_TRUE(m->LeadCreateMember(gid, boss, "", {.Name = "Next"}).has_value());
  // Counting from 0 in the order listed above, index 4 is red, the same value that "red" gives in
  // the update test.
  EXPECT_EQ(mems().back().color, "#f2707a");
}

// The lead's own permission mode, read from its window through the host, is the upper bound for
// what it may give to new and existing members. An equal or stricter mode passes.
TEST_F(LeadTest, ALeadCannotGiveMoreThanItHas) {
  host->perms[bossWin] = "acceptEdits";
  auto r = m->LeadCreateMember(gid, boss, "", {.Name = "Wild", .PermMode = std::string("bypassPermissions")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("more permissive"), std::string::npos);
  // Still the four windows from SetUp: the mode is checked before a window is made. In the same
  // way no "opts " call may follow the refused update.
  EXPECT_EQ(host->count("create "), 4);
  EXPECT_FALSE(m->LeadUpdateMember(gid, boss, "", "Ann", {.PermMode = std::string("bypassPermissions")}).has_value());
  EXPECT_EQ(host->count("opts "), 0);
  EXPECT_TRUE(m->LeadUpdateMember(gid, boss, "", "Ann", {.PermMode = std::string("acceptEdits")}).has_value());
  EXPECT_TRUE(m->LeadCreateMember(gid, boss, "", {.Name = "Tame", .PermMode = std::string("plan")}).has_value());
  // A lead on the default mode cannot hand out edits without asking.
  host->perms[bossWin] = "";
  EXPECT_FALSE(m->LeadUpdateMember(gid, boss, "", "Ann", {.PermMode = std::string("acceptEdits")}).has_value());
  EXPECT_TRUE(m->LeadUpdateMember(gid, boss, "", "Ann", {.PermMode = std::string("default")}).has_value());
}

TEST_F(LeadTest, UpdateMemberFindsByReferenceAndDescribesChanges) {
  // Found by "@" name in other case with spaces, and changed.
  auto r = m->LeadUpdateMember(gid, boss, "", "  ＠ann ", {.Name = "Anna", .Color = std::string("red")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first, "Anna");
  // The change list holds the resolved colour value rather than the word "red". The group note
  // names the member by the old name, so readers can follow the rename, and mentions the colour
  // without its value.
  EXPECT_EQ(r->second, (std::vector<LeadChange>{{"name", "Anna"}, {"color", "#f2707a"}}));
  EXPECT_EQ(msgs().back().Text, "Boss 改了「Ann」:名字 → 「Anna」、颜色");
  // Only the current name and role: no change, no note.
  size_t n = msgs().size();
  // Refers to the member by id this time, which still works after the rename.
  auto same = m->LeadUpdateMember(gid, boss, "", ann, {.Name = "Anna", .Role = ""});
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->second.empty());
  EXPECT_EQ(msgs().size(), n);
  // Unknown reference.
  EXPECT_EQ(m->LeadUpdateMember(gid, boss, "", "Zed", {.Role = "x"}).error().message(),
            "there is no member \"Zed\" in this group (members: Boss, Anna, Bob, Cy) — use a name or id from group_info");
  // A name taken by another member comes back through the sink, translated.
  EXPECT_EQ(m->LeadUpdateMember(gid, boss, "en", "Anna", {.Name = "bob"}).error().message(),
            "There's already a member called “bob” in this group");

  // An empty value has its own wording for each key: default model, current account for the
  // engine, cleared for the notice. A key without a wording, like "odd", is shown as the bare key.
  // An empty locale gives Chinese text.
  struct Case {
    std::vector<LeadChange> changes;
    std::string zh, en;
  } cases[] = {
      {{{"model", ""}, {"effort", "high"}}, "模型 → 默认、力度 → high", "model → default, effort → high"},
      {{{"engine", ""}, {"permMode", "bypassPermissions"}}, "平台 → 跟随当前账号、权限 → 全部允许",
       "platform → follow the current account, permissions → allow everything"},
      {{{"notice", ""}, {"maxBusy", "20"}}, "清空了群公告、同时干活最多 20 人", "cleared the group notice, at most 20 working at once"},
      {{{"permMode", "default"}, {"odd", "v"}}, "权限 → 每步都问、odd", "permissions → ask every time, odd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changesText("", c.changes), c.zh);
    EXPECT_EQ(changesText("en", c.changes), c.en);
  }
}

// Out-of-range numbers are pulled into range rather than refused, but a bad title is an error. An
// update that changes nothing still sends a frame to the clients.
TEST_F(LeadTest, UpdateGroupClampsAndAlwaysPumps) {
  EXPECT_EQ(m->LeadUpdateGroup(gid, boss, "", "\n  \r\n", std::nullopt, std::nullopt, std::nullopt).error().message(),
            "title can't be empty");
  // One character over the limit of 60.
  EXPECT_EQ(m->LeadUpdateGroup(gid, boss, "en", std::string(61, 't'), std::nullopt, std::nullopt, std::nullopt)
                .error()
                .message(),
            "The group name is too long (at most 60 characters)");
  // 50 is cut to 20 and 0 is raised to 1, and the change list reports the values after clamping,
  // not the ones asked for.
  auto r = m->LeadUpdateGroup(gid, boss, "", "new", std::string("  "), 50, 0);
  ASSERT_TRUE(r.has_value());
  // The notice was already empty, so it is no change.
  EXPECT_EQ(*r, (std::vector<LeadChange>{{"title", "new"}, {"maxBusy", "20"}, {"chainLimit", "1"}}));
  EXPECT_EQ(msgs().back().Text, "Boss 改了群设置:群名 → 「new」、同时干活最多 20 人、自动派活最多连锁 1 次");
  // The title is part of the persona text, so a new title has to reach the lead's window as well.
  EXPECT_NE(host->personas[bossWin].find("new"), std::string::npos);
  size_t n = msgs().size(), frames = host->broadcasts.size();
  // 20 and 1 equal the clamped values stored above, so there is no change and no note. The larger
  // broadcast count shows that the group's frame went out all the same.
  auto same = m->LeadUpdateGroup(gid, boss, "", "new", std::nullopt, 20, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(msgs().size(), n);
  EXPECT_GT(host->broadcasts.size(), frames);
}

TEST_F(LeadTest, StopNotesFirstAndRefusesSelf) {
  // The lower-case "boss" is matched to the lead itself, so the self check works on the member
  // found and not on the spelling.
  EXPECT_EQ(m->LeadStop(gid, boss, "boss").error().message(), "you can't stop yourself — just end your turn");
  EXPECT_EQ(host->count("stop "), 0);
  auto r = m->LeadStop(gid, boss, "@Bob");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Bob");
  EXPECT_EQ(host->count("stop "), 1);
  EXPECT_EQ(msgs().back().Text, "Boss 停下了「Bob」");
}

// An assignment is all or nothing at this stage: a single bad target refuses the whole call, even
// if the others are valid.
TEST_F(LeadTest, AssignRefusalsPostNothing) {
  size_t n = msgs().size();
  struct Case {
    std::vector<std::string> to;
    std::string err;
  } cases[] = {
      {{"Zed", "Boss"}, "you can't assign work to yourself — do it in this turn, or assign it to other members"},
      {{"Ann", "Zed", "Q\"x"},
       "there is no member \"Zed\", \"Q\\\"x\" in this group (members: Boss, Ann, Bob, Cy) — nothing was posted or "
       "assigned"},
      {{}, "\"to\" needs at least one member name or id"},
  };
  for (const auto& c : cases) EXPECT_EQ(m->LeadAssign(gid, boss, "", "work", c.to).error().message(), c.err);
  EXPECT_EQ(m->LeadAssign(gid, boss, "en", "  ", {"Ann"}).error().message(), "The message can't be empty");
  EXPECT_EQ(msgs().size(), n);
  EXPECT_TRUE(host->sent.empty());
}

TEST_F(LeadTest, AssignStopsAtTheHandOffCap) {
  // Bring ChainUsed to 19 of 20 through the lead's own assignments, one hand-off each.
  for (int i = 0; i < 19; i++) ASSERT_TRUE(m->LeadAssign(gid, boss, "", "step", {"Ann"}).has_value());
  size_t n = msgs().size();
  auto sent = host->sent.size();
  auto r = m->LeadAssign(gid, boss, "", "all three", {"Ann", "bob", cy});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Ann is still busy with her first job, so her new one waits in her window.
  EXPECT_EQ(r->Queued, std::vector<std::string>{"Ann"});
  EXPECT_EQ(r->OverCap, (std::vector<std::string>{"Bob", "Cy"}));
  EXPECT_TRUE(r->Started.empty());
  EXPECT_TRUE(r->Undelivered.empty());
  auto all = msgs();
  // The assignment itself is at index n, and the pause note comes after it. The text mentions the
  // three targets, including the two over the cap, and uses current names although "bob" and an id
  // were passed.
  ASSERT_GT(all.size(), n);
  EXPECT_EQ(all[n].Text, "@Ann @Bob @Cy all three");
  EXPECT_EQ(all[n].To, (std::vector<std::string>{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(all[n].ID, r->MsgID);
  // An empty part is found in any text, so count("say", "") counts the messages of that kind.
  auto count = [&](std::string_view kind, std::string_view part) {
    auto h = msgs();
    return std::count_if(h.begin(), h.end(),
                         [&](const LeadMsg& x) { return x.Kind == kind && x.Text.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("status", "自动派活到了上限"), 1);
  // Just Ann's job reached a window; the two over the cap were not sent.
  EXPECT_EQ(host->sent.size(), sent + 1);
  // Now the budget is gone: nothing posted, no second pause note.
  auto says = count("say", "");
  // With no hand-off left the call fails as a whole, unlike the partly delivered one above. The
  // pause note must stay a single one, or repeated attempts would fill the chat with it.
  auto full = m->LeadAssign(gid, boss, "", "more", {"Bob"});
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().message().find("limit for this round (20)"), std::string::npos);
  EXPECT_EQ(count("say", ""), says);
  EXPECT_EQ(count("status", "自动派活到了上限"), 1);
}

TEST_F(LeadTest, AssignPutsNamesInFrontAndNarrowsIsolatedParts) {
  // "@ANN", the id and "Ann" are the same member, so she is mentioned and given the job once. The
  // text starts with a list marker, so the names go on a line of their own to keep the marker at
  // the start of its line.
  auto r = m->LeadAssign(gid, boss, "", "- item one", {"@ANN", ann, "Ann", "Bob"});
  ASSERT_TRUE(r.has_value());
  // The fake windows never report a start, so both wait in their windows.
  EXPECT_EQ(r->Queued, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(msgs().back().Text, "@Ann @Bob\n- item one");
  // Already mentions a target: unchanged.
  ASSERT_TRUE(m->LeadAssign(gid, boss, "", "please @Cy look", {"Cy"}).has_value());
  EXPECT_EQ(msgs().back().Text, "please @Cy look");

  // List items, numbered items and headings get the line break; "1x." is no list number and stays
  // on the same line. "@所有人" already addresses the whole group, so no names are added.
  struct Case {
    std::string text, out;
  } cases[] = {
      {"fix it", "@A @B fix it"},       {"1. first", "@A @B\n1. first"}, {"# Plan", "@A @B\n# Plan"},
      {"@所有人 go", "@所有人 go"},     {"12) x", "@A @B\n12) x"},       {"1x. no", "@A @B 1x. no"},
  };
  for (const auto& c : cases) EXPECT_EQ(withAssignMentions(c.text, {"A", "B"}, {"A", "B", "C"}), c.out) << c.text;
}

// A stop by the user applies to the lead turn that was running at that moment: it may no longer
// hand out work. The block ends with the next round, not with a timer or a setting.
TEST_F(LeadTest, AStoppedRoundRefusesTheLeadsAssignments) {
  auto post = [&](const std::string& type) {
    Inbound in;
    in.type = type;
    in.groupId = gid;
    in.text = "go";
    send(in);
  };
  // The user's post goes to the lead, whose turn starts.
  post("groupSend");
  ASSERT_FALSE(host->sent.empty());
  std::string first = host->sent.back().job;
  // Reports the sent job as started, so the lead has a running turn when the stop arrives.
  m->DispatchStarted(bossWin, first);
  ASSERT_TRUE(m->LeadAssign(gid, boss, "", "before the stop", {"Ann"}).has_value());
  post("groupStop");
  size_t n = msgs().size();
  EXPECT_EQ(m->LeadAssign(gid, boss, "", "after the stop", {"Ann"}).error().message(),
            "the user just stopped everyone in this group, so nothing was assigned — wait for the user's next message");
  EXPECT_EQ(msgs().size(), n);
  // The stopped turn ends; a later turn from a new post may assign again.
  m->TurnEnded(bossWin, first, 1, "", {});
  host->running[bossWin].clear();
  post("groupSend");
  m->DispatchStarted(bossWin, host->sent.back().job);
  EXPECT_TRUE(m->LeadAssign(gid, boss, "", "next round", {"Ann"}).has_value());
}

TEST_F(LeadTest, IsolatedAssignmentGivesEachTargetItsPart) {
  // Bob and Cy are idle; the group is isolated by default (open false).
  auto before = host->sent.size();
  // The text is split at the mentions: Bob's prompt must hold "do X" without "do Y", and Cy's the
  // reverse. The prompts are sent in the order of the target list, which is why before and before
  // + 1 can be checked by position.
  ASSERT_TRUE(m->LeadAssign(gid, boss, "", "Intro\n@Bob do X\n@Cy do Y", {"Bob", "Cy"}).has_value());
  ASSERT_EQ(host->sent.size(), before + 2);
  EXPECT_NE(host->sent[before].prompt.find("do X"), std::string::npos);
  EXPECT_EQ(host->sent[before].prompt.find("do Y"), std::string::npos);
  EXPECT_NE(host->sent[before + 1].prompt.find("do Y"), std::string::npos);
  EXPECT_EQ(host->sent[before + 1].prompt.find("do X"), std::string::npos);
}

TEST_F(LeadTest, PostViewsAndHistory) {
  // A mention in a plain post is just text: it has no targets and no window gets a job. LeadAssign
  // is the call that hands out work.
  auto id = m->LeadPost(gid, boss, "", "note for @Ann");
  ASSERT_TRUE(id.has_value());
  auto last = msgs().back();
  EXPECT_EQ(last.ID, *id);
  EXPECT_TRUE(last.To.empty());
  EXPECT_EQ(last.From, "Boss");
  EXPECT_TRUE(host->sent.empty());

  ASSERT_TRUE(m->LeadAssign(gid, boss, "", "a", {"Ann"}).has_value());
  ASSERT_TRUE(m->LeadAssign(gid, boss, "", "b", {"Ann"}).has_value());
  auto v = m->LeadView(gid, boss);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Isolated);
  ASSERT_EQ(v->Members.size(), 4u);
  // Ann's two jobs both count as out, since the first one hasn't ended.
  EXPECT_EQ(v->Members[1].Out, 2);
  auto a = m->LeadMember(gid, boss, "ann");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, ann);
  EXPECT_EQ(a->Out, 2);
  EXPECT_EQ(m->LeadMember(gid, boss, "").error().message(),
            "there is no member \"\" in this group (members: Boss, Ann, Bob, Cy) — use a name or id from group_info");

  // A member that left keeps its recorded name; unknown senders are "?".
  Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  rm.memberId = ann;
  send(rm);
  // Read after the removal: the target's name now has to come from the name kept in the group's
  // Gone map, because the member record is erased.
  auto h = m->LeadHistory(gid, boss, "", 200)->Msgs;
  auto it = std::find_if(h.begin(), h.end(), [](const LeadMsg& x) { return x.Text == "@Ann a"; });
  ASSERT_NE(it, h.end());
  EXPECT_EQ(it->To, std::vector<std::string>{"Ann"});
  for (int i = 0; i < 300; i++) ASSERT_TRUE(m->LeadPost(gid, boss, "", "p" + std::to_string(i)).has_value());
  // A limit of 0 means the default page of 30. Of p0 to p299 that is p270 to p299, oldest first,
  // and More tells that older ones exist.
  auto p30 = m->LeadHistory(gid, boss, "", 0);
  ASSERT_TRUE(p30.has_value());
  EXPECT_EQ(p30->Msgs.size(), 30u);
  EXPECT_TRUE(p30->More);
  EXPECT_EQ(p30->Msgs.back().Text, "p299");
  EXPECT_EQ(m->LeadHistory(gid, boss, "", 500)->Msgs.size(), 200u);
  // The page ends just before the message whose id is passed: the first page starts at p270, so
  // this one ends at p269. An id that isn't found gives an empty page without More, not an error.
  auto prev = m->LeadHistory(gid, boss, p30->Msgs.front().ID, 30);
  EXPECT_EQ(prev->Msgs.back().Text, "p269");
  auto none = m->LeadHistory(gid, boss, "g-missing-1", 30);
  EXPECT_TRUE(none->Msgs.empty());
  EXPECT_FALSE(none->More);

}

}  // namespace
}  // namespace zvt::group
