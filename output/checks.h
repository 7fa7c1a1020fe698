// Internal assertions: compiled in when TALVEX_CHECKED is defined (both test builds), gone otherwise.
#pragma once

#if defined(TALVEX_CHECKED)
#include <cstdio>
#include <cstdlib>
#define TALVEX_CHECK(condition, message)                                                  \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "talvex check failed: %s (%s:%d)\n", message, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
#else
#define TALVEX_CHECK(condition, message) \
  do {                                   \
  } while (0)
#endif
