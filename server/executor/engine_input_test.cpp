/*
 * Tests the JSON line builder by exact text and the two pipe writers on real pipes. Payloads of 1
 * MiB exceed what a pipe holds by default, which forces the full-pipe paths. The failure cases
 * cover a closed input, a pipe nobody reads and a reader that has gone, the last with SIGPIPE at
 * its default action so that a raised signal would be noticed.
 */
#include "server/executor/engine_input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/process.hpp"

namespace zvt::executor {
namespace {

using namespace std::chrono_literals;

// A pipe whose writing end does not block, as the engines' inputs are.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
    base::set_nonblocking(w);
  }
  ~Pipe() {
    closeReader();
    if (w >= 0) ::close(w);
  }
  // Resetting r lets the destructor call this again without closing the number twice.
  void closeReader() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  // The reading end blocks, so this returns after the writing end is closed, or on a read error.
  std::string readAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

TEST(JsonLine, OneObjectEndedByOneNewline) {
  struct Case {
    const char* name;
    std::function<void(base::JsonWriter&)> members;
    std::string want;
  };
  const Case cases[] = {
      {"no members", nullptr, "{}\n"},
      {"a line break inside a value stays escaped", [](base::JsonWriter& w) { w.field("content", "a\nb\r\n"); },
       "{\"content\":\"a\\nb\\r\\n\"}\n"},
      {"members in the given order, nested and raw",
       [](base::JsonWriter& w) {
         w.field("id", int64_t(7));
         w.key("params");
         w.raw(R"({"x":[1,2]})");
         w.key("error");
         w.begin_object();
         w.field("message", "<no>");
         w.end_object();
       },
       "{\"id\":7,\"params\":{\"x\":[1,2]},\"error\":{\"message\":\"\\u003cno\\u003e\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonLine(c.members), c.want) << c.name;
}

TEST(WriteLine, ALineLargerThanThePipeArrivesWhole) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  std::string line = JsonLine([](base::JsonWriter& w) { w.field("content", std::string(1 << 20, 'x')); });
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the writer meets a full pipe first
    got = p.readAll();
  });
  auto st = WriteLine(p.w, line, 10s);
  ::close(p.w);
  // The close above gives readAll its end of file; -1 keeps the destructor from closing the number
  // again.
  p.w = -1;
  // Joined before the first assertion, because a failed ASSERT returns and destroying a joinable
  // thread ends the program.
  reader.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, line);
}

TEST(WriteLine, FailsOnAClosedInputAFullPipeAndAGoneReader) {
  ::signal(SIGPIPE, SIG_DFL);  // a write that raised it would end this test program
  {
    auto st = WriteLine(-1, "{}\n", 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "engine input is closed");
  }
  {
    Pipe p;
    std::string big(1 << 20, 'x');
    // The first writes fill the pipe; after that nothing drains it and the 100 ms run out.
    auto st = WriteLine(p.w, big, 100ms);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("engine input did not take the line in"), std::string::npos)
        << st.error().message();
  }
  {
    Pipe p;
    p.closeReader();
    auto st = WriteLine(p.w, "{}\n", 1s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("write to engine: ") + std::strerror(EPIPE));
  }
}

TEST(WriteSome, TakesWhatFitsAndKeepsTheRest) {
  ::signal(SIGPIPE, SIG_DFL);
  Pipe p;
  std::string sent(1 << 20, 'y');
  std::string pending = sent;
  ASSERT_TRUE(WriteSome(p.w, pending));
  EXPECT_LT(pending.size(), sent.size()) << "a pipe takes some";
  EXPECT_GT(pending.size(), 0u) << "a full pipe keeps the rest, without an error";
  // With the pipe full, the second call must count as success and leave this number unchanged.
  size_t taken = sent.size() - pending.size();
  ASSERT_TRUE(WriteSome(p.w, pending));
  EXPECT_EQ(sent.size() - pending.size(), taken) << "nothing more while nobody reads";

  // Nothing pending is a success, even on a full pipe.
  std::string empty;
  EXPECT_TRUE(WriteSome(p.w, empty));

  // The pipe is still full here, so this also shows that a missing reader is reported ahead of a
  // lack of room.
  p.closeReader();
  auto st = WriteSome(p.w, pending);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("write to engine: ") + std::strerror(EPIPE));
  EXPECT_EQ(sent.size() - pending.size(), taken) << "a failed write drops nothing";
}

}  // namespace
}  // namespace zvt::executor
