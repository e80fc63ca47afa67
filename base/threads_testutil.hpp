// For tests: while a NoNewThreads lives, no thread of this process can start (the default
// stack it asks for is larger than any address space), as under a thread limit.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace zvt::base::testing {

class NoNewThreads {
 public:
  NoNewThreads() {
    ok_ = ::pthread_getattr_default_np(&old_) == 0;
    pthread_attr_t a;
    ::pthread_attr_init(&a);
    ::pthread_attr_setstacksize(&a, size_t{1} << 46);
    if (ok_) ok_ = ::pthread_setattr_default_np(&a) == 0;
    ::pthread_attr_destroy(&a);
  }
  ~NoNewThreads() {
    ::pthread_setattr_default_np(&old_);
    ::pthread_attr_destroy(&old_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  pthread_attr_t old_{};
  bool ok_ = false;
};

}  // namespace zvt::base::testing
