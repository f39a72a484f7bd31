// Coverage-guided fuzzing of the command protocol and the spec text reader.
//
// Each input is split at line feeds into up to eight command texts that run
// one after another on one handle (so sequences of feeds, scans and spec
// changes are explored). Checked per command:
//   * no crash, leak or undefined behaviour (run under ASan + UBSan);
//   * the response reads as JSON and is one of the four documents;
//   * a failed command leaves the handle as it was: "alerts" answers the
//     same text before and after it;
//   * a command that answers with a scan result answers the same again when
//     repeated (scans do not depend on the worker pool's scheduling, and
//     neither "scan" nor "alerts" changes the handle);
//   * a twin handle that takes every command through the general road (no
//     feed fast path) answers every command with the same text and ends
//     with the same alerts.
// The whole input is also given to the spec text reader; a spec that reads
// and validates is then used for a fresh handle and one "alerts".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

enum class Doc { Ok, Version, Error, Scan };

Doc classify(std::string_view cmd, const std::string& response) {
  json::Document doc;
  json::SyntaxError err{};
  if (!doc.read(response, err) || !doc.root().is_object()) fail("response is not a JSON object", cmd, response);
  const json::Value& root = doc.root();
  if (response == "{\"ok\":true}") return Doc::Ok;
  if (response == "{\"version\":\"0.2.0\"}") return Doc::Version;
  if (root.member_count() == 2 && root.find("error") && root.find("error")->is_string() && root.find("ok") &&
      root.find("ok")->is_bool() && !root.find("ok")->as_bool()) {
    return Doc::Error;
  }
  const json::Value* alerts = root.find("alerts");
  const json::Value* scanned = root.find("scanned");
  if (root.member_count() == 2 && alerts && alerts->is_array() && scanned && scanned->type() == json::Type::U64) {
    for (const json::Value* a = alerts->begin_items(); a != alerts->end_items(); ++a) {
      if (!a->is_object() || a->member_count() != 4 || !a->find("symbol") || !a->find("factors") || !a->find("ts")) {
        fail("malformed alert", cmd, response);
      }
    }
    return Doc::Scan;
  }
  fail("response is none of the four documents", cmd, response);
}

constexpr std::string_view kSpec =
    R"({"signals":[{"kind":"oi_delta","params":[1,0.2],"weight":2},{"kind":"funding_flip","params":[0.001]},)"
    R"({"kind":"book_imbalance","params":[0.5]},{"kind":"liq_cluster","params":[3,10]},)"
    R"({"kind":"oi_price_divergence","params":[1,0.2]}],"threshold":0.0,"limit":50})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  RadarSpec spec;
  if (read_spec_text(kSpec, spec) || validate_spec(spec)) std::abort();
  Dataset dataset;
  protocol::CommandScratch scratch;
  constexpr std::string_view kSeed = R"({"cmd":"feed","symbol":"SEED","event":["derivatives",1,100,0.0004,50]})";
  protocol::run_command(spec, dataset, kSeed, scratch);
  RadarSpec twin_spec = spec;
  Dataset twin;
  protocol::CommandScratch twin_scratch;
  protocol::run_command_general(twin_spec, twin, kSeed, twin_scratch);

  std::size_t start = 0;
  for (int n = 0; n < 8 && start <= input.size(); ++n) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view cmd = input.substr(start, end - start);
    start = end + 1;

    protocol::run_command(spec, dataset, R"({"cmd":"alerts"})", scratch);
    std::string before = scratch.response;
    protocol::run_command_general(twin_spec, twin, R"({"cmd":"alerts"})", twin_scratch);
    if (twin_scratch.response != before) {
      fail("the fast path left other alerts than the general road", input, before + "\n" + twin_scratch.response);
    }
    protocol::run_command(spec, dataset, cmd, scratch);
    std::string response = scratch.response;
    protocol::run_command_general(twin_spec, twin, cmd, twin_scratch);
    if (twin_scratch.response != response) {
      fail("the fast path and the general road answered differently", cmd, response + "\n" + twin_scratch.response);
    }
    const Doc kind = classify(cmd, response);
    if (kind == Doc::Error) {
      protocol::run_command(spec, dataset, R"({"cmd":"alerts"})", scratch);
      if (scratch.response != before) fail("a failed command changed the handle", cmd, response);
    } else if (kind == Doc::Scan) {
      protocol::run_command(spec, dataset, cmd, scratch);
      if (scratch.response != response) fail("a repeated scan answered differently", cmd, scratch.response);
    }
  }

  protocol::run_command(spec, dataset, R"({"cmd":"alerts"})", scratch);
  protocol::run_command_general(twin_spec, twin, R"({"cmd":"alerts"})", twin_scratch);
  if (scratch.response != twin_scratch.response) {
    fail("the fast path left other alerts than the general road", input, scratch.response + "\n" + twin_scratch.response);
  }

  RadarSpec other;
  if (!read_spec_text(input, other) && !validate_spec(other)) {
    Dataset fresh;
    protocol::run_command(other, fresh, R"({"cmd":"alerts"})", scratch);
    classify("alerts", scratch.response);
  }
  return 0;
}
