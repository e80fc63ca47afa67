// Where a file the chat page offers is saved: a cleaned name in the download folder that
// never lands on anything already there.
#pragma once

#include <functional>
#include <string>

namespace orvane::ChatURL {

// The path to save `suggested` to inside `dir`. `exists` is asked about each candidate path
// in turn (at most 1000 times); after 999 numbered collisions the name takes a random suffix
// that is not asked about. Touches no file itself.
std::string downloadDestination(const std::string& dir, const std::string& suggested,
                                const std::function<bool(const std::string&)>& exists);
// Whether anything is at `path`, not following a link there: a link (even a dangling one),
// a folder or a special file all count, so a download never writes through them.
bool taken(const std::string& path);

}  // namespace orvane::ChatURL
