// Readers of market events from the value tree, walking the event
// description (quelta/event_schema.h).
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
#include <string>
#include <string_view>
#include <utility>

#include "quelta/event_reader.h"
#include "quelta/event_schema.h"
#include "value_messages.h"

namespace quelta {
namespace {

namespace msg = messages;
namespace schema = event_schema;

constexpr std::string_view kEventExpected = "internally tagged enum Event";

template <std::size_t N>
std::string names_allowed(const std::array<std::string_view, N>& names) {
  return msg::one_of(names.data(), names.size());
}

std::string tags_allowed() {
  std::array<std::string_view, schema::kVariantCount> tags{};
  schema::for_each_variant([&](auto i) { tags[i] = std::get<i>(schema::kVariants).tag; });
  return names_allowed(tags);
}

RadarError fail(std::string message) { return RadarError::parse(std::move(message)); }

Failure read_tag(const json::Value& v, std::size_t& out) {
  if (!v.is_string()) return fail(msg::invalid_type(msg::unexpected(v), "variant identifier"));
  const int variant = schema::variant_of(v.as_string());
  if (variant < 0) return fail(msg::unknown_variant(v.as_string(), tags_allowed()));
  out = static_cast<std::size_t>(variant);
  return std::nullopt;
}

Failure read_f64(const json::Value& v, double& out) {
  if (!v.is_number()) return fail(msg::invalid_type(msg::unexpected(v), "f64"));
  out = v.number_as_double();
  return std::nullopt;
}

Failure read_i64(const json::Value& v, std::int64_t& out) {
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

Failure read_side_name(std::string_view name, Side& out) {
  const int side = schema::side_of(name);
  if (side < 0) {
    std::array<std::string_view, std::size(schema::kSideNames)> names{};
    std::copy(std::begin(schema::kSideNames), std::end(schema::kSideNames), names.begin());
    return fail(msg::unknown_variant(name, names_allowed(names)));
  }
  out = static_cast<Side>(side);
  return std::nullopt;
}

// "buy" / "sell", or a one-member object {"buy": null} / {"sell": {}}.
Failure read_side(const json::Value& v, Side& out) {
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

// Reads one value into the field's member of `record`.
template <class Record>
Failure read_field(const schema::Field<Record>& field, const json::Value& v, Record& record) {
  switch (field.type) {
    case schema::FieldType::Timestamp: return read_i64(v, record.*field.timestamp);
    case schema::FieldType::Number: return read_f64(v, record.*field.number);
    case schema::FieldType::Side: return read_side(v, record.*field.side);
  }
  return std::nullopt;
}

// "struct variant Event::Derivatives with 4 elements"
template <class Variant>
std::string short_length(const Variant& variant) {
  std::string s = "struct variant Event::";
  s += variant.type_name;
  s += " with ";
  s += std::to_string(variant.fields.size());
  s += " elements";
  return s;
}

template <class Variant>
Failure read_object_fields(const Variant& variant, const json::Value& v, Event& out) {
  // Members come in ascending key order; the tag was resolved first (setting
  // a member aside cannot fail, so that gives the same first failure).
  typename Variant::Record record{};
  bool given[Variant::kFieldCount] = {};
  for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
    for (std::size_t k = 0; k < variant.fields.size(); ++k) {
      if (variant.fields[k].name != m->key) continue;
      if (auto e = read_field(variant.fields[k], m->value, record)) return e;
      given[k] = true;
      break;
    }
  }
  for (std::size_t k = 0; k < variant.fields.size(); ++k) {
    if (!given[k]) return fail(msg::missing_field(variant.fields[k].name));
  }
  out = record;
  return std::nullopt;
}

template <class Variant>
Failure read_array_fields(const Variant& variant, const json::Value& v, Event& out) {
  typename Variant::Record record{};
  const std::size_t given = v.size() - 1;
  for (std::size_t k = 0; k < variant.fields.size(); ++k) {
    if (k >= given) return fail(msg::invalid_length(given, short_length(variant)));
    if (auto e = read_field(variant.fields[k], v[k + 1], record)) return e;
  }
  if (given > variant.fields.size()) {
    return fail(msg::invalid_length(given, std::to_string(variant.fields.size()) + " elements in sequence"));
  }
  out = record;
  return std::nullopt;
}

Failure read_object_form(const json::Value& v, Event& out) {
  const json::Value* tag = v.find(schema::kTagName);
  if (tag == nullptr) return fail(msg::missing_field(schema::kTagName));
  std::size_t variant = 0;
  if (auto e = read_tag(*tag, variant)) return e;
  return schema::with_variant(variant, [&](auto i) { return read_object_fields(std::get<i>(schema::kVariants), v, out); });
}

Failure read_array_form(const json::Value& v, Event& out) {
  if (v.size() == 0) return fail(msg::missing_field(schema::kTagName));
  std::size_t variant = 0;
  if (auto e = read_tag(v[0], variant)) return e;
  return schema::with_variant(variant, [&](auto i) { return read_array_fields(std::get<i>(schema::kVariants), v, out); });
}

}  // namespace

Failure event_from_value(const json::Value& value, Event& out) {
  if (value.is_object()) return read_object_form(value, out);
  if (value.is_array()) return read_array_form(value, out);
  return fail(msg::invalid_type(msg::unexpected(value), kEventExpected));
}

Failure events_from_value(const json::Value& value, std::vector<Event>& out) {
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

Failure event_lists_from_value(const json::Value& value, EventLists& out) {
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
