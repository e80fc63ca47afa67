// Pairing information: the tarn:// pairing strings, their QR forms, relay pairing codes and
// the qr / code commands.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "zvt/config.hpp"

namespace zvt::cli {

// Where the machine's addresses come from; tests replace them.
struct AddressSource {
  std::function<std::string()> primary_ip;
  std::function<std::string()> public_ip;
};
AddressSource SystemAddresses();

// Form encoding of one value: letters, digits and -_.~ stay, a blank is "+", the rest %XX.
std::string queryEscape(std::string_view v);
bool isLoopbackHost(std::string_view host);
// "https://host[:port]" for wss/https relay URLs, else "http://host[:port]".
base::Result<std::string> relayHTTPBase(const std::string& relay_url);

// The direct string and the host it names (the primary address or "<your-mac-ip>").
struct DirectPairing {
  std::string pairing;
  std::string host;
  std::string port;
};
DirectPairing directPairingString(const Config& c, const std::string& key, const std::string& primary_ip);

// Settles relay-advertise (public address guess, loopback warnings on `err`) and returns
// the source address the relay string is built from, with its host possibly replaced.
struct RelayAddress {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the address has none
};
RelayAddress resolveRelayAdvertise(Config& c, const AddressSource& addrs, std::ostream& err);
std::string relayPairingString(const Config& c, const RelayAddress& relay, const std::string& key,
                               const std::string& room, const std::string& room_token, const std::string& primary_ip);

// POST /code/new at the relay: the code and its lifetime in seconds.
struct PairingCode {
  std::string code;
  long ttl_sec = 0;
};
base::Result<PairingCode> requestPairingCode(const std::string& relay_url, const std::string& pairing);
// "1234 5678" for 8-character codes, else the code as it is.
std::string displayCode(const std::string& code);
// "abcd…wxyz", or "****" for keys of 8 characters or fewer.
std::string maskKey(const std::string& key);

// QR code text for a terminal (level L, quiet border 4, two rows per line).
std::string terminalQR(const std::string& text);
// A 640x640 PNG (level M) as "tarn-pair-qr.png" in `dir`, mode 0600; returns the path written.
base::Result<std::string> writeQRImage(const std::string& text, const std::string& dir);

// Whether pairing secrets may be printed: standard output is a terminal or ZVT_SHOW_PAIRING says so.
bool showPairingSecrets();

// The pairing block printed at server start; `secrets` holds key, room and room token.
void printStartupPairing(Config& c, const std::string& version, const std::string& key, const std::string& room,
                         const std::string& room_token, const AddressSource& addrs, std::ostream& out,
                         std::ostream& err);
// The permissions note, once per state directory.
void printPermissionsNote(const Config& c, std::ostream& out);

int QrMain(const std::vector<std::string>& rest);
int CodeMain(const std::vector<std::string>& rest);

}  // namespace zvt::cli

namespace zvt::cli {

// One POST to the relay; the status and up to `max_body` bytes of the body.
struct RelayReply {
  long status = 0;
  std::string body;
};
base::Result<RelayReply> relayPost(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body, size_t max_body);

}  // namespace zvt::cli
