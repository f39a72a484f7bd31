// One pass over the inside of an events array: a small reader of flat JSON
// objects that refuses everything outside the contract of flat_batch.h, and
// keeps the newest events of each ring in a circular buffer as it goes.
#include "quelta_batch_scan/flat_batch.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quelta::batch_scan {
namespace {

// Byte classes, one table lookup per byte.
enum : unsigned char {
  kPlain = 0,
  kSpace = 1,      // JSON whitespace
  kQuote = 2,      // "
  kBackslash = 3,  // an escape: never read here
  kBracket = 4,    // [ or ]: never read here
  kOpen = 5,       // {
  kClose = 6,      // }
  kComma = 7,      // ,
  kColon = 8,      // :
};

struct ByteClasses {
  unsigned char of[256] = {};
  bool ends_string[256] = {};  // the bytes that end a string's text here: " \ [ ] { }
  bool in_scalar[256] = {};    // the bytes a number or a literal may hold here
  constexpr ByteClasses() {
    of[static_cast<unsigned char>(' ')] = kSpace;
    of[static_cast<unsigned char>('\t')] = kSpace;
    of[static_cast<unsigned char>('\n')] = kSpace;
    of[static_cast<unsigned char>('\r')] = kSpace;
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('\\')] = kBackslash;
    of[static_cast<unsigned char>('[')] = kBracket;
    of[static_cast<unsigned char>(']')] = kBracket;
    of[static_cast<unsigned char>('{')] = kOpen;
    of[static_cast<unsigned char>('}')] = kClose;
    of[static_cast<unsigned char>(',')] = kComma;
    of[static_cast<unsigned char>(':')] = kColon;
    for (int c = 0; c < 256; ++c) {
      ends_string[c] = of[c] == kQuote || of[c] == kBackslash || of[c] == kBracket || of[c] == kOpen ||
                       of[c] == kClose;
      in_scalar[c] = of[c] == kPlain;
    }
  }
};
constexpr ByteClasses kClasses;

inline unsigned char class_of(const char* p) { return kClasses.of[static_cast<unsigned char>(*p)]; }

const char* skip_space(const char* p, const char* end) {
  while (p != end && class_of(p) == kSpace) ++p;
  return p;
}

// From just after an opening quote: the closing quote, or null when the
// string holds a backslash, a bracket or a brace, or the text ends first.
const char* string_end(const char* p, const char* end) {
  while (p != end && !kClasses.ends_string[static_cast<unsigned char>(*p)]) ++p;
  return p != end && *p == '"' ? p : nullptr;
}

// A scalar value (a number or a literal): the run up to whitespace, a comma
// or a closing brace. Null when the run is empty or ends in anything else
// (what would open a string, an object or an array, or a stray colon).
const char* scalar_end(const char* p, const char* end) {
  const char* start = p;
  while (p != end && kClasses.in_scalar[static_cast<unsigned char>(*p)]) ++p;
  if (p == start) return nullptr;
  if (p == end) return p;
  const unsigned char c = class_of(p);
  return c == kSpace || c == kComma || c == kClose ? p : nullptr;
}

