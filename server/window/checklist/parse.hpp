// The checklist an agent keeps in its window's folder: where it lives, how it is read
// (bounded, never through a link, never blocking on a planted FIFO), its two signatures and
// how it is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol/records.hpp"

namespace zvt::window {

inline constexpr size_t kChecklistReadMax = 524288;
inline constexpr size_t kChecklistItemsMax = 100;
inline constexpr size_t kChecklistOddMax = 20;

struct checklistDetail {
  int64_t done = 0, checked = 0, blocked = 0, total = 0;
  std::vector<protocol::SupItem> items;
  std::vector<std::string> oddLines;
};

// dir/.quorrel/checklist-<short id>.md
std::string supChecklistPath(const std::string& dir, std::string_view windowId);

// At most the first 512 KiB of a regular file at path; the folders on the way below the
// window folder and the file itself are opened without following links and without
// blocking. None when it cannot be opened.
std::optional<std::string> readChecklistHead(const std::string& path);

checklistDetail parseChecklistText(std::string_view text);
checklistDetail parseChecklistDetail(const std::string& path);
std::pair<std::string, int64_t> parseTestTag(std::string_view text);

std::string checklistSig(const std::vector<protocol::SupItem>& items);
std::string supFileSigText(std::string_view text);
std::string supFileSig(const std::string& path);

// Removes the file and then its folder when that is empty; deletes inside the opened
// folder, so a linked .quorrel cannot lead to another folder's files.
void supClearChecklist(const std::string& path);

std::string supChecklistLines(const std::vector<protocol::SupItem>& items, const std::string& locale);

}  // namespace zvt::window
