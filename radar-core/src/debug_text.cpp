#include "quelta/debug_text.h"

#include <charconv>
#include <cstdint>
#include <iterator>

#include "debug_escape_table.h"

namespace quelta {
namespace {

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i. Text reaching here is valid UTF-8 (the readers check it).
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { ++i; return b; }
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  std::uint32_t cp = b & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Characters from U+0080 up that the reference reader's debug form writes
// as \u{...}: those that are not printable, and grapheme extenders.
bool escaped_in_debug_form(std::uint32_t cp) {
  std::size_t lo = 0, hi = std::size(messages::kDebugEscapedRanges);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (cp < messages::kDebugEscapedRanges[mid].first) hi = mid;
    else if (cp > messages::kDebugEscapedRanges[mid].last) lo = mid + 1;
    else return true;
  }
  return false;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && escaped_in_debug_form(cp))) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
}

}  // namespace quelta
