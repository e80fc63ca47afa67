// FTP remotes against real servers on loopback: vsftpd in its plain, explicit-TLS-only and
// implicit-TLS forms, scripted pyftpdlib servers, and listeners that never answer or hang up.
#include "server/remotes/ftp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "server/remotes/ftplist.hpp"
#include "server/remotes/store.hpp"
#include "testing/sshd/sshd.hpp"

namespace zvt::remotes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One minute bounds each helper tool. Callers take the success value as the tool's output, such as
// the DER bytes from openssl, and chpasswd gets its line through input, which keeps the password
// off a command line.
base::Result<std::string> run(const std::vector<std::string>& argv, std::string_view input = {}) {
  return zvt::testing::runTool(argv, input, 60s);
}

// Binary mode keeps the bytes as they are for comparisons with uploads. A file that can't be
// opened reads as an empty string, so a log that does not exist yet counts as having no lines.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls until the port accepts a connection and its first three bytes equal `first`. With an empty
// `first` the connect alone counts. Otherwise `first` must be exactly three bytes long, as "220"
// is, since a shorter or longer one can never match.
bool greets(int port, std::string_view first, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      if (first.empty()) {
        ::close(fd);
        return true;
      }
      char buf[4] = {};
      // Two seconds cap the read, so a listener that accepts and says nothing costs one attempt
      // instead of hanging the loop. The deadline is tested between attempts, so the last one may
      // overrun `wait` by about that much.
      timeval tv{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // MSG_WAITALL gathers the three bytes even when they arrive in pieces. A time-out or an
      // early close gives a smaller count, and the loop tries again.
      const ssize_t n = ::recv(fd, buf, 3, MSG_WAITALL);
      ::close(fd);
      if (n == 3 && std::string_view(buf, 3) == first) return true;
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// A server process in its own process group, ended by its id.
struct Server {
  base::Process proc;
  // Has to be set before start(), which probes this port to learn whether the server is up.
  int port = 0;
  ~Server() { stop(); }
  // Does nothing for a process that never started or has already exited, so it can run again from
  // the destructor or before a relaunch. SIGTERM gets five seconds to work before SIGKILL; both go
  // to the group, so children the server forked into it end too.
  void stop() {
    if (proc.pid() > 0 && !proc.exited()) {
      proc.kill_group(SIGTERM);
      auto [ctx, cancel] = base::Context::Background().with_timeout(5s);
      if (!proc.wait(ctx)) proc.kill_group(SIGKILL);
    }
  }
  // Launches the process and returns once it greets. Output and errors share one file opened for
  // appending, so the output of a restart follows that of the earlier run. If no greeting comes
  // within 15 seconds, the error carries that file's text.
  base::Status start(std::vector<std::string> argv, const std::string& log, std::string_view first) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::ErrnoError("open " + log, errno));
    base::ProcessSpec invocation;
    invocation.argv = std::move(argv);
    // stop() signals the whole group, so the server must lead a group of its own, apart from the
    // test's.
    invocation.new_process_group = true;
    invocation.in = base::Stdio::Null;
    invocation.out = base::Stdio::Fd;
    invocation.out_fd = fd;
    invocation.err = base::Stdio::Fd;
    invocation.err_fd = fd;
    auto p = base::Process::start(invocation);
    ::close(fd);
    if (!p) return base::Fail(p.error());
    // Stored before the greeting is awaited: a server that starts but never answers is then still
    // ended by stop().
    proc = std::move(*p);
    if (!greets(port, first, 15s)) return base::Failf("server on {} never answered: {}", port, slurp(log));
    return base::Ok();
  }
};

// Three vsftpd servers over one folder tree: plain, explicit TLS that refuses logins and data
// without it (and wants the data connections to resume the control session), implicit TLS.
struct Ftpd {
  // cert is one PEM file with both the key and the certificate, used by the two TLS servers. user
  // stays empty until Start() has picked a name, and the destructor reads that as no account to
  // delete.
  std::string dir, cert, user, password;
  Server plain, explicitTLS, implicitTLS;

  // The function's static starts the servers once per test process, on first use, and ends them at
  // exit. A failed start is kept as well, so later tests skip with the same reason without trying
  // again. The pointer is borrowed; callers must not delete it.
  static Ftpd* Shared(std::string* why) {
    static base::Result<std::unique_ptr<Ftpd>> s = Start();
    if (!s) {
      *why = s.error().message();
      return nullptr;
    }
    return s->get();
  }

