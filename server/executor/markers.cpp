#include <string>

#include "server/executor/executor.hpp"

namespace zvt::executor {

std::string UidMarker(std::string_view uid) {
  std::string s(kUidMarker);
  s.append(uid);
  return s;
}

std::string FollowUpMarker(std::string_view id) {
  std::string s(kFollowUpMarker);
  s.append(id);
  return s;
}

std::optional<std::string> ParseSeal(std::string_view chunk) {
  // A seal without a uid would attach the output to nothing; refuse it.
  if (chunk.size() <= kUidMarker.size() || !chunk.starts_with(kUidMarker)) return std::nullopt;
  return std::string(chunk.substr(kUidMarker.size()));
}

std::string StripNul(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\0') s.push_back(c);
  return s;
}

}  // namespace zvt::executor
