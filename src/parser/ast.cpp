/*
 * Supplies the text side of the document model: names for kinds and token kinds, building
 * container types, equality for value types whose element type is incomplete in the header,
 * mapping an error offset to line and column, and rendering types, values, fields and tokens into
 * a fixed debug-style text. Rendering runs through render_value and render_type, which append to
 * one shared string and recurse into child values or type parameters. quote escapes strings and
 * format_double prints doubles for those renderers. Each public render overload starts an empty
 * string and hands it to the internal appenders.
 */
#include "ast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "unicode.hpp"

namespace vantrel::ast {

// The names match the enumerator spelling and are the prefix that render_value and render_type
// print; a value outside the enum gives "Unknown".
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Bool: return "Bool";
        case Kind::Byte: return "Byte";
        case Kind::I16: return "I16";
        case Kind::I32: return "I32";
        case Kind::I64: return "I64";
        case Kind::Double: return "Double";
        case Kind::String: return "String";
        case Kind::Binary: return "Binary";
        case Kind::List: return "List";
        case Kind::Set: return "Set";
        case Kind::Map: return "Map";
        case Kind::Struct: return "Struct";
    }
    return "Unknown";
}

// Reserving two slots lets both pushes share one allocation; the key goes first and the value
// second, because key() reads params[0] and value() reads params[1].
ThriftType ThriftType::map(ThriftType key, ThriftType value) {
    ThriftType t{Kind::Map, {}, {}};
    t.params.reserve(2);
    t.params.push_back(std::move(key));
    t.params.push_back(std::move(value));
    return t;
}

// The single element sits at params[0], where element() reads it.
ThriftType ThriftType::container(Kind kind, ThriftType element) {
    ThriftType t{kind, {}, {}};
    t.params.push_back(std::move(element));
    return t;
}

// Out of line because ThriftValue is incomplete where these are declared.
bool ListValue::operator==(const ListValue& other) const { return items == other.items; }
bool SetValue::operator==(const SetValue& other) const { return items == other.items; }
bool MapValue::operator==(const MapValue& other) const { return entries == other.entries; }
// field_map() hands back a shared empty map when fields is null, so a struct with a null pointer
// equals one holding an allocated empty FieldMap.
bool StructValue::operator==(const StructValue& other) const {
    return name == other.name && field_map() == other.field_map();
}

