// Runs the built zvt binary on a temporary HOME for tests and captures what it prints.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"

namespace zvt::testing {

// A temporary home folder, removed with everything in it on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // The default state directory under this home.
  std::string state_dir() const { return path_ + "/.kiln-gate"; }

 private:
  std::string path_;
};

struct ZvtRun {
  std::string out;
  std::string err;
  int code = -1;  // exit code; -1 when killed by a signal or it could not start
};

// The zvt binary under test: $ZVT_BIN (set by the build for every test).
std::string ZvtBinary();
// The zvt binary a benchmark measures: its first argument, else $ZVT_BIN, else the zvt the
// build put beside the bench folder (<build>/zvt/zvt for <build>/bench/<name>/<program>).
std::string BenchZvtBinary(int argc, char** argv);

// Starts zvt with `args` on `home` in ZvtEnviron's environment (its public-address lookups pointed at
// a closed loopback port), its output discarded; the caller ends it.
base::Result<base::Process> StartZvt(const TempHome& home, const std::vector<std::string>& args);
// As StartZvt, with the zvt binary at `bin` (the benchmarks take it from their arguments).
base::Result<base::Process> StartZvtFrom(const std::string& bin, const TempHome& home,
                                         const std::vector<std::string>& args);
// The pairing token once a started zvt has written it (waiting up to 10 s); empty otherwise.
std::string WaitForToken(const TempHome& home);

// Runs zvt with `args` on `home`. The environment is the test's own without any KG_, ZVT_ or
// ORVANE_ variable, with HOME set to the temporary home, plus `env` ("NAME=value").
ZvtRun RunZvt(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              std::string_view input = {}, std::chrono::seconds timeout = std::chrono::seconds(60));

// The environment RunZvt gives zvt: the test's own without any KG_, ZVT_ or ORVANE_
// variable, HOME set to the temporary home, plus `env` ("NAME=value").
base::Environ ZvtEnviron(const TempHome& home, const std::vector<std::string>& env = {});

}  // namespace zvt::testing
