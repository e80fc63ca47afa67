// The helper's forwards, clock push, keep-awake and egress relay through the pretend
// machine, whose guest runs the real agent code with the test's listeners as its services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "vmhelper/channel/agent.hpp"
#include "vmhelper/harness_fixture.hpp"

namespace zvt::vmhelper {
namespace {

using namespace harness;
// Path of the helper with the pretend machine, defined by the build; the tests start it through
// HelperRun.
const std::string kFake = ORVANE_VM_FAKE;

// Gives the port in host byte order; for a listener bound to port 0 that is the one the kernel
// chose.
int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The listener closes on return, so the number is free but not reserved. Gives 0 when no listener
// could be made.
int free_port() {
  auto l = vmchannel::listen_loopback(0);
  return l ? port_of(l->get()) : 0;
}

// Reads until the end (or `within`).
std::string read_until_end(int fd, std::chrono::milliseconds within = 15000ms) {
  std::string out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it. Running
  // out of time adds a marker to the text, which makes a comparison with the expected bytes fail;
  // a read error counts as the end.
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return out + "<timeout>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, size_t(n));
  }
}

base::Fd dial(int port) { return base::Fd(vmchannel::connect_loopback(port)); }

// A loopback service of the pretend guest: each connection is handed to `serve` on a thread.
class Service {
 public:
  // The kernel picks the port, and port() tells a test what to put into the guest's services. The
  // queue of 1024 leaves room for the tests that open hundreds of connections, and a thread per
  // connection means that a blocked serve holds up no other.
  explicit Service(std::function<void(int)> serve) : serve_(std::move(serve)) {
    auto l = vmchannel::listen_loopback(0, 1024);
    EXPECT_TRUE(l);
    fd_ = std::move(*l);
    port_ = port_of(fd_.get());
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_.get(), nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        std::thread([this, c] {
          serve_(c);
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting the listener down makes the blocked accept fail, which ends the loop; without that
  // the join would not return.
  ~Service() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  std::function<void(int)> serve_;
  base::Fd fd_;
  int port_ = 0;
  std::thread thread_;
};

class Folder : public TempDir {
 public:
  // `forwards` is the JSON array of run.json's forwards.
  Folder(std::string_view guest, std::string_view extra = "", std::string_view forwards = "[]") {
    put(*this / "disk.img", std::string(4096, '\0'));
    put(*this / "fake-guest.json", guest);
    std::string j = run_json(*this, extra);
    // The text from run_json has to hold exactly "forwards":[] (13 characters) for this to work;
    // if it did not, find would give npos and replace would throw.
    j.replace(j.find("\"forwards\":[]"), 13, "\"forwards\":" + std::string(forwards));
    put(*this / "run.json", j);
  }
  // Writes run.json anew, so forwards given to the constructor are dropped. The tests call it
  // before the helper starts.
  void set(std::string_view extra) { put(*this / "run.json", run_json(*this, extra)); }
  std::string config() const { return *this / "run.json"; }
  // Host port that status.json reports for a guest port, or 0 if there is none. For 7280 it finds
  // "7280": and reads the number 4 + 3 = 7 characters further on, past the digits, two quotes and
  // the colon.
  int forwarded(std::string_view guest_port) const {
    std::string status = slurp(*this / "status.json");
    auto at = status.find("\"" + std::string(guest_port) + "\":");
    return at == std::string::npos ? 0 : std::stoi(status.substr(at + guest_port.size() + 3));
  }
};

// Host port 0 leaves the choice to the system; forwarded() then tells which one it was.
std::string forward(int host_port, int guest_port) {
  return "{\"hostPort\":" + std::to_string(host_port) + ",\"guestPort\":" + std::to_string(guest_port) + "}";
}

// Maps ports of the pretend guest to loopback ports of this test: {{7280, 41000}} becomes
// "services":{"7280":41000}. It is a fragment without outer braces, so callers can append further
// keys.
std::string services(std::initializer_list<std::pair<int, int>> m) {
  std::string s = "\"services\":{";
  for (auto [g, l] : m) s += (s.back() == '{' ? "\"" : ",\"") + std::to_string(g) + "\":" + std::to_string(l);
  return s + "}";
}

// Polls about every 10 ms and tries once more after the deadline, so f runs at least once. The
// deadline is not checked while f runs, so an f that blocks can stretch the wait.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10000ms) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(VmPorts, ForwardsReachTheGuestServiceAndAHalfCloseEndsBoth) {
  Service echo([](int c) {
    char buf[256];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) (void)!::write(c, buf, size_t(n));
    // Keeps its side open: only the client's half-close may end the bridge.
    ::read(c, buf, sizeof buf);
  });
  // Two forwards lead to the same guest port: one with a number known beforehand, one chosen by
  // the system. The status file has one entry for that guest port, so both cases can be told
  // apart.
  int taken = free_port();
  Folder d("{" + services({{7280, echo.port()}}) + ",\"agentMs\":300}", "",
           "[" + forward(taken, 7280) + "," + forward(0, 7280) + "]");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  int later = d.forwarded("7280");
  ASSERT_GT(later, 0) << slurp(d / "status.json");
  EXPECT_NE(later, taken) << "the later forward's port is the one reported";
  for (int port : {taken, later}) {
    // Before the agent said HELLO a client is closed without data; then it works.
    ASSERT_TRUE(eventually([&] {
      base::Fd c = dial(port);
      if (!c.valid() || ::write(c.get(), "ping", 4) != 4) return false;
      char buf[8];
      return ::read(c.get(), buf, sizeof buf) == 4;
    }));
    // A fresh connection, so that the half-close is tested on a bridge known to work from its
    // first byte.
    base::Fd c = dial(port);
    ASSERT_EQ(::write(c.get(), "ping", 4), 4);
    char buf[8];
    ASSERT_EQ(::read(c.get(), buf, sizeof buf), 4);
    ::shutdown(c.get(), SHUT_WR);
    EXPECT_EQ(read_until_end(c.get()), "") << "the client's half-close ended both directions";
  }
}

TEST(VmPorts, ATakenHostPortStopsTheHelperBeforeTheMachine) {
  // Kept open for the whole test, so the helper's own bind to this port has to fail.
  auto held = vmchannel::listen_loopback(0);
  ASSERT_TRUE(held);
  int port = port_of(held->get());
  Folder d("{}", "", "[" + forward(port, 7280) + "]");
  HelperRun r(kFake, {"run", d.config()});
  EXPECT_EQ(r.wait_exit(20s), 1);
  EXPECT_EQ(r.err(), "orvane-vm: listen 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  std::string status = slurp(d / "status.json");
  EXPECT_NE(status.find("\"why\":\"config\""), std::string::npos) << status;
  EXPECT_EQ(r.out().find("running"), std::string::npos);
}

// Reading "hi" is what proves a bridge: a connect alone succeeds as soon as the kernel queues the
// client. The service holds its connections until release is set, so the bridges add up.
TEST(VmPorts, AtMost256BridgesAtOnce) {
  std::atomic<bool> release{false};
  Service hold([&](int c) {
    (void)!::write(c, "hi", 2);
    while (!release) std::this_thread::sleep_for(20ms);
  });
  Folder d("{" + services({{7280, hold.port()}}) + "}", "", "[" + forward(0, 7280) + "]");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  int port = d.forwarded("7280");
  std::vector<base::Fd> open;
  // The first bridge is retried because clients are closed without data until the agent is there.
  // After it, each connection must work at the first try.
  ASSERT_TRUE(eventually([&] {
    base::Fd c = dial(port);
    char b[2];
    if (::read(c.get(), b, 2) != 2) return false;
    open.push_back(std::move(c));
    return true;
  }));
  while (open.size() < 256) {
    open.push_back(dial(port));
    char b[2];
    ASSERT_EQ(::read(open.back().get(), b, 2), 2) << open.size();
  }
  base::Fd extra = dial(port);
  EXPECT_EQ(read_until_end(extra.get()), "") << "the 257th is closed without data";
  // Closing the client is enough to free the place, although the service thread still holds its
  // end.
  open.erase(open.begin());  // one bridge ends
  EXPECT_TRUE(eventually([&] {
    base::Fd c = dial(port);
    char b[2];
    return ::read(c.get(), b, 2) == 2;
  }));
  // Lets the service threads leave their waiting loops.
  release = true;
}

TEST(VmPorts, ClockPushOnSignalAndAfterAJump) {
  std::mutex mu;
  std::vector<std::string> lines;
  Service clock([&](int c) {
    std::string got = read_until_end(c, 5000ms);
    std::lock_guard l(mu);
    lines.push_back(got);
  });
  // Counts finished pushes: the service records a line after its connection has ended or 5 s have
  // passed.
  auto pushes = [&] {
    std::lock_guard l(mu);
    return lines.size();
  };
  {
    // Without timePort nothing connects.
    Folder d("{" + services({{7281, clock.port()}}) + "}");
    HelperRun r(kFake, {"run", d.config()});
    ASSERT_TRUE(r.wait_out("state=running", 20s));
    // Gives the agent time to connect, so that the missing push is due to the missing timePort and
    // not to an early signal.
    std::this_thread::sleep_for(500ms);
    r.signal(SIGUSR1);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(pushes(), 0u);
  }
  // The guest ignores the stop request, which keeps the helper in its stopping state long enough
  // for the last check.
  Folder d("{" + services({{7281, clock.port()}}) + ",\"stop\":\"ignore\"}", "\"timePort\":7281");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s));
  int64_t before = std::time(nullptr);
  // The signal is repeated because a push sent before the agent is ready gets nowhere; the inner
  // wait of 300 ms gives each signal its chance.
  ASSERT_TRUE(eventually([&] {
    r.signal(SIGUSR1);
    return eventually([&] { return pushes() > 0; }, 300ms);
  }));
  int64_t after = std::time(nullptr);
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(lines[0].empty());
    EXPECT_EQ(lines[0].back(), '\n');
    // stoll stops at the first character that is no digit, so the comparison with the number
    // written back proves that the line holds the seconds, a line feed and nothing else.
    int64_t t = std::stoll(lines[0]);
    EXPECT_TRUE(t >= before && t <= after) << lines[0];
    EXPECT_EQ(lines[0], std::to_string(t) + "\n");
    lines.clear();
  }
  // A minute's pretend sleep: a push at once and 3, 10 and 30 s later.
  put(d / "fake-clock", "60");
  ASSERT_TRUE(r.wait_out("clock: the host clock jumped (woke up?); telling the guest\n", 10s));
  // The last of the four is due 30 s after the jump, hence the limit of 40 s; the extra second
  // afterwards would show a fifth.
  EXPECT_TRUE(eventually([&] { return pushes() == 4; }, 40000ms)) << pushes();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pushes(), 4u);
  // Once stopping, no more pushes.
  r.signal(SIGTERM);
  ASSERT_TRUE(r.wait_out("state=stopping", 10s));
  r.signal(SIGUSR1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pushes(), 4u);
}

