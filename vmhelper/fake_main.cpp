// orvane-vm with a pretend machine, for tests of the life cycle.
#include "vmhelper/fake.hpp"

int main(int argc, char** argv) {
  zvt::vmhelper::FakeBackend backend;
  return zvt::vmhelper::run_helper(argc, argv, backend);
}
