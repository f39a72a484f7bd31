/*
 * Turns a JSON syntax error, held as a code and a byte offset, into one piece of readable text.
 * describe joins the fixed message for the code to a position worked out by rescanning the text up
 * to the offset. Line and column are computed only when a message is built, so the text passed in
 * must be the one that was parsed.
 */
#include "quelta_json/syntax_error.h"

#include <charconv>
#include <cstdint>

namespace quelta::json {

std::string_view syntax_message(SyntaxCode code) {
  switch (code) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only when the code matches no case above, so even such a value yields a message.
  return "expected value";
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  // Keeps the loop inside the text; a larger offset reports the end position.
  if (offset > text.size()) offset = text.size();
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Formed in a fixed buffer: " at line " + 20 digits + " column " + 20 digits.
  char buf[64];
  char* o = buf;
  auto put = [&o](std::string_view piece) {
    for (char c : piece) *o++ = c;
  };
  put(" at line ");
  o = std::to_chars(o, buf + sizeof buf, line).ptr;
  put(" column ");
  o = std::to_chars(o, buf + sizeof buf, static_cast<std::uint64_t>(offset - line_start)).ptr;
  return std::string(buf, o);
}

std::string describe(std::string_view text, const SyntaxError& error) {
  std::string out(syntax_message(error.code));
  out += position_suffix(text, error.offset);
  return out;
}

}  // namespace quelta::json
