// A private Secret Service for tests: a session bus of its own (no service activation, so
// nothing else answers on it) and gnome-keyring-daemon unlocked with a throwaway password,
// every file of both under a temporary home.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::testing {

class PrivateKeyring {
 public:
  // Starts both and waits until the keyring answers on the bus.
  static base::Result<std::unique_ptr<PrivateKeyring>> Start(const std::string& home);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& busAddress() const { return bus_; }
  // "NAME=value" entries that point a program at this keyring.
  std::vector<std::string> env() const;
  // secret-tool run with `args` against this keyring: its standard output (and error).
  std::string secretTool(const std::vector<std::string>& args) const;
  // Locks the default keyring, as a screen lock does; true when the service says so.
  bool lock() const;

 private:
  PrivateKeyring() = default;
  std::string home_, bus_;
  base::Process dbus_, keyring_;
};

}  // namespace zvt::testing
