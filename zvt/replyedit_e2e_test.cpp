// Reading, editing and rewriting one reply of a window's Claude session through the built
// server, and the prompt wrap stripped from the history it shows: the fake claude, and once
// the installed claude agent against the loopback Messages API writing its own session file.
#include <gtest/gtest.h>

#include "testing/agenthome/agent_home.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

// Serves as the session file's name and also appears inside each of its lines, so an edit that
// starts a new session has to change both.
const std::string kSid = "0b6f3f0e-9c1a-4d55-8e2b-6a7c5d4e3f21";
const std::string kCmd = "cmd-1767261900000-1-0a1b2c3d";

// Leaves out empty lines, so a closing newline adds no element: "a\nb\n" gives two strings. The
// line counts compared below depend on that.
std::vector<std::string> linesOf(const std::string& data) {
  std::vector<std::string> out;
  for (auto l : base::split(data, '\n'))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

struct Home {
  // Must stay first: the two members below are initialised from it, in the order of declaration.
  testing::TempHome home;
  std::string project = home.path() + "/project";
  std::string projectDir = claudeProjectDir(home, project);

  // One window on the project, and optionally its session (and a ledger that binds kCmd to a1).
  void seed(const std::string& session, const std::string& sessionFile = "", bool ledger = true) {
    // An empty session id gives a window that has not talked to an agent yet.
    seedWindow(home, project, session);
    std::filesystem::create_directories(home.state_dir() + "/transcripts");
    // Without session text just the window is seeded, and the agent is left to write its own file.
    if (sessionFile.empty()) return;
    std::filesystem::create_directories(projectDir);
    EXPECT_TRUE(base::write_file_atomic(projectDir + "/" + session + ".jsonl", sessionFile, 0600));
    if (!ledger) return;
    // The first line records the command; the second ties reply a1 to it through aliasOf. That is
    // how a client holding just the command's uid can still reach the reply.
    EXPECT_TRUE(base::write_file_atomic(
        home.state_dir() + "/transcripts/w1.jsonl",
        R"({"uid":")" + kCmd + R"(","kind":"command","text":"hello","ts":1767261900000})" "\n"
        R"({"uid":"a1","kind":"","text":"","ts":1767261900100,"aliasOf":")" + kCmd + R"("})" "\n",
        0600));
  }
};

// A user message, a reply of blocks with thinking, a later turn.
std::string sessionFile() {
  return R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":")" + kSid +
         R"(","message":{"role":"user","content":"hello"}})" "\n"
         R"({ "uuid":"a1","type":"assistant","parentUuid":"u1","sessionId":")" + kSid +
         R"(","message":{"role":"assistant","id":"m1","usage":{"n":1.50},"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"  old reply \u003c  "}]}})" "\n"
         R"({"type":"user","uuid":"u2","parentUuid":"a1","sessionId":")" + kSid +
         R"(","message":{"role":"user","content":"next"}})" "\n"
         R"({"type":"assistant","uuid":"a2","parentUuid":"u2","sessionId":")" + kSid +
         R"(","message":{"content":[{"type":"text","text":"second"}],"usage":{"n": 2.0}}})" "\n";
}

