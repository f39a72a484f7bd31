// evaluate: one symbol's state into per-signal scores and a severity.
//
// Every formula is computed in IEEE double in the written order (the build
// forbids contraction into fused multiply-add); changing the order of any
// operation changes results in the last bit.
#include "quelta/evaluate.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "weighted_scores.h"

namespace quelta {
namespace {

// Denominators that are market levels are floored instead of tested for
// zero; NaN also becomes the floor.
// The smallest base a relative change is measured against.
constexpr double kBaseFloor = 1e-12;
double floor_level(double v) { return v > kBaseFloor ? v : kBaseFloor; }

// Whether a ring of n entries reaches `lookback` steps back.
bool reaches(std::size_t n, std::uint64_t lookback) {
  return static_cast<std::uint64_t>(n) > lookback;
}

double oi_delta(const SymbolState& s, double lookback, double scale) {
  const auto& d = s.derivatives();
  const std::size_t n = d.size();
  const std::uint64_t back = as_count(lookback);
  if (!reaches(n, back)) return 0.0;
  const double then = d[n - 1 - static_cast<std::size_t>(back)].open_interest;
  const double now = d[n - 1].open_interest;
  return clamp_score(std::fabs((now - then) / floor_level(then)) / scale);
}

double funding_flip(const SymbolState& s, double scale) {
  const auto& d = s.derivatives();
  const std::size_t n = d.size();
  if (n < 2) return 0.0;
  const double now = d[n - 1].funding_rate;
  const double prev = d[n - 2].funding_rate;
  double raw = std::fabs(now) / scale;
  if (now * prev < 0.0) raw = raw + raw;
  return clamp_score(raw);
}

double book_imbalance(const SymbolState& s, double scale) {
  const auto& book = s.book();
  if (!book) return 0.0;
  const double imbalance =
      std::fabs((book->bid_volume - book->ask_volume) / floor_level(book->bid_volume + book->ask_volume));
  return clamp_score(imbalance / scale);
}

// Sums the newest w quantities from the oldest of them to the newest,
// starting from negative zero.
double liq_cluster(const SymbolState& s, double window, double scale) {
  const auto& liq = s.liquidations();
  const std::size_t n = liq.size();
  if (n == 0) return 0.0;
  const std::uint64_t count = as_count(window);
  const std::size_t w = count < n ? static_cast<std::size_t>(count) : n;
  double sum = -0.0;
  for (std::size_t i = n - w; i < n; ++i) sum += liq[i];
  return clamp_score(sum / scale);
}

double oi_price_divergence(const SymbolState& s, double lookback, double scale) {
  const auto& d = s.derivatives();
  const std::size_t n = d.size();
  const std::uint64_t back = as_count(lookback);
  if (!reaches(n, back)) return 0.0;
  const DerivativesEntry& then = d[n - 1 - static_cast<std::size_t>(back)];
  const DerivativesEntry& now = d[n - 1];
  const double roi = (now.open_interest - then.open_interest) / floor_level(then.open_interest);
  const double rpx = (now.mark_price - then.mark_price) / floor_level(then.mark_price);
  double product = rpx * (-roi);
  if (!(product > 0.0)) product = 0.0;
  return clamp_score(product / (scale * scale));
}

}  // namespace

double clamp_score(double raw) {
  if (!std::isfinite(raw)) return 0.0;
  if (raw < 0.0) return 0.0;
  if (raw > 1.0) return 1.0;
  return raw;  // -0.0 stays -0.0
}

double signal_score(const SymbolState& state, const Signal& signal) {
  const auto& p = signal.params;
  switch (signal.kind) {
    case SignalKind::OiDelta: return oi_delta(state, p[0], p[1]);
    case SignalKind::FundingFlip: return funding_flip(state, p[0]);
    case SignalKind::BookImbalance: return book_imbalance(state, p[0]);
    case SignalKind::LiqCluster: return liq_cluster(state, p[0], p[1]);
    case SignalKind::OiPriceDivergence: return oi_price_divergence(state, p[0], p[1]);
  }
  return 0.0;
}

namespace detail {

double weigh_scores(const SymbolState& state, std::span<const Signal> signals, double* scores) {
  double weighted = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const Signal& signal = signals[i];
    const double score = signal_score(state, signal);
    weighted = weighted + score * signal.weight;
    total = total + signal.weight;
    if (scores != nullptr) scores[i] = score;
  }
  return total > 0.0 ? round8(weighted / total) : 0.0;
}

}  // namespace detail

FactorLayout FactorLayout::for_signals(std::span<const Signal> signals) {
  FactorLayout layout;
  layout.sorted_keys.reserve(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) layout.sorted_keys.emplace_back(signal_key(signals[i]), i);
  std::sort(layout.sorted_keys.begin(), layout.sorted_keys.end());
  return layout;
}

Evaluation evaluate(const SymbolState& state, std::span<const Signal> signals, const FactorLayout& layout) {
  constexpr std::size_t kInline = 16;
  double inline_scores[kInline];
  std::unique_ptr<double[]> heap_scores;
  double* scores = inline_scores;
  if (signals.size() > kInline) {
    heap_scores.reset(new double[signals.size()]);
    scores = heap_scores.get();
  }
  Evaluation result;
  result.severity = detail::weigh_scores(state, signals, scores);
  result.factors.reserve(layout.sorted_keys.size() + 1);
  for (const auto& [key, index] : layout.sorted_keys) result.factors.emplace_back(key, round8(scores[index]));
  result.factors.emplace_back("severity", result.severity);
  return result;
}

Evaluation evaluate(const SymbolState& state, std::span<const Signal> signals) {
  return evaluate(state, signals, FactorLayout::for_signals(signals));
}

}  // namespace quelta
