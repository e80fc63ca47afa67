// One window streams a large answer (ANSWER_MB, default 50, in assistant lines of ANSWER_LINE_KB,
// default 4, written as fast as the stand-in engine writes them) to five sealed clients that read every frame; the
// server's resident memory is sampled every 5 ms. Reports the peak over the idle figure (the
// clients connected, before the turn) and the figure 3 s after the last client saw the turn
// end, with what each client read. ANSWER_ROUNDS answers one after another (1);
// ANSWER_PAUSE_US pauses each client before each frame it reads (0), a client slower than the engine.
//
//   answer_bench [path of zvt]      (default: $ZVT_BIN, else zvt next to this program)
//
// Run it on a release build; under the sanitizers the figures are several times larger.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "testing/run/free_port.hpp"
#include "testing/run/procstat.hpp"
#include "testing/run/zvt_run.hpp"
#include "testing/testclient/test_client.hpp"

namespace zvt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

constexpr int kClients = 5;

struct Read {
  int64_t frames = 0, bytes = 0, outputs = 0, histories = 0;
  bool ended = false;
};

// Reads until the turn of cmdId ends (its turnDone), counting what came.
Read readTurn(testing::TestClient& c, const base::Context& ctx, std::chrono::microseconds pause) {
  Read r;
  for (;;) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    auto f = c.ReadFrame(ctx);
    if (!f) {
      std::fprintf(stderr, "read: %s\n", f.error().message().c_str());
      return r;
    }
    ++r.frames;
    r.bytes += static_cast<int64_t>(f->size());
    if (f->find(R"("type":"output")") != std::string::npos) ++r.outputs;
    if (f->find(R"("type":"history")") != std::string::npos) ++r.histories;
    if (f->find(R"("type":"turnDone")") != std::string::npos) {
      r.ended = true;
      return r;
    }
  }
}

int run(const std::string& bin) {
  const int mb = std::max(1, envInt("ANSWER_MB", 50));
  const int rounds = std::max(1, envInt("ANSWER_ROUNDS", 1));
  const int lineKb = std::max(1, envInt("ANSWER_LINE_KB", 4));
  const int kLine = lineKb << 10;
  const int lines = mb * 1024 / lineKb;
  // A client slower than the engine: a pause before each frame it reads.
  const std::chrono::microseconds pause(envInt("ANSWER_PAUSE_US", 0));
  testing::TempHome home;
  const std::string project = home.path() + "/project";
  const std::string binDir = home.path() + "/bin";
  const std::string state = home.state_dir();
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(binDir);
  std::filesystem::create_symlink(FAKEENGINE_BIN, binDir + "/claude");
  std::string script;
  for (int r = 0; r < rounds; ++r) {
    script += "read\n";
    script += R"(emit {"type":"system","subtype":"init","session_id":"s1","model":"sonnet","cwd":".","tools":[]})" "\n";
    for (int i = 0; i < lines; i++) script += "emit-big " + std::to_string(kLine) + "\n";
    script += R"(emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s1","duration_ms":5,"total_cost_usd":0})" "\n";
  }
  const std::string scriptPath = home.path() + "/answer.script";
  if (!base::write_file_atomic(scriptPath, script, 0644)) return 1;

  const std::string port = testing::FreePort();
  base::ProcessSpec invocation;
  invocation.argv = {bin, "-addr", "127.0.0.1:" + port, "-relay-url", "off"};
  base::Environ env = testing::ZvtEnviron(home, {"ZVT_FAKE_SCRIPT=" + scriptPath,
                                                 "ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1",
                                                 "ZVT_FAKE_LOG=" + home.path() + "/fake.log"});
  env.set("PATH", binDir + ":" + env.get("PATH").value_or("/usr/bin:/bin"));
  invocation.env = std::move(env);
  invocation.out = base::Stdio::Null;
  // ANSWER_LOG names a file for the server's log.
  int logFd = -1;
  if (const char* log = std::getenv("ANSWER_LOG"); log && *log) logFd = ::open(log, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  invocation.err = logFd >= 0 ? base::Stdio::Fd : base::Stdio::Null;
  invocation.err_fd = logFd;
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0700);
  if (!base::write_file_atomic(state + "/windows.json", R"([{"id":"w1","dir":")" + project + R"(","title":"P"}])"))
    return 1;
  auto proc = base::Process::start(invocation);
  if (logFd >= 0) ::close(logFd);
  if (!proc) {
    std::fprintf(stderr, "cannot start %s: %s\n", bin.c_str(), proc.error().message().c_str());
    return 1;
  }
  const pid_t pid = proc->pid();
  auto [ctx, cancel] = base::Context::Background().with_timeout(600s);
  testing::TestClientOptions opts;
  opts.key = testing::WaitForToken(home);
  std::vector<std::unique_ptr<testing::TestClient>> cs;
  for (int i = 0; i < kClients; ++i) {
    auto c = i == 0 ? testing::TestClient::DialStarting(ctx, "127.0.0.1:" + port, opts)
                    : testing::TestClient::Dial(ctx, "127.0.0.1:" + port, opts);
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().message().c_str());
      return 1;
    }
    cs.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(2s);
  const double idle = testing::RssMB(pid);
  std::printf("answer: %d MB in %d lines of %d KB to %d clients, %d round(s); idle %.1f MB\n", mb, lines, lineKb,
              kClients, rounds, idle);
  for (int r = 0; r < rounds; ++r) {
    std::atomic<bool> sampling{true};
    double peak = idle;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, testing::RssMB(pid));
        std::this_thread::sleep_for(5ms);
      }
    });
    const std::string cmd = R"({"type":"command","windowId":"w1","payload":"go","cmdId":"c)" + std::to_string(r) +
                            R"("})";
    if (!cs[0]->Send(ctx, cmd)) {
      std::fprintf(stderr, "send failed\n");
      return 1;
    }
    const auto t0 = Clock::now();
    std::vector<Read> got(kClients);
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) readers.emplace_back([&, i] { got[i] = readTurn(*cs[i], ctx, pause); });
    for (auto& t : readers) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(3s);
    sampling = false;
    sampler.join();
    const double after = testing::RssMB(pid);
    std::printf("round %d: %.1f s; peak %.1f MB (idle %+.1f), 3 s after the end %.1f MB (idle %+.1f)\n", r + 1, secs,
                peak, peak - idle, after, after - idle);
    for (int i = 0; i < kClients; ++i)
      std::printf("  client %d: %s, %lld frames (%lld output, %lld history), %.1f MB\n", i,
                  got[i].ended ? "saw the end" : "CUT OFF", static_cast<long long>(got[i].frames),
                  static_cast<long long>(got[i].outputs), static_cast<long long>(got[i].histories),
                  static_cast<double>(got[i].bytes) / 1048576.0);
  }
  proc->kill_group(SIGTERM);
  (void)proc->wait(base::Context::Background());
  return 0;
}

}  // namespace
}  // namespace zvt

int main(int argc, char** argv) {
  std::string bin = zvt::testing::BenchZvtBinary(argc, argv);
  return zvt::run(bin);
}
