// What the helper's life cycle needs of a virtual machine, whatever runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/safe_path.hpp"

namespace boost::asio {
class io_context;
}

namespace zvt::vmhelper {

struct Share {
  std::string tag;
  std::string path;
  bool read_only = true;
};

// The checked configuration a backend turns into a machine.
struct MachineSpec {
  int64_t cpus = 1;
  uint64_t memory_bytes = 0;
  std::string uuid;
  std::string efi_vars;
  std::string disk;
  std::optional<std::string> seed;
  std::optional<std::string> mac;  // only one that parses
  std::vector<Share> shares;
  int console_fd = -1;     // write end of the console pipe
  std::string config_path;  // run.json as typed
  std::string ports_socket; // the guest port channel's socket, in the machine folder
};

// The guest's socket ports (virtio sockets): connections to guest ports and listeners for
// connections the guest opens to the host.
class SocketDevice {
 public:
  virtual ~SocketDevice() = default;
  // `done` runs on the main loop with a connected stream or the error.
  virtual void connect(uint32_t port, std::function<void(base::Result<base::Fd>)> done) = 0;
  // Each connection the guest opens to `port` is handed to `accept` on the main loop.
  virtual void listen(uint32_t port, std::function<void(base::Fd)> accept) = 0;
};

// One machine. Every callback runs on the main loop.
class Machine {
 public:
  struct Events {
    std::function<void()> guest_stopped;                       // the guest shut down
    std::function<void(std::string)> stopped_with_error;       // it ended any other way
  };
  virtual ~Machine() = default;
  virtual void set_events(Events events) = 0;
  // `done` gets nothing on success, else the description of the failure.
  virtual void start(std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool can_request_stop() const = 0;
  // Asks the guest to shut down.
  virtual base::Status request_stop() = 0;
  // Stops the machine now; `done` runs once it is gone.
  virtual void stop(std::function<void()> done) = 0;
  // None when the machine has no socket device.
  virtual SocketDevice* socket_device() { return nullptr; }
};

struct Limits {
  int64_t min_cpus = 1;
  int64_t max_cpus = 1;
  uint64_t min_memory = 0;
  uint64_t max_memory = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Limits limits() = 0;
  // What the host lacks for any machine; the error is the description after "config: ".
  virtual base::Status check_host() { return {}; }
  // A new EFI variable store where nothing is yet; the error is the description.
  virtual base::Status create_efi_vars(const std::string& path) = 0;
  // Validates the configuration and makes the machine (not started); the error is the
  // whole failure message ("config: ..." or "network isolation: ...").
  virtual base::Result<std::unique_ptr<Machine>> create(const MachineSpec& spec, boost::asio::io_context& io) = 0;
  // Seconds added to the host's wall clock (a test's pretend sleep); 0 for real machines.
  virtual double clock_skew() { return 0; }
};

// A valid tag for a shared folder: 1 to 31 bytes of A-Z a-z 0-9 . _ -; else why not.
std::optional<std::string> tag_problem(std::string_view tag);
// Six colon-separated hexadecimal bytes.
bool parse_mac(std::string_view text);
// The canonical 8-4-4-4-12 hexadecimal form.
bool valid_uuid(std::string_view text);
std::string new_uuid();

// Whether the wall clock and the uptime moved apart by more than 2 seconds between ticks.
bool clock_jumped(double wall_moved, double uptime_moved);

// The helper's whole run: start-up, the main loop and the exit code.
int run_helper(int argc, char** argv, Backend& backend);

}  // namespace zvt::vmhelper
