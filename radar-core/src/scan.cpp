// Scans: evaluate every state, select by threshold, rank, cut to the limit.
//
// Selection and ranking need only the severity, so the states are first
// weighed without building factor maps; the factor maps (and the symbol
// copies) are built only for the alerts that survive the cut. Evaluation is
// a pure function, so weighing twice gives the same bits.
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

// Walks (symbol, state) pairs in symbol order and keeps the ranked, cut
// selection.
class Selection {
 public:
  explicit Selection(const RadarSpec& spec) : spec_(spec) {}

  void offer(std::string_view symbol, const SymbolState& state) {
    offer_weighed(symbol, state, detail::weigh_scores(state, spec_.signals, nullptr));
  }
  // The same for a state whose severity is already known.
  void offer_weighed(std::string_view symbol, const SymbolState& state, double severity) {
    ++scanned_;
    if (severity >= spec_.threshold) {  // NaN is never selected
      picked_.push_back(Candidate{total_order_key(severity), symbol, &state});
    }
  }

  void finish(ScanResult& out) {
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
      Evaluation ev = evaluate(*c.state, spec_.signals, layout);
      result.alerts.push_back(Alert{std::string(c.symbol), ev.severity, std::move(ev.factors), c.state->ts()});
    }
    out = std::move(result);
  }

 private:
  const RadarSpec& spec_;
  std::vector<Candidate> picked_;
  std::uint64_t scanned_ = 0;
};

// Events one pool run should hold at least: a fork-join round costs a few
// microseconds, applying an event a few nanoseconds.
constexpr std::size_t kEventsPerRun = 4096;

}  // namespace


Failure scan_dataset(const RadarSpec& spec, const Dataset& dataset, ScanResult& out) {
  if (auto e = validate_spec(spec)) return e;
  Selection selection(spec);
  for (const auto& [symbol, state] : dataset) selection.offer(symbol, state);
  selection.finish(out);
  return std::nullopt;
}

namespace {

// Builds one fresh state per batch entry and hands each to `done(i, state)`
// on the thread that built it, right after its events were applied (while
// it is still in cache). Large batches are spread over `pool` in contiguous
// runs of whole symbols; small ones are built on the calling thread.
template <class Done>
std::vector<SymbolState> build_states_then(std::span<const Signal> signals, const EventLists& batch,
                                           WorkerPool* pool, Done done) {
  const std::size_t n = batch.size();
  std::vector<SymbolState> states(n, SymbolState::new_for_spec(signals));

  std::size_t events = 0;
  for (const SymbolEvents& entry : batch) events += entry.events.size();
  // Runs of whole symbols holding about kEventsPerRun events each; a batch
  // smaller than one run is built on the calling thread.
  const std::size_t per_symbol = n == 0 ? 1 : std::max<std::size_t>(1, events / n);
  const std::size_t grain = events < kEventsPerRun ? std::max<std::size_t>(n, 1)
                                                   : std::max<std::size_t>(1, kEventsPerRun / per_symbol);

  std::atomic<bool> out_of_memory{false};
  auto build = [&](std::size_t begin, std::size_t end) {
    try {
      for (std::size_t i = begin; i < end; ++i) {
        const std::vector<Event>& list = batch[i].events;
        SymbolState& state = states[i];
        // The whole list is known: size the rings once instead of regrowing.
        std::size_t derivatives = 0, liquidations = 0;
        for (const Event& ev : list) {
          derivatives += std::holds_alternative<Derivatives>(ev);
          liquidations += std::holds_alternative<Liquidation>(ev);
        }
        state.reserve(derivatives, liquidations);
        for (const Event& ev : list) state.apply(ev);
        done(i, state);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  };
  if (grain >= n) {
    build(0, n);
  } else {
    (pool != nullptr ? *pool : WorkerPool::shared()).for_each_run(n, grain, build);
  }
  if (out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return states;
}

}  // namespace

std::vector<SymbolState> build_states(std::span<const Signal> signals, const EventLists& batch, WorkerPool* pool) {
  return build_states_then(signals, batch, pool, [](std::size_t, const SymbolState&) {});
}

// The states are weighed where they are built, on the pool; selecting,
// ranking and the factor maps of the kept alerts follow on the calling
// thread.
Failure scan_events(const RadarSpec& spec, const EventLists& batch, ScanResult& out, WorkerPool* pool) {
  if (auto e = validate_spec(spec)) return e;
  std::vector<double> severities(batch.size());
  const std::vector<SymbolState> states =
      build_states_then(spec.signals, batch, pool, [&](std::size_t i, const SymbolState& state) {
        severities[i] = detail::weigh_scores(state, spec.signals, nullptr);
      });
  Selection selection(spec);
  for (std::size_t i = 0; i < batch.size(); ++i) selection.offer_weighed(batch[i].symbol, states[i], severities[i]);
  selection.finish(out);
  return std::nullopt;
}

}  // namespace quelta
