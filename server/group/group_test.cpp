/*
 * Drives the group manager `m` through its message frames against a fake host that records the
 * windows, prompts and broadcasts it is asked for. GroupTest cases call open(), send Inbound
 * frames, then compare the reply, the group list and the host's call log; persistence cases also
 * seed or read groups.json, and m.reset() followed by open() stands for a restart. ScheduleTest
 * adds a named team and moves turns by hand: post() creates work, the host records the prompt, and
 * finish() ends the running job so the manager can hand work on. Host state is shared with other
 * threads in some tests, which is why its mutex is taken there.
 */
#include "server/group/group.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/file.hpp"
#include "server/protocol/frames.hpp"
#include "server/group/test_fixture.hpp"

namespace zvt::group {
namespace {

namespace fs = std::filesystem;
using testing_fixture::FakeHost;
using testing_fixture::GroupTest;

TEST_F(GroupTest, CreateNamesTheGroupAndPutsItFirst) {
  open();
  std::string first = createGroup("first");
  std::string second = createGroup();
  auto f = m->Frame("r1");
  EXPECT_EQ(f.reqId, "r1");
  ASSERT_EQ(f.groups->size(), 2u);
  EXPECT_EQ((*f.groups)[0].id, second);
  // With neither title nor folder the name is generated from the clock, so only its shape can be
  // checked: a fixed prefix and digits such as 03-07 14:05.
  EXPECT_TRUE(std::regex_match((*f.groups)[0].title, std::regex("群聊 \\d\\d-\\d\\d \\d\\d:\\d\\d")))
      << (*f.groups)[0].title;
  EXPECT_TRUE(fs::is_directory((*f.groups)[0].dir));
  // A new group starts with these two values; 3 is also what a stored maxBusy of 0 is repaired to
  // in LoadRepairsAndPages.
  EXPECT_EQ((*f.groups)[0].maxBusy, 3);
  EXPECT_EQ((*f.groups)[0].chainLimit, 20);
  // regex_match has to cover the whole string, so an id is exactly "g-" and 16 lowercase hex
  // digits, with nothing after them.
  EXPECT_TRUE(std::regex_match(second, std::regex("g-[0-9a-f]{16}")));
  // The change reached every client: the last broadcast is the group list.
  ASSERT_FALSE(host->broadcasts.empty());
  EXPECT_EQ(host->broadcasts.back().type, "groups");

  // A folder without a title names the group after the folder.
  fs::create_directories(dir / "proj");
  std::string named = createGroup("", (dir / "proj").string());
  EXPECT_EQ(groupInfo(named).title, "proj");
}

// Limits are inclusive and count characters, not bytes. The title with one Chinese character and
// 59 x is 60 characters but 62 bytes in UTF-8, and it passes; 61 ASCII characters do not.
TEST_F(GroupTest, TitleAndNoticeLimits) {
  open();
  struct Case {
    std::string title, notice;
    std::string error;  // "" accepted
  } cases[] = {
      {std::string(60, 'a'), "", ""},
      {std::string(61, 'a'), "", "群名太长(最多 %d 个字)"},
      {"群" + std::string(59, 'x'), "", ""},
      {"t", std::string(4001, 'n'), "群公告太长(最多 %d 个字)"},
  };
  for (const auto& c : cases) {
    Inbound in;
    in.type = "groupCreate";
    in.title = c.title;
    in.notice = c.notice;
    auto f = send(in);
    if (c.error.empty()) {
      EXPECT_EQ(f.type, "groupCreated") << c.title;
    } else {
      EXPECT_EQ(f.type, "error");
      // MsgKey carries the message template with its %d still unfilled, so the test compares the
      // key and not a finished sentence.
      EXPECT_EQ(f.MsgKey, c.error);
    }
  }
  Inbound in;
  in.type = "groupCreate";
  // Each line break becomes one space, and \r\n counts as a single break: five visible characters
  // come out, not six.
  in.title = "a\r\nb\nc";
  auto gid = send(in).groupId;
  EXPECT_EQ(groupInfo(gid).title, "a b c");
}

TEST_F(GroupTest, MemberAddRefusals) {
  open();
  fs::create_directories(dir / "grp" / "sub");
  // "grp2" begins with the text "grp", so a containment check by string prefix would wrongly
  // accept it as lying inside the group folder.
  fs::create_directories(dir / "grp2");
  fs::create_directories(dir / "outside");
  // The link lies inside the group folder but leads out of it. Its refusal below shows that links
  // are resolved before the folders are compared.
  fs::create_symlink(dir / "outside", dir / "grp" / "link");
  std::string gid = createGroup("g", (dir / "grp").string());
  // Alice has to be in the group first: the "ALICE" case below is a duplicate only because names
  // are compared without regard to letter case.
  ASSERT_EQ(addMember(gid, "Alice").type, "memberAdded");
  struct Case {
    std::string name, mdir, key;
  } cases[] = {
      {std::string(25, 'n'), "", "成员名太长(最多 %d 个字)"},
      {"", "", "成员名不能为空"},
      {"所有人", "", "「所有人」是保留的名字,换一个"},
      {"a＠b", "", "成员名里不能有 @ 或换行"},
      {"a@b", "", "成员名里不能有 @ 或换行"},
      {"ALICE", "", "群里已经有叫「%s」的成员了"},
      {"Sib", (dir / "grp2").string(), "成员的工作目录要在群的目录里面"},
      {"Par", dir.string(), "成员的工作目录要在群的目录里面"},
      {"Lnk", (dir / "grp" / "link").string(), "成员的工作目录要在群的目录里面"},
      {"Gone", (dir / "nope").string(), "目录不可用:要是允许范围里一个存在的文件夹"},
  };
  // Counts the windows made so far. Refusals must come before the host is asked for a window, or
  // each refused name would leave a window that belongs to nobody.
  int before = host->count("create ");
  for (const auto& c : cases) {
    auto f = addMember(gid, c.name, c.mdir);
    EXPECT_EQ(f.type, "error") << c.name;
    EXPECT_EQ(f.MsgKey, c.key) << c.name;
  }
  EXPECT_EQ(host->count("create "), before);
  // The limits themselves are accepted, and a folder inside the group folder too.
  EXPECT_EQ(addMember(gid, std::string(24, 'n')).type, "memberAdded");
  EXPECT_EQ(addMember(gid, "Sub", (dir / "grp" / "sub").string()).type, "memberAdded");
  auto g = groupInfo(gid);
  ASSERT_EQ(g.members->size(), 3u);
  // Members are listed in the order they were added, so index 2 is "Sub" with its own folder and
  // index 0 is Alice, who gave none and got the group's.
  EXPECT_EQ((*g.members)[2].dir, (dir / "grp" / "sub").string());
  EXPECT_EQ((*g.members)[0].dir, (dir / "grp").string());
}

// Twenty members, m0 to m19, are accepted; the next is refused while the count of created windows
// stays where it was.
TEST_F(GroupTest, TwentyFirstMemberRefusedBeforeAnyWindow) {
  open();
  std::string gid = createGroup("g");
  for (int i = 0; i < 20; i++) ASSERT_EQ(addMember(gid, "m" + std::to_string(i)).type, "memberAdded");
  int before = host->count("create ");
  auto f = addMember(gid, "m20");
  EXPECT_EQ(f.MsgKey, "一个群最多 %d 个成员");
  EXPECT_EQ(host->count("create "), before);
}

TEST_F(GroupTest, JoinRepeatsItsChecksAndUndoes) {
  open();
  std::string gid = createGroup("g");
  // While the window for "Bob" is made, another client adds a "bob".
  bool once = true;
  // Runs inside the outer add, after its first name check has passed with an empty group. The
  // nested Handle must therefore work while a window is being made. The inner window is titled
  // "bob", so it does not match "Bob" and the hook does not add again.
  host->onCreate = [&](const WindowSpec& s) {
    if (s.Title == "Bob" && once) {
      once = false;
      std::vector<Outbound> inner;
      Inbound in;
      in.type = "memberAdd";
      in.groupId = gid;
      protocol::MemberSpec ms;
      ms.name = "bob";
      in.member = ms;
      m->Handle([&](const Outbound& f) { inner.push_back(f); }, "", in);
      ASSERT_EQ(inner.back().type, "memberAdded");
    }
  };
  auto f = addMember(gid, "Bob");
  EXPECT_EQ(f.MsgKey, "群里已经有叫「%s」的成员了");
  // The name check is repeated once the window exists. The one close is Bob's window being undone,
  // and the one member left is the inner "bob".
  EXPECT_EQ(host->count("close "), 1);
  EXPECT_EQ(groupInfo(gid).members->size(), 1u);
}

TEST_F(GroupTest, AdoptAndRemove) {
  open();
  std::string gid = createGroup("g");
  // Gives the fake host a window that existed before the group, which the member then adopts
  // instead of getting a new one.
  host->titles["own"] = "my chat";
  auto f = addMember(gid, "Helper", "", "own");
  ASSERT_EQ(f.type, "memberAdded");
  EXPECT_EQ(f.windowId, "own");
  EXPECT_EQ(host->titles["own"], "Helper");
  auto g = groupInfo(gid);
  EXPECT_TRUE((*g.members)[0].adopted);
  // The folder of an adopted member comes from its window; the test passes no folder for it.
  EXPECT_EQ((*g.members)[0].dir, "/own/own");
  // Already in a group: the host's refusal, under the request's id.
  std::string other = createGroup("h");
  Inbound in;
  in.type = "memberAdd";
  in.reqId = "q7";
  in.groupId = other;
  protocol::MemberSpec ms;
  ms.name = "X";
  ms.windowId = "own";
  in.member = ms;
  auto refused = send(in);
  EXPECT_EQ(refused.MsgKey, "这个对话已经在一个群里了");
  EXPECT_EQ(refused.reqId, "q7");

  // Removing the adopted member releases its window; a created one is closed.
  auto created = addMember(gid, "Maker");
  Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  // The id comes from the list fetched before the removals; `g` is a snapshot and is fetched again
  // below to see the result.
  rm.memberId = (*g.members)[0].id;
  send(rm);
  EXPECT_EQ(host->count("release own Helper"), 1);
  // Checked between the two removals on purpose: after the second one a close is expected, and a
  // wrongly closed adopted window would no longer stand out.
  EXPECT_EQ(host->count("close "), 0);
  rm.memberId = created.memberId;
  send(rm);
  EXPECT_EQ(host->count("close " + created.windowId), 1);
  g = groupInfo(gid);
  EXPECT_TRUE(g.members->empty());
  EXPECT_EQ(g.lastMsg->text, "Maker 被移出群聊");
  EXPECT_EQ(g.lastMsg->kind, "status");
}

// A group has one lead at a time: L joins as lead, and giving the role to A takes it from L in the
// same update. A new name also reaches the member's window title and its persona.
TEST_F(GroupTest, MemberUpdateLeadNameAndFolder) {
  open();
  fs::create_directories(dir / "grp" / "a");
  std::string gid = createGroup("g", (dir / "grp").string());
  auto a = addMember(gid, "A");
  Inbound in;
  in.type = "memberAdd";
  in.groupId = gid;
  protocol::MemberSpec lead;
  lead.name = "L";
  lead.lead = true;
  in.member = lead;
  auto l = send(in);
  Inbound up;
  up.type = "memberUpdate";
  up.groupId = gid;
  up.memberId = a.memberId;
  protocol::MemberSpec ms;
  ms.lead = true;
  ms.name = "A2";
  up.member = ms;
  send(up);
  auto g = groupInfo(gid);
  EXPECT_TRUE((*g.members)[0].lead);
  EXPECT_FALSE((*g.members)[1].lead);
  EXPECT_EQ(host->titles[a.windowId], "A2");
  EXPECT_NE(host->personas[a.windowId].find("「A2」"), std::string::npos);
  // Another folder is refused before the engine is touched.
  protocol::MemberSpec mv;
  mv.dir = (dir / "grp" / "a").string();
  // The engine travels in the same request as the refused folder, so zero engine calls prove that
  // the request is rejected as a whole and not half applied.
  mv.engine = "codex";
  up.member = mv;
  EXPECT_EQ(send(up).MsgKey, "成员的工作目录建好后不能改;要换目录,先移出再重新添加");
  EXPECT_EQ(host->count("engine "), 0);
  (void)l;
}

// The persona text contains the group's title, so a rename has to rebuild it for the members, in
// the language passed with the request.
TEST_F(GroupTest, RenameGivesEveryMemberANewPersona) {
  open();
  std::string gid = createGroup("old");
  auto a = addMember(gid, "A");
  Inbound up;
  up.type = "groupUpdate";
  up.groupId = gid;
  up.title = "new";
  up.maxBusy = 50;
  up.isolated = false;
  send(up, "en");
  auto g = groupInfo(gid);
  EXPECT_EQ(g.title, "new");
  // Values above the ceiling are lowered, not refused: 50 becomes 20.
  EXPECT_EQ(g.maxBusy, 20);
  EXPECT_FALSE(g.isolated);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(host->personas[a.windowId].rfind("You are the member \"A\" of the group chat \"new\".", 0), 0u);
}

TEST_F(GroupTest, DeleteClosesCreatedAndReleasesAdopted) {
  open();
  std::string gid = createGroup("g");
  host->titles["own"] = "mine";
  auto c = addMember(gid, "C");
  addMember(gid, "O", "", "own");
  Inbound del;
  del.type = "groupDelete";
  del.groupId = gid;
  // An accepted delete shows up as an empty type; the repeated one below does answer, with an
  // error.
  EXPECT_TRUE(send(del).type.empty());
  EXPECT_EQ(host->count("close " + c.windowId), 1);
  EXPECT_EQ(host->count("release own O"), 1);
  EXPECT_TRUE(m->Frame("").groups->empty());
  EXPECT_EQ(send(del).MsgKey, "群聊不存在(可能已被删除)");
}

TEST_F(GroupTest, PinsOnlyWhereUnset) {
  open();
  std::string a = createGroup("a"), b = createGroup("b");
  // Stores an explicit false for a. That counts as set, so the next call, whose last argument
  // limits it to groups without a value, leaves a alone and pins only b. The unknown id "nope" is
  // skipped.
  m->SetPinned({a}, false, false);
  m->SetPinned({a, b, "nope"}, true, true);
  EXPECT_FALSE(groupInfo(a).pinned);
  EXPECT_TRUE(groupInfo(b).pinned);
  // Without that limit the call overwrites the stored value, so a becomes pinned.
  m->SetPinned({a}, true, false);
  EXPECT_TRUE(groupInfo(a).pinned);
}

// Builds a groups.json with damage the loader has to repair: a null group, a group, a member and a
// queue entry with empty ids, a null member, two leads and a chainLimit of 500. The arguments add
// an odd maxBusy and a nextSeq that can lag behind the messages.
std::string fixture(int msgs, int maxBusy, int nextSeq, int lastSeq) {
  std::string s = R"({"version":1,"groups":[null,{"id":""},{"id":"g-1","title":"T","dir":"/x","maxBusy":)" +
                  std::to_string(maxBusy) + R"(,"chainLimit":500,"nextSeq":)" + std::to_string(nextSeq) +
                  R"(,"members":[null,{"id":"mb-1","windowId":"w1","name":"A","lead":true},{"id":"mb-2","windowId":"w2","name":"B","lead":true},{"id":""}],"queue":[{"id":"","memberId":"mb-1"},{"id":"d-1","memberId":"mb-1","trigger":{"id":"x"}}],"msgs":[)";
  for (int i = 1; i <= msgs; i++) {
    if (i > 1) s += ",";
    // Only the last message takes lastSeq. With 2 messages and lastSeq 9 the sequence numbers are
    // 1 and 9, while nextSeq may still say 5.
    int seq = i == msgs ? lastSeq : i;
    s += R"({"id":"g-1-)" + std::to_string(seq) + R"(","at":1,"from":"user","kind":"say","text":"m)" +
         std::to_string(i) + R"(","seq":)" + std::to_string(seq) + "}";
  }
  s += "]}]}";
  return s;
}

