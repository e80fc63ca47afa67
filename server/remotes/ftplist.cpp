#include "server/remotes/ftplist.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>

#include "base/strings.hpp"

namespace zvt::remotes {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<int64_t> number(std::string_view s) {
  if (!digits(s) || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> unixTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

bool keep(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// "type=file;size=12;modify=20240102030405; name"
void mlsdLine(std::string_view line, std::vector<RemoteEntry>& out) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view facts = line.substr(0, sp);
  std::string_view name = line.substr(sp + 1);
  RemoteEntry e;
  bool skip = false;
  while (!facts.empty()) {
    const size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
    const size_t eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = base::ascii_lower(fact.substr(0, eq));
    const std::string val = base::ascii_lower(fact.substr(eq + 1));
    if (key == "type") {
      if (val == "cdir" || val == "pdir") skip = true;
      if (val == "dir") e.dir = true;
      if (val.find("link") != std::string::npos) e.link = true;
    } else if (key == "size" || key == "sizd") {
      if (auto n = number(val)) e.size = *n;
    } else if (key == "modify" && val.size() >= 14) {
      auto part = [&](size_t at, size_t n) { return number(std::string_view(val).substr(at, n)).value_or(-1); };
      if (auto t = unixTime(part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2))) e.mtime = *t;
    }
  }
  if (skip || !keep(name)) return;
  e.name = std::string(name);
  out.push_back(std::move(e));
}

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

int monthOf(std::string_view s) {
  if (s.size() != 3) return 0;
  const std::string l = base::ascii_lower(s);
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == l) return static_cast<int>(i) + 1;
  return 0;
}

struct Field {
  std::string_view text;
  size_t end;  // offset just past it
};

std::vector<Field> fields(std::string_view line, size_t max) {
  std::vector<Field> out;
  size_t i = 0;
  while (i < line.size() && out.size() < max) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    out.push_back({line.substr(start, i - start), i});
  }
  return out;
}

// "drwxr-xr-x 2 owner group 4096 Jan  2 03:04 name", the group or link count sometimes absent.
bool unixLine(std::string_view line, int64_t now, std::vector<RemoteEntry>& out) {
  if (line.size() < 10 || std::string_view("-dlbcps").find(line[0]) == std::string_view::npos) return false;
  auto fs = fields(line, 9);
  // The month is the first field after the mode whose neighbours read as size, day, time.
  for (size_t m = 2; m + 2 < fs.size(); ++m) {
    const int mon = monthOf(fs[m].text);
    auto size = number(fs[m - 1].text);
    auto day = number(fs[m + 1].text);
    if (mon == 0 || !size || !day) continue;
    std::string_view ty = fs[m + 2].text;
    int64_t year = 0, hour = 0, minute = 0;
    bool yearless = false;
    if (auto y = number(ty); y && ty.size() == 4) {
      year = *y;
    } else if (ty.size() == 5 && ty[2] == ':' && digits(ty.substr(0, 2)) && digits(ty.substr(3))) {
      hour = *number(ty.substr(0, 2));
      minute = *number(ty.substr(3));
      yearless = true;
    } else {
      continue;
    }
    const size_t nameAt = fs[m + 2].end + 1;
    if (nameAt > line.size()) return true;
    std::string_view name = line.substr(nameAt);
    RemoteEntry e;
    e.dir = line[0] == 'd';
    e.link = line[0] == 'l';
    if (e.link) {
      if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (!keep(name)) return true;
    if (yearless) {
      std::tm tm{};
      const time_t t = now;
      gmtime_r(&t, &tm);
      year = tm.tm_year + 1900;
      // A date without a year is within the last half year: one "in the future" is last year's.
      auto guess = unixTime(year, mon, *day, hour, minute, 0);
      if (guess && *guess > now + 86400) year--;
    }
    e.mtime = unixTime(year, mon, *day, hour, minute, 0).value_or(0);
    e.size = *size;
    e.name = std::string(name);
    out.push_back(std::move(e));
    return true;
  }
  return false;
}

// "01-02-24  03:04PM       <DIR>          name" or with a size in place of <DIR>.
bool dosLine(std::string_view line, std::vector<RemoteEntry>& out) {
  auto fs = fields(line, 3);
  if (fs.size() < 3) return false;
  std::string_view date = fs[0].text, time = fs[1].text;
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-') return false;
  auto mo = number(date.substr(0, 2)), d = number(date.substr(3, 2)), y = number(date.substr(6));
  if (!mo || !d || !y) return false;
  int64_t year = *y;
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  if (time.size() < 5 || time[2] != ':') return false;
  auto h = number(time.substr(0, 2)), mi = number(time.substr(3, 2));
  if (!h || !mi) return false;
  int64_t hour = *h;
  const std::string suffix = base::ascii_lower(time.substr(5));
  if (suffix == "pm" && hour < 12) hour += 12;
  if (suffix == "am" && hour == 12) hour = 0;
  RemoteEntry e;
  if (fs[2].text == "<DIR>") {
    e.dir = true;
  } else if (auto n = number(fs[2].text)) {
    e.size = *n;
  } else {
    return false;
  }
  size_t at = fs[2].end;
  while (at < line.size() && line[at] == ' ') ++at;
  std::string_view name = line.substr(at);
  if (!keep(name)) return true;
  e.name = std::string(name);
  e.mtime = unixTime(year, *mo, *d, hour, *mi, 0).value_or(0);
  out.push_back(std::move(e));
  return true;
}

}  // namespace

Res<std::vector<RemoteEntry>> parseListing(std::string_view body, bool mlsd, int64_t now) {
  if (body.size() > kListingMax) return FailErr(kListTooMany);
  std::vector<RemoteEntry> out;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.size() > kListLineMax) return Fail(base::Error("a line of the folder listing is too long"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (mlsd) {
      mlsdLine(line, out);
    } else if (!unixLine(line, now, out)) {
      (void)dosLine(line, out);
    }
    if (out.size() > kListEntriesMax) return FailErr(kListTooMany);
  }
  for (auto& e : out) {
    if (e.dir) e.size = 0;
    e.mode.clear();
  }
  sortEntries(out);
  return out;
}

}  // namespace zvt::remotes
