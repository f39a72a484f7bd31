#include "quelta_protocol/fast_event.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "key_literal.h"
#include "quelta/event_schema.h"

namespace quelta::protocol {
namespace {

using json::Cursor;
using json::Number;
using json::SyntaxError;
using json::Type;
namespace schema = event_schema;

// ---- one slot per member name: every field name of the description, then
// the tag member

struct Names {
  std::array<std::string_view, 32> name{};
  std::size_t count = 0;
};

constexpr Names collect_names() {
  Names names;
  auto add = [&names](std::string_view n) {
    for (std::size_t k = 0; k < names.count; ++k) {
      if (names.name[k] == n) return;
    }
    names.name[names.count++] = n;
  };
  schema::for_each_variant([&](auto i) {
    for (const auto& field : std::get<i>(schema::kVariants).fields) add(field.name);
  });
  add(schema::kTagName);
  return names;
}

constexpr Names kNames = collect_names();
constexpr std::size_t kSlots = kNames.count;
constexpr std::size_t kTagSlot = kSlots - 1;
static_assert(kSlots <= 32, "one bit per slot in a 32-bit mask");

constexpr std::size_t kLongestName = [] {
  std::size_t n = 0;
  for (std::size_t k = 0; k < kSlots; ++k) n = std::max(n, kNames.name[k].size());
  return n;
}();

// The slots by name length, so a key is compared with the names of its
// length only (-1 ends a list).
constexpr std::size_t kSameLength = 4;
constexpr auto kByLength = [] {
  std::array<std::array<std::int8_t, kSameLength>, kLongestName + 1> by{};
  for (auto& list : by) list.fill(-1);
  for (std::size_t k = 0; k < kSlots; ++k) {
    auto& list = by[kNames.name[k].size()];
    std::size_t at = 0;
    while (list[at] >= 0) ++at;  // a fifth name of one length does not compile (index out of range)
    list[at] = static_cast<std::int8_t>(k);
  }
  return by;
}();

int slot_of(std::string_view key) {
  if (key.size() > kLongestName) return -1;
  for (std::int8_t slot : kByLength[key.size()]) {
    if (slot < 0) break;
    if (kNames.name[static_cast<std::size_t>(slot)] == key) return slot;
  }
  return -1;
}

constexpr std::size_t slot_of_name(std::string_view name) {
  for (std::size_t k = 0; k < kSlots; ++k) {
    if (kNames.name[k] == name) return k;
  }
  return kSlots;
}

// The slots of a variant's fields, in declared order.
template <std::size_t I>
constexpr auto kFieldSlots = [] {
  constexpr const auto& variant = std::get<I>(schema::kVariants);
  std::array<std::uint8_t, variant.fields.size()> slots{};
  for (std::size_t k = 0; k < slots.size(); ++k) slots[k] = static_cast<std::uint8_t>(slot_of_name(variant.fields[k].name));
  return slots;
}();

// The slots some variant reads as a timestamp: only their numbers are
// also kept as integers.
constexpr std::uint32_t kTimestampSlots = [] {
  std::uint32_t mask = 0;
  schema::for_each_variant([&](auto i) {
    const auto& variant = std::get<i>(schema::kVariants);
    for (std::size_t k = 0; k < variant.fields.size(); ++k) {
      if (variant.fields[k].type == schema::FieldType::Timestamp) mask |= 1u << kFieldSlots<i>[k];
    }
  });
  return mask;
}();

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

bool as_i64(const Number& n, std::int64_t& out) {
  if (n.type == Type::U64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.type == Type::I64) {
    out = n.i;
    return true;
  }
  return false;
}

// What an event's members gave, slot by slot. A slot is read only through
// the bit that says it was written: `code` under `textual`, `value` under
// `numeric`, `integer` under `integral`. A member that was there with a
// literal (null, true, false) sets only its `present` bit, so it is neither
// text nor a number to whoever asks.
struct Slots {
  std::uint32_t present = 0;   // the member was there
  std::uint32_t numeric = 0;   // its value was a number (`value` written)
  std::uint32_t integral = 0;  // ... an integer in i64's range (`integer` written)
  std::uint32_t textual = 0;   // its value was a string (`code` written)
  // Left unwritten on purpose until a member fills them: a read that skips
  // its bit then shows up under memcheck and in the pattern-initialised twin.
  std::int8_t code[kSlots];       // variant (tag slot) or side of a string; -1: other text
  double value[kSlots];           // a number's value as a double
  std::int64_t integer[kSlots];   // an integer's value