TEST_F(GroupTest, LoadRepairsAndPages) {
  ASSERT_TRUE(base::write_file_atomic(path(), fixture(120, 0, 5, 120)).has_value());
  open();
  auto g = groupInfo("g-1");
  // 0 is replaced by the default 3, while chainLimit 500 is cut to its maximum of 200.
  EXPECT_EQ(g.maxBusy, 3);
  EXPECT_EQ(g.chainLimit, 200);
  // The null member and the one with an empty id are dropped, and of the two queue entries only
  // d-1 stays.
  EXPECT_EQ(g.members->size(), 2u);
  EXPECT_EQ(g.queued, 1);
  EXPECT_EQ(m->Busy(), 1);
  // Two leads in the file: the first counts.
  EXPECT_EQ(std::get<1>(m->LeadToolsOn("w1")), "mb-1");
  EXPECT_FALSE(std::get<2>(m->LeadToolsOn("w2")));
  EXPECT_TRUE(m->IsMember("g-1", "mb-2", "w2"));
  EXPECT_FALSE(m->IsMember("g-1", "mb-2", "w1"));

  Inbound h;
  h.type = "groupHistory";
  h.groupId = "g-1";
  std::vector<std::pair<size_t, bool>> pages;
  for (int i = 0; i < 3; i++) {
    auto f = send(h);
    ASSERT_EQ(f.type, "groupHistory");
    pages.emplace_back(f.messages->size(), *f.hasMore);
    // The oldest message of a page is the cursor for the next one. With 120 messages the pages
    // hold 71 to 120, 21 to 70 and 1 to 20, and only the last says there is no more.
    if (!f.messages->empty()) h.before = f.messages->front().id;
  }
  EXPECT_EQ(pages, (std::vector<std::pair<size_t, bool>>{{50, true}, {50, true}, {20, false}}));
  // An unknown cursor gives an empty page; falling back to the newest page would make a client
  // show the same messages twice.
  h.before = "g-1-9999";
  EXPECT_TRUE(send(h).messages->empty());
  // Messages read from the file are not broadcast again.
  host->broadcasts.clear();
  m->flush();
  EXPECT_TRUE(host->broadcasts.empty());
}

