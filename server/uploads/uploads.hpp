// The bookkeeping of uploads the server itself stored: one list file per uploads folder.
// Only the names listed here are ever removed by the upload retention.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace zvt::uploads {

inline constexpr std::string_view kListName = ".quorrel-uploads";
// An upload being received is written under this prefix and renamed when it is complete.
inline constexpr std::string_view kPartPrefix = ".wspart-";

// Records that `name` (its base name) was stored in `folder`.
void Note(const std::string& folder, std::string_view name);
// The names listed for `folder`; empty when the list cannot be read.
std::set<std::string> Owned(const std::string& folder);
// Drops `removed` from the list of `folder`; removes the list when no name is left.
void Forget(const std::string& folder, const std::set<std::string>& removed);

}  // namespace zvt::uploads
