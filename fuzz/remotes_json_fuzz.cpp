// remotes.json as the server reads it at start: the records it keeps pass the rules, write
// back without any secret field, and read again as the same records.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/log.hpp"
#include "server/remotes/rules.hpp"
#include "server/remotes/store.hpp"

using namespace zvt;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto records = remotes::decodeRemotes(text);
  if (!records) return 0;
  std::set<std::string> ids;
  for (const auto& r : *records) {
    if (!ids.insert(r.id).second || !remotes::validID(r.id) || !remotes::validHost(r.host) || (r.kind != "ssh" && r.kind != "ftp")) {
      fprintf(stderr, "a record that breaks the rules was kept: %s\n", r.id.c_str());
      std::abort();
    }
  }
  const std::string written = remotes::encodeRemotes(*records);
  for (const char* k : {"\"password\":", "\"privateKey\":", "\"passphrase\":", "\"hasSecret\":"}) {
    if (written.find(k) != std::string::npos) {
      fprintf(stderr, "remotes.json would hold %s\n", k);
      std::abort();
    }
  }
  auto again = remotes::decodeRemotes(written);
  if (!again || again->size() != records->size()) std::abort();
  for (size_t i = 0; i < records->size(); ++i) {
    auto want = (*records)[i];
    want.password.clear();
    want.privateKey.clear();
    want.passphrase.clear();
    if (!((*again)[i] == want)) {
      fprintf(stderr, "record %zu does not read back as written\n", i);
      std::abort();
    }
  }
  return 0;
}
