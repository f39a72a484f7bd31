#include "quelta/event_reader.h"
namespace quelta {
Status event_from_value(const json::Value&, Event&) { return RadarError::parse("not implemented"); }
Status events_from_value(const json::Value&, std::vector<Event>&) { return RadarError::parse("not implemented"); }
Status event_lists_from_value(const json::Value&, EventLists&) { return RadarError::parse("not implemented"); }
}  // namespace quelta
