// SymbolState: windowed histories of one symbol, filled event by event.
#include "quelta/symbol_state.h"

#include <cmath>
#include <variant>

namespace quelta {

std::uint64_t as_count(double x) {
  // 2^64 as a double; every double at or above it saturates.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(x > 0.0) || std::isinf(x)) return 0;  // zero, negatives, NaN, infinities
  if (x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);  // truncation toward zero
}

std::uint64_t SymbolState::window_for(std::span<const Signal> signals) {
  std::uint64_t longest = 0;
  for (const Signal& s : signals) {
    switch (s.kind) {
      case SignalKind::OiDelta:
      case SignalKind::LiqCluster:
      case SignalKind::OiPriceDivergence: {
        const std::uint64_t count = as_count(s.params.empty() ? 0.0 : s.params.front());
        if (count > longest) longest = count;
        break;
      }
      case SignalKind::FundingFlip:
      case SignalKind::BookImbalance:
        break;
    }
  }
  const std::uint64_t window = longest + 1;  // wraps to 0 at 2^64 - 1
  return window < 2 ? 2 : window;
}

SymbolState SymbolState::new_for_spec(std::span<const Signal> signals) {
  return SymbolState(window_for(signals));
}

// The ring is written before ts, so a failed growth (std::bad_alloc) leaves
// the state exactly as it was.
void SymbolState::apply(const Event& event) {
  std::int64_t ts;
  if (const auto* d = std::get_if<Derivatives>(&event)) {
    derivatives_.push(DerivativesEntry{d->open_interest, d->funding_rate, d->mark_price}, window_);
    ts = d->ts;
  } else if (const auto* o = std::get_if<Orderbook>(&event)) {
    book_ = BookVolumes{o->bid_volume, o->ask_volume};
    ts = o->ts;
  } else {
    const auto& l = *std::get_if<Liquidation>(&event);
    liquidations_.push(l.qty, window_);
    ts = l.ts;
  }
  if (ts > ts_) ts_ = ts;
}

}  // namespace quelta
