#include "quelta_protocol/fast_feed.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quelta/scan.h"
#include "quelta_json/byte_scan.h"
#include "quelta_json/cursor.h"
#include "quelta_protocol/response.h"

namespace quelta::protocol {
namespace {

using json::Cursor;
using json::Number;
using json::SyntaxError;
using json::Type;

enum Field : std::uint8_t {
  kKind, kTs, kOpenInterest, kFundingRate, kMarkPrice, kBidVolume, kAskVolume, kBestBid, kBestAsk, kSide, kQty,
  kPrice, kFieldCount, kOther = kFieldCount,
};

// The fields of each event kind in their declared order (the array form's
// order, and the usual order of the object form after "kind").
constexpr Field kDeclaredOrder[3][5] = {
    {kTs, kOpenInterest, kFundingRate, kMarkPrice, kOther},
    {kTs, kBidVolume, kAskVolume, kBestBid, kBestAsk},
    {kTs, kSide, kQty, kPrice, kOther},
};
constexpr int kDeclaredCount[3] = {4, 5, 4};

// A member key with its quotes and colon, `"NAME":`, as the first bytes of
// two little-endian words with masks, for comparing sixteen text bytes at
// once against the key a reader expects next.
struct KeyLiteral {
  std::string_view name;
  std::uint64_t word[2] = {0, 0};
  std::uint64_t mask[2] = {0, 0};
  std::size_t size = 0;
};

constexpr KeyLiteral key_literal(std::string_view name) {
  KeyLiteral k;
  k.name = name;
  auto put = [&k](char c) {
    const std::size_t i = k.size++;
    k.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * (i % 8));
    k.mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
  };
  put('"');
  for (char c : name) put(c);
  put('"');
  put(':');
  return k;
}

constexpr KeyLiteral kFieldKeys[kFieldCount] = {
    key_literal("kind"),       key_literal("ts"),         key_literal("open_interest"), key_literal("funding_rate"),
    key_literal("mark_price"), key_literal("bid_volume"), key_literal("ask_volume"),    key_literal("best_bid"),
    key_literal("best_ask"),   key_literal("side"),       key_literal("qty"),           key_literal("price"),
};

// True when the text at the cursor is exactly the key `"NAME":` (then
// consumed, with the whitespace after it): the key read_key would have read
// there, without reading it byte by byte. False, with nothing consumed, for
// anything else (another key, whitespace before the colon, an escape, fewer
// than sixteen bytes left).
inline bool take_key(Cursor& c, const KeyLiteral& k) {
  if constexpr (!json::detail::kLittleEndianWords) {
    return false;
  } else {
    const std::string_view text = c.text();
    if (text.size() - c.index() < 16) return false;
    const char* p = text.data() + c.index();
    const std::uint64_t differ = ((json::detail::load_word(p) ^ k.word[0]) & k.mask[0]) |
                                 ((json::detail::load_word(p + 8) ^ k.word[1]) & k.mask[1]);
    if (differ != 0) return false;
    for (std::size_t i = 0; i < k.size; ++i) c.eat();
    c.skip_whitespace();
    return true;
  }
}

bool take_expected_key(Cursor& c, Field f) { return f != kOther && take_key(c, kFieldKeys[f]); }

// The field a key names, by length first: one comparison per key.
Field field_of(std::string_view key) {
  auto eq = [&key](std::string_view name) { return key == name; };
  switch (key.size()) {
    case 2: return eq("ts") ? kTs : kOther;
    case 3: return eq("qty") ? kQty : kOther;
    case 4: return eq("kind") ? kKind : eq("side") ? kSide : kOther;
    case 5: return eq("price") ? kPrice : kOther;
    case 8: return eq("best_bid") ? kBestBid : eq("best_ask") ? kBestAsk : kOther;
    case 10: return eq("mark_price") ? kMarkPrice : eq("bid_volume") ? kBidVolume : eq("ask_volume") ? kAskVolume : kOther;
    case 12: return eq("funding_rate") ? kFundingRate : kOther;
    case 13: return eq("open_interest") ? kOpenInterest : kOther;
    default: return kOther;
  }
}

// Tags in the order of the Event variants; -1 for anything else.
int tag_of(std::string_view s) {
  if (s == "derivatives") return 0;
  if (s == "orderbook") return 1;
  if (s == "liquidation") return 2;
  return -1;
}

int side_of(std::string_view s) {
  if (s == "buy") return 0;
  if (s == "sell") return 1;
  return -1;
}

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

bool as_ts(const Number& n, std::int64_t& out) {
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

double as_double(const Number& n) {
  return n.type == Type::U64 ? static_cast<double>(n.u) : n.type == Type::I64 ? static_cast<double>(n.i) : n.f;
}

// One scalar as the value reader accepts it (strings checked, numbers in
// range); false for containers and for any error.
bool skip_scalar(Cursor& c, std::string& tmp) {
  SyntaxError err{};
  int d = c.skip_whitespace();
  switch (d) {
    case '"': {
      c.eat();
      std::string_view ignored;
      return c.parse_string(tmp, ignored, err);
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

// Reads `,` (or nothing before the first element) then whitespace; true
// when an element follows, false at the closing bracket `close` (consumed)
// or on anything else (`ok` cleared).
bool next_element(Cursor& c, bool& first, char close, bool& ok) {
  int d = c.skip_whitespace();
  if (d == close) {
    c.eat();
    return false;
  }
  if (!first) {
    if (d != ',') {
      ok = false;
      return false;
    }
    c.eat();
    if (c.skip_whitespace() == close) {  // trailing comma
      ok = false;
      return false;
    }
  }
  first = false;
  return true;
}

// A key and its colon; the key's decoded text in `key`.
bool read_key(Cursor& c, std::string& tmp, std::string_view& key) {
  SyntaxError err{};
  if (c.skip_whitespace() != '"') return false;
  c.eat();
  if (!c.scan_plain_string(key) && !c.parse_string(tmp, key, err)) return false;
  if (c.skip_whitespace() != ':') return false;
  c.eat();
  c.skip_whitespace();
  return true;
}

// What an event's members gave, field by field. A slot is read only through
// the bit that says it was written: `code` under `textual`, `value` under
// `numeric`. A member that was there with a literal (null, true, false) sets
// only its `present` bit, so it is neither text nor a number to whoever asks.
struct Fields {
  std::uint32_t present = 0;  // bit per Field: the member was there
  std::uint32_t numeric = 0;  // bit per Field: its value was a number (`value` written)
  std::uint32_t textual = 0;  // bit per Field: its value was a string (`code` written)
  // Left unwritten on purpose until a member fills them: a read that skips
  // its bit then shows up under memcheck and in the pattern-initialised twin.
  std::int8_t code[kFieldCount];  // tag or side of a string value (-1: other text)
  double value[kFieldCount];      // a number's value as a double
  std::int64_t ts = 0;
  bool ts_is_i64 = false;         // the ts number is an integer in i64's range

  // Records one member's value; false for a repeated member or a value the
  // fast path leaves to the general road.
  bool read(Cursor& c, Field f, std::string& tmp) {
    std::uint32_t bit = 1u << f;
    if (present & bit) return false;  // a repeated member: the general road decides
    present |= bit;
    SyntaxError err{};
    int d = c.skip_whitespace();
    if (d == '"') {
      c.eat();
      std::string_view v;
      if (!c.scan_plain_string(v) && !c.parse_string(tmp, v, err)) return false;
      code[f] = static_cast<std::int8_t>(f == kKind ? tag_of(v) : f == kSide ? side_of(v) : -1);
      textual |= bit;
      return true;
    }
    if (is_number_start(d)) {
      Number n;
      if (!c.parse_number(n, err)) return false;
      numeric |= bit;
      value[f] = as_double(n);
      if (f == kTs) ts_is_i64 = as_ts(n, ts);
      return true;
    }
    // A literal: present, but neither text nor a number, so no event that
    // needs this field is assembled from it. A container: the general road.
    return skip_scalar(c, tmp);
  }

  bool number(Field f, double& out) const {
    if (!(numeric & (1u << f))) return false;
    out = value[f];
    return true;
  }
  bool text_code(Field f, int& out) const {
    if (!(textual & (1u << f))) return false;
    out = code[f];
    return out >= 0;
  }
};

bool assemble(int tag, const Fields& f, Event& out) {
  if (!(f.numeric & (1u << kTs)) || !f.ts_is_i64) return false;
  switch (tag) {
    case 0: {
      Derivatives d{f.ts, 0, 0, 0};
      if (!f.number(kOpenInterest, d.open_interest) || !f.number(kFundingRate, d.funding_rate) ||
          !f.number(kMarkPrice, d.mark_price)) {
        return false;
      }
      out = d;
      return true;
    }
    case 1: {
      Orderbook o{f.ts, 0, 0, 0, 0};
      if (!f.number(kBidVolume, o.bid_volume) || !f.number(kAskVolume, o.ask_volume) ||
          !f.number(kBestBid, o.best_bid) || !f.number(kBestAsk, o.best_ask)) {
        return false;
      }
      out = o;
      return true;
    }
    case 2: {
      Liquidation l{f.ts, Side::Buy, 0, 0};
      int side = -1;
      if (!f.text_code(kSide, side)) return false;
      l.side = side == 0 ? Side::Buy : Side::Sell;
      if (!f.number(kQty, l.qty) || !f.number(kPrice, l.price)) return false;
      out = l;
      return true;
    }
    default:
      return false;
  }
}

// An event in object form; the cursor is at `{`.
// Members usually come as "kind" and then the kind's fields in declared
// order: the key expected next is tried first as a whole (take_expected_key)
// and read byte by byte only when it is not there.
bool read_event_object(Cursor& c, std::string& tmp, Event& out) {
  c.eat();
  Fields fields;
  Field expected = kKind;
  int tag = -1, position = 0;
  bool first = true, ok = true;
  while (next_element(c, first, '}', ok)) {
    Field f = expected;
    if (!take_expected_key(c, expected)) {
      std::string_view key;
      if (!read_key(c, tmp, key)) return false;
      f = field_of(key);
    }
    if (f == kOther) {
      if (!skip_scalar(c, tmp)) return false;
      expected = kOther;
      continue;
    }
    if (!fields.read(c, f, tmp)) return false;
    if (f == kKind && fields.text_code(kKind, tag)) {
      position = 0;
    } else if (tag >= 0 && position < kDeclaredCount[tag] && f == kDeclaredOrder[tag][position]) {
      ++position;
    } else {
      tag = -1;  // out of the usual order: no more guesses
    }
    expected = tag >= 0 && position < kDeclaredCount[tag] ? kDeclaredOrder[tag][position] : kOther;
  }
  if (!ok || !fields.text_code(kKind, tag)) return false;
  return assemble(tag, fields, out);
}

// An event in array form; the cursor is at `[`.
bool read_event_array(Cursor& c, std::string& tmp, Event& out) {
  c.eat();
  SyntaxError err{};
  if (c.skip_whitespace() != '"') return false;
  c.eat();
  std::string_view tag_text;
  if (!c.scan_plain_string(tag_text) && !c.parse_string(tmp, tag_text, err)) return false;
  int tag = tag_of(tag_text);
  if (tag < 0) return false;
  Fields fields;
  for (int k = 0; k < kDeclaredCount[tag]; ++k) {
    if (c.skip_whitespace() != ',') return false;
    c.eat();
    int d = c.skip_whitespace();
    if (d != '"' && !is_number_start(d)) return false;  // nested values: the general road
    if (!fields.read(c, kDeclaredOrder[tag][k], tmp)) return false;
  }
  if (c.skip_whitespace() != ']') return false;
  c.eat();
  return assemble(tag, fields, out);
}

bool read_event(Cursor& c, std::string& tmp, Event& out) {
  int d = c.skip_whitespace();
  if (d == '{') return read_event_object(c, tmp, out);
  if (d == '[') return read_event_array(c, tmp, out);
  return false;
}

// The members of a command in the order most senders write them.
constexpr KeyLiteral kFeedKeys[] = {key_literal("cmd"), key_literal("symbol"), key_literal("event")};
constexpr KeyLiteral kScanKeys[] = {key_literal("cmd"), key_literal("events")};

// Reads the command object member by member: `on_member(key)` is called
// with the cursor at the member's value (whitespace skipped) and reads it;
// true when the whole text was one well-formed object whose members were
// all accepted. The keys in `usual` are tried whole first, in their order.
template <std::size_t N, class OnMember>
bool read_command_object(Cursor& c, std::string& tmp, const KeyLiteral (&usual)[N], OnMember on_member) {
  if (c.skip_whitespace() != '{') return false;
  c.eat();
  bool first = true, ok = true;
  std::size_t position = 0;
  while (next_element(c, first, '}', ok)) {
    std::string_view key;
    if (position < N && take_key(c, usual[position])) {
      key = usual[position++].name;
    } else {
      position = N;
      if (!read_key(c, tmp, key)) return false;
    }
    if (!on_member(key)) return false;
  }
  return ok && c.skip_whitespace() < 0;
}

// The command's name; false when it is not a plain string or not `wanted`
// (another command: no point reading on).
bool read_command_name(Cursor& c, FastFeedScratch& scratch, bool& seen, auto wanted) {
  if (seen || c.peek() != '"') return false;
  seen = true;
  c.eat();
  std::string_view name;
  SyntaxError err{};
  if (!c.scan_plain_string(name) && !c.parse_string(scratch.text, name, err)) return false;
  return wanted(name);
}

// An array of events into `out` (appended); the cursor is at `[`.
bool read_event_array_into(Cursor& c, std::string& tmp, std::vector<Event>& out) {
  if (c.peek() != '[') return false;
  c.eat();
  bool first = true, ok = true;
  while (next_element(c, first, ']', ok)) {
    Event e;
    if (!read_event(c, tmp, e)) return false;
    out.push_back(e);
  }
  return ok;
}

// The event lists of a scan, {SYMBOL: [EVENT, ...], ...}; the cursor is at
// `{`. Each symbol's events are read into the shared `pending` first and
// then copied once into a list of their exact size. The lists come out in
// ascending symbol order; a repeated symbol is left to the general road.
bool read_event_lists(Cursor& c, FastFeedScratch& scratch, EventLists& out) {
  if (c.peek() != '{') return false;
  c.eat();
  out.clear();
  bool first = true, ok = true, ordered = true;
  while (next_element(c, first, '}', ok)) {
    std::string_view symbol;
    if (!read_key(c, scratch.text, symbol)) return false;
    SymbolEvents& entry = out.emplace_back();
    entry.symbol.assign(symbol);
    scratch.events.clear();
    if (!read_event_array_into(c, scratch.text, scratch.events)) return false;
    entry.events.assign(scratch.events.begin(), scratch.events.end());
    if (out.size() > 1 && !(out[out.size() - 2].symbol < entry.symbol)) ordered = false;
  }
  if (!ok) return false;
  if (!ordered) {
    auto by_symbol = [](const SymbolEvents& a, const SymbolEvents& b) { return a.symbol < b.symbol; };
    std::stable_sort(out.begin(), out.end(), by_symbol);
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i - 1].symbol == out[i].symbol) return false;
    }
  }
  return true;
}

}  // namespace

bool try_fast_feed(std::string_view text, const RadarSpec& spec, Dataset& dataset, FastFeedScratch& scratch) {
  enum Cmd { kUnknown, kFeed, kFeedBatch };
  Cmd cmd = kUnknown;
  bool have_cmd = false, have_symbol = false, have_event = false, have_events = false;
  std::string_view symbol;
  Event event;
  scratch.events.clear();
  Cursor c(text);
  const bool read = read_command_object(c, scratch.text, kFeedKeys, [&](std::string_view key) {
    if (key == "cmd") {
      return read_command_name(c, scratch, have_cmd, [&](std::string_view name) {
        cmd = name == "feed" ? kFeed : name == "feed_batch" ? kFeedBatch : kUnknown;
        return cmd != kUnknown;
      });
    }
    if (key == "symbol") {
      if (have_symbol || c.peek() != '"') return false;
      have_symbol = true;
      c.eat();
      SyntaxError err{};
      return c.scan_plain_string(symbol) || c.parse_string(scratch.symbol, symbol, err);  // its own buffer: stays valid
    }
    if (key == "event") {
      if (have_event || !read_event(c, scratch.text, event)) return false;
      have_event = true;
      return true;
    }
    if (key == "events") {
      if (have_events) return false;
      have_events = true;
      return read_event_array_into(c, scratch.text, scratch.events);
    }
    return skip_scalar(c, scratch.text);
  });
  if (!read || !have_symbol) return false;

  if (cmd == kFeed && have_event) {
    dataset.ingest(symbol, event, spec.signals);
    return true;
  }
  if (cmd == kFeedBatch && have_events) {
    dataset.ingest_all(symbol, scratch.events, spec.signals);
    return true;
  }
  return false;
}

bool try_fast_scan(std::string_view text, const RadarSpec& spec, FastFeedScratch& scratch, std::string& response) {
  bool have_cmd = false, have_events = false;
  EventLists lists;
  Cursor c(text);
  const bool read = read_command_object(c, scratch.text, kScanKeys, [&](std::string_view key) {
    if (key == "cmd") {
      return read_command_name(c, scratch, have_cmd, [](std::string_view name) { return name == "scan"; });
    }
    if (key == "events") {
      if (have_events) return false;
      have_events = true;
      return read_event_lists(c, scratch, lists);
    }
    return skip_scalar(c, scratch.text);
  });
  if (!read || !have_cmd || !have_events) return false;
  ScanResult result;
  if (scan_events(spec, lists, result)) return false;  // the general road gives the error
  response.clear();
  write_scan_result(response, result);
  return true;
}

}  // namespace quelta::protocol
