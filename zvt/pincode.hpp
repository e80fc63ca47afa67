// A fixed pairing code kept registered at the relay (test servers).
#pragma once

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "zvt/config.hpp"

namespace zvt::cli {

// How often the fixed code is registered again.
inline std::chrono::seconds kPinRenewEvery{300};

bool isEightDigits(const std::string& s);
// One registration of `code` for the pairing string `blob`.
base::Status pinFixedCode(const std::string& relay_url, const std::string& code, const std::string& secret,
                          const std::string& blob);
// Registers now and then every kPinRenewEvery until ctx ends, in a task of its own. The
// pairing string must already be settled (advertised relay resolved).
void startPinLoop(const base::Context& ctx, const Config& c, const std::string& blob);

}  // namespace zvt::cli
