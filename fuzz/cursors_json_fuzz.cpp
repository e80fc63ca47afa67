// cursors.json as the window manager reads it: reading never changes the file, every cursor
// kept has a client id within the limit, a window id and a positive value, a file whose
// clients are not all objects gives no cursors, and what is saved for open windows reads
// back as the same table.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/push/notifier.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/window/core/manager.hpp"
#include "server/window/core/window.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

using Table = std::map<std::string, std::map<std::string, int64_t>>;

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

Table table(Manager& m) {
  base::MutexLock l(m.mu);
  return m.cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/zvt-cursors-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  static const std::unique_ptr<Manager> m =
      NewManager(nullptr, "", dir, dir + "/windows.json", base::Context::Background(), {});
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = cursorsPath(*m);
  if (path.empty()) fail("no cursors path beside the store");
  if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");

  {
    base::MutexLock l(m->mu);
    m->cursor.clear();
  }
  restoreCursors(*m);
  const Table got = table(*m);
  if (base::read_file(path).value_or("") != text) fail("reading cursors.json changed it");
  for (const auto& [client, wins] : got) {
    if (client.empty() || client.size() > push::kMaxClientID) fail("a client id outside the limits");
    for (const auto& [win, n] : wins) {
      if (win.empty()) fail("a cursor without a window id");
      if (n <= 0) fail("a cursor of 0 or less");
    }
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    if (!got.empty()) fail("a file that is not a JSON object gave cursors");
  } else {
    for (const auto& c : v.get_object())
      if (!c.value().is_object() && !got.empty()) fail("a damaged file gave cursors");
  }

  // Saved with every window open, the table reads back whole.
  {
    base::MutexLock l(m->mu);
    for (const auto& [client, wins] : got)
      for (const auto& [win, n] : wins)
        if (!m->windows.count(win)) m->windows[win] = std::make_shared<Window>(win, dir, "");
    m->cursorDirty = true;
  }
  FlushCursors(*m);
  {
    base::MutexLock l(m->mu);
    m->cursor.clear();
  }
  restoreCursors(*m);
  if (table(*m) != got) fail("saved cursors did not read back as the same table");
  {
    base::MutexLock l(m->mu);
    m->windows.clear();
  }
  return 0;
}
