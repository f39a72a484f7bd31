#include "quelta/dataset.h"
namespace quelta {
SymbolState& Dataset::state_for(std::string_view symbol, std::span<const Signal> signals) {
  auto it = map_.find(symbol);
  if (it == map_.end()) it = map_.emplace(std::string(symbol), SymbolState::new_for_spec(signals)).first;
  return it->second;
}
void Dataset::ingest(std::string_view symbol, const Event& event, std::span<const Signal> signals) {
  state_for(symbol, signals).apply(event);
}
}  // namespace quelta
