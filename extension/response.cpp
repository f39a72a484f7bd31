/*
 * Appends JSON documents to the caller's string without clearing it, so a reused buffer must be
 * emptied first, as run_command does before error_response.
 */
#include "response.h"
#include "quelta_json/writer.h"
namespace quelta::ext {
void ok_response(std::string& out) { out.append(kOkResponse); }
void version_response(std::string& out) { out.append(kVersionResponse); }
void error_response(std::string& out, std::string_view display) {
  out.append("{\"error\":");
  json::append_string(out, display);
  out.append(",\"ok\":false}");
}
void write_scan_result(std::string& out, const ScanResult&) { out.append("{\"alerts\":[],\"scanned\":0}"); }
}  // namespace quelta::ext
