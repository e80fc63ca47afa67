// What `zvt qr -json` and `zvt code -json` print, as the app reads it: the last JSON object
// line, the pairing string and the one-time code. A pairing is never empty, an expiry lies
// within a day of the reading, and an error text is never blank at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <variant>

#include "app/core/pairing.hpp"

using orvane::PairingModel;

namespace {

void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto object = PairingModel::lastJSONObject(text);
  auto qr = PairingModel::parseQR(text);
  if (qr && !object) fail("a pairing without an object");
  if (qr && qr->pairing.empty()) fail("an empty pairing");
  const auto now = PairingModel::Clock::now();
  auto code = PairingModel::parseCode(text, now, false);
  if (code.has_value() != object.has_value()) fail("a code result without an object, or none with one");
  if (code) {
    if (auto* c = std::get_if<PairingModel::Code>(&*code)) {
      if (c->digits.empty()) fail("an empty code");
      if (c->expires < now || c->expires > now + std::chrono::hours(24)) fail("an expiry beyond a day");
      (void)orvane::codeDisplay(*c, now, true);
      (void)orvane::codeDisplay(*c, now + std::chrono::hours(25), false);
    } else if (std::get<std::string>(*code).empty()) {
      fail("an empty failure");
    }
  }
  orvane::CLIResult r{.status = 1, .signaled = false, .out = "", .err = text};
  const std::string err = PairingModel::errorText(r, false);
  if (err.empty() || err.front() == ' ' || err.back() == ' ' || err.back() == '\t') fail("a blank error text");
  if (size < 200) {
    if (auto img = orvane::QRCode::image(text, 236)) {
      if (img->gray.size() != static_cast<size_t>(img->width) * img->height || img->scale < 1) fail("a bad picture");
    }
  }
  return 0;
}
