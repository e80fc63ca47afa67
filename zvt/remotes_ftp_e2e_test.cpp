// FTP remotes through the built server and a sealed client, against a pyftpdlib server with
// explicit TLS on loopback: a test, folder changes with the certificate pinned on first use, a
// changed certificate refused with the new fingerprint, and a wrong mode in the client's words.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/sshd/sshd.hpp"
#include "zvt/e2e_fixture.hpp"

namespace zvt::e2e {
namespace {

namespace fs = std::filesystem;

// Takes its arguments in the order start() passes them: port, root folder, certificate file. The
// anonymous user may change folder, list, retrieve and make folders, which covers what the test
// does. No separate key file is given, so the certificate file has to hold the private key too.
constexpr char kScript[] = R"PY(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer
port, root, cert = int(sys.argv[1]), sys.argv[2], sys.argv[3]
auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elrm")
class H(TLS_FTPHandler):
    certfile = cert
H.authorizer = auth
FTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

// Runs a command to its end within 60 seconds. A command that could not be run and one that ended
// badly both become errors; the second quotes stderr, which is why that stream is piped.
base::Status runQuiet(const std::vector<std::string>& argv) {
  auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
  base::ProcessSpec invocation;
  invocation.argv = argv;
  invocation.in = base::Stdio::Null;
  invocation.out = base::Stdio::Pipe;
  invocation.err = base::Stdio::Pipe;
  auto out = base::run_process(ctx, invocation, "");
  if (!out) return base::Fail(out.error());
  if (!out->status.ok()) return base::Failf("{} failed: {}", argv[0], out->err);
  return base::Ok();
}

// The server on a fixed port, restartable with a new certificate.
struct Ftp {
  // Has to be set before start(), since the script, the root folder and the certificates are all
  // found under it.
  std::string dir;
  // Picked once per object, so a restart comes up at the address the saved remote already names.
  int port = testing::freePort();
  base::Process proc;
  // Raised before a certificate is written, so the first start uses cert1.pem and the second
  // cert2.pem.
  int gen = 0;

  ~Ftp() { stop(); }
  // Asks the whole process group to end, waits up to 5 seconds, then kills it. Does nothing when
  // no server is running, so both start() and the destructor can call it freely.
  void stop() {
    if (proc.pid() > 0 && !proc.exited()) {
      proc.kill_group(SIGTERM);
      auto [ctx, cancel] = base::Context::Background().with_timeout(5s);
      if (!proc.wait(ctx)) proc.kill_group(SIGKILL);
    }
  }
  std::string cert() const { return dir + "/cert" + std::to_string(gen) + ".pem"; }
  // The old server goes first because the new one needs the same port. Each call makes a fresh key
  // and certificate, so each start shows a different fingerprint.
  base::Status start() {
    stop();
    ++gen;
    // Key and certificate go to the same path, giving the single PEM file the script expects.
    ZVT_TRYV(runQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert(), "-out", cert(),
                       "-days", "2", "-subj", "/CN=127.0.0.1"}));
    base::ProcessSpec invocation;
    invocation.argv = {"/usr/bin/python3", dir + "/server.py", std::to_string(port), dir + "/root", cert()};
    // stop() signals the group, so the server must lead one of its own; otherwise the signals
    // would not be confined to it.
    invocation.new_process_group = true;
    invocation.in = base::Stdio::Null;
    invocation.out = base::Stdio::Null;
    invocation.err = base::Stdio::Null;
    auto p = base::Process::start(invocation);
    if (!p) return base::Fail(p.error());
    proc = std::move(*p);
    // Up to 300 probes with 50 ms between them. A probe counts when the greeting starts with 220,
    // FTP's ready code, so an open port that does not speak yet is not taken for a running server.
    for (int i = 0; i < 300; ++i) {
      if (runQuiet({"/usr/bin/python3", "-c",
                    "import socket,sys; s=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
                        "),1); sys.exit(0 if s.recv(3)==b'220' else 1)"}))
        return base::Ok();
      std::this_thread::sleep_for(50ms);
    }
    return base::Failf("pyftpdlib does not answer on {}", port);
  }
  // SHA-256 over the certificate's DER bytes, in base64 without padding. The 32 digest bytes
  // encode to 44 characters ending in one '=', so 43 remain after the prefix. The result must
  // match the server's own spelling, as the test compares the two as text.
  std::string fingerprint() const {
    auto [ctx, cancel] = base::Context::Background().with_timeout(60s);
    base::ProcessSpec invocation;
    invocation.argv = {"sh", "-c",
                 "openssl x509 -in '" + cert() + "' -outform DER | openssl dgst -sha256 -binary | openssl base64 -A"};
    invocation.in = base::Stdio::Null;
    invocation.out = base::Stdio::Pipe;
    invocation.err = base::Stdio::Pipe;
    auto out = base::run_process(ctx, invocation, "");
    if (!out) return "";
    std::string b64 = out->out;
    while (!b64.empty() && (b64.back() == '=' || b64.back() == '\n')) b64.pop_back();
    return "SHA256:" + b64;
  }
};