// A systemd-inhibit that writes its arguments to a file, then holds like the real one.
std::string recording_inhibit(const TempDir& d) {
  // The script logs its arguments as one line, shifts off the leading options that begin with --
  // and replaces itself with the command that follows. The helper therefore has a child that lives
  // as long as that command does.
  std::string bin = d / "bin";
  fs::create_directories(bin);
  put(bin + "/systemd-inhibit", "#!/bin/sh\necho \"$*\" >>" + (d / "inhibit.log") +
                                    "\nfor a; do case $a in --*) shift ;; *) break ;; esac; done\nexec \"$@\"\n");
  fs::permissions(bin + "/systemd-inhibit", fs::perms::owner_all);
  return bin;
}

// Puts bin first, so the recording script is found before an installed systemd-inhibit.
base::Environ with_path(const std::string& bin) {
  base::Environ env = base::Environ::current();
  env.set("PATH", bin + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
  return env;
}

// Empty pieces are skipped because the log ends in a line feed, which leaves one after the split.
std::string last_line(const std::string& path) {
  std::string text = slurp(path);
  std::string last;
  for (auto l : base::split(text, '\n'))
    if (!l.empty()) last = std::string(l);
  return last;
}

TEST(VmPorts, KeepAwakeHoldsTheHighestLevelAsked) {
  int guest_port = free_port();
  Folder d("{\"listens\":[{\"port\":" + std::to_string(guest_port) + ",\"hostPort\":7282}]}", "\"awakePort\":7282");
  std::string bin = recording_inhibit(d);
  HelperRun r(kFake, {"run", d.config()}, with_path(bin));
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  // Sends one request from the guest's side and returns the open connection. The request holds as
  // long as that connection does, so a test drops it by overwriting the descriptor.
  auto ask = [&](std::string_view line) {
    base::Fd c;
    EXPECT_TRUE(eventually([&] {
      c = dial(guest_port);
      return c.valid();
    }));
    if (!line.empty()) (void)base::write_all(c.get(), line);
    return c;
  };
  std::string inhibit = d / "inhibit.log";
  // Until the agent has said HELLO a connection just ends; ask again.
  base::Fd always;
  ASSERT_TRUE(eventually([&] {
    always = ask("always\n");
    return r.wait_out("awake: always held", 1s);
  }, 20000ms)) << r.out();
  // Asked while always is still held, so the newest inhibit line must keep the higher level,
  // sleep:idle.
  base::Fd onac = ask("onac\n");
  EXPECT_NE(last_line(inhibit).find("--what=sleep:idle"), std::string::npos) << last_line(inhibit);
  EXPECT_NE(last_line(inhibit).find("--why=Orvane: a task is running in the virtual machine"), std::string::npos);
  // Log lines come at most one per 10 s.
  std::this_thread::sleep_for(10s);
  // Closing the higher request leaves onac. The space after sleep in the next check matters, as
  // --what=sleep alone would also match sleep:idle.
  always = base::Fd();
  ASSERT_TRUE(r.wait_out("awake: onac held\n", 5s)) << r.out();
  EXPECT_NE(last_line(inhibit).find("--what=sleep "), std::string::npos) << last_line(inhibit);
  // With its carriage return the word is another one: mains power only.
  base::Fd crlf = ask("always\r\n");
  std::this_thread::sleep_for(1s);
  EXPECT_NE(last_line(inhibit).find("--what=sleep "), std::string::npos) << last_line(inhibit);
  // Together with the second before it this makes 10 s since the last log line, so the release is
  // printed and not held back.
  std::this_thread::sleep_for(9s);
  onac = base::Fd();
  crlf = base::Fd();
  ASSERT_TRUE(r.wait_out("awake: released\n", 5s)) << r.out();

  // Eight silent connections fill it: the ninth is refused; the silent ones end at 10 s.
  std::vector<base::Fd> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(ask(""));
  std::this_thread::sleep_for(500ms);
  // Its request must have no effect: the final count finds the line about always once, from the
  // start of the test.
  base::Fd ninth = ask("always\n");
  EXPECT_EQ(read_until_end(ninth.get(), 5000ms), "");
  for (auto& c : silent) EXPECT_EQ(read_until_end(c.get(), 15000ms), "") << "shut at 10 s";
  EXPECT_EQ(count(r.out(), "awake: always held"), 1) << r.out();
}

TEST(VmPorts, EgressSendsTheKeyFirstAndLogsFailuresSparingly) {
  int guest_port = free_port();
  std::mutex mu;
  std::vector<std::string> got;
  Service proxy([&](int c) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    {
      // Stored before the answer goes out, so a test that has read the answer can rely on finding
      // the request here.
      std::lock_guard l(mu);
      got.push_back(all);
    }
    (void)base::write_all(c, std::string(100000, 'a'));
  });
  Folder d("{\"listens\":[{\"port\":" + std::to_string(guest_port) + ",\"hostPort\":7284}]}");
  d.set("\"egressPort\":7284,\"egressPortFile\":\"" + (d / "egress.port") + "\",\"egressKeyFile\":\"" +
        (d / "egress.key") + "\"");
  // The port stands on the second line, and the first one is empty: that counts as having no port.
  put(d / "egress.port", "\n" + std::to_string(proxy.port()) + "\n");
  put(d / "egress.key", "s3cret-key\n");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  // One whole exchange: send, half-close, then read to the end. The proxy answers after it has
  // seen the end of the request, so the half-close has to travel through the relay.
  auto through = [&](std::string_view request) {
    base::Fd c = dial(guest_port);
    (void)base::write_all(c.get(), request);
    ::shutdown(c.get(), SHUT_WR);
    return read_until_end(c.get());
  };
  // A first byte LF: no port. The agent may not have said HELLO yet: ask until it logs.
  ASSERT_TRUE(eventually([&] {
    (void)through("x");
    return r.wait_out("egress: no local proxy (port file missing or unreadable); closed the connection\n", 1s);
  }, 20000ms)) << r.out();
  // The same failure again within 10 s is counted, not printed.
  EXPECT_EQ(through("x"), "");
  // Blanks, a carriage return and further lines around the number are accepted. The helper is
  // already running, so this also shows that the file is read again for later connections.
  put(d / "egress.port", " " + std::to_string(proxy.port()) + "\r\nmore\n");
  std::string answer = through("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer, std::string(100000, 'a')) << "a guest that half-closed gets the whole answer";
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), 1u);
    // The key line goes ahead of the guest's own bytes, which follow unchanged.
    EXPECT_EQ(got[0], "s3cret-key\nGET / HTTP/1.1\r\n\r\n");
  }
  put(d / "egress.port", "80a\n");
  // Passes the 10 s limit of the log, so the next failure is printed together with the count of
  // the one that was held back.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(through("x"), "");
  ASSERT_TRUE(r.wait_out("egress: the port file does not hold a port number; closed the connection (1 lines before "
                         "this were not logged)\n",
                         5s))
      << r.out();
  // The key must not turn up in anything the helper prints.
  EXPECT_EQ(r.out().find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err().find("s3cret"), std::string::npos);
}

