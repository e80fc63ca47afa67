// daemon.json, the options of the last server start: read at start and merged under the
// flags, its saved arguments parsed again as flags when the server is started anew.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "zvt/config.hpp"

using namespace zvt;

namespace {

bool same(const cli::savedDaemon& a, const cli::savedDaemon& b) {
  return a.args == b.args && a.addr == b.addr && a.path == b.path && a.mode == b.mode && a.relayUrl == b.relayUrl &&
         a.relayAdvertise == b.relayAdvertise && a.pinCode == b.pinCode && a.pinSecret == b.pinSecret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-daemon-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto saved = cli::decodeSavedDaemon(text);
  if (saved) {
    // What is written back reads as the same options.
    auto again = cli::decodeSavedDaemon(cli::encodeSavedDaemon(*saved));
    if (!again || !same(*saved, *again)) std::abort();
    std::string err;
    (void)cli::ParseConfig(saved->args, &err);
    auto merged = cli::mergeSpawnArgs(saved, {"-addr", ":0"});
    if (merged.size() < 2 || merged[merged.size() - 2] != "-addr" || merged.back() != ":0") std::abort();
  }

  // Read from the state folder as the server does at start.
  cli::Config c;
  c.StatePath = dir + "/windows.json";
  if (!base::write_file_atomic(cli::daemonCfgPath(c), text, 0600)) std::abort();
  cli::applySavedDaemonConfig(c);
  if (saved && !saved->addr.empty() && c.Addr != saved->addr) std::abort();
  (void)cli::describeReuse(c, {});
  return 0;
}
