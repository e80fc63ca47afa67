// SSH terminals against the real sshd: opening, output numbered after "termOpened", sizes,
// exit texts, local close, a slow client, a cut path, the in-use count, and a login that
// reads none of the account's profiles.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "server/remotes/testhub.hpp"

namespace zvt::remotes::test {
namespace {

struct Terms : HubFixture {
  std::string open(const std::string& req, const std::string& remoteId, int64_t cols = 0, int64_t rows = 0) {
    hub->OpenTerm(req, remoteId, cols, rows);
    auto f = frames.wait([&](const Outbound& o) { return o.reqId == req; });
    EXPECT_TRUE(f);
    if (!f) return "";
    EXPECT_EQ(f->type, "termOpened") << f->message;
    return f->termId;
  }
  // The terminal's output so far, checking that its frames are numbered 1, 2, 3...
  std::string output(const std::string& termId) {
    std::string out;
    int64_t want = 1;
    for (const auto& f : frames.all()) {
      if (f.type != "termData" || f.termId != termId) continue;
      EXPECT_EQ(f.seq, want++);
      out += base::base64_decode(f.data).value_or("");
    }
    return out;
  }
  bool waitOutput(const std::string& termId, const std::string& part) {
    for (int i = 0; i < 1500; ++i) {
      if (output(termId).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << part << "\" in " << output(termId);
    return false;
  }
  std::optional<Outbound> exited(const std::string& termId) {
    return frames.wait([&](const Outbound& o) { return o.type == "termExit" && o.termId == termId; });
  }
};

TEST_F(Terms, AShellOpensAt80By24AndItsExitStatusIsTold) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  const std::string t = open("o1", id, 0, -5);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.size(), 24u);
  // Ignored: empty input and a size with a zero side.
  hub->TermInput(t, "");
  hub->TermResize(t, 100, 0);
  hub->TermInput(t, "stty size; echo mark-$((6*7))\n");
  ASSERT_TRUE(waitOutput(t, "mark-42"));
  EXPECT_NE(output(t).find("24 80"), std::string::npos) << output(t);

  bool openedFirst = false;
  for (const auto& f : frames.all()) {
    if (f.type == "termOpened" && f.termId == t) openedFirst = true;
    if (f.type == "termData" && f.termId == t) {
      EXPECT_TRUE(openedFirst) << "output before termOpened";
      break;
    }
  }

  hub->TermResize(t, 132, 40);
  hub->TermInput(t, "stty size\n");
  ASSERT_TRUE(waitOutput(t, "40 132"));
  hub->TermInput(t, "exit 3\n");
  auto end = exited(t);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message, "退出状态 3");
  EXPECT_EQ(end->remoteId, id);

