#include "server/transport/http.hpp"

#include "base/strings.hpp"

namespace zvt::transport {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

void HttpReply::set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::iequals_ascii(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace zvt::transport
