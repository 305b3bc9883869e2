/*
 * Splits IDL source text into tokens: strings, decimal integers, words (keywords or identifiers)
 * and single-character punctuation, each with its start and end byte offsets. ASCII whitespace,
 * `#` and `//` line comments and block comments are skipped between tokens. When no token form
 * matches, tokenizing stops. Leading ignorable text and surrounding Unicode whitespace are
 * stripped from the remainder. If nothing is left, the tokens so far are returned; otherwise a
 * syntax error quotes at most 40 bytes of it at its offset.
 */
#include "lexer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "unicode.hpp"

namespace vantrel::idl {

namespace {

using ast::ParseError;
using ast::Token;
using ast::TokenKind;

// Matching is exact and case-sensitive. Words such as `list`, `map`, `bool`, `true` and `false`
// are identifiers, not keywords.
constexpr std::array<std::string_view, 14> kKeywords = {
    "namespace", "include", "typedef", "const",   "enum",   "struct",   "union",
    "exception", "service", "extends", "throws",  "oneway", "required", "optional",
};

// How much of the unmatched remainder an error message shows.
constexpr std::size_t kRemainderShown = 40;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them finds the start of a character
// when moving backwards or cutting text.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// This wider whitespace set is used only on the unmatched remainder. Between tokens, only space,
// tab, CR and LF are skipped.
bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_word_continuation(char32_t cp) {
    if (cp == U'_') return true;
    return unicode::is_alpha(cp) || unicode::is_numeric(cp);
}

// Removes whitespace runs and comments from the front. An unterminated block
// comment is left in place: it is not ignorable text.
std::string_view skip_ignorable(std::string_view s) {
    for (;;) {
        if (s.empty()) return s;
        const char c = s.front();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            s.remove_prefix(1);
        } else if (c == '#' || s.starts_with("//")) {
            // The comment is removed up to, but not including, its newline, which the next pass
            // removes as whitespace. Without a newline, the comment runs to the end of the text.
            const std::size_t lf = s.find('\n');
            s.remove_prefix(lf == std::string_view::npos ? s.size() : lf);
        } else if (s.starts_with("/*")) {
            const std::size_t close = s.find("*/", 2);
            if (close == std::string_view::npos) return s;
            s.remove_prefix(close + 2);
        } else {
            return s;
        }
    }
}

std::optional<TokenKind> punctuation(char c) {
    switch (c) {
        case ',': return TokenKind::Comma;
        case '(': return TokenKind::LeftParen;
        case ')': return TokenKind::RightParen;
        case ':': return TokenKind::Colon;
        case ';': return TokenKind::Semicolon;
        case '<': return TokenKind::LessThan;
        case '>': return TokenKind::GreaterThan;
        case '[': return TokenKind::LeftBracket;
        case ']': return TokenKind::RightBracket;
        case '{': return TokenKind::LeftBrace;
        case '}': return TokenKind::RightBrace;
        case '=': return TokenKind::Equal;
        case '.': return TokenKind::Dot;
        case '*': return TokenKind::Asterisk;
        default: return std::nullopt;
    }
}

// Reads one token from the front of `s` (non-empty, ignorable text already
// removed). Returns false when no token form matches.
bool read_token(std::string_view& s, std::size_t offset, std::vector<Token>& out) {
    const char c = s.front();
    // Records the token at `offset` with end `offset + length`, then consumes `length` bytes from
    // `s`. `s` is changed only when a token matches.
    auto emit = [&](TokenKind kind, std::string text, std::int64_t number, std::size_t length) {
        out.push_back(Token{kind, std::move(text), number, offset, offset + length});
        s.remove_prefix(length);
    };

    // There are no escapes: a string ends at the next quote, and its text excludes both quotes.
    // `"a.thrift"` has length 10 and text a.thrift. A string with no closing quote matches no
    // form.
    if (c == '"') {
        const std::size_t close = s.find('"', 1);
        if (close == std::string_view::npos) return false;
        emit(TokenKind::String, std::string(s.substr(1, close - 1)), 0, close + 1);
        return true;
    }

    // A minus sign starts a number only when a digit follows, so a lone `-` is unmatched. "12abc"
    // becomes the number 12 and then the identifier abc. Magnitudes beyond int64, such as
    // 9223372036854775808, throw, while -9223372036854775808 fits.
    if (is_ascii_digit(c) || (c == '-' && s.size() > 1 && is_ascii_digit(s[1]))) {
        std::size_t end = 1;
        while (end < s.size() && is_ascii_digit(s[end])) ++end;
        const std::string_view literal = s.substr(0, end);
        std::int64_t value = 0;
        const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
            throw ParseError::syntax("Number out of range: " + std::string(literal), offset);
        }
        emit(TokenKind::Number, {}, value, end);
        return true;
    }

    if (c == '_' || is_ascii_letter(c)) {
        std::size_t end = 1;
        while (end < s.size()) {
            std::size_t len = 0;
            // Each step decodes one whole character, so `end` always stays on a character
            // boundary.
            const char32_t cp = unicode::decode_utf8(s, end, len);
            if (!is_word_continuation(cp)) break;
            end += len;
        }
        std::string word(s.substr(0, end));
        bool keyword = false;
        for (std::string_view k : kKeywords) keyword = keyword || word == k;
        emit(keyword ? TokenKind::Keyword : TokenKind::Identifier, std::move(word), 0, end);
        return true;
    }

    if (const auto kind = punctuation(c)) {
        emit(*kind, {}, 0, 1);
        return true;
    }
    return false;
}

std::string_view strip_unicode_whitespace(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        if (!is_unicode_whitespace(unicode::decode_utf8(s, 0, len))) break;
        s.remove_prefix(len);
    }
    // From the back, the scan steps over continuation bytes to the start of the last character, so
    // a multi-byte space such as U+3000 is removed whole.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation_byte(s[start])) --start;
        std::size_t len = 0;
        if (!is_unicode_whitespace(unicode::decode_utf8(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string_view rest = text;
    for (;;) {
        const std::string_view step_start = rest;
        rest = skip_ignorable(rest);
        if (rest.empty()) return tokens;
        // The token's offset is its byte position in the whole text, not in the remainder.
        if (!read_token(rest, static_cast<std::size_t>(rest.data() - text.data()), tokens)) {
            rest = step_start;
            break;
        }
    }

    // If only whitespace and comments remain (for example, a trailing no-break space), the result
    // is a success. An unterminated block comment is not stripped, so it is reported here.
    std::string_view left = strip_unicode_whitespace(skip_ignorable(rest));
    if (left.empty()) return tokens;
    if (left.size() > kRemainderShown) {
        // Never split a character: cut before the one that straddles the limit.
        std::size_t cut = kRemainderShown;
        while (cut > 0 && is_continuation_byte(left[cut])) --cut;
        left = left.substr(0, cut);
    }
    // The offset points to the start of the stripped remainder, which is what the error quotes.
    const auto offset = static_cast<std::size_t>(left.data() - text.data());
    throw ParseError::syntax("Unexpected input: " + ast::quote(left), offset);
}

}  // namespace vantrel::idl
