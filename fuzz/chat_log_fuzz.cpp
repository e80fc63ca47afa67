// A window's chat log (chatlogs/<id>.jsonl, kept for engines without a session file of their
// own) as the server reads it back, then after the first NUL byte an event's kind and after
// the next one its text, appended as the end of a turn appends it. Reading never changes the
// file, every event read has a kind, and after the append a fresh read ends with that event.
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
#include "server/window/record/chatlog.hpp"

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
    char tmpl[] = "/tmp/zvt-chat-log-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  static const std::unique_ptr<Manager> m =
      NewManager(nullptr, "", dir, dir + "/windows.json", base::Context::Background(), {});
  const std::string path = chatLogPath(*m, "w1");
  if (path.empty()) fail("no chat log path beside the store");
  if (!base::make_dirs(base::dir_name(path), 0700)) fail("the fixture could not make its folder");

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string file(cut(rest));
  const std::string kind(cut(rest));
  const std::string text(rest);
  if (!base::write_file_atomic(path, file, 0600)) fail("the fixture could not write");

  const ChatLogRead first = readChatLog(path);
  for (const auto& e : first.events)
    if (e.kind.empty()) fail("an event without a kind");
  if (first.truncated) fail("a small log read as cut");
  if (base::read_file(path).value_or("") != file) fail("reading the chat log changed it");

  if (!base::valid_utf8(kind) || !base::valid_utf8(text) || kind.empty()) return 0;
  protocol::Event ev;
  ev.kind = kind;
  ev.text = text;
  ev.ts = 1700000000000;
  appendChatLog(path, {ev});
  const ChatLogRead after = readChatLog(path);
  if (after.events.empty()) fail("the appended event is missing");
  const auto& last = after.events.back();
  if (last.kind != kind || last.text != text || last.ts != ev.ts) fail("the appended event reads back changed");
  if (after.events.size() != first.events.size() + 1) fail("the append changed what was read before it");
  return 0;
}
