// The seam between the program and its WebRTC module (libzvt_webrtc.so), the one part that
// links GStreamer and libnice: the program loads it on its first peer, so a server that
// never speaks WebRTC never maps that stack.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/rtc/peer.hpp"

namespace zvt::rtc {

// Raised whenever ModuleEntry or a type it passes changes shape.
inline constexpr int kModuleAbi = 3;
inline constexpr char kModuleFile[] = "libzvt_webrtc.so";
inline constexpr char kModuleEntry[] = "zvt_webrtc_module";
// Where the Debian package installs the modules (the program itself goes in /usr/bin).
inline constexpr char kSystemModuleDir[] = "/usr/lib/zvt";

struct ModuleEntry {
  int abi;
  size_t size;  // sizeof(ModuleEntry) as the module was built
  base::Result<std::shared_ptr<SignalPeer>> (*newPeer)(const std::string& id,
                                                       const std::vector<protocol::ICEServer>& ice,
                                                       SignalSender sendSig, Resolvers res);
};

// Opens the module file beside the running program (else the one in kSystemModuleDir) and keeps it open, so a later
// replacement of that file (an update) never changes what this process loads. Called at
// start-up; NewPeer calls it too. Loading waits for the first peer.
void OpenModule();
// Why WebRTC is off in this process, once that has been said (at start or on the first
// offer); empty while the module is usable or not yet looked for.
std::string WebRTCOffReason();

// The module file in `dir`, opened, when it is a regular file owned by root or this user
// that nobody else may write.
base::Result<int> OpenModuleIn(const std::string& dir, const char* file = kModuleFile);
// The module from the first of `dirs` that holds a file of its name, with the checks above.
base::Result<int> OpenModuleFrom(const std::vector<std::string>& dirs, const char* file = kModuleFile);
// The module beside the running program, else the one in kSystemModuleDir, with the checks
// above.
base::Result<int> OpenProgramModule(const char* file = kModuleFile);
// Whether the entry a module handed out was built from this program's sources: the ABI
// number and the size of the entry as this program knows them.
template <class Entry>
bool EntryMatches(const Entry* e, int abi) {
  return e != nullptr && e->abi == abi && e->size == sizeof(Entry);
}
// Loads the module from an open file and checks it was built with this program's ABI.
base::Result<const ModuleEntry*> LoadModule(int fd);
// The one way this program maps a module of its own (this one, the desktop's): from an open
// file, named by its descriptor. The descriptor is kept open for the process's life, since
// the dynamic loader knows a library by the name it was opened under: a number closed and
// handed out again would name the module mapped first, whatever file it now is.
base::Result<void*> OpenLibrary(int fd);

}  // namespace zvt::rtc

extern "C" const zvt::rtc::ModuleEntry* zvt_webrtc_module();
