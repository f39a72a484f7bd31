// The market events described once.
//
// For each alternative of Event, in the variant's order: its tag (the text
// of "kind" or of the array form's first element), its name in the readers'
// messages, and its fields in declared order, each with its JSON name, the
// kind of value it takes and the member it fills. The array form lists the
// fields in this order, so its length is the number of fields.
//
// Both event readers walk this description: the value-tree reader
// (event_reader.h) and the feed fast path that reads straight from the text.
// Adding a field to an event is one line here (beside the member itself);
// a member without its line does not compile (see the static_asserts).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "quelta/event.h"

namespace quelta::event_schema {

// What a field takes: an integer in i64's range (the timestamp), any number
// (read as the nearest double), or a side ("buy" / "sell", or the one-member
// object form {"buy": null}).
enum class FieldType : std::uint8_t { Timestamp, Number, Side };

template <class Record>
struct Field {
  std::string_view name;
  FieldType type;
  std::int64_t Record::*timestamp = nullptr;  // FieldType::Timestamp
  double Record::*number = nullptr;           // FieldType::Number
  Side Record::*side = nullptr;               // FieldType::Side
};

template <class Record>
constexpr Field<Record> timestamp(std::string_view name, std::int64_t Record::*member) {
  return {name, FieldType::Timestamp, member, nullptr, nullptr};
}
template <class Record>
constexpr Field<Record> number(std::string_view name, double Record::*member) {
  return {name, FieldType::Number, nullptr, member, nullptr};
}
template <class Record>
constexpr Field<Record> side(std::string_view name, Side Record::*member) {
  return {name, FieldType::Side, nullptr, nullptr, member};
}

template <class R, std::size_t N>
struct Variant {
  using Record = R;
  static constexpr std::size_t kFieldCount = N;
  std::string_view tag;        // "derivatives"
  std::string_view type_name;  // "Derivatives", as messages name it
  std::array<Field<R>, N> fields;
};

// The member holding the tag in the object form.
inline constexpr std::string_view kTagName = "kind";

inline constexpr std::tuple kVariants{
    Variant<Derivatives, 4>{"derivatives", "Derivatives", {{
        timestamp("ts", &Derivatives::ts),
        number("open_interest", &Derivatives::open_interest),
        number("funding_rate", &Derivatives::funding_rate),
        number("mark_price", &Derivatives::mark_price),
    }}},
    Variant<Orderbook, 5>{"orderbook", "Orderbook", {{
        timestamp("ts", &Orderbook::ts),
        number("bid_volume", &Orderbook::bid_volume),
        number("ask_volume", &Orderbook::ask_volume),
        number("best_bid", &Orderbook::best_bid),
        number("best_ask", &Orderbook::best_ask),
    }}},
    Variant<Liquidation, 4>{"liquidation", "Liquidation", {{
        timestamp("ts", &Liquidation::ts),
        side("side", &Liquidation::side),
        number("qty", &Liquidation::qty),
        number("price", &Liquidation::price),
    }}},
};
inline constexpr std::size_t kVariantCount = std::tuple_size_v<decltype(kVariants)>;

// The side names, by the value of Side.
inline constexpr std::string_view kSideNames[] = {"buy", "sell"};

// ---- walking the description

// Calls f(std::integral_constant<std::size_t, I>{}) for every variant index.
template <class F>
constexpr void for_each_variant(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<kVariantCount>{});
}

// f(std::integral_constant<std::size_t, I>{}) for the variant of a runtime
// index below kVariantCount; returns what f returns.
template <class F>
constexpr decltype(auto) with_variant(std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    using Result = decltype(f(std::integral_constant<std::size_t, 0>{}));
    if constexpr (std::is_void_v<Result>) {
      static_cast<void>(((index == I && (f(std::integral_constant<std::size_t, I>{}), true)) || ...));
    } else {
      Result out{};
      static_cast<void>(((index == I && ((out = f(std::integral_constant<std::size_t, I>{})), true)) || ...));
      return out;
    }
  }(std::make_index_sequence<kVariantCount>{});
}

// The variant index of a tag, or -1.
constexpr int variant_of(std::string_view tag) {
  int found = -1;
  for_each_variant([&](auto i) {
    if (std::get<i>(kVariants).tag == tag) found = static_cast<int>(i);
  });
  return found;
}

// The side a name stands for, or -1.
constexpr int side_of(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kSideNames); ++k) {
    if (kSideNames[k] == name) return static_cast<int>(k);
  }
  return -1;
}

// The largest number of fields of any variant.
inline constexpr std::size_t kMaxFields = [] {
  std::size_t n = 0;
  for_each_variant([&](auto i) { n = std::max(n, std::get<i>(kVariants).fields.size()); });
  return n;
}();

// ---- the description covers every member

namespace detail {
struct AnyMember {
  template <class T>
  constexpr operator T() const;  // never defined: only for the count below
};
// The number of members of an aggregate: the most initialisers it takes.
template <class T, class... Given>
constexpr std::size_t member_count() {
  if constexpr (requires { T{Given{}..., AnyMember{}}; }) {
    return member_count<T, Given..., AnyMember>();
  } else {
    return sizeof...(Given);
  }
}
}  // namespace detail

constexpr bool describes_event() {
  bool ok = std::variant_size_v<Event> == kVariantCount;
  for_each_variant([&](auto i) {
    using V = std::remove_cvref_t<decltype(std::get<i>(kVariants))>;
    ok = ok && std::is_same_v<typename V::Record, std::variant_alternative_t<i, Event>> &&
         detail::member_count<typename V::Record>() == V::kFieldCount;
  });
  return ok;
}
static_assert(describes_event(), "every Event alternative, in order, with one described field per member");

}  // namespace quelta::event_schema
