#include "base/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zvt::base {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two characters for each 12 bits, in memory order: half the look-ups of one per character.
constexpr std::array<uint16_t, 4096> kPair = [] {
  std::array<uint16_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    const auto hi = uint8_t(kB64[i >> 6]), lo = uint8_t(kB64[i & 63]);
    t[size_t(i)] = std::endian::native == std::endian::little ? uint16_t(hi | lo << 8) : uint16_t(hi << 8 | lo);
  }
  return t;
}();

// The value of each character, -1 for one outside the alphabet.
constexpr std::array<int8_t, 256> kValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[uint8_t(kB64[i])] = int8_t(i);
  return t;
}();
}  // namespace

// Written through a pointer into a string sized once and never zeroed first: terminal output
// is encoded a frame at a time on the reader's path, and appending a character at a time cost
// several times as much.
std::string base64_encode(std::string_view raw) {
  std::string out;
  const size_t size = (raw.size() + 2) / 3 * 4;
  // The size written is returned, not the one handed in: GCC 12's library hands in the capacity
  // it allocated when that is larger.
  out.resize_and_overwrite(size, [raw, size](char* o, size_t) {
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data());
    size_t i = 0;
    // Six bytes at a look while eight can be loaded: four pairs from one word.
    for (; i + 8 <= raw.size(); i += 6, o += 8) {
      uint64_t v;
      std::memcpy(&v, in + i, 8);
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
      std::memcpy(o, &kPair[v >> 52], 2);
      std::memcpy(o + 2, &kPair[(v >> 40) & 4095], 2);
      std::memcpy(o + 4, &kPair[(v >> 28) & 4095], 2);
      std::memcpy(o + 6, &kPair[(v >> 16) & 4095], 2);
    }
    for (; i + 2 < raw.size(); i += 3, o += 4) {
      const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
      std::memcpy(o, &kPair[v >> 12], 2);
      std::memcpy(o + 2, &kPair[v & 4095], 2);
    }
    if (size_t rest = raw.size() - i; rest > 0) {
      const uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
      o[0] = kB64[v >> 18];
      o[1] = kB64[(v >> 12) & 63];
      o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return size;
  });
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  int pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - size_t(pad), '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  char* o = out.data();
  const size_t whole = pad ? text.size() - 4 : text.size();
  for (size_t i = 0; i < whole; i += 4, o += 3) {
    const int a = kValue[in[i]], b = kValue[in[i + 1]], c = kValue[in[i + 2]], d = kValue[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = char(v >> 16);
    o[1] = char(v >> 8 & 0xff);
    o[2] = char(v & 0xff);
  }
  if (pad) {
    const uint8_t* q = in + whole;
    const int a = kValue[q[0]], b = kValue[q[1]], c = pad == 1 ? kValue[q[2]] : 0;
    if ((a | b | c) < 0 || q[3] != '=' || (pad == 2 && q[2] != '=')) return std::nullopt;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    o[0] = char(v >> 16);
    if (pad == 1) o[1] = char(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace zvt::base
