#include "zvt/version.hpp"

#include "zvt/version_stamp.hpp"

namespace zvt::cli {

std::string ReleaseLabel() { return kBuildLabel; }

std::string VersionFrom(const std::string& label, const std::string& revision, const std::string& modified,
                        const std::string& time) {
  if (!label.empty()) return label;
  if (revision.empty()) return "dev";
  std::string v;
  if (revision.size() > 6) v = revision.substr(0, 7);
  if (modified == "true") v += "+";
  if (time.size() > 9) v += " " + time.substr(0, 10);
  return v;
}

std::string Version() { return VersionFrom(kBuildLabel, kBuildRevision, kBuildModified, kBuildTime); }

}  // namespace zvt::cli
