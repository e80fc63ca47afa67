// A loopback TCP port for a server under test.
#pragma once

#include <string>

namespace zvt::testing {

// A port of 127.0.0.1 that nothing is bound to now, picked at random below the kernel's
// ephemeral range (so no outgoing connection takes it later). Tests run in parallel, so
// each picks at random instead of counting up from a fixed port, which hands two tests
// started together the same one.
std::string FreePort();

}  // namespace zvt::testing
