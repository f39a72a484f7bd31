// The JSON tokenizer shared by every text reader.
//
// A Cursor walks one UTF-8 text byte by byte and knows the lexical pieces of
// JSON: whitespace, literals, strings (escapes, surrogate pairs, control
// characters, UTF-8 validity), numbers (classes and correctly rounded
// conversion) and the skipping of whole values. It builds nothing: the value
// tree reader and the spec text reader are its consumers and decide the
// grammar around the pieces.
//
// Position rule: every error names a byte offset (see syntax_error.h).
// error(code) stops after the bytes consumed so far; peek_error(code) also
// counts the byte the reader looked at but did not consume (capped at the end
// of the text). Each piece below documents which of the two it uses.
//
// No method recurses; none allocates except parse_string into `scratch` when
// the string holds escapes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quelta_json/byte_scan.h"
#include "quelta_json/syntax_error.h"
#include "quelta_json/value.h"

namespace quelta::json {

// A number as the reader classified it: Type::U64, Type::I64 or Type::F64.
struct Number {
  Type type = Type::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  // The number as the nearest double (integers converted).
  double as_double() const { return number_as_double(type, u, i, f); }
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), n_(text.size()) {}

  std::string_view text() const { return {p_, n_}; }
  std::size_t index() const { return i_; }
  bool at_end() const { return i_ >= n_; }

  // The next byte (0..255), or -1 at the end of the text. Not consumed.
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  // Consumes one byte.
  void eat() { ++i_; }
  // Skips space, tab, line feed and carriage return; returns peek().
  int skip_whitespace() {
    // The common case first: no whitespace at all.
    if (i_ < n_ && static_cast<unsigned char>(p_[i_]) > ' ') return static_cast<unsigned char>(p_[i_]);
    while (i_ < n_) {
      char c = p_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else return static_cast<unsigned char>(c);
    }
    return -1;
  }

  // Error at the bytes consumed so far.
  SyntaxError error(SyntaxCode code) const { return {code, i_}; }
  // Error that also counts the byte looked at (capped at the end).
  SyntaxError peek_error(SyntaxCode code) const { return {code, i_ < n_ ? i_ + 1 : n_}; }

  // After the first byte of a literal was consumed, reads the rest ("ull",
  // "rue", "alse"). End of text: EofWhileParsingValue; a wrong byte:
  // ExpectedSomeIdent (error(), the wrong byte consumed).
  bool parse_ident(const char* rest, SyntaxError& err);

  // After the opening quote was consumed: reads through the closing quote.
  // `out` is a view of the decoded text, into the source when the string
  // holds no escape, else into `scratch` (cleared first). Errors use the
  // positions of the command reader: a control byte is counted as consumed;
  // the end of text stops at the end; a bad escape stops after the bytes
  // read of it; bytes that are not UTF-8 give InvalidUnicodeCodePoint after
  // the closing quote.
  bool parse_string(std::string& scratch, std::string_view& out, SyntaxError& err);

  // After the opening quote: a string of printable ASCII without escapes,
  // read through its closing quote into `out` (a view into the text). False,
  // with nothing consumed, for any other string: parse_string decides.
  bool scan_plain_string(std::string_view& out) {
    const char* const begin = p_ + i_;
    const std::size_t left = n_ - i_;
    const std::size_t length = detail::plain_string_prefix(begin, left);
    if (length == left || begin[length] != '"') return false;
    out = std::string_view(begin, length);
    i_ += length + 1;
    return true;
  }

  // ---- punctuation of arrays and objects
  //
  // Errors are peek_error()s with the command reader's codes. The skipping
  // reader (ignore_value) walks with Walk::Skip: a comma followed by a
  // closing bracket is left to what follows it (an array then expects a
  // value, an object a key), and keys are only checked, not decoded.
  enum class Step : std::uint8_t { Item, End, Failed };
  enum class Walk : std::uint8_t { Read, Skip };

  // Before an array element: the comma, unless `first` (which is then
  // cleared). Item: at the element, whitespace skipped. End: at the closing
  // ']', not consumed. Failed: ExpectedListCommaOrEnd, TrailingComma,
  // EofWhileParsingList or EofWhileParsingValue in `err`.
  Step next_element(bool& first, SyntaxError& err, Walk walk = Walk::Read);
  // Before an object member: the comma unless `first`, then the key through
  // its closing quote (a view into the text, or into `scratch` when it holds
  // escapes; left empty by Walk::Skip). Item: after the key. End: at the
  // closing '}', not consumed. Failed: ExpectedObjectCommaOrEnd,
  // TrailingComma, KeyMustBeAString, EofWhileParsingObject,
  // EofWhileParsingValue or an error of the key string in `err`.
  Step next_key(bool& first, std::string& scratch, std::string_view& key, SyntaxError& err,
                Walk walk = Walk::Read);
  // The first half of next_key: Item stops at the key's opening quote (not
  // consumed), for a reader that tries the key it expects as a whole first;
  // read_key() then reads any other key.
  Step next_member(bool& first, SyntaxError& err, Walk walk = Walk::Read);
  // At a key's opening quote: the key through its closing quote, as
  // next_key gives it.
  bool read_key(std::string& scratch, std::string_view& key, SyntaxError& err) {
    ++i_;
    return scan_plain_string(key) || parse_string(scratch, key, err);
  }
  // The colon after a key, and the whitespace after it. Failed:
  // ExpectedColon or EofWhileParsingObject.
  bool colon(SyntaxError& err);
  // Skips whitespace; consumes `bracket` (']' or '}') when it is next and
  // says whether it was.
  bool close(char bracket) {
    if (skip_whitespace() != static_cast<unsigned char>(bracket)) return false;
    ++i_;
    return true;
  }

