// The helper's relaying pieces: the one-direction copier of forwards and egress relays,
// the rate-limited log printer, and the egress files' readers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zvt::vmhelper {

// Copies `from` to `to` on a thread of its own, then calls `done` once (on that thread).
// At the end of `from` with `half_close` only `to`'s sending side is shut; in every other
// case both descriptors are shut both ways. Never closes a descriptor.
void pump(int from, int to, bool half_close, std::function<void()> done);

// Prints at most one line per 10 seconds of uptime; the next printed line counts the ones
// left out. Used on one thread.
class RateLog {
 public:
  explicit RateLog(std::FILE* out = stdout, std::function<double()> uptime = {});
  void operator()(const std::string& line);

 private:
  std::FILE* out_;
  std::function<double()> uptime_;
  double at_ = -1000;
  int64_t skipped_ = 0;
};

// The first line of a small file (at most 256 bytes read), trimmed; none when the path is
// empty, the file unreadable or the line empty.
std::optional<std::string> first_line(const std::optional<std::string>& path);
// A decimal port: an optional sign, digits and nothing else, from 1 to 65535.
std::optional<int> parse_port(std::string_view text);
// Writes every byte (MSG_NOSIGNAL on sockets).
bool write_all_bytes(int fd, std::string_view data);

}  // namespace zvt::vmhelper
