#include "quelta/spec_reader.h"
namespace quelta {
Status read_spec_value(const json::Value&, RadarSpec&) { return RadarError::parse("not implemented"); }
}  // namespace quelta
