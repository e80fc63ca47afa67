// Tests only: writes small gzip-compressed tar archives member by member, bad ones included.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zvt::base::testing {

struct TarMember {
  TarMember(std::string n, std::string d = "", char t = '0', unsigned m = 0644, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), mode(m), link(std::move(l)) {}
  std::string name;
  std::string data;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' device...
  unsigned mode = 0644;
  std::string link;  // the target of a link
};

// Builds one header block. A name or link target over 100 bytes is cut to its field, so a longer
// name needs an 'L' or 'x' member before it.
inline std::string tarHeader(const TarMember& m, uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), m.name.data(), std::min<size_t>(m.name.size(), 100));
  // Seven octal digits and the closing NUL fill the 8 bytes exactly: 0644 becomes "0000644".
  std::snprintf(h.data() + 100, 8, "%07o", m.mode);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = m.type;
  std::memcpy(h.data() + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
  // The literal is split because "\000" would be read as a single octal escape.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The sum counts its own field as eight spaces, so they must be in place before adding up and
  // the digits written after.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// The tar stream, uncompressed; `end` false leaves out the closing zero blocks.
inline std::string tarBytes(const std::vector<TarMember>& members, bool end = true) {
  std::string t;
  for (const auto& m : members) {
    t += tarHeader(m, m.data.size());
    t += m.data;
    // The outer % 512 avoids a whole block of zeros after data that already ends on a boundary:
    // 3000 bytes get 72, 512 get none.
    t.append((512 - m.data.size() % 512) % 512, '\0');
  }
  if (end) t.append(1024, '\0');
  return t;
}

inline std::string gzip(const std::string& raw) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of zlib's.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tarGz(const std::vector<TarMember>& members) { return gzip(tarBytes(members)); }

}  // namespace zvt::base::testing
