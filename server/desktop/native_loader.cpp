// The desktop module's loading: beside the program, else in the package's folder, through the
// WebRTC module's checks; the module last loaded answers for its further entry points.
#include <dlfcn.h>
#include <unistd.h>

#include "server/desktop/injector.hpp"
#include "server/desktop/platform.hpp"
#include "server/rtc/module.hpp"

namespace zvt::desktop {

namespace {

base::Result<const NativeEntry*> checked(void* sym) {
  using EntryFn = const NativeEntry* (*)();
  const NativeEntry* e = reinterpret_cast<EntryFn>(sym)();
  if (!rtc::EntryMatches(e, kNativeAbi))
    return base::Failf("the desktop module was built from other sources than this program");
  return e;
}

// The module last loaded, for its further entry points.
void* g_module = nullptr;
// The input entry of the module last loaded.
void*& inputSym() {
  static void* sym = nullptr;
  return sym;
}

base::Result<const NativeEntry*> loadFrom(int fd) {
  auto opened = rtc::OpenLibrary(fd);
  if (!opened) {
    ::close(fd);
    return base::Fail(opened.error());
  }
  void* h = *opened;
  void* sym = ::dlsym(h, kNativeEntry);
  if (sym == nullptr) return base::Failf("no {} in the desktop module", kNativeEntry);
  g_module = h;
  inputSym() = ::dlsym(h, kNativeInputEntry);
  return checked(sym);
}

}  // namespace

base::Result<const NativeEntry*> LoadNativeIn(const std::string& dir, const char* file) {
  auto fd = rtc::OpenModuleIn(dir, file);
  if (!fd) return base::Fail(fd.error());
  return loadFrom(*fd);
}

void* NativeSymbol(const char* name) { return g_module == nullptr ? nullptr : ::dlsym(g_module, name); }

const NativeInput* LoadedNativeInput() { return NativeInputOf(inputSym()); }

base::Result<const NativeEntry*> LoadNative(const char* file) {
  // As the WebRTC module: beside the program, else where the package puts it.
  auto fd = rtc::OpenProgramModule(file);
  if (!fd) return base::Fail(fd.error());
  return loadFrom(*fd);
}

}  // namespace zvt::desktop
