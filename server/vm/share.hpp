// The one host folder the guest may mount: the rules that keep whole volumes, system folders,
// the home folder itself and the server's own data out of the guest, and data.env, which
// tells the guest whether to mount it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "server/protocol/records.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

inline constexpr std::string_view kDataTag = "orvane-data";
inline constexpr std::string_view kDataMount = "/home/orvane/shared";

// The result of checking a folder.
struct shareCheck {
  std::string Path;  // as named, "~" expanded, lexically cleaned
  std::string Real;  // every link resolved; set only when the folder may be shared
  bool Gone = false;
  std::optional<Problem> P;
};

// The folders whose contents are never shared (lower case; "/run/media/…" volumes are not
// part of "/run").
const std::vector<std::string>& shareRules();
// Folders that may only be shared one folder further down.
const std::vector<std::string>& wholeFolders();

// The path is the folder or lies inside it, compared in lower case.
bool within(std::string_view path, std::string_view folder);
// Every link resolved; the lexically cleaned path when that fails; empty for empty.
std::string realPath(const std::string& path);

std::optional<Problem> shareRefusal(const std::string& real, const std::string& home, const std::string& machine,
                                    const std::vector<std::string>& system);

// The check itself; replaceable (tests).
using ShareChecker =
    std::function<shareCheck(const std::string& path, const std::string& machine, const std::vector<std::string>&)>;
extern ShareChecker checkShareDir;
shareCheck checkShareDirNow(const std::string& path, const std::string& machine,
                            const std::vector<std::string>& system);

// checkShareDir in a task of its own, given up after the check limit (8 s unless tests
// shorten it).
shareCheck checkShareWithin(const std::string& path, const std::string& machine);
std::chrono::milliseconds& shareCheckLimit();

// What a start shares: the setting with its resolved folder, or nothing with a note for the user
// when the folder is gone or may no longer be shared.
struct bootShare {
  std::optional<protocol::VMShare> Share;
  std::string Real;
  std::optional<Problem> Note;
};
bootShare checkBootShare(const std::optional<protocol::VMShare>& share, const std::string& machine);

std::string dataEnv(const std::optional<protocol::VMShare>& share);
base::Status writeDataEnv(const std::string& shareFolder, const std::optional<protocol::VMShare>& share);

}  // namespace zvt::vm
