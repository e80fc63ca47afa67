// The module's input side, split over its files: XTest (input.cpp), the CLIPBOARD selection
// (clipboard.cpp) and the accessibility focus (focus.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvt::desktop::x11 {

int64_t clipChangeID();
char* clipRead(size_t* len);
void clipFree(char* p);
int clipWrite(const char* data, size_t len);

int textFocused();

}  // namespace zvt::desktop::x11
