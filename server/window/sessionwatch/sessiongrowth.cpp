#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/safe_path.hpp"
#include "base/strings.hpp"
#include "server/window/record/sessions.hpp"
#include "server/window/sessionwatch/sessionwatch.hpp"

namespace zvt::window {

namespace json = boost::json;

bool sessionGrowthIsTalk(const std::string& engine, const std::string& path, int64_t oldSize, int64_t newSize) {
  if (baseKind(engine) != "claude" || oldSize < 0 || oldSize >= newSize || newSize - oldSize > kGrowthExamined)
    return true;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return true;
  std::string bytes(static_cast<size_t>(newSize - oldSize), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(oldSize + static_cast<int64_t>(got)));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) return true;
  for (auto raw : base::split(bytes, '\n')) {
    std::string_view line = base::trim_space(raw);
    if (line.empty()) continue;
    json::error_code ec;
    json::value v = json::parse(line, ec);
    // A line still being written is taken as talk.
    if (ec || !v.is_object()) return true;
    auto* type = v.as_object().if_contains("type");
    if (type == nullptr) continue;
    if (!type->is_string()) return true;
    if (type->as_string() == "user" || type->as_string() == "assistant") return true;
  }
  return false;
}

}  // namespace zvt::window
