// Character classes and UTF-8 decoding for the IDL front end. The classes
// answer exactly as the targeted Python's str predicates do, from generated
// range tables, so the front end needs no interpreter.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::unicode {

bool is_printable(char32_t cp) noexcept;  // str.isprintable
bool is_alpha(char32_t cp) noexcept;      // str.isalpha
bool is_numeric(char32_t cp) noexcept;    // str.isnumeric

// Decodes the code point starting at `i` of valid UTF-8; `len` receives its
// byte length (clipped at the end of `s`).
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept;

}  // namespace vantrel::unicode
