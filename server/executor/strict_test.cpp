/*
 * Checks the profile's text and its reading back without a sandbox, then starts real processes
 * under Confine and looks at what they can reach. The fixture skips its tests where the machine
 * cannot confine, names the probe binary as helper and lays out a temporary folder with a token to
 * hide. Greeter listeners play the allowed and the forbidden port and count connections, so a test
 * can show that none arrived. The probe's output comes back through parse_lines as a map. A
 * confinement is released only after its process has ended.
 */
#include "server/executor/strict.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "server/executor/netroute.hpp"

namespace zvt::executor {
namespace {

// Compares the whole text because the order of the rules carries meaning. Ports keep the order
// they were given in, and only the socket inside the state folder gets a file exception; the one
// under /var/run needs none.
TEST(StrictProfile, Text) {
  std::string p = StrictProfile({41000, 11434}, "/Users/me/.zvt", {"/var/run/a.sock", "/Users/me/.zvt/hook.sock"});
  EXPECT_EQ(p,
            "(version 1)\n"
            "(allow default)\n"
            "(deny network-outbound)\n"
            "(allow network-outbound (remote unix-socket (path-literal \"/var/run/a.sock\")))\n"
            "(allow network-outbound (remote unix-socket (path-literal \"/Users/me/.zvt/hook.sock\")))\n"
            "(allow network-outbound (remote tcp \"localhost:41000\"))\n"
            "(allow network-outbound (remote tcp \"localhost:11434\"))\n"
            "(deny file-read* file-write* (subpath \"/Users/me/.zvt\"))\n"
            "(allow file-read* file-write* (literal \"/Users/me/.zvt/hook.sock\"))\n"
            "(deny file-write* (regex #\"/net-env/[^/]+$\"))\n");

  // Without a state folder nothing is shielded but the route files.
  EXPECT_EQ(StrictProfile({8080}, "", {}),
            "(version 1)\n(allow default)\n(deny network-outbound)\n"
            "(allow network-outbound (remote tcp \"localhost:8080\"))\n"
            "(deny file-write* (regex #\"/net-env/[^/]+$\"))\n");
}

TEST(StrictProfile, ReadsBackWhatItAllows) {
  std::vector<int> ports{41000, 3000, 3001, 8999};
  // Holds both characters that sb_string escapes, a quote and a backslash, so the reader has to
  // undo each of them to get the same path.
  std::string odd = "/tmp/we\"ird\\dir";
  auto r = ParseStrictProfile(StrictProfile(ports, odd, {odd + "/s.sock"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ports, ports);
  EXPECT_EQ(r->state_dir, odd);
  EXPECT_EQ(r->sockets, std::vector<std::string>{odd + "/s.sock"});
  // The first text lacks the version line; the second has it but names a port above 65535, which
  // voids the whole profile.
  EXPECT_FALSE(ParseStrictProfile("(allow default)\n"));
  EXPECT_FALSE(ParseStrictProfile("(version 1)\n(allow network-outbound (remote tcp \"localhost:99999\"))\n"));
}

TEST(StrictProfile, ConfinedIsFalseOutside) {
  ::unsetenv("ORVANE_STRICT");
  EXPECT_FALSE(Confined());
  // The variable alone is not enough: this process's network is not confined (unless the
  // test itself runs where there is nothing but loopback).
  bool only_lo = true;
  // When the interfaces cannot be listed only_lo stays true and the rest of the test is skipped.
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (auto* p = list; p->if_index != 0; ++p)
      if (std::string_view(p->if_name) != "lo") only_lo = false;
    ::if_freenameindex(list);
  }
  if (only_lo) GTEST_SKIP() << "this machine's network is loopback only";
  ::setenv("ORVANE_STRICT", "1", 1);
  // Kept in a variable so that the environment is restored before the check, whatever its outcome.
  bool c = Confined();
  ::unsetenv("ORVANE_STRICT");
  EXPECT_FALSE(c);
}

// A loopback listener that greets every connection with a line and counts them.
class Greeter {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  // Listening starts before the constructor returns, so a client may connect at once.
  explicit Greeter(std::string line) : line_(std::move(line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the greeting is written, so a client that has read the line finds its
        // connection already counted.
        ++count_;
        (void)!::write(c, line_.data(), line_.size());
        ::close(c);
      }
    });
  }
  // The thread uses the members through this, so it has to be joined before they go. shutdown
  // makes the blocked accept fail, and the descriptor is closed only when nobody uses it any more.
  ~Greeter() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  std::string line_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the accept thread and read by the test's own, hence atomic.
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Splits at the first '=', so a value may contain more of them. Lines without one are dropped, and
// a repeated key keeps its last value.
std::map<std::string, std::string> parse_lines(std::string_view out) {
  std::map<std::string, std::string> m;
  for (auto line : base::split(out, '\n')) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

// In this namespace the fixture's name hides the struct that Confine returns, so the tests take
// that result with auto.
class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StrictAvailable()) GTEST_SKIP() << "this machine cannot confine processes: " << StrictUnavailableReason();
    SetConfineHelper(STRICT_PROBE_BIN);
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() / ("zvt-strict-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "state");
    ASSERT_TRUE(base::write_file_atomic((dir_ / "state/token").string(), "secret-token", 0600));
  }
  void TearDown() override {
    SetConfineHelper("");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(Confinement, ReachesOnlyTheAllowedPortAndNotTheStateFolder) {
  Greeter allowed("through the relay\n"), other("should not be reached\n");
  std::string state = (dir_ / "state").string();
  // The relay's port first, then development ranges as strict routes allow them.
  std::vector<int> ports{allowed.port()};
  // With the relay's port this makes about 3000 ports, which puts the range notation and the
  // raised descriptor limit to use. The working folder handed over is the parent of the state
  // folder, so it does not bring the token back into view.
  for (int lo : {3000, 5000, 8000})
    for (int p = lo; p < lo + 1000; ++p) ports.push_back(p);
  auto c = Confine(StrictProfile(ports, state, {}), base::Environ::current(), dir_.string());
  ASSERT_TRUE(c) << c.error().message();

  base::ProcessSpec invocation;
  // The probe binary appears twice on Linux: inside the prefix as the helper, and after it as the
  // confined command.
  invocation.argv = c->prefix;
  for (std::string a : {std::string(STRICT_PROBE_BIN), std::string("probe"), std::to_string(allowed.port()),
                        std::to_string(other.port()), state + "/token"})
    invocation.argv.push_back(a);
  base::Environ env = base::Environ::current();
  // Confined returns false without this variable, so it is set by hand here, while ApplyRoute
  // supplies it in the route test below.
  env.set("ORVANE_STRICT", "1");
  invocation.env = env;
  invocation.in = base::Stdio::Null;
  invocation.out = invocation.err = base::Stdio::Pipe;
  invocation.new_process_group = true;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(60));
  auto r = base::run_process(ctx, invocation);
  cancel();
  // Not earlier, because the probe reaches the allowed port through the forwarder.
  c->release();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.ok()) << r->err;
  auto m = parse_lines(r->out);
  EXPECT_EQ(m["allowed"], "ok through the relay") << r->out;
  EXPECT_TRUE(m["other"].starts_with("fail")) << r->out;
  EXPECT_TRUE(m["outside"].starts_with("fail")) << r->out;
  EXPECT_EQ(m["secret"], "unreadable") << r->out;
  EXPECT_EQ(m["confined"], "1") << r->out;
  // The probe's failure message alone would not show where the attempt ended; the count shows that
  // nothing reached the host's listener.
  EXPECT_EQ(other.count(), 0);
  EXPECT_EQ(allowed.count(), 1);
}

TEST_F(Confinement, ForwarderRefusesPortsTheProfileDoesNotAllow) {
  Greeter allowed("yes\n"), other("no\n");
  auto c = Confine(StrictProfile({allowed.port()}, "", {}), base::Environ::current(), "");
  ASSERT_TRUE(c) << c.error().message();
  // The socket path is the argument right after the mode word. The test takes the helper's place
  // and talks to the forwarder directly, so the port check on the server's side is tested by
  // itself.
  auto it = std::find(c->prefix.begin(), c->prefix.end(), std::string(kConfineMode));
  ASSERT_NE(it, c->prefix.end());
  std::string sock = *(it + 1);
  auto ask = [&](int port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Fits, since start_forwarder refuses a longer path, and the zeroed structure supplies the
    // terminator.
    std::memcpy(sa.sun_path, sock.data(), sock.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string head = std::to_string(port) + "\n";
    (void)!::write(fd, head.data(), head.size());
    // Reading goes on to the end of the stream: for the allowed port that is the Greeter's close
    // passed on by relay, for the other the forwarder's own close, with nothing before it.
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    ::close(fd);
    return got;
  };
  EXPECT_EQ(ask(allowed.port()), "yes\n");
  EXPECT_EQ(ask(other.port()), "");
  EXPECT_EQ(other.count(), 0);
  c->release();
  // Releasing removes the socket together with its folder.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST_F(Confinement, StrictRouteRunsItsProcessConfined) {
  Greeter relay("relay\n");
  std::string state = (dir_ / "state").string();
  // The resolver captures the test's locals by reference, so it may serve only while they exist.
  SetNetResolver([&](const std::string&) {
    NetRoute r;
    r.Mode = "proxy";
    r.ProxyURL = "http://zvt:t@127.0.0.1:" + std::to_string(relay.port());
    r.Strict = StrictProfile({relay.port()}, state, {});
    return r;
  });
  auto launch = ApplyRoute("claude", base::Environ::from_list({"PATH=/usr/bin:/bin"}), dir_.string());
  // Reset before the first assertion, because a failing ASSERT returns at once and would leave a
  // resolver pointing at locals that are gone.
  SetNetResolver(nullptr);
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->env.get("ORVANE_STRICT").value_or(""), "1");
  ASSERT_FALSE(launch->prefix.empty());

  base::ProcessSpec invocation;
  invocation.argv = launch->prefix;
  // The "1" merely fills the place of the second port the probe expects; its result is not checked
  // here.
  for (std::string a : {std::string(STRICT_PROBE_BIN), std::string("probe"), std::to_string(relay.port()),
                        std::string("1"), state + "/token"})
    invocation.argv.push_back(a);
  invocation.env = launch->env;
  invocation.in = base::Stdio::Null;
  invocation.out = invocation.err = base::Stdio::Pipe;
  auto [ctx, cancel] = base::Context::Background().with_timeout(std::chrono::seconds(60));
  auto r = base::run_process(ctx, invocation);
  cancel();
  launch->cleanup();
  ASSERT_TRUE(r) << r.error().message();
  auto m = parse_lines(r->out);
  EXPECT_EQ(m["allowed"], "ok relay") << r->out << r->err;
  EXPECT_EQ(m["secret"], "unreadable");
  EXPECT_EQ(m["confined"], "1");
}

TEST_F(Confinement, EndingTheProcessGroupEndsTheConfinedCommand) {
  auto c = Confine(StrictProfile({1}, "", {}), base::Environ::current(), "");
  ASSERT_TRUE(c) << c.error().message();
  std::string pidfile = (dir_ / "pid").string();
  base::ProcessSpec invocation;
  invocation.argv = c->prefix;
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id.
  // As bwrap_base asks for no process namespace, the number means the same outside.
  for (std::string a : {std::string("/bin/sh"), std::string("-c"), "echo $$ > " + pidfile + "; exec sleep 60"})
    invocation.argv.push_back(a);
  invocation.in = invocation.out = invocation.err = base::Stdio::Null;
  invocation.new_process_group = true;
  auto p = base::Process::start(invocation);
  ASSERT_TRUE(p);
  pid_t inner = 0;
  // Waits up to ten seconds, 400 rounds of 25 milliseconds, for the file to appear with content.
  for (int i = 0; i < 400 && inner == 0; ++i) {
    if (auto t = base::read_file(pidfile); t && !t->empty()) inner = std::atoi(t->c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_GT(inner, 0);
  // ConfineMain ignores the usual stop signals, but SIGKILL cannot be ignored. It has to reach the
  // command through the group, since the sandbox is not tied to its parent's life.
  p->kill_group(SIGKILL);
  ASSERT_TRUE(p->wait(base::Context::Background()));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. One that has died but is
    // not yet reaped still counts as existing, hence the repeated tries.
    gone = ::kill(inner, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone);
  c->release();
}

TEST_F(Confinement, StrictRouteWithoutConfinementFailsClosed) {
  // A route that cannot be confined must not run unconfined: an unreadable profile is
  // refused rather than ignored.
  auto c = Confine("(allow default)", base::Environ::current(), "");
  // The text lacks the version line, so on Linux ParseStrictProfile returns nothing and Confine
  // fails before a forwarder is started; there is nothing to release.
  EXPECT_FALSE(c);
}

}  // namespace
}  // namespace zvt::executor
