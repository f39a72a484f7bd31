/*
 * Appends JSON strings and numbers to a caller's string, and formats doubles as plain decimals.
 * Both double layouts start from shortest_digits, which yields bare digits and a decimal exponent,
 * so what remains is to place the point and the zeros. Zero and non-finite values have to be dealt
 * with before that step.
 */
#include "quelta_json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quelta::json {
namespace {

// 0 = copy as is; otherwise the escape letter, or 'u' for \u00xx.
constexpr unsigned char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,  0,   0,
};

// Shortest round-trip digits of a finite, non-zero |v|: fills digits (no
// sign, no dot, no trailing zeros) and returns the decimal exponent of the
// first digit.
int shortest_digits(double v, char* digits, int& n) {
  char buf[32];
  // For 1500.0 this writes 1.5e+03, so digits becomes "15", n is 2 and 3 is returned.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds d[.ddd]e[+-]XX
  const char* p = buf;
  n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  bool neg = *p == '-';
  // The sign is stepped over by hand because from_chars does not accept a leading plus.
  ++p;
  int e = 0;
  std::from_chars(p, r.ptr, e);
  while (n > 1 && digits[n - 1] == '0') --n;
  return neg ? -e : e;
}

}  // namespace

// Bytes that need no escape are copied in runs: run marks the first byte not yet written and is
// flushed before each escape and once after the loop. Bytes from 0x80 up have a zero table entry,
// so UTF-8 sequences pass through unchanged and are not validated here.
void append_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    unsigned char esc = kEscape[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, p);
    if (esc == 'u') {
      char u[6] = {'\\', 'u', '0', '0', kHex[static_cast<unsigned char>(*p) >> 4], kHex[*p & 0xF]};
      out.append(u, 6);
    } else {
      char e[2] = {'\\', static_cast<char>(esc)};
      out.append(e, 2);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  // JSON has no number form for NaN or infinity.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  append_float_form(out, v);
}

// v must be finite. The output has a point or an exponent, so it stays distinct from an integer:
// 1500.0 keeps its ".0" and 1e16 becomes 1e+16.
void append_float_form(std::string& out, double v) {
  if (v == 0.0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  char digits[32];
  int n = 0;
  int e = shortest_digits(v, digits, n);
  char buf[48];
  char* o = buf;
  if (v < 0) *o++ = '-';
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      std::memcpy(o, digits, n);
      o += n;
      for (int k = 0; k < e - n + 1; ++k) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else if (e >= 0) {
      // 12.5 has digits "125" and e = 1, so two digits go before the point.
      std::memcpy(o, digits, e + 1);
      o += e + 1;
      *o++ = '.';
      std::memcpy(o, digits + e + 1, n - e - 1);
      o += n - e - 1;
    } else {
      *o++ = '0';
      *o++ = '.';
      // 0.00015 has e = -4, so three zeros follow the point before "15".
      for (int k = 0; k < -e - 1; ++k) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    auto r = std::to_chars(o, buf + sizeof buf, e < 0 ? -e : e);
    o = r.ptr;
  }
  out.append(buf, o);
}

// No exponent is used, so the length grows with the magnitude: 1e300 takes 301 characters, too
// many for a small fixed buffer. Whole numbers get no ".0".
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0) return std::signbit(v) ? "-0" : "0";
  char digits[32];
  int n = 0;
  int e = shortest_digits(v, digits, n);
  std::string s;
  if (v < 0) s.push_back('-');
  if (e >= n - 1) {
    s.append(digits, n);
    s.append(static_cast<std::size_t>(e - n + 1), '0');
  } else if (e >= 0) {
    s.append(digits, e + 1);
    s.push_back('.');
    s.append(digits + e + 1, n - e - 1);
  } else {
    s.append("0.");
    s.append(static_cast<std::size_t>(-e - 1), '0');
    s.append(digits, n);
  }
  return s;
}

}  // namespace quelta::json
