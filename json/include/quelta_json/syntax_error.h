// Syntax errors of the JSON readers and their position suffix.
//
// A syntax error is a code plus the place where the reader stopped, kept as
// a byte offset: the count of bytes from the start of the text up to and
// including the byte the reader had looked at (or the end of the text when it
// ended early). Line and column are derived from that offset only when the
// message is formed: the line is 1 + the line feeds before the offset, the
// column the bytes between the last line feed and the offset.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelta::json {

enum class SyntaxCode : unsigned char {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  KeyMustBeAString,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  LoneLeadingSurrogateInHexEscape,
  UnexpectedEndOfHexEscape,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
};

// The reader's message for a code, e.g. "trailing comma".
std::string_view syntax_message(SyntaxCode code);

struct SyntaxError {
  SyntaxCode code;
  std::size_t offset;  // see the header comment
};

// " at line L column C" for a stop at `offset` in `text`.
std::string position_suffix(std::string_view text, std::size_t offset);

// The whole message: syntax_message(code) + position_suffix(...).
std::string describe(std::string_view text, const SyntaxError& error);

}  // namespace quelta::json
