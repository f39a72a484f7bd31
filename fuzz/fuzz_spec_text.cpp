// Coverage-guided fuzzing of the spec text reader on its own.
//
// The input is one constructor text. Checked per input:
//   * no crash, leak or undefined behaviour (run under ASan + UBSan), and no
//     stack growth with the depth of skipped unknown members;
//   * a failure is a parse error whose message ends in " at line L column C",
//     with L and C inside the text;
//   * a failure leaves the output record untouched;
//   * when the text reads and the same text also reads as a value tree, the
//     value reader ("set_spec") gives the very same record, bit for bit: the
//     two readers differ only in the order and shape of their failures;
//   * a spec that reads and validates drives a handle: a feed, "alerts" and
//     "scan" answer with well-formed documents.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "invariant.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_json/reader.h"
#include "quelta_protocol/command.h"

using namespace quelta;

namespace {

using fuzz::fail;

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_spec(const RadarSpec& a, const RadarSpec& b) {
  if (a.venues != b.venues || a.symbols != b.symbols || a.limit != b.limit) return false;
  if (!same_double(a.threshold, b.threshold) || a.signals.size() != b.signals.size()) return false;
  for (std::size_t i = 0; i < a.signals.size(); ++i) {
    const Signal& x = a.signals[i];
    const Signal& y = b.signals[i];
    if (x.kind != y.kind || !same_double(x.weight, y.weight) || x.params.size() != y.params.size()) return false;
    for (std::size_t j = 0; j < x.params.size(); ++j) {
      if (!same_double(x.params[j], y.params[j])) return false;
    }
  }
  return true;
}

// The message must end in " at line L column C" with line L present in the
// text and C no longer than that line (the end of the text counts).
void check_position(std::string_view input, const std::string& message) {
  static constexpr std::string_view kLine = " at line ";
  static constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kLine);
  if (at == std::string::npos) fail("message without position", input, message);
  std::string_view tail = std::string_view(message).substr(at + kLine.size());
  std::size_t line = 0;
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), line);
  if (ec != std::errc() || line == 0) fail("bad line number", input, message);
  tail.remove_prefix(static_cast<std::size_t>(p - tail.data()));
  if (tail.substr(0, kColumn.size()) != kColumn) fail("bad position form", input, message);
  tail.remove_prefix(kColumn.size());
  std::size_t column = 0;
  auto [q, ec2] = std::from_chars(tail.data(), tail.data() + tail.size(), column);
  if (ec2 != std::errc() || q != tail.data() + tail.size()) fail("bad column number", input, message);

  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) fail("line beyond the text", input, message);
    start = nl + 1;
  }
  std::size_t end = input.find('\n', start);
  if (end == std::string_view::npos) end = input.size();
  // The column counts bytes up to and including the byte looked at, which
  // may be the line feed that ends the line.
  if (column > end - start + 1) fail("column beyond the line", input, message);
}

bool well_formed_response(const std::string& response) {
  json::Document doc;
  json::SyntaxError err{};
  return doc.read(response, err) && doc.root().is_object() && response.find("\"error\"") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  RadarSpec from_text;
  from_text.symbols.push_back("untouched");
  if (Failure error = read_spec_text(input, from_text)) {
    if (error->kind != ErrorKind::Parse) fail("reader error of the wrong kind", input, error->message);
    check_position(input, error->message);
    if (from_text.symbols.size() != 1 || from_text.symbols[0] != "untouched" || !from_text.signals.empty()) {
      fail("a failed read changed its output", input, error->message);
    }
    return 0;
  }

  json::Document doc;
  json::SyntaxError syntax{};
  if (doc.read(input, syntax)) {
    RadarSpec from_value;
    if (Failure error = read_spec_value(doc.root(), from_value)) {
      fail("the value reader refused what the text reader read", input, error->message);
    }
    if (!same_spec(from_text, from_value)) fail("the two readers read different records", input, "");
  }

  if (validate_spec(from_text)) return 0;
  Dataset dataset;
  protocol::CommandScratch scratch;
  static constexpr std::string_view kCommands[] = {
      R"({"cmd":"feed","symbol":"A","event":["derivatives",1,100,0.0004,50]})",
      R"({"cmd":"feed","symbol":"A","event":["derivatives",2,130,-0.0004,45]})",
      R"({"cmd":"feed","symbol":"A","event":["orderbook",3,300,100,99.5,99.0]})",
      R"({"cmd":"feed","symbol":"A","event":["liquidation",4,"sell",25,43010.0]})",
      R"({"cmd":"alerts"})",
      R"({"cmd":"scan","events":{"B":[["derivatives",1,1,1,1],["derivatives",2,0,-1,0]],"C":[]}})",
  };
  for (std::string_view cmd : kCommands) {
    protocol::run_command(from_text, dataset, cmd, scratch);
    if (!well_formed_response(scratch.response)) fail("bad response for a valid spec", cmd, scratch.response);
  }
  return 0;
}
