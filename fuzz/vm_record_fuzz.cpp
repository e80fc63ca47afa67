// The VM manager's files of the machine folder (first byte: 0 vm.json, 1 the helper's
// status.json, 2 helper.log). A record that decodes encodes back to the same record; a status
// read has a state; the log's last line is at most 8192 bytes of one trimmed, non-empty line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/vm/manager.hpp"

using namespace zvt;
namespace fs = std::filesystem;

namespace {

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::string tmpl = (fs::temp_directory_path() / "vm-record-fuzz-XXXXXX").string();
  dir = ::mkdtemp(tmpl.data());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto m = vm::decodeMeta(body);
      if (!m) return 0;
      if (m->spec.cpus <= 0 || m->spec.memoryMb <= 0 || m->spec.diskGb <= 0) std::abort();
      const std::string text = vm::encodeMeta(*m);
      if (text.empty() || text.back() == '\n') std::abort();
      auto again = vm::decodeMeta(text);
      if (!again || !(*again == *m)) std::abort();
      break;
    }
    case 1: {
      const std::string p = dir + "/status.json";
      if (!base::write_file_atomic(p, body, 0600)) return 0;
      if (auto s = vm::readStatus(p); s && s->state.empty()) std::abort();
      break;
    }
    default: {
      const std::string p = dir + "/helper.log";
      if (!base::write_file_atomic(p, body, 0600)) return 0;
      const std::string line = vm::lastLogLine(p);
      if (line.size() > 8192 || line.find('\n') != std::string::npos) std::abort();
      if (!line.empty() && base::trim_space(line) != line) std::abort();
      break;
    }
  }
  return 0;
}