// A JSON integer token in the range of int64_t, "-0" excepted.
bool read_ts(const char* p, const char* end, std::int64_t& ts) {
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const auto digits = static_cast<std::size_t>(end - p);
  if (digits == 0 || digits > 19 || (*p == '0' && (digits > 1 || negative))) return false;  // "-0": a float
  std::uint64_t magnitude = 0;
  for (const char* q = p; q != end; ++q) {
    if (*q < '0' || *q > '9') return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*q - '0');  // 19 digits fit in 64 bits
  }
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  if (digits == 19) {
    // 19 digits are at most 9999999999999999999, below 2^64: no wrap above.
    if (magnitude > (negative ? kMax + 1 : kMax)) return false;
  }
  if (!negative) {
    ts = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == kMax + 1) {
    ts = -static_cast<std::int64_t>(kMax) - 1;
  } else {
    ts = -static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// The text [p, end) is `word` (a short literal).
template <std::size_t N>
bool is_word(const char* p, const char* end, const char (&word)[N]) {
  return static_cast<std::size_t>(end - p) == N - 1 && std::memcmp(p, word, N - 1) == 0;
}

bool read_kind(const char* p, const char* end, Kind& kind) {
  if (is_word(p, end, "derivatives")) {
    kind = Kind::derivatives;
  } else if (is_word(p, end, "orderbook")) {
    kind = Kind::orderbook;
  } else if (is_word(p, end, "liquidation")) {
    kind = Kind::liquidation;
  } else {
    return false;
  }
  return true;
}

// The newest `capacity` events of one kind in a circular buffer; `head` is
// the oldest once the buffer is full.
struct Ring {
  std::vector<HeldEvent>& events;
  std::size_t capacity;
  std::size_t head = 0;

  void push(const HeldEvent& event) {  // std::bad_alloc from the vector
    if (capacity == 0) return;
    if (events.size() < capacity) {
      events.push_back(event);
      return;
    }
    events[head] = event;
    head = head + 1 == capacity ? 0 : head + 1;
  }
  void put_in_order() {
    std::rotate(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(head), events.end());
    head = 0;
  }
};

// One event from its "{" at p: its kind, ts and the end of its text (one
// past "}"); null when it is not a flat event of the contract.
const char* read_event(const char* p, const char* end, Kind& kind, std::int64_t& ts) {
  bool has_kind = false;
  bool has_ts = false;
  p = skip_space(p + 1, end);
  if (p == end || class_of(p) != kQuote) return nullptr;  // "{}" holds no kind either
  for (;;) {
    const char* key = p + 1;
    const char* key_end = string_end(key, end);
    if (key_end == nullptr) return nullptr;
    p = skip_space(key_end + 1, end);
    if (p == end || class_of(p) != kColon) return nullptr;
    p = skip_space(p + 1, end);
    if (p == end) return nullptr;
    const bool quoted = class_of(p) == kQuote;
    const char* value = quoted ? p + 1 : p;
    const char* value_end = quoted ? string_end(value, end) : scalar_end(value, end);
    if (value_end == nullptr) return nullptr;
    p = quoted ? value_end + 1 : value_end;
    if (is_word(key, key_end, "kind")) {
      if (has_kind || !quoted || !read_kind(value, value_end, kind)) return nullptr;
      has_kind = true;
    } else if (is_word(key, key_end, "ts")) {
      if (has_ts || quoted || !read_ts(value, value_end, ts)) return nullptr;
      has_ts = true;
    }
    p = skip_space(p, end);
    if (p == end) return nullptr;
    const unsigned char c = class_of(p);
    if (c == kClose) return has_kind && has_ts ? p + 1 : nullptr;
    if (c != kComma) return nullptr;
    p = skip_space(p + 1, end);
    if (p == end || class_of(p) != kQuote) return nullptr;
  }
}

Outcome scan(std::string_view inside, std::size_t capacity, FlatBatch& out) {
  out = FlatBatch{};
  Ring derivatives{out.derivatives, capacity};
  Ring liquidations{out.liquidations, capacity};
  const char* const base = inside.data();
  const char* const end = base + inside.size();
  const char* p = skip_space(base, end);
  if (p == end) return Outcome::empty;
  bool first = true;
  for (;;) {
    if (class_of(p) != kOpen) return Outcome::not_flat;
    Kind kind = Kind::derivatives;
    std::int64_t ts = 0;
    const char* event_end = read_event(p, end, kind, ts);
    if (event_end == nullptr) return Outcome::not_flat;
    const HeldEvent held{ts, static_cast<std::size_t>(p - base), static_cast<std::size_t>(event_end - base)};
    ++out.counts[static_cast<std::size_t>(kind)];
    if (first || ts > out.newest) {
      out.newest = ts;
      out.newest_kind = kind;
      first = false;
    }
    if (kind == Kind::derivatives) {
      derivatives.push(held);
    } else if (kind == Kind::liquidation) {
      liquidations.push(held);
    } else {
      out.book = held;
      out.has_book = true;
    }
    p = skip_space(event_end, end);
    if (p == end) break;
    if (class_of(p) != kComma) return Outcome::not_flat;
    p = skip_space(p + 1, end);
    if (p == end) return Outcome::not_flat;  // a comma after the last event
  }
  derivatives.put_in_order();
  liquidations.put_in_order();
  return Outcome::read;
}

}  // namespace

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::derivatives:
      return "derivatives";
    case Kind::orderbook:
      return "orderbook";
    case Kind::liquidation:
      return "liquidation";
  }
  return {};
}

Outcome scan_flat_batch(std::string_view inside, std::size_t capacity, FlatBatch& out) noexcept {
  try {
    return scan(inside, capacity, out);
  } catch (const std::bad_alloc&) {
    return Outcome::no_memory;
  }
}

std::size_t advance_code_points(std::string_view utf8, std::size_t from, std::size_t index) noexcept {
  std::size_t at = std::min(from, utf8.size());
  for (; at < utf8.size(); ++at) {
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) != 0x80) {
      if (index == 0) return at;
      --index;
    }
  }
  return utf8.size();
}

}  // namespace quelta::batch_scan
