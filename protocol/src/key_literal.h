// A member key the fast roads expect next, compared as a whole: `"NAME":`
// as the first bytes of two little-endian words with masks, so sixteen text
// bytes are compared at once against the key a reader expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quelta_json/byte_scan.h"
#include "quelta_json/cursor.h"

namespace quelta::protocol {

struct KeyLiteral {
  std::string_view name;
  std::uint64_t word[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};
  std::size_t size = 0;
};

constexpr KeyLiteral key_literal(std::string_view name) {
  KeyLiteral k;
  k.name = name;
  auto put = [&k](char c) {
    const std::size_t i = k.size++;
    k.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (i % 8));
    k.mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
  };
  put('"');
  for (char c : name) put(c);
  put('"');
  put(':');
  return k;
}

// True when the text at the cursor (at a key's opening quote) is exactly
// the key `"NAME":` (then consumed, with the whitespace after it): the key
// and colon a reader would have read there. False, with nothing consumed,
// for anything else (another key, whitespace before the colon, an escape,
// fewer than sixteen bytes left, a name too long for two words).
inline bool take_key(json::Cursor& c, const KeyLiteral& k) {
  if constexpr (!json::detail::kLittleEndianWords) {
    return false;
  } else {
    const std::string_view text = c.text();
    if (k.size > 16 || text.size() - c.index() < 16) return false;
    const char* p = text.data() + c.index();
    const std::uint64_t differ = ((json::detail::load_word(p) ^ k.word[0]) & k.mask[0]) |
                                 ((json::detail::load_word(p + 8) ^ k.word[1]) & k.mask[1]);
    if (differ != 0) return false;
    for (std::size_t i = 0; i < k.size; ++i) c.eat();
    c.skip_whitespace();
    return true;
  }
}

}  // namespace quelta::protocol
