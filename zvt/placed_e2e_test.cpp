// Files that are not files: a fifo where the server expects a state file, an engine session
// or a skill. A state file is a start error naming it; every other reader answers, and no
// thread of the server is left waiting on the fifo.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

const std::string kSid = "0b6f3f0e-9c1a-4d55-8e2b-6a7c5d4e3f21";

void fifo(const std::string& path) {
  std::filesystem::create_directories(base::dir_name(path));
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Threads of the process asleep opening or reading a fifo.
std::vector<std::string> fifoWaiters(pid_t pid) {
  std::vector<std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto wchan = base::read_file(tasks + "/" + e->d_name + "/wchan").value_or("");
    if (wchan == "wait_for_partner" || wchan == "pipe_read" || wchan == "pipe_wait" || wchan == "fifo_open")
      out.push_back(std::string(e->d_name) + " " + wchan);
  }
  ::closedir(d);
  return out;
}

TEST(PlacedE2E, StateFileThatIsNotAFileStopsTheStartNamingIt) {
  for (const char* name : {"windows.json", "config.json", "groups.json", "shares.json", "cursors.json",
                           "push-devices.json", "engines.json"}) {
    SCOPED_TRACE(name);
    testing::TempHome home;
    Server s(home, FAKEENGINE_BIN);
    const std::string path = home.state_dir() + "/" + name;
    fifo(path);
    base::ProcessSpec invocation;
    invocation.argv = {testing::ZvtBinary(), "-addr", "127.0.0.1:" + s.port()};
    invocation.env = testing::ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
    invocation.out = base::Stdio::Null;
    const std::string errPath = home.path() + "/err.log";
    int err = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    invocation.err = base::Stdio::Fd;
    invocation.err_fd = err;
    auto p = base::Process::start(invocation);
    ::close(err);
    ASSERT_TRUE(p);
    // A server waiting on the fifo never ends by itself: the deadline kills it.
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    auto st = p->wait(ctx);
    if (!st) {
      p->kill_group(SIGKILL);
      (void)p->wait(base::Context::Background());
    }
    ASSERT_TRUE(st) << "the server did not end";
    EXPECT_NE(st->code, 0);
    const std::string said = base::read_file(errPath).value_or("");
    EXPECT_NE(said.find(path + ": not a regular file"), std::string::npos) << said;
  }
}

TEST(PlacedE2E, ReadersOfAFifoAnswerAndTheServerGoesOn) {
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  seedWindow(home, project, kSid);
  fifo(claudeProjectDir(home, project) + "/" + kSid + ".jsonl");
  fifo(project + "/.claude/skills/hang/SKILL.md");
  fifo(home.path() + "/.claude/skills/hang/SKILL.md");
  Server s(home, FAKEENGINE_BIN);
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  ASSERT_TRUE(c.type("windows"));

  struct Case {
    json::object ask;
    std::string answer;  // the type of the answer with the request's id; "" for any
  } cases[] = {
      {{{"type", "replyText"}, {"windowId", "w1"}, {"uids", json::array{"a1"}}}, "error"},
      {{{"type", "replyRewrite"}, {"windowId", "w1"}, {"uids", json::array{"a1"}}, {"text", "shorter"}}, "error"},
      {{{"type", "editReply"}, {"windowId", "w1"}, {"uids", json::array{"a1"}}, {"text", "new"}, {"newWindowId", "w2"}},
       "error"},
      {{{"type", "forgetFrom"}, {"windowId", "w1"}, {"uids", json::array{"a1"}}, {"newWindowId", "w3"}}, "error"},
      {{{"type", "memorySave"}, {"windowId", "w1"}}, ""},
      {{{"type", "listSkills"}, {"windowId", "w1"}, {"dir", project}}, "skillList"},
      {{{"type", "listSkills"}, {"windowId", "w1"}}, "skillList"},
  };
  int n = 0;
  for (auto& k : cases) {
    const std::string id = "q" + std::to_string(++n);
    k.ask["reqId"] = id;
    SCOPED_TRACE(json::serialize(k.ask));
    ASSERT_TRUE(c.send(k.ask));
    auto got = c.reply(id);
    ASSERT_TRUE(got) << "no answer";
    if (!k.answer.empty()) {
      EXPECT_EQ(str(*got, "type"), k.answer) << json::serialize(*got);
    }
  }

  // Opening the window reads its history from the session file.
  ASSERT_TRUE(c.send({{"type", "openWindow"}, {"windowId", "w1"}}));
  ASSERT_TRUE(c.type("history", "w1"));
  // The window is not left busy: a message still starts a turn.
  ASSERT_TRUE(c.sendText(command("hello", "c1")));
  ASSERT_TRUE(c.type("turnDone", "w1"));

  EXPECT_TRUE(waitFor([&] { return fifoWaiters(s.pid()).empty(); }, 100)) << base::join(fifoWaiters(s.pid()), ", ");
  ASSERT_TRUE(c.send({{"type", "ping"}}));
  EXPECT_TRUE(c.type("pong"));
  cancel();
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace zvt::e2e
