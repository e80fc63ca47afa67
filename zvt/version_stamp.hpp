// Written at build time from the release label and the git stamp (see version_stamp.cmake).
#pragma once

namespace zvt::cli {
extern const char* const kBuildLabel;
extern const char* const kBuildRevision;
extern const char* const kBuildModified;
extern const char* const kBuildTime;
}  // namespace zvt::cli
