// The atomic writers of base/file.hpp with the bound the file's own reader reads at: more
// than `max` bytes is refused (ErrTooLarge, "<path>: larger than <max> bytes") and nothing is
// written, so a state file is never left that its reader cannot read back. The forms without
// `max` use kStateFileMax, the bound of a state file read whole.
#pragma once

#include "base/file.hpp"

namespace zvt::base {

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode, size_t max);
Status write_file_atomic_as(const std::string& path, std::string_view pattern, std::string_view data, mode_t mode,
                            size_t max);
Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode,
                      size_t max);

}  // namespace zvt::base
