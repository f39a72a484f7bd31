// Dataset: the ordered map from symbol to state.
#include "quelta/dataset.h"

#include <utility>
#include <variant>

namespace quelta {

// One search: lower_bound finds the state or the place of a new one. A new
// state receives its first event before it is inserted, so a failed
// allocation leaves the map as it was.
void Dataset::ingest(std::string_view symbol, const Event& event, std::span<const Signal> signals) {
  auto it = map_.lower_bound(symbol);
  if (it != map_.end() && it->first == symbol) {
    it->second.apply(event);
    return;
  }
  SymbolState fresh = SymbolState::new_for_spec(signals);
  fresh.apply(event);
  map_.emplace_hint(it, std::string(symbol), std::move(fresh));
}

void Dataset::ingest_all(std::string_view symbol, std::span<const Event> events, std::span<const Signal> signals) {
  if (events.empty()) return;
  std::size_t derivatives = 0, liquidations = 0;
  for (const Event& e : events) {
    if (std::holds_alternative<Derivatives>(e)) ++derivatives;
    else if (std::holds_alternative<Liquidation>(e)) ++liquidations;
  }
  auto it = map_.lower_bound(symbol);
  if (it != map_.end() && it->first == symbol) {
    SymbolState& state = it->second;
    state.reserve(state.derivatives().size() + derivatives, state.liquidations().size() + liquidations);
    for (const Event& e : events) state.apply(e);  // no allocation left to fail
    return;
  }
  SymbolState fresh = SymbolState::new_for_spec(signals);
  fresh.reserve(derivatives, liquidations);
  for (const Event& e : events) fresh.apply(e);
  map_.emplace_hint(it, std::string(symbol), std::move(fresh));
}

}  // namespace quelta
