#include "quelta_protocol/fast_feed.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "key_literal.h"
#include "quelta/scan.h"
#include "quelta_json/cursor.h"
#include "quelta_protocol/fast_event.h"
#include "quelta_protocol/response.h"

namespace quelta::protocol {
namespace {

using json::Cursor;
using json::SyntaxError;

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
  SyntaxError err{};
  bool first = true;
  std::size_t position = 0;
  for (;;) {
    const Cursor::Step step = c.next_member(first, err);
    if (step == Cursor::Step::Failed) return false;
    if (step == Cursor::Step::End) break;
    std::string_view key;
    if (position < N && take_key(c, usual[position])) {
      key = usual[position++].name;
    } else {
      position = N;
      if (!c.read_key(tmp, key, err) || !c.colon(err)) return false;
    }
    if (!on_member(key)) return false;
  }
  c.eat();
  return c.skip_whitespace() < 0;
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
  SyntaxError err{};
  bool first = true;
  for (;;) {
    const Cursor::Step step = c.next_element(first, err);
    if (step == Cursor::Step::Failed) return false;
    if (step == Cursor::Step::End) break;
    Event e;
    if (!read_event_fast(c, tmp, e)) return false;
    out.push_back(e);
  }
  c.eat();
  return true;
}

// The event lists of a scan, {SYMBOL: [EVENT, ...], ...}; the cursor is at
// `{`. Each symbol's events are read into the shared `pending` first and
// then copied once into a list of their exact size. The lists come out in
// ascending symbol order; a repeated symbol is left to the general road.
bool read_event_lists(Cursor& c, FastFeedScratch& scratch, EventLists& out) {
  if (c.peek() != '{') return false;
  c.eat();
  out.clear();
  SyntaxError err{};
  bool first = true, ordered = true;
  for (;;) {
    std::string_view symbol;
    const Cursor::Step step = c.next_key(first, scratch.text, symbol, err);
    if (step == Cursor::Step::Failed) return false;
    if (step == Cursor::Step::End) break;
    if (!c.colon(err)) return false;
    SymbolEvents& entry = out.emplace_back();
    entry.symbol.assign(symbol);
    scratch.events.clear();
    if (!read_event_array_into(c, scratch.text, scratch.events)) return false;
    entry.events.assign(scratch.events.begin(), scratch.events.end());
    if (out.size() > 1 && !(out[out.size() - 2].symbol < entry.symbol)) ordered = false;
  }
  c.eat();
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
      if (have_event || !read_event_fast(c, scratch.text, event)) return false;
      have_event = true;
      return true;
    }
    if (key == "events") {
      if (have_events) return false;
      have_events = true;
      return read_event_array_into(c, scratch.text, scratch.events);
    }
    return skip_scalar_fast(c, scratch.text);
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
    return skip_scalar_fast(c, scratch.text);
  });
  if (!read || !have_cmd || !have_events) return false;
  ScanResult result;
  if (scan_events(spec, lists, result)) return false;  // the general road gives the error
  response.clear();
  write_scan_result(response, result);
  return true;
}

}  // namespace quelta::protocol
