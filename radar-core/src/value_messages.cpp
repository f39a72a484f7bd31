#include "value_messages.h"

#include <charconv>
#include <iterator>
#include <cstdint>

#include "debug_escape_table.h"
#include "quelta_json/writer.h"

namespace quelta::messages {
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
  std::size_t lo = 0, hi = std::size(kDebugEscapedRanges);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (cp < kDebugEscapedRanges[mid].first) hi = mid;
    else if (cp > kDebugEscapedRanges[mid].last) lo = mid + 1;
    else return true;
  }
  return false;
}

}  // namespace

// Renders the text the way the reference reader's debug form does: quotes
// and backslashes escaped, \t \r \n \0 named, other control characters,
// characters that are not printable and grapheme extenders as \u{hex};
// printable characters, non-ASCII letters included, are kept.
std::string unexpected_string(std::string_view text) {
  std::string out = "string \"";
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
  return out;
}

std::string unexpected_float(double v) {
  std::string out = "floating point `";
  json::append_float_form(out, v);
  out += '`';
  return out;
}

std::string unexpected_unsigned(std::uint64_t v) {
  std::string out = "integer `";
  json::append_u64(out, v);
  out += '`';
  return out;
}

std::string unexpected_signed(std::int64_t v) {
  std::string out = "integer `";
  json::append_i64(out, v);
  out += '`';
  return out;
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string unexpected(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return unexpected_bool(value.as_bool());
    case json::Type::U64: return unexpected_unsigned(value.as_u64());
    case json::Type::I64: return unexpected_signed(value.as_i64());
    case json::Type::F64: return unexpected_float(value.as_f64());
    case json::Type::String: return unexpected_string(value.as_string());
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  return "map";
}

std::string invalid_type(std::string_view what, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(what).append(", expected ").append(expected);
  return out;
}

std::string invalid_value(std::string_view what, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(what).append(", expected ").append(expected);
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  json::append_u64(out, n);
  out.append(", expected ").append(expected);
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out.append(name).append("`");
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out.append(name).append("`");
  return out;
}

std::string unknown_variant(std::string_view name, std::string_view allowed) {
  std::string out = "unknown variant `";
  out.append(name).append("`, expected ").append(allowed);
  return out;
}

}  // namespace quelta::messages
