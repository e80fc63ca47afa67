// Where the installation keeps what the virtual-machine manager needs, and the flags the
// guest's own zvt runs with.
#pragma once

#include <string>
#include <vector>

#include "zvt/config.hpp"

namespace zvt::cli {

struct VMBundle {
  std::string helper;
  std::string guestServer;
  std::string guestManifest;
  std::vector<std::string> downloadBases;
};

// `own_exe` is the running executable (empty when unknown).
VMBundle vmBundlePaths(const std::string& own_exe);
std::vector<std::string> vmGuestArgs(const Config& c);

}  // namespace zvt::cli
