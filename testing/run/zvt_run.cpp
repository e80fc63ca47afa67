#include "testing/run/zvt_run.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "base/process.hpp"

namespace zvt::testing {

TempHome::TempHome() {
  char tmpl[] = "/tmp/zvt-home-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "";
}

TempHome::~TempHome() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ZvtBinary() {
  const char* b = std::getenv("ZVT_BIN");
  return b ? b : "zvt";
}

std::string BenchZvtBinary(int argc, char** argv) {
  if (argc > 1 && *argv[1] != '\0') return argv[1];
  if (const char* env = std::getenv("ZVT_BIN")) return env;
  return (std::filesystem::path(argv[0]).parent_path().parent_path().parent_path() / "zvt/zvt").string();
}

base::Environ ZvtEnviron(const TempHome& home, const std::vector<std::string>& env) {
  base::Environ e;
  const base::Environ parent = base::Environ::current();
  for (const auto& [k, v] : parent.entries()) {
    if (k.rfind("KG_", 0) == 0 || k.rfind("ZVT_", 0) == 0 || k.rfind("ORVANE_", 0) == 0) continue;
    e.set(k, v);
  }
  e.set("HOME", home.path());
  for (const auto& kv : env) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos) e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

base::Result<base::Process> StartZvt(const TempHome& home, const std::vector<std::string>& args) {
  return StartZvtFrom(ZvtBinary(), home, args);
}

std::string WaitForToken(const TempHome& home) {
  const std::string token = home.state_dir() + "/token";
  for (int i = 0; i < 200 && !std::filesystem::exists(token); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return base::read_file(token).value_or("");
}

base::Result<base::Process> StartZvtFrom(const std::string& bin, const TempHome& home,
                                         const std::vector<std::string>& args) {
  base::ProcessSpec invocation;
  invocation.argv = {bin};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = ZvtEnviron(home, {"ZVT_PUBLIC_IP_URLS=http://127.0.0.1:1"});
  invocation.out = base::Stdio::Null;
  invocation.err = base::Stdio::Null;
  return base::Process::start(invocation);
}

ZvtRun RunZvt(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::string_view input, std::chrono::seconds timeout) {
  base::Environ e = ZvtEnviron(home, env);
  base::ProcessSpec invocation;
  invocation.argv = {ZvtBinary()};
  invocation.argv.insert(invocation.argv.end(), args.begin(), args.end());
  invocation.env = std::move(e);
  invocation.dir = home.path();
  auto [ctx, cancel] = base::Context::Background().with_timeout(timeout);
  auto r = base::run_process(ctx, invocation, input);
  ZvtRun out;
  if (!r) {
    out.err = r.error().message();
    return out;
  }
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  out.code = r->status.code;
  return out;
}

}  // namespace zvt::testing
