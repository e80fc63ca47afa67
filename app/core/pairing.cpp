/*
 * Reads what the zvt command printed and prepares it for the pairing pane. Standard output goes
 * through lastJSONObject, which reduces the last usable JSON line to a flat map; parseQR and
 * parseCode then pick typed members from it, and errorText falls back on standard error.
 * codeDisplay and QRCode::image turn the results into text and pixels. These functions keep no
 * state and take the time and language as arguments where they need them; the model's members at
 * the end hold the current results and tell observers about changes.
 */
#include "app/core/pairing.hpp"

#include <qrencode.h>

#include <boost/json.hpp>
#include <cmath>

#include "base/strings.hpp"

namespace orvane {

namespace json = boost::json;

namespace {

// Splits at line feeds and drops empty pieces: "a\n\nb" gives "a" and "b". A carriage return stays
// in its line. The loop ends because start moves to one past the end of the text after the last
// piece.
std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Blanks at either end: ASCII white space and the Unicode space separators.
bool blankAt(const std::string& s, size_t at, size_t& len) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return len = 1, true;
  static const char* const kSpaces[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u202f",
                                        "\u205f", "\u3000"};
  // A sequence cut off at the end of the string does not match, since compare then sees fewer
  // bytes than the separator has. len is set just on success, so callers may use it only after
  // true.
  for (const char* sp : kSpaces) {
    const std::string_view v(sp);
    if (s.compare(at, v.size(), v) == 0) return len = v.size(), true;
  }
  return false;
}

std::string trimBlanks(const std::string& s) {
  size_t b = 0, len = 0;
  while (b < s.size() && blankAt(s, b, len)) b += len;
  size_t e = s.size();
  while (e > b) {
    // Find the start of the last character and test it.
    size_t c = e - 1;
    while (c > b && (static_cast<unsigned char>(s[c]) & 0xC0) == 0x80) --c;
    // The blank must reach exactly to e; otherwise stray continuation bytes after it would be cut
    // off with it.
    if (blankAt(s, c, len) && c + len == e) e = c;
    else break;
  }
  return s.substr(b, e - b);
}

// Keeps scalars and drops the content of arrays and objects, whose key survives with kind other.
// Integers become doubles, so those beyond 2^53 may lose precision.
PairingModel::Value reduce(const json::value& v) {
  PairingModel::Value out;
  switch (v.kind()) {
    case json::kind::null: out.kind = PairingModel::Value::null; break;
    case json::kind::bool_: out.kind = PairingModel::Value::boolean; break;
    case json::kind::int64: out.kind = PairingModel::Value::number, out.num = static_cast<double>(v.get_int64()); break;
    case json::kind::uint64: out.kind = PairingModel::Value::number, out.num = static_cast<double>(v.get_uint64()); break;
    case json::kind::double_: out.kind = PairingModel::Value::number, out.num = v.get_double(); break;
    case json::kind::string: out.kind = PairingModel::Value::string, out.str = std::string(v.get_string()); break;
    default: out.kind = PairingModel::Value::other; break;
  }
  return out;
}

// A member of the wrong kind is treated like a missing one. The pointer refers into the map, so
// the object must outlive it.
const PairingModel::Value* member(const PairingModel::Object& o, const char* key, PairingModel::Value::Kind kind) {
  auto it = o.find(key);
  return it != o.end() && it->second.kind == kind ? &it->second : nullptr;
}

}  // namespace

std::optional<PairingModel::Object> PairingModel::lastJSONObject(const std::string& bytes) {
  // Boost.JSON refuses invalid UTF-8 by default, so the bytes are converted before parsing;
  // otherwise one stray byte could cost the whole line.
  const auto lines = nonEmptyLines(zvt::base::to_valid_utf8(bytes));
  // Searches from the end, so log lines around the result do no harm. With {"a":1}, then "done",
  // then "{bad", the last two are passed over and the first is returned. The brace must be the
  // line's first character.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with('{')) continue;
    boost::system::error_code ec;
    json::value v = json::parse(*it, ec);
    if (ec || !v.is_object()) continue;
    Object o;
    for (const auto& kv : v.get_object()) o[std::string(kv.key())] = reduce(kv.value());
    return o;
  }
  return std::nullopt;
}

std::string PairingModel::noLanAddressTitle(bool zh) { return zh ? "没找到局域网地址" : "No LAN address found"; }

std::string PairingModel::noLanAddressText(bool zh) {
  return zh ? "这台电脑现在没有家庭或办公室网络里的地址,手机扫了这个码也连不上。连上家里或公司的 Wi-Fi(或网线)后点「重试」;"
              "或者打开中转,用中转的 8 位配对码配对。"
            : "This computer has no address on a home or office network right now, so a phone that scans this code "
              "cannot reach it. Join a home or office network (Wi-Fi or cable), then Retry — or turn on the relay and "
              "pair with the relay's 8-digit code.";
}

std::optional<PairingModel::QRInfo> PairingModel::parseQR(const std::string& out) {
  auto o = lastJSONObject(out);
  if (!o) return std::nullopt;
  // The pairing text is the one required member; mode and lanIp stay unset when absent or not
  // strings.
  const Value* pairing = member(*o, "pairing", Value::string);
  if (!pairing || pairing->str.empty()) return std::nullopt;
  QRInfo info;
  info.pairing = pairing->str;
  if (const Value* m = member(*o, "mode", Value::string)) info.mode = m->str;
  if (const Value* ip = member(*o, "lanIp", Value::string)) info.lanIP = ip->str;
  return info;
}

