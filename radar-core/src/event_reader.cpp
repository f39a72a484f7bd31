// Readers of market events from the value tree.
//
// An event is an internally tagged record: the member "kind" (object form) or
// the first element (array form) names the variant, the remaining members or
// elements carry its fields. The order in which problems are found is part of
// the behaviour: the type of the event value, then the tag (the moment it is
// met in key order), then a missing tag, then field values in member (or
// element) order, then the array length, then missing fields in declared
// order.
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "quelta/event_reader.h"
#include "value_messages.h"

namespace quelta {
namespace {

namespace msg = messages;

enum class Variant : std::uint8_t { Derivatives, Orderbook, Liquidation };

constexpr std::string_view kTagName = "kind";
constexpr std::string_view kEventExpected = "internally tagged enum Event";
constexpr std::string_view kTagsAllowed = "one of `derivatives`, `orderbook`, `liquidation`";
constexpr std::string_view kSidesAllowed = "`buy` or `sell`";

// Fields in declared order, per variant.
constexpr std::string_view kDerivativesFields[] = {"ts", "open_interest", "funding_rate", "mark_price"};
constexpr std::string_view kOrderbookFields[] = {"ts", "bid_volume", "ask_volume", "best_bid", "best_ask"};
constexpr std::string_view kLiquidationFields[] = {"ts", "side", "qty", "price"};
constexpr std::size_t kMaxFields = 5;

struct VariantInfo {
  const std::string_view* fields;
  std::size_t count;
  std::string_view short_length;  // expectation when the array form runs out
};

VariantInfo info(Variant v) {
  switch (v) {
    case Variant::Derivatives:
      return {kDerivativesFields, 4, "struct variant Event::Derivatives with 4 elements"};
    case Variant::Orderbook:
      return {kOrderbookFields, 5, "struct variant Event::Orderbook with 5 elements"};
    case Variant::Liquidation:
      break;
  }
  return {kLiquidationFields, 4, "struct variant Event::Liquidation with 4 elements"};
}

RadarError fail(std::string message) { return RadarError::parse(std::move(message)); }

Status read_tag(const json::Value& v, Variant& out) {
  if (!v.is_string()) return fail(msg::invalid_type(msg::unexpected(v), "variant identifier"));
  std::string_view s = v.as_string();
  if (s == "derivatives") out = Variant::Derivatives;
  else if (s == "orderbook") out = Variant::Orderbook;
  else if (s == "liquidation") out = Variant::Liquidation;
  else return fail(msg::unknown_variant(s, kTagsAllowed));
  return std::nullopt;
}

Status read_f64(const json::Value& v, double& out) {
  if (!v.is_number()) return fail(msg::invalid_type(msg::unexpected(v), "f64"));
  out = v.number_as_double();
  return std::nullopt;
}

Status read_i64(const json::Value& v, std::int64_t& out) {
  switch (v.type()) {
    case json::Type::I64:
      out = v.as_i64();
      return std::nullopt;
    case json::Type::U64:
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(msg::invalid_value(msg::unexpected_unsigned(v.as_u64()), "i64"));
      }
      out = static_cast<std::int64_t>(v.as_u64());
      return std::nullopt;
    default:
      return fail(msg::invalid_type(msg::unexpected(v), "i64"));
  }
}

Status read_side_name(std::string_view name, Side& out) {
  if (name == "buy") out = Side::Buy;
  else if (name == "sell") out = Side::Sell;
  else return fail(msg::unknown_variant(name, kSidesAllowed));
  return std::nullopt;
}

// "buy" / "sell", or a one-member object {"buy": null} / {"sell": {}}.
Status read_side(const json::Value& v, Side& out) {
  if (v.is_string()) return read_side_name(v.as_string(), out);
  if (!v.is_object()) return fail(msg::invalid_type(msg::unexpected(v), "string or map"));
  if (v.member_count() != 1) return fail(msg::invalid_value("map", "map with a single key"));
  const json::Member& m = v.member(0);
  Side side{};
  if (auto e = read_side_name(m.key, side)) return e;
  const bool unit = m.value.is_null() || (m.value.is_object() && m.value.member_count() == 0);
  if (!unit) return fail(msg::invalid_type(msg::unexpected(m.value), "unit"));
  out = side;
  return std::nullopt;
}

// The field values of one event, filled in any order, then assembled.
struct FieldSlots {
  std::int64_t ts = 0;
  Side side = Side::Buy;
  double num[kMaxFields] = {};  // by declared position (ts and side unused)
  bool given[kMaxFields] = {};
};

Status read_field(Variant variant, std::size_t index, const json::Value& v, FieldSlots& slots) {
  Status e;
  if (index == 0) e = read_i64(v, slots.ts);
  else if (variant == Variant::Liquidation && index == 1) e = read_side(v, slots.side);
  else e = read_f64(v, slots.num[index]);
  if (!e) slots.given[index] = true;
  return e;
}

Event assemble(Variant variant, const FieldSlots& s) {
  switch (variant) {
    case Variant::Derivatives:
      return Derivatives{s.ts, s.num[1], s.num[2], s.num[3]};
    case Variant::Orderbook:
      return Orderbook{s.ts, s.num[1], s.num[2], s.num[3], s.num[4]};
    case Variant::Liquidation:
      break;
  }
  return Liquidation{s.ts, s.side, s.num[2], s.num[3]};
}

// Position of `key` among the variant's fields, or count when it names none.
std::size_t field_index(const VariantInfo& vi, std::string_view key) {
  for (std::size_t i = 0; i < vi.count; ++i) {
    if (vi.fields[i] == key) return i;
  }
  return vi.count;
}

Status read_object_form(const json::Value& v, Event& out) {
  // Members come in ascending key order; the tag is resolved where it stands
  // and the other members wait until it is known. Setting a member aside
  // cannot fail, so resolving the tag first gives the same first failure.
  const json::Value* tag = v.find(kTagName);
  if (tag == nullptr) return fail(msg::missing_field(kTagName));
  Variant variant{};
  if (auto e = read_tag(*tag, variant)) return e;
  const VariantInfo vi = info(variant);
  FieldSlots slots;
  for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
    std::size_t index = field_index(vi, m->key);
    if (index == vi.count) continue;  // the tag itself, or a member of no field
    if (auto e = read_field(variant, index, m->value, slots)) return e;
  }
  for (std::size_t i = 0; i < vi.count; ++i) {
    if (!slots.given[i]) return fail(msg::missing_field(vi.fields[i]));
  }
  out = assemble(variant, slots);
  return std::nullopt;
}

