/*
 * Converts signal kinds to and from their names and builds a signal's text key from its kind and
 * rounded parameters.
 */
#include "quelta/spec.h"

#include <array>
#include <cmath>

#include "quelta_json/writer.h"

namespace quelta {
namespace {

// Indexed by the enumerator's value, so the order must match SignalKind's declaration.
constexpr std::array<std::string_view, kSignalKindCount> kKindNames = {
    "oi_delta", "funding_flip", "book_imbalance", "liq_cluster", "oi_price_divergence",
};

}  // namespace

std::string_view kind_name(SignalKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::size_t param_count(SignalKind kind) {
  return kind == SignalKind::FundingFlip || kind == SignalKind::BookImbalance ? 1 : 2;
}

std::optional<SignalKind> kind_from_name(std::string_view name) {
  for (std::size_t tag = 0; tag < kKindNames.size(); ++tag) {
    if (kKindNames[tag] == name) return static_cast<SignalKind>(tag);
  }
  return std::nullopt;
}

// Rounds to eight decimals, halves away from zero: 0.123456789 becomes about 0.12345679.
double round8(double x) { return std::round(x / 1e-8) * 1e-8; }

// The weight is left out, so signals differing only in weight share a key.
std::string signal_key(const Signal& signal) {
  std::string key(kind_name(signal.kind));
  key += '(';
  for (std::size_t i = 0; i < signal.params.size(); ++i) {
    if (i != 0) key += ',';
    key += json::plain_decimal(round8(signal.params[i]));
  }
  key += ')';
  return key;
}

}  // namespace quelta