  // Builds everything in the order it is needed: folders, certificate, account, then servers whose
  // configuration names the first two. An early return destroys `f`, and its destructor undoes
  // whatever was done so far.
  static base::Result<std::unique_ptr<Ftpd>> Start() {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) return base::Failf("vsftpd is not installed");
    if (::getuid() != 0) return base::Failf("vsftpd's logins need root (a throwaway account and PAM)");
    auto f = std::make_unique<Ftpd>();
    char t[] = "/tmp/zvt-ftpd-XXXXXX";
    // mkdtemp makes the folder with mode 0700. It is then opened to 0755 so that the throwaway
    // account and the anonymous user, neither of them root, can reach the folders below it.
    f->dir = ::mkdtemp(t);
    ::chmod(f->dir.c_str(), 0755);
    for (auto sub : {"/empty", "/anon", "/home"}) fs::create_directories(f->dir + sub);
    // The sole entry of the anonymous root. The anonymous listings in the tests below expect
    // exactly this one name.
    ZVT_TRYV(base::write_file_atomic(f->dir + "/anon/readme.txt", "hello\n", 0644));
    ZVT_TRYV(f->newCert());
    f->user = "zvtftp" + base::random_hex(4);
    f->password = "pw-" + base::random_hex(12);
    // Test processes run side by side; another one's useradd may hold the account files.
    for (int i = 0;; ++i) {
      // -M leaves the home folder to this function, which has already made it, and -N stops
      // useradd from creating a group of the same name.
      auto added = run({"useradd", "-M", "-N", "-d", f->dir + "/home", "-s", "/bin/sh", f->user});
      if (added) break;
      // Attempts 0 to 20 make 21 tries with 20 pauses of 250 ms, so a useradd that keeps failing
      // is reported after about five seconds of waiting.
      if (i == 20) return base::Fail(added.error());
      std::this_thread::sleep_for(250ms);
    }
    ZVT_TRY(run({"chpasswd"}, f->user + ":" + f->password + "\n"));
    // The folder was made by root; without this the account could log in but not write to its own
    // home.
    ZVT_TRY(run({"chown", f->user, f->dir + "/home"}));
    ZVT_TRYV(f->launch(f->plain, "plain"));
    ZVT_TRYV(f->launch(f->explicitTLS, "explicit"));
    ZVT_TRYV(f->launch(f->implicitTLS, "implicit"));
    return f;
  }

  // The servers stop first because userdel refuses an account that a running process still uses.
  // The folder goes last, with an error_code so that a failed removal can't throw out of a
  // destructor.
  ~Ftpd() {
    plain.stop();
    explicitTLS.stop();
    implicitTLS.stop();
    if (!user.empty()) (void)run({"userdel", user});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Key and certificate go to the same file, which suits both vsftpd settings that name it. -nodes
  // leaves the key without a passphrase, so a server can start unattended, and the random part of
  // the name gives each call a new path.
  base::Status newCert() {
    cert = dir + "/cert" + base::random_hex(3) + ".pem";
    ZVT_TRY(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert, "-out", cert, "-days",
                 "2", "-subj", "/CN=127.0.0.1"}));
    return base::Ok();
  }

  // What the client should pin: over `openssl x509 -outform DER`.
  std::string fingerprint() const {
    // openssl picks the certificate out of the PEM file and passes over the key. A failed run
    // gives an empty string, which the pinning test catches by checking the length first.
    auto der = run({"openssl", "x509", "-in", cert, "-outform", "DER"});
    return der ? certFingerprint(*der) : "";
  }

  // Reads vsftpd's own log, not the .out file with the process's output. With log_ftp_protocol on
  // it records the commands clients send, which lets tests show that a USER or PASS never arrived.
  std::string log(const std::string& mode) const { return slurp(dir + "/" + mode + ".log"); }

  // Stops any earlier process, writes the mode's configuration and starts vsftpd on it. The port
  // is picked on the first launch and kept afterwards.
  base::Status launch(Server& s, const std::string& mode) {
    s.stop();
    if (s.port == 0) s.port = testing::freePort();
    // background=NO keeps vsftpd as the process that was started, so stop() can signal and wait
    // for it. The zero limits mean no cap on clients, since several tests hold connections to the
    // same server.
    std::string cfg = fmt::format(
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={}\nbackground=NO\n"
        "anonymous_enable=YES\nanon_root={}/anon\nno_anon_password=YES\nlocal_enable=YES\nwrite_enable=YES\n"
        "local_umask=022\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nsecure_chroot_dir={}/empty\n"
        "pam_service_name=vsftpd\nlog_ftp_protocol=YES\nxferlog_enable=YES\nxferlog_std_format=NO\n"
        "vsftpd_log_file={}/{}.log\nmax_per_ip=0\nmax_clients=0\n",
        s.port, dir, dir, dir, mode);
    // Both TLS modes share this block. Local accounts must use TLS for login and data, while
    // anonymous sessions may go without. require_ssl_reuse makes vsftpd reject a data connection
    // that does not resume the control connection's TLS session.
    if (mode != "plain") {
      cfg += fmt::format(
          "ssl_enable=YES\nallow_anon_ssl=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
          "force_anon_logins_ssl=NO\nforce_anon_data_ssl=NO\nrequire_ssl_reuse=YES\nssl_ciphers=HIGH\n"
          "rsa_cert_file={}\nrsa_private_key_file={}\n",
          cert, cert);
      if (mode == "implicit") cfg += "implicit_ssl=YES\n";
    }
    const std::string conf = dir + "/" + mode + ".conf";
    ZVT_TRYV(base::write_file_atomic(conf, cfg, 0600));
    // An implicit-TLS server sends nothing until the client begins the handshake, so being
    // reachable has to be enough there. Waiting for "220" would use up the 15 seconds and fail.
    return s.start({"/usr/sbin/vsftpd", conf}, dir + "/" + mode + ".out", mode == "implicit" ? "" : "220");
  }
};

// A scripted pyftpdlib server: "tls13" (explicit TLS, TLS 1.3 only), "notls" (AUTH TLS
// answered 500), "perm" (deletions refused with a 550 permission reply), "stall" (a download
// that starts and never sends a byte).
constexpr char kScript[] = R"PY(
import sys, os
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer
mode, port, root, cert = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
auth = DummyAuthorizer()
auth.add_user("u", "p", root, perm="elradfmwMT")
auth.add_anonymous(root)
if mode == "tls":
    class H(TLS_FTPHandler):
        certfile = cert
