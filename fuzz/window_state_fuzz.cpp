// The window manager's state files as they are read at start; the first byte picks the file
// (0 windows.json, 1 config.json, 2 engines.json, 3 shares.json). A file that decodes is
// written back and reads as the same records; windows.json and config.json that do not
// decode are set aside unchanged, and engines.json and shares.json are left as they were,
// never overwritten unread.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "server/window/accounts/runtime/accounts.hpp"
#include "server/window/core/config.hpp"
#include "server/window/core/store.hpp"
#include "server/window/shares/share.hpp"

using namespace zvt;
using namespace zvt::window;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

// The files set aside as "<name>.corrupt-<unix>", removed as they are read.
std::vector<std::string> takeAside(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) fail("cannot list the state folder");
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with(name + ".corrupt-")) {
      auto text = base::read_file(dir + "/" + n);
      if (!text) fail("a file set aside cannot be read");
      out.push_back(*text);
      ::unlink((dir + "/" + n).c_str());
    }
  }
  ::closedir(d);
  return out;
}

void checkAside(const std::string& dir, const std::string& name, bool decoded, const std::string& text) {
  auto aside = takeAside(dir, name);
  if (decoded && !aside.empty()) fail("a file that decodes was set aside");
  if (!decoded && (aside.size() != 1 || aside[0] != text)) fail("a file that does not decode was not set aside unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    base::set_log_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));  // the loaders' log lines
    char tmpl[] = "/tmp/zvt-window-state-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string store = dir + "/windows.json";

  if (which == 0) {
    if (!base::write_file_atomic(store, text, 0600)) fail("the fixture could not write");
    resetPersistLoadFailedForTest();
    auto decoded = decodePersistedWindows(text);
    auto loaded = loadPersistedWindows(store);
    if (decoded && loaded != *decoded) fail("windows.json loaded otherwise than it decodes");
    checkAside(dir, "windows.json", decoded.has_value(), text);
    if (decoded) {
      auto again = decodePersistedWindows(encodePersistedWindows(*decoded));
      if (!again || *again != *decoded) fail("windows.json did not read back as written");
    } else {
      // Once a load has failed, an empty list is never written over what was there.
      (void)savePersistedWindows(store, {});
      if (base::read_file(store)) fail("an empty list was written after a failed load");
    }
  } else if (which == 1) {
    const std::string path = dir + "/config.json";
    if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");
    LoadedConfig c = loadConfig(path);
    checkAside(dir, "config.json", c.how != ConfigLoad::kFailed, text);
    if (c.loaded()) {
      const std::string again = encodeConfig(c.cfg);
      if (!base::write_file_atomic(path, again, 0600)) fail("the fixture could not write");
      LoadedConfig back = loadConfig(path);
      if (!back.loaded() || !(back.cfg == c.cfg)) fail("config.json did not read back as written");
    }
    ::unlink(path.c_str());
  } else if (which == 3) {
    const std::string path = sharesPath(store);
    if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");
    bool guard = false;
    auto list = loadPersistedShares(path, guard, [](const std::string&) {});
    if (guard && !list.empty()) fail("a damaged shares.json gave shares");
    auto now = base::read_file(path);
    if (!now || *now != text) fail("reading shares.json changed it");
    // With the guard raised an empty list never replaces the file.
    savePersistedShares(path, {}, guard);
    if (guard && base::read_file(path).value_or("") != text) fail("a damaged shares.json was overwritten");
    if (!guard) {
      savePersistedShares(path, list, false);
      bool again = false;
      if (loadPersistedShares(path, again, [](const std::string&) {}) != list || again)
        fail("shares.json did not read back as written");
    }
    ::unlink(path.c_str());
  } else {
    const std::string path = enginesPath(store);
    if (!base::write_file_atomic(path, text, 0600)) fail("the fixture could not write");
    auto list = LoadEngineInstances(store);
    const bool corrupt = engineStoreCorrupt(store);
    if (corrupt && !list.empty()) fail("a corrupt engines.json gave accounts");
    auto now = base::read_file(path);
    if (!now || *now != text) fail("reading engines.json changed it");
    if (!corrupt) {
      if (!SaveEngineInstances(store, list)) fail("engines.json could not be saved");
      if (LoadEngineInstances(store) != list || engineStoreCorrupt(store)) fail("engines.json did not read back as written");
    }
    for (const auto& a : list) (void)ExpandHome(a.AccountDir);
    ::unlink(path.c_str());
  }
  return 0;
}
