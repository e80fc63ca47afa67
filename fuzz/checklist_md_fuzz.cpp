// A window's checklist markdown as the client's edits read it, and the edit the input asks
// for (first byte: the operation and whether the file exists; second: the item index; then
// the file, and after NUL bytes the text the client saw and the new text). A refused edit
// leaves the file as it was, one that succeeds leaves a file that ends in a line break, and
// ticking an item twice more gives back the file of the first tick.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/window/checklist/checklist.hpp"
#include "server/window/core/window.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string field(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string out(rest.substr(0, nul));
  rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-checklist-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::string d(tmpl);
    if (::mkdir((d + "/.quorrel").c_str(), 0700) != 0) std::abort();
    return d;
  }();
  static const std::unique_ptr<Manager> m = [] {
    auto mm = NewManager(nullptr, "", dir, "", base::Context::Background(), {});
    base::MutexLock l(mm->mu);
    mm->windows["w1"] = std::make_shared<Window>("w1", dir, "");
    return mm;
  }();
  if (size < 2) return 0;
  static const char* const kOps[] = {"add", "edit", "delete", "toggle", "rename"};
  const std::string op = kOps[(data[0] & 7) % 5];
  const bool exists = (data[0] & 8) == 0;
  const int64_t index = int64_t(data[1] % 8) - 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string content = field(rest), want = field(rest), text = field(rest);

  const std::string path = dir + "/.quorrel/checklist-w1.md";
  ::unlink(path.c_str());
  if (exists && !base::write_file_atomic(path, content, 0600)) fail("the fixture could not write");
  auto read = [&] { return base::read_file(path).value_or(std::string("\x01missing")); };

  const auto err = EditChecklist(*m, "w1", op, index, want, text);
  if (!exists && op != "add" && !err) fail("an edit succeeded without a file");
  if (err) {
    if (err->key.empty()) fail("an error without a message");
    if (read() != (exists ? content : std::string("\x01missing"))) fail("a refused edit changed the file");
    return 0;
  }
  const std::string after = read();
  if (after.empty() || after.back() != '\n') fail("a written checklist does not end in a line break");
  if (op == "toggle") {
    if (EditChecklist(*m, "w1", "toggle", index, want, "")) fail("a second tick was refused");
    if (EditChecklist(*m, "w1", "toggle", index, want, "")) fail("a third tick was refused");
    if (read() != after) fail("ticking twice more did not give the file back");
  }
  return 0;
}
