// What the program's readers take from the rest of the program: its version stamp and its
// start time. The fuzz targets link the readers alone.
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
