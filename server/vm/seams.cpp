// What a start asks of the shared-folder part. Without it a machine boots with no host folder.
#include "server/vm/manager.hpp"
#include "server/vm/provision.hpp"

namespace zvt::vm {

BootShare Manager::shareForBoot() { return {}; }

}  // namespace zvt::vm
