// The response documents and the member lookups of the command protocol,
// for values no command can produce (non-finite and large floats, an empty
// factor map, the integer extremes) and for trees built by hand.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "check.h"
#include "quelta/event_reader.h"
#include "quelta/event_schema.h"
#include "quelta/spec_reader.h"
#include "quelta/validate.h"
#include "quelta_json/reader.h"
#include "quelta_protocol/command.h"
#include "quelta_protocol/fast_event.h"
#include "quelta_protocol/fast_feed.h"
#include "quelta_protocol/handlers.h"
#include "quelta_protocol/response.h"

using namespace quelta;

namespace {

namespace schema = event_schema;

// ---- every described event field, read by both roads

// A value per field, different for every field of a variant and from what a
// fresh record holds: timestamps 7000 + k, numbers k + 0.5, sides "sell".
template <class Record>
std::string field_text(const schema::Field<Record>& field, std::size_t k) {
  // These texts must stay in step with the values set_field stores. For k = 2 a timestamp is
  // written as 7002 and a number as 2.5, and set_field puts 7002 and 2.5 in the record.
  switch (field.type) {
    case schema::FieldType::Timestamp: return std::to_string(7000 + k);
    case schema::FieldType::Number: return std::to_string(k) + ".5";
    case schema::FieldType::Side: return "\"sell\"";
  }
  // A field type the switch does not handle gives no text, which leaves broken JSON such as a name
  // with no value after it. The checks then fail instead of passing over the field.
  return "";
}

// Only the member pointer that belongs to the field's type is followed, so the switch has to match
// the type before it touches the record.
template <class Record>
void set_field(const schema::Field<Record>& field, std::size_t k, Record& record) {
  switch (field.type) {
    case schema::FieldType::Timestamp: record.*field.timestamp = static_cast<std::int64_t>(7000 + k); break;
    case schema::FieldType::Number: record.*field.number = static_cast<double>(k) + 0.5; break;
    case schema::FieldType::Side: record.*field.side = Side::Sell; break;
  }
}

// Plain equality is enough for the numbers, because k + 0.5 is exact in binary and its decimal
// text reads back to the same double.
template <class Record>
bool same_field(const schema::Field<Record>& field, const Record& a, const Record& b) {
  switch (field.type) {
    case schema::FieldType::Timestamp: return a.*field.timestamp == b.*field.timestamp;
    case schema::FieldType::Number: return a.*field.number == b.*field.number;
    case schema::FieldType::Side: return a.*field.side == b.*field.side;
  }
  // An unhandled type counts as a difference, so it cannot pass as a match.
  return false;
}

// The event of variant I in object form (without the field `skip`, when it
// names one) and in array form, and the record both must give.
template <std::size_t I>
void check_variant_on_both_roads() {
  const auto& variant = std::get<I>(schema::kVariants);
  using Record = typename std::remove_cvref_t<decltype(variant)>::Record;
  // The record starts value-initialized and then gets each described field. Since matches walks
  // the same field table, a member that the schema does not describe is not compared.
  Record expected{};
  for (std::size_t k = 0; k < variant.fields.size(); ++k) set_field(variant.fields[k], k, expected);

  // The index `skip` is left out of the object. Passing fields.size() leaves nothing out, as k
  // never reaches it.
  auto object_text = [&](std::size_t skip) {
    std::string text = "{\"kind\":\"" + std::string(variant.tag) + "\"";
    for (std::size_t k = 0; k < variant.fields.size(); ++k) {
      if (k != skip) text += ",\"" + std::string(variant.fields[k].name) + "\":" + field_text(variant.fields[k], k);
    }
    return text + "}";
  };
  // The array form carries no names, so position alone tells the fields apart and the order of
  // variant.fields is part of the format. A liquidation becomes
  // ["liquidation",7000,"sell",2.5,3.5].
  std::string array_text = "[\"" + std::string(variant.tag) + "\"";
  for (std::size_t k = 0; k < variant.fields.size(); ++k) array_text += "," + field_text(variant.fields[k], k);
  array_text += "]";

  // The general road builds a tree first and then converts it. event_from_value returns a failure
  // that is empty on success, hence the negation.
  auto general = [](const std::string& text, Event& out) {
    json::Document doc;
    json::SyntaxError err{};
    return doc.read(text, err) && !event_from_value(doc.root(), out);
  };
  // The fast road reads straight from the text. A negative skip_whitespace means the input is used
  // up, so an event followed by further text does not count as read.
  auto fast = [](const std::string& text, Event& out) {
    json::Cursor cursor(text);
    std::string scratch;
    return protocol::read_event_fast(cursor, scratch, out) && cursor.skip_whitespace() < 0;
  };
  // get_if gives null when the event holds another alternative, so a tag read as the wrong variant
  // is a plain mismatch and throws nothing.
  auto matches = [&](const Event& event) {
    const Record* got = std::get_if<Record>(&event);
    if (got == nullptr) return false;
    for (const auto& field : variant.fields) {
      if (!same_field(field, *got, expected)) return false;
    }
    return true;
  };
  for (const std::string& text : {object_text(variant.fields.size()), array_text}) {
    Event by_general, by_fast;
    CHECK(general(text, by_general) && matches(by_general));
    CHECK(fast(text, by_fast) && matches(by_fast));
    // The same checks run for each variant in both forms, so the text is printed to show which one
    // went wrong.
    if (!matches(by_fast) || !matches(by_general)) std::fprintf(stderr, "  event: %s\n", text.c_str());
  }
  // Without any one field, both roads refuse the event.
  for (std::size_t k = 0; k < variant.fields.size(); ++k) {
    Event ignored;
    // Only the object form is tried here, since there the missing field can be named. In an array
    // the later values would move up by one place instead.
    const std::string text = object_text(k);
    CHECK(!general(text, ignored));
    CHECK(!fast(text, ignored));
  }
}

void every_described_field_is_read_by_both_roads() {
  // The index arrives as an object whose type carries the value, so it converts to a constant and
  // can serve as a template argument.
  schema::for_each_variant([](auto i) { check_variant_on_both_roads<i>(); });
}

std::string scan_text(const ScanResult& result) {
  std::string out = "prefix:";  // writers append, never replace
  protocol::write_scan_result(out, result);
  return out;
}

void small_documents() {
  std::string out;
  protocol::ok_response(out);
  CHECK_EQ(out, std::string("{\"ok\":true}"));
  out.clear();
  protocol::version_response(out);
  CHECK_EQ(out, std::string("{\"version\":\"0.2.0\"}"));
  out.clear();
  // The quotes inside the message must come out escaped, or the response would end its string
  // early.
  protocol::error_response(out, "bad spec: missing \"cmd\"");
  CHECK_EQ(out, std::string(R"({"error":"bad spec: missing \"cmd\"","ok":false})"));
  out.clear();
  protocol::error_response(out, "x\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9");
  CHECK_EQ(out, std::string("{\"error\":\"x\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\",\"ok\":false}"));
}

void scan_results() {
  ScanResult empty;
  CHECK_EQ(scan_text(empty), std::string("prefix:{\"alerts\":[],\"scanned\":0}"));

  ScanResult result;
  // This count is far above 2^53, so it comes out digit for digit only if it never passes through
  // a double.
  result.scanned = std::numeric_limits<std::uint64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 1e16 already takes an exponent, negative zero keeps its sign, and NaN and infinity become null
  // because JSON has no text for them. The factor called "severity" sits inside factors and must
  // not collide with the alert's own severity.
  result.alerts.push_back(Alert{"A", 1.0,
                                {{"f(1)", 12345678.9}, {"g(2)", 1e16}, {"h(3)", -0.0}, {"i(4)", nan},
                                 {"j(5)", -inf}, {"severity", 1.0}},
                                std::numeric_limits<std::int64_t>::max()});
  result.alerts.push_back(Alert{"", inf, {}, std::numeric_limits<std::int64_t>::min()});
  // Together with the 1e16 above, 1e15 brackets the switch to exponent form for large values.
  // 0.00001 and 1e-8 do the same for small ones, and 5e-324 is the smallest positive double.
  result.alerts.push_back(Alert{"\"\\\t\x01", 1e-8, {{"k", 0.00001}, {"l", 1e15}, {"m", 5e-324}}, -1});
  CHECK_EQ(scan_text(result),
           std::string("prefix:{\"alerts\":["
                       "{\"symbol\":\"A\",\"severity\":1.0,\"factors\":{\"f(1)\":12345678.9,\"g(2)\":1e+16,"
                       "\"h(3)\":-0.0,\"i(4)\":null,\"j(5)\":null,\"severity\":1.0},\"ts\":9223372036854775807},"
                       "{\"symbol\":\"\",\"severity\":null,\"factors\":{},\"ts\":-9223372036854775808},"
                       "{\"symbol\":\"\\\"\\\\\\t\\u0001\",\"severity\":1e-8,\"factors\":{\"k\":0.00001,"
                       "\"l\":1000000000000000.0,\"m\":5e-324},\"ts\":-1}"
                       "],\"scanned\":18446744073709551615}"));
}

void member_lookups() {
  json::Document doc;
  json::SyntaxError err{};
  CHECK(doc.read(R"({"a":"x","b":1,"c":null})", err));
  const json::Value& root = doc.root();

  std::string_view text;
  CHECK(!protocol::member_text(root, "a", text));
  CHECK_EQ(text, std::string_view("x"));
  // A member of the wrong type and an absent one give the same wording; only the name differs.
  auto wrong_type = protocol::member_text(root, "b", text);
  CHECK(wrong_type && wrong_type->display() == "bad spec: missing string \"b\"");
  auto absent = protocol::member_text(root, "z", text);
  CHECK(absent && absent->display() == "bad spec: missing string \"z\"");

  const json::Value* value = nullptr;
  CHECK(!protocol::member_value(root, "c", value));  // null counts as present
  CHECK(value != nullptr && value->is_null());
  auto missing = protocol::member_value(root, "d", value);
  // member_value accepts any type, so its message lacks the word "string". The message field also
  // lacks the "bad spec: " prefix that display() adds.
  CHECK(missing && missing->kind == ErrorKind::BadSpec && missing->message == "missing \"d\"");

  // Lookups on a value that is not an object find nothing.
  CHECK(doc.read("[1]", err));
  // The second read replaced the tree, so the root is asked for again instead of using the
  // reference taken from the first one.
  CHECK(protocol::member_value(doc.root(), "a", value).has_value());
  CHECK(protocol::member_text(doc.root(), "a", text).has_value());
}

void scratch_reuse() {
  RadarSpec spec;
  CHECK(!read_spec_text(R"({"signals":[{"kind":"liq_cluster","params":[2,4]}]})", spec));
  CHECK(!validate_spec(spec));
  Dataset dataset;
  protocol::CommandScratch scratch;
  // The response of one command never leaks into the next.
  protocol::run_command(spec, dataset, R"({"cmd":"feed","symbol":"S","event":["liquidation",3,"buy",1,1]})", scratch);
  CHECK_EQ(scratch.response, std::string("{\"ok\":true}"));
  // A "cmd" that is not a string is reported just like a missing one.
  protocol::run_command(spec, dataset, "{\"cmd\":1}", scratch);
  CHECK_EQ(scratch.response, std::string("{\"error\":\"bad spec: missing \\\"cmd\\\"\",\"ok\":false}"));
  // The command text may be released right after the call.
  {
    std::string text = R"({"cmd":"alerts"})";
    protocol::run_command(spec, dataset, text, scratch);
  }
  // The alert comes from the liquidation fed by the first command, as its ts of 3 shows. The
  // dataset therefore lives on between calls and the refused command left it alone, while the
  // response is new each time.
  CHECK_EQ(scratch.response,
           std::string("{\"alerts\":[{\"symbol\":\"S\",\"severity\":0.25,\"factors\":{\"liq_cluster(2,4)\":0.25,"
                       "\"severity\":0.25},\"ts\":3}],\"scanned\":1}"));
  CHECK_EQ(protocol::run_command(spec, dataset, R"({"cmd":"version"})"), std::string("{\"version\":\"0.2.0\"}"));
}

// One-event feed_batch commands for one symbol whose window is large: on
// the fast road and on the general one, the rings grow geometrically (a
// handful of storage changes for thousands of commands), not once per batch.
void small_batches_grow_rings_geometrically() {
  RadarSpec spec;
  // Timestamps run from 0 to 4999, below both windows of 1e7 and 40000, so no event expires and
  // both rings must hold all 5,000 at the end.
  CHECK(!read_spec_text(R"({"signals":[["oi_delta",[1e7,0.1]],["liq_cluster",[40000,1]]]})", spec));
  CHECK(!validate_spec(spec));
  constexpr int kCommands = 5000;
  for (bool fast : {true, false}) {
    Dataset dataset;
    protocol::CommandScratch scratch;
    std::size_t changes = 0, last_derivatives = 0, last_liquidations = 0;
    bool all_fast = true;
    for (int i = 0; i < kCommands; ++i) {
      const std::string ts = std::to_string(i);
      const std::string text = R"({"cmd":"feed_batch","symbol":"S","events":[["derivatives",)" + ts +
                               R"(,100,0.001,50],["liquidation",)" + ts + R"(,"buy",1,2]]})";
      if (fast) {
        // After one refusal the fast road is not tried again, and all_fast stays false for the
        // check below. On the general road it keeps its initial true.
        all_fast = all_fast && protocol::try_fast_feed(text, spec, dataset, scratch.fast);
      } else {
        protocol::run_command_general(spec, dataset, text, scratch);
      }
      // Only symbol S is fed, so the first entry is its state. It exists once a command has been
      // accepted.
      const SymbolState& state = dataset.begin()->second;
      if (state.derivatives().capacity() != last_derivatives) ++changes;
      if (state.liquidations().capacity() != last_liquidations) ++changes;
      last_derivatives = state.derivatives().capacity();
      last_liquidations = state.liquidations().capacity();
    }
    CHECK(all_fast);
    const SymbolState& state = dataset.begin()->second;
    CHECK_EQ(state.derivatives().size(), static_cast<std::size_t>(kCommands));
    CHECK_EQ(state.liquidations().size(), static_cast<std::size_t>(kCommands));
    // A ring that doubles from 1 passes through 1, 2, 4 and so on up to 8192, which is 14
    // storages. Growing once per batch would give about 5,000 changes per ring.
    CHECK(changes <= 2 * 14);  // about log2(5,000) per ring
  }
}

}  // namespace

int main(int argc, char** argv) {
  check::select(argc, argv);
  RUN(every_described_field_is_read_by_both_roads);
  RUN(small_documents);
  RUN(scan_results);
  RUN(member_lookups);
  RUN(scratch_reuse);
  RUN(small_batches_grow_rings_geometrically);
  return CHECK_MAIN_RETURN();
}