TEST_F(GroupTest, LoadClampsAndCatchesUpTheSequence) {
  // nextSeq says 5 while a message already has 9. Loading must move past the highest one, so the
  // next message is g-1-10; going on from 5 would in time give out 9 again.
  ASSERT_TRUE(base::write_file_atomic(path(), fixture(2, 50, 5, 9)).has_value());
  open();
  EXPECT_EQ(groupInfo("g-1").maxBusy, 20);
  host->broadcasts.clear();
  m->LeadNote("g-1", "mb-1", "%s 停下了", {});
  // One note makes two broadcasts in this order: the message, then the list.
  ASSERT_EQ(host->broadcasts.size(), 2u);
  EXPECT_EQ(host->broadcasts[0].type, "groupMsg");
  EXPECT_EQ(host->broadcasts[0].msg->id, "g-1-10");
  EXPECT_EQ(host->broadcasts[0].msg->text, "A 停下了");
  EXPECT_EQ(host->broadcasts[1].type, "groups");
  // mb-9 is not a member of the group, so nothing is posted and the count stays at 2.
  m->LeadNote("g-1", "mb-9", "%s 停下了", {});
  EXPECT_EQ(host->broadcasts.size(), 2u);
}

TEST_F(GroupTest, CorruptFileIsMovedAsideWithoutReplacingAnEarlierCopy) {
  ASSERT_TRUE(base::write_file_atomic(path(), "not json").has_value());
  open();
  EXPECT_TRUE(m->Frame("").groups->empty());
  // The manager is dropped before the file is seeded again, so the second bad file is met by a
  // fresh start and needs a name other than the first copy's.
  m.reset();
  ASSERT_TRUE(base::write_file_atomic(path(), "second").has_value());
  open();
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("groups.json.corrupt-")) aside.push_back(base::read_file(e.path()).value());
  // A directory is listed in no fixed order, so the contents are sorted before the comparison.
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"not json", "second"}));
  // Starting after a bad file does not write an empty one; the path stays free until something
  // changes.
  EXPECT_FALSE(fs::exists(path()));
  // The next change writes a fresh file.
  createGroup("fresh");
  ASSERT_TRUE(m->WaitSaved(std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(GroupTest, FileThatCannotBeMovedAsideIsNeverWritten) {
  ASSERT_TRUE(base::write_file_atomic(path(), "{bad").has_value());
  // renameFile is a replaceable function shared by the tests in this program, so the real one is
  // kept and put back as soon as open() has tried the move.
  auto keep = renameFile;
  renameFile = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  open();
  renameFile = keep;
  createGroup("x");
  // The result is ignored because no save is expected to succeed; what counts is that the
  // unreadable text, of which no copy could be made, is still there.
  m->WaitSaved(std::chrono::seconds(10));
  EXPECT_EQ(base::read_file(path()).value(), "{bad");
}

// Creation, 50 updates from ten threads and a final update make up to 52 changes. Fewer than 51
// writes means that at least some of them shared a save.
TEST_F(GroupTest, SavedFileIsPrivateOrderedAndCoalesced) {
  open();
  std::string gid = createGroup("g");
  // Each change is answered after its save; changes from several connections at once share saves.
  std::vector<std::thread> ts;
  for (int t = 0; t < 10; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        Inbound up;
        up.type = "groupUpdate";
        up.groupId = gid;
        up.title = "t" + std::to_string(t * 5 + i);
        m->Handle([](const Outbound&) {}, "", up);
      }
    });
  for (auto& t : ts) t.join();
  // The threads finish in any order, so one more update after the joins fixes the title that the
  // checks below rely on.
  Inbound last;
  last.type = "groupUpdate";
  last.groupId = gid;
  last.title = "t49";
  send(last);
  ASSERT_TRUE(m->WaitSaved(std::chrono::seconds(10)));
  EXPECT_LT(m->writesForTest(), 51);
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = base::read_file(path()).value();
  // Pins the layout: two spaces of indentation, version before groups, id before title. An empty
  // member list is written, while an empty notice and an unset pin are left out, and the text does
  // not end in a newline.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"groups\": [\n    {\n      \"id\": \"" + gid + "\",\n      \"title\": \"t49\"", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\"members\": []"), std::string::npos);
  EXPECT_EQ(text.find("\"notice\""), std::string::npos);
  EXPECT_EQ(text.find("\"pinned\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
    EXPECT_FALSE(base::is_atomic_temp_name(e.path().filename().string()));
  }
  // What was saved comes back; what an earlier version's crash left is removed at start.
  m.reset();
  // Has the name pattern of an abandoned temporary file and must go at start. The notes file
  // shares only the ".groups-" beginning, and a cleanup by prefix alone would delete it.
  std::ofstream(dir / ".groups-a1B2c3.tmp") << "{";
  std::ofstream(dir / ".groups-notes.txt") << "mine";
  open();
  EXPECT_FALSE(fs::exists(dir / ".groups-a1B2c3.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".groups-notes.txt"));
  EXPECT_EQ(groupInfo(gid).title, "t49");
}

// Every answer and list a client sees after a change is already in groups.json.
struct DiskCheckHost : FakeHost {
  // Path of groups.json; set it before the manager opens, since Broadcast reads it.
  std::string file;
  std::vector<std::string> faults;
  // Reads the file at the moment a list goes out and looks for the id of each group and member in
  // it. The search text includes the space after the colon, as the saved layout has it. Findings
  // are collected for the test to check at its end, and the frame is still passed on so that it is
  // recorded as usual.
  void Broadcast(const Outbound& f) override {
    if (f.type == "groups" && f.groups) {
      std::string text = base::read_file(file).value_or("");
      for (const auto& g : *f.groups) {
        if (text.find("\"id\": \"" + g.id + "\"") == std::string::npos) faults.push_back("list shows unsaved group " + g.id);
        for (const auto& mb : g.members.value_or(std::vector<protocol::MemberInfo>{}))
          if (text.find("\"id\": \"" + mb.id + "\"") == std::string::npos) faults.push_back("list shows unsaved member " + mb.id);
      }
    }
    FakeHost::Broadcast(f);
  }
};

TEST_F(GroupTest, AnswersAndListsFollowTheSave) {
  auto checked = std::make_shared<DiskCheckHost>();
  // Carries the fixture's setting over to the host that takes its place. The swap has to come
  // before open(), which builds the manager.
  checked->fresh = host->fresh;
  checked->file = path();
  host = checked;
  open();
  std::vector<std::string> faults;
  auto onDisk = [&](const std::string& id) {
    return base::read_file(path()).value_or("").find("\"id\": \"" + id + "\"") != std::string::npos;
  };
  // Looks at the disk from inside the reply, the earliest moment a client could act on it; a check
  // after send() returned would also pass if the save came late. Replies are still recorded as
  // before.
  reply = [&](const Outbound& f) {
    replies.push_back(f);
    if (f.type == "groupCreated" && !onDisk(f.groupId)) faults.push_back("groupCreated before save");
    if (f.type == "memberAdded" && !onDisk(f.memberId)) faults.push_back("memberAdded before save");
  };
  std::string gid = createGroup("g");
  std::string other = createGroup("other");
  std::string a = addMember(gid, "A").memberId;
  std::string b = addMember(gid, "B").memberId;
  Inbound rm;
  rm.type = "memberRemove";
  rm.groupId = gid;
  rm.memberId = a;
  send(rm);
  // Removals obey the same rule: once send() is back, the id is gone from the file.
  EXPECT_FALSE(onDisk(a));
  Inbound del;
  del.type = "groupDelete";
  del.groupId = other;
  send(del);
  EXPECT_FALSE(onDisk(other));
  EXPECT_TRUE(onDisk(b));
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(checked->faults.empty()) << checked->faults.front();
}

TEST_F(GroupTest, CloseChangesShareTheirListBroadcasts) {
  auto checked = std::make_shared<DiskCheckHost>();
  checked->fresh = host->fresh;
  checked->file = path();
  host = checked;
  open();
  std::string gid = createGroup("g");
  auto lists = [&] {
    // Updates run on several threads, so the list of broadcasts is copied under the host's mutex.
    std::lock_guard l(checked->mu);
    std::vector<Outbound> out;
    for (const auto& f : checked->broadcasts)
      if (f.type == "groups") out.push_back(f);
    return out;
  };
  // Taken after the group was created, so that its own list is not counted with the burst.
  const size_t before = lists().size();
  std::vector<std::thread> ts;
  for (int t = 0; t < 10; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        Inbound up;
        up.type = "groupUpdate";
        up.groupId = gid;
        up.title = "t" + std::to_string(t * 5 + i);
        m->Handle([](const Outbound&) {}, "", up);
      }
    });
  for (auto& t : ts) t.join();
  Inbound last;
  last.type = "groupUpdate";
  last.groupId = gid;
  last.title = "last";
  send(last);
  auto after = lists();
  ASSERT_GT(after.size(), before);
  // 50 threaded updates and the last one are 51 changes; fewer than 51 lists means that some were
  // merged.
  EXPECT_LT(after.size() - before, 51u);
  // The list a burst ends with is the newest, and it was on disk when it went out.
  ASSERT_TRUE(after.back().groups && !after.back().groups->empty());
  EXPECT_EQ(after.back().groups->front().title, "last");
  EXPECT_NE(base::read_file(path()).value_or("").find("\"title\": \"last\""), std::string::npos);
  EXPECT_TRUE(checked->faults.empty()) << checked->faults.front();
}

TEST_F(GroupTest, LongListsArePacedAndTheNewestArrives) {
  open();
  // Three full groups: a list long enough to be held between broadcasts.
  std::vector<std::string> gids;
  // Makes 3 groups of 20, so each list carries 60 members.
  for (int g = 0; g < 3; g++) {
    gids.push_back(createGroup("g" + std::to_string(g)));
    for (int i = 0; i < 20; i++) addMember(gids.back(), "M" + std::to_string(i));
  }
  auto lists = [&] {
    std::lock_guard l(host->mu);
    std::vector<Outbound> out;
    // Counts only lists without a request id, that is broadcasts and not an answer to one client's
    // request.
    for (const auto& f : host->broadcasts)
      if (f.type == "groups" && f.reqId.empty()) out.push_back(f);
    return out;
  };
  const size_t before = lists().size();
  // Changes one after another, each answered before the next, as one client makes them.
  for (int i = 0; i < 30; i++) {
    Inbound up;
    up.type = "groupUpdate";
    up.groupId = gids[0];
    up.title = "t" + std::to_string(i);
    send(up);
  }
  // Measured before any waiting; the held list that follows later must not count here.
  const size_t right_after = lists().size() - before;
  EXPECT_LT(right_after, 30u) << "a whole long list went out for every change";
  // The held list follows with the newest state.
  for (int i = 0; i < 200; i++) {
    auto all = lists();
    if (all.size() > before && all.back().groups) {
      bool newest = false;
      for (const auto& g : *all.back().groups) newest = newest || g.title == "t29";
      if (newest) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto all = lists();
  ASSERT_TRUE(all.back().groups);
  // Looked up again because the loop may also have ended by running out of tries.
  bool newest = false;
  for (const auto& g : *all.back().groups) newest = newest || g.title == "t29";
  EXPECT_TRUE(newest) << "the last change never reached the watchers";
}

// A window absent at start is no proof that it was closed, so the member stays in the group and in
// the file. It is a dispatch to such a window that removes the member, as
// GoneWindowsLeaveTheGroupAndTheRestCarriesOn shows.
TEST_F(GroupTest, MemberWithoutItsWindowAtStartIsKept) {
  open();
  std::string gid = createGroup("g");
  std::string a = addMember(gid, "A").memberId;
  std::string b = addMember(gid, "B").memberId;
  std::string winA = groupInfo(gid).members->at(0).windowId;
  m.reset();
  {
    std::lock_guard l(host->mu);
    host->titles.erase(winA);  // the window list lost A's window (a crash between the two saves)
  }
  open();
  m->Resume();
  ASSERT_TRUE(m->WaitSaved(std::chrono::seconds(5)));
  auto members = groupInfo(gid).members.value();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_NE(base::read_file(path()).value_or("").find(a), std::string::npos);
}

// --- Scheduling ---

struct ScheduleTest : GroupTest {
  std::string gid;
  // Filled by group() under the names used there; a test that renamed a member would still look it
  // up by the old name.
  std::map<std::string, std::string> id, win;  // name -> member id, window id

  void SetUp() override {
    GroupTest::SetUp();
    open();
  }
  // Creates the group and adds the names in order; the first becomes lead unless `lead` is false.
  // A failed ASSERT in here leaves only this helper, and the calling test goes on.
  void group(const std::vector<std::string>& names, bool lead = true) {
    gid = createGroup("T");
    for (size_t i = 0; i < names.size(); i++) {
      Inbound in;
      in.type = "memberAdd";
      in.groupId = gid;
      protocol::MemberSpec ms;
      ms.name = names[i];
      if (i == 0 && lead) ms.lead = true;
      in.member = ms;
      auto f = send(in);
      ASSERT_EQ(f.type, "memberAdded") << f.MsgKey;
      id[names[i]] = f.memberId;
      win[names[i]] = f.windowId;
    }
  }
  // A limit passed as {} is left out of the request, so tests can change one setting and keep the
  // others.
  void set(std::optional<int64_t> maxBusy, std::optional<int64_t> chainLimit, std::optional<bool> isolated = {}) {
    Inbound in;
    in.type = "groupUpdate";
    in.groupId = gid;
    if (maxBusy) in.maxBusy = *maxBusy;
    if (chainLimit) in.chainLimit = *chainLimit;
    in.isolated = isolated;
    send(in);
  }
  Outbound post(const std::string& text, std::vector<std::string> to = {}) {
    Inbound in;
    in.type = "groupSend";
    in.groupId = gid;
    in.text = text;
    // "*" goes through as it is and other names become member ids. A name not in the map yields an
    // empty id, which PostRefusals uses as a mention that matches nobody.
    for (auto& n : to) in.mentions.push_back(n == "*" ? "*" : id[n]);
    return send(in);
  }
  Outbound stop() {
    Inbound in;
    in.type = "groupStop";
    in.groupId = gid;
    return send(in);
  }
  // Ends the turn running in the member's window; the next waiting prompt starts.
  void finish(const std::string& name, int outcome, const std::string& text, std::vector<std::string> texts = {}) {
    // The fake window moves on first: the running job is taken out and the next waiting prompt
    // starts. TurnEnded comes after the lock is released, because the manager may hand new work to
    // the host from within it. Outcome 0 is a finished turn, 1 a stopped one and 2 a failed one.
    std::string w = win[name], job;
    {
      std::lock_guard l(host->mu);
      job = std::exchange(host->running[w], "");
      auto& q = host->waiting[w];
      if (!q.empty()) {
        host->running[w] = q.front();
        q.erase(q.begin());
      }
    }
    ASSERT_FALSE(job.empty()) << name << " runs nothing";
    m->TurnEnded(w, job, outcome, text, texts);
  }
  // One history request without a cursor returns at most the newest 50 messages, so countText()
  // sees no further back than that.
  std::vector<std::string> texts() {
    Inbound in;
    in.type = "groupHistory";
    in.groupId = gid;
    auto f = send(in);
    std::vector<std::string> out;
    for (const auto& msg : *f.messages) out.push_back(msg.text);
    return out;
  }
  int countText(const std::string& t) {
    auto all = texts();
    return static_cast<int>(std::count(all.begin(), all.end(), t));
  }
  std::vector<FakeHost::Sent> sentTo(const std::string& name) {
    std::vector<FakeHost::Sent> out;
    for (const auto& s : host->sent)
      if (s.window == win[name]) out.push_back(s);
    return out;
  }
};

TEST_F(ScheduleTest, PostGoesToTheLeadAndTheLeadsReportHandsOn) {
  group({"L", "A", "B"});
  auto sentFrame = post("build it");
  EXPECT_EQ(sentFrame.type, "groupSent");
  EXPECT_FALSE(sentFrame.msgId.empty());
  ASSERT_EQ(host->sent.size(), 1u);
  const auto& s = host->sent[0];
  EXPECT_EQ(s.window, win["L"]);
  // The display text is the sender's line alone; the prompt begins with the same line and then
  // adds the context block, which must appear once.
  EXPECT_EQ(s.display, "群聊「T」· 你:build it");
  EXPECT_TRUE(s.prompt.starts_with("群聊「T」· 你:build it\n\n<group-chat-context>\n")) << s.prompt;
  size_t opens = 0;
  // Moving on by one after each hit makes find() look for the next occurrence instead of returning
  // the same one for ever.
  for (size_t at = 0; (at = s.prompt.find("<group-chat-context>", at)) != std::string::npos; at++) opens++;
  EXPECT_EQ(opens, 1u);
  EXPECT_NE(s.prompt.find("现在交给你的消息"), std::string::npos);
  // No host answer about the lead tools: they are not named.
  EXPECT_EQ(s.prompt.find("orvane"), std::string::npos);
  EXPECT_TRUE(s.persona.starts_with("你是群聊「T」里的成员「L」。"));

  int busyDuring = -1;
  // Reads the count from inside the host call, so the job handed over during finish() must already
  // be counted then. Afterwards Busy() is 0 although A is still working: it counts jobs not yet
  // given to a window, not running turns.
  host->onDispatch = [&] { busyDuring = m->Busy(); };
  m->DispatchStarted(win["L"], s.job);
  finish("L", 0, "@A please write the parser");
  EXPECT_GT(busyDuring, 0);
  EXPECT_EQ(m->Busy(), 0);
  auto a = sentTo("A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].display, "群聊「T」· L:@A please write the parser");
  EXPECT_NE(a[0].prompt.find("这件活是组长「L」分派的"), std::string::npos);
  // The lead mentioned only A, so B gets nothing.
  EXPECT_TRUE(sentTo("B").empty());
  EXPECT_EQ(countText("L 开始干活"), 1);
  EXPECT_EQ(countText("@A please write the parser"), 1);

  // The member's report goes back to the lead as a forward; a report with nothing
  // pending from the lead closes the task.
  finish("A", 0, "parser done");
  auto l = sentTo("L");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[1].prompt.find("这是「A」的汇报"), std::string::npos);
  finish("L", 0, "All done.");
  EXPECT_EQ(countText("组长:这件事做完了"), 1);
  EXPECT_EQ(m->Busy(), 0);
}

TEST_F(ScheduleTest, MaxBusyCountsMembersNotJobs) {
  group({"L", "A", "B"});
  set(1, {});
  post("one", {"A"});
  post("two", {"B"});
  post("three", {"A"});
  // With a limit of 1, A takes the only place and B's job waits. The third post still goes to A
  // although it came after B's, because A already counts as busy and adds no further member.
  ASSERT_EQ(sentTo("A").size(), 2u);
  EXPECT_TRUE(sentTo("B").empty());
  EXPECT_EQ(countText("A 在排队"), 1);
  EXPECT_EQ(countText("B 在排队(同时干活的已经有 1 人)"), 1);
  EXPECT_EQ(m->Busy(), 1);  // B's job waits
  finish("A", 0, "first");
  // A's place is free only when both its jobs are done; letting B start here would put two members
  // to work at once.
  EXPECT_TRUE(sentTo("B").empty());  // A still has its second job out
  finish("A", 0, "second");
  ASSERT_EQ(sentTo("B").size(), 1u);
  EXPECT_EQ(sentTo("B")[0].display, "群聊「T」· 你:two");
}

TEST_F(ScheduleTest, IsolatedMembersGetTheirOwnSection) {
  group({"L", "A", "B"});
  std::string text = "Context for everyone\n@A parser\n@B docs";
  post(text, {"L", "A", "B"});
  auto a = sentTo("A"), b = sentTo("B"), l = sentTo("L");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(l.size(), 1u);
  // A member gets the common opening lines and the section that begins with its own mention, not
  // the section of the other. The lead gets the whole text and is told that the others received it
  // directly.
  EXPECT_EQ(a[0].display, "群聊「T」· 你:Context for everyone\n@A parser");
  EXPECT_EQ(b[0].display, "群聊「T」· 你:Context for everyone\n@B docs");
  EXPECT_EQ(l[0].display, "群聊「T」· 你:" + text);
  EXPECT_NE(l[0].prompt.find("这条消息其他成员也直接收到了"), std::string::npos);

  // A non-lead member's mention reaches only the lead.
  finish("A", 0, "done; @B please check and @L fyi");
  EXPECT_TRUE(sentTo("B").size() == 1u);
  EXPECT_EQ(countText("A 提到了 @B —— 成员互相隔离,没有转过去;要交给它,你来 @"), 1);
  // The first is the post itself and the second is A's report. The extra @L in that report does
  // not send it twice.
  EXPECT_EQ(sentTo("L").size(), 2u);
}

TEST_F(ScheduleTest, ChainCapPausesOnceAndAPostResetsIt) {
  group({"L", "A", "B", "C"});
  set({}, 2, false);
  post("plan");
  // With a limit of 2 the hand-offs to A and B use up the count and C meets the cap. "Nobody" is
  // no member and gets its own notice.
  finish("L", 0, "@A one\n@B two\n@C three\n@Nobody four");
  EXPECT_EQ(sentTo("A").size(), 1u);
  EXPECT_EQ(sentTo("B").size(), 1u);
  EXPECT_TRUE(sentTo("C").empty());
  const std::string pause = "自动派活到了上限(2 次),已暂停 —— 你发一条消息就接着来";
  EXPECT_EQ(countText(pause), 1);
  EXPECT_EQ(countText("没有叫「Nobody」的成员"), 1);
  finish("A", 0, "@C yours");
  // A's hand-off is held back too, but the pause is announced once, so the count of notices stays
  // at 1 and chainUsed at 2.
  EXPECT_TRUE(sentTo("C").empty());
  EXPECT_EQ(countText(pause), 1);
  EXPECT_EQ(groupInfo(gid).chainUsed, 2);
  post("again", {"C"});
  // A post by the user sets the count back to 0 and is not counted itself.
  EXPECT_EQ(groupInfo(gid).chainUsed, 0);
  EXPECT_EQ(sentTo("C").size(), 1u);
}

TEST_F(ScheduleTest, StopWithdrawsWhatHasNotStartedAndReportsHandNothingOn) {
  group({"L", "A", "B"});
  set(1, {}, false);
  post("a1", {"A"});
  post("a2", {"A"});
  post("a3", {"A"});
  post("b1", {"B"});
  ASSERT_EQ(sentTo("A").size(), 3u);
  EXPECT_EQ(m->Busy(), 1);
  stop();
  // a1 is already running, so the three withdrawn jobs are a2 and a3, waiting in A's window, and
  // b1, still in the group's queue.
  EXPECT_EQ(countText("已全部停下,撤回了 3 件还没开始的活"), 1);
  // One stop for each of the three jobs given to A; b1 was held back by the limit and had reached
  // no window.
  EXPECT_EQ(host->count("stop "), 3);
  EXPECT_EQ(m->Busy(), 0);
  // The running turn ends after the stop: its outcome is posted, nothing is handed on.
  finish("A", 0, "@B take over");
  EXPECT_TRUE(sentTo("B").empty());
  EXPECT_EQ(countText("@B take over"), 1);
  EXPECT_EQ(groupInfo(gid).queued, 0);
  // The stopped job's later reports change nothing.
  size_t before = texts().size();
  // sent[0] is a1, whose end was reported just above; a second report for it must neither post a
  // message nor pass work to B.
  m->TurnEnded(win["A"], host->sent[0].job, 0, "@B again", {});
  EXPECT_EQ(texts().size(), before);
}

TEST_F(ScheduleTest, StoppedAndFailedTurnsPostNotices) {
  group({"L", "A"});
  post("x", {"A"});
  finish("A", 1, "");
  post("y", {"A"});
  finish("A", 2, "\n  \nboom: it broke\nstack");
  post("z", {"A"});
  finish("A", 2, "");
  EXPECT_EQ(countText("A 停下了"), 1);
  // The notice quotes the first line that is not blank: "\n  \n" is skipped and "stack" is left
  // out. With no text at all the general wording is used.
  EXPECT_EQ(countText("A 出错了:boom: it broke"), 1);
  EXPECT_EQ(countText("A 出错了(详情在单聊里)"), 1);
  // Stopped and failed turns are not forwarded to the lead as reports.
  EXPECT_TRUE(sentTo("L").empty());
  m->QueuePaused(win["A"]);
  // The second call must not repeat the notice, so the count is 1.
  m->QueuePaused(win["A"]);
  EXPECT_EQ(countText("A 上一轮出错了,排着的活暂停了 —— 去单聊里处理一下,发任意一条消息就接着来"), 1);
}

TEST_F(ScheduleTest, GoneWindowsLeaveTheGroupAndTheRestCarriesOn) {
  group({"L", "A", "B"});
  set(1, {}, false);
  {
    std::lock_guard l(host->mu);
    host->titles.erase(win["A"]);  // A's window vanished
  }
  post("to a", {"A"});
  post("to b", {"B"});
  // A's dispatch failed: A is removed and B goes out in the same call.
  EXPECT_EQ(countText("A 的对话找不到了,已移出群聊"), 1);
  EXPECT_EQ(sentTo("B").size(), 1u);
  // B was running the job just sent. Closing its window from outside removes the member too,
  // leaves only L and keeps no job counted as open.
  m->WindowClosed(win["B"]);
  EXPECT_EQ(countText("B 的对话在别处被关掉了,已移出群聊"), 1);
  EXPECT_EQ(groupInfo(gid).members->size(), 1u);
  EXPECT_EQ(m->Busy(), 0);
}

TEST_F(ScheduleTest, RestartPicksTheScheduleUp) {
  group({"L", "A", "B"});
  set(1, {}, false);
  post("to a", {"A"});
  post("to b", {"B"});
  // The queue must be on disk before the manager is dropped, or the restart would have no waiting
  // job to pick up.
  m->flush();
  ASSERT_TRUE(m->WaitSaved(std::chrono::seconds(5)));
  m.reset();
  {
    std::lock_guard l(host->mu);
    // The job A had is now unknown to its window. It is reported as interrupted and not sent
    // again, since it may have been partly done, and this frees the one place for B's waiting job.
    host->running.clear();  // A's window lost its prompt
  }
  open();
  m->Resume();
  EXPECT_EQ(countText("A 的活在电脑端重启时中断了,结果没收到 —— 去单聊里看做到哪了"), 1);
  EXPECT_EQ(countText("电脑端重启过:接着派还没放出去的 1 件活"), 1);
  EXPECT_EQ(sentTo("B").size(), 1u);
  EXPECT_EQ(m->Busy(), 0);
  // A job the window still holds is reported as usual.
  finish("B", 0, "done");
  EXPECT_EQ(countText("done"), 1);
}

TEST_F(ScheduleTest, PostRefusals) {
  group({"L"}, false);
  struct Case {
    std::string text, error;
  } cases[] = {{" \n\t", "消息不能为空"}, {std::string(50001, 'x'), "消息太长了(最多 %d 个字)"}};
  for (const auto& c : cases) {
    auto f = post(c.text);
    EXPECT_EQ(f.type, "error");
    EXPECT_EQ(f.MsgKey, c.error);
  }
  EXPECT_EQ(post(std::string(50000, 'x')).type, "groupSent");
  // No lead and no mention: recorded, nothing runs.
  EXPECT_TRUE(host->sent.empty());
  // "*" reaches L and the unknown name is ignored, so L gets the message once.
  EXPECT_EQ(post("x", {"*", "nobody"}).type, "groupSent");
  EXPECT_EQ(sentTo("L").size(), 1u);
  Inbound in;
  in.type = "groupSend";
  in.groupId = "g-missing";
  in.text = "x";
  EXPECT_EQ(send(in).MsgKey, "群聊不存在(可能已被删除)");
}

// A folder lies within itself, with or without a trailing slash. ".." is resolved first, so
// /a/b/../c is /a/c and outside /a/b, and /a/bc is a sibling despite the shared beginning. A
// relative path is refused.
TEST(Within, ComparesPathsNotPrefixes) {
  struct Case {
    std::string path, root;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},      {"/a/b/../c", "/a/b", false}, {"/a/b/", "/a/b", true},
      {"relative", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.path, c.root), c.want) << c.path << " in " << c.root;
}

// Traditional Chinese gets the Chinese text, while Japanese falls back to English. With an empty
// role the role lines are left out entirely, heading included.
TEST(Persona, FollowsTheGroupLocale) {
  EXPECT_EQ(personaText("zh-Hant", "G", "N", ""),
            "你是群聊「G」里的成员「N」。\n带 <group-chat-context> "
            "块的消息是群里派给你的活(块里是群里的上下文);其余的是用户在单聊里直接跟你说的。");
  std::string en = personaText("ja", "G", "N", "tests");
  EXPECT_EQ(en.rfind("You are the member \"N\" of the group chat \"G\".\nYour role:\ntests\nMessages with a", 0), 0u);
}

// Folding has to reach beyond ASCII: accented Latin and Greek capitals match their small letters,
// which a byte-wise tolower would not manage in UTF-8.
TEST(FoldCase, IgnoresLetterCase) {
  EXPECT_EQ(foldCase("ÄbC"), foldCase("äBc"));
  EXPECT_EQ(foldCase("ΣΑ"), foldCase("σα"));
  EXPECT_NE(foldCase("a"), foldCase("b"));
}

}  // namespace
}  // namespace zvt::group