  // At '-' or a digit (nothing consumed yet): reads one number with the
  // command reader's classes and rules; decimal to double is correctly
  // rounded, a magnitude beyond the double range is NumberOutOfRange, a tiny
  // one is the nearest double (0 or subnormal).
  // The common forms are read here, inline, by parse_simple_number; the
  // rest (and every malformed number) by parse_full_number.
  bool parse_number(Number& out, SyntaxError& err) { return parse_simple_number(out) || parse_full_number(out, err); }

  // Skips one whole value without building it, at any depth (iterative),
  // with the rules of the skipping reader: numbers are only checked for
  // shape (never out of range), strings only for escapes and control bytes
  // (lone surrogates pass), and a comma before a closing brace is "key must
  // be a string". Starts at the value's first byte, whitespace already
  // skipped or not.
  bool ignore_value(SyntaxError& err);

 private:
  Step separator(bool& first, char close, SyntaxCode eof, SyntaxCode no_comma, int& c, SyntaxError& err);
  // Where the pieces of a number literal stand in the text.
  struct NumberShape {
    std::size_t start = 0;                     // the sign or first digit
    std::size_t int_start = 0, int_end = 0;    // integer digits
    std::size_t frac_start = 0, frac_end = 0;  // fraction digits (empty: none)
    std::size_t exp_start = 0, exp_end = 0;    // exponent digits (empty: none)
    bool negative = false;
    bool exp_negative = false;
  };
  // The one check of a number's shape, for parse_number (Walk::Read) and
  // ignore_number (Walk::Skip: a number cut short by the end of the text is
  // InvalidNumber). Consumes the literal.
  bool scan_number_shape(NumberShape& shape, SyntaxError& err, Walk walk);
  void skip_plain(bool& saw_high);
  bool parse_simple_number(Number& out);
  bool parse_full_number(Number& out, SyntaxError& err);
  bool parse_escape(std::string& scratch, SyntaxError& err);
  bool decode_hex_escape(std::uint16_t& out, SyntaxError& err);
  bool ignore_string(SyntaxError& err);
  bool ignore_number(SyntaxError& err);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

// ---- the punctuation steps, inline: they run once per member or element
// on every road.

// What array elements and object members share: the closing bracket, the
// end of the text, and the comma unless `first`. Item: after the comma (or
// at the first child), whitespace skipped, the byte there in `c`.
inline Cursor::Step Cursor::separator(bool& first, char close, SyntaxCode eof, SyntaxCode no_comma, int& c,
                                      SyntaxError& err) {
  c = skip_whitespace();
  if (c == static_cast<unsigned char>(close)) return Step::End;
  if (c < 0) {
    err = peek_error(eof);
    return Step::Failed;
  }
  if (first) {
    first = false;
    return Step::Item;
  }
  if (c != ',') {
    err = peek_error(no_comma);
    return Step::Failed;
  }
  ++i_;
  c = skip_whitespace();
  return Step::Item;
}

inline Cursor::Step Cursor::next_element(bool& first, SyntaxError& err, Walk walk) {
  const bool after_comma = !first;
  int c = 0;
  const Step step = separator(first, ']', SyntaxCode::EofWhileParsingList, SyntaxCode::ExpectedListCommaOrEnd, c, err);
  if (step != Step::Item || !after_comma || walk == Walk::Skip) return step;
  if (c == ']' || c < 0) {
    err = peek_error(c < 0 ? SyntaxCode::EofWhileParsingValue : SyntaxCode::TrailingComma);
    return Step::Failed;
  }
  return Step::Item;
}

inline Cursor::Step Cursor::next_member(bool& first, SyntaxError& err, Walk walk) {
  const bool after_comma = !first;
  int c = 0;
  const Step step =
      separator(first, '}', SyntaxCode::EofWhileParsingObject, SyntaxCode::ExpectedObjectCommaOrEnd, c, err);
  if (step != Step::Item || c == '"') return step;
  if (walk == Walk::Skip) {
    err = peek_error(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::KeyMustBeAString);
  } else if (after_comma && c == '}') {
    err = peek_error(SyntaxCode::TrailingComma);
  } else {
    err = peek_error(c < 0 ? SyntaxCode::EofWhileParsingValue : SyntaxCode::KeyMustBeAString);
  }
  return Step::Failed;
}

inline Cursor::Step Cursor::next_key(bool& first, std::string& scratch, std::string_view& key, SyntaxError& err,
                                     Walk walk) {
  const Step step = next_member(first, err, walk);
  if (step != Step::Item) return step;
  if (walk == Walk::Skip) {
    ++i_;
    key = {};
    return ignore_string(err) ? Step::Item : Step::Failed;
  }
  return read_key(scratch, key, err) ? Step::Item : Step::Failed;
}

inline bool Cursor::colon(SyntaxError& err) {
  int c = skip_whitespace();
  if (c != ':') {
    err = peek_error(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedColon);
    return false;
  }
  ++i_;
  skip_whitespace();
  return true;
}

}  // namespace quelta::json
