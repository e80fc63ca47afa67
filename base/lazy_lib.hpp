// A system library opened on first use, for the stand-ins of its functions (lazy_curl,
// lazy_icu): opened by its name as the dynamic linker would, its functions looked up once.
#pragma once

#include <dlfcn.h>

#include <mutex>

namespace zvt::base::lazy {

// Sets `slot` to the library's function `name`; false when it has none.
template <class F>
bool bind(void* h, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(h, name));
  return slot != nullptr;
}

// The table of the library's functions (an `Api` with a `bool ok`), filled once by
// `fill(handle, api)`; `ok` stays false when the library cannot be opened or `fill` fails.
template <class Api, class Fill>
const Api& once(const char* soname, Fill fill) {
  static Api a;
  static std::once_flag flag;
  std::call_once(flag, [&] {
    if (void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) a.ok = fill(h, a);
  });
  return a;
}

}  // namespace zvt::base::lazy
