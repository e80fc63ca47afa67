// A real OpenSSH server for tests: its own configuration, host key and authorized key in a
// temporary folder, on 127.0.0.1 and a free port, with SFTP; and a relay of our own between
// client and server that counts connections and can pause or cut them. Sessions never start
// a login shell: no profile of the account's is read.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::testing {

class Sshd {
 public:
  // Starts sshd. As root it also adds a throwaway user with a random password (password
  // and keyboard-interactive logins need PAM and a real account); otherwise those are absent.
  // `sftp` false: a server without the SFTP subsystem.
  static base::Result<std::unique_ptr<Sshd>> Start(bool sftp = true);
  // One server for the whole test binary, started on first use; null when it cannot run
  // (`why` then says so).
  static Sshd* Shared(std::string* why = nullptr);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The account running the tests, whose login is the key below.
  const std::string& user() const { return user_; }
  // An unencrypted ed25519 private key that sshd accepts for user().
  const std::string& clientKey() const { return clientKey_; }
  const std::string& clientKeyPath() const { return clientKeyPath_; }
  // A second authorized key, for a login whose key changes.
  const std::string& clientKey2() const { return clientKey2_; }
  // What `ssh-keygen -lf <host key>.pub -E sha256` prints as the fingerprint.
  std::string hostFingerprint() const;
  // A fresh host key; sshd reloads and listens again before this returns.
  base::Status rotateHostKey();
  // The throwaway account and its password; empty when not root. Its home, in dir(), is not
  // made: a test may put there what a login would read.
  const std::string& pwUser() const { return pwUser_; }
  const std::string& password() const { return password_; }
  // What sshd logged so far.
  std::string log() const;

 private:
  Sshd() = default;
  base::Status writeConfig();
  base::Status waitListening();
  std::string dir_, user_, clientKey_, clientKeyPath_, clientKey2_, hostKey_, pwUser_, password_;
  bool sftp_ = true;
  int port_ = 0;
  int keyGen_ = 0;
  base::Process proc_;
};

// Forwards each connection on 127.0.0.1 to a target port.
class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(int target);
  ~Relay();
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Connections open now.
  int open() const { return open_.load(); }
  // While paused, bytes wait in either direction (the connections stay open).
  void pause(bool on) { paused_ = on; }
  // At most `bytes` per connection side every 10 ms; 0 lifts the limit.
  void throttle(size_t bytes) { chunk_ = bytes; }
  // Closes every current connection.
  void cut();

 private:
  Relay() = default;
  void loop();
  int port_ = 0, target_ = 0, listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0}, open_{0};
  std::atomic<size_t> chunk_{0};
  std::atomic<bool> paused_{false}, cut_{false}, stop_{false};
  std::thread th_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();
// Runs a tool to its end: its standard output, or a failure with its standard error.
base::Result<std::string> runTool(const std::vector<std::string>& argv, std::string_view input = {},
                                  std::chrono::seconds limit = std::chrono::seconds(30));
// The path of a helper script kept beside this fixture.
std::string fixtureScript(const std::string& name);

}  // namespace zvt::testing
