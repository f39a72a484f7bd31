// Readers of market events from the value tree.
//
// Each returns nullopt and fills `out` on success, or a RadarError of kind
// Parse with the reader's message (no position); on failure `out` is left
// untouched: the caller receives no events at all.
#pragma once

#include <vector>

#include "quelta/event.h"
#include "quelta/radar_error.h"
#include "quelta_json/value.h"

namespace quelta {

// One event, object form {"kind": TAG, fields...} or array form
// [TAG, fields in declared order...].
Failure event_from_value(const json::Value& value, Event& out);
// An array of events, read in order; the first bad element fails the whole.
Failure events_from_value(const json::Value& value, std::vector<Event>& out);
// An object mapping symbol -> array of events, in ascending key order.
Failure event_lists_from_value(const json::Value& value, EventLists& out);

}  // namespace quelta
