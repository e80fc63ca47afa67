/*
 * Tests the frame functions on plain buffers and the multiplexer over socket pairs that stand in
 * for the guest channel. HostSide runs the host end; the guest end is either a real Agent, for
 * full transfers, or RawGuest, which lets a test write frames a proper guest would not send. The
 * multiplexers work on their own threads, so the tests wait for a state with eventually() or a
 * promise instead of expecting it at once.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "vmhelper/channel/agent.hpp"
#include "vmhelper/channel/frame.hpp"
#include "vmhelper/channel/mux.hpp"

namespace zvt::vmchannel {
namespace {

using namespace std::chrono_literals;

// Mux makes just its own end nonblocking, so the end a test keeps still blocks on read and write.
std::pair<base::Fd, base::Fd> socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::Fd(sv[0]), base::Fd(sv[1])};
}

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 5000ms) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, in case the state was reached during the final sleep.
  return f();
}

// Returns at end of stream or on an error, so it blocks until the other end has shut down its
// writing side or closed.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Locked because add() runs on the multiplexer's thread while the test reads the lines.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(const std::string& l) {
    std::lock_guard g(mu);
    lines.push_back(l);
  }
  size_t size() {
    std::lock_guard g(mu);
    return lines.size();
  }
};

// A host multiplexer whose streams to a guest port go to an echo-or-sink service.
struct HostSide {
  // Declared before `mux` and so destroyed after it: the multiplexer's thread, which uses `logs`
  // and `accepted`, is joined first. The callbacks hold `this`, so a HostSide must stay where it
  // was built.
  Logs logs;
  std::vector<base::Fd> accepted;  // the far ends of guest-opened streams
  std::unique_ptr<Mux> mux;
  explicit HostSide(base::Fd ch) {
    Options o;
    o.side = Side::Host;
    o.log = [this](const std::string& l) { logs.add(l); };
    o.accept = [this](uint32_t) -> std::optional<base::Fd> {
      auto [a, b] = socket_pair();
      // Keeping the far end open stops the accepted stream from seeing an end of file at once.
      accepted.push_back(std::move(b));
      return std::move(a);
    };
    mux = std::make_unique<Mux>(std::move(ch), o);
    mux->start();
  }
  // A connected stream to the guest's `port`, or an invalid Fd.
  base::Fd connect(uint32_t port) {
    auto [ours, theirs] = socket_pair();
    std::promise<bool> p;
    auto f = p.get_future();
    // The callback refers to the local promise, which f.get() keeps alive by waiting for the
    // answer. When the channel is not ready, it runs inside open() and the wait ends immediately.
    mux->open(port, std::move(theirs), [&p](bool ok) { p.set_value(ok); });
    return f.get() ? std::move(ours) : base::Fd();
  }
};

TEST(Frame, HelloIsFoundAcrossGarbageAndSplits) {
  std::string h = hello(7);
  // The cut falls right after the four length bytes and the type, which makes the five bytes
  // expected in `keep`.
  std::string buf = "garbage\n\x00\x01" + h.substr(0, 5);
  size_t keep = 0;
  EXPECT_FALSE(find_hello(buf, &keep));
  EXPECT_EQ(keep, 5u);  // the start of the frame is kept for the next read
  buf += h.substr(5);
  auto at = find_hello(buf, &keep);
  ASSERT_TRUE(at);
  Parsed p = parse(std::string_view(buf).substr(*at));
  ASSERT_EQ(p.kind, Parsed::Ok);
  EXPECT_EQ(p.frame.type, Type::Hello);
  EXPECT_EQ(hello_seq(p.frame), 7u);
}

TEST(Frame, MalformedFramesAreBad) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string big(4, '\0');
  big[1] = 1;  // 65536: longer than any frame
  // The raw strings carry explicit sizes because they contain zero bytes. encode() does not check
  // a payload against its type, so it can build the last three. The limits are 5 and 5 + 32768 =
  // 32773, so lengths 4 and 65536 fall outside.
  Case cases[] = {
      {"too short a length", std::string("\0\0\0\4\5\0\0\0\1", 9)},
      {"too long", big + std::string("\5\0\0\0\1", 5)},
      {"unknown type", std::string("\0\0\0\5\x2a\0\0\0\1", 9)},
      {"empty data", encode(Type::Data, 1, "")},
      {"credit without its count", encode(Type::Credit, 1, "ab")},
      {"eof with payload", encode(Type::Eof, 1, "x")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.bytes).kind, Parsed::Bad) << c.name;
  EXPECT_EQ(parse(encode(Type::Data, 3, "abc")).kind, Parsed::Ok);
  // The whole frame has 4 + 5 + 3 = 12 bytes; with 10 the header passes its checks, but the
  // payload is incomplete.
  EXPECT_EQ(parse(encode(Type::Data, 3, "abc").substr(0, 10)).kind, Parsed::Need);
}

TEST(Mux, OpenFailsAtOnceWithoutAGuest) {
  auto [h, g] = socket_pair();
  // `g` stays open and silent, so the open fails for want of a HELLO and not because the channel
  // closed.
  HostSide host(std::move(h));
  EXPECT_FALSE(host.connect(7280).valid());
}

// The agent against the host multiplexer over a socket pair: large transfers in both
// directions through the credit windows, half-close, refusals, guest-opened streams.
TEST(Mux, StreamsThroughTheAgent) {
  auto service = listen_loopback(0);
  ASSERT_TRUE(service);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(service->get(), reinterpret_cast<sockaddr*>(&a), &len);
  int service_port = ntohs(a.sin_port);
  // The service: reads everything, then answers with its size and 3 MiB.
  std::thread svc([fd = service->get()] {
    int c = ::accept(fd, nullptr, nullptr);
    // Returns only when the end of the request has come through both multiplexers, so an answer at
    // all shows that half-close works.
    std::string got = read_all(c);
    std::string answer = std::to_string(got.size()) + "\n" + std::string(3 << 20, 'z');
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(c);
  });

  auto [h, g] = socket_pair();
  HostSide host(std::move(h));
  AgentOptions o;
  o.target = [service_port](uint32_t p) { return p == 7280 ? service_port : 0; };
  o.hello_every_ms = 50;
  Agent agent(std::move(g), o);
  ASSERT_TRUE(agent.start());
  // Waiting for the host is enough: its HELLO answer is queued before it becomes ready, so the
  // agent reads that answer ahead of the first OPEN.
  ASSERT_TRUE(eventually([&] { return host.mux->ready(); }));

  EXPECT_FALSE(host.connect(9999).valid()) << "a port the agent does not serve is refused";
  base::Fd s = host.connect(7280);
  ASSERT_TRUE(s.valid());
  // 2 MiB is eight windows and the 3 MiB answer twelve, so neither transfer can finish unless
  // credit keeps coming back.
  std::string request(2 << 20, 'r');
  std::thread writer([&] {
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::write(s.get(), request.data() + off, request.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
    ::shutdown(s.get(), SHUT_WR);  // the service sees the end, and still answers
  });
  std::string answer = read_all(s.get());
  writer.join();
  svc.join();
  EXPECT_EQ(answer.substr(0, answer.find('\n')), std::to_string(request.size()));
  // The answer is "2097152", a newline and 3145728 bytes, 3145736 in all.
  EXPECT_EQ(answer.size(), answer.find('\n') + 1 + (3u << 20));
  s = base::Fd();
  // Each side removes the stream on its own thread once both directions have ended, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return host.mux->streams() == 0 && agent.mux().streams() == 0; }));
  // An empty log means that no bytes were skipped and no reset took place.
  EXPECT_EQ(host.logs.size(), 0u);
}

// A raw guest: the test writes the guest's frames itself.
struct RawGuest {
  base::Fd fd;
  void send(const std::string& f) { ASSERT_TRUE(base::write_all(fd.get(), f).has_value()); }
  // Reads frames until one of `type` arrives.
  std::optional<Frame> await(Type type) {
    std::string buf;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      for (;;) {
        Parsed p = parse(buf);
        if (p.kind != Parsed::Ok) break;
        buf.erase(0, p.used);
        if (p.frame.type == type) return p.frame;
      }
      pollfd pf{fd.get(), POLLIN, 0};
      // The short poll lets the five-second deadline be checked while nothing arrives.
      if (::poll(&pf, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(fd.get(), b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf.append(b, size_t(n));
    }
    return std::nullopt;
  }
};

TEST(Mux, BadFramesResetTheChannelAndAHelloRestoresIt) {
  struct Case {
    const char* name;
    std::function<std::string()> frames;  // sent after a host stream 1 is open
  };
  std::string over(kMaxPayload, 'x');
  // The cases count on host stream 1 being open with nothing sent on it, so its credit is full and
  // a CREDIT of 1 is too much. Odd ids belong to the host, which makes a guest OPEN of 3 wrong,
  // while the first OPEN of 2 is accepted and its repeat is not.
  Case cases[] = {
      // Nothing reads the stream here, so once the socket is full no more credit comes back.
      {"data beyond credit",
       [&] {
         std::string all;
         // The bound is inclusive: 65 frames of 32 KiB, a little over eight windows, to outrun
         // what the unread socket takes in and is credited for.
         for (uint32_t sent = 0; sent <= 8 * kWindow; sent += kMaxPayload) all += encode(Type::Data, 1, over);
         return all;
       }},
      {"open of a host-owned stream", [] { return encode_u32(Type::Open, 3, 80); }},
      {"open of a stream in use", [] { return encode_u32(Type::Open, 2, 80) + encode_u32(Type::Open, 2, 80); }},
      {"credit beyond the window", [] { return encode_u32(Type::Credit, 1, 1); }},
      {"answer for no stream", [] { return encode(Type::Opened, 5); }},
      {"data after eof", [] { return encode(Type::Eof, 1) + encode(Type::Data, 1, "x"); }},
      {"garbage", [] { return std::string("\xff\xff\xff\xff garbage", 13); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case, so that the host's first stream has id 1 again, as the frames
    // above assume.
    auto [h, g] = socket_pair();
    HostSide host(std::move(h));
    RawGuest guest{std::move(g)};
    guest.send("noise before the agent\n");
    guest.send(hello(1));
    ASSERT_TRUE(guest.await(Type::Hello));
    ASSERT_TRUE(eventually([&] { return host.logs.size() == 1; })) << "the noise was skipped and logged";
    ASSERT_TRUE(eventually([&] { return host.mux->ready(); }));
    // One host stream, accepted by the raw guest.
    auto [ours, theirs] = socket_pair();
    std::promise<bool> opened;
    host.mux->open(7280, std::move(theirs), [&](bool ok) { opened.set_value(ok); });
    auto open = guest.await(Type::Open);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->stream, 1u);
    guest.send(encode(Type::Opened, 1));
    ASSERT_TRUE(opened.get_future().get());

    guest.send(c.frames());
    // Searches the lines instead of counting them, because the noise, and perhaps bytes skipped
    // after the reset, are logged too.
    auto reset_logged = [&] {
      std::lock_guard l(host.logs.mu);
      for (const auto& line : host.logs.lines)
        if (line.find("reset the channel") != std::string::npos) return true;
      return false;
    };
    ASSERT_TRUE(eventually(reset_logged));
    EXPECT_FALSE(host.mux->ready());
    read_all(ours.get());  // the stream ended with the channel
    // The guest is told to greet again; after that the channel works.
    ASSERT_TRUE(guest.await(Type::Reset));
    // The host drops what is left of the bad bytes until it finds this HELLO, then answers with
    // the same number.
    guest.send(hello(2));
    ASSERT_TRUE(guest.await(Type::Hello));
    EXPECT_TRUE(eventually([&] { return host.mux->ready(); }));
  }
}

}  // namespace
}  // namespace zvt::vmchannel
