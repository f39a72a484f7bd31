// The radar spec: signals, threshold, limit, and the lists stored with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelta {

// Tag = declaration order; the JSON name is the only accepted form.
enum class SignalKind : std::uint8_t {
  OiDelta = 0,
  FundingFlip = 1,
  BookImbalance = 2,
  LiqCluster = 3,
  OiPriceDivergence = 4,
};
inline constexpr std::size_t kSignalKindCount = 5;

// "oi_delta", "funding_flip", "book_imbalance", "liq_cluster",
// "oi_price_divergence".
std::string_view kind_name(SignalKind kind);
// 1 for funding_flip and book_imbalance, 2 for the others.
std::size_t param_count(SignalKind kind);
// The kind whose JSON name is exactly `name`, if any.
std::optional<SignalKind> kind_from_name(std::string_view name);

struct Signal {
  SignalKind kind = SignalKind::OiDelta;
  std::vector<double> params;
  double weight = 1.0;
};

struct RadarSpec {
  std::vector<std::string> venues;
  std::vector<std::string> symbols;
  std::vector<Signal> signals;
  double threshold = 0.0;
  std::optional<std::uint64_t> limit;
};

// round(x / 1e-8) * 1e-8 in double, halves away from zero; a negative input
// that rounds to zero gives -0.0.
double round8(double x);

// kind name, "(", round8 of each parameter in shortest plain positional
// digits joined by ",", ")": "oi_delta(60,0.5)", "liq_cluster(-0,2)".
std::string signal_key(const Signal& signal);

}  // namespace quelta
