// Reading a file line by line with a bound on the line length, for files other programs
// write (engine journals and transcripts).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zvt::base {

// Calls fn for each line of the file (without its line feed; a last line without one counts)
// until fn returns false. A line longer than max_line ends the reading; what came before
// counts. False when the file cannot be opened.
bool for_each_line(const std::string& path, size_t max_line, const std::function<bool(std::string_view)>& fn);

}  // namespace zvt::base
