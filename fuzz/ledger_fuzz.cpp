// A window's message ledger (transcripts/<id>.jsonl) as the server reads it back, and the
// wrap scan over the same file. The input is the file, then after the first NUL byte a text
// the user sends, then after the next one the prompt actually handed to the engine.
// Reading never changes the file, the events kept are the newest of those a full read finds,
// and once a message is appended a fresh read ends with it, after every sequence number read.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/record/msglog.hpp"
#include "server/window/record/wrapscan.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string_view cut(std::string_view& rest) {
  const size_t at = rest.find('\0');
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-ledger-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  static const std::unique_ptr<Manager> m =
      NewManager(nullptr, "", dir, dir + "/windows.json", base::Context::Background(), {});
  const std::string windowId = "w1";
  const std::string path = msgLogPath(m->storePath, windowId);
  if (path.empty()) fail("no ledger path beside the store");
  if (!base::make_dirs(base::dir_name(path), 0700)) fail("the fixture could not make its folder");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string file(cut(rest));
  const std::string display(cut(rest));
  const std::string prompt(rest);
  if (!base::write_file_atomic(path, file, 0600)) fail("the fixture could not write");

  forgetMsgLog(*m, windowId);
  int64_t readMax = 0;
  {
    auto s = loadMsgLog(*m, windowId);
    base::MutexLock l(s->mu);
    if (s->events.size() > s->keep) fail("more events kept than the ledger keeps");
    const auto all = s->readAllEvents();
    if (all.size() != static_cast<size_t>(s->dropped) + s->events.size())
      fail("a full read and the kept events disagree on the count");
    for (size_t i = 0; i < s->events.size(); ++i) {
      const auto& a = all[static_cast<size_t>(s->dropped) + i];
      const auto& k = s->events[i];
      if (a.uid != k.uid || a.text != k.text || a.logSeq != k.logSeq) fail("the kept events are not the newest read");
    }
    for (const auto& e : all) {
      if (e.uid.empty()) fail("an event without a uid");
      readMax = std::max(readMax, e.logSeq);
    }
  }
  if (base::read_file(path).value_or("") != file) fail("reading the ledger changed it");

  for (const auto& [prefix, suffix] : wrapsFromLedgerFile(path))
    if (prefix.empty() && suffix.empty()) fail("an empty wrap");

  const std::string uid = appendCommandNow(*m, windowId, display, prompt);
  if (base::trim_space(display).empty() && !uid.empty()) fail("a blank message was written");
  if (!uid.empty()) {
    forgetMsgLog(*m, windowId);
    auto s = loadMsgLog(*m, windowId);
    base::MutexLock l(s->mu);
    if (s->events.empty() || s->events.back().uid != uid) fail("the appended message is not the ledger's last");
    // The file holds UTF-8: what was not comes back with replacement characters.
    const std::string stored = base::to_valid_utf8(display);
    if (s->events.back().text != stored) fail("the appended message reads back changed");
    if (s->events.back().logSeq <= readMax) fail("the appended message's number is not after those read");
    if (!s->anyCommand || s->lastCommand != stored) fail("the appended message is not the last command");
  }
  forgetMsgLog(*m, windowId);
  ::unlink(path.c_str());
  return 0;
}
