// FTP directory listings: MLSD's machine form and LIST's Unix and DOS forms. A listing is
// whatever the server sends, so lines and the whole are bounded.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/remotes/fs.hpp"

namespace zvt::remotes {

// The entries of a listing body, "", "." and ".." left out, folders' size 0, sorted. `now`
// (Unix seconds) places LIST dates that carry no year. Lines that fit no form are skipped;
// a line over kListLineMax, a body over kListingMax or more than kListEntriesMax entries are
// refused.
Res<std::vector<RemoteEntry>> parseListing(std::string_view body, bool mlsd, int64_t now);

}  // namespace zvt::remotes
