// What a core's log says went wrong: the last lines it wrote, and the reading of a line as a
// failure the user can act on.
#include "server/egress/xray_pool.hpp"

namespace zvt::egress {

using base::Error;
using base::Result;
using base::Status;

void ringLog::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  // part_ carries an unfinished line from one call to the next. With "ab" held, the bytes "c",
  // newline, "de" store the line "abc" and leave "de".
  part_.append(b);
  size_t start = 0;
  for (size_t nl; (nl = part_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = part_.substr(start, std::min(nl - start, kLineMax));
    lines_.push_back({now_ ? now_() : Clock::now(), std::move(line)});
    while (lines_.size() > kLines) lines_.pop_front();
  }
  part_.erase(0, start);
  // Output without a newline must not pile up: past kPartMax the unfinished piece is dropped
  // whole.
  if (part_.size() > kPartMax) part_.clear();
}

std::optional<DialError> ringLog::failure(Clock::time_point since) {
  std::lock_guard lk(mu_);
  // Newest first, and the first line that explains something wins. Lines stand in order of
  // arrival, so one too old ends the search. With since at 10.0 s, a line from 9.2 s still counts
  // and one from 8.9 s does not.
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->at < since - std::chrono::seconds(1)) break;
    if (auto d = classifyXray(it->text)) return d;
  }
  return std::nullopt;
}

std::string ringLog::lastFailure() {
  std::lock_guard lk(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->text.find("address already in use") != std::string::npos) return "port in use";
    if (it->text.find("Failed to start") != std::string::npos) return "bad configuration";
  }
  return "exited";
}

std::vector<std::string> ringLog::linesForTest() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& l : lines_) out.push_back(l.text);
  return out;
}

std::string ringLog::partForTest() {
  std::lock_guard lk(mu_);
  return part_;
}

std::optional<DialError> classifyXray(std::string_view line) {
  auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
  if (has("REALITY: received real certificate") || has("REALITY: processed invalid connection"))
    return DialError{&ErrLoginRejected, "the node rejected the REALITY key"};
  // Other than the REALITY lines above, a line counts only if it tells of a failed outbound
  // connection. The order of the tests then decides: "lookup x: i/o timeout" is a name failure,
  // not a timeout, and "x509: certificate signed by unknown authority" gets the self-signed text,
  // not the general one.
  if (!has("failed to process outbound traffic") && !has("failed to dial")) return std::nullopt;
  if (has("connection refused")) return DialError{&ErrUnreachable, "connection refused"};
  if (has("no such host") || has("lookup ")) return DialError{&ErrUnreachable, "cannot resolve the proxy host"};
  if (has("i/o timeout") || has("deadline exceeded") || has("timed out")) return DialError{&ErrUnreachable, "timed out"};
  if (has("unknown authority") || has("self-signed") || has("self signed"))
    return DialError{&ErrWrongType, "the proxy's certificate is not trusted (self-signed)"};
  if (has("x509") || has("certificate")) return DialError{&ErrWrongType, "the proxy's certificate is not trusted"};
  if (has("tls:") || has("handshake")) return DialError{&ErrWrongType, "TLS handshake failed"};
  if (has("network is unreachable") || has("no route")) return DialError{&ErrUnreachable, "network unreachable"};
  // Tested last as it names no cause: a line that also holds "connection refused" was answered
  // above.
  if (has("failed to find an available destination")) return DialError{&ErrUnreachable, "connection failed"};
  return std::nullopt;
}

std::string nodeErrDetail(const Error& err) {
  // Just the fixed name is returned; what startErr() appended, such as "bad configuration", stays
  // out of the user's text.
  for (const base::ErrorId* id : {&ErrNodeNotSetUp, &ErrNodesUnsupported, &ErrNodeDownload, &ErrNodeDownloading,
                                  &ErrNodeStart})
    if (err.is(*id)) return id->name;
  // Which feature is missing and what to install is the point of this one.
  if (err.is(ErrNodeCoreLacks)) return err.message();
  return "the node settings are not usable";
}

}  // namespace zvt::egress
