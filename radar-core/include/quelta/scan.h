// Scans: evaluate a set of per-symbol states, select by threshold, rank and
// cut to the limit.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quelta/dataset.h"
#include "quelta/evaluate.h"
#include "quelta/event.h"
#include "quelta/radar_error.h"
#include "quelta/spec.h"

namespace quelta {

struct Alert {
  std::string symbol;
  double severity;
  Factors factors;
  std::int64_t ts;
};

struct ScanResult {
  std::vector<Alert> alerts;  // ranked, cut to the limit
  std::uint64_t scanned = 0;  // every symbol evaluated
};

class WorkerPool;

// Validates the spec first (its error is returned unchanged); then evaluates
// every state in symbol order, keeps severity >= threshold (NaN never),
// ranks by IEEE 754 total order descending then symbol bytes ascending, and
// keeps the first `limit`.
Failure scan_dataset(const RadarSpec& spec, const Dataset& dataset, ScanResult& out);

// Same over fresh states built from a batch: each symbol's state is built
// and weighed on `pool` (the process-wide pool when null) in contiguous runs
// (weigh_batch); the selection is ranked and cut on the calling thread, which
// rebuilds the states of the kept alerts for their factor maps. Results do
// not depend on the number of workers.
Failure scan_events(const RadarSpec& spec, const EventLists& batch, ScanResult& out,
                   WorkerPool* pool = nullptr);

// The parallel step of scan_events: each batch entry's state is built from
// its events in list order and weighed; returns the severities, one per
// entry at the same position. Large batches are spread over `pool` (the
// process-wide pool when null) in contiguous runs of whole symbols, each run
// reusing one state's storage; small ones are weighed on the calling
// thread. May throw std::bad_alloc (on the calling thread).
std::vector<double> weigh_batch(std::span<const Signal> signals, const EventLists& batch,
                                WorkerPool* pool = nullptr);

// One fresh state built from one entry's events, in list order.
SymbolState build_state(std::span<const Signal> signals, const SymbolEvents& entry);

// A state a scan selected, before ranking.
struct Candidate {
  std::int64_t rank_key;  // total_order_key(severity)
  std::string_view symbol;
  const SymbolState* state;  // null when the state is rebuilt from batch entry `entry`
  std::size_t entry = 0;
};

// Maps a double onto a signed integer whose order is the IEEE 754 total
// order: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The ranking order the scans sort with: true when a ranks before b
// (severity descending in total order, then symbol bytes ascending).
inline bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.rank_key != b.rank_key) return a.rank_key > b.rank_key;
  return a.symbol < b.symbol;
}

}  // namespace quelta
