/*
 * Classifies code points and decodes single UTF-8 sequences. Code points below 0x80 are classed by
 * direct comparisons. Anything higher is looked up by binary search in the generated range tables,
 * which are sorted by their first code point with inclusive bounds. decode_utf8 takes the sequence
 * length from the lead byte alone and folds in six bits from each following byte.
 */
#include "unicode.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include "unicode_tables.hpp"

namespace vantrel::unicode {

namespace {

using tables::Range;

bool in_table(std::span<const Range> table, char32_t cp) noexcept {
    // The first range starting after cp; cp can only lie in the one before it.
    const auto after = std::upper_bound(table.begin(), table.end(), cp,
                                        [](char32_t c, const Range& r) { return c < r.first; });
    // Example: ranges 0x100–0x17F and 0x200–0x2FF with cp 0x250. upper_bound returns end, the
    // range before it is 0x200–0x2FF, and 0x250 ≤ 0x2FF gives true. For cp 0x180 it lands on the
    // second range, the one before ends at 0x17F, and the test fails.
    return after != table.begin() && cp <= std::prev(after)->last;
}

bool is_ascii_letter(char32_t cp) noexcept { return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z'); }

}  // namespace

bool is_printable(char32_t cp) noexcept {
    // Space through tilde; the C0 controls and DEL are not printable.
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    return in_table(tables::kPrintable, cp);
}

bool is_alpha(char32_t cp) noexcept {
    if (cp < 0x80) return is_ascii_letter(cp);
    return in_table(tables::kAlpha, cp);
}

bool is_numeric(char32_t cp) noexcept {
    if (cp < 0x80) return cp >= U'0' && cp <= U'9';
    return in_table(tables::kNumeric, cp);
}

char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The length comes only from the lead byte; continuation bytes are not checked.
    len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // On clipping, only the bytes present are folded in, giving a partial value.
    if (i + len > s.size()) len = s.size() - i;  // defensive: truncated input
    // Example: E2 82 AC gives len 3 and a start of 0x02. Then (0x02<<6)|0x02 = 0x82, then
    // (0x82<<6)|0x2C = 0x20AC.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

}  // namespace vantrel::unicode
