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

  // At '-' or a digit (nothing consumed yet): reads one number with the
  // command reader's classes and rules; decimal to double is correctly
  // rounded, a magnitude beyond the double range is NumberOutOfRange, a tiny
  // one is the nearest double (0 or subnormal).
  bool parse_number(Number& out, SyntaxError& err);

  // Skips one whole value without building it, at any depth (iterative),
  // with the rules of the skipping reader: numbers are only checked for
  // shape (never out of range), strings only for escapes and control bytes
  // (lone surrogates pass), and a comma before a closing brace is "key must
  // be a string". Starts at the value's first byte, whitespace already
  // skipped or not.
  bool ignore_value(SyntaxError& err);

 private:
  void skip_plain(bool& saw_high);
  bool parse_simple_number(Number& out);
  bool parse_escape(std::string& scratch, SyntaxError& err);
  bool decode_hex_escape(std::uint16_t& out, SyntaxError& err);
  bool ignore_string(SyntaxError& err);
  bool ignore_number(SyntaxError& err);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace quelta::json
