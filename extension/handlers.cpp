/*
 * Gives the command handlers and member lookups one shared behaviour: they return a bad_spec error
 * without reading their arguments, so the spec, dataset and output parameters keep their earlier
 * values.
 */
#include "handlers.h"
namespace quelta::ext {
#define QUELTA_STUB(name) Status name(const json::Value&, RadarSpec&, Dataset&, std::string&) { return RadarError::bad_spec("not implemented"); }
QUELTA_STUB(feed_command)
QUELTA_STUB(feed_batch_command)
QUELTA_STUB(scan_command)
QUELTA_STUB(alerts_command)
QUELTA_STUB(reset_command)
QUELTA_STUB(set_spec_command)
Status member_value(const json::Value&, std::string_view, const json::Value*&) { return RadarError::bad_spec("not implemented"); }
Status member_text(const json::Value&, std::string_view, std::string_view&) { return RadarError::bad_spec("not implemented"); }
}  // namespace quelta::ext