  // Records one member's value; false for a repeated member or a value the
  // fast road leaves to the general one.
  bool read(Cursor& c, std::size_t slot, std::string& scratch) {
    const std::uint32_t bit = 1u << slot;
    if (present & bit) return false;  // a repeated member: the general road decides
    present |= bit;
    SyntaxError err{};
    int d = c.skip_whitespace();
    if (d == '"') {
      c.eat();
      std::string_view v;
      if (!c.scan_plain_string(v) && !c.parse_string(scratch, v, err)) return false;
      code[slot] = static_cast<std::int8_t>(slot == kTagSlot ? schema::variant_of(v) : schema::side_of(v));
      textual |= bit;
      return true;
    }
    if (is_number_start(d)) {
      Number n;
      if (!c.parse_number(n, err)) return false;
      value[slot] = n.as_double();
      numeric |= bit;
      if ((kTimestampSlots & bit) && as_i64(n, integer[slot])) integral |= bit;
      return true;
    }
    // A literal: present, but neither text nor a number, so no event that
    // needs this member is assembled from it. A container: the general road.
    return skip_scalar_fast(c, scratch);
  }

  // Field K of variant I into `record` from its slot; false when the slot
  // does not hold what the field takes. Resolved at compile time.
  template <std::size_t I, std::size_t K, class Record>
  bool fill(Record& record) const {
    constexpr const auto& field = std::get<I>(schema::kVariants).fields[K];
    constexpr std::size_t slot = kFieldSlots<I>[K];
    constexpr std::uint32_t bit = 1u << slot;
    if constexpr (field.type == schema::FieldType::Timestamp) {
      if (!(integral & bit)) return false;
      record.*field.timestamp = integer[slot];
    } else if constexpr (field.type == schema::FieldType::Number) {
      if (!(numeric & bit)) return false;
      record.*field.number = value[slot];
    } else {
      if (!(textual & bit) || code[slot] < 0) return false;
      record.*field.side = static_cast<Side>(code[slot]);
    }
    return true;
  }

  // The event of variant I from the slots; false when a field is missing or
  // holds what the general reader refuses.
  template <std::size_t I>
  bool assemble(Event& out) const {
    constexpr const auto& variant = std::get<I>(schema::kVariants);
    typename std::remove_cvref_t<decltype(variant)>::Record record{};
    const bool filled = [&]<std::size_t... K>(std::index_sequence<K...>) {
      return (fill<I, K>(record) && ...);
    }(std::make_index_sequence<variant.fields.size()>{});
    if (!filled) return false;
    out = record;
    return true;
  }

