/*
 * Builds the JSON answers by hand, appending to the caller's string without clearing it, so text
 * already there stays in front.
 */
#include "quelta_protocol/response.h"

#include "quelta_json/writer.h"

namespace quelta::protocol {

void ok_response(std::string& out) { out.append(kOkResponse); }

void version_response(std::string& out) { out.append(kVersionResponse); }

// The literals put no quotes around display, so append_string has to supply them.
void error_response(std::string& out, std::string_view display) {
  out.append("{\"error\":");
  json::append_string(out, display);
  out.append(",\"ok\":false}");
}

namespace {

// Factors are written in the order the alert holds them; an empty list gives {}.
void write_alert(std::string& out, const Alert& alert) {
  out.append("{\"symbol\":");
  json::append_string(out, alert.symbol);
  out.append(",\"severity\":");
  json::append_double(out, alert.severity);
  out.append(",\"factors\":{");
  bool first = true;
  for (const auto& [key, value] : alert.factors) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    json::append_double(out, value);
  }
  out.append("},\"ts\":");
  json::append_i64(out, alert.ts);
  out.push_back('}');
}

}  // namespace

void write_scan_result(std::string& out, const ScanResult& result) {
  constexpr std::size_t kInitialCapacity = 128;
  // Room for 128 more bytes is a starting size, not a limit: longer results grow the string as
  // they are appended.
  if (out.capacity() < out.size() + kInitialCapacity) out.reserve(out.size() + kInitialCapacity);
  out.append("{\"alerts\":[");
  bool first = true;
  for (const Alert& alert : result.alerts) {
    if (!first) out.push_back(',');
    first = false;
    write_alert(out, alert);
  }
  // Can exceed the number of alerts, since it also counts symbols below the threshold or past the
  // limit.
  out.append("],\"scanned\":");
  json::append_u64(out, result.scanned);
  out.push_back('}');
}

}  // namespace quelta::protocol