std::optional<PairingModel::CodeResult> PairingModel::parseCode(const std::string& out, Clock::time_point now,
                                                                bool chinese) {
  // Two kinds of failure: nullopt means there was no JSON object at all, so the caller has to find
  // its own message, while a CodeResult made from a string carries a text ready to show.
  auto o = lastJSONObject(out);
  if (!o) return std::nullopt;
  // Checked before the code, so an error wins even if a code came with it.
  if (const Value* err = member(*o, "error", Value::string)) {
    return CodeResult(std::string(chinese ? "连不上中转服务器:" : "Cannot reach the relay: ") + err->str);
  }
  const Value* code = member(*o, "code", Value::string);
  if (!code || code->str.empty()) {
    return CodeResult(std::string(chinese ? "zvt 没有返回配对码。" : "zvt returned no pairing code."));
  }
  // Stands when ttlSec is missing or not a number.
  double ttl = kDefaultCodeTTL;
  if (const Value* t = member(*o, "ttlSec", Value::number)) ttl = t->num;
  // A bad number (negative, huge) must not overflow the expiry time.
  if (!(ttl >= 0)) ttl = 0;
  // Together with the lower bound this keeps the cast below in range: 1e300 becomes kMaxCodeTTL,
  // and -5 becomes 0, a code that codeDisplay shows as expired at once.
  if (ttl > kMaxCodeTTL) ttl = kMaxCodeTTL;
  Code c;
  c.digits = code->str;
  c.expires = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ttl));
  if (const Value* r = member(*o, "relay", Value::string)) c.relay = r->str;
  return CodeResult(std::move(c));
}

std::string PairingModel::errorText(const CLIResult& result, bool chinese) {
  const auto lines = nonEmptyLines(zvt::base::to_valid_utf8(result.err));
  // The last line with something other than blanks is taken as the reason, trimmed. If there is
  // none, the exit status is all that can be told.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = trimBlanks(*it);
    if (!t.empty()) return t;
  }
  return std::string(chinese ? "zvt 退出码 " : "zvt exited with ") + std::to_string(result.status);
}

CodeDisplay codeDisplay(const PairingModel::Code& code, PairingModel::Clock::time_point now, bool chinese) {
  CodeDisplay d;
  // "12345678" becomes "1234 5678"; any other length is shown as it came.
  d.digits = code.digits.size() == 8 ? code.digits.substr(0, 4) + " " + code.digits.substr(4) : code.digits;
  const double remaining = std::chrono::duration<double>(code.expires - now).count();
  if (remaining > 0) {
    // Counts the minute in progress, so the text does not say 0 while the code still works: 59
    // seconds left gives 1, 61 gives 2.
    const long minutes = static_cast<long>(std::floor(remaining / 60)) + 1;
    d.line = chinese ? "手机 App:设置 → 连接管理 → 添加设备 → 输入配对码 · 还剩 " + std::to_string(minutes) + " 分钟"
                     : "Phone app: Settings → Connections → Add Device → Enter code · " + std::to_string(minutes) +
                           " min left";
  } else {
    d.expired = true;
    d.opacity = 0.3;
    d.line = chinese ? "已过期,再获取一个。" : "Expired — get a new one.";
  }
  return d;
}

std::optional<QRImage> QRCode::image(const std::string& text, double side) {
  // Version 0 lets the library pick the smallest symbol that holds the data. The length is passed
  // along, so the text need not end at a zero byte.
  QRcode* qr = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_M);
  if (!qr) return std::nullopt;
  QRImage img;
  img.modules = qr->width;
  // Whole pixels per module keep the edges sharp, so the image may be smaller than asked: 21
  // modules at side 200 give scale 9 and 189 pixels. With a side below the module count the scale
  // stays 1 and the image is larger than asked.
  img.scale = std::max(1, static_cast<int>(std::floor(side / qr->width)));
  img.width = img.height = img.modules * img.scale;
  img.gray.assign(static_cast<size_t>(img.width) * img.height, 255);
  for (int my = 0; my < img.modules; ++my) {
    for (int mx = 0; mx < img.modules; ++mx) {
      // The low bit of a module byte is its colour, 1 for dark; the other bits describe its role
      // in the symbol and must be masked off.
      if (!(qr->data[my * qr->width + mx] & 1)) continue;
      for (int y = my * img.scale; y < (my + 1) * img.scale; ++y) {
        std::fill_n(img.gray.begin() + static_cast<ptrdiff_t>(y) * img.width + mx * img.scale, img.scale, uint8_t{0});
      }
    }
  }
  // The library allocated the symbol, so it is released here, after the last read of its data.
  QRcode_free(qr);
  return img;
}

// --- the model ---

int PairingModel::observe(std::function<void()> fn) {
  // Ids count upwards and are not reused after unobserve, so an old id cannot remove a newer
  // observer.
  observers_[++nextObserver_] = std::move(fn);
  return nextObserver_;
}

void PairingModel::unobserve(int id) { observers_.erase(id); }

void PairingModel::notify() {
  // Iterates over a copy so that callbacks may observe and unobserve. The lookup skips one that an
  // earlier callback in this round removed, which Observers::notify does not do; one added during
  // the round is first called in the next.
  auto copy = observers_;
  for (auto& [id, fn] : copy) {
    if (observers_.count(id)) fn();
  }
}

// Everything is reset before the single notify, so observers do not see a half-cleared model. They
// are called even if it was already empty.
void PairingModel::clear() {
  pairing_.reset();
  mode_.reset();
  lanIP_.reset();
  code_.reset();
  qrError_.reset();
  codeError_.reset();
  notify();
}

}  // namespace orvane
