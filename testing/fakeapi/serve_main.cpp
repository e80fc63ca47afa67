// Runs the fake Messages API until killed, printing its address (for trying an agent by hand).
#include <unistd.h>

#include <iostream>

#include "testing/fakeapi/fake_api.hpp"

int main() {
  zvt::testing::FakeMessagesAPI api;
  std::cout << api.url() << std::endl;
  for (;;) ::pause();
}
