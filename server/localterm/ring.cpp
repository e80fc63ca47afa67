#include "server/localterm/ring.hpp"

#include <algorithm>

namespace zvt::localterm {

namespace {

constexpr size_t kLineSearch = 4096;
constexpr size_t kPartMax = 32;
constexpr int64_t kParamMax = 1 << 20;

bool digitOrSemi(char c) { return (c >= '0' && c <= '9') || c == ';'; }

}  // namespace

int lastAltSwitch(std::string_view p) {
  int result = 0;
  size_t i = 0;
  for (;;) {
    size_t at = p.find("\x1b[?", i);
    if (at == std::string_view::npos) break;
    i = at + 3;
    size_t j = i;
    while (j < p.size() && digitOrSemi(p[j])) ++j;
    if (j >= p.size() || (p[j] != 'h' && p[j] != 'l')) continue;
    bool alt = false;
    int64_t n = -1;
    for (size_t k = i; k <= j; ++k) {
      char c = p[k];
      if (k < j && c >= '0' && c <= '9') {
        n = std::min<int64_t>((n < 0 ? 0 : n) * 10 + (c - '0'), kParamMax);
      } else {
        if (n == 47 || n == 1047 || n == 1049) alt = true;
        n = -1;
      }
    }
    if (alt) result = p[j] == 'h' ? 1 : -1;
  }
  return result;
}

std::string_view fromLineStart(std::string_view p) {
  size_t nl = p.substr(0, kLineSearch).find('\n');
  if (nl == std::string_view::npos || nl == p.size() - 1) return p;
  return p.substr(nl + 1);
}

void altScan::feed(std::string_view p) {
  if (p.empty()) return;
  std::string joined;
  std::string_view data = p;
  if (!part.empty()) {
    joined = part;
    joined.append(p);
    data = joined;
  }
  if (int s = lastAltSwitch(data); s != 0) on = s > 0;
  std::string_view tail = data.substr(data.size() > kPartMax ? data.size() - kPartMax : 0);
  std::string next;
  if (size_t esc = tail.rfind('\x1b'); esc != std::string_view::npos) {
    std::string_view t = tail.substr(esc);
    bool keep = t == "\x1b" || t == "\x1b[";
    if (!keep && t.size() >= 3 && t.substr(0, 3) == "\x1b[?")
      keep = std::all_of(t.begin() + 3, t.end(), digitOrSemi);
    if (keep) next = t;
  }
  part = std::move(next);
}

void ring::write(std::string_view p) {
  if (p.empty() || cap_ == 0) return;
  alt_.feed(p);
  if (p.size() < cap_) {
    if (!full_) {
      if (buf_.size() + p.size() <= cap_) {
        buf_.append(p);
        size_ = buf_.size();
        return;
      }
      size_t take = cap_ - buf_.size();
      buf_.append(p.substr(0, take));
      p.remove_prefix(take);
      start_ = 0;
      full_ = true;
      size_ = cap_;
    }
    while (!p.empty()) {
      size_t n = std::min(p.size(), cap_ - start_);
      altHead_.feed(std::string_view(buf_).substr(start_, n));
      std::copy(p.begin(), p.begin() + n, buf_.begin() + start_);
      start_ = (start_ + n) % cap_;
      p.remove_prefix(n);
      truncated_ = true;
    }
    return;
  }
  altHead_.feed(bytes());
  altHead_.feed(p.substr(0, p.size() - cap_));
  buf_.assign(p.substr(p.size() - cap_));
  start_ = 0;
  full_ = true;
  size_ = cap_;
  truncated_ = true;
}

std::string ring::bytes() const {
  if (!full_) return buf_;
  std::string out;
  out.reserve(cap_);
  out.append(buf_, start_, std::string::npos);
  out.append(buf_, 0, start_);
  return out;
}

std::pair<std::string, int64_t> ring::snapshot(size_t limit) const {
  std::string all = bytes();
  std::string_view content(all);
  std::string_view res = content;
  if (limit < content.size()) res = fromLineStart(content.substr(content.size() - limit));
  else if (truncated_) res = fromLineStart(content);
  altScan head = altHead_;
  head.feed(content.substr(0, content.size() - res.size()));
  std::string out;
  if (head.on) out.append(kAltOn);
  out.append(res);
  return {std::move(out), lastSeq};
}

ring newRing(size_t cap) {
  ring r(cap);
  r.lastSeq = 1;
  r.write(kSeed);
  return r;
}

ring restoredRing(size_t cap, std::string_view tail, int64_t seq) {
  ring r(cap);
  r.write(tail.empty() ? kSeed : tail);
  r.truncated_ = false;
  r.lastSeq = seq <= 0 ? 1 : seq;
  return r;
}

}  // namespace zvt::localterm
