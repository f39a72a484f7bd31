/*
 * Carries out the protocol's commands: each handler pulls the members it needs out of the parsed
 * command, calls the core library and appends a JSON answer to out. An error is returned as a
 * Failure before anything is written to out, so the caller still has to turn it into a response.
 * The spec and the dataset are passed in by reference and outlive the call, so handlers read all
 * their input before changing either.
 */
#include "quelta_protocol/handlers.h"

#include <utility>
#include <vector>

#include "quelta/event.h"
#include "quelta/event_reader.h"
#include "quelta/scan.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_protocol/response.h"

namespace quelta::protocol {

namespace {

// Yields a BadSpec error, so a command without its symbol displays as: bad spec: missing string
// "symbol".
RadarError missing(std::string_view prefix, std::string_view key) {
  std::string message(prefix);
  message += '"';
  message += key;
  message += '"';
  return RadarError::bad_spec(std::move(message));
}

}  // namespace

// A command that is not an object fails just like one without the key. out is set only on success
// and points at the value found, not at a copy.
Failure member_value(const json::Value& object, std::string_view key, const json::Value*& out) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  if (found == nullptr) return missing("missing ", key);
  out = found;
  return std::nullopt;
}

// A member of the wrong type gives the same message as an absent one.
Failure member_text(const json::Value& object, std::string_view key, std::string_view& out) {
  const json::Value* found = object.is_object() ? object.find(key) : nullptr;
  if (found == nullptr || !found->is_string()) return missing("missing string ", key);
  out = found->as_string();
  return std::nullopt;
}

Failure feed_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out) {
  std::string_view symbol;
  if (auto e = member_text(cmd, "symbol", symbol)) return e;
  const json::Value* value = nullptr;
  if (auto e = member_value(cmd, "event", value)) return e;
  Event event;
  if (auto e = event_from_value(*value, event)) return e;
  dataset.ingest(symbol, event, spec.signals);
  ok_response(out);
  return std::nullopt;
}

Failure feed_batch_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out) {
  std::string_view symbol;
  if (auto e = member_text(cmd, "symbol", symbol)) return e;
  const json::Value* value = nullptr;
  if (auto e = member_value(cmd, "events", value)) return e;
  std::vector<Event> events;
  if (auto e = events_from_value(*value, events)) return e;
  // Every event has been read: only now does the dataset change, all at
  // once. An empty batch creates no state.
  dataset.ingest_all(symbol, events, spec.signals);
  ok_response(out);
  return std::nullopt;
}

// Uses the spec but leaves the dataset unnamed: the events come from the command alone and are not
// stored.
Failure scan_command(const json::Value& cmd, RadarSpec& spec, Dataset&, std::string& out) {
  const json::Value* value = nullptr;
  if (auto e = member_value(cmd, "events", value)) return e;
  EventLists batch;
  if (auto e = event_lists_from_value(*value, batch)) return e;
  ScanResult result;
  if (auto e = scan_events(spec, batch, result)) return e;
  write_scan_result(out, result);
  return std::nullopt;
}

Failure alerts_command(const json::Value&, RadarSpec& spec, Dataset& dataset, std::string& out) {
  ScanResult result;
  if (auto e = scan_dataset(spec, dataset, result)) return e;
  write_scan_result(out, result);
  return std::nullopt;
}

Failure reset_command(const json::Value&, RadarSpec&, Dataset& dataset, std::string& out) {
  dataset.clear();
  ok_response(out);
  return std::nullopt;
}

Failure set_spec_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out) {
  const json::Value* value = nullptr;
  if (auto e = member_value(cmd, "spec", value)) return e;
  RadarSpec fresh;
  if (auto e = read_spec_value(*value, fresh)) return e;
  if (auto e = validate_spec(fresh)) return e;
  // The dataset is cleared along with the swap because its states were created from the old
  // signals. A spec that fails to read or validate leaves both as they were.
  spec = std::move(fresh);
  dataset.clear();
  ok_response(out);
  return std::nullopt;
}

}  // namespace quelta::protocol
