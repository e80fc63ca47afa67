// FTP remotes: plain, explicit TLS (AUTH TLS after the greeting) or implicit TLS (from the
// first byte), over libcurl. With TLS the server's certificate is pinned like an SSH host
// key; failures to connect say what to change (port, encryption mode, password).
#pragma once

#include <string>
#include <string_view>

#include "server/remotes/hub.hpp"

namespace zvt::remotes {

// Connects and logs in within o.timeout. The file system, and the fingerprint of the
// certificate the server showed (empty for plain FTP); a changed one is a HostKeyError
// raised before any login.
Res<FTPDialed> dialFTP(const DialOpts& o, const Remote& r);

// "SHA256:" and the unpadded Base64 of the SHA-256 of a certificate's DER form.
std::string certFingerprint(std::string_view der);

// How one failed attempt reads, from libcurl's code, its error text and the server's last
// reply. `retry` is set when a TLS handshake failed because the version was refused.
// The tests of the classification, on libcurl's code and lower-cased text.
bool tlsVersionRefused(std::string_view text);
bool ftpTimedOut(int code, std::string_view text);
bool ftpHandshakeFailed(int code, std::string_view text);
bool ftpCutOff(int code, std::string_view text);
bool ftpServerWantsTLS(std::string_view reply);

struct FTPAttempt {
  int code = 0;         // CURLcode
  std::string text;     // libcurl's error text
  std::string reply;    // the server's last reply line
  bool connected = false;
};
Failure ftpFailure(const Remote& r, const std::string& addr, const FTPAttempt& a, bool& retry);

}  // namespace zvt::remotes
