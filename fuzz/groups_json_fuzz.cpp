// groups.json as the server reads it at start: a file that does not decode is moved aside
// unchanged and never overwritten unread; one that does gives a groups frame that encodes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/group/group.hpp"
#include "server/protocol/frames.hpp"

using namespace zvt;

namespace {

const std::string& workDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-fuzz-groups-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

// Removes every file of the folder; the text of those set aside, if any.
std::string sweep(const std::string& dir, int& aside) {
  std::string kept;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (name.starts_with("groups.json.")) {
      aside++;
      kept = base::read_file(path).value_or("<unreadable>");
    }
    ::unlink(path.c_str());
  }
  ::closedir(d);
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the store's log lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = workDir();
  const std::string path = dir + "/groups.json";
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!base::write_file_atomic(path, text, 0600)) std::abort();
  {
    auto m = group::Manager::New(path, nullptr);
    (void)protocol::encode_frame(m->Frame("r"));
  }
  bool stillThere = base::read_file(path).has_value();
  int aside = 0;
  std::string kept = sweep(dir, aside);
  if (stillThere && aside == 0) {
    // Read as groups: the file itself is left as it was.
    return 0;
  }
  if (stillThere || aside != 1 || kept != text) {
    fprintf(stderr, "a damaged groups.json was not kept aside unchanged (left: %d, aside: %d)\n", stillThere, aside);
    std::abort();
  }
  return 0;
}
