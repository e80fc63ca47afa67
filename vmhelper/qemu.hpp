// The machine on QEMU: a paused qemu-system-x86_64 in a user and network namespace of its
// own (bubblewrap), whose only way out is slirp4netns without the host's loopback, driven
// over QMP on a socket pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vmhelper/machine.hpp"

namespace zvt::vmhelper {

struct QemuHost {
  std::string qemu;       // qemu-system-x86_64
  std::string ovmf_code;  // OVMF_CODE_4M.fd
  bool kvm = false;
};

// A value inside a QEMU option list: commas doubled, so a path stays one value.
std::string qemu_escape(std::string_view value);
// QEMU's command line for the machine; the QMP socket and the console pipe are descriptors
// the child inherits.
std::vector<std::string> qemu_argv(const MachineSpec& spec, const QemuHost& host, int qmp_fd, int console_fd);
// KVM only where it can work: /dev/kvm opens read-write and the processor has vmx or svm.
bool kvm_usable(const std::string& dev = "/dev/kvm", const std::string& cpuinfo = "/proc/cpuinfo");

class QemuBackend : public Backend {
 public:
  Limits limits() override;
  base::Status check_host() override;
  base::Status create_efi_vars(const std::string& path) override;
  base::Result<std::unique_ptr<Machine>> create(const MachineSpec& spec, boost::asio::io_context& io) override;

 private:
  QemuHost host_;
  std::string bwrap_, slirp_;
};

}  // namespace zvt::vmhelper
