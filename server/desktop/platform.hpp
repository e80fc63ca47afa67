// This platform's capturer: the front over the desktop module's plain functions, and the
// module's loading.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/desktop/components.hpp"
#include "server/desktop/native.hpp"

namespace zvt::desktop {

// The capturer over the module's functions; one per process (the module's state is).
std::shared_ptr<Capturer> NewNativeCapturer(const NativeEntry* e);

// The desktop module beside the running program, else in the package's module folder, with
// the WebRTC module's checks (only a file its owner alone can write, loaded from the open
// descriptor, built with this ABI; a refused file is never passed over for the next folder).
base::Result<const NativeEntry*> LoadNative();
// The same from another folder (the tests').
base::Result<const NativeEntry*> LoadNativeIn(const std::string& dir);
// A further entry point of the module loaded last; null when none is loaded or it has none.
void* NativeSymbol(const char* name);
// The input entry of the module last loaded; null when it has none.
const struct NativeInput* LoadedNativeInput();

}  // namespace zvt::desktop
