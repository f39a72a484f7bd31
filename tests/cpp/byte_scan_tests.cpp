// The tokenizer's wide scans (quelta_json/byte_scan.h) against plain byte
// loops: every length around the sixteen- and eight-byte steps, every
// position of the byte that ends a run, and the ends of the range.
#include <cstdint>
#include <iterator>
#include <string>

#include "check.h"
#include "quelta_json/byte_scan.h"

using namespace quelta::json::detail;

namespace {

std::size_t plain_prefix_bytewise(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && !is_string_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Plain runs of every length up to 48, ended by each kind of special byte
// (or by nothing), and read through ranges that stop before, at and after
// the special byte. DEL (0x7F) is plain text.
void plain_string_prefix_matches_bytes() {
  const unsigned char enders[] = {'"', '\\', 0x00, 0x1F, 0x80, 0xC3, 0xFF};
  bool all_equal = true;
  for (std::size_t length = 0; length <= 48; ++length) {
    std::string plain;
    for (std::size_t i = 0; i < length; ++i) plain += static_cast<char>(i % 3 == 0 ? 0x7F : 'a' + i % 26);
    for (std::size_t e = 0; e <= std::size(enders); ++e) {
      std::string text = plain;
      if (e < std::size(enders)) text += static_cast<char>(enders[e]);
      text += "tail\"";
      for (std::size_t n = 0; n <= text.size(); ++n) {
        all_equal = all_equal && plain_string_prefix(text.data(), n) == plain_prefix_bytewise(text, n);
      }
    }
  }
  CHECK(all_equal);
}

const char* digits_bytewise(const char* q, const char* end, std::uint64_t& m) {
  while (q != end && *q >= '0' && *q <= '9') m = m * 10 + static_cast<std::uint64_t>(*q++ - '0');
  return q;
}

// Runs of 0 to 24 digits (long ones wrap modulo 2^64 alike), ended by bytes
// just beside the digits, by bytes whose carry could spill (0xFA and up),
// or by the end of the range.
void accumulate_digits_matches_bytes() {
  const char enders[] = {'/', ':', '.', 'e', ',', ' ', '\xFA', '\xFF'};
  bool all_equal = true;
  for (std::size_t length = 0; length <= 24; ++length) {
    std::string digits;
    for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + (i * 7 + 3) % 10);
    for (char ender : enders) {
      const std::string text = digits + ender + "123456789";
      for (std::size_t n = 0; n <= text.size(); ++n) {
        std::uint64_t wide = 42, bytewise = 42;
        const char* a = accumulate_digits(text.data(), text.data() + n, wide);
        const char* b = digits_bytewise(text.data(), text.data() + n, bytewise);
        all_equal = all_equal && a == b && wide == bytewise;
      }
    }
  }
  CHECK(all_equal);
  std::uint64_t m = 0;
  const std::string max = "18446744073709551615";
  accumulate_digits(max.data(), max.data() + max.size(), m);
  CHECK_EQ(m, UINT64_MAX);
}

}  // namespace

int main(int argc, char** argv) {
  check::select(argc, argv);
  RUN(plain_string_prefix_matches_bytes);
  RUN(accumulate_digits_matches_bytes);
  return CHECK_MAIN_RETURN();
}
