/*
 * Exercises the registry with fake engines that record what they are asked to do. The cases follow
 * a window's binding through turns, replacement, removal and closing, then check on which thread a
 * started turn ends, how it is refused when no thread can be had, and what the binary fingerprint
 * holds. Turns go through the helpers run and start, which bind the window as a side effect that
 * later checks build on. The steps of the first case depend on each other, so their order matters.
 */
#include "server/executor/multi.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/threads_testutil.hpp"
#include "server/executor/caps.hpp"

namespace zvt::executor {
namespace {

// An engine that remembers which windows it was asked to close.
class FakeExec : public Executor, public Closer, public BinaryHolder {
 public:
  explicit FakeExec(std::string bin = "") : bin_(std::move(bin)) {}
  RunResult Run(const base::Context&, const Request& req, const OutputFunc& out) override {
    // Called without a check for an empty function, so a turn on this fake needs a real output
    // function.
    out("ran " + req.WindowID);
    return {};
  }
  // Takes no lock; the tests call it and read the list on the same thread.
  void Close(const std::string& w) override { closed.push_back(w); }
  std::string BinPath() const override { return bin_; }
  std::vector<std::string> closed;

 private:
  std::string bin_;
};

RunResult run(Multi& m, const std::string& engine, const std::string& window) {
  Request req;
  req.Engine = engine;
  req.WindowID = window;
  return m.Run(base::Context::Background(), req, [](std::string_view) {});
}

TEST(Multi, RegistryAndBindings) {
  Multi m;
  EXPECT_FALSE(m.Enabled(""));
  auto claude = std::make_shared<FakeExec>();
  m.Register("claude", claude, ClaudeCaps(), "Claude");
  EXPECT_TRUE(m.Enabled(""));
  EXPECT_TRUE(m.Enabled("claude"));
  m.Register("", claude, {}, "x");       // ignored
  m.Register("codex", nullptr, {}, "");  // ignored
  EXPECT_FALSE(m.Enabled("codex"));

  auto acct1 = std::make_shared<FakeExec>();
  m.Register("claude-b", acct1, ClaudeCaps(), "B");
  // The name sorts before "claude", so the list below shows that the default goes first whatever
  // its name.
  m.Register("aaa", std::make_shared<FakeExec>(), CodexCaps(), "");
  ASSERT_TRUE(run(m, "claude-b", "w1").ok());
  ASSERT_TRUE(run(m, "claude-b", "w2").ok());
  ASSERT_TRUE(run(m, "", "w3").ok());
  EXPECT_EQ(m.EngineOf("w3"), "claude");
  // The name is not registered, so Run returns an error and no executor is reached.
  EXPECT_FALSE(run(m, "nope", "w4").ok());

  // The same executor again: nothing is closed; the empty label keeps the old one.
  m.Register("claude-b", acct1, ClaudeCaps(), "");
  EXPECT_TRUE(acct1->closed.empty());
  auto acct2 = std::make_shared<FakeExec>();
  m.Register("claude-b", acct2, ProviderCaps(), "");
  // Windows come in key order, because windows_ is a std::map. w3 ran on the default engine and is
  // not among them.
  EXPECT_EQ(acct1->closed, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_TRUE(claude->closed.empty());
  // The capabilities were replaced although the label was empty; the label check below shows that
  // "B" survived the same call.
  EXPECT_FALSE(m.CapabilitiesFor("claude-b").costUsd);

  auto list = m.EngineList();
  // Three and not five: the registrations with an empty name and with no executor left no entry.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "claude");
  EXPECT_EQ(list[1].name, "aaa");
  EXPECT_EQ(list[2].name, "claude-b");
  EXPECT_EQ(list[2].label, "B");
  EXPECT_TRUE(list[0].caps->skillArchive);

  m.Unregister("claude");  // the default engine stays
  m.Unregister("missing");
  EXPECT_TRUE(m.Enabled("claude"));
  EXPECT_TRUE(claude->closed.empty());

  m.Unregister("claude-b");
  EXPECT_FALSE(m.Enabled("claude-b"));
  // acct2 never ran a turn. It is asked to close w1 and w2 because their bindings to the name
  // outlived the replacement above.
  EXPECT_EQ(acct2->closed, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(m.EngineOf("w1"), "");

  // Close goes to the window's engine, or to every engine when it knows none.
  m.Close("w3");
  EXPECT_EQ(claude->closed, std::vector<std::string>{"w3"});
  EXPECT_EQ(m.EngineOf("w3"), "");
  m.Close("w9");
  // w9 never ran a turn, so the call goes to the engines still registered, and claude's list grows
  // by one.
  EXPECT_EQ(claude->closed, (std::vector<std::string>{"w3", "w9"}));

  // Engines without the optional interfaces answer no.
  EXPECT_FALSE(m.Interrupt("w3"));
  EXPECT_FALSE(m.SubmitFollowUp("w3", "p", "f1"));
  EXPECT_FALSE(m.StopBgTask("w3", "t"));
  EXPECT_FALSE(m.SessionIdle("w3").known);
  // Looked up by engine name and not by window, so this reaches the fake itself, which is no
  // ModelLister.
  EXPECT_TRUE(m.ModelsFor(base::Context::Background(), "claude").empty());
  EXPECT_FALSE(m.UsageFor(base::Context::Background(), "claude"));
}

// An engine that starts turns itself: it answers from the thread that starts them.
class StartingExec : public FakeExec, public TurnStarter {
 public:
  void Start(const base::Context&, const Request& req, OutputFunc out, DoneFunc done) override {
    out("started " + req.WindowID);
    RunResult rr;
    // Tells the two paths apart: the fake's Run returns an empty result, so "own" can only come
    // from here.
    rr.result.Summary = "own";
    done(std::move(rr));
  }
};

// What a started turn gave, and on which thread its end came.
struct Started {
  // Guards the fields below, since the callbacks may run on another thread than the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out;
  std::optional<RunResult> rr;
  std::thread::id doneOn;

  RunResult wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return rr.has_value(); });
    // Returns a copy and leaves rr set, so a second wait returns at once.
    return *rr;
  }
};

// The callbacks hold s by reference, so the caller has to wait for the end of the turn before s
// goes out of scope.
void start(Multi& m, const std::string& engine, const std::string& window, Started& s) {
  Request req;
  req.Engine = engine;
  req.WindowID = window;
  m.Start(
      base::Context::Background(), req,
      [&s](std::string_view c) {
        std::lock_guard l(s.mu);
        s.out.emplace_back(c);
      },
      [&s](RunResult rr) {
        std::lock_guard l(s.mu);
        s.rr = std::move(rr);
        // Set under the same lock as rr, so whoever returns from wait also sees the thread id.
        s.doneOn = std::this_thread::get_id();
        s.cv.notify_all();
      });
}

TEST(Multi, StartUsesTheEngineOwnStarterOrAThreadOfItsOwn) {
  Multi m;
  m.Register("claude", std::make_shared<StartingExec>(), ClaudeCaps(), "Claude");
  m.Register("codex", std::make_shared<FakeExec>(), CodexCaps(), "Codex");

  Started own;
  start(m, "", "w1", own);
  EXPECT_EQ(own.wait().result.Summary, "own");
  EXPECT_EQ(own.out, std::vector<std::string>{"started w1"});
  // This starter calls done before Start returns, so the end comes on the test's own thread.
  EXPECT_EQ(own.doneOn, std::this_thread::get_id());
  EXPECT_EQ(m.EngineOf("w1"), "claude");

  // Run blocks, so it runs on a thread that is not the caller's.
  Started blocking;
  start(m, "codex", "w2", blocking);
  EXPECT_TRUE(blocking.wait().ok());
  EXPECT_EQ(blocking.out, std::vector<std::string>{"ran w2"});
  EXPECT_NE(blocking.doneOn, std::this_thread::get_id());
  EXPECT_EQ(m.EngineOf("w2"), "codex");

  Started missing;
  start(m, "nope", "w3", missing);
  auto rr = missing.wait();
  ASSERT_FALSE(rr.ok());
  EXPECT_NE(rr.err->message().find("not available"), std::string::npos);
  // The engine is looked up before the window is bound, so the refused turn leaves no binding.
  EXPECT_EQ(m.EngineOf("w3"), "");
}

// At the thread limit a turn that needs a thread of its own is refused through its own end,
// on the caller's thread; the server goes on and the next turn runs.
TEST(Multi, ATurnWithNoThreadToBeHadIsRefused) {
  Multi m;
  m.Register("codex", std::make_shared<FakeExec>(), CodexCaps(), "Codex");
  Started refused;
  {
    // The two guards last for this block only, so the later turn can get its thread.
    base::testing::BusyWorkers busy;
    base::testing::NoNewThreads limit;
    ASSERT_TRUE(limit);
    start(m, "codex", "w1", refused);
  }
  auto rr = refused.wait();
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.err->message(), "no thread could be started");
  // Run would have output "ran w1", so an empty list shows that it was never entered.
  EXPECT_TRUE(refused.out.empty());
  EXPECT_EQ(refused.doneOn, std::this_thread::get_id());

  Started later;
  start(m, "codex", "w2", later);
  EXPECT_TRUE(later.wait().ok());
}

TEST(Multi, BinFingerprint) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/zvt-fp-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "12345", 5), 5);
  ::close(fd);
  Multi m;
  m.Register("claude", std::make_shared<FakeExec>(path), {}, "");
  m.Register("nobin", std::make_shared<FakeExec>(""), {}, "");
  m.Register("gone", std::make_shared<FakeExec>("/nonexistent/zvt-x"), {}, "");
  std::string fp = m.BinFingerprintFor("claude");
  EXPECT_TRUE(fp.starts_with(std::string(path) + "|5|")) << fp;
  // "|5|" takes three characters, so more than four means that at least two digits of the time
  // follow.
  EXPECT_GT(fp.size(), std::string(path).size() + 4);
  // Three ways to an empty answer: an engine with an empty path, a path that stat cannot find, and
  // a name with no executor.
  EXPECT_EQ(m.BinFingerprintFor("nobin"), "");
  EXPECT_EQ(m.BinFingerprintFor("gone"), "");
  EXPECT_EQ(m.BinFingerprintFor("unknown"), "");
  ::unlink(path);
}

}  // namespace
}  // namespace zvt::executor
