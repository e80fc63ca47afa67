// The manager over real shells on real pseudo-terminals (/bin/sh scripts as the shells).
#include "server/localterm/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.hpp"
#include "server/ptyx/ptyx.hpp"

namespace zvt::localterm {
namespace {

using namespace std::chrono_literals;
using protocol::Outbound;
namespace fs = std::filesystem;

// What one client received, in order.
struct Rec {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outbound> frames;
  bool hold = false;  // the blocking emit waits while set (a client that reads nothing)
  std::chrono::microseconds pace{0};  // the time each data frame takes (a client reading at its own speed)

  std::map<std::string, std::string> screens;  // each terminal's screen so far

  void add(const Outbound& f) {
    std::lock_guard l(mu);
    frames.push_back(f);
    if (f.type == "ltSnapshot" || f.type == "ltData") {
      std::string raw;
      base64Decode(f.data, raw);
      screens[f.termId] += raw;
    }
    cv.notify_all();
  }
  void emit(const Outbound& f) {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !hold; });
    }
    if (pace.count() > 0 && f.type == "ltData") std::this_thread::sleep_for(pace);
    add(f);
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits (bounded) until pred holds for the frames so far.
  bool until(const std::function<bool(const std::vector<Outbound>&)>& pred, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return pred(frames); });
  }
  std::vector<Outbound> snapshot() {
    std::lock_guard l(mu);
    return frames;
  }
};

std::string decoded(const Outbound& f) {
  std::string out;
  EXPECT_TRUE(base64Decode(f.data, out));
  return out;
}

// Everything a client saw of a terminal's screen.
std::string screen(const std::vector<Outbound>& fs, const std::string& id) {
  std::string out;
  for (const auto& f : fs)
    if ((f.type == "ltSnapshot" || f.type == "ltData") && f.termId == id) out += decoded(f);
  return out;
}

const Outbound* findType(const std::vector<Outbound>& fs, const std::string& type) {
  for (const auto& f : fs)
    if (f.type == type) return &f;
  return nullptr;
}

bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

