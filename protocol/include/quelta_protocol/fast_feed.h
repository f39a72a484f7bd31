// The fast path: "feed", "feed_batch" and "scan" read straight from the
// text.
//
// Most commands a handle ever sees are well-formed feeds, and a scan's time
// is mostly reading its events. For them, building the whole value tree is
// wasted work: this reader walks the text once with
// the shared tokenizer, checks every byte of it, and fills the events
// directly. It only ever *accepts*: the moment it meets anything it does not
// handle itself (any syntax error, a repeated member, a nested value in an
// ignored member, an event it cannot complete, another command), it gives up
// without having changed anything, and the command takes the general road,
// which produces the exact answer and message. So a command it accepts is
// one the general road would accept with the same events, and every refusal
// still comes from the general road.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quelta/dataset.h"
#include "quelta/event.h"
#include "quelta/spec.h"

namespace quelta::protocol {

// Working storage of the fast path, kept by a handle across commands.
struct FastFeedScratch {
  std::string text;           // decoded strings with escapes
  std::string symbol;         // the symbol when it held escapes
  std::vector<Event> events;  // the events of a batch (of one symbol, in a scan)
};

// True when the command was a well-formed "feed" or "feed_batch" and has
// been applied (the response is {"ok":true}); false when nothing was changed
// and the general road must run.
bool try_fast_feed(std::string_view text, const RadarSpec& spec, Dataset& dataset, FastFeedScratch& scratch);

// True when the command was a well-formed "scan" whose events were all read
// straight from the text (symbols not repeated): the scan has run and its
// result document is in `response`. False when the general road must run.
bool try_fast_scan(std::string_view text, const RadarSpec& spec, FastFeedScratch& scratch, std::string& response);

}  // namespace quelta::protocol
