// What a start, a stop and the guest's first answer ask of the region part. Without it a machine
// boots with no region and no egress server.
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

base::Status Manager::regionBeforeBoot() {
  // No region: the guest keeps its own locale and time zone and its traffic goes direct.
  const std::string text =
      "# Orvane region settings (written by the host; edits here get overwritten)\n"
      "ORVANE_LANG=\nORVANE_LANGUAGE=\nORVANE_TZ=\nORVANE_EGRESS=0\nORVANE_EGRESS_PORT=" +
      std::to_string(kForwarderPort) + "\n";
  return writeFileAtomic(file("share") + "/region.env", text, 0644);
}

base::Status Manager::syncEgress() { return base::Ok(); }

void Manager::regionAnswered() {}

void Manager::cancelRegionOpLocked() {}

bool Manager::regionIntoNewMetaLocked(Meta&) { return false; }

void Manager::withRegionChannels(HelperConfig& c) const {
  c.forwards.push_back({0, kControlPort});
  c.egressPort = kEgressPort;
  c.egressPortFile = file("egress.port");
  c.egressKeyFile = file("egress.key");
}

}  // namespace zvt::vm
