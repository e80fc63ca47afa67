// Random identifiers from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace zvt::base {

// n random bytes as 2n lower-case hexadecimal digits. A random source that keeps failing
// after a few retries ends the process with a message: nothing guessable stands in.
std::string random_hex(size_t n);

}  // namespace zvt::base
