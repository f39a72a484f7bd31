// The spec value reader: builds a RadarSpec from a value tree (the "spec"
// member of a set_spec command). Object members come in ascending key order
// and each key once; messages carry no position.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelta/spec_reader.h"
#include "spec_fields.h"
#include "value_messages.h"

namespace quelta {
namespace {

using json::Type;
using json::Value;
using namespace spec_fields;

RadarError refused(const Value& v, std::string_view expected) {
  return RadarError::parse(messages::invalid_type(messages::unexpected(v), expected));
}

Failure read_strings(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return refused(v, kExpectSequence);
  for (const Value* e = v.begin_items(); e != v.end_items(); ++e) {
    if (!e->is_string()) return refused(*e, kExpectString);
    out.emplace_back(e->as_string());
  }
  return std::nullopt;
}

Failure read_float(const Value& v, double& out) {
  if (!v.is_number()) return refused(v, kExpectFloat);
  out = v.number_as_double();
  return std::nullopt;
}

Failure read_limit(const Value& v, std::optional<std::uint64_t>& out) {
  switch (v.type()) {
    case Type::Null: out.reset(); return std::nullopt;
    case Type::U64: out = v.as_u64(); return std::nullopt;
    case Type::I64:
      return RadarError::parse(messages::invalid_value(messages::unexpected_signed(v.as_i64()), kExpectCount));
    default: return refused(v, kExpectCount);
  }
}

Failure read_kind_name(std::string_view name, SignalKind& out) {
  std::optional<SignalKind> kind = kind_from_name(name);
  if (!kind) return RadarError::parse(messages::unknown_variant(name, kKindChoices));
  out = *kind;
  return std::nullopt;
}

// "name" or {"name": null}.
Failure read_kind(const Value& v, SignalKind& out) {
  if (v.is_string()) return read_kind_name(v.as_string(), out);
  if (!v.is_object()) return refused(v, "string or map");
  if (v.member_count() != 1) {
    return RadarError::parse(messages::invalid_value("map", "map with a single key"));
  }
  const json::Member& only = v.member(0);
  if (auto e = read_kind_name(only.key, out)) return e;
  if (!only.value.is_null()) return refused(only.value, kExpectUnit);
  return std::nullopt;
}

Failure read_params(const Value& v, std::vector<double>& out) {
  if (!v.is_array()) return refused(v, kExpectSequence);
  for (const Value* e = v.begin_items(); e != v.end_items(); ++e) {
    double p = 0.0;
    if (auto err = read_float(*e, p)) return err;
    out.push_back(p);
  }
  return std::nullopt;
}

// An array longer than its record: read up to the record's members first.
RadarError too_long(std::size_t length) {
  return RadarError::parse(messages::invalid_length(length, "fewer elements in array"));
}

// One record type, in either form. The array form holds the members in
// declared order and may stop early once the required member was read
// (before it: "invalid length", naming the required member's index whatever
// the length); it may not be longer than the record. The object form's
// members come in key order, unknown ones ignored; the required one must be
// there.
template <class Field, std::size_t N, class ReadField>
Failure read_record(const Value& v, Field (*field_of)(std::string_view), Field required, std::string_view expected,
                    std::string_view expected_elements, ReadField&& read_field) {
  if (v.is_array()) {
    const std::size_t n = v.size();
    const auto required_index = static_cast<std::size_t>(required);
    for (std::size_t k = 0; k < N && k < n; ++k) {
      if (auto e = read_field(static_cast<Field>(k), v[k])) return e;
    }
    if (n <= required_index) return RadarError::parse(messages::invalid_length(required_index, expected_elements));
    if (n > N) return too_long(n);
    return std::nullopt;
  }
  if (!v.is_object()) return refused(v, expected);
  bool has_required = false;
  for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
    const Field field = field_of(m->key);
    if (field == Field::Unknown) continue;
    if (auto e = read_field(field, m->value)) return e;
    has_required = has_required || field == required;
  }
  if (!has_required) return RadarError::parse(messages::missing_field(name_of(required)));
  return std::nullopt;
}

Failure read_signal(const Value& v, Signal& out) {
  return read_record<SignalField, std::size(kSignalFieldNames)>(
      v, signal_field, SignalField::Kind, kExpectSignal, kExpectSignalElements,
      [&](SignalField field, const Value& value) -> Failure {
        switch (field) {
          case SignalField::Kind: return read_kind(value, out.kind);
          case SignalField::Params: return read_params(value, out.params);
          case SignalField::Weight: return read_float(value, out.weight);
          case SignalField::Unknown: break;
        }
        return std::nullopt;
      });
}

Failure read_signals(const Value& v, std::vector<Signal>& out) {
  if (!v.is_array()) return refused(v, kExpectSequence);
  for (const Value* e = v.begin_items(); e != v.end_items(); ++e) {
    Signal s;
    if (auto err = read_signal(*e, s)) return err;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

Failure read_spec(const Value& v, RadarSpec& out) {
  return read_record<SpecField, std::size(kSpecFieldNames)>(
      v, spec_field, SpecField::Signals, kExpectSpec, kExpectSpecElements,
      [&](SpecField field, const Value& value) -> Failure {
        switch (field) {
          case SpecField::Venues: return read_strings(value, out.venues);
          case SpecField::Symbols: return read_strings(value, out.symbols);
          case SpecField::Signals: return read_signals(value, out.signals);
          case SpecField::Threshold: return read_float(value, out.threshold);
          case SpecField::Limit: return read_limit(value, out.limit);
          case SpecField::Unknown: break;
        }
        return std::nullopt;
      });
}

}  // namespace

Failure read_spec_value(const Value& value, RadarSpec& out) {
  RadarSpec spec;
  if (auto e = read_spec(value, spec)) return e;
  out = std::move(spec);
  return std::nullopt;
}

}  // namespace quelta
