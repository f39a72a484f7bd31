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

Failure read_signal(const Value& v, Signal& out) {
  if (v.is_array()) {
    std::size_t n = v.size();
    if (n < 1) return RadarError::parse(messages::invalid_length(0, kExpectSignalElements));
    if (auto e = read_kind(v[0], out.kind)) return e;
    if (n > 1) {
      if (auto e = read_params(v[1], out.params)) return e;
    }
    if (n > 2) {
      if (auto e = read_float(v[2], out.weight)) return e;
    }
    if (n > 3) return too_long(n);
    return std::nullopt;
  }
  if (!v.is_object()) return refused(v, kExpectSignal);
  bool has_kind = false;
  for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
    Failure e;
    switch (signal_field(m->key)) {
      case SignalField::Kind: e = read_kind(m->value, out.kind); has_kind = true; break;
      case SignalField::Params: e = read_params(m->value, out.params); break;
      case SignalField::Weight: e = read_float(m->value, out.weight); break;
      case SignalField::Unknown: break;
    }
    if (e) return e;
  }
  if (!has_kind) return RadarError::parse(messages::missing_field("kind"));
  return std::nullopt;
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
  if (v.is_array()) {
    std::size_t n = v.size();
    if (n > 0) {
      if (auto e = read_strings(v[0], out.venues)) return e;
    }
    if (n > 1) {
      if (auto e = read_strings(v[1], out.symbols)) return e;
    }
    if (n < 3) return RadarError::parse(messages::invalid_length(kSignalsIndex, kExpectSpecElements));
    if (auto e = read_signals(v[2], out.signals)) return e;
    if (n > 3) {
      if (auto e = read_float(v[3], out.threshold)) return e;
    }
    if (n > 4) {
      if (auto e = read_limit(v[4], out.limit)) return e;
    }
    if (n > 5) return too_long(n);
    return std::nullopt;
  }
  if (!v.is_object()) return refused(v, kExpectSpec);
  bool has_signals = false;
  for (const json::Member* m = v.begin_members(); m != v.end_members(); ++m) {
    Failure e;
    switch (spec_field(m->key)) {
      case SpecField::Venues: e = read_strings(m->value, out.venues); break;
      case SpecField::Symbols: e = read_strings(m->value, out.symbols); break;
      case SpecField::Signals: e = read_signals(m->value, out.signals); has_signals = true; break;
      case SpecField::Threshold: e = read_float(m->value, out.threshold); break;
      case SpecField::Limit: e = read_limit(m->value, out.limit); break;
      case SpecField::Unknown: break;
    }
    if (e) return e;
  }
  if (!has_signals) return RadarError::parse(messages::missing_field("signals"));
  return std::nullopt;
}

}  // namespace

Failure read_spec_value(const Value& value, RadarSpec& out) {
  RadarSpec spec;
  if (auto e = read_spec(value, spec)) return e;
  out = std::move(spec);
  return std::nullopt;
}

}  // namespace quelta
