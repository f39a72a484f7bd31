// RadarError: the one error value of the system.
//
// Failures travel as values: operations return a Failure (empty on success)
// and fill their out-parameter only when they succeed.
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

// The outcome of an operation that can fail: empty on success, the error on
// failure, so truth means a failure happened:
//   if (Failure e = read_spec_text(text, spec)) return e;
// It cannot be dropped: every call that returns one must look at it.
struct [[nodiscard]] Failure : std::optional<RadarError> {
  using std::optional<RadarError>::optional;
  Failure(std::optional<RadarError> o) : std::optional<RadarError>(std::move(o)) {}  // NOLINT: implicit by design
};

}  // namespace quelta
