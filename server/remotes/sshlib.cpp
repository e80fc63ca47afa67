/*
 * Fills a table of libssh function pointers by name at run time, for callers to go through.
 */
#include "server/remotes/sshlib.hpp"

#include "base/lazy_lib.hpp"

namespace zvt::remotes::sshlib {

const Api& api() {
  return base::lazy::once<Api>("libssh.so.4", [](void* h, Api& a) {
    bool ok = true;
// bind stands before `&& ok`, so one missing name does not stop the later lookups.
#define ZVT_SSH_BIND(name) ok = base::lazy::bind(h, a.name, #name) && ok;
    ZVT_SSH_FUNCTIONS(ZVT_SSH_BIND)
#undef ZVT_SSH_BIND
    return ok;
  });
}

}  // namespace zvt::remotes::sshlib
