// The spec pieces JSON cannot reach: the kind table, round8 at the bit
// level, non-finite thresholds and weights, and the readers' promise to leave
// their output untouched on failure.
#include <cmath>
#include <limits>
#include <string>

#include "check.h"
#include "quelta/spec.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_json/reader.h"

using namespace quelta;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Signal signal(SignalKind kind, std::vector<double> params, double weight = 1.0) {
  Signal s;
  s.kind = kind;
  s.params = std::move(params);
  s.weight = weight;
  return s;
}

// A spec that passes validation. Tests spoil one part of it, so a refusal can be traced to that
// part.
RadarSpec one_signal_spec() {
  RadarSpec spec;
  spec.signals.push_back(signal(SignalKind::OiDelta, {60, 0.5}));
  return spec;
}

// Returns the refusal message, or an empty string when the spec is accepted.
std::string refusal(const RadarSpec& spec) {
  Failure e = validate_spec(spec);
  if (!e) return "";
  CHECK(e->kind == ErrorKind::BadSpec);
  return e->message;
}

void kind_table() {
  // Both arrays are indexed by the numeric value of the kind, so reordering the enumerators breaks
  // this test.
  const char* names[] = {"oi_delta", "funding_flip", "book_imbalance", "liq_cluster", "oi_price_divergence"};
  const std::size_t counts[] = {2, 1, 1, 2, 2};
  for (std::size_t tag = 0; tag < kSignalKindCount; ++tag) {
    auto kind = static_cast<SignalKind>(tag);
    CHECK_EQ(kind_name(kind), std::string_view(names[tag]));
    CHECK_EQ(param_count(kind), counts[tag]);
    CHECK(kind_from_name(names[tag]) == kind);
  }
  for (const char* other : {"", "OI_DELTA", "oi-delta", "price_divergence", "oi_delta "}) {
    CHECK(!kind_from_name(other));
  }
  // The length of 9 takes in the zero byte after the eight letters. A lookup that stopped at the
  // zero would wrongly find oi_delta.
  CHECK(!kind_from_name(std::string_view("oi_delta\0", 9)));
}

void rounding() {
  // Bits are compared because -0.0 == 0.0 holds, and an ordinary comparison would miss a lost
  // sign.
  CHECK_BITS(round8(-0.000000001), -0.0);
  CHECK_BITS(round8(0.000000001), 0.0);
  CHECK_BITS(round8(-0.0), -0.0);
  // The result is the next double above 0.7, so rounding is not the identity even on short
  // decimals.
  CHECK_BITS(round8(0.7), 0.7000000000000001);
  CHECK_BITS(round8(0.5), 0.5);
  CHECK_BITS(round8(60.0), 60.0);
  // Scaling by 1e8 would give 1e309, beyond the largest double of about 1.8e308, so a finite input
  // ends as infinity.
  CHECK_BITS(round8(1e301), kInf);
  CHECK_BITS(round8(-1e301), -kInf);
  CHECK(std::isnan(round8(kNaN)));
  // The key shows the rounded parameter, sign of zero included, and whole numbers have no decimal
  // part.
  CHECK_EQ(signal_key(signal(SignalKind::LiqCluster, {-0.000000001, 2})), std::string("liq_cluster(-0,2)"));
  CHECK_EQ(signal_key(signal(SignalKind::OiDelta, {})), std::string("oi_delta()"));
  CHECK_EQ(signal_key(signal(SignalKind::FundingFlip, {kInf})), std::string("funding_flip(inf)"));
}

void non_finite_values() {
  for (double bad : {kNaN, kInf, -kInf}) {
    RadarSpec spec = one_signal_spec();
    spec.threshold = bad;
    spec.limit = 0;  // the threshold rule comes first
    CHECK_EQ(refusal(spec), std::string("threshold must be finite"));

    spec = one_signal_spec();
    spec.signals[0].weight = bad;
    CHECK_EQ(refusal(spec), std::string("oi_delta weight must be finite and non-negative"));
  }
  RadarSpec spec;
  // With no signals the NaN threshold goes unreported, so the signal rule comes before the
  // threshold rule.
  spec.threshold = kNaN;
  CHECK_EQ(refusal(spec), std::string("at least one signal is required"));

  spec = one_signal_spec();
  // Negative zero is not below zero, so it passes as a weight. The threshold may be negative as
  // long as it is finite.
  spec.signals[0].weight = -0.0;
  spec.threshold = -1e308;
  CHECK_EQ(refusal(spec), std::string(""));
  CHECK_EQ(refusal(spec), std::string(""));  // passes again unchanged
}

void failed_reads_leave_the_output() {
  RadarSpec kept = one_signal_spec();
  kept.venues = {"V"};
  kept.limit = 7;
  // The bad limit stands last, after valid venues and signals. A reader that filled the output as
  // it went would already have replaced "V" with "A".
  Failure e = read_spec_text(R"({"venues": ["A"], "signals": [["oi_delta", [1, 2]]], "limit": -1})", kept);
  CHECK(e && e->kind == ErrorKind::Parse);
  CHECK_EQ(kept.venues.size(), std::size_t{1});
  CHECK_EQ(kept.venues[0], std::string("V"));
  CHECK_EQ(kept.signals.size(), std::size_t{1});
  CHECK(kept.limit == 7u);

  json::Document doc;
  json::SyntaxError err{};
  // Here the tree itself is valid JSON and the failure comes from the second signal, after a good
  // first one.
  CHECK(doc.read(R"({"venues": ["A"], "signals": [["oi_delta", [1, 2]], 5]})", err));
  e = read_spec_value(doc.root(), kept);
  CHECK(e && e->kind == ErrorKind::Parse);
  CHECK_EQ(e->message, std::string("invalid type: integer `5`, expected struct Signal"));
  CHECK_EQ(kept.venues[0], std::string("V"));
  CHECK(kept.limit == 7u);

  // a success replaces the whole record
  CHECK(!read_spec_text(R"({"signals": []})", kept));
  CHECK(kept.venues.empty() && kept.signals.empty() && !kept.limit);
}

}  // namespace

int main(int argc, char** argv) {
  check::select(argc, argv);
  RUN(kind_table);
  RUN(rounding);
  RUN(non_finite_values);
  RUN(failed_reads_leave_the_output);
  return CHECK_MAIN_RETURN();
}
