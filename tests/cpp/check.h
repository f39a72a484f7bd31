// A minimal check harness for the C++ test programs: CHECK(cond) records a
// failure with file and line and goes on; main() returns the failure count.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace check {
inline int& failures() {
  static int n = 0;
  return n;
}
inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}
}  // namespace check

#define CHECK(cond) \
  do { if (!(cond)) ::check::fail(__FILE__, __LINE__, #cond); } while (0)
#define CHECK_EQ(a, b)                                                                  \
  do {                                                                                  \
    auto&& check_a_ = (a);                                                              \
    auto&& check_b_ = (b);                                                              \
    if (!(check_a_ == check_b_)) ::check::fail(__FILE__, __LINE__, #a " == " #b);       \
  } while (0)
// Bitwise equality of two doubles (distinguishes -0.0 and +0.0).
#define CHECK_BITS(a, b)                                                                \
  do {                                                                                  \
    double check_a_ = (a), check_b_ = (b);                                              \
    if (std::memcmp(&check_a_, &check_b_, sizeof(double)) != 0) {                       \
      char buf_[96];                                                                    \
      std::snprintf(buf_, sizeof buf_, " (%.17g vs %.17g)", check_a_, check_b_);        \
      ::check::fail(__FILE__, __LINE__, std::string(#a " bits== " #b) + buf_);         \
    }                                                                                   \
  } while (0)
#define CHECK_MAIN_RETURN() (std::printf("%s\n", ::check::failures() ? "FAILED" : "OK"), ::check::failures() ? 1 : 0)