struct LocalTermTest : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("lt-mgr-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string home, shellPath, otherShell;
  std::shared_ptr<Manager> m;
  Rec broadcast;

  void SetUp() override {
    fs::create_directories(root / "home" / "proj");
    fs::create_directories(root / "state");
    home = (root / "home").string();
    // A silent shell: no prompt, no greeting. The terminal echoes what is typed, so the
    // markers looked for below are put together by the shell ("DO''NE").
    shellPath = (root / "test-shell").string();
    std::ofstream(shellPath) << "#!/bin/sh\nPS1= PS2= exec /bin/sh\n";
    fs::permissions(shellPath, fs::perms::owner_all);
    otherShell = (root / "other-shell").string();
    std::ofstream(otherShell) << "#!/bin/sh\nPS1= PS2= exec /bin/sh\n";
    fs::permissions(otherShell, fs::perms::owner_all);
  }
  void TearDown() override {
    if (m) m->Shutdown();
    m.reset();
    fs::remove_all(root);
  }
  std::string statePath() { return (root / "state" / "localterms.json").string(); }

  Options options(bool save = false) {
    Options o;
    if (save) o.Path = statePath();
    o.Broadcast = [this](const Outbound& f) { broadcast.add(f); };
    o.shells = [this] {
      std::vector<shell> list;
      list.push_back({shellPath, "test-shell", shellPath, {"-test-shell"}, {}, true});
      list.push_back({otherShell, "other-shell", otherShell, {"-other-shell"}, {}, false});
      return list;
    };
    o.environ = [this] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "ZVT_SECRET=x"}; };
    o.home = [this] { return home; };
    o.utf8Locale = [] { return std::string("C.UTF-8"); };
    o.pollEvery = 100ms;
    return o;
  }
  void start(bool save = false) { m = Manager::New(options(save)); }

  struct Conn {
    Rec direct, emitted;
    std::shared_ptr<Client> c;
    ~Conn() {
      c->Close();
      emitted.release();
    }
  };
  std::shared_ptr<Conn> connect() {
    auto conn = std::make_shared<Conn>();
    std::weak_ptr<Conn> w = conn;
    conn->c = m->NewClient(
        [w](const Outbound& f) {
          if (auto p = w.lock()) p->direct.add(f);
        },
        [w](const Outbound& f) {
          if (auto p = w.lock()) p->emitted.emit(f);
        });
    return conn;
  }
  std::string open(const std::string& dir = "", int cols = 80, int rows = 24) {
    auto r = m->open(dir, "", "", cols, rows);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : "";
  }
  std::optional<protocol::LocalTerm> entry(const std::string& id) {
    auto f = m->Frame("");
    for (const auto& t : *f.terms)
      if (t.id == id) return t;
    return std::nullopt;
  }
  bool waitState(const std::string& id, const std::string& state) {
    for (int i = 0; i < 500; ++i) {
      auto e = entry(id);
      if (e && e->state == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(LocalTermTest, ListShowsShellsLedByTheDefault) {
  start();
  auto conn = connect();
  protocol::Inbound in;
  in.type = "ltList";
  in.reqId = "r1";
  m->Handle(conn->c, in);
  auto fs = conn->direct.snapshot();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].type, "ltTerms");
  EXPECT_EQ(fs[0].reqId, "r1");
  ASSERT_TRUE(fs[0].terms && fs[0].shells);
  EXPECT_TRUE(fs[0].terms->empty());
  ASSERT_EQ(fs[0].shells->size(), 2u);
  EXPECT_EQ((*fs[0].shells)[0].id, shellPath);
  EXPECT_TRUE((*fs[0].shells)[0].default_);
}

TEST_F(LocalTermTest, OpenAttachTypeAndExit) {
  start();
  auto conn = connect();
  protocol::Inbound in;
  in.type = "ltOpen";
  in.reqId = "o1";
  in.dir = "~/proj";
  in.title = std::string("  a\ttitle\n") + std::string(100, 'x');
  m->Handle(conn->c, in);
  ASSERT_TRUE(conn->emitted.until([](auto& fs) { return findType(fs, "ltOpened") || findType(fs, "error"); }));
  auto opened = *findType(conn->emitted.snapshot(), "ltOpened");
  EXPECT_EQ(opened.reqId, "o1");
  const std::string id = opened.termId;
  EXPECT_EQ(id.size(), 24u);
  ASSERT_TRUE(broadcast.until([&](auto& fs) { return findType(fs, "ltTerms") != nullptr; }));
  auto e = entry(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "running");
  EXPECT_EQ(e->dir, home + "/proj");
  EXPECT_EQ(e->title, "atitle" + std::string(74, 'x'));
  EXPECT_EQ(e->shell, "test-shell");

  ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
  ASSERT_TRUE(conn->emitted.until([](auto& fs) { return findType(fs, "ltSnapshot"); }));
  auto snap = *findType(conn->emitted.snapshot(), "ltSnapshot");
  EXPECT_EQ(snap.seq, 1);
  EXPECT_EQ(snap.data, "G1swbQ==");

  m->input(id, "printf 'h%s\\n' i; pwd; echo \"$TERM $LANG [$ZVT_SECRET] $0\"; exit 3\n");
  ASSERT_TRUE(conn->emitted.until([](auto& fs) { return findType(fs, "ltExit"); }));
  auto fs = conn->emitted.snapshot();
  // Data frames number on from the snapshot, one per chunk, and the exit comes last.
  int64_t seq = 1;
  for (const auto& f : fs) {
    if (f.type != "ltData") continue;
    EXPECT_EQ(f.seq, ++seq);
  }
  EXPECT_GE(seq, 2);
  EXPECT_EQ(fs.back().type, "ltExit");
  EXPECT_EQ(fs.back().exitCode, 3);
  std::string out = screen(fs, id);
  EXPECT_NE(out.find("hi\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(home + "/proj\r\n"), std::string::npos);
  EXPECT_NE(out.find("xterm-256color C.UTF-8 [] "), std::string::npos) << out;
  ASSERT_TRUE(waitState(id, "exited"));
  EXPECT_EQ(entry(id)->exitCode, 3);
  EXPECT_EQ(m->InUse(std::chrono::system_clock::now()), 0);  // an exited terminal never counts
}

TEST_F(LocalTermTest, RefusalsAndSizes) {
  start();
  struct Case {
    std::string dir, shell;
    std::string key;
  } cases[] = {{"rel", "", "目录不存在"}, {"~/missing", "", "目录不存在"}, {"", "/bin/nope", "没有这种 shell"}};
  for (const auto& c : cases) {
    auto r = m->open(c.dir, c.shell, "", 80, 24);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(r.error().Key, c.key);
  }
  EXPECT_EQ(m->rename("nope", "x").error().Key, "这个终端已经不在了");
  auto conn = connect();
  EXPECT_EQ(m->attach(conn->c, "nope", 0, 0).error().Key, "这个终端已经不在了");
  EXPECT_EQ(m->restart("nope", 0, 0).error().Key, "这个终端已经不在了");

  struct Size {
    int cols, rows;
    std::string want;
  } sizes[] = {{5000, 900, "500 1000"}, {0, 30, "24 80"}, {120, 40, "40 120"}};
  for (const auto& s : sizes) {
    std::string id = open("", s.cols, s.rows);
    ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
    m->input(id, "stty size; exit\n");
    ASSERT_TRUE(conn->emitted.until([&](auto&) { return conn->emitted.screens[id].find(s.want + "\r\n") != std::string::npos; }))
        << s.want << ": " << screen(conn->emitted.snapshot(), id);
  }
  // A resize reaches the running shell; sizes are cut.
  std::string id = open();
  m->resize(id, 3000, 0);  // ignored
  m->resize(id, 3000, 50);
  ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
  m->input(id, "stty size\n");
  ASSERT_TRUE(conn->emitted.until([&](auto&) { return conn->emitted.screens[id].find("50 1000\r\n") != std::string::npos; }));
}

TEST_F(LocalTermTest, RunningAndTotalLimits) {
  // 60 saved terminals: 50 load, and they fill the total.
  std::vector<savedTerm> recs;
  for (int i = 0; i < 60; ++i) recs.push_back({"t" + std::to_string(i), "", "/", shellPath, "test-shell", 0, 0, 0, 1, "", 0, 0});
  ASSERT_TRUE(writeSaved(statePath(), recs).has_value());
  start(true);
  EXPECT_EQ(m->Frame("").terms->size(), 50u);
  auto full = m->open("", "", "", 80, 24);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Key, "终端太多了(最多 %d 个),先关掉一些不用的");
  EXPECT_EQ(full.error().text(), "终端太多了(最多 50 个),先关掉一些不用的");
  for (int i = 0; i < 50; ++i) m->closeTerm("t" + std::to_string(i));
  EXPECT_TRUE(m->Frame("").terms->empty());

  // Twenty-two opens race for twenty running slots: starts in progress count.
  std::vector<std::thread> ths;
  std::mutex mu;
  int ok = 0;
  std::vector<std::string> keys;
  for (int i = 0; i < 22; ++i)
    ths.emplace_back([&] {
      auto r = m->open("", "", "", 80, 24);
      std::lock_guard l(mu);
      if (r) ++ok;
      else keys.push_back(r.error().text());
    });
  for (auto& t : ths) t.join();
  EXPECT_EQ(ok, 20);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "同时在跑的终端最多 20 个,先关掉一些");
}

TEST_F(LocalTermTest, ExitCodesAndRestart) {
  start();
  auto conn = connect();
  std::string id = open();
  ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
  EXPECT_EQ(m->restart(id, 0, 0).error().Key, "这个终端还在运行");
  m->input(id, "kill -9 $$\n");
  ASSERT_TRUE(waitState(id, "exited"));
  EXPECT_EQ(entry(id)->exitCode, 137);
  ASSERT_TRUE(conn->emitted.until([](auto& fs) { return findType(fs, "ltExit"); }));

  protocol::Inbound in;
  in.type = "ltRestart";
  in.reqId = "rs";
  in.termId = id;
  m->Handle(conn->c, in);
  std::string sep;
  for (int i = 0; i < 79; ++i) sep += "\u2500";
  const std::string line = "\x1b[0m\r\n\x1b[2m" + sep + "\x1b[0m\r\n";
  // The separator goes through the terminal's data queue, so it may reach the client after ltOpened.
  ASSERT_TRUE(conn->emitted.until(
      [&](auto& fs) { return findType(fs, "ltOpened") && screen(fs, id).find(line) != std::string::npos; }));
  auto fs = conn->emitted.snapshot();
  EXPECT_EQ(findType(fs, "ltOpened")->termId, id);
  std::string out = screen(fs, id);
  EXPECT_EQ(out.find("\x1b[?1049l"), std::string::npos);  // no editor was open
  EXPECT_EQ(out.find(sep + "\u2500"), std::string::npos);
  ASSERT_TRUE(waitState(id, "running"));
  m->input(id, "echo ag''ain\n");
  ASSERT_TRUE(conn->emitted.until([&](auto&) { return conn->emitted.screens[id].find("again\r\n") != std::string::npos; }));
}

TEST_F(LocalTermTest, CloseEndsTheWholeSessionWithoutExitNotice) {
  start();
  auto conn = connect();
  std::string id = open();
  ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
  m->input(id, "trap '' HUP; sleep 200 & kill -STOP $!; echo A\"\"=$!; (trap '' HUP; exec sleep 201) & echo B\"\"=$!; echo S\"\"=$$\n");
  std::vector<pid_t> pids;
  ASSERT_TRUE(conn->emitted.until([&](auto& fs) {
    std::string s = screen(fs, id);
    return s.find("S=") != std::string::npos && s.find("\n", s.find("S=")) != std::string::npos;
  }));
  std::string s = screen(conn->emitted.snapshot(), id);
  for (const char* k : {"A=", "B=", "S="}) {
    auto at = s.rfind(k);
    ASSERT_NE(at, std::string::npos);
    pids.push_back(std::atoi(s.c_str() + at + 2));
  }
  for (pid_t p : pids) ASSERT_TRUE(alive(p)) << p;
  protocol::Inbound in;
  in.type = "ltClose";
  in.termId = id;
  m->Handle(conn->c, in);
  EXPECT_FALSE(entry(id).has_value());
  ASSERT_TRUE(broadcast.until([&](auto& fs) {
    return !fs.empty() && fs.back().type == "ltTerms" && fs.back().terms->empty();
  }));
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = std::none_of(pids.begin(), pids.end(), alive);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(findType(conn->emitted.snapshot(), "ltExit"), nullptr);
  // Closing an id that names nothing still sends the list.
  size_t before = broadcast.snapshot().size();
  in.termId = "nothing";
  m->Handle(conn->c, in);
  EXPECT_EQ(broadcast.snapshot().size(), before + 1);
}

TEST_F(LocalTermTest, ASlowClientIsResyncedWhileAnotherGetsEveryChunk) {
  start();
  auto slow = connect();
  auto fast = connect();
  slow->emitted.hold = true;
  std::string id = open();
  ASSERT_TRUE(m->attach(slow->c, id, 0, 0).has_value());
  ASSERT_TRUE(m->attach(fast->c, id, 0, 0).has_value());
  // 2 MiB, twice the backlog, paced so that a busy machine's fast client is never a whole
  // backlog behind while the held one certainly is.
  m->input(id, "for i in $(seq 64); do head -c 32768 /dev/zero | tr '\\0' x; sleep 0.02; done; echo; echo DO''NE\n");
  // Searched from where the last look ended: 2 MiB searched whole at every chunk is slow under the sanitizers.
  size_t from = 0;
  ASSERT_TRUE(fast->emitted.until(
      [&](auto&) {
        const std::string& s = fast->emitted.screens[id];
        const bool done = s.find("DONE\r\n", from) != std::string::npos;
        from = s.size() > 6 ? s.size() - 6 : 0;
        return done;
      },
      60s));
  auto ffs = fast->emitted.snapshot();
  int64_t seq = 0;
  for (const auto& f : ffs) {
    if (f.type == "ltSnapshot") seq = f.seq;
    if (f.type == "ltData") {
      EXPECT_EQ(f.seq, ++seq);
    }
  }
  std::string out = screen(ffs, id);
  EXPECT_GE(std::count(out.begin(), out.end(), 'x'), 2097152);
  EXPECT_EQ(findType(ffs, "ltResync"), nullptr);

  slow->emitted.release();
  ASSERT_TRUE(slow->emitted.until([](auto& fs) { return findType(fs, "ltResync"); }));
  std::this_thread::sleep_for(100ms);
  m->input(id, "echo mo''re\n");
  ASSERT_TRUE(fast->emitted.until([&](auto&) { return fast->emitted.screens[id].find("more\r\n") != std::string::npos; }));
  auto sfs = slow->emitted.snapshot();
  size_t resyncs = 0, after = 0;
  bool seen = false;
  for (const auto& f : sfs) {
    if (f.type == "ltResync") ++resyncs, seen = true;
    else if (seen && f.type == "ltData") ++after;
  }
  EXPECT_EQ(resyncs, 1u);
  EXPECT_EQ(after, 0u);
  // Attaching again starts over from a snapshot.
  ASSERT_TRUE(m->attach(slow->c, id, 0, 0).has_value());
  m->input(id, "echo ba''ck\n");
  ASSERT_TRUE(slow->emitted.until([&](auto& fs) {
    return !fs.empty() && fs.back().type == "ltData" && decoded(fs.back()).find("back") != std::string::npos;
  }));
}

// A shell printing as fast as it can is paced by the clients that read: one slower than
// the shell but reading on gets every byte in order and no resync; one that reads nothing
// holds the shell only a while, then is resynchronised once.
TEST_F(LocalTermTest, AClientThatKeepsReadingIsPacedNotResynced) {
  auto o = options();
  o.roomWait = 300ms;
  m = Manager::New(o);
  auto reader = connect();
  auto stopped = connect();
  reader->emitted.pace = 300us;
  stopped->emitted.hold = true;
  std::string id = open();
  ASSERT_TRUE(m->attach(reader->c, id, 0, 0).has_value());
  ASSERT_TRUE(m->attach(stopped->c, id, 0, 0).has_value());
  constexpr size_t kBytes = 6 << 20;  // six backlogs
  m->input(id, "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x; echo; echo DO''NE\n");
  size_t from = 0;
  ASSERT_TRUE(reader->emitted.until(
      [&](auto& fs) {
        const std::string& s = reader->emitted.screens[id];
        const bool done = s.find("DONE\r\n", from) != std::string::npos;
        from = s.size() > 6 ? s.size() - 6 : 0;
        return done || (!fs.empty() && fs.back().type == "ltResync");
      },
      120s));
  auto rfs = reader->emitted.snapshot();
  EXPECT_EQ(findType(rfs, "ltResync"), nullptr);
  int64_t seq = 0;
  size_t gaps = 0;
  for (const auto& f : rfs) {
    if (f.type == "ltSnapshot") seq = f.seq;
    if (f.type == "ltData" && f.seq != ++seq) ++gaps, seq = f.seq;
  }
  EXPECT_EQ(gaps, 0u);
  std::string out = screen(rfs, id);
  EXPECT_GE(size_t(std::count(out.begin(), out.end(), 'x')), kBytes);

  stopped->emitted.release();
  ASSERT_TRUE(stopped->emitted.until([](auto& fs) { return findType(fs, "ltResync"); }));
  m->input(id, "echo mo''re\n");
  ASSERT_TRUE(reader->emitted.until([&](auto&) { return reader->emitted.screens[id].find("more\r\n") != std::string::npos; }));
  std::this_thread::sleep_for(50ms);
  auto sfs = stopped->emitted.snapshot();
  size_t resyncs = 0, after = 0;
  bool seen = false;
  for (const auto& f : sfs) {
    if (f.type == "ltResync") ++resyncs, seen = true;
    else if (seen && f.type == "ltData") ++after;
  }
  EXPECT_EQ(resyncs, 1u);
  EXPECT_EQ(after, 0u);
}

// Output that piled up in the terminal while the reader waited for room goes out in one
// chunk, not one frame per pty read (4 KiB or so each).
TEST_F(LocalTermTest, OutputThatPiledUpWhileTheReaderWaitedComesInOneChunk) {
  auto o = options();
  o.maxBacklog = (32 << 10) + 1;  // room for one read and no more: the reader waits once anything is queued
  o.roomWait = 60s;               // never resynced here
  m = Manager::New(o);
  auto held = connect();
  held->emitted.hold = true;
  std::string id = open();
  ASSERT_TRUE(m->attach(held->c, id, 0, 0).has_value());
  const fs::path go = root / "go", piled = root / "piled";
  m->input(id, "until [ -e " + go.string() + " ]; do sleep 0.01; done; head -c 6144 /dev/zero | tr '\\0' '\\001'; touch " +
                   piled.string() + "; echo DO''NE\n");
  // The echo of the typed line, once read, stops the reader: another client's snapshot shows it.
  auto looker = connect();
  bool echoed = false;
  for (int i = 0; i < 500 && !echoed; ++i) {
    const size_t before = looker->emitted.snapshot().size();
    ASSERT_TRUE(m->attach(looker->c, id, 0, 0).has_value());
    // The looker stays attached, so output may follow its snapshot: look for the snapshot itself.
    auto snapshotAfter = [&](const auto& fs) -> const Outbound* {
      for (size_t k = fs.size(); k > before; --k)
        if (fs[k - 1].type == "ltSnapshot") return &fs[k - 1];
      return nullptr;
    };
    ASSERT_TRUE(looker->emitted.until([&](auto& fs) { return snapshotAfter(fs) != nullptr; }));
    const auto seen = looker->emitted.snapshot();
    echoed = !decoded(*snapshotAfter(seen)).empty();
    if (!echoed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(echoed);
  // 6 KiB of bytes 0x01 (which the typed line does not contain) wait in the terminal, within
  // the little it holds.
  std::ofstream(go.string()).put('\n');
  for (int i = 0; i < 1000 && !fs::exists(piled); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(piled));
  held->emitted.release();
  ASSERT_TRUE(held->emitted.until([&](auto&) { return held->emitted.screens[id].find("DONE\r\n") != std::string::npos; }, 30s));
  auto fs = held->emitted.snapshot();
  EXPECT_EQ(findType(fs, "ltResync"), nullptr);
  int64_t seq = 0;
  size_t gaps = 0, piledFrames = 0, piledBytes = 0;
  for (const auto& f : fs) {
    if (f.type == "ltSnapshot") seq = f.seq;
    if (f.type != "ltData") continue;
    if (f.seq != ++seq) ++gaps, seq = f.seq;
    const std::string raw = decoded(f);
    if (const auto n = size_t(std::count(raw.begin(), raw.end(), '\x01')); n > 0) ++piledFrames, piledBytes += n;
  }
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(piledBytes, 6144u);
  EXPECT_EQ(piledFrames, 1u);
}

TEST_F(LocalTermTest, ForegroundProgramShowsInTheList) {
  start();
  std::string id = open();
  std::ofstream(root / "home" / "x.py") << "import time\ntime.sleep(30)\n";
  m->input(id, "sleep 30\n");
  ASSERT_TRUE(broadcast.until([&](auto& fs) {
    if (fs.empty()) return false;
    for (const auto& t : *fs.back().terms)
      if (t.id == id && t.busy && t.fg == "sleep") return true;
    return false;
  }));
  EXPECT_EQ(m->InUse(std::chrono::system_clock::now() + std::chrono::hours(1)), 1);  // busy counts always
  m->input(id, "\x03");
  m->input(id, "cd; python3 x.py\n");
  ASSERT_TRUE(broadcast.until([&](auto& fs) {
    if (fs.empty()) return false;
    for (const auto& t : *fs.back().terms)
      if (t.id == id && t.busy && t.fg == "x.py") return true;
    return false;
  }));
  m->input(id, "\x03");
  ASSERT_TRUE(broadcast.until([&](auto& fs) {
    if (fs.empty()) return false;
    for (const auto& t : *fs.back().terms)
      if (t.id == id && !t.busy && t.fg.empty()) return true;
    return false;
  }));
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(m->InUse(now), 1);  // idle but recently used
  EXPECT_EQ(m->InUse(now + std::chrono::seconds(601)), 0);
}

TEST_F(LocalTermTest, TerminalsComeBackExitedAfterARestart) {
  start(true);
  auto conn = connect();
  std::string plain = open();
  std::string editor = open("~/proj", 100, 30);
  ASSERT_TRUE(m->rename(editor, "editor").has_value());
  ASSERT_TRUE(m->attach(conn->c, editor, 0, 0).has_value());
  m->input(plain, "trap '' HUP; echo plain''-out\n");
    // Enough output after the switch that it leaves the saved tail.
  m->input(editor, "printf '\\033[?1049h'; seq 1 20000; printf 'EDITOR%sSCREEN' ' '\n");
  ASSERT_TRUE(conn->emitted.until([&](auto&) { return conn->emitted.screens[editor].find("EDITOR SCREEN") != std::string::npos; }));
  int64_t lastSeq = 0;
  for (const auto& f : conn->emitted.snapshot())
    if (f.type == "ltData") lastSeq = f.seq;
  std::this_thread::sleep_for(200ms);  // the plain shell's output has arrived
  conn->c->Close();
  m->Shutdown();
  EXPECT_EQ(m->open("", "", "", 80, 24).error().Key, "电脑端正在退出");
  m.reset();

  auto text = base::read_file(statePath());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact
  EXPECT_EQ(text->rfind(R"({"version":1,)", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  start(true);
  auto list = *m->Frame("").terms;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, plain);
  EXPECT_EQ(list[1].title, "editor");
  for (const auto& t : list) {
    EXPECT_EQ(t.state, "exited");
    EXPECT_TRUE(t.restored);
    EXPECT_EQ(t.exitCode, 0);
  }
  auto again = connect();
  ASSERT_TRUE(m->attach(again->c, plain, 0, 0).has_value());
  ASSERT_TRUE(m->attach(again->c, editor, 0, 0).has_value());
  ASSERT_TRUE(again->emitted.until([&](auto& fs) {
    return std::count_if(fs.begin(), fs.end(), [](auto& f) { return f.type == "ltSnapshot"; }) == 2;
  }));
  for (const auto& f : again->emitted.snapshot()) {
    if (f.type != "ltSnapshot") continue;
    if (f.termId == plain) {
      EXPECT_NE(decoded(f).find("plain-out"), std::string::npos);
    }
    if (f.termId == editor) {
      EXPECT_EQ(decoded(f).rfind("\x1b[?1049h", 0), 0u) << decoded(f).substr(0, 80) << " ... " << decoded(f).size();
      EXPECT_GE(f.seq, lastSeq);
    }
  }
  ASSERT_TRUE(m->restart(editor, 0, 0).has_value());
  std::string sep;
  for (int i = 0; i < 80; ++i) sep += "\u2500";  // 100 columns: at most 80
  ASSERT_TRUE(again->emitted.until([&](auto&) { return again->emitted.screens[editor].find(sep) != std::string::npos; }));
  std::string out = screen(again->emitted.snapshot(), editor);
  EXPECT_NE(out.find("\x1b[?1049l\x1b[?25h"), std::string::npos);
  auto e = entry(editor);
  EXPECT_FALSE(e->restored);
  m->input(editor, "pwd\n");
  ASSERT_TRUE(again->emitted.until([&](auto&) { return again->emitted.screens[editor].find(home + "/proj\r\n") != std::string::npos; }));
}

TEST_F(LocalTermTest, AListChangeIsSavedSoon) {
  start(true);
  std::string id = open();
  auto conn = connect();
  protocol::Inbound in;
  in.type = "ltRename";
  in.termId = id;
  in.payload = "named";
  m->Handle(conn->c, in);  // a list change
  bool saved = false;
  for (int i = 0; i < 500 && !saved; ++i) {
    auto recs = loadSaved(statePath(), 50);
    saved = recs.size() == 1 && recs[0].id == id && recs[0].title == "named";
    if (!saved) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(saved);
  // Without a path nothing is written.
  m->Shutdown();
  m.reset();
  fs::remove(statePath());
  start(false);
  (void)open();
  m->Shutdown();
  EXPECT_FALSE(fs::exists(statePath()));
}

TEST_F(LocalTermTest, ASavedRecordCannotNameAProgram) {
  // A tampered file names a program and a relative folder: neither runs.
  std::string marker = (root / "ran").string();
  std::string evil = (root / "evil").string();
  std::ofstream(evil) << "#!/bin/sh\n: > " << marker << "\nexec /bin/sh\n";
  fs::permissions(evil, fs::perms::owner_all);
  std::vector<savedTerm> recs = {{"a", "", home, evil, "evil", 0, 0, 0, 1, "", 0, 0},
                                 {"b", "", "../" + home, shellPath, "test-shell", 0, 0, 0, 1, "", 0, 0},
                                 {"c", "", home, otherShell, "other-shell", 0, 0, 0, 1, "", 0, 0}};
  ASSERT_TRUE(writeSaved(statePath(), recs).has_value());
  start(true);
  ASSERT_TRUE(m->restart("a", 0, 0).has_value());
  EXPECT_EQ(entry("a")->shell, "test-shell");  // the default shell instead
  EXPECT_EQ(m->restart("b", 0, 0).error().Key, "目录不存在");
  EXPECT_EQ(entry("b")->state, "exited");
  ASSERT_TRUE(m->restart("c", 0, 0).has_value());
  EXPECT_EQ(entry("c")->shell, "other-shell");  // a listed shell is kept
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LocalTermTest, SavedTimesTheClockCannotHoldReadAsNone) {
  constexpr int64_t kLastMs = std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max()).count();
  struct Case {
    int64_t saved, shown;
  } cases[] = {
      {1767225600000, 1767225600000},  // an ordinary date is kept
      {kLastMs - 1, kLastMs - 1},      // the last the clock holds
      {kLastMs, 0},
      {kLastMs + 1, 0},
      {INT64_MAX, 0},
      {-5, 0},
  };
  std::vector<savedTerm> recs;
  for (size_t i = 0; i < std::size(cases); ++i)
    recs.push_back({"t" + std::to_string(i), "", home, shellPath, "test-shell", cases[i].saved, cases[i].saved, 0, 1, "", 0, 0});
  ASSERT_TRUE(writeSaved(statePath(), recs).has_value());
  start(true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto e = entry("t" + std::to_string(i));
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->created, cases[i].shown) << cases[i].saved;
    EXPECT_EQ(e->lastActive, cases[i].shown) << cases[i].saved;
  }
}

TEST_F(LocalTermTest, ShutdownEndsShellsThatIgnoreTheHangUp) {
  start(true);
  std::string id = open();
  auto conn = connect();
  ASSERT_TRUE(m->attach(conn->c, id, 0, 0).has_value());
  m->input(id, "trap '' HUP; echo $$\n");
  ASSERT_TRUE(conn->emitted.until([&](auto& fs) {
    std::string s = screen(fs, id);
    return std::count(s.begin(), s.end(), '\n') >= 2;
  }));
  std::string s = screen(conn->emitted.snapshot(), id);
  pid_t shellPid = std::atoi(s.c_str() + s.find("\r\n") + 2);
  ASSERT_TRUE(alive(shellPid));
  m->Shutdown();
  EXPECT_FALSE(alive(shellPid));
  auto recs = loadSaved(statePath(), 50);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, id);
}

}  // namespace
}  // namespace zvt::localterm

