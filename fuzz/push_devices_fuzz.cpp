// push-devices.json as the push registry reads it at start: reading never changes the file,
// every phone kept has a client id within the limit and a token, listed in ascending client
// id, and once the registry saves, the file reads back as the same phones.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "server/push/notifier.hpp"

using namespace zvt;
using namespace zvt::push;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

Options quiet() {
  Options o;
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
  o.after = [](std::chrono::milliseconds, std::function<void()>) {};
  o.logf = [](const std::string&) {};
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zvt-push-devices-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = DevicesPath(dir + "/windows.json");
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");

  std::vector<Device> list;
  {
    Notifier n(path, quiet());
    list = n.Devices();
    if (base::read_file(path).value_or("") != text) fail("reading push-devices.json changed it");
    for (size_t i = 0; i < list.size(); ++i) {
      const Device& d = list[i];
      if (d.ClientID.empty() || d.ClientID.size() > kMaxClientID) fail("a client id outside the limits");
      if (d.Token.empty()) fail("a phone without a token");
      if (i > 0 && !(list[i - 1].ClientID < d.ClientID)) fail("phones not in ascending client id");
    }
    if (list.empty()) return 0;
    // A registration saves the whole registry; the phone registered again gets the clock's time.
    Device& last = list.back();
    n.Register(last.ClientID, last.Token, last.Sandbox, last.Locale, last.ServerID, last.Done, last.Approval);
    last.At = 1'700'000'000;
    if (n.Devices() != list) fail("registering a phone again changed the others");
  }
  Notifier back(path, quiet());
  if (back.Devices() != list) fail("saved phones did not read back the same");
  return 0;
}
