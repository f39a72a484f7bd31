// Scans: evaluate every state, select by threshold, rank, cut to the limit.
//
// Selection and ranking need only the severity, so the states are first
// weighed without building factor maps; the factor maps (and the symbol
// copies) are built only for the alerts that survive the cut. Evaluation is
// a pure function of the state's values, so weighing twice, or weighing a
// state rebuilt from the same events, gives the same bits.
#include "quelta/scan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quelta/validate.h"
#include "quelta/worker_pool.h"
#include "symbol_state/weighted_scores.h"

namespace quelta {
namespace {

// Walks the weighed symbols in symbol order and keeps the ranked, cut
// selection. A candidate holds its state, or the position of the batch entry
// its state is rebuilt from once it survives the cut.
class Selection {
 public:
  explicit Selection(const RadarSpec& spec) : spec_(spec) {}

  void offer(std::string_view symbol, const SymbolState& state) {
    offer_weighed(Candidate{0, symbol, &state}, detail::weigh_scores(state, spec_.signals, nullptr));
  }
  // The same for a candidate whose severity is already known.
  void offer_weighed(Candidate candidate, double severity) {
    ++scanned_;
    if (severity >= spec_.threshold) {  // NaN is never selected
      candidate.rank_key = total_order_key(severity);
      picked_.push_back(candidate);
    }
  }

  // `batch` is where candidates without a state are rebuilt from.
  void finish(ScanResult& out, const EventLists* batch) {
    std::size_t keep = picked_.size();
    if (spec_.limit && *spec_.limit < keep) keep = static_cast<std::size_t>(*spec_.limit);
    if (keep < picked_.size()) {
      std::partial_sort(picked_.begin(), picked_.begin() + static_cast<std::ptrdiff_t>(keep), picked_.end(),
                        candidate_before);
    } else {
      std::sort(picked_.begin(), picked_.end(), candidate_before);
    }
    const FactorLayout layout = FactorLayout::for_signals(spec_.signals);
    ScanResult result;
    result.scanned = scanned_;
    result.alerts.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
      const Candidate& c = picked_[i];
      if (c.state != nullptr) {
        result.alerts.push_back(alert_for(c.symbol, *c.state, layout));
      } else {
        result.alerts.push_back(alert_for(c.symbol, build_state(spec_.signals, (*batch)[c.entry]), layout));
      }
    }
    out = std::move(result);
  }

 private:
  Alert alert_for(std::string_view symbol, const SymbolState& state, const FactorLayout& layout) const {
    Evaluation ev = evaluate(state, spec_.signals, layout);
    return Alert{std::string(symbol), ev.severity, std::move(ev.factors), state.ts()};
  }

  const RadarSpec& spec_;
  std::vector<Candidate> picked_;
  std::uint64_t scanned_ = 0;
};

// Applies one entry's events to `state` (fresh or cleared), its rings sized
// once from the list.
void apply_entry(SymbolState& state, const SymbolEvents& entry) {
  std::size_t derivatives = 0, liquidations = 0;
  for (const Event& ev : entry.events) {
    derivatives += std::holds_alternative<Derivatives>(ev);
    liquidations += std::holds_alternative<Liquidation>(ev);
  }
  state.reserve(derivatives, liquidations);
  for (const Event& ev : entry.events) state.apply(ev);
}

// Events one pool run should hold at least: a fork-join round costs a few
// microseconds, applying an event a few nanoseconds.
constexpr std::size_t kEventsPerRun = 4096;

}  // namespace


Failure scan_dataset(const RadarSpec& spec, const Dataset& dataset, ScanResult& out) {
  if (auto e = validate_spec(spec)) return e;
  Selection selection(spec);
  for (const auto& [symbol, state] : dataset) selection.offer(symbol, state);
  selection.finish(out, nullptr);
  return std::nullopt;
}

SymbolState build_state(std::span<const Signal> signals, const SymbolEvents& entry) {
  SymbolState state = SymbolState::new_for_spec(signals);
  apply_entry(state, entry);
  return state;
}

// Every run builds its symbols one after another in one state, cleared
// between them: a state's values depend only on its events, never on the
// storage its rings had before, so the severities are those of fresh states
// while the allocator is left alone (on two workers, per-symbol allocation
// and first touches of fresh pages cost more than the building itself).
std::vector<double> weigh_batch(std::span<const Signal> signals, const EventLists& batch, WorkerPool* pool) {
  const std::size_t n = batch.size();
  std::vector<double> severities(n);

  std::size_t events = 0;
  for (const SymbolEvents& entry : batch) events += entry.events.size();
  // Runs of whole symbols holding about kEventsPerRun events each; a batch
  // smaller than one run is weighed on the calling thread.
  const std::size_t per_symbol = n == 0 ? 1 : std::max<std::size_t>(1, events / n);
  const std::size_t grain = events < kEventsPerRun ? std::max<std::size_t>(n, 1)
                                                   : std::max<std::size_t>(1, kEventsPerRun / per_symbol);
  const std::uint64_t window = SymbolState::window_for(signals);

  std::atomic<bool> out_of_memory{false};
  auto weigh = [&](std::size_t begin, std::size_t end) {
    try {
      SymbolState state(window);
      for (std::size_t i = begin; i < end; ++i) {
        state.clear();
        apply_entry(state, batch[i]);
        severities[i] = detail::weigh_scores(state, signals, nullptr);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  };
  if (grain >= n) {
    weigh(0, n);
  } else {
    (pool != nullptr ? *pool : WorkerPool::shared()).for_each_run(n, grain, weigh);
  }
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return severities;
}

// The severities are weighed on the pool; selecting, ranking and the kept
// alerts' states and factor maps follow on the calling thread.
Failure scan_events(const RadarSpec& spec, const EventLists& batch, ScanResult& out, WorkerPool* pool) {
  if (auto e = validate_spec(spec)) return e;
  const std::vector<double> severities = weigh_batch(spec.signals, batch, pool);
  Selection selection(spec);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    selection.offer_weighed(Candidate{0, batch[i].symbol, nullptr, i}, severities[i]);
  }
  selection.finish(out, &batch);
  return std::nullopt;
}

}  // namespace quelta
