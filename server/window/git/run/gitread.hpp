// Reading what git prints for the phone's repository view. File names and commit subjects
// come from the repository, so these readers take any bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/protocol/records.hpp"

namespace zvt::window {

// The most changed files the view lists; `dirty` still counts them all.
inline constexpr size_t kGitMaxFiles = 80;

// `rev-list --left-right --count @{upstream}...HEAD`: behind, then ahead.
void readAheadBehind(std::string_view out, protocol::GitInfo& info);
// `status --porcelain`: one changed file per line that is not blank.
void readStatusLines(std::string_view out, protocol::GitInfo& info);
// `log --pretty=format:%H%x1f%h%x1f%s%x1f%cr`: a commit per line of four fields.
void readCommits(std::string_view out, protocol::GitInfo& info);

}  // namespace zvt::window
