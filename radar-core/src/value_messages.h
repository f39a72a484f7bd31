// Message pieces of the record readers (spec and events).
//
// A refused JSON value is rendered as "null", "boolean `true`",
// "integer `5`", "floating point `1.5`" (the writer's float form),
// "string \"abc\"", "sequence" or "map"; the frames below assemble the
// messages around those renderings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quelta_json/value.h"

namespace quelta::messages {

std::string unexpected(const json::Value& value);
std::string unexpected_string(std::string_view text);
std::string unexpected_float(double v);
std::string unexpected_unsigned(std::uint64_t v);
std::string unexpected_signed(std::int64_t v);
std::string unexpected_bool(bool v);

// "invalid type: " + what + ", expected " + expected
std::string invalid_type(std::string_view what, std::string_view expected);
// "invalid value: " + what + ", expected " + expected
std::string invalid_value(std::string_view what, std::string_view expected);
// "invalid length " + n + ", expected " + expected
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `" + name + "`"
std::string missing_field(std::string_view name);
// "duplicate field `" + name + "`"
std::string duplicate_field(std::string_view name);
// The allowed names of a refused one: "`a`" for one, "`a` or `b`" for two,
// "one of `a`, `b`, `c`" for more.
std::string one_of(const std::string_view* names, std::size_t count);
// "unknown variant `" + name + "`, expected " + allowed
std::string unknown_variant(std::string_view name, std::string_view allowed);

}  // namespace quelta::messages
