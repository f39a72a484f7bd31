// The response documents. Writers append to `out` and never fail.
#pragma once

#include <string>
#include <string_view>

#include "quelta/scan.h"

namespace quelta::protocol {

inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kOkResponse = "{\"ok\":true}";
inline constexpr std::string_view kVersionResponse = "{\"version\":\"0.2.0\"}";

void ok_response(std::string& out);
void version_response(std::string& out);
// {"error":DISPLAY,"ok":false}
void error_response(std::string& out, std::string_view display);
// {"alerts":[...],"scanned":N}
void write_scan_result(std::string& out, const ScanResult& result);

}  // namespace quelta::protocol
