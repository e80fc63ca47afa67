/*
 * Runs the helper with QEMU as its machine backend.
 */
#include "vmhelper/qemu.hpp"

int main(int argc, char** argv) {
  zvt::vmhelper::QemuBackend backend;
  return zvt::vmhelper::run_helper(argc, argv, backend);
}
