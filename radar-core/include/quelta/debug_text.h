// The debug form of a text: how the record readers quote a refused string
// in their messages ("string \"a\\tb\"") and how the probe prints the
// strings of records it read.
//
// Quotes and backslashes are escaped, \t \r \n \0 named, other control
// characters, characters that are not printable and grapheme extenders
// written as \u{hex}; printable characters, non-ASCII letters included, are
// kept as they are. The text must be valid UTF-8 (the readers check it).
#pragma once

#include <string>
#include <string_view>

namespace quelta {

// Appends the text in double quotes, in the debug form, to `out`.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace quelta
