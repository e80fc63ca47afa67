// A pretend machine for tests of the helper's life cycle. It reads "fake-guest.json"
// beside run.json: {"start": "ok"|"fail", "startError", "stop": "honour"|"ignore"|"refuse",
// "stopMs", "powerOffMs", "dieMs", "error", "console": [text...], "consoleChunks": [bytes...],
// "services": {guest port: loopback port}, "listens": [{"port", "hostPort"}], "garbage",
// "agentMs", "agent": false}. A file "fake-clock" there holds seconds the host clock is
// moved by (a pretend sleep).
#pragma once

#include "vmhelper/machine.hpp"

namespace zvt::vmhelper {

class FakeBackend : public Backend {
 public:
  Limits limits() override;
  base::Status create_efi_vars(const std::string& path) override;
  base::Result<std::unique_ptr<Machine>> create(const MachineSpec& spec, boost::asio::io_context& io) override;
  double clock_skew() override;

 private:
  std::string skew_file_;
};

}  // namespace zvt::vmhelper
