// Read cursors saved in cursors.json, so a client that reconnects after a restart gets only
// what it has not seen.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <boost/system/error_code.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "server/window/core/cursorstore.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

namespace json = boost::json;

std::string cursorsPath(const Manager& m) {
  if (m.storePath.empty()) return {};
  return base::path_join(base::dir_name(m.storePath), "cursors.json");
}

void restoreCursors(Manager& m) {
  const std::string path = cursorsPath(m);
  if (path.empty()) return;
  auto text = base::read_placed(path, base::kStateFileMax);
  if (!text) return;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return;
  std::map<std::string, std::map<std::string, int64_t>> table;
  for (const auto& client : v.get_object()) {
    if (!client.value().is_object()) return;  // a damaged file gives an empty table
    const std::string id(client.key());
    for (const auto& win : client.value().get_object()) {
      int64_t n = 0;
      if (win.value().is_int64()) n = win.value().get_int64();
      else if (win.value().is_uint64()) n = INT64_MAX;
      else if (!win.value().is_null()) return;
      if (id.empty() || id.size() > push::kMaxClientID || win.key().empty() || n <= 0) continue;
      table[id][std::string(win.key())] = n;
    }
  }
  base::MutexLock l(m.mu);
  m.cursor = std::move(table);
}

void FlushCursors(Manager& m) {
  const std::string path = cursorsPath(m);
  if (path.empty()) return;
  std::map<std::string, std::map<std::string, int64_t>> copy;
  {
    base::MutexLock l(m.mu);
    if (!m.cursorDirty) return;
    m.cursorDirty = false;
    for (const auto& [client, wins] : m.cursor)
      for (const auto& [win, n] : wins)
        if (n > 0 && m.windows.count(win)) copy[client][win] = n;
  }
  std::string out;
  {
    base::JsonWriter w(out);
    w.begin_object();
    for (const auto& [client, wins] : copy) {
      w.key(client);
      w.begin_object();
      for (const auto& [win, n] : wins) w.field(win, n);
      w.end_object();
    }
    w.end_object();
  }
  if (!base::write_file_atomic(path, out, 0600)) {
    base::MutexLock l(m.mu);
    m.cursorDirty = true;  // the next tick tries again
  }
}

void StartCursorSaver(Manager& m) {
  if (cursorsPath(m).empty()) return;
  m.startTask([&m](const base::Context& ctx) {
    while (ctx.sleep_for(m.options().cursorSaveEvery)) FlushCursors(m);
    FlushCursors(m);
  });
}

}  // namespace zvt::window
