// localterms.json: the terminals, their last exit codes, sizes and output tails, so that they
// come back (exited) after the server restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zvt::localterm {

inline constexpr size_t kTailSize = 64 << 10;

struct savedTerm {
  std::string id;
  std::string title;
  std::string dir;
  std::string shellId;
  std::string shellName;
  int64_t created = 0;     // Unix milliseconds
  int64_t lastActive = 0;  // Unix milliseconds
  int64_t exitCode = 0;
  int64_t seq = 0;
  std::string tail;  // raw bytes (base64 in the file)
  int64_t cols = 0;
  int64_t rows = 0;
};

// Compact JSON, version 1.
std::string encodeSaved(const std::vector<savedTerm>& records);
// The records a file's text holds, by the load rules (at most maxTerms, no empty id or
// folder, no repeated id, tails cut to kTailSize); an error for text that is not this shape.
base::Result<std::vector<savedTerm>> parseSaved(std::string_view text, size_t maxTerms);

// Private (0600) and replaced whole; a missing folder is made 0700.
base::Status writeSaved(const std::string& path, const std::vector<savedTerm>& records);
// Never fails: problems are logged and give no records.
std::vector<savedTerm> loadSaved(const std::string& path, size_t maxTerms);

std::string base64Encode(std::string_view raw);
// Standard alphabet with padding; false for anything else.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace zvt::localterm
