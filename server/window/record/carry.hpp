// Carrying a window's Claude session to another Claude-kind engine: a copy of the session
// file without the records the new engine cannot take, or the session as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "server/window/core/manager.hpp"

namespace zvt::window {

enum class DropRule {
  kProvider,  // an AI provider: leaves out the agent's own tool and skill listings
  kClaude,    // a Claude account: leaves out thinking-only replies of other models
};

struct Forked {
  std::string id;  // empty when nothing was left out and no copy was made
  int dropped = 0;
};
// Copies the session file under a new id beside it, leaving out what the rule selects.
base::Result<Forked> forkSession(const std::string& path, DropRule rule);

// Replaces the first "field":"old" by "field":"new", or by "field":null for an empty new value.
std::string relinkField(std::string rec, std::string_view field, std::string_view oldValue,
                        std::string_view newValue);

// The session id the window goes on with under the new engine; "" means start fresh.
std::string carrySession(Manager& m, Window& w, const std::string& oldEngine, const std::string& newEngine);

}  // namespace zvt::window
