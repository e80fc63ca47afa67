// Where the running program's own file lies, for the modules and helpers shipped beside it.
#pragma once

#include <string>

namespace zvt::base {

// The folder of the running program's file, as /proc names it; "" when it cannot say. A
// program whose file was replaced (an update) still names the folder it ran from.
std::string program_dir();

}  // namespace zvt::base
