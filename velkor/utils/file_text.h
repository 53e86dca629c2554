#pragma once

// Text taken from files (variable names, dict keys, record names) as the
// programs show it. A name comes from whoever wrote the file, so before it
// reaches a message or the terminal it passes through printable(): escape
// sequences, carriage returns and invalid bytes could otherwise retitle,
// clear or overwrite the user's terminal, or fake a line of output.

#include <string>
#include <string_view>

namespace velkor {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool valid_utf8(std::string_view text);

// Longest part of a name shown in a message, in bytes of the name; a longer
// name is cut there (at a character boundary) and ends in "...".
constexpr size_t kMaxShownNameBytes = 256;

// `text` safe to print on one line: control characters (C0, DEL, C1) and
// bytes that are not valid UTF-8 become \xNN; the rest is kept as is.
std::string printable(std::string_view text);

// printable(name) in single quotes.
std::string quoted_name(std::string_view name);

}  // namespace velkor
