// The cloud vendor's stand-in (tc_standin.py) run on 127.0.0.1 for a test.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace zvt::testing {

class TcFake {
 public:
  // Starts the stand-in, which accepts requests signed with this key pair only. With a
  // certificate and key (PEM files) it answers HTTPS only, and has no control calls.
  static base::Result<std::unique_ptr<TcFake>> Start(const std::string& keyId, const std::string& secret,
                                                      const std::string& certFile = "", const std::string& keyFile = "");
  ~TcFake();

  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/"; }
  // Replaces the reply rules (a JSON list) and clears the log.
  base::Status SetRules(const std::string& rulesJson);
  // {"requests": [...], "max_in_flight": n, "in_flight": n}
  base::Result<std::string> Log();

 private:
  TcFake() = default;
  base::Result<std::string> exchange(const std::string& method, const std::string& path, const std::string& body);

  base::Process proc_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace zvt::testing
