#include "zvt/daemon.hpp"

namespace zvt::cli {

base::Status RunDaemon(Config&, const std::vector<std::string>&) {
  return base::Failf("server mode is not available yet in this build");
}

}  // namespace zvt::cli
