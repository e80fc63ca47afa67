// The masked form of an e-mail address for the account rows.
#pragma once

#include <string>

namespace orvane {

// The first two characters of the part before the first "@" and "•••" (or "••" alone when
// that part has two characters or fewer), then the rest from the "@"; a text without "@" is
// masked whole the same way, the empty text stays empty. Characters are code points.
std::string maskEmail(const std::string& s);

}  // namespace orvane