elif mode == "tls13":
    from OpenSSL import SSL
    class H(TLS_FTPHandler):
        pass
    ctx = SSL.Context(SSL.TLS_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_certificate_chain_file(cert)
    ctx.use_privatekey_file(cert)
    H.ssl_context = ctx
elif mode == "stall":
    class H(FTPHandler):
        def ftp_RETR(self, file):
            self.respond("150 Here it comes.")  # and then nothing, ever
else:
    class H(FTPHandler):
        def ftp_DELE(self, path):
            self.respond("550 Permission denied.")
        def ftp_MKD(self, path):
            open(os.path.join(root, "mkd-seen"), "w").close()  # and never answers
H.authorizer = auth
H.passive_ports = None
FTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// One temporary folder holds the script, its log and the served root. The destructor stops the
// process before it deletes the folder that process works in.
struct PyFtpd {
  Server s;
  std::string dir;
  // The modes "tls", "tls13" and "stall" pick their own handler; any other string gets the last
  // one, which refuses DELE and leaves MKD unanswered. cert matters to the two TLS modes alone, so
  // the others may pass an empty string.
  static base::Result<std::unique_ptr<PyFtpd>> Start(const std::string& mode, const std::string& cert) {
    if (::access("/usr/bin/python3", X_OK) != 0) return base::Failf("python3 is not installed");
    auto p = std::make_unique<PyFtpd>();
    char t[] = "/tmp/zvt-pyftpd-XXXXXX";
    p->dir = ::mkdtemp(t);
    fs::create_directories(p->dir + "/root");
    ZVT_TRYV(base::write_file_atomic(p->dir + "/root/a.txt", "a", 0644));
    ZVT_TRYV(base::write_file_atomic(p->dir + "/server.py", kScript, 0600));
    p->s.port = testing::freePort();
    // Even the TLS modes are explicit, so each of them sends its 220 greeting in the clear and the
    // same probe fits all.
    ZVT_TRYV(p->s.start({"/usr/bin/python3", p->dir + "/server.py", mode, std::to_string(p->s.port), p->dir + "/root",
                         cert},
                        p->dir + "/server.log", "220"));
    return p;
  }
  // The same server on the same port with another certificate.
  base::Status restart(const std::string& mode, const std::string& cert) {
    // The old process must let go of the port before the new one can bind it. Its exit also cuts
    // the control connections clients still hold, which the reconnect test relies on.
    s.stop();
    return s.start({"/usr/bin/python3", dir + "/server.py", mode, std::to_string(s.port), dir + "/root", cert},
                   dir + "/server.log", "220");
  }
  ~PyFtpd() {
    s.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A TCP listener that accepts and then stays silent, or hangs up at once.
struct Listener {
  int fd = -1, port = 0;
  // Written by the destructor and read by the accepting thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread t;
  // Filled by the accepting thread and read by the destructor after join(), so it needs no lock.
  std::vector<int> held;
  explicit Listener(bool hangUp) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // sin_port stays zero, which asks the kernel for a free port; getsockname then tells which one
    // it chose.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::listen(fd, 16);
    // Started last, when the socket is already listening, because the thread uses fd straight
    // away.
    t = std::thread([this, hangUp] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        if (hangUp) {
          ::close(c);
        } else {
          // Keeping the socket open is what makes the peer look silent. Closing it would show the
          // client a hang-up, the other case.
          held.push_back(c);
        }
      }
    });
  }
  ~Listener() {
    // The order matters: the flag is set, shutdown wakes the blocked accept, and join waits for
    // the thread to leave. Only then are the descriptors closed, when nothing else uses them.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
};

// A remote as the store would hold it. Port 0 leaves the choice to the dialler, and an empty user
// means an anonymous login.
Remote ftpRemote(int port, std::string tls, std::string user = "", std::string password = "") {
  Remote r;
  r.id = "f1";
  r.kind = "ftp";
  r.host = "127.0.0.1";
  r.port = port;
  r.tls = std::move(tls);
  r.user = std::move(user);
  // Tests r.user, not the parameter, which was moved from on the line above.
  r.auth = r.user.empty() ? "anonymous" : "password";
  r.password = std::move(password);
  return r;
}

// Turns the outcome of a dial into one string to compare. An Err gives its own text; other kinds
// of failure get a prefix, so a changed host key or a bare error can't pass for an expected
// message.
std::string errKey(const Res<FTPDialed>& d) {
  if (d) return "(connected)";
  if (const auto* e = std::get_if<Err>(&d.error())) return e->text();
  return "plain error: " + failureText(d.error());
}

DialOpts quick(std::chrono::milliseconds t = 15s) {
  DialOpts o = defaultDialOpts();
  o.timeout = t;
  return o;
}

// ---- listings ----

TEST(FtpListing, FormsAndDroppedNames) {
  // Stands in for the clock when a Unix line has no year. "Dec 31 10:00" becomes 1735639200, which
  // is 14 hours before this moment and so in 2024, not at the end of 2025.
  const int64_t now = 1735689600;  // 2025-01-01T00:00:00Z
  struct Case {
    const char* what;
    bool mlsd;
    std::string body;
    std::vector<RemoteEntry> want;
  };
  // The wanted lists show the rules: folders come first, then the rest by name, and a folder's
  // size is 0 even if the server sent 4096. A missing time is 0, a link loses its "-> target", and
  // inner spaces in names stay. In the DOS form 03:04PM is 15:04 and 12:00AM is midnight.
  const std::vector<Case> cases = {
      {"mlsd",
       true,
       "type=cdir;modify=20240101000000; .\r\ntype=pdir; ..\r\ntype=file;size=12;modify=20240102030405; a b.txt\r\n"
       "type=dir;size=4096;modify=20240101000000; Sub\r\ntype=OS.unix=slink:/x;size=3; ln\r\n",
       {{"Sub", true, false, 0, 1704067200, ""},
        {"a b.txt", false, false, 12, 1704164645, ""},
        {"ln", false, true, 3, 0, ""}}},
      {"unix",
       false,
       "total 3\r\ndrwxr-xr-x 2 0 0 4096 Jan 02 2023 .\r\ndrwxr-xr-x 2 0 0 4096 Jan 02 2023 ..\r\n"
       "-rw-r--r-- 1 ftp ftp 5 Dec 31 10:00 late  name\r\nlrwxrwxrwx 1 u g 4 Mar 3 2021 l -> /etc\r\n"
       "drwxr-xr-x 2 u 4096 Jun 1 2022 nogroup\r\n",
       {{"nogroup", true, false, 0, 1654041600, ""},
        {"l", false, true, 4, 1614729600, ""},
        {"late  name", false, false, 5, 1735639200, ""}}},
      {"dos",
       false,
       "01-02-24  03:04PM       <DIR>          Folder\r\n12-31-1999  12:00AM               77 old file.bin\r\n",
       {{"Folder", true, false, 0, 1704207840, ""}, {"old file.bin", false, false, 77, 946598400, ""}}},
      {"junk", false, "nonsense\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    auto got = parseListing(c.body, c.mlsd, now);
    // This holds for the junk case too: lines that can't be read are dropped, leaving a
    // successful, empty listing.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(FtpListing, OversizedInputIsRefused) {
  // The limits are inclusive: a line of kListLineMax characters passes and one more fails. The
  // second input is made of newlines alone, so every line is empty and just the limit on the whole
  // listing can refuse it.
  EXPECT_FALSE(parseListing(std::string(kListLineMax + 1, 'x'), false, 0));
  EXPECT_FALSE(parseListing(std::string(kListingMax + 1, '\n'), true, 0));
  // Just under the line limit still parses.
  EXPECT_TRUE(parseListing(std::string(kListLineMax, 'x') + "\n", false, 0));
}

// ---- dialling ----

// The order of the classification, for what the live servers below do not show.
TEST(FtpFailure, FirstMatchWins) {
  struct Case {
    const char* tls;
    FTPAttempt a;
    std::string want;
    bool retry;
  };
  const std::string addr = "h:21";
  // Code 35 appears twice to show that the text decides: a protocol version alert asks for a
  // retry, while SSL_ERROR_SYSCALL reads as the peer hanging up. Code 67 reads as a wrong password
  // in explicit mode even when the reply mentions TLS.
  const std::vector<Case> cases = {
      {"", {7, "Failed to connect: connection refused", "", false}, "连不上 h:21:对方拒绝连接,端口对吗", false},
      {"explicit", {35, "error:0A00042E:SSL routines::tlsv1 alert protocol version", "", true},
       "和 h:21 建不起加密连接:这台服务器可能不支持这种加密方式", true},
      {"implicit", {35, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to h:21", "", true},
       "h:21 接通后被对面断开了:端口或加密方式可能不对", false},
      // Only a plain connection reads a refusal naming TLS as the server wanting it.
      {"", {67, "Access denied: 530", "530 Non-anonymous sessions must use encryption.", true},
       "这台服务器要求加密:换一种加密方式再试", false},
      {"explicit", {67, "Access denied: 530", "530 This server wants TLS logins.", true}, "登录被拒绝:用户名或密码不对",
       false},
      {"explicit", {64, "Requested SSL level failed", "530 Please login with USER and PASS.", true},
       "和 h:21 建不起加密连接:这台服务器可能不支持这种加密方式", false},
      {"explicit", {28, "Connection timed out after 15001 milliseconds", "", true},
       "h:21 接通了,但对面一直没有回应:加密方式可能选得不对", false},
  };
  for (const auto& c : cases) {
    Remote r = ftpRemote(21, c.tls, "u", "p");
    // Starts as the opposite of the expected value, so the check below passes only if ftpFailure
    // sets it itself, to false as well as to true.
    bool retry = !c.retry;
    auto f = ftpFailure(r, addr, c.a, retry);
    const auto* e = std::get_if<Err>(&f);
    ASSERT_NE(e, nullptr) << c.a.text;
    EXPECT_EQ(e->text(), c.want) << c.a.text;
    EXPECT_EQ(retry, c.retry) << c.a.text;
  }
}

TEST(FtpDial, DefaultPortsFollowTheMode) {
  // Nothing listens on loopback's 21 or 990 here; the refusal names the port dialled.
  if (greets(21, "", 1s) || greets(990, "", 1s)) GTEST_SKIP() << "something listens on port 21 or 990";
  // Port 0 makes the dialler fill in the mode's default, and the port in the refusal text shows
  // which one it used.
  for (auto [tls, port] : {std::pair{"implicit", "990"}, {"explicit", "21"}, {"", "21"}}) {
    auto d = dialFTP(quick(), ftpRemote(0, tls));
    EXPECT_EQ(errKey(d), fmt::format("连不上 127.0.0.1:{}:对方拒绝连接,端口对吗", port)) << tls;
  }
}

TEST(FtpDial, SilentAndHangingUpServersName_the_mode) {
  Listener silent(false), hangUp(true);
  // In implicit mode the client speaks first, so its handshake goes unanswered until the short
  // time-out ends the wait.
  auto d = dialFTP(quick(1500ms), ftpRemote(silent.port, "implicit"));
  EXPECT_EQ(errKey(d), fmt::format("127.0.0.1:{} 接通了,但对面一直没有回应:加密方式可能选得不对", silent.port));
  // The hang-up falls during the TLS handshake in one mode and while waiting for the greeting in
  // the other; both must read the same.
  for (const char* tls : {"implicit", ""}) {
    auto c = dialFTP(quick(), ftpRemote(hangUp.port, tls));
    EXPECT_EQ(errKey(c), fmt::format("127.0.0.1:{} 接通后被对面断开了:端口或加密方式可能不对", hangUp.port)) << tls;
  }
}

struct VsftpdTest : ::testing::Test {
  // Borrowed from the shared servers. It is null only when SetUp has skipped, and then gtest does
  // not run the test body.
  Ftpd* f = nullptr;
  void SetUp() override {
    std::string why;
    f = Ftpd::Shared(&why);
    if (f == nullptr) GTEST_SKIP() << why;
  }
};

TEST_F(VsftpdTest, WrongModesSayWhatToChange) {
  const std::string tlsFail = "和 127.0.0.1:{} 建不起加密连接:这台服务器可能不支持这种加密方式";
  EXPECT_EQ(errKey(dialFTP(quick(), ftpRemote(f->explicitTLS.port, "", f->user, f->password))),
            "这台服务器要求加密:换一种加密方式再试");
  EXPECT_EQ(errKey(dialFTP(quick(), ftpRemote(f->plain.port, "explicit", f->user, f->password))),
            fmt::format(fmt::runtime(tlsFail), f->plain.port));
  // The plain greeting is no TLS record: refused at once, not after the time-out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(errKey(dialFTP(quick(60s), ftpRemote(f->plain.port, "implicit"))),
            fmt::format(fmt::runtime(tlsFail), f->plain.port));
  // With a 60-second time-out, a dial that merely waited would go past this bound, while a slow
  // machine still has plenty of room.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(errKey(dialFTP(quick(), ftpRemote(f->explicitTLS.port, "explicit", f->user, "wrong"))),
            "登录被拒绝:用户名或密码不对");
}

TEST_F(VsftpdTest, AnonymousIgnoresTheUser) {
  auto r = ftpRemote(f->plain.port, "");
  // ftpRemote never pairs a user with anonymous login, so both fields are set by hand. auth has to
  // decide, and the name must not reach the server.
  r.user = "someone";
  r.auth = "anonymous";
  auto d = dialFTP(quick(), r);
  ASSERT_TRUE(d) << errKey(d);
  EXPECT_EQ(d->seen, "");
  auto list = d->fs->List("/");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "readme.txt");
  EXPECT_TRUE(d->fs->Close());
  EXPECT_NE(f->log("plain").find("\"USER anonymous\""), std::string::npos);
  // The log is shared with the other tests on the plain server, so this works because no other
  // test uses that name.
  EXPECT_EQ(f->log("plain").find("someone"), std::string::npos);
}

TEST_F(VsftpdTest, CertificatePinnedAndChecked) {
  const std::string fp = f->fingerprint();
  // "SHA256:" is 7 characters, and 32 bytes in unpadded Base64 are 43, which makes 50. The check
  // also stops the test if fingerprint() came back empty.
  ASSERT_EQ(fp.size(), 50u);
  for (Server* s : {&f->implicitTLS, &f->explicitTLS}) {
    const std::string mode = s == &f->implicitTLS ? "implicit" : "explicit";
    auto d = dialFTP(quick(), ftpRemote(s->port, mode, f->user, f->password));
    ASSERT_TRUE(d) << mode << ": " << errKey(d);
    EXPECT_EQ(d->seen, fp) << mode;
    EXPECT_TRUE(d->fs->Close());

    // Pinned to another certificate: refused before any login.
    const std::string before = f->log(mode);
    auto r = ftpRemote(s->port, mode, f->user, f->password);
    // Has the length and form of a real pin, so the refusal comes from the comparison and not from
    // a malformed value.
    r.hostKey = "SHA256:" + std::string(43, 'A');
    auto bad = dialFTP(quick(), r);
    ASSERT_FALSE(bad);
    const auto* h = std::get_if<HostKeyError>(&bad.error());
    ASSERT_NE(h, nullptr) << mode << ": " << failureText(bad.error());
    EXPECT_EQ(h->Want, r.hostKey);
    EXPECT_EQ(h->Got, fp);
    // Skips what was logged before this dial; the successful login above left a USER line there.
    EXPECT_EQ(f->log(mode).substr(before.size()).find("USER"), std::string::npos) << mode;

    // Trusting the new one lets the next connection in.
    r.hostKey = fp;
    auto ok = dialFTP(quick(), r);
    EXPECT_TRUE(ok) << mode << ": " << errKey(ok);
    if (ok) {
      EXPECT_TRUE(ok->fs->Close());
    }
  }
}

// Files over the TLS-only server, whose data connections must resume the control session.
TEST_F(VsftpdTest, FilesOverTLS) {
  auto d = dialFTP(quick(), ftpRemote(f->explicitTLS.port, "explicit", f->user, f->password));
  ASSERT_TRUE(d) << errKey(d);
  auto& x = *d->fs;
  const std::string home = x.Home();
  // Local accounts are not confined to their home, so the server's paths are also paths on this
  // machine. The test can therefore check each remote change directly on disk.
  EXPECT_EQ(home, f->dir + "/home");
  const std::string base = home + "/t" + base::random_hex(3);
  ASSERT_TRUE(x.Mkdir(base));

  // Writes in pieces of at most 100,000 bytes: the 2 MiB file takes 21 calls, the last with
  // 97,152. Empty data skips the loop, so Create and Close alone must produce the file. Close's
  // result is returned because the server confirms an upload after the data has ended.
  auto put = [&](const std::string& path, const std::string& data) -> Res<> {
    auto w = x.Create(path);
    if (!w) return Fail(w.error());
    for (size_t at = 0; at < data.size(); at += 100'000) {
      auto n = (*w)->Write(data.data() + at, std::min<size_t>(100'000, data.size() - at));
      if (!n) return Fail(n.error());
    }
    return (*w)->Close();
  };
  ASSERT_TRUE(put(base + "/empty", ""));
  EXPECT_TRUE(fs::exists(base + "/empty"));
  EXPECT_EQ(fs::file_size(base + "/empty"), 0u);

  std::string big(2 << 20, '\0');
  // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 9 makes neighbouring 512-byte
  // blocks differ, so a dropped or doubled block shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  ASSERT_TRUE(put(base + "/big file", big));
  EXPECT_EQ(slurp(base + "/big file"), big);

  auto o = x.Open(base + "/big file");
  ASSERT_TRUE(o) << failureText(o.error());
  EXPECT_EQ(o->size, static_cast<int64_t>(big.size()));
  // The connection does one thing at a time: a listing waits for the reader to close.
  std::atomic<bool> listed{false};
  // launch::async forces a real second thread. A deferred task would not run until get(), and the
  // check that the listing is still waiting would prove nothing.
  auto later = std::async(std::launch::async, [&] {
    auto l = x.List(base);
    listed = true;
    return l;
  });
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = o->reader->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
  // The reader has reached the end of the file but is not closed, so it still holds the
  // connection. The pause gives a listing that wrongly went ahead time to finish and set the flag.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(listed);
  EXPECT_TRUE(o->reader->Close());
  auto list = later.get();
  ASSERT_TRUE(list) << failureText(list.error());
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"big file", "empty"}));

  // A rename onto an existing name is refused and leaves both files as they were.
  auto r = x.Rename(base + "/empty", base + "/big file");
  ASSERT_FALSE(r);
  EXPECT_EQ(fsReason(r.error()), "已经有同名的了");
  EXPECT_EQ(slurp(base + "/big file"), big);
  EXPECT_TRUE(fs::exists(base + "/empty"));
  ASSERT_TRUE(x.Rename(base + "/empty", base + "/moved"));
  EXPECT_TRUE(fs::exists(base + "/moved"));

  // A reader closed early gives the connection back.
  auto early = x.Open(base + "/big file");
  ASSERT_TRUE(early);
  // Ten bytes of a 2 MiB file leave the download unfinished when Close is called. The Open that
  // follows needs the connection back in working order.
  ASSERT_TRUE(early->reader->Read(buf, 10));
  EXPECT_TRUE(early->reader->Close());
  auto missing = x.Open(base + "/nothing here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fsReason(missing.error()), "那里没有这个文件或文件夹");

  // A path with a line break never reaches the server as a second command.
  EXPECT_FALSE(x.Mkdir(base + "/a\r\nDELE moved"));
  EXPECT_TRUE(fs::exists(base + "/moved"));

  ASSERT_TRUE(x.Mkdir(base + "/sub"));
  ASSERT_TRUE(put(base + "/sub/inner", "x"));
  // By now the folder holds two files and a subfolder with a file in it, so the removal has to
  // descend before it can delete the top.
  ASSERT_TRUE(x.Remove(base, true));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(x.Close());
}

// ---- scripted servers ----

TEST(FtpScripted, VersionRetryAuthRefusalAndPermission) {
  char t[] = "/tmp/zvt-ftpcert-XXXXXX";
  const std::string dir = ::mkdtemp(t);
  const std::string cert = dir + "/cert.pem";
  ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert, "-out", cert, "-days",
                   "2", "-subj", "/CN=127.0.0.1"}));
  auto der = run({"openssl", "x509", "-in", cert, "-outform", "DER"});
  ASSERT_TRUE(der);
  {
    auto s = PyFtpd::Start("tls13", cert);
    ASSERT_TRUE(s) << s.error().message();
    auto d = dialFTP(quick(), ftpRemote(s->get()->s.port, "explicit", "u", "p"));
    ASSERT_TRUE(d) << errKey(d);
    EXPECT_EQ(d->seen, certFingerprint(*der));
    // pyftpdlib presents the account's folder as the root, whereas vsftpd above reports the full
    // path.
    EXPECT_EQ(d->fs->Home(), "/");
    EXPECT_TRUE(d->fs->Close());
  }
  {
    auto s = PyFtpd::Start("perm", cert);
    ASSERT_TRUE(s) << s.error().message();
    const int port = s->get()->s.port;
    // This handler offers no AUTH TLS, so an explicit dial has to fail instead of carrying on in
    // the clear.
    EXPECT_EQ(errKey(dialFTP(quick(), ftpRemote(port, "explicit", "u", "p"))),
              fmt::format("和 127.0.0.1:{} 建不起加密连接:这台服务器可能不支持这种加密方式", port));
    auto d = dialFTP(quick(), ftpRemote(port, "", "u", "p"));
    ASSERT_TRUE(d) << errKey(d);
    auto r = d->fs->Remove("/a.txt", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(fsReason(r.error()), "没有权限");
    EXPECT_TRUE(fs::exists(s->get()->dir + "/root/a.txt"));
    // Close cuts short a command the server never answers, and the command fails.
    auto stuck = std::async(std::launch::async, [&] { return d->fs->Mkdir("/never"); });
    // The script creates mkd-seen when MKD arrives. Waiting for it, up to 30 seconds, makes sure
    // Close meets a command already in flight and not one still to be sent.
    for (int i = 0; i < 1500 && !fs::exists(s->get()->dir + "/root/mkd-seen"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(d->fs->Close());
    // Close returns once the command let go of the connection, a moment before its task ends.
    ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(stuck.get());
  }
  {
    // A connection libcurl makes again by itself is held to the pin too, and then given up,
    // so the next request dials with whatever pin the store holds by then.
    auto s = PyFtpd::Start("tls", cert);
    ASSERT_TRUE(s) << s.error().message();
    auto d = dialFTP(quick(), ftpRemote(s->get()->s.port, "explicit", "u", "p"));
    ASSERT_TRUE(d) << errKey(d);
    // Commands on the control connection only: this server resets data connections whose
    // TLS handshake comes before the transfer command, as libcurl's does.
    auto before = d->fs->Mkdir("/one");
    ASSERT_TRUE(before) << failureText(before.error());
    const std::string other = dir + "/other.pem";
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", other, "-out", other,
                     "-days", "2", "-subj", "/CN=127.0.0.1"}));
    // Same port, new certificate. The restart ends the old control connection, so the next command
    // makes libcurl connect again and see the other certificate.
    ASSERT_TRUE(s->get()->restart("tls", other));
    auto changed = d->fs->Mkdir("/two");
    ASSERT_FALSE(changed);
    const auto* h = std::get_if<HostKeyError>(&changed.error());
    ASSERT_NE(h, nullptr) << failureText(changed.error());
    // The remote was dialled without a pin, so the wanted value is the certificate seen on the
    // first connection: a session stays bound to it even when nothing was stored.
    EXPECT_EQ(h->Want, certFingerprint(*der));
    EXPECT_EQ(h->Got, certFingerprint(*run({"openssl", "x509", "-in", other, "-outform", "DER"})));
    // The mismatch was found before the command went out, so the server never made the folder.
    EXPECT_FALSE(fs::exists(s->get()->dir + "/root/two"));
    auto after = d->fs->Mkdir("/two");
    ASSERT_FALSE(after);
    // After the mismatch the object does not try once more; it reports the connection as lost,
    // which tells its owner to dial anew.
    EXPECT_TRUE(lost(after.error())) << failureText(after.error());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- through the hub ----

class Frames {
 public:
  void push(const protocol::Outbound& f) {
    std::lock_guard l(mu_);
    all_.push_back(f);
    cv_.notify_all();
  }
  // Waits up to a minute for a frame with this id; one that came before the call counts too. The
  // loop has no break, so the latest match wins. Frames are never removed, so each request needs
  // an id of its own.
  protocol::Outbound wait(const std::string& reqId) {
    std::unique_lock l(mu_);
    const protocol::Outbound* found = nullptr;
    cv_.wait_for(l, 60s, [&] {
      for (const auto& f : all_)
        if (f.reqId == reqId) found = &f;
      return found != nullptr;
    });
    if (found == nullptr) {
      ADD_FAILURE() << "no answer to " << reqId;
      return {};
    }
    // Copied while the lock is held: a later push may move the vector's contents and leave the
    // pointer dangling.
    return *found;
  }
  // The transfer's last frame.
  protocol::RemoteTransfer final(const std::string& reqId) {
    std::unique_lock l(mu_);
    std::optional<protocol::RemoteTransfer> got;
    cv_.wait_for(l, 60s, [&] {
      for (const auto& f : all_)
        if (f.reqId == reqId && f.transfer && f.transfer->state != "running") got = *f.transfer;
      return got.has_value();
    });
    if (!got) ADD_FAILURE() << "no final frame for " << reqId;
    // After a time-out the failure is already recorded, and the empty transfer's state matches
    // none of the outcomes the tests expect.
    return got.value_or(protocol::RemoteTransfer{});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<protocol::Outbound> all_;
};

TEST_F(VsftpdTest, HubPinsOnFirstUseAndLendsOwnConnections) {
  auto store = NewStore("", nullptr);
  // Declared before the hub, whose callback keeps a reference to it, so it is destroyed after the
  // hub. The other hub tests keep the same order.
  Frames frames;
  HubSettings st;
  st.dialFTP = dialFTP;
  auto hub = Hub::make(*store, nullptr, "", nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  auto r = ftpRemote(f->implicitTLS.port, "implicit");
  // With no id, Save treats the remote as a new one and assigns an id, which is read back from its
  // result.
  r.id.clear();
  r.name = "ftp";
  auto saved = store->Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::string id = saved->id;

  hub->List("l1", id, "/");
  auto listed = frames.wait("l1");
  ASSERT_EQ(listed.type, "fsEntries") << listed.message;
  ASSERT_EQ(listed.remoteEntries.size(), 1u);
  EXPECT_EQ(listed.remoteEntries[0].name, "readme.txt");
  // The remote was saved without a pin; the first connection has stored the certificate it saw.
  EXPECT_EQ(store->entry(id, {})->hostKey, f->fingerprint());

  hub->Test("t1", *store->entry(id, {}));
  auto tested = frames.wait("t1");
  EXPECT_TRUE(tested.ok) << tested.message;

  // A transfer's own connection, closed by its done function.
  std::string home;
  // The callback gets the connection by reference, so what is needed later is copied out here. The
  // lease itself lasts until the function it returned is called.
  auto done = hub->lease(id, true, [&](FS& x) -> Res<> {
    home = x.Home();
    return {};
  });
  ASSERT_TRUE(done) << failureText(done.error());
  EXPECT_EQ(home, "/");
  (*done)();

  // A pin that no longer matches: state "hostkey" with the certificate seen.
  ASSERT_FALSE(store->TrustHostKey(id, "SHA256:" + std::string(43, 'A'), {}));
  // The first hub may still hold a connection made under the old pin. A new hub has to dial, and
  // so meets the changed one.
  hub->Close();
  auto fresh = Hub::make(*store, nullptr, "", nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  fresh->List("l2", id, "/");
  auto refused = frames.wait("l2");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.state, "hostkey");
  EXPECT_EQ(refused.data, f->fingerprint());
  fresh->Close();
}

// Uploads through the hub over each mode: to a new name (vsftpd refuses DELE of a missing
// file with the same text as any other refusal), over an existing file, and onto a folder,
// which fails and takes its temporary file away.
TEST_F(VsftpdTest, UploadsThroughTheHubLeaveNoTemporaryFile) {
  char t[] = "/tmp/zvt-ftpxfer-XXXXXX";
  const std::string xfer = ::mkdtemp(t);
  auto store = NewStore("", nullptr);
  Frames frames;
  HubSettings st;
  st.dialFTP = dialFTP;
  auto hub = Hub::make(*store, nullptr, xfer, nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  // Sorted because directory_iterator gives no fixed order, and the test compares whole lists.
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Counts on across the three modes, so the ids run from u1 to u9 and a frame from an earlier
  // mode can't answer a later upload.
  int n = 0;
  for (Server* s : {&f->plain, &f->explicitTLS, &f->implicitTLS}) {
    const std::string mode = s == &f->plain ? "" : s == &f->explicitTLS ? "explicit" : "implicit";
    auto r = ftpRemote(s->port, mode, f->user, f->password);
    r.id.clear();
    auto saved = store->Save({}, r);
    ASSERT_TRUE(saved) << saved.error().text();
    const std::string remote = f->dir + "/home/up" + base::random_hex(3);
    // Made straight on disk by root, so ownership is handed to the account before it uploads. The
    // inner folder keeps "taken" from being empty, and it must still be there after the failed
    // upload.
    fs::create_directories(remote + "/taken/inside");
    ASSERT_TRUE(run({"chown", "-R", f->user, remote}));
    auto put = [&](const std::string& name, const std::string& body) {
      const std::string id = "u" + std::to_string(++n);
      const std::string staged = xfer + "/" + id + ".bin";
      EXPECT_TRUE(base::write_file_atomic(staged, body, 0644));
      hub->Put(id, saved->id, staged, remote, name);
      auto end = frames.final(id);
      // The staged file goes whatever the outcome, just after the final frame.
      for (int i = 0; i < 500 && fs::exists(staged); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(fs::exists(staged)) << mode;
      return end;
    };

    auto fresh = put("new.txt", "first");
    EXPECT_EQ(fresh.state, "done") << mode << ": " << fresh.message;
    EXPECT_EQ(slurp(remote + "/new.txt"), "first") << mode;
    auto over = put("new.txt", "second");
    EXPECT_EQ(over.state, "done") << mode << ": " << over.message;
    EXPECT_EQ(slurp(remote + "/new.txt"), "second") << mode;
    auto onto = put("taken", "third");
    EXPECT_EQ(onto.state, "error") << mode;
    EXPECT_TRUE(fs::is_directory(remote + "/taken/inside")) << mode;
    // The exact list of names shows any temporary file left behind, by the failed upload or by the
    // two that worked.
    EXPECT_EQ(names(remote), (std::vector<std::string>{"new.txt", "taken"})) << mode << ": no temporary file left";
  }
  hub->Close();
  std::error_code ec;
  fs::remove_all(xfer, ec);
}

// A stored password goes along only to a TLS mode at least as strong; else it is asked for
// again and never reaches the server.
TEST_F(VsftpdTest, TestingWithoutTLSAsksForTheStoredPasswordAgain) {
  auto store = NewStore("", nullptr);
  Frames frames;
  HubSettings st;
  st.dialFTP = dialFTP;
  auto hub = Hub::make(*store, nullptr, "", nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  struct Case {
    Server* server;
    std::string stored, tested;
    bool ok;
  };
  int n = 0;
  // First a remote saved with explicit TLS is tested without it, which must ask for the password.
  // Then one saved as plain is tested with TLS, where the stored password may be used.
  for (const Case& c : std::vector<Case>{{&f->plain, "explicit", "", false}, {&f->explicitTLS, "", "explicit", true}}) {
    auto r = ftpRemote(c.server->port, c.stored, f->user, f->password);
    r.id.clear();
    auto saved = store->Save({}, r);
    ASSERT_TRUE(saved) << saved.error().text();
    Remote asked = *saved;
    asked.tls = c.tested;
    const std::string log = c.server == &f->plain ? "plain" : "explicit";
    // Marks the end of the shared log, so that the search for PASS covers this case and not the
    // logins of earlier tests.
    const size_t before = f->log(log).size();
    const std::string id = "t" + std::to_string(++n);
    hub->Test(id, asked);
    auto got = frames.wait(id);
    EXPECT_EQ(got.ok, c.ok) << c.stored << " to " << c.tested << ": " << got.message;
    if (!c.ok) {
      EXPECT_EQ(got.message, "密码登录要填密码");
      EXPECT_EQ(f->log(log).substr(before).find("PASS"), std::string::npos) << "no login was tried";
    }
  }
  hub->Close();
}

// fsDelete of a folder walks at most so deep, and says so.
TEST_F(VsftpdTest, AFolderRemovalWalksABoundedDepth) {
  auto store = NewStore("", nullptr);
  Frames frames;
  HubSettings st;
  st.dialFTP = dialFTP;
  auto hub = Hub::make(*store, nullptr, "", nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  auto r = ftpRemote(f->plain.port, "", f->user, f->password);
  r.id.clear();
  auto saved = store->Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  int n = 0;
  // The pair sits on either side of the limit: exactly kWalkDepthMax levels are removed, one more
  // is refused.
  for (size_t depth : {kWalkDepthMax, kWalkDepthMax + 1}) {
    const std::string top = f->dir + "/home/deep" + base::random_hex(3);
    std::string leaf = top;
    // Starts at 1 because the top folder is itself the first level: a depth of 3 gives top/d/d.
    for (size_t i = 1; i < depth; ++i) leaf += "/d";
    fs::create_directories(leaf);
    ASSERT_TRUE(base::write_file_atomic(leaf + "/f", "f", 0644));
    ASSERT_TRUE(run({"chown", "-R", f->user, top}));
    const std::string id = "d" + std::to_string(++n);
    hub->Delete(id, saved->id, {top + "/"});
    auto got = frames.wait(id);
    if (depth == kWalkDepthMax) {
      EXPECT_TRUE(got.ok) << got.message;
      EXPECT_FALSE(fs::exists(top));
    } else {
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.message, fmt::format("文件夹套得太深了(超过 {} 层),没有删完", kWalkDepthMax));
      // The file at the very bottom is still there, so the walk gave up before it deleted
      // anything.
      EXPECT_TRUE(fs::exists(leaf + "/f")) << "nothing was removed on the way down";
    }
  }
  hub->Close();
}

// A cancel ends a download whose server went quiet after starting it.
TEST(FtpScripted, ACancelEndsAStalledDownload) {
  // This mode uses no TLS, so the certificate argument can stay empty.
  auto srv = PyFtpd::Start("stall", "");
  ASSERT_TRUE(srv) << srv.error().message();
  char t[] = "/tmp/zvt-ftpxfer-XXXXXX";
  const std::string xfer = ::mkdtemp(t);
  auto store = NewStore("", nullptr);
  Frames frames;
  HubSettings st;
  st.dialFTP = dialFTP;
  auto hub = Hub::make(*store, nullptr, xfer, nullptr, [&](const protocol::Outbound& f) { frames.push(f); }, st);
  auto r = ftpRemote(srv->get()->s.port, "", "u", "p");
  r.id.clear();
  auto saved = store->Save({}, r);
  ASSERT_TRUE(saved) << saved.error().text();
  hub->Get("g1", saved->id, "/a.txt");
  auto first = frames.wait("g1");
  ASSERT_TRUE(first.transfer);
  // A running frame shows the transfer is under way before the cancel, so the test covers stopping
  // a live download and not one still waiting to start.
  ASSERT_EQ(first.transfer->state, "running") << first.transfer->message;
  hub->Cancel("g1");
  // The server sends nothing after its 150 reply, so this state has to come from the cancel,
  // within the minute final() waits.
  EXPECT_EQ(frames.final("g1").state, "cancelled");
  hub->Close();
  std::error_code ec;
  fs::remove_all(xfer, ec);
}

}  // namespace
}  // namespace zvt::remotes
