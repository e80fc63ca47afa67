// Invariant checks: a failure is a bug, never the result of outside input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ZVT_CHECK(cond)                                                                  \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "check failed: %s at %s:%d\n", #cond, __FILE__, __LINE__);  \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

#ifdef NDEBUG
#define ZVT_DCHECK(cond) \
  do {                   \
  } while (0)
#else
#define ZVT_DCHECK(cond) ZVT_CHECK(cond)
#endif
