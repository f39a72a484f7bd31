// Dataset: a handle's market memory, an ordered map from symbol bytes to
// SymbolState (a symbol that is a prefix of another sorts first).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "quelta/event.h"
#include "quelta/spec.h"
#include "quelta/symbol_state.h"

namespace quelta {

class Dataset {
 public:
  using Map = std::map<std::string, SymbolState, std::less<>>;

  // Finds the symbol's state (creating it from `signals` when new) and
  // applies the event. One map lookup. Cannot fail (but may throw
  // std::bad_alloc, leaving the dataset as it was before the call when the
  // state was new).
  void ingest(std::string_view symbol, const Event& event, std::span<const Signal> signals);
  // Applies `events` in order to the symbol's state (created from `signals`
  // when new), all or nothing: the rings are sized for the whole run before
  // the first event is applied, so a failed allocation (std::bad_alloc)
  // leaves the dataset as it was. An empty run creates no state.
  void ingest_all(std::string_view symbol, std::span<const Event> events, std::span<const Signal> signals);

  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Ordered walk: (symbol, state) pairs in ascending symbol order.
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

}  // namespace quelta
