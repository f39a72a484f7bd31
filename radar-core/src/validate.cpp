/*
 * Checks a RadarSpec and returns the first problem found as a bad_spec error, or nullopt when
 * every check passes. Spec-wide checks run before the per-signal ones, which follow spec order.
 */
#include "quelta/validate.h"

#include <cmath>
#include <set>
#include <string>

namespace quelta {
namespace {

std::string count_message(const Signal& signal) {
  std::string msg(kind_name(signal.kind));
  msg += " takes ";
  msg += std::to_string(param_count(signal.kind));
  msg += " parameter(s), got ";
  msg += std::to_string(signal.params.size());
  return msg;
}

std::string weight_message(const Signal& signal) {
  std::string msg(kind_name(signal.kind));
  msg += " weight must be finite and non-negative";
  return msg;
}

}  // namespace

Failure validate_spec(const RadarSpec& spec) {
  if (spec.signals.empty()) return RadarError::bad_spec("at least one signal is required");
  if (!std::isfinite(spec.threshold)) return RadarError::bad_spec("threshold must be finite");
  if (spec.limit && *spec.limit == 0) return RadarError::bad_spec("limit must be greater than zero");

  std::set<std::string, std::less<>> seen;
  for (const Signal& signal : spec.signals) {
    // signal_score indexes params by position without a bounds check, so the count must match
    // before scoring.
    if (signal.params.size() != param_count(signal.kind)) return RadarError::bad_spec(count_message(signal));
    // NaN < 0.0 is false, so isfinite has to catch NaN; a zero weight passes.
    if (!std::isfinite(signal.weight) || signal.weight < 0.0) return RadarError::bad_spec(weight_message(signal));
    // On a duplicate, insert returns the entry already in the set, so *at is valid either way.
    auto [at, inserted] = seen.insert(signal_key(signal));
    if (!inserted) return RadarError::bad_spec("duplicate signal: " + *at);
  }
  return std::nullopt;
}

}  // namespace quelta
