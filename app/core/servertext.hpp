// Texts that come from the server (or from what an agent or a phone put there) and are shown
// beside the app's own words.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Without the characters that steer bidirectional text (embeddings, overrides, isolates and
// marks): a server part of a line the app puts together cannot turn the app's own words
// after it around.
std::string withoutBidiControls(std::string_view text);

}  // namespace orvane
