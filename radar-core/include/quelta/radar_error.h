// RadarError: the one error value of the system.
//
// Failures travel as values: operations return std::optional<RadarError>
// (nullopt on success) or fill an out-parameter only when they succeed.
// Nothing in the core throws except std::bad_alloc from the allocator.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quelta {

enum class ErrorKind : unsigned char { Parse, BadSpec };

struct RadarError {
  ErrorKind kind;
  std::string message;

  static RadarError parse(std::string msg) { return {ErrorKind::Parse, std::move(msg)}; }
  static RadarError bad_spec(std::string msg) { return {ErrorKind::BadSpec, std::move(msg)}; }

  // "parse: " or "bad spec: " followed by the message.
  std::string display() const {
    return (kind == ErrorKind::Parse ? "parse: " : "bad spec: ") + message;
  }
};

using Status = std::optional<RadarError>;

}  // namespace quelta
