#include "app/core/insights/icutext.hpp"

// umachine.h brings ICU's renaming, so the names below are the library's versioned ones.
#include <unicode/umachine.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/lazy_lib.hpp"

#define ORVANE_STR2(x) #x
#define ORVANE_STR(x) ORVANE_STR2(x)

namespace orvane::icutext {

namespace {

namespace lazy = zvt::base::lazy;

struct Uc {
  bool ok = false;
  void* (*brkOpen)(int, const char*, const UChar*, int32_t, UErrorCode*);
  int32_t (*brkNext)(void*);
  void (*brkClose)(void*);
};

struct I18n {
  bool ok = false;
  void* (*dtpgOpen)(const char*, UErrorCode*);
  int32_t (*dtpgBest)(void*, const UChar*, int32_t, UChar*, int32_t, UErrorCode*);
  void (*dtpgClose)(void*);
  void* (*datOpen)(int, int, const char*, const UChar*, int32_t, const UChar*, int32_t, UErrorCode*);
  int32_t (*datFormat)(const void*, double, UChar*, int32_t, void*, UErrorCode*);
  void (*datClose)(void*);
};

const Uc& uc() {
  return lazy::once<Uc>("libicuuc.so." ORVANE_STR(U_ICU_VERSION_MAJOR_NUM), [](void* h, Uc& a) {
    return lazy::bind(h, a.brkOpen, ORVANE_STR(ubrk_open)) && lazy::bind(h, a.brkNext, ORVANE_STR(ubrk_next)) &&
           lazy::bind(h, a.brkClose, ORVANE_STR(ubrk_close));
  });
}

const I18n& i18n() {
  return lazy::once<I18n>("libicui18n.so." ORVANE_STR(U_ICU_VERSION_MAJOR_NUM), [](void* h, I18n& a) {
    return lazy::bind(h, a.dtpgOpen, ORVANE_STR(udatpg_open)) &&
           lazy::bind(h, a.dtpgBest, ORVANE_STR(udatpg_getBestPattern)) &&
           lazy::bind(h, a.dtpgClose, ORVANE_STR(udatpg_close)) && lazy::bind(h, a.datOpen, ORVANE_STR(udat_open)) &&
           lazy::bind(h, a.datFormat, ORVANE_STR(udat_format)) && lazy::bind(h, a.datClose, ORVANE_STR(udat_close));
  });
}

// UTF-8 (valid, as JSON texts are) to UTF-16, with the byte offset of every unit.
void toUtf16(std::string_view s, std::u16string& out, std::vector<size_t>* offsets) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      if (offsets) offsets->insert(offsets->end(), {i, i});
    } else {
      out.push_back(static_cast<char16_t>(c));
      if (offsets) offsets->push_back(i);
    }
    i += len;
  }
  if (offsets) offsets->push_back(s.size());
}

std::string toUtf8(const UChar* u, int32_t n) {
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

Prefix graphemePrefix(std::string_view s, size_t n, size_t limit) {
  std::u16string u;
  std::vector<size_t> at;
  toUtf16(s, u, &at);
  std::vector<size_t> ends;  // UTF-16 end of each character
  const Uc& a = uc();
  UErrorCode err = U_ZERO_ERROR;
  void* it = a.ok && !u.empty() ? a.brkOpen(0 /* UBRK_CHARACTER */, "", reinterpret_cast<const UChar*>(u.data()),
                                            static_cast<int32_t>(u.size()), &err)
                                : nullptr;
  if (it != nullptr && U_SUCCESS(err)) {
    for (int32_t e = a.brkNext(it); e != -1 /* UBRK_DONE */ && ends.size() < limit; e = a.brkNext(it))
      ends.push_back(static_cast<size_t>(e));
  } else {
    // Without ICU: code points.
    for (size_t i = 0; i < u.size() && ends.size() < limit; ++i) {
      if (u[i] >= 0xD800 && u[i] < 0xDC00 && i + 1 < u.size()) ++i;
      ends.push_back(i + 1);
    }
  }
  if (it != nullptr) a.brkClose(it);
  Prefix p;
  p.count = ends.size();
  p.bytes = n == 0 ? 0 : ends.empty() ? 0 : at[ends[std::min(n, ends.size()) - 1]];
  return p;
}

std::string formatDate(double unixSeconds, const char* skeleton, const char* locale) {
  const I18n& a = i18n();
  // Beyond the calendar's range ICU writes a made-up date, and far beyond it the conversion
  // to time_t below would overflow.
  if (!a.ok || !std::isfinite(unixSeconds) || std::fabs(unixSeconds) >= 1e15) return {};
  // Opening a pattern generator costs about a millisecond, so the patterns and the formats
  // (one per locale, skeleton and zone offset) are kept; a format is not safe to share
  // between threads, hence the lock around its use.
  // Never destroyed: the formats live until the process ends.
  static auto* mu = new std::mutex;
  static auto* patterns = new std::map<std::string, std::u16string>;
  static auto* formats = new std::map<std::string, void*>;
  std::lock_guard lk(*mu);

  // The zone as the C library reads it (TZ, else the machine's), as a fixed offset for this
  // very instant: ICU keeps its default zone from its first use and knows no POSIX TZ rules.
  std::tm tm{};
  const auto t = static_cast<std::time_t>(std::floor(unixSeconds));
  ::tzset();
  ::localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  const std::string zone8 = off == 0 ? "GMT"
                                     : fmt::format("GMT{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 3600,
                                                   (std::labs(off) % 3600) / 60);

  const std::string pkey = std::string(locale) + "|" + skeleton;
  auto pit = patterns->find(pkey);
  if (pit == patterns->end()) {
    std::u16string skel;
    toUtf16(skeleton, skel, nullptr);
    UErrorCode err = U_ZERO_ERROR;
    void* gen = a.dtpgOpen(locale, &err);
    if (gen == nullptr || U_FAILURE(err)) {
      if (gen) a.dtpgClose(gen);
      return {};
    }
    UChar pattern[128];
    const int32_t plen = a.dtpgBest(gen, reinterpret_cast<const UChar*>(skel.data()),
                                    static_cast<int32_t>(skel.size()), pattern, 128, &err);
    a.dtpgClose(gen);
    if (U_FAILURE(err) || plen <= 0 || plen >= 128) return {};
    pit = patterns->emplace(pkey, std::u16string(reinterpret_cast<const char16_t*>(pattern), plen)).first;
  }

  const std::string fkey = pkey + "|" + zone8;
  auto fit = formats->find(fkey);
  if (fit == formats->end()) {
    std::u16string zone;
    toUtf16(zone8, zone, nullptr);
    UErrorCode err = U_ZERO_ERROR;
    void* df = a.datOpen(-2 /* UDAT_PATTERN */, -2, locale, reinterpret_cast<const UChar*>(zone.data()),
                         static_cast<int32_t>(zone.size()), reinterpret_cast<const UChar*>(pit->second.data()),
                         static_cast<int32_t>(pit->second.size()), &err);
    if (df == nullptr || U_FAILURE(err)) {
      if (df) a.datClose(df);
      return {};
    }
    fit = formats->emplace(fkey, df).first;
  }
  UChar out[256];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = a.datFormat(fit->second, unixSeconds * 1000.0, out, 256, nullptr, &err);
  if (U_FAILURE(err) || n <= 0 || n >= 256) return {};
  return toUtf8(out, n);
}

}  // namespace orvane::icutext
