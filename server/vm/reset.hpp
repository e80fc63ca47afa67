// The pieces of a reset that touch files: whether the imported image is still the file the
// machine was made from, the swap of the new seed and disk into the machine folder, and the
// user problems of a failed reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "server/vm/image.hpp"
#include "server/vm/vm.hpp"

namespace zvt::vm {

// The imported image file as creation recorded it.
struct importOrigin {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
};

std::optional<Problem> originChanged(const importOrigin& origin);
// originChanged, then the import probe, in a task of its own given up after the probe limit.
probeResult probeOriginWithin(const std::optional<importOrigin>& origin);

// Puts work/seed.iso, work/seed and newDisk in place in the machine folder; the old seed image
// comes back when the disk cannot be moved.
base::Status swapInResetDisk(const std::string& machine, const std::string& work, const std::string& newDisk);

// Removes a file or a folder with its contents; a link is removed itself, never followed.
void removeNoFollow(const std::string& path);

Problem resetDiskProblem(const base::Error& err);
Problem resetFetchProblem(const base::Error& err);
Problem resetImportProblem(const base::Error& err);

}  // namespace zvt::vm