TEST(ReplyEditE2E, ReadsAndEditsAReplyIntoANewSession) {
  Home h;
  h.seed(kSid, sessionFile());
  const std::string oldPath = h.projectDir + "/" + kSid + ".jsonl";
  const std::string old = sessionFile();
  Server s(h.home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  // The server sends its window list to a new client; waiting for it means the requests below meet
  // a session that is ready.
  ASSERT_TRUE(c.type("windows"));

  // By the reply's own uid and by the command uid the ledger binds to it.
  for (const std::string& uid : {std::string("a1"), kCmd}) {
    ASSERT_TRUE(c.send({{"type", "replyText"}, {"reqId", "t-" + uid}, {"windowId", "w1"}, {"uids", json::array{uid}}}));
    auto got = c.reply("t-" + uid);
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got, "type"), "replyText") << json::serialize(*got);
    EXPECT_EQ(str(*got, "text"), "old reply <") << uid;
  }

  // A blank text and one byte too many are refused and change nothing.
  struct Refusal {
    // White space alone counts as empty. The long text is 262145 bytes, one more than 256 KiB
    // (262144).
    std::string text, message;
  } refusals[] = {{" \n ", "回复不能改成空的(想去掉它就用「删除这一问」)"},
                  {std::string(262145, 'x'), "改后的内容太长了"}};
  // Both rounds use the same request id, so each answer has to be read before the next request
  // goes out.
  for (const auto& r : refusals) {
    ASSERT_TRUE(c.send({{"type", "editReply"}, {"reqId", "bad"}, {"windowId", "w1"}, {"uids", json::array{"a1"}},
                        {"text", r.text}, {"newWindowId", "w2"}}));
    auto got = c.reply("bad");
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got, "message"), r.message);
  }
  // Compared with the whole seeded text, so even a rewrite with equal content but other spacing
  // would show.
  EXPECT_EQ(base::read_file(oldPath).value_or(""), old);

  ASSERT_TRUE(c.send({{"type", "editReply"}, {"reqId", "e1"}, {"windowId", "w1"}, {"uids", json::array{"a1"}},
                      {"text", "  new <b>&  "}, {"newWindowId", "w2"}}));
  // Stops at an error as well as at a window list that contains w2, so a refused edit fails at the
  // type check with its message instead of using up the deadline. Lists without w2 are passed
  // over.
  auto windows = c.until([](const json::object& o) {
    if (str(o, "type") == "error") return true;
    if (str(o, "type") != "windows") return false;
    for (const auto& w : o.at("windows").as_array())
      if (str(w.as_object(), "id") == "w2") return true;
    return false;
  });
  ASSERT_TRUE(windows);
  ASSERT_EQ(str(*windows, "type"), "windows") << json::serialize(*windows);
  // The new session id is made by the server, so it is read from w2's entry; the file checks below
  // build on it.
  std::string newSid;
  for (const auto& w : windows->at("windows").as_array())
    if (str(w.as_object(), "id") == "w2") newSid = str(w.as_object(), "session");
  ASSERT_FALSE(newSid.empty());
  auto forgot = c.type("forgotFrom");
  ASSERT_TRUE(forgot);
  EXPECT_EQ(str(*forgot, "windowId"), "w1");
  EXPECT_EQ(str(*forgot, "newWindowId"), "w2");

  // Every line but the edited one is the old line, with only the session id replaced.
  auto before = linesOf(old);
  auto after = linesOf(base::read_file(h.projectDir + "/" + newSid + ".jsonl").value_or(""));
  ASSERT_EQ(after.size(), before.size());
  // Index 1 is the edited line, which has a check of its own below.
  for (size_t i : {0u, 2u, 3u}) {
    std::string want = before[i];
    // Swaps one occurrence per pass until none is left, so an id that appears several times in a
    // line is covered too.
    for (size_t at; (at = want.find(kSid)) != std::string::npos;) want.replace(at, kSid.size(), newSid);
    EXPECT_EQ(after[i], want) << i;
  }
  // The edited line is written anew: keys sorted, spaces gone, the thinking block dropped and the
  // text trimmed, with "<b>&" unescaped. The number keeps its spelling 1.50, and the uuid stays
  // a1, so the next turn's parentUuid still finds its parent.
  EXPECT_EQ(after[1], R"({"message":{"content":[{"text":"new <b>&","type":"text"}],"id":"m1","role":"assistant","usage":{"n":1.50}},"parentUuid":"u1","sessionId":")" +
                          newSid + R"(","type":"assistant","uuid":"a1"})");

  // The old file went to a trash, whole.
  EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(oldPath); }));
  // Looks through the whole home for a file with the old content, byte for byte. Searching for
  // "rash" matches both "Trash" and "trash" in a path.
  bool trashed = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.home.path()))
    if (e.is_regular_file() && e.path().string().find("rash") != std::string::npos)
      trashed |= base::read_file(e.path().string()).value_or("") == old;
  EXPECT_TRUE(trashed);

  // The new window's next turn resumes the new session.
  ASSERT_TRUE(c.send({{"type", "command"}, {"windowId", "w2"}, {"payload", "go on"}, {"cmdId", "c1"}}));
  ASSERT_TRUE(c.type("turnDone", "w2"));
  bool resumed = false;
  // Looks at the arguments of every recorded start, since the one for w2 need not be the first.
  for (const auto& r : s.fakeStarts())
    for (const auto& a : r.at("argv").as_array()) resumed |= a.as_string() == "--resume=" + newSid;
  EXPECT_TRUE(resumed);
  cancel();
}

