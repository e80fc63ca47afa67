// SSH connections against a real OpenSSH server on loopback (and, for a question asked with
// echo on, a small paramiko server): the pin, the login families and the order of failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "server/remotes/ssh.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::remotes {
namespace {

using namespace std::chrono_literals;
using testing::Relay;
using testing::Sshd;

// A folder of the test's own, removed with its contents at the end of the scope. The error code
// keeps a failed removal from throwing out of the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zvt-ssh-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Declares `why` and the server pointer in the test's own scope. GTEST_SKIP returns from the
// function it stands in, so this belongs directly in a test body, once.
#define NEED_SSHD(s)                          \
  std::string why;                            \
  Sshd* s = Sshd::Shared(&why);               \
  if (s == nullptr) GTEST_SKIP() << why;

// The port is passed apart from the server so that a test can put a relay in between. No pin is
// set, so whatever key the server shows is accepted.
Remote keyRemote(const Sshd& s, int port) {
  Remote r;
  r.id = "k";
  r.kind = "ssh";
  r.host = "127.0.0.1";
  r.port = port;
  r.user = s.user();
  r.auth = "key";
  r.privateKey = s.clientKey();
  return r;
}

// Home and agent socket stay empty unless a test names them, which keeps the keys of whoever runs
// the tests out of the result.
DialOpts opts(std::string home = "", std::chrono::milliseconds timeout = 15s) {
  DialOpts o;
  o.home = std::move(home);
  o.timeout = timeout;
  return o;
}

// Runs a command to its end; true when it succeeded.
bool runOk(std::vector<std::string> argv, std::optional<base::Environ> env = std::nullopt) {
  // Input is null, so a tool that asks a question meets the end of input instead of hanging the
  // test. A program that cannot be started gives false as well.
  base::ProcessSpec p;
  p.argv = std::move(argv);
  p.env = std::move(env);
  p.in = base::Stdio::Null;
  auto r = base::run_process(base::Context::Background(), p);
  return r && r->status.ok();
}

// Starts a helper that outlives the call. It leads its own process group, so that kill_group also
// reaches what it starts; the caller has to end it and wait for it.
base::Result<base::Process> startBg(std::vector<std::string> argv, bool pipeOut) {
  base::ProcessSpec p;
  p.argv = std::move(argv);
  p.new_process_group = true;
  p.in = base::Stdio::Null;
  p.out = pipeOut ? base::Stdio::Pipe : base::Stdio::Null;
  p.err = base::Stdio::Null;
  return base::Process::start(p);
}

// Empty for a login that succeeded, so comparing it with an expected failure text also fails in
// that case.
std::string message(const Res<Dialed>& d) { return d ? "" : Localize("", d.error()); }

TEST(SSHDial, KeyLoginShowsTheFingerprintSshKeygenPrints) {
  NEED_SSHD(s);
  auto d = dialSSH(opts(), keyRemote(*s, s->port()));
  ASSERT_TRUE(d) << failureText(d.error());
  EXPECT_EQ(d->seen, s->hostFingerprint());
  // "SHA256:" is 7 characters, and 32 hash bytes in base64 without padding are 43.
  EXPECT_EQ(d->seen.size(), 50u);
  EXPECT_TRUE(alive(d->conn, 5s));
  const int fd = d->conn->fd();
  d->conn->close();
  // The second close has to do nothing.
  d->conn->close();
  EXPECT_TRUE(d->conn->closed());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the socket is closed with the connection";
  EXPECT_FALSE(alive(d->conn, 1s));
}

TEST(SSHDial, RefusedBeforeTheNetworkWhenNothingCanLogIn) {
  NEED_SSHD(s);
  // The relay stands in front of the real server just to count connections: zero at the end shows
  // that the refusals came before the network.
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  TempDir home;
  std::filesystem::create_directories(home.path + "/.ssh");
  // Only a key with a passphrase: unusable for a local login.
  ASSERT_TRUE(runOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", home.path + "/.ssh/id_ed25519"}));

  Remote local = keyRemote(*s, (*relay)->port());
  local.auth = "local";
  local.privateKey.clear();
  // Copied after the private key was cleared, so it holds neither a key nor a password.
  Remote nopw = local;
  nopw.auth = "password";
  Remote badKey = keyRemote(*s, (*relay)->port());
  badKey.privateKey = "not a key";
  const std::pair<Remote, std::string> cases[] = {
      {local, "这台电脑的 ~/.ssh 里没有能直接用的密钥(带口令的用不了),ssh-agent 里也没有"},
      {nopw, "这条连接还没有存密码:点「编辑」填上密码或私钥再连"},
      {badKey, "这不是一把能用的私钥(要粘贴整段,从 -----BEGIN 到 -----END)"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(message(dialSSH(opts(home.path), r)), want) << r.auth;
  EXPECT_EQ((*relay)->accepted(), 0);
}

TEST(SSHDial, NetworkFailuresNameTheAddressAndTheReason) {
  Remote r;
  r.kind = "ssh";
  r.host = "::1";
  r.auth = "password";
  // An empty password would be refused before the dial, and the address would never be tried.
  r.password = "x";
  // Port 0 is 22; IPv6 in brackets.
  EXPECT_EQ(message(dialSSH(opts(), r)), "连不上 [::1]:22:对方拒绝连接,端口对吗");
  // Names under .invalid are reserved and do not resolve.
  r.host = "no-such-host.invalid";
  r.port = 2222;
  EXPECT_EQ(message(dialSSH(opts(), r)), "连不上 no-such-host.invalid:2222:找不到这个主机名");

  // A listener that accepts and never speaks.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  // The bind asked for port 0, so the kernel chose one, and this reads it back.
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  r.host = "127.0.0.1";
  r.port = ntohs(sa.sin_port);
  // The kernel completes the TCP connection from the backlog without an accept, so the 1 s limit
  // runs out in the handshake, before a host key is seen.
  EXPECT_EQ(message(dialSSH(opts("", 1s), r)),
            "连上了 127.0.0.1:" + std::to_string(r.port) + ",但对方没有按 SSH 回应:等了很久没有回应");
  ::close(l);
}

TEST(SSHDial, ChangedPinIsRefusedBeforeAnyLogin) {
  NEED_SSHD(s);
  // The server and its log are shared between tests, so just the text after this point belongs to
  // this one.
  const size_t before = s->log().size();
  Remote r = keyRemote(*s, s->port());
  r.hostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto d = dialSSH(opts(), r);
  ASSERT_FALSE(d);
  const auto* h = std::get_if<HostKeyError>(&d.error());
  ASSERT_NE(h, nullptr) << failureText(d.error());
  EXPECT_EQ(h->Want, r.hostKey);
  EXPECT_EQ(h->Got, s->hostFingerprint());
  EXPECT_EQ(failureText(d.error()), "host key changed: was " + r.hostKey + ", now " + h->Got);
  // The server saw the connection end before any authentication.
  std::string tail;
  // The log is written by another process and lags behind: up to 100 rounds of 20 ms, so 2 s.
  for (int i = 0; i < 100; ++i) {
    tail = s->log().substr(before);
    if (tail.find("preauth") != std::string::npos || tail.find("Connection closed") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  for (const char* word : {"Accepted", "Failed", "authenticating user", "Postponed"})
    EXPECT_EQ(tail.find(word), std::string::npos) << word << " in\n" << tail;

  // The same words do show for a login, so their absence above means something.
  r.hostKey = s->hostFingerprint();
  // A fresh mark, so that an "Accepted" from an earlier login cannot satisfy the search.
  const size_t mark = s->log().size();
  EXPECT_TRUE(dialSSH(opts(), r));
  for (int i = 0; i < 100 && s->log().find("Accepted", mark) == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(s->log().find("Accepted", mark), std::string::npos) << s->log().substr(mark);
}

TEST(SSHDial, PasswordLogins) {
  NEED_SSHD(s);
  if (s->pwUser().empty()) GTEST_SKIP() << "password logins need PAM and a throwaway account: run as root";
  Remote r = keyRemote(*s, s->port());
  r.user = s->pwUser();
  r.auth = "password";
  r.privateKey.clear();
  r.password = s->password();
  auto ok = dialSSH(opts(), r);
  EXPECT_TRUE(ok) << failureText(ok.error());
  // Everything else stays as in the login that worked, so the refusal is down to the password.
  r.password = "wrong";
  EXPECT_EQ(message(dialSSH(opts(), r)), "登录被拒绝:用户名、密码或私钥不对");
}

TEST(SSHDial, LocalKeysFromTheAgentAndFromTheHomeFolder) {
  NEED_SSHD(s);
  TempDir t;
  const std::string sock = t.path + "/agent.sock";
  // -D keeps the agent in the foreground, so the process started here is the agent itself and can
  // be ended by the test.
  auto agent = startBg({"ssh-agent", "-D", "-a", sock}, false);
  ASSERT_TRUE(agent);
  // The socket file appears once the agent is listening; this waits for it up to 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  base::Environ env = base::Environ::current();
  env.set("SSH_AUTH_SOCK", sock);
  ASSERT_TRUE(runOk({"ssh-add", s->clientKeyPath()}, env));

  Remote r = keyRemote(*s, s->port());
  r.auth = "local";
  r.privateKey.clear();
  DialOpts o = opts(t.path);
  o.agentSock = sock;
  // The home folder has no .ssh yet, so this login can come from the agent alone.
  auto viaAgent = dialSSH(o, r);
  EXPECT_TRUE(viaAgent) << failureText(viaAgent.error());
  EXPECT_EQ(localSigners(t.path, sock).agentKeys, 1u);
  agent->kill_group(SIGTERM);
  (void)agent->wait(base::Context::Background());

  // No agent: the unencrypted key of the home folder.
  std::filesystem::create_directories(t.path + "/.ssh");
  // The same client key, now as a file: the server accepts it already, so the source of the key is
  // the one thing that changes.
  ASSERT_TRUE(base::write_file_atomic(t.path + "/.ssh/id_ed25519", s->clientKey(), 0600));
  o.agentSock = sock;  // gone now: skipped silently
  auto viaFile = dialSSH(o, r);
  EXPECT_TRUE(viaFile) << failureText(viaFile.error());
}

TEST(SSHDial, EchoedQuestionsNeverGetThePassword) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  TempDir t;
  ASSERT_TRUE(runOk({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", t.path + "/host"}));
  auto py = startBg({"/usr/bin/python3", testing::fixtureScript("echo_on_server.py"), t.path + "/host"}, true);
  ASSERT_TRUE(py);
  // Reads a byte at a time so as not to swallow part of the next line: the same pipe gives the
  // port first and the answers later.
  auto readLine = [fd = py->stdout_fd()] {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string port = readLine();
  // An empty line means that the script ended before it printed a port.
  if (port.empty()) GTEST_SKIP() << "the paramiko server did not start (python3-paramiko)";

  Remote r;
  r.kind = "ssh";
  r.host = "127.0.0.1";
  r.port = std::stoi(port);
  r.user = "someone";
  r.auth = "password";
  r.password = "the-password";
  EXPECT_EQ(message(dialSSH(opts(), r)), "登录被拒绝:用户名、密码或私钥不对");
  // The second line is a JSON array of the answers the server received, in the order of its
  // questions.
  const std::string answers = readLine();
  auto v = boost::json::parse(answers).as_array();
  ASSERT_EQ(v.size(), 2u) << answers;
  EXPECT_EQ(v[0].as_string(), "") << "the echoed question";
  EXPECT_EQ(v[1].as_string(), "the-password") << "the password prompt";
  py->kill_group(SIGTERM);
  (void)py->wait(base::Context::Background());
}

TEST(SSHKeepAlive, APausedPathClosesTheConnection) {
  NEED_SSHD(s);
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  auto d = dialSSH(opts(), keyRemote(*s, (*relay)->port()));
  ASSERT_TRUE(d) << failureText(d.error());
  // A probe every 100 ms with 300 ms to answer, so a path that goes silent is given up after
  // roughly 400 ms.
  KeepAlive keep(d->conn, 100ms, 300ms);
  // Long enough for several probes to be sent and answered.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(d->conn->closed()) << "answered probes keep it";
  (*relay)->pause(true);
  // Waits up to 10 s, far beyond the expected time, so that a slow machine does not fail the test.
  for (int i = 0; i < 500 && !d->conn->closed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(d->conn->closed());
  (*relay)->pause(false);
}

TEST(SSHKeepAlive, StoppingLeavesTheConnectionOpen) {
  NEED_SSHD(s);
  auto relay = Relay::Start(s->port());
  ASSERT_TRUE(relay);
  auto d = dialSSH(opts(), keyRemote(*s, (*relay)->port()));
  ASSERT_TRUE(d);
  {
    KeepAlive keep(d->conn, 50ms, 100ms);
    // The destructor stops it once more right after, which has to be harmless.
    keep.stop();
  }
  (*relay)->pause(true);
  // A probe still running would have closed the connection by now: 50 ms until it starts and 100
  // ms without an answer make 150.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(d->conn->closed());
  (*relay)->pause(false);
  // With the relay passing data again, a real round trip shows that the session still works and
  // not merely that it is marked open.
  EXPECT_TRUE(alive(d->conn, 5s));
}

}  // namespace
}  // namespace zvt::remotes
