// Runs Debian's v2ray in place of the pinned core: "run -c stdin:" becomes "-c stdin:". The
// same process (exec), so its pid, process group and sockets are what the pool watches.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args;
  static char name[] = "v2ray";
  args.push_back(name);
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::strcmp(argv[i], "run") == 0) continue;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  const char* bin = "/usr/bin/v2ray";
  execv(bin, args.data());
  std::perror("v2ray");
  return 127;
}