TEST(ReplyEditE2E, TheGlobalWrapIsLearntAndStrippedFromTheHistory) {
  Home h;
  // The wrap as it stands in a sent prompt: prefix, blank line, the user's own words, blank line,
  // suffix. Just "hi" should be left once both ends are known.
  const std::string file = R"({"type":"user","uuid":"u1","parentUuid":null,"sessionId":")" + kSid +
                           R"(","timestamp":"2026-01-01T10:00:00.000Z","message":{"role":"user","content":"P-wrap\n\nhi\n\nS-wrap"}})" "\n"
                           R"({"type":"assistant","uuid":"a1","parentUuid":"u1","sessionId":")" + kSid +
                           R"(","timestamp":"2026-01-01T10:00:01.000Z","message":{"role":"assistant","content":[{"type":"text","text":"hello"}]}})" "\n";
  // No ledger is seeded, so the history has no separate record of what the user typed and must be
  // cut from the session file's text.
  h.seed(kSid, file, false);
  Server s(h.home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  // Opens the window afresh on each call and collects the command texts of the history it gets, so
  // two calls can be compared. A failed send or a missing answer gives an empty list, which
  // matches neither expectation.
  auto shown = [&] {
    std::vector<std::string> commands;
    if (!c.send({{"type", "openWindow"}, {"windowId", "w1"}})) return commands;
    auto hist = c.type("history", "w1");
    if (!hist) return commands;
    for (const auto& e : hist->at("events").as_array())
      if (str(e.as_object(), "kind") == "command") commands.push_back(str(e.as_object(), "text"));
    return commands;
  };
  // Unknown wraps stay as the file has them.
  EXPECT_EQ(shown(), std::vector<std::string>{"P-wrap\n\nhi\n\nS-wrap"});
  ASSERT_TRUE(c.send({{"type", "setWrapItems"},
                      {"wrapItems", json::array{json::object{{"id", "g"}, {"title", "t"}, {"prefix", "P-wrap"},
                                                             {"suffix", "S-wrap"}, {"on", true}}}}}));
  // The items are saved first; what is learnt of the history follows in a later save.
  ASSERT_TRUE(waitFor([&] {
    // Waits for the "prefixes" key and not merely for the file, which already exists after the
    // first save without it.
    return base::read_file(h.home.state_dir() + "/config.json").value_or("").find(R"("prefixes")") != std::string::npos;
  }));
  const std::string saved = base::read_file(h.home.state_dir() + "/config.json").value_or("{}");
  json::error_code ec;
  auto config = json::parse(saved, ec);
  ASSERT_FALSE(ec) << saved;
  auto* prefixes = config.as_object().at("wrapHistory").as_object().if_contains("prefixes");
  ASSERT_TRUE(prefixes && prefixes->is_array()) << saved;
  // Searched for anywhere in the list, so other learnt prefixes or a different order do not
  // matter.
  EXPECT_NE(std::find(prefixes->as_array().begin(), prefixes->as_array().end(), json::value("P-wrap")),
            prefixes->as_array().end())
      << saved;

  // The session file has not changed since the first call; what differs is that the server now
  // knows the wrap.
  EXPECT_EQ(shown(), std::vector<std::string>{"hi"});
  cancel();
}

