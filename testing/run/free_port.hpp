// A loopback TCP port for a server under test.
#pragma once

#include <string>

namespace zvt::testing {

// A port the kernel just handed out for 127.0.0.1 and that nothing listens on now. Tests run
// in parallel, so each asks the kernel instead of counting up from a fixed port, which hands
// two tests started together the same one.
std::string FreePort();

}  // namespace zvt::testing
