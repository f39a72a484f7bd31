// evaluate: one symbol's state into per-signal scores and a severity.
//
// Bit-exact: every formula is evaluated in IEEE double, in the written order,
// without fused multiply-add or reassociation.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quelta/spec.h"
#include "quelta/symbol_state.h"

namespace quelta {

// Ordered by key bytes; "severity" is last (every signal key sorts before it).
using Factors = std::vector<std::pair<std::string, double>>;

struct Evaluation {
  double severity = 0.0;
  Factors factors;
};

// Not finite -> +0.0; < 0 -> 0.0; > 1 -> 1.0; otherwise unchanged (-0.0 stays).
double clamp_score(double raw);

// Scores only: the unrounded score of each signal, in spec order.
double signal_score(const SymbolState& state, const Signal& signal);

Evaluation evaluate(const SymbolState& state, std::span<const Signal> signals);

// The factor keys of `signals` (signal_key of each) paired with their index,
// sorted by key bytes: lets a scan build every factor map without
// re-formatting keys per symbol.
struct FactorLayout {
  std::vector<std::pair<std::string, std::size_t>> sorted_keys;
  static FactorLayout for_signals(std::span<const Signal> signals);
};
Evaluation evaluate(const SymbolState& state, std::span<const Signal> signals, const FactorLayout& layout);

}  // namespace quelta
