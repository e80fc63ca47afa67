// The X11 injector and clipboard: fronts over the desktop module's input functions.
#pragma once

#include <memory>

#include "server/desktop/components.hpp"
#include "server/desktop/native.hpp"
#include "server/desktop/native_input.hpp"

namespace zvt::desktop {

// The module's input entry, or null when it has none or was built from other sources.
const NativeInput* NativeInputOf(void* sym);

// Pointer, keys and text through XTest; the monitors and the pointer position come from the
// capture's entry. The target starts as the primary monitor.
std::shared_ptr<Injector> NewNativeInjector(const NativeEntry* cap, const NativeInput* in);
std::shared_ptr<Clipboard> NewNativeClipboard(const NativeInput* in);

}  // namespace zvt::desktop
