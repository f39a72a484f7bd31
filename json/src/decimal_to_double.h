// decimal_to_double: the correctly rounded double of a JSON number literal.
//
// Contract: [first, last) is a whole number literal whose shape the reader
// has checked. Returns std::errc() with `out` set (subnormal results
// included), or std::errc::result_out_of_range when the value overflows or
// underflows to zero (`out` untouched); the caller tells the two apart.
//
// std::from_chars where the standard library has it for floating point;
// otherwise (Apple's libc++) strtod in the "C" locale, which rounds
// correctly there too and never reads a locale's decimal comma.
#pragma once

#include <charconv>
#include <system_error>

#if !defined(__cpp_lib_to_chars) || defined(QUELTA_JSON_STRTOD)
#define QUELTA_JSON_USE_STRTOD 1
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace quelta::json::detail {

inline std::errc decimal_to_double(const char* first, const char* last, double& out) {
#ifndef QUELTA_JSON_USE_STRTOD
  const auto r = std::from_chars(first, last, out);
  if (r.ec == std::errc() && r.ptr != last) return std::errc::invalid_argument;
  return r.ec;
#else
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(first, last);
  char* end = nullptr;
  const double d = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) return std::errc::invalid_argument;
  if (std::isinf(d)) return std::errc::result_out_of_range;
  if (d == 0.0) {
    for (const char c : text) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return std::errc::result_out_of_range;  // underflow
    }
  }
  out = d;
  return std::errc();
#endif
}

}  // namespace quelta::json::detail
