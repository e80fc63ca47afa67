// The placeholder formatter for message keys and their translations. It follows printf
// rules for the verbs the catalogue uses (%s %v %d %q %f %e %g %x %X %c %t %%, with flags,
// width and precision) and never reads past its arguments: a missing argument renders as
// "%!d(MISSING)", a value of the wrong kind as "%!d(string=abc)", unused arguments as
// "%!(EXTRA int=3)". Catalogue text is never handed to the C library's printf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/i18n/args.hpp"

namespace zvt::i18n {

std::string format(std::string_view fmt, const Args& args);

// The placeholders of a format in order, each as written ("%s", "%.0f", "%%"), for checking
// that a translation carries the same placeholders as its key.
std::vector<std::string> placeholders(std::string_view fmt);

}  // namespace zvt::i18n
