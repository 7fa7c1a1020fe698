// Internal assertions of code generation; kept in checked builds, where a broken invariant aborts.
#pragma once

#ifdef TALVEX_CHECKED
#include <cstdio>
#include <cstdlib>
// The do/while makes a use one statement, so it can stand unbraced between if and else.
#define TALVEX_CODEGEN_CHECK(condition)                                                     \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: internal check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
#else
// The condition is not evaluated in this form, so an argument must not do work that the
// surrounding code needs.
#define TALVEX_CODEGEN_CHECK(condition) \
  do {                                  \
  } while (0)
#endif
