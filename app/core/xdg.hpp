// The XDG base folders the app keeps its files in.
#pragma once

#include <string>

namespace orvane {

// $<var> when it is set and absolute, else $HOME/<fallback>.
std::string xdgDir(const char* var, const char* fallback);

}  // namespace orvane
