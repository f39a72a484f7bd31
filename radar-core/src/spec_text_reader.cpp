// The spec text reader: builds a RadarSpec straight from the characters of
// the constructor's text, without a value tree.
//
// Where it stops decides the column of every message, so the reader keeps to
// a fixed discipline:
//  * Syntax errors carry the place the tokenizer gives them.
//  * Record errors (missing field, duplicate field, invalid type, invalid
//    length, invalid value, unknown variant) are raised without a place and
//    are placed at the bytes consumed so far by the innermost record, list,
//    number or string being read when they arise.
//  * A record or list whose contents failed still takes its own closing
//    bracket, when that is the next byte, before the error is placed.
//  * A scalar of the wrong type is read whole before it is refused (so the
//    place is after it); an array or object of the wrong type is refused at
//    its opening bracket, nothing consumed.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelta/spec_reader.h"
#include "quelta_json/cursor.h"
#include "quelta_json/syntax_error.h"
#include "spec_fields.h"
#include "value_messages.h"

namespace quelta {
namespace {

using json::Cursor;
using json::SyntaxCode;
using json::SyntaxError;
using namespace spec_fields;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string describe_number(const json::Number& n) {
  switch (n.type) {
    case json::Type::U64: return messages::unexpected_unsigned(n.u);
    case json::Type::I64: return messages::unexpected_signed(n.i);
    default: return messages::unexpected_float(n.f);
  }
}

class SpecTextReader {
 public:
  explicit SpecTextReader(std::string_view text) : text_(text), cur_(text) {}

  // The whole text: one spec, then nothing but whitespace.
  bool read_document(RadarSpec& out) {
    if (!read_spec(out)) return false;
    if (cur_.skip_whitespace() >= 0) return fail(cur_.peek_error(SyntaxCode::TrailingCharacters));
    return true;
  }

  RadarError error() const { return RadarError::parse(message_ + json::position_suffix(text_, offset_)); }

 private:
  // ---- failures

  bool fail(SyntaxError e) {
    message_ = json::syntax_message(e.code);
    offset_ = e.offset;
    placed_ = true;
    return false;
  }
  // A record error: no place yet (see place()).
  bool fail_record(std::string message) {
    message_ = std::move(message);
    placed_ = false;
    return false;
  }
  // Gives a pending record error the place of the bytes consumed so far.
  bool place() {
    if (!placed_) {
      offset_ = cur_.index();
      placed_ = true;
    }
    return false;
  }
  bool fail_here(std::string message) {
    fail_record(std::move(message));
    return place();
  }

  // A value of the wrong type where `expected` was wanted. Scalars are read
  // first (their own syntax errors win); brackets are not consumed.
  bool refuse_value(std::string_view expected) {
    SyntaxError e{};
    std::string what;
    int c = cur_.peek();
    switch (c) {
      case 'n':
        cur_.eat();
        if (!cur_.parse_ident("ull", e)) return fail(e);
        what = "null";
        break;
      case 't':
        cur_.eat();
        if (!cur_.parse_ident("rue", e)) return fail(e);
        what = messages::unexpected_bool(true);
        break;
      case 'f':
        cur_.eat();
        if (!cur_.parse_ident("alse", e)) return fail(e);
        what = messages::unexpected_bool(false);
        break;
      case '"': {
        cur_.eat();
        std::string_view s;
        if (!cur_.parse_string(scratch_, s, e)) return fail(e);
        what = messages::unexpected_string(s);
        break;
      }
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      default: {
        if (c != '-' && !is_digit(c)) return fail(cur_.peek_error(SyntaxCode::ExpectedSomeValue));
        json::Number n;
        if (!cur_.parse_number(n, e)) return fail(e);
        what = describe_number(n);
      }
    }
    return fail_here(messages::invalid_type(what, expected));
  }

  // ---- punctuation of arrays and objects (the cursor's steps)

  using Step = Cursor::Step;

  Step next_element(bool& first) {
    SyntaxError e{};
    Step step = cur_.next_element(first, e);
    if (step == Step::Failed) fail(e);
    return step;
  }

  Step next_key(bool& first, std::string_view& key) {
    SyntaxError e{};
    Step step = cur_.next_key(first, scratch_, key, e);
    if (step == Step::Failed) fail(e);
    return step;
  }

  bool object_colon() {
    SyntaxError e{};
    return cur_.colon(e) || fail(e);
  }

  // After the last element an array must close. More elements here are
  // "trailing characters" ("trailing comma" when only a comma is left).
  bool end_array() {
    if (cur_.close(']')) return true;
    int c = cur_.peek();
    if (c == ',') {
      cur_.eat();
      int d = cur_.skip_whitespace();
      return fail(cur_.peek_error(d == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters));
    }
    return fail(cur_.peek_error(c < 0 ? SyntaxCode::EofWhileParsingList : SyntaxCode::TrailingCharacters));
  }

