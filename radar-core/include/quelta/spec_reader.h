// The two spec readers.
//
// read_spec_text reads the constructor's text straight from its characters,
// members in document order, with positions (" at line L column C") on every
// message; a known key met twice is "duplicate field `KEY`"; unknown members
// are skipped at any depth without a depth limit.
//
// read_spec_value reads the "spec" member of a set_spec command from the
// value tree, members in ascending key order, messages without position.
//
// Both return nullopt and fill `out` on success, or a RadarError of kind
// Parse; on failure `out` is left untouched.
#pragma once

#include <string_view>

#include "quelta/radar_error.h"
#include "quelta/spec.h"
#include "quelta_json/value.h"

namespace quelta {

Failure read_spec_text(std::string_view text, RadarSpec& out);
Failure read_spec_value(const json::Value& value, RadarSpec& out);

}  // namespace quelta
