// A minimal check harness for the C++ test programs: CHECK(cond) records a
// failure with file and line and goes on. main() hands the command line to
// check::select() and runs each case with RUN(case_function):
//   program              runs every case, prints OK or FAILED, exit status 1 on a failure
//   program --list       prints the name of every case, one per line, runs none
//   program --run NAME   runs only the case NAME (exit status 2 when there is none)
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

struct Selection {
  bool list = false;
  const char* only = nullptr;  // run just this case
  bool matched = false;
  bool bad_usage = false;
};
inline Selection& selection() {
  static Selection s;
  return s;
}
inline void select(int argc, char** argv) {
  Selection& s = selection();
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    s.list = true;
  } else if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
    s.only = argv[2];
  } else if (argc != 1) {
    s.bad_usage = true;
    std::fprintf(stderr, "usage: %s [--list | --run NAME]\n", argv[0]);
  }
}
inline void run_case(const char* name, void (*body)()) {
  Selection& s = selection();
  if (s.bad_usage) return;
  if (s.list) {
    std::printf("%s\n", name);
    return;
  }
  if (s.only != nullptr && std::strcmp(s.only, name) != 0) return;
  s.matched = true;
  body();
}
inline int finish() {
  const Selection& s = selection();
  if (s.bad_usage) return 2;
  if (s.list) return 0;
  if (s.only != nullptr && !s.matched) {
    std::fprintf(stderr, "no case named %s\n", s.only);
    return 2;
  }
  std::printf("%s\n", failures() ? "FAILED" : "OK");
  return failures() ? 1 : 0;
}
}  // namespace check

// Runs (or lists) one case; its name is the function's name.
#define RUN(case_function) ::check::run_case(#case_function, case_function)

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
#define CHECK_MAIN_RETURN() ::check::finish()
