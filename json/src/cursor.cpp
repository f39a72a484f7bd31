#include "quelta_json/cursor.h"
namespace quelta::json {
bool Cursor::parse_ident(const char*, SyntaxError& err) { err = error(SyntaxCode::ExpectedSomeIdent); return false; }
bool Cursor::parse_string(std::string&, std::string_view&, SyntaxError& err) { err = error(SyntaxCode::EofWhileParsingString); return false; }
bool Cursor::parse_number(Number&, SyntaxError& err) { err = error(SyntaxCode::InvalidNumber); return false; }
bool Cursor::ignore_value(SyntaxError& err) { err = error(SyntaxCode::ExpectedSomeValue); return false; }
}  // namespace quelta::json
