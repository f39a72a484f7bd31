// The events of one large "feed_batch" read in one pass over the text of its
// array, for the monitor (python/quelta_radar/monitor/bulk.py): what a
// symbol's held events become after the batch, without a record per event.
//
// Contract of scan_flat_batch(inside, capacity, out):
//
// * `inside` is the text between the brackets of an events array (UTF-8).
//   It is meant to be part of a command the radar has accepted, so it is
//   valid JSON; any other text is read safely (only bytes inside `inside`
//   are looked at) and is refused or read by the same rules.
// * It is read (Outcome::read) exactly when it is a comma-separated list of
//   one or more flat objects ("events") in which
//     - no string holds a backslash, a bracket or a brace, and no bracket or
//       backslash appears anywhere (so no value is an array or an object,
//       and no string holds an escape);
//     - every event has exactly one member "kind", whose value is one of
//       the strings "derivatives", "orderbook", "liquidation", and exactly
//       one member "ts", whose value is a JSON integer token, -?(0|[1-9][0-9]*),
//       from -9223372036854775808 to 9223372036854775807 other than "-0"
//       (which the radar reads as the float negative zero).
//   Anything else is Outcome::not_flat (an empty list is Outcome::empty),
//   and `out` is then left in an unspecified state. Only whitespace
//   (space, tab, line feed, carriage return) may stand between tokens.
// * For a read list `out` holds the count of each kind, the newest ts with
//   the kind of the first event that carries it, and the events that stay
//   held by a symbol whose rings keep `capacity` events: the last
//   `capacity` derivatives events and the last `capacity` liquidation
//   events (each in arrival order), and the last order-book event. A held
//   event is its ts and the byte span of its object text ("{" to "}") in
//   `inside`.
// * Nothing throws: a failed allocation is Outcome::no_memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quelta::batch_scan {

enum class Kind : std::uint8_t { derivatives = 0, orderbook = 1, liquidation = 2 };
inline constexpr std::size_t kKindCount = 3;

// The JSON tag of a kind ("derivatives", "orderbook", "liquidation").
[[nodiscard]] std::string_view kind_name(Kind kind) noexcept;

struct HeldEvent {
  std::int64_t ts = 0;
  std::size_t begin = 0;  // the byte offset of the event's "{" in the text read
  std::size_t end = 0;    // one past its "}"
};

struct FlatBatch {
  std::array<std::size_t, kKindCount> counts{};  // indexed by Kind
  std::int64_t newest = 0;
  Kind newest_kind = Kind::derivatives;  // the kind of the first event whose ts is `newest`
  std::vector<HeldEvent> derivatives;    // the last `capacity` derivatives events, oldest first
  std::vector<HeldEvent> liquidations;   // the last `capacity` liquidation events, oldest first
  bool has_book = false;
  HeldEvent book;  // the last order-book event (when has_book)
};

enum class Outcome : std::uint8_t { read, empty, not_flat, no_memory };

[[nodiscard]] Outcome scan_flat_batch(std::string_view inside, std::size_t capacity, FlatBatch& out) noexcept;

// The byte offset in `utf8` (valid UTF-8) of the code point `index` places
// after the one that starts at byte `from`: a code point starts at every
// byte that is not a continuation byte (10xxxxxx). utf8.size() when the
// text holds fewer code points.
[[nodiscard]] std::size_t advance_code_points(std::string_view utf8, std::size_t from, std::size_t index) noexcept;

}  // namespace quelta::batch_scan
