// A terminal's recent output: a bounded byte buffer that overwrites its oldest bytes, and
// follows the alternate-screen switches so that a snapshot taken from the middle of the
// stream replays correctly. No lock: the manager calls it under its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvt::localterm {

// The graphic-rendition reset every new ring starts with.
inline constexpr std::string_view kSeed = "\x1b[0m";
inline constexpr std::string_view kAltOn = "\x1b[?1049h";

// The last alternate-screen switch in p: 1 entered, -1 left, 0 none.
int lastAltSwitch(std::string_view p);
// p from just after its first line feed within the first 4096 bytes, unless there is none or
// it is the last byte.
std::string_view fromLineStart(std::string_view p);

struct altScan {
  bool on = false;
  std::string part;  // an unfinished switch sequence carried into the next feed
  void feed(std::string_view p);
};

class ring {
 public:
  explicit ring(size_t cap) : cap_(cap) {}

  void write(std::string_view p);
  // At most about `limit` newest bytes, replayable, and lastSeq.
  std::pair<std::string, int64_t> snapshot(size_t limit) const;
  std::string bytes() const;

  int64_t lastSeq = 0;
  bool altOn() const { return alt_.on; }
  bool full() const { return full_; }
  bool truncated() const { return truncated_; }
  size_t size() const { return size_; }

 private:
  friend ring restoredRing(size_t cap, std::string_view tail, int64_t seq);
  size_t cap_;
  std::string buf_;
  size_t start_ = 0;
  bool full_ = false;
  size_t size_ = 0;
  bool truncated_ = false;
  altScan alt_;      // at the end of everything written
  altScan altHead_;  // at the oldest byte still held
};

// A new terminal's ring: the seed, sequence 1.
ring newRing(size_t cap);
// A ring holding tail (or the seed), continuing at seq (1 when 0 or less), not truncated.
ring restoredRing(size_t cap, std::string_view tail, int64_t seq);

}  // namespace zvt::localterm
