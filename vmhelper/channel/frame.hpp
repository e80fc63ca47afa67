// The guest port channel's frames: {length, type, stream, payload} on one byte stream.
// length (4 bytes, big-endian) counts type, stream and payload; type is one byte; stream
// 4 bytes big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zvt::vmchannel {

enum class Type : uint8_t { Hello = 1, Open, Opened, Refused, Data, Credit, Eof, Reset };

inline constexpr size_t kHeader = 9;                 // length, type, stream
inline constexpr size_t kMaxPayload = 32 * 1024;     // DATA payloads
inline constexpr uint32_t kWindow = 256 * 1024;      // credit per stream and direction
inline constexpr size_t kMaxStreams = 1024;          // open streams per side
inline constexpr uint32_t kVersion = 1;
// HELLO's payload: the magic, the version and a sequence number (4 bytes each). The magic
// lets a reader find the frame boundary again after garbage; the host answers a HELLO with
// the same sequence number, so the guest can tell a late answer to an older one.
inline constexpr std::string_view kMagic = "org.orvane.ports";

struct Frame {
  Type type = Type::Hello;
  uint32_t stream = 0;
  std::string payload;
};

std::string encode(Type type, uint32_t stream, std::string_view payload = {});
std::string encode_u32(Type type, uint32_t stream, uint32_t value);
std::string hello(uint32_t seq);
uint32_t hello_seq(const Frame& f);

uint32_t get_u32(std::string_view b);

// Result of reading one frame from the front of a buffer.
struct Parsed {
  enum Kind { Need, Ok, Bad } kind = Need;
  Frame frame;
  size_t used = 0;     // bytes of the buffer the frame took
  std::string why;     // for Bad
};

// Checks what a frame can be checked for alone: length, type, payload size per type.
Parsed parse(std::string_view buf);

// Where a HELLO frame starts in `buf`, if one is there whole; `keep` is set to how many
// bytes at the end might begin one (to be kept for the next read).
std::optional<size_t> find_hello(std::string_view buf, size_t* keep);

}  // namespace zvt::vmchannel