// Order-independent: sizes must match, then each name here must be found in other with an equal
// value; with names kept unique, as set keeps them, that means both hold the same names.
bool FieldMap::operator==(const FieldMap& other) const {
    if (size() != other.size()) return false;
    for (const auto& [name, value] : entries_) {
        const ThriftValue* theirs = other.find(name);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

SourcePosition locate(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::size_t line_start = offset == 0 ? 0 : text.rfind('\n', offset - 1) + 1;  // npos + 1 == 0
    SourcePosition at;
    for (std::size_t i = 0; i < line_start; ++i) at.line += text[i] == '\n';
    for (std::size_t i = line_start; i < offset; ++i) at.column += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    // A trailing carriage return is dropped so CRLF text shows no '\r' in line_text; the guard
    // keeps an empty line from stepping before its start.
    if (line_end > line_start && text[line_end - 1] == '\r') --line_end;
    at.line_text = text.substr(line_start, line_end - line_start);
    return at;
}

// EndOfInput breaks out to the shared return, which also answers any value outside the enum.
std::string ParseError::display() const {
    switch (error_case) {
        case Case::Syntax: return "Syntax error: " + message;
        case Case::UnexpectedToken: return "Unexpected token: " + render(token);
        case Case::EndOfInput: break;
    }
    return "End of input";
}

namespace {

const char* token_kind_name(TokenKind kind) {
    switch (kind) {
        case TokenKind::Keyword: return "Keyword";
        case TokenKind::Identifier: return "Identifier";
        case TokenKind::Number: return "Number";
        case TokenKind::String: return "String";
        case TokenKind::Comma: return "Comma";
        case TokenKind::Semicolon: return "Semicolon";
        case TokenKind::LeftParen: return "LeftParen";
        case TokenKind::RightParen: return "RightParen";
        case TokenKind::LeftBrace: return "LeftBrace";
        case TokenKind::RightBrace: return "RightBrace";
        case TokenKind::LeftBracket: return "LeftBracket";
        case TokenKind::RightBracket: return "RightBracket";
        case TokenKind::LessThan: return "LessThan";
        case TokenKind::GreaterThan: return "GreaterThan";
        case TokenKind::Colon: return "Colon";
        case TokenKind::Equal: return "Equal";
        case TokenKind::Dot: return "Dot";
        case TokenKind::Asterisk: return "Asterisk";
    }
    return "Unknown";
}

void render_value(std::string& out, const ThriftValue& value);

template <typename Seq>
void render_items(std::string& out, const Seq& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        render_value(out, item);
    }
    out += ']';
}

void append_parenthesized(std::string& out, const std::string& text) {
    out += '(';
    out += text;
    out += ')';
}

// Every value prints its kind name, then a payload. Scalars and containers put it in parentheses:
// I32 7 gives "I32(7)", and a list of two bools gives "List([Bool(true), Bool(false)])". Structs
// use a brace form instead.
void render_value(std::string& out, const ThriftValue& value) {
    out += kind_name(value.kind());
    switch (value.kind()) {
        case Kind::Bool: out += std::get<bool>(value.v) ? "(true)" : "(false)"; return;
        // The int8_t promotes to the int overload of std::to_string, so -3 prints as "-3" rather
        // than as a character.
        case Kind::Byte: append_parenthesized(out, std::to_string(std::get<std::int8_t>(value.v))); return;
        case Kind::I16: append_parenthesized(out, std::to_string(std::get<std::int16_t>(value.v))); return;
        case Kind::I32: append_parenthesized(out, std::to_string(std::get<std::int32_t>(value.v))); return;
        case Kind::I64: append_parenthesized(out, std::to_string(std::get<std::int64_t>(value.v))); return;
        case Kind::Double: append_parenthesized(out, format_double(std::get<double>(value.v))); return;
        case Kind::String: append_parenthesized(out, quote(std::get<std::string>(value.v))); return;
        case Kind::Binary: {
            out += "([";
            bool first = true;
            for (char c : std::get<BinaryValue>(value.v).bytes) {
                if (!first) out += ", ";
                first = false;
                // The cast to unsigned char makes byte 0xFF print as 255 rather than -1.
                out += std::to_string(static_cast<unsigned char>(c));
            }
            out += "])";
            return;
        }
        case Kind::List:
            out += '(';
            render_items(out, std::get<ListValue>(value.v).items);
            out += ')';
            return;
        case Kind::Set:
            out += '(';
            render_items(out, std::get<SetValue>(value.v).items);
            out += ')';
            return;
        case Kind::Map: {
            out += "([";
            bool first = true;
            for (const auto& [k, v] : std::get<MapValue>(value.v).entries) {
                if (!first) out += ", ";
                first = false;
                out += '(';
                render_value(out, k);
                out += ", ";
                render_value(out, v);
                out += ')';
            }
            out += "])";
            return;
        }
        case Kind::Struct: {
            const auto& s = std::get<StructValue>(value.v);
            out += " { name: ";
            // A present name prints as Some("quoted"), an absent one as None.
            out += s.name ? "Some(" + quote(*s.name) + ")" : std::string("None");
            out += ", fields: {";
            bool first = true;
            for (const auto& [name, field] : s.field_map()) {
                if (!first) out += ", ";
                first = false;
                out += quote(name);
                out += ": ";
                render_value(out, field);
            }
            out += "} }";
            return;
        }
    }
}

// Scalars print only the kind name. Containers nest their parameters, so map<string, list<i32>>
// gives "Map(String, List(I32))", and a struct gives its quoted name as written, e.g.
// Struct("a.B").
void render_type(std::string& out, const ThriftType& type) {
    out += kind_name(type.kind);
    switch (type.kind) {
        case Kind::List:
        case Kind::Set:
            out += '(';
            render_type(out, type.element());
            out += ')';
            return;
        case Kind::Map:
            out += '(';
            render_type(out, type.key());
            out += ", ";
            render_type(out, type.value());
            out += ')';
            return;
        case Kind::Struct:
            out += '(';
            out += quote(type.name);
            out += ')';
            return;
        default:
            return;
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::size_t len = 0;
        const char32_t cp = unicode::decode_utf8(text, i, len);
        i += len;
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (unicode::is_printable(cp)) {
            out.append(text.substr(start, i - start));
        } else {
            char hex[16];
            auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16);
            out += "\\u{";
            out.append(hex, res.ptr);
            out += '}';
        }
    }
    out += '"';
    return out;
}

// NaN, the infinities and both zeros are handled first because the digit split below assumes a
// finite, nonzero value.
std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form, e.g. "-2.5e-05".
    char buf[64];
    // With no precision given, std::to_chars prints the shortest digits that read back to the same
    // double; scientific form always yields one leading digit and an exponent, which the steps
    // below take apart.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars for integers rejects a leading '+', which to_chars writes for positive
    // exponents, so it is stripped; leading zeros as in "05" parse fine.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const double magnitude = std::fabs(value);
    // Magnitudes of at least 1e16 or below 1e-4 stay scientific, with no '+' and no exponent
    // padding: 2.5e-05 gives "2.5e-5" and 1e+16 gives "1e16".
    if (magnitude >= 1e16 || magnitude < 1e-4) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
        return out;
    }

    const int n = static_cast<int>(digits.size());
    // Example: 0.00125 has digits "125" and exponent -3, giving "0." plus two zeros plus "125",
    // that is "0.00125".
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
}

std::string render(const ThriftType& type) {
    std::string out;
    render_type(out, type);
    return out;
}

std::string render(const ThriftValue& value) {
    std::string out;
    render_value(out, value);
    return out;
}

// Example output: ThriftField { id: 1, name: "x", field_type: I32, required: false, default_value:
// None }.
std::string render(const ThriftField& field) {
    std::string out = "ThriftField { id: ";
    out += std::to_string(field.id);
    out += ", name: ";
    out += quote(field.name);
    out += ", field_type: ";
    render_type(out, field.field_type);
    out += ", required: ";
    out += field.required ? "true" : "false";
    out += ", default_value: ";
    if (field.default_value) {
        out += "Some(";
        render_value(out, *field.default_value);
        out += ')';
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

// Keyword, identifier and string tokens show their quoted text and numbers show their value, e.g.
// Identifier("foo") or Number(42); punctuation prints only its kind name, e.g. Comma.
std::string render(const Token& token) {
    std::string out = token_kind_name(token.kind);
    switch (token.kind) {
        case TokenKind::Keyword:
        case TokenKind::Identifier:
        case TokenKind::String:
            out += '(';
            out += quote(token.text);
            out += ')';
            break;
        case TokenKind::Number:
            out += '(';
            out += std::to_string(token.number);
            out += ')';
            break;
        default:
            break;
    }
    return out;
}

}  // namespace vantrel::ast
