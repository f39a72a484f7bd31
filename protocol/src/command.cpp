/*
 * Answers one command text with one response text, trying the cheaper roads first. A command goes
 * to the fast feed reader, then to the fast scan reader, and if both refuse, to the general road,
 * which parses the text into a value tree and looks the name up in a route table. This order
 * relies on a refused fast attempt leaving the dataset unchanged, since the general road runs the
 * same command from the start.
 */
#include "quelta_protocol/command.h"

#include <array>
#include <utility>

#include "quelta_json/syntax_error.h"
#include "quelta_protocol/handlers.h"
#include "quelta_protocol/response.h"

namespace quelta::protocol {

namespace {

using Handler = Failure (*)(const json::Value&, RadarSpec&, Dataset&, std::string&);

struct Route {
  std::string_view name;
  Handler handler;  // null for "version", which is answered by the dispatcher
};

constexpr std::array<Route, 7> kRoutes{{
    {"feed", feed_command},
    {"feed_batch", feed_batch_command},
    {"scan", scan_command},
    {"alerts", alerts_command},
    {"reset", reset_command},
    {"version", nullptr},
    {"set_spec", set_spec_command},
}};

// Reads the envelope and runs the command; the success response goes into
// `out`, a failure comes back as the error.
Failure dispatch(RadarSpec& spec, Dataset& dataset, std::string_view text, CommandScratch& scratch) {
  json::SyntaxError syntax{};
  if (!scratch.document.read(text, syntax)) return RadarError::parse(json::describe(text, syntax));

  const json::Value& root = scratch.document.root();
  // A root that is not an object, an absent member and a non-string member all end in the same
  // error.
  const json::Value* cmd = root.is_object() ? root.find("cmd") : nullptr;
  if (cmd == nullptr || !cmd->is_string()) return RadarError::bad_spec("missing \"cmd\"");

  const std::string_view name = cmd->as_string();
  for (const Route& route : kRoutes) {
    if (route.name != name) continue;
    if (route.handler == nullptr) {
      version_response(scratch.response);
      return std::nullopt;
    }
    return route.handler(root, spec, dataset, scratch.response);
  }
  std::string message = "unknown cmd: ";
  message += name;
  return RadarError::bad_spec(std::move(message));
}

}  // namespace

void run_command(RadarSpec& spec, Dataset& dataset, std::string_view text, CommandScratch& scratch) {
  if (try_fast_feed(text, spec, dataset, scratch.fast)) {
    // ok_response appends, so the previous command's response must go first.
    scratch.response.clear();
    ok_response(scratch.response);
    return;
  }
  if (try_fast_scan(text, spec, scratch.fast, scratch.response)) return;
  run_command_general(spec, dataset, text, scratch);
}

void run_command_general(RadarSpec& spec, Dataset& dataset, std::string_view text, CommandScratch& scratch) {
  scratch.response.clear();
  if (auto error = dispatch(spec, dataset, text, scratch)) {
    // Drops whatever a handler wrote before it failed, so the error document stands alone.
    scratch.response.clear();
    error_response(scratch.response, error->display());
  }
  // The tree may point into `text`, which belongs to the caller: let it go
  // now.
  scratch.document.clear();
}

std::string run_command(RadarSpec& spec, Dataset& dataset, std::string_view text) {
  CommandScratch scratch;
  run_command(spec, dataset, text, scratch);
  // The response is a member of a local, so without the move it would be copied.
  return std::move(scratch.response);
}

}  // namespace quelta::protocol
