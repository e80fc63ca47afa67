#include "base/random.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zvt::base {

namespace {

// Failures of the random source other than an interrupted call are retried this many times,
// a little apart, before the process gives up.
constexpr int kRetries = 5;

[[noreturn]] void no_randomness(int err) {
  // Keys and tokens made from anything else could be guessed: stop instead.
  const std::string msg = fmt::format(
      "zvt: the system's random source keeps failing (getrandom: {}); stopping rather than making guessable keys\n",
      std::strerror(err));
  (void)!::write(STDERR_FILENO, msg.data(), msg.size());
  std::abort();
}

void fill_random(unsigned char* p, size_t n) {
  int failures = 0;
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (++failures > kRetries) no_randomness(err);
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * failures));
      continue;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string random_hex(size_t n) {
  std::vector<unsigned char> buf(n);
  fill_random(buf.data(), n);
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
