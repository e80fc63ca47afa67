#include <string>
#include <vector>

#include "zvt/main.hpp"

int main(int argc, char** argv) {
  return zvt::cli::Main(std::vector<std::string>(argv, argv + argc));
}
