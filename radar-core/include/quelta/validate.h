// validate_spec: the ordered rules a spec must pass before it is used.
//
// Rules, first failure wins (messages without the "bad spec: " prefix):
//  1. "at least one signal is required"
//  2. "threshold must be finite"
//  3. "limit must be greater than zero"
//  4. per signal in order: "NAME takes N parameter(s), got M";
//     "NAME weight must be finite and non-negative"; "duplicate signal: KEY".
#pragma once

#include "quelta/radar_error.h"
#include "quelta/spec.h"

namespace quelta {

Failure validate_spec(const RadarSpec& spec);

}  // namespace quelta
