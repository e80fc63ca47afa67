// Runs a built helper and watches what it prints, for the tests of the whole program.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"

namespace zvt::vmhelper::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a new directory for one test and removes it with everything in it at the end of the scope.
// Declare it before the HelperRun that writes there: locals are destroyed in reverse order, so the
// helper is stopped first.
class TempDir {
 public:
  explicit TempDir(const char* pattern = "/tmp/vmhelper-test-XXXXXX") {
    // mkdtemp writes the chosen name over the X characters, so it gets a writable copy of the
    // pattern.
    std::string t = pattern;
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that can't be opened reads as an empty string, which lets wait_state poll before the file
// exists.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
inline int count(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class HelperRun {
 public:
  HelperRun(const std::string& bin, std::vector<std::string> args, std::optional<base::Environ> env = {}) {
    base::ProcessSpec invocation;
    invocation.env = std::move(env);
    invocation.argv = {bin};
    invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
    invocation.in = base::Stdio::Null;
    invocation.out = base::Stdio::Pipe;
    invocation.err = base::Stdio::Pipe;
    // A group of its own lets the destructor kill the helper along with children that stay in the
    // group; a child left with the output pipes open would keep the pumps from reaching their end.
    invocation.new_process_group = true;
    auto p = base::Process::start(invocation);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return;
    proc_ = std::move(*p);
    out_thread_ = std::thread([this, fd = proc_.take_stdout()] { pump(fd, out_); });
    err_thread_ = std::thread([this, fd = proc_.take_stderr()] { pump(fd, err_); });
  }
  ~HelperRun() {
    // The kill comes before the joins, since a pump returns only when its pipe has ended or
    // failed.
    if (!proc_.exited() && proc_.pid() > 0) {
      proc_.kill_group(SIGKILL);
      (void)proc_.wait(base::Context::Background());
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }

  // Whether `needle` has been printed on standard output within the time.
  bool wait_out(std::string_view needle, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    // The search covers everything printed since the start, so text that came before this call
    // counts, as does text that arrived in two reads.
    return cv_.wait_for(lock, within, [&] { return out_.find(needle) != std::string::npos; });
  }
  void signal(int sig) { ::kill(proc_.pid(), sig); }
  // The exit code (-1 on a signal or time-out), once both outputs have ended.
  int wait_exit(std::chrono::seconds within) {
    auto [ctx, cancel] = base::Context::Background().with_timeout(within);
    auto st = proc_.wait(ctx);
    cancel();
    if (!st) return -1;
    // Joining first makes sure out() and err() hold the whole output once this returns.
    out_thread_.join();
    err_thread_.join();
    return st->code;
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The lock covers the append and not the read, so a silent helper never blocks out(), err()
      // or wait_out().
      std::lock_guard lock(mu_);
      into.append(buf, size_t(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  base::Process proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// run.json for a machine folder; `extra` is appended inside the object.
inline std::string run_json(const TempDir& d, std::string_view extra = "") {
  // Paths go in without JSON escaping, so they must hold no quote or backslash.
  std::string j = "{\"cpus\":1,\"memoryMB\":256,\"disk\":\"" + (d / "disk.img") + "\",\"seed\":\"" + (d / "seed.iso") +
                  "\",\"efiVars\":\"" + (d / "efi.vars") + "\",\"machineId\":\"" + (d / "machine.id") +
                  "\",\"mac\":\"52:54:00:12:34:56\",\"forwards\":[],\"console\":\"" + (d / "console.log") +
                  "\",\"status\":\"" + (d / "status.json") + "\"";
  // A "lock" in extra stands in for the folder's.
  if (extra.find("\"lock\":") == std::string_view::npos) j += ",\"lock\":\"" + (d / "lock") + "\"";
  // extra is bare members with no leading comma: "a":1 ends the text as ,"a":1}.
  if (!extra.empty()) j += "," + std::string(extra);
  return j + "}";
}

// Waits for a path to exist (true) within the time.
inline bool wait_exists(const std::string& path, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look catches a path that appeared during the final pause, and gives a zero time one
  // check.
  return fs::exists(path);
}

// Waits for the status file to hold `state` (the line comes just before the file).
inline bool wait_state(const std::string& status, std::string_view state, std::chrono::seconds within) {
  // Matches the exact text, with no space after the colon, so it relies on compact JSON in the
  // status file.
  std::string want = "\"state\":\"" + std::string(state) + "\"";
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (slurp(status).find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace zvt::vmhelper::harness
