// Personalities of the fake engine other than the built-in claude one. Each lives in its own
// file (fakeengine_<name>.cpp) and registers itself by the program name it answers to; the
// run function gets the whole argv.
#pragma once

#include <string>
#include <vector>

namespace fakeengine {

using RunFn = int (*)(const std::vector<std::string>& args);

// Registers fn for the program name; returns true so it can initialise a static.
bool add_personality(const char* name, RunFn fn);

// Appends one JSON line to the log named by ZVT_FAKE_LOG (no-op without one).
void log_line(const std::string& json_line);

}  // namespace fakeengine

#define FAKEENGINE_PERSONALITY(name, fn) \
  static const bool fakeengine_registered_##fn = ::fakeengine::add_personality(name, fn)
