// The Manager's VM manager: set once at start-up (UseVM), absent without a state file.
#pragma once

#include <memory>

#include "server/vm/manager.hpp"

namespace zvt::window {

class Manager;

// None until UseVM stored one, and never without a state file.
std::shared_ptr<vm::Manager> VM(const Manager& m);
// Stores the VM manager; only the first call counts.
void setVM(Manager& m, std::shared_ptr<vm::Manager> vm);
// Whether clients are offered the virtual machine.
bool VMSupported(const Manager& m);

}  // namespace zvt::window
