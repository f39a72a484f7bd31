/*
 * Builds the error texts used when a JSON value is refused. The unexpected functions render the
 * refused value, and the others put such a rendering, a name or a length into a sentence, as in
 * "invalid type: null, expected ...".
 */
#include "value_messages.h"

#include "quelta/debug_text.h"
#include "quelta_json/writer.h"

namespace quelta::messages {

std::string unexpected_string(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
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

// read_limit calls this directly, so an I64 limit is reported as an invalid value, not an invalid
// type.
std::string unexpected_signed(std::int64_t v) {
  std::string out = "integer `";
  json::append_i64(out, v);
  out += '`';
  return out;
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

// Scalars show their content, but arrays and objects give only their shape, so nested data never
// lengthens the message.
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
  // Every case above returns; this covers a type outside the listed ones, where falling off the
  // end would be undefined behaviour.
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

// n need not be the actual length: for a too short array read_record passes the index of the
// required member.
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

// The total count, not the position, picks the separator. A count of zero skips the loop and gives
// an empty string.
std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out = count > 2 ? "one of " : "";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out += count > 2 ? ", " : " or ";
    out.append("`").append(names[k]).append("`");
  }
  return out;
}

// Only name is put in backticks here; allowed is inserted unchanged, so it must arrive already
// formatted.
std::string unknown_variant(std::string_view name, std::string_view allowed) {
  std::string out = "unknown variant `";
  out.append(name).append("`, expected ").append(allowed);
  return out;
}

}  // namespace quelta::messages