  const std::string t2 = open("o2", id, 90, 30);
  hub->TermInput(t2, "exit 0\n");
  auto clean = exited(t2);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->message, "");
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

// The login's shell reads nothing of the account's: profiles that would stop or stall a
// login shell, in the throwaway account's home, are never run.
TEST_F(Terms, AShellReadsNoProfileOfTheAccount) {
  if (s->pwUser().empty()) GTEST_SKIP() << "needs root for the throwaway account";
  const passwd* pw = ::getpwnam(s->pwUser().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string home = pw->pw_dir, ran = home + "/ran";
  std::filesystem::create_directories(home + "/.ssh");
  ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string poison = "echo \"$0\" >> '" + ran + "'\nexit 1\n";
  for (const char* f : {".profile", ".bash_profile", ".bash_login", ".bashrc", ".shrc", ".ssh/rc"})
    ASSERT_TRUE(base::write_file_atomic(home + "/" + f, poison, 0644));
  makeHub();
  Remote r;
  r.kind = "ssh";
  r.name = "profiled";
  r.host = "127.0.0.1";
  r.port = s->port();
  r.user = s->pwUser();
  r.auth = "password";
  r.password = s->password();
  auto saved = store->Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string t = open("p1", saved->id);
  ASSERT_FALSE(t.empty());
  hub->TermInput(t, "echo mark-$((6*7))\n");
  EXPECT_TRUE(waitOutput(t, "mark-42"));
  EXPECT_FALSE(std::filesystem::exists(ran)) << base::read_file(ran).value_or("");
  hub->CloseTerm(t);
  std::filesystem::remove_all(home);
}

TEST_F(Terms, RefusalsComeWithoutATerminal) {
  makeHub();
  Remote ftp;
  ftp.kind = "ftp";
  ftp.name = "files";
  ftp.host = "127.0.0.1";
  ftp.port = 21;
  ftp.user = "u";
  ftp.auth = "password";
  ftp.password = "p";
  auto saved = store->Save({}, ftp);
  if (!saved) GTEST_SKIP() << "this store cannot save an FTP remote here: " << saved.error().text();
  for (auto [req, remote, message] :
       {std::tuple{"f1", saved->id, "FTP 连接没有终端,只能管文件"}, std::tuple{"f2", std::string("nope"), "这条连接已经不在了"}}) {
    hub->OpenTerm(req, remote, 80, 24);
    auto f = frames.wait([&](const Outbound& o) { return o.reqId == req; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, "termExit");
    EXPECT_FALSE(f->ok);
    EXPECT_EQ(f->message, message);
    EXPECT_TRUE(f->termId.empty());
  }
}

TEST_F(Terms, AClosedTerminalSendsNothingMoreAndIgnoresInput) {
  HubSettings st;
  std::atomic<int64_t> offset{0};
  st.clock = [&] { return std::chrono::system_clock::now() + std::chrono::minutes(offset.load()); };
  makeHub(st);
  const std::string id = saveKeyRemote(s->port());
  const std::string t = open("c1", id);
  ASSERT_FALSE(t.empty());
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(hub->InUse(now), 1);
  hub->touchTerm(t, now - std::chrono::minutes(119));
  EXPECT_EQ(hub->InUse(now), 1) << "used 1 h 59 min ago";
  // The shell's output counts as use too, and its first prompt may still be on its way: a
  // terminal untouched for 2 h is idle once nothing more has come.
  bool idle = false;
  for (int i = 0; i < 100 && !idle; ++i) {
    hub->touchTerm(t, now - std::chrono::minutes(120));
    idle = hub->InUse(now) == 0;
    if (!idle) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle) << "idle for 2 h";
  // Input counts as use, by the hub's clock.
  offset = 60;
  hub->TermInput(t, "true\n");
  EXPECT_EQ(hub->InUse(now + std::chrono::minutes(60)), 1);

  hub->TermInput(t, "while :; do echo tick; sleep 0.05; done\n");
  ASSERT_TRUE(waitOutput(t, "tick"));
  const size_t before = frames.all().size();
  hub->CloseTerm(t);
  const size_t closedAt = frames.all().size();
  hub->TermInput(t, "echo after\n");
  hub->TermResize(t, 10, 10);
  std::this_thread::sleep_for(400ms);
  auto all = frames.all();
  EXPECT_LE(closedAt - before, 1u) << "at most a chunk already on its way";
  EXPECT_EQ(all.size(), closedAt) << "nothing after the close";
  for (const auto& f : all) EXPECT_NE(f.type, "termExit");
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

TEST_F(Terms, ASlowClientHoldsTheShellBackWithoutLosingOutput) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> waiting{0};
  makeHub();
  frames.hook = [&](const Outbound& f) {
    if (f.type != "termData") return;
    waiting++;
    std::lock_guard pass(gate);
  };
  const std::string id = saveKeyRemote(s->port());
  const std::string t = open("s1", id);
  ASSERT_FALSE(t.empty());
  hub->TermInput(t, "seq 1 60000; echo all-$((1+1))-done\n");
  std::this_thread::sleep_for(500ms);
  // The hub's output thread waits on the one frame the client has not taken.
  EXPECT_EQ(waiting.load(), 1);
  hold.unlock();
  ASSERT_TRUE(waitOutput(t, "all-2-done"));
  const std::string out = output(t);
  EXPECT_NE(out.find("\n59999\r\n60000\r\n"), std::string::npos);
  hub->CloseTerm(t);
}

TEST_F(Terms, ACutPathEndsTheTerminal) {
  auto relay = testing::Relay::Start(s->port());
  ASSERT_TRUE(relay);
  makeHub();
  const std::string id = saveKeyRemote((*relay)->port());
  const std::string t = open("x1", id);
  ASSERT_FALSE(t.empty());
  hub->TermInput(t, "echo ready\n");
  ASSERT_TRUE(waitOutput(t, "ready"));
  (*relay)->cut();
  auto end = exited(t);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->message, "连接断开了");
  EXPECT_EQ(hub->InUse(std::chrono::system_clock::now()), 0);
}

TEST_F(Terms, ClosingTheHubEndsTerminalsSilently) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  const std::string t = open("h1", id);
  ASSERT_FALSE(t.empty());
  hub->Close();
  hub->OpenTerm("h2", id, 80, 24);
  std::this_thread::sleep_for(300ms);
  for (const auto& f : frames.all()) {
    EXPECT_NE(f.type, "termExit");
    EXPECT_NE(f.reqId, "h2");
  }
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Terminals are served by the shared readers, not a thread each, and a session opens at most
// kMaxTerms of them; the next is refused with the limit.
TEST_F(Terms, TerminalsHoldNoThreadEachAndAreCapped) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  std::vector<std::string> ts{open("c0", id)};
  ASSERT_FALSE(ts[0].empty());
  const int before = threadCount();
  for (size_t i = 1; i < kMaxTerms; ++i) {
    ts.push_back(open("c" + std::to_string(i), id));
    ASSERT_FALSE(ts.back().empty());
  }
  for (const auto& t : ts) hub->TermInput(t, "echo up-$((40+2))\n");
  for (const auto& t : ts) ASSERT_TRUE(waitOutput(t, "up-42"));
  EXPECT_LT(threadCount() - before, int(kMaxTerms) / 2) << "threads grew with the terminals";

  hub->OpenTerm("over", id, 80, 24);
  auto f = frames.wait([&](const Outbound& o) { return o.reqId == "over"; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "termExit");
  EXPECT_TRUE(f->termId.empty());
  EXPECT_EQ(f->message, "远程终端最多同时开 20 个,先关掉一些");
  // A closed one makes room.
  hub->CloseTerm(ts.back());
  ts.back() = open("again", id);
  EXPECT_FALSE(ts.back().empty());
}

// The server's cap counts the terminals of every session: with two places, two sessions with
// one each leave none for a third session, which is told so in its language; a terminal
// closed, failed or ended with its hub gives its place back.
TEST_F(Terms, TheServerCapCountsEverySession) {
  auto places = std::make_shared<TermPlaces>(2);
  HubSettings st;
  st.termPlaces = places;
  st.dial.home = home.path;
  st.dial.agentSock.clear();
  const std::string id = saveKeyRemote(s->port());
  Frames fa, fb;
  std::string locale = "en";
  auto a = Hub::make(*store, nullptr, xfer.path, nullptr, [&](const Outbound& f) { fa.push(f); }, st);
  auto b = Hub::make(*store, nullptr, xfer.path, [&] { return locale; }, [&](const Outbound& f) { fb.push(f); }, st);
  auto opened = [](Frames& fr, const std::string& req) {
    auto f = fr.wait([&](const Outbound& o) { return o.reqId == req; });
    return f ? *f : Outbound{};
  };
  // An output frame on its way may hold an entry a moment longer.
  auto used = [&](size_t want) {
    for (int i = 0; i < 500 && places->used() != want; ++i) std::this_thread::sleep_for(10ms);
    return places->used();
  };
  a->OpenTerm("a1", id, 80, 24);
  ASSERT_EQ(opened(fa, "a1").type, "termOpened");
  b->OpenTerm("b1", id, 80, 24);
  ASSERT_EQ(opened(fb, "b1").type, "termOpened");
  EXPECT_EQ(used(2), 2u);

  makeHub(st);
  hub->OpenTerm("c1", id, 80, 24);
  auto over = frames.wait([&](const Outbound& o) { return o.reqId == "c1"; });
  ASSERT_TRUE(over);
  EXPECT_EQ(over->type, "termExit");
  EXPECT_TRUE(over->termId.empty());
  EXPECT_EQ(over->message, "这台电脑上的远程终端已经开了 2 个(所有设备合计),先关掉一些");
  b->OpenTerm("b2", id, 80, 24);
  EXPECT_EQ(opened(fb, "b2").message, "This computer already has 2 remote terminals open across all devices — close some first");

  // A failed opening gives its place back at once.
  Remote gone;
  gone.kind = "ssh";
  gone.name = "closed port";
  gone.host = "127.0.0.1";
  gone.port = 1;
  gone.user = s->user();
  gone.auth = "key";
  gone.privateKey = s->clientKey();
  auto bad = store->Save({}, gone);
  ASSERT_TRUE(bad);
  a->Close();
  EXPECT_EQ(used(1), 1u);
  hub->OpenTerm("c2", bad->id, 80, 24);
  EXPECT_EQ(frames.wait([&](const Outbound& o) { return o.reqId == "c2"; })->type, "termExit");
  EXPECT_EQ(used(1), 1u);
  hub->OpenTerm("c3", id, 80, 24);
  auto c3 = frames.wait([&](const Outbound& o) { return o.reqId == "c3"; });
  ASSERT_TRUE(c3);
  ASSERT_EQ(c3->type, "termOpened") << c3->message;
  hub->CloseTerm(c3->termId);
  EXPECT_EQ(used(1), 1u);
  b->Close();
  EXPECT_EQ(used(0), 0u);
}

// A shell that reads nothing holds back at most TermOps::kBytes of typed input; the client
// hears of the drops and of a paste no terminal takes.
TEST_F(Terms, InputToAShellThatDoesNotReadIsBounded) {
  makeHub();
  const std::string id = saveKeyRemote(s->port());
  const std::string t = open("b1", id);
  ASSERT_FALSE(t.empty());
  hub->TermInput(t, "stty -icanon -echo; echo rea''dy; sleep 100\n");
  ASSERT_TRUE(waitOutput(t, "ready"));
  const std::string chunk(256 << 10, 'x');
  for (int i = 0; i < 40; ++i) hub->TermInput(t, chunk);
  hub->TermInput(t, std::string(TermOps::kBytes + 1, 'y'));
  ASSERT_TRUE(frames.wait([&](const Outbound& o) { return o.type == "error" && o.MsgKey == kInputTooLong; }));
  std::vector<std::string> keys;
  for (const auto& f : frames.all()) {
    if (f.type != "error") continue;
    EXPECT_EQ(f.termId, t);
    keys.push_back(f.MsgKey);
  }
  // The remote takes some input as its buffers drain, so a run of drops may be told more
  // than once, but never once per drop.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys.front(), kInputDropped);
  EXPECT_EQ(keys.back(), kInputTooLong);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), std::string(kInputDropped)), int(keys.size()) - 1);
  EXPECT_LT(keys.size(), 20u);
  hub->CloseTerm(t);
}

}  // namespace
}  // namespace zvt::remotes::test
