// The command protocol: one command text in, one response text out.
//
// run_command never fails: every failure becomes the error document. The
// spec and dataset change only when the whole command succeeded; a failed
// command leaves both exactly as they were.
#pragma once

#include <string>
#include <string_view>

#include "quelta/dataset.h"
#include "quelta/radar_error.h"
#include "quelta/spec.h"
#include "quelta_json/reader.h"
#include "quelta_protocol/fast_feed.h"

namespace quelta::protocol {

// What a handle keeps besides its spec and dataset: reusable working storage
// for the reader and the response (no state that changes results).
struct CommandScratch {
  json::Document document;
  std::string response;
  FastFeedScratch fast;
};

// Runs one command. The response text is left in scratch.response.
void run_command(RadarSpec& spec, Dataset& dataset, std::string_view text, CommandScratch& scratch);

// The same without the fast path: every command takes the general road
// through the value tree (tests and the fuzzer compare the two).
void run_command_general(RadarSpec& spec, Dataset& dataset, std::string_view text, CommandScratch& scratch);

// Convenience form with fresh working storage.
std::string run_command(RadarSpec& spec, Dataset& dataset, std::string_view text);

}  // namespace quelta::protocol
