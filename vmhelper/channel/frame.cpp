/*
 * Builds the port channel's frames as byte strings and reads them back. parse() looks at the front
 * of a buffer without changing it, so the caller drops the used bytes itself. find_hello() serves
 * a reader that has lost the frame boundary: it gives the place from which parse() can go on.
 */
#include "vmhelper/channel/frame.hpp"

namespace zvt::vmchannel {

namespace {

void put_u32(std::string& out, uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

}  // namespace

uint32_t get_u32(std::string_view b) {
  // The uint8_t cast keeps a char of 0x80 or more from being sign-extended into the higher bytes.
  // `b` must hold at least four bytes.
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

std::string encode(Type type, uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  // The length leaves out its own four bytes: DATA with "abc" has length 5 + 3 = 8 and takes 12
  // bytes.
  put_u32(out, uint32_t(5 + payload.size()));
  out += char(type);
  put_u32(out, stream);
  out.append(payload);
  return out;
}

std::string encode_u32(Type type, uint32_t stream, uint32_t value) {
  std::string p;
  put_u32(p, value);
  return encode(type, stream, p);
}

std::string hello(uint32_t seq) {
  std::string p(kMagic);
  put_u32(p, kVersion);
  put_u32(p, seq);
  return encode(Type::Hello, 0, p);
}

uint32_t hello_seq(const Frame& f) { return get_u32(std::string_view(f.payload).substr(kMagic.size() + 4)); }

Parsed parse(std::string_view buf) {
  Parsed r;
  if (buf.size() < 4) return r;
  uint32_t len = get_u32(buf);
  auto bad = [&](std::string why) {
    r.kind = Parsed::Bad;
    r.why = std::move(why);
    return r;
  };
  // Judged before the rest has arrived, so an oversized length is refused at once instead of being
  // waited for.
  if (len < 5 || len > 5 + kMaxPayload) return bad("a frame of length " + std::to_string(len));
  if (buf.size() < 5) return r;
  uint8_t t = uint8_t(buf[4]);
  if (t < uint8_t(Type::Hello) || t > uint8_t(Type::Reset)) return bad("a frame of unknown type " + std::to_string(t));
  size_t payload = len - 5;
  // The payload each type carries.
  switch (Type(t)) {
    case Type::Hello:
      if (payload != kMagic.size() + 8) return bad("a HELLO of the wrong size");
      break;
    case Type::Open:
    case Type::Credit:
      if (payload != 4) return bad("an OPEN or CREDIT of the wrong size");
      break;
    case Type::Data:
      if (payload == 0) return bad("an empty DATA");
      break;
    default:
      if (payload != 0) return bad("a control frame with a payload");
  }
  if (buf.size() < 4 + len) return r;
  r.kind = Parsed::Ok;
  r.frame.type = Type(t);
  r.frame.stream = get_u32(buf.substr(5));
  r.frame.payload.assign(buf.substr(kHeader, payload));
  r.used = 4 + len;
  if (r.frame.type == Type::Hello) {
    if (r.frame.payload.compare(0, kMagic.size(), kMagic) != 0 || r.frame.stream != 0) return bad("a HELLO without its magic");
  }
  return r;
}

std::optional<size_t> find_hello(std::string_view buf, size_t* keep) {
  static const std::string head = hello(0).substr(0, kHeader + kMagic.size());
  size_t at = buf.find(head);
  // HELLO frames share the 25 bytes in `head`; the version and sequence number add 8, so a match
  // counts as whole from 33 bytes on.
  if (at != std::string_view::npos && buf.size() - at >= head.size() + 8) {
    *keep = 0;
    return at;
  }
  if (at != std::string_view::npos) {
    *keep = buf.size() - at;
    return std::nullopt;
  }
  // The longest tail that is a start of the header.
  size_t k = std::min(buf.size(), head.size() - 1);
  for (; k > 0; --k)
    if (buf.substr(buf.size() - k) == std::string_view(head).substr(0, k)) break;
  *keep = k;
  return std::nullopt;
}

}  // namespace zvt::vmchannel