TEST(VmPorts, AClientBeforeTheGuestServiceListensIsClosedAndTheNextIsBridged) {
  int later = free_port();
  Folder d("{" + services({{7283, later}}) + "}", "", "[" + forward(0, 7283) + "]");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  int port = d.forwarded("7283");
  // Nothing listens in the guest yet: refused there, so closed here without data.
  std::this_thread::sleep_for(1s);
  // The connect succeeds since the helper itself accepts on the host port; the refusal in the
  // guest shows as an end without data.
  base::Fd early = dial(port);
  ASSERT_TRUE(early.valid());
  EXPECT_EQ(read_until_end(early.get(), 5000ms), "");
  auto l = vmchannel::listen_loopback(later);
  ASSERT_TRUE(l);
  // Serves a single client. The thread borrows the descriptor from l, so it is joined before l
  // goes away.
  std::thread svc([fd = l->get()] {
    int c = ::accept(fd, nullptr, nullptr);
    (void)!::write(c, "control\n", 8);
    ::close(c);
  });
  base::Fd next = dial(port);
  EXPECT_EQ(read_until_end(next.get(), 10000ms), "control\n");
  svc.join();
}

TEST(VmPorts, GarbageBeforeTheAgentIsLoggedAndForwardsWorkAfterItsHello) {
  Service echo([](int c) {
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n > 0) (void)!::write(c, buf, size_t(n));
  });
  // The escapes become raw bytes on the channel ahead of the agent's first message, and the
  // receiver has to find its place again after them.
  Folder d("{" + services({{7280, echo.port()}}) + ",\"garbage\":\"\\u0000\\u0000\\u0001 boot noise\\n\",\"agentMs\":500}",
           "", "[" + forward(0, 7280) + "]");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("ports: skipped ", 20s)) << r.out();
  int port = d.forwarded("7280");
  EXPECT_TRUE(eventually([&] {
    base::Fd c = dial(port);
    if (::write(c.get(), "ping", 4) != 4) return false;
    // Needs the end of the stream as well as the echo, so it also shows that the service's close
    // comes through.
    return read_until_end(c.get(), 2000ms) == "ping";
  }));
}

