#include "quelta/spec_reader.h"
namespace quelta {
Status read_spec_text(std::string_view, RadarSpec&) { return RadarError::parse("not implemented"); }
}  // namespace quelta
