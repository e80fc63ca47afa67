/*
 * Small helpers for the machine code: the default architecture, errors turned into text for the
 * user, and an atomic file write with a fixed temporary name pattern.
 */
#include "server/vm/vm.hpp"

#include "base/file.hpp"
#include "base/statefile.hpp"
#include "server/vm/fetch.hpp"

namespace zvt::vm {

std::string configArch(const Config& cfg) { return cfg.Arch.empty() ? "amd64" : cfg.Arch; }

Problem diskProblem(const base::Error& err) {
  // A full disk gets its own message; any other error is passed on as text.
  if (err.is(base::ErrNoSpace)) return {"这台电脑的磁盘满了,虚拟机没有建好", {}};
  return {"虚拟机没有建好:%s", {err.message()}};
}

std::string netDetail(const base::Error& err) {
  // The request's text is `Get "<url>": <cause>`, wherever it sits in the chain.
  if (!err.is(ErrHTTPRequest)) return err.message();
  const std::string& m = err.message();
  constexpr std::string_view kOpen = "Get \"";
  const size_t at = m.find(kOpen);
  if (at == std::string::npos) return m;
  const size_t from = at + kOpen.size();
  // The closing mark is three characters, quote, colon and space, so the cause starts at close +
  // 3. Text before the opening mark is dropped, and if either mark is missing the message is
  // returned whole.
  const size_t close = m.find("\": ", from);
  if (close == std::string::npos) return m;
  std::string host = mirrorHost(m.substr(from, close - from));
  if (host == "?") host.clear();
  return host + ": " + m.substr(close + 3);
}

base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, size_t max) {
  return base::write_file_atomic_as(path, ".vm-XXXXXX.tmp", data, mode, max);
}

}  // namespace zvt::vm
