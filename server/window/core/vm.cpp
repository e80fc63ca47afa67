/*
 * Keeps one shared VM manager per window Manager in a mutex-guarded slot; readers get their own
 * reference, which stays valid after the lock is released.
 */
#include "server/window/core/vm.hpp"

#include <mutex>

#include "server/window/core/manager.hpp"

namespace zvt::window {

namespace {

struct VMSlot {
  std::mutex mu;
  std::shared_ptr<vm::Manager> vm;
};

}  // namespace

std::shared_ptr<vm::Manager> VM(const Manager& m) {
  auto& s = m.slot<VMSlot>();
  std::lock_guard l(s.mu);
  return s.vm;
}

void setVM(Manager& m, std::shared_ptr<vm::Manager> vm) {
  auto& s = m.slot<VMSlot>();
  std::lock_guard l(s.mu);
  // A null first argument leaves the slot open for a later call.
  if (!s.vm) s.vm = std::move(vm);
}

bool VMSupported(const Manager& m) {
  auto v = VM(m);
  return v && v->Supported();
}

}  // namespace zvt::window
