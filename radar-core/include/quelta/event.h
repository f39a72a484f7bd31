// Market events: the only market data the radar receives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quelta {

enum class Side : std::uint8_t { Buy, Sell };

struct Derivatives {
  std::int64_t ts;
  double open_interest;
  double funding_rate;
  double mark_price;
};

struct Orderbook {
  std::int64_t ts;
  double bid_volume;
  double ask_volume;
  double best_bid;
  double best_ask;
};

struct Liquidation {
  std::int64_t ts;
  Side side;
  double qty;
  double price;
};

using Event = std::variant<Derivatives, Orderbook, Liquidation>;

// The batch of a scan: symbols in ascending byte order, each with its events
// in list order. Symbols are unique.
struct SymbolEvents {
  std::string symbol;
  std::vector<Event> events;
};
using EventLists = std::vector<SymbolEvents>;

}  // namespace quelta
