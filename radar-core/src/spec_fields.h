// What the two spec readers share: the member names of the records, the
// "expected ..." texts of their messages and the list of kind names.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quelta::spec_fields {

// RadarSpec members, in declared order (the order of the array form).
enum class SpecField { Venues, Symbols, Signals, Threshold, Limit, Unknown };
// Signal members, in declared order.
enum class SignalField { Kind, Params, Weight, Unknown };

inline constexpr std::string_view kSpecFieldNames[] = {"venues", "symbols", "signals", "threshold", "limit"};
inline constexpr std::string_view kSignalFieldNames[] = {"kind", "params", "weight"};
static_assert(std::size(kSpecFieldNames) == static_cast<std::size_t>(SpecField::Unknown));
static_assert(std::size(kSignalFieldNames) == static_cast<std::size_t>(SignalField::Unknown));

inline SpecField spec_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kSpecFieldNames); ++i) {
    if (kSpecFieldNames[i] == key) return static_cast<SpecField>(i);
  }
  return SpecField::Unknown;
}

inline SignalField signal_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kSignalFieldNames); ++i) {
    if (kSignalFieldNames[i] == key) return static_cast<SignalField>(i);
  }
  return SignalField::Unknown;
}

inline std::string_view name_of(SpecField f) { return kSpecFieldNames[static_cast<int>(f)]; }
inline std::string_view name_of(SignalField f) { return kSignalFieldNames[static_cast<int>(f)]; }

// The "expected ..." half of the reader messages.
inline constexpr std::string_view kExpectSpec = "struct RadarSpec";
inline constexpr std::string_view kExpectSpecElements = "struct RadarSpec with 5 elements";
inline constexpr std::string_view kExpectSignal = "struct Signal";
inline constexpr std::string_view kExpectSignalElements = "struct Signal with 3 elements";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectFloat = "f64";
inline constexpr std::string_view kExpectCount = "usize";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kKindChoices =
    "one of `oi_delta`, `funding_flip`, `book_imbalance`, `liq_cluster`, `oi_price_divergence`";

}  // namespace quelta::spec_fields
