/*
 * Turns the three kinds of Failure into text: failureText gives the full message, while fsReason
 * and dialReason reduce it to a short Chinese reason that also serves as a translation key. File
 * errors are tested first and fall through to the connection reasons. Matching uses both error
 * codes and lowercased message text.
 */
#include "server/remotes/failure.hpp"

#include "base/strings.hpp"
#include "server/i18n/translate.hpp"

namespace zvt::remotes {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

base::Error connectionLost() { return base::Error(ErrConnLost, "connection lost"); }

std::string failureText(const Failure& f) {
  if (const auto* e = std::get_if<Err>(&f)) return e->text();
  if (const auto* h = std::get_if<HostKeyError>(&f)) return h->text();
  return std::get<base::Error>(f).message();
}

std::string dialReason(const base::Error& e) {
  const std::string text = base::ascii_lower(e.message());
  if (e.is(ErrTimeout) || e.is(base::ErrDeadlineExceeded) || has(text, "timed out") || has(text, "deadline exceeded"))
    return "等了很久没有回应";
  if (has(text, "connection refused")) return "对方拒绝连接,端口对吗";
  if (has(text, "no such host")) return "找不到这个主机名";
  if (has(text, "no route to host") || has(text, "network is unreachable")) return "网络到不了那里";
  // An unrecognised error keeps only its innermost part, in its original case: "open: read: bad
  // packet" becomes "bad packet".
  const std::string& raw = e.message();
  const size_t at = raw.rfind(": ");
  return at == std::string::npos ? raw : raw.substr(at + 2);
}

std::string fsReason(const Failure& f) {
  if (const auto* e = std::get_if<Err>(&f)) return e->Key;
  if (std::holds_alternative<HostKeyError>(f)) return "主机指纹和上次不一样了";
  const auto& e = std::get<base::Error>(f);
  const std::string text = base::ascii_lower(e.message());
  if (e.is(ErrPermission) || has(text, "permission denied") || has(text, "550 permission")) return "没有权限";
  if (e.is(base::ErrNotExist) || has(text, "no such") || has(text, "not found") || has(text, "does not exist") ||
      has(text, "failed to change directory"))
    return "那里没有这个文件或文件夹";
  if (e.is(ErrExist) || has(text, "already exists") || has(text, "file exists")) return "已经有同名的了";
  if (has(text, "not empty")) return "文件夹不是空的";
  // "eof" must be the whole message or its ending, so a name that merely contains those letters
  // does not count as a lost connection.
  if (e.is(ErrEOF) || e.is(ErrConnLost) || has(text, "connection lost") || has(text, "use of closed") ||
      has(text, "broken pipe") || has(text, "connection reset") || text == "eof" || text.ends_with(": eof") ||
      text.starts_with("421 "))
    return "连接断开了";
  if (has(text, "no space") || has(text, "quota")) return "对面的磁盘满了";
  return dialReason(e);
}

bool lost(const Failure& f) {
  // This compares against the sentence fsReason returns, so the two literals must change together.
  return std::holds_alternative<base::Error>(f) && fsReason(f) == "连接断开了";
}

std::string Localize(std::string_view locale, const Failure& f) {
  // An Err takes its own overload because fsReason would return the bare key and lose the
  // arguments.
  if (const auto* e = std::get_if<Err>(&f)) return Localize(locale, *e);
  return i18n::T(locale, fsReason(f));
}

}  // namespace zvt::remotes