namespace zvt::localterm {
namespace {

std::shared_ptr<const Outbound> frameOf(std::string type, int64_t seq = 0) {
  auto f = std::make_shared<Outbound>();
  f->type = std::move(type);
  f->termId = "t";
  f->seq = seq;
  return f;
}

TEST(Subscription, OverflowKeepsControlFramesThenResyncsUntilTheNextAttach) {
  Rec got;
  got.hold = true;  // the client reads nothing for now
  auto s = std::make_shared<sub>("t", [&](const Outbound& f) { got.emit(f); }, 100);
  s->pushData(10, frameOf("ltData", 9));  // not attached: dropped
  s->attach(4, frameOf("ltSnapshot", 1));
  s->attach(4, frameOf("ltSnapshot", 2));  // replaces the first, if not yet sent
  s->pushData(60, frameOf("ltData", 3));
  s->pushCtl(frameOf("ltExit"));
  s->pushData(60, frameOf("ltData", 4));  // past 100 bytes: reset
  s->pushData(1, frameOf("ltData", 5));   // refused while resynchronising
  s->pushCtl(frameOf("ltExit"));          // control frames still come
  got.release();
  ASSERT_TRUE(got.until([](auto& fs) { return fs.size() >= 3 && fs.back().type == "ltExit"; }));
  std::this_thread::sleep_for(50ms);
  auto fs = got.snapshot();
  std::vector<std::string> types;
  for (const auto& f : fs) types.push_back(f.type + (f.seq ? std::to_string(f.seq) : ""));
  // The sender may hold a snapshot it took before the overflow; whatever was still queued
  // goes but the exit notice, which the resync follows.
  if (!types.empty() && types[0].starts_with("ltSnapshot")) types.erase(types.begin());
  EXPECT_EQ(types, (std::vector<std::string>{"ltExit", "ltResync", "ltExit"}))
      << ::testing::PrintToString(types);

  s->attach(4, frameOf("ltSnapshot", 6));
  s->pushData(10, frameOf("ltData", 7));
  ASSERT_TRUE(got.until([](auto& fs) { return fs.back().seq == 7; }));
  s->detach();
  s->pushData(10, frameOf("ltData", 8));
  s->close();
  s->attach(4, frameOf("ltSnapshot", 9));  // closed: nothing more goes out
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.snapshot().back().seq, 7);
}

// The reader's wait for room: a full queue asks for room and is told once the sender takes
// enough; one still full when the wait is over is resynchronised as an overflow would be,
// while one with room is left alone.
TEST(Subscription, AFullQueueCallsTheReaderBackOrIsResyncedWhenTheWaitIsOver) {
  Rec got;
  got.hold = true;
  std::atomic<int> calls{0};
  auto s = std::make_shared<sub>("t", [&](const Outbound& f) { got.emit(f); }, 100, [&] { ++calls; });
  EXPECT_TRUE(s->roomFor(1000));  // not attached: it takes no data, nothing to wait for
  s->attach(4, frameOf("ltSnapshot", 1));
  s->pushData(40, frameOf("ltData", 2));
  s->pushData(40, frameOf("ltData", 3));
  EXPECT_TRUE(s->roomFor(16));
  EXPECT_FALSE(s->roomFor(40));
  s->resyncUnlessRoom(16);  // there is room for that much: nothing changes
  got.release();
  ASSERT_TRUE(got.until([](auto& fs) { return fs.size() >= 3; }));
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
  auto fs = got.snapshot();
  EXPECT_EQ(fs.back().seq, 3);
  EXPECT_EQ(findType(fs, "ltResync"), nullptr);

  {
    std::lock_guard l(got.mu);
    got.hold = true;
  }
  // 90 bytes, or 60 once the sender holds the first: no room for 50 either way.
  s->pushData(30, frameOf("ltData", 4));
  s->pushData(30, frameOf("ltData", 5));
  s->pushCtl(frameOf("ltExit"));
  s->pushData(30, frameOf("ltData", 6));
  ASSERT_FALSE(s->roomFor(50));
  s->resyncUnlessRoom(50);
  EXPECT_TRUE(s->roomFor(50));  // resynchronising: it waits for nothing more
  got.release();
  ASSERT_TRUE(got.until([](auto& fs) { return fs.back().type == "ltResync"; }));
  std::vector<std::string> types;
  fs = got.snapshot();
  for (size_t i = 3; i < fs.size(); ++i) types.push_back(fs[i].type + (fs[i].seq ? std::to_string(fs[i].seq) : ""));
  // The frame the sender held goes; of the rest only the exit notice, then the resync.
  if (!types.empty() && types[0] == "ltData4") types.erase(types.begin());
  EXPECT_EQ(types, (std::vector<std::string>{"ltExit", "ltResync"})) << ::testing::PrintToString(types);
  s->close();
}

// A shell that reads nothing holds back at most kInputBytesMax of typed input; the client
// hears once of the drops and of a paste no terminal takes.
TEST_F(LocalTermTest, InputToAShellThatDoesNotReadIsBounded) {
  start();
  auto conn = connect();
  std::string id = open();
  // Raw mode, then a foreground program that never reads: the terminal's buffer fills and
  // the writes to it wait.
  m->input(id, "stty -icanon -echo; sleep 100\n");
  ASSERT_TRUE(broadcast.until([&](auto& fs) {
    if (fs.empty()) return false;
    for (const auto& t : *fs.back().terms)
      if (t.id == id && t.fg == "sleep") return true;
    return false;
  }));
  auto send = [&](std::string payload) {
    protocol::Inbound in;
    in.type = "ltInput";
    in.termId = id;
    in.payload = std::move(payload);
    m->Handle(conn->c, in);
  };
  const std::string chunk(256 << 10, 'x');
  for (int i = 0; i < 40; ++i) send(chunk);
  send(std::string(kInputBytesMax + 1, 'y'));
  std::vector<std::string> keys;
  for (const auto& f : conn->direct.snapshot()) {
    if (f.type == "error") {
      EXPECT_EQ(f.termId, id);
      keys.push_back(f.MsgKey);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{kInputDropped, kInputTooLong}));
}

}  // namespace
}  // namespace zvt::localterm