TEST(VmPorts, AtMost512EgressConnectionsAtOnce) {
  int guest_port = free_port();
  // Answers, then ends once the guest has ended its request.
  Service proxy([&](int c) {
    char buf[64];
    (void)!::read(c, buf, sizeof buf);
    (void)!::write(c, "ok", 2);
    while (::read(c, buf, sizeof buf) > 0) {
    }
  });
  Folder d("{\"listens\":[{\"port\":" + std::to_string(guest_port) + ",\"hostPort\":7284}]}");
  d.set("\"egressPort\":7284,\"egressPortFile\":\"" + (d / "egress.port") + "\",\"egressKeyFile\":\"" +
        (d / "egress.key") + "\"");
  put(d / "egress.port", std::to_string(proxy.port()) + "\n");
  put(d / "egress.key", "k\n");
  HelperRun r(kFake, {"run", d.config()});
  ASSERT_TRUE(r.wait_out("state=running", 20s)) << r.out() << r.err();
  // Returns the connection with the verdict, because dropping it would free its place and the
  // count would not grow.
  auto open = [&] {
    base::Fd c = dial(guest_port);
    char buf[2];
    bool ok = ::read(c.get(), buf, 2) == 2;
    return std::pair(std::move(c), ok);
  };
  std::vector<base::Fd> held;
  ASSERT_TRUE(eventually([&] {
    auto [c, ok] = open();
    if (ok) held.push_back(std::move(c));
    return ok;
  }));
  while (held.size() < 512) {
    auto [c, ok] = open();
    ASSERT_TRUE(ok) << held.size();
    held.push_back(std::move(c));
  }
  // The 513th gets an end instead of "ok", and once one of the held ones is closed a new one works
  // again.
  auto [extra, ok] = open();
  EXPECT_FALSE(ok);
  ASSERT_TRUE(r.wait_out("egress: 512 connections open; refused one\n", 5s)) << r.out();
  held.erase(held.begin());
  EXPECT_TRUE(eventually([&] { return open().second; }));
}

}  // namespace
}  // namespace zvt::vmhelper
