#include "quelta_json/reader.h"
namespace quelta::json {
Document::Document() = default;
Document::~Document() = default;
bool Document::read(std::string_view, SyntaxError& err) { err = {SyntaxCode::EofWhileParsingValue, 0}; return false; }
void* Document::allocate(std::size_t, std::size_t) { return nullptr; }
void Document::clear() {}
}  // namespace quelta::json
