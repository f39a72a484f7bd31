// Debug texts of records for the probe: the same shape as the reference
// oracle prints, so successful reads can be compared field by field.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "quelta/debug_text.h"
#include "quelta/event.h"
#include "quelta/event_schema.h"
#include "quelta/spec.h"
#include "quelta_json/writer.h"

namespace tools {

// Picks between two notations by magnitude: below 1e-4 or from 1e16 up it prints an exponent,
// otherwise a plain decimal. So 0.00005 gives "5e-5" and 1e16 gives "1e16". NaN and the infinities
// return first, because neither path is meant for them.
inline std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double a = std::fabs(v);
  // Zero is below 1e-4 too, so it is excluded by name to stay in plain form.
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    char buf[40];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // That is at most 24 characters, so the 40-byte buffer cannot run out.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // d.ddde+XX -> d.ddde XX without '+' and leading zeros
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    // stoi takes the sign and drops leading zeros: "+16" becomes 16 and "-05" becomes -5.
    int exp = std::stoi(s.substr(e + 1));
    return mant + "e" + std::to_string(exp);
  }
  std::string s = quelta::json::plain_decimal(v);
  // Keeps a whole number recognisable as a float.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A text in the debug form records print (the form refused strings take in
// messages, without the word "string").
inline std::string debug_string(const std::string& s) {
  std::string out;
  quelta::append_debug_quoted(out, s);
  return out;
}

inline std::string kind_debug(quelta::SignalKind k) {
  switch (k) {
    case quelta::SignalKind::OiDelta: return "OiDelta";
    case quelta::SignalKind::FundingFlip: return "FundingFlip";
    case quelta::SignalKind::BookImbalance: return "BookImbalance";
    case quelta::SignalKind::LiqCluster: return "LiqCluster";
    case quelta::SignalKind::OiPriceDivergence: return "OiPriceDivergence";
  }
  return "?";
}

// Names and order are spelled out by hand here, so a field added to RadarSpec shows up only once
// it is added to this text.
inline std::string spec_record_text(const quelta::RadarSpec& spec) {
  auto strings = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_string(v[i]);
    return out + "]";
  };
  std::string out = "RadarSpec { venues: " + strings(spec.venues) + ", symbols: " + strings(spec.symbols) + ", signals: [";
  for (std::size_t i = 0; i < spec.signals.size(); ++i) {
    const auto& s = spec.signals[i];
    out += i ? ", " : "";
    out += "Signal { kind: " + kind_debug(s.kind) + ", params: [";
    for (std::size_t k = 0; k < s.params.size(); ++k) out += (k ? ", " : "") + debug_float(s.params[k]);
    out += "], weight: " + debug_float(s.weight) + " }";
  }
  out += "], threshold: " + debug_float(spec.threshold) + ", limit: ";
  // Tests presence, not value: a limit of 0 prints as "Some(0)".
  out += spec.limit ? "Some(" + std::to_string(*spec.limit) + ")" : std::string("None");
  return out + " }";
}

// "Derivatives { ts: 1, open_interest: 2.0, ... }", field by field as the
// event description lists them.
inline std::string event_record_text(const quelta::Event& ev) {
  namespace schema = quelta::event_schema;
  std::string out;
  // One index serves both the Event alternatives and kVariants, so the two must keep the same
  // order. Indexes other than the held alternative return early.
  schema::for_each_variant([&](auto i) {
    const auto* record = std::get_if<i>(&ev);
    if (record == nullptr) return;
    const auto& variant = std::get<i>(schema::kVariants);
    out.assign(variant.type_name).append(" { ");
    for (std::size_t k = 0; k < variant.fields.size(); ++k) {
      const auto& field = variant.fields[k];
      if (k > 0) out += ", ";
      out.append(field.name).append(": ");
      // The type decides which member pointer is followed, so a schema entry must set the one that
      // matches its type.
      switch (field.type) {
        case schema::FieldType::Timestamp: out += std::to_string(record->*field.timestamp); break;
        case schema::FieldType::Number: out += debug_float(record->*field.number); break;
        case schema::FieldType::Side: out += record->*field.side == quelta::Side::Buy ? "Buy" : "Sell"; break;
      }
    }
    out += " }";
  });
  return out;
}

}  // namespace tools
