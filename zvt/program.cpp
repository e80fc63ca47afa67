#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zvt/main.hpp"

int main(int argc, char** argv) {
  // Every connection's thread would otherwise get an arena of its own, kept after it leaves:
  // a few hundred clients coming and going left hundreds of megabytes resident. Two arenas
  // hold that near the idle size; a MALLOC_ARENA_MAX the user set wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
  return zvt::cli::Main(std::vector<std::string>(argv, argv + argc));
}
