// The leak tests' stand-in for the server program: the egress probe, and the inside of a
// confinement, as the server itself serves both.
#include <iostream>
#include <string>
#include <vector>

#include "server/egress/probe.hpp"
#include "server/executor/strict.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == zvt::executor::kConfineMode)
    return zvt::executor::ConfineMain(std::vector<std::string>(args.begin() + 1, args.end()));
  return zvt::egress::ProbeMain(std::cout);
}
