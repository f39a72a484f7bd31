// SymbolState: one symbol's short market memory.
//
// Invariants: every ring holds at most `window` values after each event;
// window >= 2; the three derivatives series always hold the same number of
// values (they are stored together, one entry per derivatives event, so
// open interest and mark price are read at the same positions).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "quelta/event.h"
#include "quelta/ring.h"
#include "quelta/spec.h"

namespace quelta {

// Whole-number reading of a parameter: finite x > 0 truncated toward zero,
// 2^64-1 for x >= 2^64; 0 for zero, negatives, infinities and NaN.
std::uint64_t as_count(double x);

// One derivatives snapshot as the state keeps it.
struct DerivativesEntry {
  double open_interest;
  double funding_rate;
  double mark_price;
};

struct BookVolumes {
  double bid_volume;
  double ask_volume;
};

class SymbolState {
 public:
  // A fresh state: rings empty, no book, ts at its minimum, window by the
  // window rule over `signals` (1 + the largest as_count of the first
  // parameter of oi_delta, liq_cluster and oi_price_divergence signals, in
  // unsigned 64-bit arithmetic, raised to 2).
  static SymbolState new_for_spec(std::span<const Signal> signals);
  static std::uint64_t window_for(std::span<const Signal> signals);

  explicit SymbolState(std::uint64_t window) : window_(window) {}

  // Applies one event: appends to the rings, replaces the book, ts = max.
  void apply(const Event& event);
  // Back to the fresh state of the same window (rings empty, no book, ts at
  // its minimum), keeping the rings' storage for the next symbol.
  void clear() {
    book_.reset();
    derivatives_.clear();
    liquidations_.clear();
    ts_ = std::numeric_limits<std::int64_t>::min();
  }
  // Sizes the rings for the given numbers of derivatives and liquidation
  // events about to be applied (each capped at the window). Optional: apply
  // grows the rings on its own. May throw std::bad_alloc.
  void reserve(std::size_t derivatives, std::size_t liquidations) {
    derivatives_.reserve(derivatives, window_);
    liquidations_.reserve(liquidations, window_);
  }

  const std::optional<BookVolumes>& book() const { return book_; }
  // Derivatives entries, oldest first (open interest, funding, mark price).
  const Ring<DerivativesEntry>& derivatives() const { return derivatives_; }
  const Ring<double>& liquidations() const { return liquidations_; }
  std::int64_t ts() const { return ts_; }
  std::uint64_t window() const { return window_; }

  // Bytes of heap storage held by the rings (for memory reports).
  std::size_t heap_bytes() const {
    return derivatives_.capacity() * sizeof(DerivativesEntry) + liquidations_.capacity() * sizeof(double);
  }

 private:
  std::optional<BookVolumes> book_;
  Ring<DerivativesEntry> derivatives_;
  Ring<double> liquidations_;
  std::int64_t ts_ = std::numeric_limits<std::int64_t>::min();
  std::uint64_t window_;
};

}  // namespace quelta