  // For an array whose contents already failed: its closing bracket, if
  // next. (Only a record array that ended too early fails without a place
  // of its own, and it failed at that bracket.)
  void consume_array_end() { cur_.close(']'); }

  // For an object whose contents already failed: its closing brace, if next
  // (a missing member was found there; a repeated one leaves the cursor
  // after its key and the whitespace that follows).
  void consume_object_end() { cur_.close('}'); }

  bool skip_member_value() {
    SyntaxError e{};
    if (!cur_.ignore_value(e)) return fail(e);
    return true;
  }

  // ---- records: object or array form

  template <class ArrayBody, class ObjectBody>
  bool read_record(std::string_view expected, ArrayBody array_body, ObjectBody object_body) {
    int c = cur_.skip_whitespace();
    if (c < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (c == '[') {
      cur_.eat();
      if (!array_body()) {
        consume_array_end();
        return place();
      }
      return end_array();
    }
    if (c == '{') {
      cur_.eat();
      if (!object_body()) {
        consume_object_end();
        return place();
      }
      // The body stopped at the closing brace.
      return cur_.close('}');
    }
    return refuse_value(expected);
  }

  // A list: `element` reads one element with the cursor at it.
  template <class Element>
  bool read_list(Element element) {
    int c = cur_.skip_whitespace();
    if (c < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (c != '[') return refuse_value(kExpectSequence);
    cur_.eat();
    bool first = true;
    for (;;) {
      Step step = next_element(first);
      if (step == Step::End) break;
      if (step == Step::Failed || !element()) {
        consume_array_end();
        return place();
      }
    }
    return end_array();
  }

  // ---- scalars

  bool read_string(std::string& out) {
    int c = cur_.skip_whitespace();
    if (c < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (c != '"') return refuse_value(kExpectString);
    cur_.eat();
    SyntaxError e{};
    std::string_view s;
    if (!cur_.parse_string(scratch_, s, e)) return fail(e);
    out.assign(s);
    return true;
  }

  bool read_float(double& out) {
    int c = cur_.skip_whitespace();
    if (c < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (c != '-' && !is_digit(c)) return refuse_value(kExpectFloat);
    SyntaxError e{};
    json::Number n;
    if (!cur_.parse_number(n, e)) return fail(e);
    out = n.as_double();
    return true;
  }

  // null (absent) or a non-negative integer literal.
  bool read_limit(std::optional<std::uint64_t>& out) {
    SyntaxError e{};
    int c = cur_.skip_whitespace();
    if (c == 'n') {
      cur_.eat();
      if (!cur_.parse_ident("ull", e)) return fail(e);
      out.reset();
      return true;
    }
    if (c < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (c != '-' && !is_digit(c)) return refuse_value(kExpectCount);
    json::Number n;
    if (!cur_.parse_number(n, e)) return fail(e);
    switch (n.type) {
      case json::Type::U64: out = n.u; return true;
      case json::Type::I64:
        return fail_here(messages::invalid_value(messages::unexpected_signed(n.i), kExpectCount));
      default:
        return fail_here(messages::invalid_type(messages::unexpected_float(n.f), kExpectCount));
    }
  }

  // A kind name: the string form, or the key of the one-member object form.
  bool read_kind_name(SignalKind& out) {
    SyntaxError e{};
    std::string_view name;
    if (!cur_.parse_string(scratch_, name, e)) return fail(e);
    std::optional<SignalKind> kind = kind_from_name(name);
    if (!kind) return fail_here(messages::unknown_variant(name, kKindChoices));
    out = *kind;
    return true;
  }

  // "name" or {"name": null}.
  bool read_kind(SignalKind& out) {
    int c = cur_.skip_whitespace();
    if (c == '"') {
      cur_.eat();
      return read_kind_name(out);
    }
    if (c != '{') {
      return fail(cur_.peek_error(c < 0 ? SyntaxCode::EofWhileParsingValue : SyntaxCode::ExpectedSomeValue));
    }
    cur_.eat();
    int k = cur_.skip_whitespace();
    if (k < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (k == '}') return fail(cur_.peek_error(SyntaxCode::ExpectedSomeValue));
    if (k != '"') return fail(cur_.peek_error(SyntaxCode::KeyMustBeAString));
    cur_.eat();
    if (!read_kind_name(out) || !object_colon()) return false;
    // The member's value: null only.
    int u = cur_.skip_whitespace();
    if (u < 0) return fail(cur_.peek_error(SyntaxCode::EofWhileParsingValue));
    if (u != 'n') return refuse_value(kExpectUnit);
    cur_.eat();
    SyntaxError e{};
    if (!cur_.parse_ident("ull", e)) return fail(e);
    int end = cur_.skip_whitespace();
    if (end == '}') {
      cur_.eat();
      return true;
    }
    return fail(cur_.peek_error(end < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedSomeValue));
  }

  // ---- Signal

  bool read_params(std::vector<double>& params) {
    return read_list([&] {
      double p = 0.0;
      if (!read_float(p)) return false;
      params.push_back(p);
      return true;
    });
  }

  // The members of a record written as an object, in document order: a
  // known field is read by `read_field`, and met a second time it is
  // "duplicate field"; unknown members are skipped whatever they hold; at the
  // end the required field must have been met.
  template <class Field, std::size_t N, class ReadField>
  bool read_members(Field (*field_of)(std::string_view), Field required, ReadField&& read_field) {
    bool seen[N] = {};
    bool first = true;
    for (;;) {
      std::string_view key;
      Step step = next_key(first, key);
      if (step == Step::Failed) return false;
      if (step == Step::End) break;
      Field field = field_of(key);
      if (field != Field::Unknown) {
        bool& was_seen = seen[static_cast<int>(field)];
        if (was_seen) return fail_record(messages::duplicate_field(name_of(field)));
        was_seen = true;
      }
      if (!object_colon()) return false;
      if (!read_field(field)) return false;
    }
    if (!seen[static_cast<int>(required)]) return fail_record(messages::missing_field(name_of(required)));
    return true;
  }

  // A record written as an array: its members in declared order, each
  // element read by `read_field`. Elements may stop early once the required
  // member was read; before it, the array is of "invalid length", naming the
  // required member's index whatever the length.
  template <class Field, std::size_t N, class ReadField>
  bool read_elements(Field required, std::string_view expected, ReadField&& read_field) {
    const auto required_index = static_cast<std::size_t>(required);
    bool first = true;
    for (std::size_t k = 0; k < N; ++k) {
      Step step = next_element(first);
      if (step == Step::Failed) return false;
      if (step == Step::End) {
        if (k <= required_index) return fail_record(messages::invalid_length(required_index, expected));
        return true;
      }
      if (!read_field(static_cast<Field>(k))) return false;
    }
    return true;
  }

  // One record type, in either form: its members, the required one, the
  // "expected" texts and the reader of one member by field.
  template <class Field, std::size_t N, class ReadField>
  bool read_fields(Field (*field_of)(std::string_view), Field required, std::string_view expected,
                   std::string_view expected_elements, ReadField read_field) {
    return read_record(
        expected, [&] { return read_elements<Field, N>(required, expected_elements, read_field); },
        [&] { return read_members<Field, N>(field_of, required, read_field); });
  }

  bool read_signal(Signal& out) {
    return read_fields<SignalField, std::size(kSignalFieldNames)>(
        signal_field, SignalField::Kind, kExpectSignal, kExpectSignalElements, [&](SignalField field) {
          switch (field) {
            case SignalField::Kind: return read_kind(out.kind);
            case SignalField::Params: return read_params(out.params);
            case SignalField::Weight: return read_float(out.weight);
            case SignalField::Unknown: break;
          }
          return skip_member_value();
        });
  }

  // ---- RadarSpec

  bool read_strings(std::vector<std::string>& out) {
    return read_list([&] {
      std::string s;
      if (!read_string(s)) return false;
      out.push_back(std::move(s));
      return true;
    });
  }

  bool read_signals(std::vector<Signal>& out) {
    return read_list([&] {
      Signal s;
      if (!read_signal(s)) return false;
      out.push_back(std::move(s));
      return true;
    });
  }

  bool read_spec(RadarSpec& out) {
    return read_fields<SpecField, std::size(kSpecFieldNames)>(
        spec_field, SpecField::Signals, kExpectSpec, kExpectSpecElements, [&](SpecField field) {
          switch (field) {
            case SpecField::Venues: return read_strings(out.venues);
            case SpecField::Symbols: return read_strings(out.symbols);
            case SpecField::Signals: return read_signals(out.signals);
            case SpecField::Threshold: return read_float(out.threshold);
            case SpecField::Limit: return read_limit(out.limit);
            case SpecField::Unknown: break;
          }
          return skip_member_value();
        });
  }

  std::string_view text_;
  Cursor cur_;
  std::string scratch_;
  std::string message_;
  std::size_t offset_ = 0;
  bool placed_ = true;
};

}  // namespace

Failure read_spec_text(std::string_view text, RadarSpec& out) {
  SpecTextReader reader(text);
  RadarSpec spec;
  if (!reader.read_document(spec)) return reader.error();
  out = std::move(spec);
  return std::nullopt;
}

}  // namespace quelta
