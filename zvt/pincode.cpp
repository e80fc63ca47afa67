#include "zvt/pincode.hpp"

#include <algorithm>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "zvt/pairing.hpp"

namespace zvt::cli {

bool isEightDigits(const std::string& s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

base::Status pinFixedCode(const std::string& relay_url, const std::string& code, const std::string& secret,
                          const std::string& blob) {
  if (!isEightDigits(code)) return base::Failf("a fixed pairing code must be exactly 8 digits (got {})", base::quote(code));
  const std::string s(base::trim_space(secret));
  if (s.empty()) return base::Failf("missing -pin-secret / KG_PIN_SECRET (it must match the relay's RELAY_PIN_SECRET)");
  std::string base = ZVT_TRY(relayHTTPBase(relay_url));
  std::string body;
  base::JsonWriter w(body);
  w.begin_object();
  w.field("blob", blob);
  w.field("code", code);
  w.end_object();
  RelayReply r = ZVT_TRY(relayPost(base + "/code/pin", {"Content-Type: application/json", "Authorization: Bearer " + s},
                                   body, 256));
  if (r.status == 200) return base::Ok();
  std::string text;
  if (r.status == 401) text = "wrong secret (-pin-secret must match the relay's RELAY_PIN_SECRET)";
  else if (r.status == 404)
    text = "the relay does not offer fixed pairing codes (RELAY_PIN_SECRET is not set there, or the relay is too old)";
  else text = std::string(base::trim_space(r.body));
  return base::Failf("relay {}: {}", r.status, text);
}

void startPinLoop(const base::Context& ctx, const Config& c, const std::string& blob) {
  if (c.PinCode.empty() || c.RelayURL.empty() || (c.Mode != "relay" && c.Mode != "both")) return;
  if (!isEightDigits(c.PinCode)) {
    base::logf("pin-code: {} is not 8 digits, ignoring", base::quote(c.PinCode));
    return;
  }
  std::thread([ctx, url = c.RelayURL, code = c.PinCode, secret = c.PinSecret, blob] {
    const std::string shown = displayCode(code);
    auto next = std::chrono::steady_clock::now();
    while (!ctx.done()) {
      if (auto st = pinFixedCode(url, code, secret, blob)) {
        base::logf(
            "pin-code: fixed pairing code {} registered with the relay (type these 8 digits on the phone's Enter "
            "pairing code screen to connect; never expires)",
            shown);
      } else {
        base::logf("pin-code: failed to register fixed pairing code {}: {} (retrying in 5 minutes)", shown,
                   st.error().message());
      }
      next += kPinRenewEvery;
      auto wait = next - std::chrono::steady_clock::now();
      if (wait > std::chrono::steady_clock::duration::zero() && !ctx.sleep_for(wait)) break;
    }
  }).detach();
}

}  // namespace zvt::cli