Status read_array_form(const json::Value& v, Event& out) {
  const std::size_t n = v.size();
  if (n == 0) return fail(msg::missing_field(kTagName));
  Variant variant{};
  if (auto e = read_tag(v[0], variant)) return e;
  const VariantInfo vi = info(variant);
  const std::size_t given = n - 1;
  FieldSlots slots;
  for (std::size_t i = 0; i < vi.count; ++i) {
    if (i >= given) return fail(msg::invalid_length(given, vi.short_length));
    if (auto e = read_field(variant, i, v[i + 1], slots)) return e;
  }
  if (given > vi.count) {
    std::string expected;
    expected += static_cast<char>('0' + vi.count);
    expected += " elements in sequence";
    return fail(msg::invalid_length(given, expected));
  }
  out = assemble(variant, slots);
  return std::nullopt;
}

}  // namespace

Status event_from_value(const json::Value& value, Event& out) {
  if (value.is_object()) return read_object_form(value, out);
  if (value.is_array()) return read_array_form(value, out);
  return fail(msg::invalid_type(msg::unexpected(value), kEventExpected));
}

Status events_from_value(const json::Value& value, std::vector<Event>& out) {
  if (!value.is_array()) return fail(msg::invalid_type(msg::unexpected(value), "a sequence"));
  std::vector<Event> events;
  events.reserve(value.size());
  for (const json::Value* item = value.begin_items(); item != value.end_items(); ++item) {
    Event ev;
    if (auto e = event_from_value(*item, ev)) return e;
    events.push_back(ev);
  }
  out = std::move(events);
  return std::nullopt;
}

Status event_lists_from_value(const json::Value& value, EventLists& out) {
  if (!value.is_object()) return fail(msg::invalid_type(msg::unexpected(value), "a map"));
  EventLists lists;
  lists.reserve(value.member_count());
  for (const json::Member* m = value.begin_members(); m != value.end_members(); ++m) {
    SymbolEvents entry;
    if (auto e = events_from_value(m->value, entry.events)) return e;
    entry.symbol.assign(m->key);
    lists.push_back(std::move(entry));
  }
  out = std::move(lists);
  return std::nullopt;
}

}  // namespace quelta
