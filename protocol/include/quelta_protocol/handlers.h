// The six handle commands. Each reads and checks all of its input before it
// changes anything; on success it writes the response into `out`.
#pragma once

#include <string>

#include "quelta/dataset.h"
#include "quelta/radar_error.h"
#include "quelta/spec.h"
#include "quelta_json/value.h"

namespace quelta::protocol {

Failure feed_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);
Failure feed_batch_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);
Failure scan_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);
Failure alerts_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);
Failure reset_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);
Failure set_spec_command(const json::Value& cmd, RadarSpec& spec, Dataset& dataset, std::string& out);

// Member lookups of command objects.
// The member's value, or BadSpec "missing \"KEY\"".
Failure member_value(const json::Value& object, std::string_view key, const json::Value*& out);
// The member's text when it is a string, or BadSpec "missing string \"KEY\"".
Failure member_text(const json::Value& object, std::string_view key, std::string_view& out);

}  // namespace quelta::protocol
