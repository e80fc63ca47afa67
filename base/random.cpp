#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace zvt::base {

namespace {

bool fill_random(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::string random_hex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (!fill_random(buf.data(), n)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("{:x}", ns.count());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace zvt::base
