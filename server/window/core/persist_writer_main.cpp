// Test helper: saves complete windows.json snapshots in a loop until it is killed.
// Usage: persist_writer <path> <first generation>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "server/window/core/store.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string path = argv[1];
  long long gen = std::atoll(argv[2]);
  // Tells the test the loop is about to start, so its kill lands inside the saves.
  [[maybe_unused]] ssize_t n = ::write(1, "go\n", 3);
  for (;; ++gen) {
    std::vector<zvt::window::persistedWindow> list(20);
    for (size_t i = 0; i < list.size(); ++i) {
      auto& w = list[i];
      w.id = "w" + std::to_string(i);
      w.dir = "/work/" + w.id;
      w.title = "gen-" + std::to_string(gen);
      w.pending = {{std::string(2000, 'x'), "queued", "", "c" + std::to_string(gen)}};
    }
    if (!zvt::window::savePersistedWindows(path, list)) return 1;
  }
}
