/*
 * Talks to the guest over a loopback TCP connection and turns its line-based answer into a
 * ctlResult. ctlCall dials, sends the optional key and one word, then cuts the incoming bytes into
 * lines and hands them to ctlResult::add until "done" arrives. warnProblem turns the collected
 * warning codes into one message for the user. The key functions keep the secret that such a
 * request starts with in a file of the share.
 */
#include "server/vm/control.hpp"

#include <openssl/rand.h>

#include <cctype>

#include "base/file.hpp"
#include "server/egress/stream.hpp"

namespace zvt::vm {

namespace {

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

constexpr size_t kAnswerMax = 16384;
constexpr size_t kMaxWarns = 8;

}  // namespace

// Unwanted characters are skipped rather than ending the scan, and max counts only what is kept:
// "a b!c" with extra "-" and max 2 gives "ab".
std::string keepChars(std::string_view text, std::string_view extra, size_t max) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= max) break;
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x80 && (std::isalnum(u) || extra.find(ch) != std::string_view::npos)) out += ch;
  }
  return out;
}

// The first space splits word from value. A bare "guard" has an empty value and so sets the flag
// to false; a repeated setting overwrites the earlier one, and unknown words are ignored.
void ctlResult::add(std::string_view line) {
  const size_t sp = line.find(' ');
  const std::string word(line.substr(0, sp));
  const std::string rest = sp == std::string_view::npos ? "" : trimmed(line.substr(sp + 1));
  if (word == "warn") {
    std::string lower = rest;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Lowercasing first lets the code match the table in warnProblem: "warn TZ-Missing!" is stored
    // as "tz-missing".
    std::string code = keepChars(lower, "-", 32);
    if (!code.empty() && warns.size() < kMaxWarns) warns.push_back(std::move(code));
  } else if (word == "guard") {
    now.guard = rest == "on";
  } else if (word == "egress") {
    now.egress = rest == "on";
  } else if (word == "locale") {
    now.locale = keepChars(rest, "_.:/+-@", 64);
  } else if (word == "timezone") {
    now.timezone = keepChars(rest, "_.:/+-", 64);
  }
}

std::optional<Problem> warnProblem(const std::vector<std::string>& codes) {
  if (codes.empty()) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"guard-unavailable", "虚拟机里拦不住直连(没有 nft,也没有 iptables):不认代理设置的程序会直接连出去"},
      {"egress-forwarder", "虚拟机里的出口转发没起来,走代理上不了网"},
      {"locale-missing", "虚拟机里装不上这个国家的语言,语言和地区格式没有换"},
      {"tz-missing", "虚拟机里没有这个时区,时区没有换"},
  };
  // The outer loop runs over the table, so table order decides which warning is shown, not the
  // order the guest sent: for tz-missing followed by guard-unavailable, the guard message wins.
  for (const auto& [code, key] : known)
    for (const auto& c : codes)
      if (c == code) return Problem{std::string(key), {}};
  return Problem{"虚拟机里切换国家时有一步没做成(%s)", {codes.front()}};
}

base::Status ctlCall(const base::Context& ctx, int port, std::string_view key, std::string_view word,
                     std::chrono::milliseconds timeout, ctlResult& out) {
  out = ctlResult{};
  egress::StreamPtr conn;
  {
    // Connecting has its own limit of 3 seconds; the caller's timeout starts only once the
    // connection stands.
    auto [dctx, cancel] = ctx.with_timeout(std::chrono::seconds(3));
    auto c = egress::dial_tcp(dctx, "127.0.0.1:" + std::to_string(port));
    cancel();
    if (!c) return base::Fail(ErrCtlUnavailable, ErrCtlUnavailable.name);
    conn = std::move(*c);
  }
  struct Closer {
    egress::Stream& s;
    ~Closer() { s.close(); }
  } closer{*conn};
  conn->set_deadline(egress::Clock::now() + timeout);
  // Cancelling moves the deadline into the past, so a pending read fails at once.
  egress::Stream* raw = conn.get();
  auto hook = ctx.on_done([raw] { raw->set_deadline(egress::Clock::time_point{}); });
  std::string request;
  if (!key.empty()) request += std::string(key) + "\n";
  request += std::string(word) + "\n";
  if (auto st = conn->write(request); !st) return base::Fail(ErrCtlUnavailable, ErrCtlUnavailable.name);

  std::string pending;
  size_t total = 0;
  char buf[4096];
  base::Error readErr;
  bool failed = false;
  auto take = [&](std::string_view piece) -> bool {
    std::string line = trimmed(piece);
    if (line == "done") return true;
    if (!line.empty()) out.add(line);
    return false;
  };
  // Each read is capped to what is left of kAnswerMax, so a guest that never says "done" ends the
  // loop after 16384 bytes and gets ErrCtlClosed.
  while (total < kAnswerMax) {
    auto n = conn->read(buf, std::min(sizeof buf, kAnswerMax - total));
    if (!n) {
      readErr = n.error();
      failed = true;
      break;
    }
    if (*n == 0) break;
    total += *n;
    pending.append(buf, *n);
    size_t nl;
    // A line may be spread over several reads: "do" stays in pending until "ne" and its newline
    // arrive.
    while ((nl = pending.find('\n')) != std::string::npos) {
      if (take(std::string_view(pending).substr(0, nl))) return base::Ok();
      pending.erase(0, nl + 1);
    }
  }
  // After an orderly end, a last line without a newline still counts, so a bare "done" succeeds.
  // After a read error the fragment is not trusted.
  if (!pending.empty() && !failed && take(pending)) return base::Ok();
  if (failed && (readErr.is(egress::ErrNetTimeout) || ctx.done())) return base::Fail(ErrCtlTimeout, ErrCtlTimeout.name);
  if (total > 0) return base::Fail(ErrCtlClosed, ErrCtlClosed.name);
  return base::Fail(ErrCtlUnavailable, ErrCtlUnavailable.name);
}

base::Result<std::string> readControlKey(const std::string& share) {
  auto t = base::read_placed(share + "/control.key", 256, base::Links::Refuse);
  if (!t) return base::Fail(t.error());
  // The file ends with a newline, so the length is checked after trimming.
  std::string k = trimmed(*t);
  if (k.size() != 64) return base::Fail(base::Error("control key malformed"));
  return k;
}

base::Result<std::string> ensureControlKey(const std::string& share) {
  // A missing, unreadable or malformed key all lead to a new one.
  if (auto k = readControlKey(share)) return *k;
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(base::Error("no random bytes for the control key"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string k;
  for (unsigned char c : b) {
    // High half first: byte 0xA7 becomes "a7", and 32 bytes give the 64 characters readControlKey
    // demands.
    k += kHex[c >> 4];
    k += kHex[c & 15];
  }
  if (auto st = writeFileAtomic(share + "/control.key", k + "\n", 0600); !st) return base::Fail(st.error());
  return k;
}

}  // namespace zvt::vm
