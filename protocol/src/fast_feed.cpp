#include "quelta_protocol/fast_feed.h"

#include "quelta_json/cursor.h"
#include "quelta_protocol/fast_event.h"

namespace quelta::protocol {

using json::Cursor;
using json::SyntaxError;

bool try_fast_feed(std::string_view text, const RadarSpec& spec, Dataset& dataset, FastFeedScratch& scratch) {
  Cursor c(text);
  if (c.skip_whitespace() != '{') return false;
  c.eat();
  enum Cmd { kUnknown, kFeed, kFeedBatch };
  Cmd cmd = kUnknown;
  bool have_cmd = false, have_symbol = false, have_event = false, have_events = false;
  std::string_view symbol;
  Event event;
  scratch.events.clear();
  SyntaxError err{};
  bool first = true;
  for (;;) {
    std::string_view key;
    Cursor::Step step = c.next_key(first, scratch.text, key, err);
    if (step == Cursor::Step::Failed) return false;
    if (step == Cursor::Step::End) break;
    if (!c.colon(err)) return false;
    if (key == "cmd") {
      if (have_cmd || c.peek() != '"') return false;
      have_cmd = true;
      c.eat();
      std::string_view name;
      if (!c.scan_plain_string(name) && !c.parse_string(scratch.text, name, err)) return false;
      cmd = name == "feed" ? kFeed : name == "feed_batch" ? kFeedBatch : kUnknown;
      if (cmd == kUnknown) return false;  // another command: no point reading on
    } else if (key == "symbol") {
      if (have_symbol || c.peek() != '"') return false;
      have_symbol = true;
      c.eat();
      if (!c.scan_plain_string(symbol) && !c.parse_string(scratch.symbol, symbol, err)) return false;  // its own buffer: stays valid
    } else if (key == "event") {
      if (have_event || !read_event_fast(c, scratch.text, event)) return false;
      have_event = true;
    } else if (key == "events") {
      if (have_events || c.peek() != '[') return false;
      have_events = true;
      c.eat();
      bool first_event = true;
      for (;;) {
        Cursor::Step item = c.next_element(first_event, err);
        if (item == Cursor::Step::Failed) return false;
        if (item == Cursor::Step::End) break;
        Event e;
        if (!read_event_fast(c, scratch.text, e)) return false;
        scratch.events.push_back(e);
      }
      c.eat();
    } else if (!skip_scalar_fast(c, scratch.text)) {
      return false;
    }
  }
  c.eat();
  if (c.skip_whitespace() >= 0 || !have_symbol) return false;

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

}  // namespace quelta::protocol