// A one-shot script that streams the rewrite in five chunks a little apart.
std::string rewriteScript(testing::TempHome& home) {
  // Serialising the chunk adds its quotes and escapes, so any text can be put into the line and it
  // stays valid JSON.
  auto text = [](const std::string& t) {
    return R"(emit {"type":"assistant","session_id":"s1","message":{"id":"m1","role":"assistant","model":"sonnet","content":[{"type":"text","text":)" +
           json::serialize(json::value(t)) + "}]}}\n";
  };
  std::string s = "read\n";
  s += R"(emit {"type":"system","subtype":"init","session_id":"s1","model":"sonnet","cwd":".","tools":[]})" "\n";
  // The opening tag shares a chunk with the first letters and the closing tag comes alone, so the
  // server has to strip tags from partial text as well. The chunks join to "Hello, new world"
  // between the tags.
  for (const char* chunk : {"<new_reply>Hel", "lo, ", "new", " world", "</new_reply>"}) s += text(chunk) + "sleep 150\n";
  // The result repeats the whole text with its tags, while the client is expected to get it
  // without them.
  s += R"(emit {"type":"result","subtype":"success","is_error":false,"result":"<new_reply>Hello, new world</new_reply>","session_id":"s1","duration_ms":5,"total_cost_usd":0})" "\n";
  const std::string path = home.path() + "/rewrite.script";
  EXPECT_TRUE(base::write_file_atomic(path, s, 0644));
  return path;
}

TEST(ReplyEditE2E, ARewriteStreamsPartialsThenTheFinalTextAndAStopEndsIt) {
  Home h;
  h.seed(kSid, sessionFile());
  Server s(h.home, FAKEENGINE_BIN, {"ZVT_FAKE_SCRIPT=" + rewriteScript(h.home)});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  // An empty engine leaves the choice to the server, which takes claude here, as the log line
  // checked below shows.
  auto rewrite = [&](const std::string& reqId, const std::string& text, const std::string& engine = "") {
    return c.send({{"type", "replyRewrite"}, {"reqId", reqId}, {"windowId", "w1"}, {"uids", json::array{"a1"}},
                   {"text", text}, {"engine", engine}});
  };

  // Two refusals made before any engine runs: an instruction of spaces alone, and an engine that
  // cannot rewrite replies.
  struct Refusal {
    std::string text, engine, message;
  } refusals[] = {{"  ", "", "要先写下想怎么改"}, {"shorter", "codex", "这个平台暂时不能用来改回复,换成 Claude 试试"}};
  for (const auto& r : refusals) {
    ASSERT_TRUE(rewrite("bad", r.text, r.engine));
    auto got = c.reply("bad");
    ASSERT_TRUE(got);
    EXPECT_EQ(str(*got, "type"), "error");
    EXPECT_EQ(str(*got, "message"), r.message);
  }
  // Recorded starts are searched for the flag of a one-shot run instead of being expected to be
  // none, so a start for another purpose would not fail the test.
  for (const auto& r : s.fakeStarts()) EXPECT_EQ(json::serialize(r).find("--no-session-persistence"), std::string::npos);

  ASSERT_TRUE(rewrite("r1", "make it new"));
  std::vector<json::object> frames;
  // Frames with "partial" are steps on the way; the first one without it ends the request, whether
  // it is the final text or an error. The type check after the loop tells the two apart.
  while (true) {
    auto f = c.reply("r1");
    ASSERT_TRUE(f);
    frames.push_back(*f);
    if (!f->contains("partial")) break;
  }
  // At least one partial and the final frame; a rewrite that came in one piece would fail here.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(str(frames.back(), "type"), "replyRewrite");
  EXPECT_EQ(str(frames.back(), "text"), "Hello, new world");
  // Five chunks about 150 ms apart give fewer partials than chunks, each a growing prefix.
  EXPECT_LT(frames.size() - 1, 5u);
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    // Being a prefix of the final text also rules out tags: the first chunk, "<new_reply>Hel", may
    // show as "Hel" but not with its tag.
    EXPECT_TRUE(std::string("Hello, new world").starts_with(str(frames[i], "text"))) << str(frames[i], "text");
    EXPECT_EQ(str(frames[i], "windowId"), "w1");
  }
  EXPECT_NE(s.log().find("replyRewrite: engine=claude model=sonnet ok in"), std::string::npos) << s.log();
  // The log names engine, model and outcome, but must not contain the user's instruction.
  EXPECT_EQ(s.log().find("make it new"), std::string::npos);

  // Stopped after its first partial: nothing more for that request.
  ASSERT_TRUE(rewrite("r2", "again"));
  // Reading one frame first proves that the rewrite is under way, so the stop meets a running
  // request.
  ASSERT_TRUE(c.reply("r2"));
  ASSERT_TRUE(c.send({{"type", "replyRewriteStop"}, {"reqId", "r2"}}));
  // The log line is the sign that the stop took effect; the test does not wait for an answer to
  // the stop itself.
  ASSERT_TRUE(waitFor([&] { return s.log().find("stopped by the user") != std::string::npos; })) << s.log();
  // A later request acts as a fence: once its answer is in, frames seen since `from` are checked,
  // and none may belong to "r2".
  ASSERT_TRUE(c.send({{"type", "replyText"}, {"reqId", "after"}, {"windowId", "w1"}, {"uids", json::array{"a1"}}}));
  size_t from = c.seen.size();
  ASSERT_TRUE(c.reply("after"));
  for (size_t i = from; i < c.seen.size(); ++i) EXPECT_NE(str(c.seen[i], "reqId"), "r2");
  cancel();
}

