// What the program's readers take from the rest of the program: its version stamp, its
// start time and the update request flag. The fuzz targets link the readers alone.
#include <atomic>
#include <cstdint>

#include "zvt/main.hpp"
#include "zvt/version_stamp.hpp"

namespace zvt::cli {

const char* const kBuildLabel = "fuzz";
const char* const kBuildRevision = "";
const char* const kBuildModified = "";
const char* const kBuildTime = "";

int64_t ProcessStartUnixMillis() { return 0; }

}  // namespace zvt::cli

namespace zvt::window {

std::atomic<bool>& updateRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

}  // namespace zvt::window
