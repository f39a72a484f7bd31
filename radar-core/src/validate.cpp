#include "quelta/validate.h"
namespace quelta {
Status validate_spec(const RadarSpec&) { return std::nullopt; }
}  // namespace quelta