TEST(ReplyEditE2E, RealAgentContinuesFromTheEditedReply) {
  std::string agent = testing::ClaudeAgentBin();
  if (auto why = testing::AgentMissing("claude", agent); !why.empty()) GTEST_SKIP() << why;
  // Created before the server, whose environment points to it, and so destroyed after it.
  testing::FakeMessagesAPI api;
  Home h;
  // The window starts without a session, so the file read below is one the agent itself wrote.
  h.seed("");
  Server s(h.home, std::filesystem::canonical(agent).string(), fakeAPIEnv(api));
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));
  ASSERT_TRUE(c.send({{"type", "command"}, {"windowId", "w1"}, {"payload", "hello"}, {"cmdId", "c1"}}));
  auto done = c.type("turnDone", "w1");
  ASSERT_TRUE(done);

  // The reply's uid, from the session file the agent wrote.
  std::string uid;
  // The session id is the agent's choice, so every session file in the home is searched.
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.home.path() + "/.claude/projects"))
    if (e.path().extension() == ".jsonl")
      for (const auto& line : linesOf(base::read_file(e.path().string()).value_or(""))) {
        // With an error code a line that does not parse is skipped; without one, parse() would
        // throw and end the test.
        json::error_code ec;
        auto v = json::parse(line, ec);
        // Both conditions are needed: the type picks out replies, and the known answer text picks
        // the right one among them.
        if (!ec && v.is_object() && str(v.as_object(), "type") == "assistant" &&
            line.find(testing::FakeMessagesAPI::kAnswer) != std::string::npos)
          uid = str(v.as_object(), "uuid");
      }
  ASSERT_FALSE(uid.empty());
  ASSERT_TRUE(c.send({{"type", "replyText"}, {"reqId", "t"}, {"windowId", "w1"}, {"uids", json::array{uid}}}));
  auto text = c.reply("t");
  ASSERT_TRUE(text);
  EXPECT_EQ(str(*text, "text"), testing::FakeMessagesAPI::kAnswer);

  ASSERT_TRUE(c.send({{"type", "editReply"}, {"reqId", "e1"}, {"windowId", "w1"}, {"uids", json::array{uid}},
                      {"text", "EDITED <reply> & kept"}, {"newWindowId", "w2"}}));
  // The edit is finished by the time this arrives, so the next command can go to w2.
  ASSERT_TRUE(c.type("forgotFrom")) << s.log();
  // Requests made before the edit cannot hold the new text, so the search below starts after them.
  size_t asked = api.messageBodies().size();
  ASSERT_TRUE(c.send({{"type", "command"}, {"windowId", "w2"}, {"payload", "go on"}, {"cmdId", "c2"}}));
  auto next = c.type("turnDone", "w2");
  ASSERT_TRUE(next);
  auto bodies = api.messageBodies();
  // Checked first so that a turn which never asked the API fails here, and not as missing text in
  // the loop below.
  ASSERT_GT(bodies.size(), asked);
  bool continued = false;
  for (size_t i = asked; i < bodies.size(); ++i)
    continued |= bodies[i].find("EDITED <reply> & kept") != std::string::npos ||
                 bodies[i].find("EDITED \\u003creply\\u003e \\u0026 kept") != std::string::npos;
  EXPECT_TRUE(continued);
  cancel();
}

}  // namespace
}  // namespace zvt::e2e
