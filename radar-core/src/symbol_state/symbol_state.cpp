#include "quelta/symbol_state.h"
namespace quelta {
std::uint64_t as_count(double) { return 0; }
std::uint64_t SymbolState::window_for(std::span<const Signal>) { return 2; }
SymbolState SymbolState::new_for_spec(std::span<const Signal> s) { return SymbolState(window_for(s)); }
void SymbolState::apply(const Event&) {}
}  // namespace quelta
