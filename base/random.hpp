// Random identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace zvt::base {

// n random bytes as 2n lower-case hexadecimal digits; should the random source fail, the
// current time in nanoseconds in lower-case hexadecimal instead.
std::string random_hex(size_t n);

}  // namespace zvt::base
