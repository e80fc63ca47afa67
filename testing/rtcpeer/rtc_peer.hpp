// Drives an independent WebRTC client (aiortc, in a Python process) for tests, and puts
// the test into a network namespace of its own so that ICE can only ever use loopback.
#pragma once

#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "server/transport/msg_channel.hpp"

namespace zvt::testing {

// Moves the calling process into a new network namespace with loopback up. An error says why
// it could not (the caller skips).
base::Status isolateNetwork();

// Why the client cannot run here, or empty.
std::string clientUnavailable();

class PyPeer {
 public:
  static base::Result<std::unique_ptr<PyPeer>> Start(const base::Context& ctx);
  ~PyPeer();

  base::Status Command(const boost::json::object& cmd);
  // The next event of this kind (others stay queued); "error" events fail every wait.
  base::Result<boost::json::object> Next(const base::Context& ctx, const std::string& ev);
  // The next message on a channel: bytes and whether it was binary.
  base::Result<std::pair<std::string, bool>> NextMsg(const base::Context& ctx, const std::string& label);
  base::Status SendOn(const std::string& label, std::string_view data, bool binary = true);
  // A message channel over one of the client's data channels.
  std::shared_ptr<transport::msgChannel> Channel(const std::string& label);
  std::string stderrText();

 private:
  PyPeer() = default;
  void readLoop();

  base::Process proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<boost::json::object> events_;                              // guarded by mu_
  std::map<std::string, std::deque<std::pair<std::string, bool>>> msgs_;  // guarded by mu_
  std::string error_;                                                   // guarded by mu_
  bool eof_ = false;                                                    // guarded by mu_
  std::mutex writeMu_;
};

std::string b64(std::string_view s);
std::string unb64(std::string_view s);

}  // namespace zvt::testing
