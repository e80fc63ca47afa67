// SFTP downloads and uploads through the server's SFTP file system against OpenSSH's `sftp`
// client on the same sshd (started on 127.0.0.1 as the tests start it) and the same file,
// the two alternated. Prints MB/s for each and the ratio to `sftp`, per run and the medians.
// SFTP_BENCH_MB (256) sets the file's size, SFTP_BENCH_RUNS (3) the rounds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "server/remotes/sftp.hpp"
#include "server/remotes/ssh.hpp"
#include "testing/sshd/sshd.hpp"

namespace fs = std::filesystem;
using namespace zvt;
using Clock = std::chrono::steady_clock;

namespace {

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// OpenSSH's client, one batch command, its default buffer and requests in flight.
double viaSftp(const testing::Sshd& s, const std::string& command) {
  const std::string batch = s.dir() + "/bench.batch";
  (void)base::write_file_atomic(batch, command + "\n", 0600);
  const auto t0 = Clock::now();
  auto r = testing::runTool({"/usr/bin/sftp", "-q", "-b", batch, "-i", s.clientKeyPath(), "-P",
                             std::to_string(s.port()), "-o", "StrictHostKeyChecking=no", "-o",
                             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", s.user() + "@127.0.0.1"},
                            {}, std::chrono::seconds(600));
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "sftp: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return sec;
}

std::shared_ptr<remotes::FS> openFS(const testing::Sshd& s) {
  remotes::Remote r;
  r.kind = "ssh";
  r.host = "127.0.0.1";
  r.port = s.port();
  r.user = s.user();
  r.auth = "key";
  r.privateKey = s.clientKey();
  auto d = remotes::dialSSH(remotes::DialOpts{}, r);
  if (!d) {
    std::fprintf(stderr, "dial: %s\n", remotes::failureText(d.error()).c_str());
    std::exit(1);
  }
  auto f = remotes::newSFTP(d->conn);
  if (!f) {
    std::fprintf(stderr, "sftp session: %s\n", remotes::failureText(f.error()).c_str());
    std::exit(1);
  }
  return *f;
}

// The server's own loop: a 1 MiB buffer written to a local file, as a download does.
double ourGet(const testing::Sshd& s, const std::string& remote, const std::string& local) {
  const auto t0 = Clock::now();
  auto fsys = openFS(s);
  auto o = fsys->Open(remote);
  if (!o) std::exit(1);
  base::Fd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = o->reader->Read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "read: %s\n", remotes::failureText(n.error()).c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    if (!base::write_all(out.get(), std::string_view(buf.data(), *n))) std::exit(1);
  }
  (void)o->reader->Close();
  (void)fsys->Close();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double ourPut(const testing::Sshd& s, const std::string& local, const std::string& remote) {
  const auto t0 = Clock::now();
  auto fsys = openFS(s);
  auto w = fsys->Create(remote);
  if (!w) std::exit(1);
  base::Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) std::exit(1);
    if (n == 0) break;
    auto k = (*w)->Write(buf.data(), static_cast<size_t>(n));
    if (!k) {
      std::fprintf(stderr, "write: %s\n", remotes::failureText(k.error()).c_str());
      std::exit(1);
    }
  }
  if (!(*w)->Close()) std::exit(1);
  (void)fsys->Close();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool same(const std::string& a, const std::string& b) {
  return fs::file_size(a) == fs::file_size(b) &&
         std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

}  // namespace

int main() {
  const size_t mb = envSize("SFTP_BENCH_MB", 256);
  const size_t runs = envSize("SFTP_BENCH_RUNS", 3);
  if (::access("/usr/bin/sftp", X_OK) != 0) {
    std::fprintf(stderr, "no /usr/bin/sftp (openssh-client)\n");
    return 1;
  }
  auto s = testing::Sshd::Start();
  if (!s) {
    std::fprintf(stderr, "sshd: %s\n", s.error().message().c_str());
    return 1;
  }
  const std::string dir = (*s)->dir() + "/data";
  fs::create_directories(dir);
  const std::string src = dir + "/src.bin";
  {
    // Random bytes, so no cipher or disk shortcut applies.
    base::Fd f(::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    base::Fd rnd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < mb; ++i) {
      if (::read(rnd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
      (void)base::write_all(f.get(), block);
    }
  }
  const double size = static_cast<double>(mb);
  std::vector<double> down, up, downRatio, upRatio;
  std::printf("%zu MB, %zu runs, sshd on 127.0.0.1:%d\n", mb, runs, (*s)->port());
  for (size_t i = 0; i < runs; ++i) {
    const double sg = viaSftp(**s, "get " + src + " " + dir + "/sftp.get");
    const double og = ourGet(**s, src, dir + "/ours.get");
    const double sp = viaSftp(**s, "put " + src + " " + dir + "/sftp.put");
    const double op = ourPut(**s, src, dir + "/ours.put");
    for (const char* f : {"/sftp.get", "/ours.get", "/sftp.put", "/ours.put"}) {
      if (!same(src, dir + f)) {
        std::fprintf(stderr, "%s differs from the source\n", f);
        return 1;
      }
    }
    std::printf("run %zu: down %.0f MB/s (sftp %.0f, %.2fx)  up %.0f MB/s (sftp %.0f, %.2fx)\n", i + 1, size / og,
                size / sg, sg / og, size / op, size / sp, sp / op);
    std::fflush(stdout);
    down.push_back(size / og);
    up.push_back(size / op);
    downRatio.push_back(sg / og);
    upRatio.push_back(sp / op);
    for (const char* f : {"/sftp.get", "/ours.get", "/sftp.put", "/ours.put"}) fs::remove(dir + f);
  }
  std::printf("median: down %.0f MB/s, %.2fx sftp; up %.0f MB/s, %.2fx sftp\n", median(down), median(downRatio),
              median(up), median(upRatio));
  return 0;
}
