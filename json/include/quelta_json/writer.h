// The JSON writer's pieces: compact text, the escape table, integer and
// float forms. Writers append to a std::string and never fail (beyond the
// allocation failure of the string itself).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelta::json {

// `text` as a JSON string with its quotes: ", \ and the control bytes are
// escaped (\b \t \n \f \r, other bytes below 0x20 as \u00xx with lowercase
// hex); every other byte, 0x7F and multi-byte characters included, is copied.
void append_string(std::string& out, std::string_view text);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// The float form: null for NaN and infinities; otherwise as
// append_float_form.
void append_double(std::string& out, double v);

// The float form of a finite value (also used inside reader messages):
// shortest round-trip digits d1..dn with decimal exponent E; plain notation
// with a decimal point for -5 <= E <= 15 ("1.0", "0.00001", "12.34",
// "1000000000000000.0", "-0.0"), otherwise "1e+16", "1.5e-7", "5e-324".
void append_float_form(std::string& out, double v);

// Shortest round-trip digits in plain positional notation, never with an
// exponent and without ".0" for whole values: "60", "0.5", "-0",
// "1000000000000000000000"; non-finite values as "inf", "-inf" and "NaN".
std::string plain_decimal(double v);

}  // namespace quelta::json