TEST(FTPRemotesE2E, PinOnFirstUseAndRefuseAChangedCertificate) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  testing::TempHome home;
  Ftp ftp;
  ftp.dir = home.path() + "/ftp";
  fs::create_directories(ftp.dir + "/root/docs");
  ASSERT_TRUE(base::write_file_atomic(ftp.dir + "/root/note.txt", "hi", 0644));
  ASSERT_TRUE(base::write_file_atomic(ftp.dir + "/server.py", kScript, 0600));
  ASSERT_TRUE(ftp.start());

  // The bus address names a path in the temporary home that the test never creates, which keeps
  // the server away from the desktop session of whoever runs the test.
  Server s(home, "", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus"});
  ASSERT_TRUE(s.start()) << s.log();
  auto [ctx, cancel] = base::Context::Background().with_timeout(120s);
  Client c(s, ctx);
  ASSERT_TRUE(c.c);
  const json::object remote{{"kind", "ftp"}, {"host", "127.0.0.1"}, {"port", ftp.port}, {"auth", "anonymous"},
                            {"tls", "explicit"}};

  // Implicit TLS starts the handshake at once, while this server first greets in plain text, so
  // the handshake cannot succeed. Nothing is saved by this request; the copy leaves `remote` as it
  // was for the steps below.
  json::object plain = remote;
  plain["tls"] = "implicit";
  ASSERT_TRUE(c.send({{"type", "remoteTest"}, {"reqId", "t0"}, {"remote", plain}}));
  auto wrong = c.reply("t0");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(flag(*wrong, "ok"));
  EXPECT_EQ(str(*wrong, "message"),
            "和 127.0.0.1:" + std::to_string(ftp.port) + " 建不起加密连接:这台服务器可能不支持这种加密方式");

  ASSERT_TRUE(c.send({{"type", "remoteTest"}, {"reqId", "t1"}, {"remote", remote}}));
  auto tested = c.reply("t1");
  ASSERT_TRUE(tested);
  EXPECT_TRUE(flag(*tested, "ok")) << json::serialize(*tested);

  ASSERT_TRUE(c.send({{"type", "remoteSave"}, {"reqId", "s1"}, {"remote", remote}}));
  auto saved = c.reply("s1");
  ASSERT_TRUE(saved);
  // Later requests name the remote by this id, so an empty one ends the test here and prints the
  // reply.
  const std::string id = str(*saved, "remoteId");
  ASSERT_FALSE(id.empty()) << json::serialize(*saved);

  // Folder changes use the control connection only (this server resets TLS data connections
  // whose handshake comes before the transfer command, as libcurl's does).
  ASSERT_TRUE(c.send({{"type", "fsMkdir"}, {"reqId", "m1"}, {"remoteId", id}, {"path", "/made"}}));
  auto made = c.reply("m1");
  ASSERT_TRUE(made);
  EXPECT_TRUE(flag(*made, "ok")) << json::serialize(*made);
  // The remote's "/" is the server's root folder on disk, so "/made" must appear under root/.
  EXPECT_TRUE(fs::is_directory(ftp.dir + "/root/made"));
  // Read before the restart, because cert() then moves on to the next file.
  const std::string first = ftp.fingerprint();
  EXPECT_NE(base::read_file(home.state_dir() + "/remotes.json").value_or("").find(first), std::string::npos);

  // A new certificate: refused with the new fingerprint until trusted.
  ASSERT_TRUE(ftp.start());
  // start() has raised the generation, so this reads cert2.pem, the certificate now being served.
  const std::string second = ftp.fingerprint();
  ASSERT_NE(first, second);
  ASSERT_TRUE(c.send({{"type", "fsMkdir"}, {"reqId", "l2"}, {"remoteId", id}, {"path", "/later"}}));
  auto refused = c.reply("l2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(str(*refused, "state"), "hostkey") << json::serialize(*refused);
  // The refusal carries the fingerprint the server showed, the same value the trust request sends
  // back as its payload.
  EXPECT_EQ(str(*refused, "data"), second);
  ASSERT_TRUE(c.send({{"type", "remoteTrust"}, {"reqId", "r1"}, {"remoteId", id}, {"payload", second}}));
  ASSERT_TRUE(c.reply("r1"));
  // Trusting the certificate does not replay the refused request; the folder appears once the
  // client asks again.
  EXPECT_FALSE(fs::exists(ftp.dir + "/root/later"));
  ASSERT_TRUE(c.send({{"type", "fsMkdir"}, {"reqId", "l3"}, {"remoteId", id}, {"path", "/later"}}));
  auto again = c.reply("l3");
  ASSERT_TRUE(again);
  EXPECT_TRUE(flag(*again, "ok")) << json::serialize(*again);
  EXPECT_TRUE(fs::is_directory(ftp.dir + "/root/later"));
}

}  // namespace
}  // namespace zvt::e2e
