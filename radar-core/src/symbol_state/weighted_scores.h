// The scoring core shared by evaluate and the scans: per-signal scores and
// the severity, without building the factor map (which a scan only needs for
// the alerts it keeps).
#pragma once

#include <span>

#include "quelta/spec.h"
#include "quelta/symbol_state.h"

namespace quelta::detail {

// Scores every signal in spec order and returns the severity. When `scores`
// is not null it receives the unrounded score of each signal (one slot per
// signal).
double weigh_scores(const SymbolState& state, std::span<const Signal> signals, double* scores);

}  // namespace quelta::detail
