#include "quelta/evaluate.h"
namespace quelta {
double clamp_score(double raw) { return raw; }
double signal_score(const SymbolState&, const Signal&) { return 0.0; }
Evaluation evaluate(const SymbolState&, std::span<const Signal>) { return {}; }
FactorLayout FactorLayout::for_signals(std::span<const Signal>) { return {}; }
Evaluation evaluate(const SymbolState&, std::span<const Signal>, const FactorLayout&) { return {}; }
}  // namespace quelta