  bool assemble(int variant, Event& out) const {
    if (variant < 0) return false;
    return schema::with_variant(static_cast<std::size_t>(variant), [&](auto i) { return assemble<i>(out); });
  }
};

// The key of every slot, `"NAME":`, for comparing whole.
constexpr auto kSlotKeys = [] {
  std::array<KeyLiteral, kSlots> keys{};
  for (std::size_t k = 0; k < kSlots; ++k) keys[k] = key_literal(kNames.name[k]);
  return keys;
}();

// The slot of each variant's field at each declared position, as a table
// indexed at run time (kNoSlot past the last field).
constexpr std::uint8_t kNoSlot = 0xFF;
constexpr auto kDeclaredSlots = [] {
  std::array<std::array<std::uint8_t, schema::kMaxFields + 1>, schema::kVariantCount> table{};
  for (auto& row : table) row.fill(kNoSlot);
  schema::for_each_variant([&](auto i) {
    for (std::size_t k = 0; k < kFieldSlots<i>.size(); ++k) table[i][k] = kFieldSlots<i>[k];
  });
  return table;
}();

// An event in object form; the cursor is at `{`. Members usually come as
// "kind" and then the kind's fields in declared order: the key expected
// next is tried first as a whole (take_key) and read byte by byte only when
// it is not there.
bool read_object_form(Cursor& c, std::string& scratch, Event& out) {
  c.eat();
  Slots slots;
  SyntaxError err{};
  bool first = true;
  std::size_t expected = kTagSlot;  // kNoSlot: no more guesses
  int variant = -1;
  std::size_t position = 0;
  for (;;) {
    Cursor::Step step = c.next_member(first, err);
    if (step == Cursor::Step::Failed) return false;
    if (step == Cursor::Step::End) break;
    int slot;
    if (expected != kNoSlot && take_key(c, kSlotKeys[expected])) {
      slot = static_cast<int>(expected);
    } else {
      std::string_view key;
      if (!c.read_key(scratch, key, err) || !c.colon(err)) return false;
      slot = slot_of(key);
    }
    if (slot < 0) {
      if (!skip_scalar_fast(c, scratch)) return false;
      expected = kNoSlot;
      continue;
    }
    const auto s = static_cast<std::size_t>(slot);
    if (!slots.read(c, s, scratch)) return false;
    if (s == kTagSlot && (slots.textual & (1u << kTagSlot)) && slots.code[kTagSlot] >= 0) {
      variant = slots.code[kTagSlot];
      position = 0;
    } else if (variant >= 0 && kDeclaredSlots[static_cast<std::size_t>(variant)][position] == s) {
      ++position;
    } else {
      variant = -1;  // out of the usual order
    }
    expected = variant >= 0 ? kDeclaredSlots[static_cast<std::size_t>(variant)][position] : kNoSlot;
  }
  c.eat();
  if (!(slots.textual & (1u << kTagSlot))) return false;
  return slots.assemble(slots.code[kTagSlot], out);
}

// An event in array form; the cursor is at `[`.
bool read_array_form(Cursor& c, std::string& scratch, Event& out) {
  c.eat();
  SyntaxError err{};
  if (c.skip_whitespace() != '"') return false;
  c.eat();
  std::string_view tag_text;
  if (!c.scan_plain_string(tag_text) && !c.parse_string(scratch, tag_text, err)) return false;
  const int variant = schema::variant_of(tag_text);
  if (variant < 0) return false;
  return schema::with_variant(static_cast<std::size_t>(variant), [&](auto i) {
    Slots slots;
    bool first = false;  // the tag was the first element
    for (std::uint8_t slot : kFieldSlots<i>) {
      if (c.next_element(first, err) != Cursor::Step::Item) return false;
      if (int d = c.peek(); d != '"' && !is_number_start(d)) return false;  // nested values, literals: the general road
      if (!slots.read(c, slot, scratch)) return false;
    }
    return c.close(']') && slots.assemble<i>(out);
  });
}

}  // namespace

bool skip_scalar_fast(Cursor& c, std::string& scratch) {
  SyntaxError err{};
  int d = c.skip_whitespace();
  switch (d) {
    case '"': {
      c.eat();
      std::string_view ignored;
      return c.parse_string(scratch, ignored, err);
    }
    case 't': c.eat(); return c.parse_ident("rue", err);
    case 'f': c.eat(); return c.parse_ident("alse", err);
    case 'n': c.eat(); return c.parse_ident("ull", err);
    default: {
      if (!is_number_start(d)) return false;
      Number ignored;
      return c.parse_number(ignored, err);
    }
  }
}

bool read_event_fast(Cursor& c, std::string& scratch, Event& out) {
  int d = c.skip_whitespace();
  if (d == '{') return read_object_form(c, scratch, out);
  if (d == '[') return read_array_form(c, scratch, out);
  return false;
}

}  // namespace quelta::protocol
