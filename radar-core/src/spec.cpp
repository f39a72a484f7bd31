#include "quelta/spec.h"
namespace quelta {
std::string_view kind_name(SignalKind) { return "oi_delta"; }
std::size_t param_count(SignalKind) { return 2; }
std::optional<SignalKind> kind_from_name(std::string_view) { return std::nullopt; }
double round8(double x) { return x; }
std::string signal_key(const Signal&) { return {}; }
}  // namespace quelta
