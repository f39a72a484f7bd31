#include "quelta_json/cursor.h"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "decimal_to_double.h"
#include "utf8.h"

namespace quelta::json {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and
// the control bytes.
constexpr bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The exponent accumulator refuses to pass i32's maximum, digit by digit.
constexpr std::int32_t kExpMax = 2147483647;
bool exponent_overflows(std::int32_t exp, int digit) {
  return exp >= kExpMax / 10 && (exp > kExpMax / 10 || digit > kExpMax % 10);
}

}  // namespace

bool Cursor::parse_ident(const char* rest, SyntaxError& err) {
  for (const char* e = rest; *e != '\0'; ++e) {
    if (i_ >= n_) {
      err = error(SyntaxCode::EofWhileParsingValue);
      return false;
    }
    char c = p_[i_++];
    if (c != *e) {
      err = error(SyntaxCode::ExpectedSomeIdent);
      return false;
    }
  }
  return true;
}

// Byte classes inside a string: 0 plain, 1 stop (quote, backslash, control
// byte), 2 a byte of a multi-byte character.
constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Advances over plain string bytes: stops at a quote, a backslash, a control
// byte or the end; notes whether any byte above 0x7F was passed.
inline void Cursor::skip_plain(bool& saw_high) {
  for (;;) {
    while (n_ - i_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + i_, 8);
      if (detail::special_string_bytes(w) != 0) break;
      i_ += 8;
    }
    // At most eight bytes one by one, then back to whole words.
    std::size_t stop = n_ - i_ >= 8 ? i_ + 8 : n_;
    for (; i_ < stop; ++i_) {
      std::uint8_t k = kStringClass[static_cast<unsigned char>(p_[i_])];
      if (k == 0) continue;
      if (k == 1) return;
      saw_high = true;
    }
    if (i_ >= n_) return;
  }
}

bool Cursor::parse_string(std::string& scratch, std::string_view& out, SyntaxError& err) {
  std::size_t start = i_;
  bool escaped = false;
  bool saw_high = false;
  for (;;) {
    skip_plain(saw_high);
    if (i_ >= n_) {
      err = error(SyntaxCode::EofWhileParsingString);
      return false;
    }
    char c = p_[i_];
    if (c == '"') {
      if (escaped) scratch.append(p_ + start, i_ - start);
      ++i_;
      out = escaped ? std::string_view(scratch) : std::string_view(p_ + start, i_ - 1 - start);
      // Bytes that are not UTF-8 are refused once the string is complete.
      if (saw_high && !utf8::is_valid(out)) {
        err = error(SyntaxCode::InvalidUnicodeCodePoint);
        return false;
      }
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(p_ + start, i_ - start);
      ++i_;
      if (!parse_escape(scratch, err)) return false;
      start = i_;
      continue;
    }
    // A control byte: counted as consumed.
    ++i_;
    err = error(SyntaxCode::ControlCharacterWhileParsingString);
    return false;
  }
}

bool Cursor::decode_hex_escape(std::uint16_t& out, SyntaxError& err) {
  if (i_ + 4 > n_) {
    i_ = n_;
    err = error(SyntaxCode::EofWhileParsingString);
    return false;
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(p_[i_]));
    ++i_;
    if (v < 0) {
      err = error(SyntaxCode::InvalidEscape);
      return false;
    }
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool Cursor::parse_escape(std::string& scratch, SyntaxError& err) {
  if (i_ >= n_) {
    err = error(SyntaxCode::EofWhileParsingString);
    return false;
  }
  char c = p_[i_++];
  switch (c) {
    case '"': scratch.push_back('"'); return true;
    case '\\': scratch.push_back('\\'); return true;
    case '/': scratch.push_back('/'); return true;
    case 'b': scratch.push_back('\b'); return true;
    case 'f': scratch.push_back('\f'); return true;
    case 'n': scratch.push_back('\n'); return true;
    case 'r': scratch.push_back('\r'); return true;
    case 't': scratch.push_back('\t'); return true;
    case 'u': break;
    default:
      err = error(SyntaxCode::InvalidEscape);
      return false;
  }
  std::uint16_t n1 = 0;
  if (!decode_hex_escape(n1, err)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    err = error(SyntaxCode::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch, n1);
    return true;
  }
  // A first surrogate half must be followed by \u and a second half.
  for (char want : {'\\', 'u'}) {
    if (i_ >= n_) {
      err = error(SyntaxCode::EofWhileParsingString);
      return false;
    }
    if (p_[i_++] != want) {
      err = error(SyntaxCode::UnexpectedEndOfHexEscape);
      return false;
    }
  }
  std::uint16_t n2 = 0;
  if (!decode_hex_escape(n2, err)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    err = error(SyntaxCode::LoneLeadingSurrogateInHexEscape);
    return false;
  }
  std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
  append_utf8(scratch, cp);
  return true;
}

namespace {

// The value of a simple number from its significand m (at most 15 digits)
// and its count of fraction digits (at most 15).
bool finish_simple_number(bool negative, std::uint64_t m, std::ptrdiff_t fraction, Number& out) {
  if (fraction == 0) {
    if (!negative) {
      out.type = Type::U64;
      out.u = m;
    } else if (m == 0) {
      out.type = Type::F64;
      out.f = -0.0;
    } else {
      out.type = Type::I64;
      out.i = -static_cast<std::int64_t>(m);
    }
    return true;
  }
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
                                      1e14, 1e15};
  double v = static_cast<double>(m) / kPow10[fraction];
  out.type = Type::F64;
  out.f = negative ? -v : v;
  return true;
}

// The short decimal INT.FRAC with at most seven digits in all (prices,
// rates, sizes) read from one 64-bit word: the dot is taken out by moving
// the bytes after it down one place, and the seven digits or fewer are
// valued at once. q is at the first digit; needs nine readable bytes. On
// success q is past the literal; false (nothing read) for any other form,
// which the digit-by-word reader then handles.
bool read_short_decimal(const char*& q, const char* end, bool leading_zero, std::uint64_t& m,
                        std::ptrdiff_t& fraction) {
  if constexpr (detail::kLittleEndianWords) {
    if (end - q < 9) return false;
    const std::uint64_t w = detail::load_word(q);
    const unsigned int_digits = detail::leading_digits(w);  // 1 to 8: q is at a digit
    if (int_digits == 8 || q[int_digits] != '.' || (leading_zero && int_digits > 1)) return false;
    const std::uint64_t int_bytes = (std::uint64_t{1} << (8 * int_digits)) - 1;
    const std::uint64_t merged = (w & int_bytes) | (detail::load_word(q + 1) & ~int_bytes);
    const unsigned digits = detail::leading_digits(merged);
    // No fraction digit, or eight digits that may go on: the other reader.
    if (digits == int_digits || digits == 8) return false;
    const char* const after = q + 1 + digits;  // the first byte after the literal's digits (readable)
    if (*after == 'e' || *after == 'E') return false;
    m = detail::digits_value(merged, digits);
    fraction = static_cast<std::ptrdiff_t>(digits - int_digits);
    q = after;
    return true;
  } else {
    (void)q, (void)end, (void)leading_zero, (void)m, (void)fraction;
    return false;
  }
}

}  // namespace

// The common number: [-]INT[.FRAC] with at most 15 digits in all and no
// exponent. Its value is exact as an integer below 2^53, and a quotient by
// an exact power of ten is one correctly rounded division. Anything else
// (and every malformed number) is left to the full reader, with nothing
// consumed.
bool Cursor::parse_simple_number(Number& out) {
  const char* q = p_ + i_;
  const char* const end = p_ + n_;
  const bool negative = q != end && *q == '-';
  if (negative) ++q;
  if (q == end || !is_digit(*q)) return false;
  const bool leading_zero = *q == '0';
  std::uint64_t m = 0;
  std::ptrdiff_t fraction = 0;
  if (read_short_decimal(q, end, leading_zero, m, fraction)) {
    i_ = static_cast<std::size_t>(q - p_);
    return finish_simple_number(negative, m, fraction, out);
  }
  const char* const int_start = q;
  q = detail::accumulate_digits(q, end, m);
  const std::ptrdiff_t int_digits = q - int_start;
  if (int_digits > 15 || (leading_zero && int_digits > 1)) return false;
  if (q != end && *q == '.') {
    const char* const frac_start = ++q;
    q = detail::accumulate_digits(q, end, m);
    fraction = q - frac_start;
    if (fraction == 0 || int_digits + fraction > 15) return false;
  }
  if (q != end && (*q == 'e' || *q == 'E')) return false;
  i_ = static_cast<std::size_t>(q - p_);
  return finish_simple_number(negative, m, fraction, out);
}

bool Cursor::scan_number_shape(NumberShape& shape, SyntaxError& err, Walk walk) {
  // Where the text ends inside the number, the readers say "EOF while
  // parsing a value" and the skipping reader "invalid number".
  const SyntaxCode early_end = walk == Walk::Read ? SyntaxCode::EofWhileParsingValue : SyntaxCode::InvalidNumber;
  shape.start = i_;
  shape.negative = peek() == '-';
  if (shape.negative) ++i_;
  // Integer part.
  if (i_ >= n_) {
    err = error(early_end);
    return false;
  }
  shape.int_start = i_;
  char first = p_[i_++];
  if (first == '0') {
    if (is_digit(peek())) {
      err = peek_error(SyntaxCode::InvalidNumber);
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    err = error(SyntaxCode::InvalidNumber);
    return false;
  }
  shape.int_end = shape.frac_start = shape.frac_end = i_;
  if (peek() == '.') {
    ++i_;
    shape.frac_start = i_;
    while (is_digit(peek())) ++i_;
    shape.frac_end = i_;
    if (shape.frac_end == shape.frac_start) {
      err = peek_error(at_end() ? early_end : SyntaxCode::InvalidNumber);
      return false;
    }
  }
  shape.exp_start = shape.exp_end = i_;
  shape.exp_negative = false;
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') shape.exp_negative = p_[i_++] == '-';
    if (i_ >= n_) {
      err = error(early_end);
      return false;
    }
    if (!is_digit(p_[i_++])) {
      err = error(SyntaxCode::InvalidNumber);
      return false;
    }
    shape.exp_start = i_ - 1;
    while (is_digit(peek())) ++i_;
    shape.exp_end = i_;
  }
  return true;
}

bool Cursor::parse_full_number(Number& out, SyntaxError& err) {
  NumberShape shape;
  if (!scan_number_shape(shape, err, Walk::Read)) return false;
  const std::size_t start = shape.start, int_start = shape.int_start, int_end = shape.int_end;
  const std::size_t frac_start = shape.frac_start, frac_end = shape.frac_end;
  const bool negative = shape.negative;
  const bool is_float = i_ > int_end;  // a fraction or an exponent follows the integer digits
  std::int64_t exponent = 0;  // the literal's exponent, when it fits in i32
  if (shape.exp_end > shape.exp_start) {
    std::int32_t exp = 0;
    for (std::size_t k = shape.exp_start; k < shape.exp_end; ++k) {
      const int digit = p_[k] - '0';
      if (k > shape.exp_start && exponent_overflows(exp, digit)) {
        // An exponent beyond i32: out of range for a non-zero significand
        // with a positive exponent (reported at the digit that overflowed),
        // otherwise zero.
        bool zero_significand = true;
        for (std::size_t z = int_start; z < int_end && zero_significand; ++z) zero_significand = p_[z] == '0';
        for (std::size_t z = frac_start; z < frac_end && zero_significand; ++z) zero_significand = p_[z] == '0';
        if (!zero_significand && !shape.exp_negative) {
          err = SyntaxError{SyntaxCode::NumberOutOfRange, k + 1};
          return false;
        }
        out.type = Type::F64;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    exponent = shape.exp_negative ? -exp : exp;
  }
  if (!is_float) {
    // Integer literal: u64 when it fits (i64 when negative and it fits).
    std::uint64_t v = 0;
    if (std::from_chars(p_ + int_start, p_ + int_end, v).ec == std::errc()) {
      if (!negative) {
        out.type = Type::U64;
        out.u = v;
        return true;
      }
      if (v == 0) {
        out.type = Type::F64;
        out.f = -0.0;
        return true;
      }
      if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.type = Type::I64;
        out.i = static_cast<std::int64_t>(0 - v);
        return true;
      }
    }
  }
  // Everything else is the correctly rounded double of the literal.
  double d = 0.0;
  const std::errc ec = detail::decimal_to_double(p_ + start, p_ + i_, d);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude of the literal.
    std::int64_t magnitude = 0;
    bool found = false;
    std::int64_t int_digits = static_cast<std::int64_t>(int_end - int_start);
    for (std::size_t k = int_start; k < int_end && !found; ++k) {
      if (p_[k] != '0') { found = true; magnitude = int_digits - static_cast<std::int64_t>(k - int_start); }
    }
    for (std::size_t k = frac_start; k < frac_end && !found; ++k) {
      if (p_[k] != '0') { found = true; magnitude = -static_cast<std::int64_t>(k - frac_start); }
    }
    if (magnitude + exponent > 0) {
      err = error(SyntaxCode::NumberOutOfRange);
      return false;
    }
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    err = error(SyntaxCode::InvalidNumber);  // cannot happen: the shape was checked
    return false;
  }
  out.type = Type::F64;
  out.f = d;
  return true;
}

bool Cursor::ignore_string(SyntaxError& err) {
  for (;;) {
    while (i_ < n_ && !is_string_stop(static_cast<unsigned char>(p_[i_]))) ++i_;
    if (i_ >= n_) {
      err = error(SyntaxCode::EofWhileParsingString);
      return false;
    }
    char c = p_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') {
      // The skipping reader stops before the control byte.
      err = error(SyntaxCode::ControlCharacterWhileParsingString);
      return false;
    }
    ++i_;
    if (i_ >= n_) {
      err = error(SyntaxCode::EofWhileParsingString);
      return false;
    }
    char e = p_[i_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex_escape(ignored, err)) return false;
        break;
      }
      default:
        err = error(SyntaxCode::InvalidEscape);
        return false;
    }
  }
}

bool Cursor::ignore_number(SyntaxError& err) {
  NumberShape shape;
  return scan_number_shape(shape, err, Walk::Skip);
}

bool Cursor::ignore_value(SyntaxError& err) {
  // The open containers, innermost last: '[' or '{', each with its "no
  // child read yet" flag.
  std::string stack;
  std::string first;  // 1: no child read yet
  std::string unused;
  for (;;) {
    int c = skip_whitespace();
    if (c < 0) {
      err = peek_error(SyntaxCode::EofWhileParsingValue);
      return false;
    }
    switch (c) {
      case 'n': ++i_; if (!parse_ident("ull", err)) return false; break;
      case 't': ++i_; if (!parse_ident("rue", err)) return false; break;
      case 'f': ++i_; if (!parse_ident("alse", err)) return false; break;
      case '"': ++i_; if (!ignore_string(err)) return false; break;
      case '[': case '{':
        ++i_;
        stack.push_back(static_cast<char>(c));
        first.push_back(1);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!ignore_number(err)) return false;
          break;
        }
        err = peek_error(SyntaxCode::ExpectedSomeValue);
        return false;
    }
    // Close every container that ends here, then stop before the next value.
    for (;;) {
      if (stack.empty()) return true;
      const bool object = stack.back() == '{';
      std::string_view key;
      bool none_read = first.back() != 0;
      Step step = object ? next_key(none_read, unused, key, err, Walk::Skip)
                         : next_element(none_read, err, Walk::Skip);
      first.back() = none_read ? 1 : 0;
      if (step == Step::Failed) return false;
      if (step == Step::Item) {
        if (object && !colon(err)) return false;
        break;
      }
      ++i_;
      stack.pop_back();
      first.pop_back();
    }
  }
}

}  // namespace quelta::json
