// The status icon drawn with cairo: a square of `px` pixels, ARGB32 in network byte order
// (the status item's pixmap form): the drawing in white on a dark rim, so it shows on a light
// panel and on a dark one; the dimmed form at 40 % alpha.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::platform {

std::vector<uint8_t> menuBarIconPixels(bool running, bool dimmed, int px);

}  // namespace orvane::platform
