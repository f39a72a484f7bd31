// Wide scans over JSON text: the inner loops of the tokenizer that look at
// many bytes at once.
//
// On x86-64 (where SSE2 is always present) strings are scanned sixteen
// bytes at a time; elsewhere eight bytes at a time in a 64-bit word, and
// byte by byte where words are not little-endian. Every function reads only
// inside the range it is given and gives the same answer on every road.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define QUELTA_JSON_SSE2 1
#endif

namespace quelta::json::detail {

inline constexpr bool kLittleEndianWords = std::endian::native == std::endian::little;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A byte that ends a plain run of string text: a quote, a backslash, a
// control byte (below 0x20) or a byte above 0x7F.
inline bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Eight string bytes at once (the first byte lowest): the high bit of each
// byte that is a quote, a backslash, a control byte or above 0x7F. The
// lowest set bit marks the first such byte exactly; bits above it may be
// spurious (borrows only run upward).
inline std::uint64_t special_string_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t quote = w ^ (ones * '"');
  std::uint64_t backslash = w ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | w) & highs;
}

// The number of leading bytes of [p, p + n) that are plain string text (no
// quote, backslash, control byte or byte above 0x7F); n when all are.
inline std::size_t plain_string_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#ifdef QUELTA_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (n - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed comparison: bytes above 0x7F are negative, so "below 0x20"
    // catches them together with the control bytes.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), _mm_cmplt_epi8(x, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  if constexpr (kLittleEndianWords) {
    while (n - i >= 8) {
      const std::uint64_t special = special_string_bytes(load_word(p + i));
      if (special != 0) return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
      i += 8;
    }
  }
  while (i < n && !is_string_special(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// The number of leading ASCII digits among the eight bytes of `w` (the
// first byte lowest), 0 to 8.
inline unsigned leading_digits(std::uint64_t w) {
  constexpr std::uint64_t nibbles = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t threes = 0x3030303030303030ULL;
  // A byte is a digit when its high nibble is 3 and adding 6 keeps it 3. A
  // carry out of a byte (0xFA and up, not a digit) only disturbs the bytes
  // after it, so the first non-digit is found exactly.
  const std::uint64_t bad = ((w & nibbles) ^ threes) | (((w + 0x0606060606060606ULL) & nibbles) ^ threes);
  return bad == 0 ? 8u : static_cast<unsigned>(std::countr_zero(bad)) / 8;
}

// The value of the first `k` (1 to 8) bytes of `w`, which are ASCII digits,
// read as a decimal number (the first byte is the most significant digit).
inline std::uint64_t digits_value(std::uint64_t w, unsigned k) {
  // Digit values, moved up so that the k digits fill the top bytes and the
  // bytes below are zeros (leading zeros of an eight-digit number).
  std::uint64_t v = (w - 0x3030303030303030ULL) << (8 * (8 - k));
  v = (v * 10) + (v >> 8);  // pairs of digits in every other byte
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >> 32;
  return v;
}

// Reads the run of ASCII digits at q (up to `end`) into m, as
// m = m * 10^count + value (wrapping modulo 2^64 for long runs: callers
// bound the count themselves); eight bytes at a time where eight are
// readable. Returns the end of the run.
inline const char* accumulate_digits(const char* q, const char* end, std::uint64_t& m) {
  static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  if constexpr (kLittleEndianWords) {
    while (end - q >= 8) {
      const std::uint64_t w = load_word(q);
      const unsigned k = leading_digits(w);
      if (k == 0) return q;
      m = m * kPow10[k] + digits_value(w, k);
      q += k;
      if (k < 8) return q;
    }
  }
  while (q != end && *q >= '0' && *q <= '9') m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
  return q;
}

}  // namespace quelta::json::detail
