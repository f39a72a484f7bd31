// Reporting a broken invariant in a fuzz harness: what broke, the input and
// a detail (usually the response), then abort so the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz
