// The fast roads' event reader: one event straight from the text.
//
// Walks the event description (quelta/event_schema.h) like the value-tree
// reader does, but only ever accepts: it returns true only for an event the
// value-tree reader reads as exactly the same event, and false the moment it
// meets anything it leaves to that reader (a syntax error, a repeated member,
// a nested value in an ignored member, a literal or an integer out of range
// where a field needs text or an i64, an unknown tag or side, a missing
// field). After false the cursor is anywhere: the caller gives up and takes
// the general road.
#pragma once

#include <string>

#include "quelta/event.h"
#include "quelta_json/cursor.h"

namespace quelta::protocol {

// An event in object or array form, whitespace before it skipped. `scratch`
// holds decoded strings with escapes.
[[nodiscard]] bool read_event_fast(json::Cursor& cursor, std::string& scratch, Event& out);

// One scalar as the value reader accepts it (strings checked, numbers in
// range); false for containers and for any error.
[[nodiscard]] bool skip_scalar_fast(json::Cursor& cursor, std::string& scratch);

}  // namespace quelta::protocol
