/*
 * Recursive-descent parser that turns token streams into a ThriftDocument of namespaces, includes,
 * enums, structs and services. One Parser walks each source in turn, looking for declaration
 * keywords and skipping any other top-level token. Typedefs, enum values and include prefixes
 * accumulate across sources, so later sources can use names from earlier ones. Typedef and enum
 * names are replaced by their target types where referenced. Defaults are parsed against the
 * field's type and are dropped when they fail, and `extends` places the already parsed parent's
 * fields or methods ahead of the child's own. parse_sources tags a ParseError with the index of
 * the failing source.
 */
#include "parser.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lexer.hpp"

namespace vantrel::idl {

namespace {

using ast::Kind;
using ast::ParseError;
using ast::ThriftType;
using ast::ThriftValue;
using ast::Token;
using ast::TokenKind;

// Deepest container nesting accepted in a type (typedef expansion included)
// and in a default value; keeps recursion well inside the C stack.
constexpr int kMaxNesting = 64;

ParseError nesting_too_deep(std::size_t offset) { return ParseError::syntax("Nesting too deep", offset); }

// A typedef target together with its container depth, so that aliases of
// aliases cannot build types deeper than kMaxNesting.
struct Alias {
    ThriftType type;
    int depth = 0;
};

// An `extends` target and where it was written.
struct Parent {
    std::string name;
    std::size_t offset = 0;
};

// parsed_structs and parsed_services are references bound to this object's own `doc`, so a copied
// Parser would still refer to the original's document.
struct Parser {
    // The tokens of the source being parsed; several sources may be parsed
    // in turn into one document, sharing everything below.
    const std::vector<Token>* tokens = nullptr;
    // Index of the next unread token in `*tokens`. It is reset for each source.
    std::size_t pos = 0;
    // Enum defaults may be written under an include's alias
    // (`common.Status.ACTIVE`): only when includes are read.
    bool include_aliases = false;
    // File stems of the includes seen so far, such as "common" for "dir/common.thrift". Only the
    // first part of a three-part enum default is checked against them.
    std::set<std::string> include_prefixes;
    // Keyed by the unqualified alias name. Enum names are also entered here, as i32.
    std::map<std::string, Alias> typedefs;
    // Enum name, then member name, to value. parse_i64_default uses it to resolve defaults such as
    // `Status.ACTIVE`.
    std::map<std::string, std::map<std::string, std::int32_t>> enum_values;
    // The document under construction. Its struct and service maps always
    // hold exactly the declarations parsed so far, so they double as the
    // parents visible to `extends` instead of keeping a second copy.
    ast::ThriftDocument doc;
    std::map<std::string, ast::ThriftStruct>& parsed_structs = doc.structs;
    std::map<std::string, ast::ThriftService>& parsed_services = doc.services;


    // ------------------------------------------------------------ primitives

    const Token* peek() const { return pos < tokens->size() ? &(*tokens)[pos] : nullptr; }

    // Where running out of tokens is reported: just after the last one.
    std::size_t end_offset() const { return tokens->empty() ? 0 : tokens->back().end; }

    bool next_is(TokenKind kind) const {
        const Token* t = peek();
        return t && t->kind == kind;
    }

    bool next_is_keyword(std::string_view word) const {
        const Token* t = peek();
        return t && t->kind == TokenKind::Keyword && t->text == word;
    }

    // Every required read goes through here, so running past the last token throws end_of_input
    // instead of indexing out of range.
    const Token& consume_token() {
        if (pos >= tokens->size()) throw ParseError::end_of_input(end_offset());
        return (*tokens)[pos++];
    }

    // The token is consumed even on a mismatch, and the error names it.
    const Token& expect_token(TokenKind kind) {
        const Token& t = consume_token();
        if (t.kind != kind) throw ParseError::unexpected(t);
        return t;
    }

    void optional_token(TokenKind kind) {
        if (next_is(kind)) ++pos;
    }

    // At most one separator is taken. In ",," the second comma is left for the caller.
    void optional_separator() {
        if (next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon)) ++pos;
    }

    std::string expect_name() { return expect_token(TokenKind::Identifier).text; }

    // Parts after a dot may be keywords or identifiers. Anything else after a dot, such as a
    // number, throws.
    std::vector<std::string> finish_identifier_path_parts(std::string first) {
        std::vector<std::string> parts;
        parts.push_back(std::move(first));
        while (next_is(TokenKind::Dot)) {
            ++pos;
            const Token& t = consume_token();
            if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Identifier) throw ParseError::unexpected(t);
            parts.push_back(t.text);
        }
        return parts;
    }

    std::string finish_qualified_identifier(std::string first) {
        auto parts = finish_identifier_path_parts(std::move(first));
        std::string joined = std::move(parts[0]);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            joined += '.';
            joined += parts[i];
        }
        return joined;
    }

    // Only the last part is kept, so `extends shared.Base` looks up "Base".
    std::string finish_identifier_path(std::string first) {
        return std::move(finish_identifier_path_parts(std::move(first)).back());
    }

    // Skips any number of parenthesized groups, balancing nested parentheses, such as `(a = "x", b
    // = (1))`. An unclosed group runs out of tokens and throws end_of_input.
    void skip_annotations() {
        while (next_is(TokenKind::LeftParen)) {
            ++pos;
            int depth = 1;
            while (depth > 0) {
                const Token& t = consume_token();
                if (t.kind == TokenKind::LeftParen) ++depth;
                if (t.kind == TokenKind::RightParen) --depth;
            }
        }
    }

    // ----------------------------------------------------------------- types

    // `level` counts the containers around this type; `depth` receives the
    // container depth of the result.
    ThriftType parse_type(int level, int& depth) {
        // A type must start with an identifier, so a keyword in type position throws.
        const Token& t = consume_token();
        if (t.kind != TokenKind::Identifier) throw ParseError::unexpected(t);
        const std::string& word = t.text;

        static const std::map<std::string_view, Kind> base_types = {
            {"bool", Kind::Bool},     {"byte", Kind::Byte},     {"i16", Kind::I16},
            {"i32", Kind::I32},       {"i64", Kind::I64},       {"double", Kind::Double},
            {"string", Kind::String}, {"binary", Kind::Binary},
        };
        if (auto it = base_types.find(word); it != base_types.end()) {
            depth = 0;
            return ThriftType::base(it->second);
        }

        if (word == "list" || word == "set" || word == "map") {
            // `level` is checked before recursing, so recursion stops at 64 containers. The depth
            // check after the parse catches typedefs whose stored depth pushes the total past the
            // limit: an alias of depth 64 used as an element gives depth 65 and throws.
            if (level >= kMaxNesting) throw nesting_too_deep(t.offset);
            const bool is_map = word == "map";
            const bool is_list = word == "list";
            expect_token(TokenKind::LessThan);
            int inner = 0;
            ThriftType first = parse_type(level + 1, inner);
            ThriftType result;
            if (is_map) {
                expect_token(TokenKind::Comma);
                int value_depth = 0;
                ThriftType value = parse_type(level + 1, value_depth);
                // A map's depth comes from the deeper of its key and value.
                inner = std::max(inner, value_depth);
                result = ThriftType::map(std::move(first), std::move(value));
            } else {
                result = is_list ? ThriftType::list(std::move(first)) : ThriftType::set(std::move(first));
            }
            expect_token(TokenKind::GreaterThan);
            depth = inner + 1;
            if (depth > kMaxNesting) throw nesting_too_deep(t.offset);
            return result;
        }

        // Lookup tries the full dotted name first, then the part after the last dot, so
        // `common.Id` finds a typedef `Id` from an included source. Unknown names, such as
        // structs, stay as named types with depth 0.
        std::string name = finish_qualified_identifier(word);
        auto hit = typedefs.find(name);
        if (hit == typedefs.end()) {
            const std::size_t dot = name.rfind('.');
            if (dot != std::string::npos) hit = typedefs.find(name.substr(dot + 1));
        }
        if (hit != typedefs.end()) {
            depth = hit->second.depth;
            return hit->second.type;
        }
        depth = 0;
        return ThriftType::named(std::move(name));
    }

    ThriftType parse_type() {
        int depth = 0;
        return parse_type(0, depth);
    }

    // -------------------------------------------------------- default values

    std::int64_t parse_i64_default() {
        // A number literal is returned as is. Otherwise a dotted path is resolved through
        // enum_values: `Status.ACTIVE`, or, when includes are read, `common.Status.ACTIVE` with
        // `common` an include stem. With `enum Status { ACTIVE = 3 }`, both give 3. Bare words and
        // other path shapes throw.
        const Token& t = consume_token();
        if (t.kind == TokenKind::Number) return t.number;
        if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Identifier) throw ParseError::unexpected(t);
        const auto parts = finish_identifier_path_parts(t.text);
        const bool aliased = include_aliases && parts.size() == 3 && include_prefixes.contains(parts[0]);
        if (parts.size() == 2 || aliased) {
            const std::string& enum_name = parts[parts.size() - 2];
            if (auto e = enum_values.find(enum_name); e != enum_values.end()) {
                if (auto m = e->second.find(parts.back()); m != e->second.end()) return m->second;
            }
        }
        std::string path = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) path += "." + parts[i];
        throw ParseError::syntax("Unresolved integer default: " + path, t.offset);
    }

    // Parses one element, key or value of a container default. One that takes
    // no token (a struct-typed element at a closing token) fails the default;
    // otherwise the enclosing loop would never advance.
    ThriftValue parse_nested_default(const ThriftType& type, int level) {
        const std::size_t before = pos;
        ThriftValue v = parse_default_value(type, level + 1);
        if (pos == before) throw ParseError::syntax("Empty element in default value", end_offset());
        return v;
    }

    std::vector<ThriftValue> parse_default_sequence(const ThriftType& element, int level) {
        expect_token(TokenKind::LeftBracket);
        std::vector<ThriftValue> items;
        // Separators are optional, so `[1 2 3]` gives three items. The loop also stops at the end
        // of input, and expect_token then throws end_of_input.
        while (peek() && !next_is(TokenKind::RightBracket)) {
            items.push_back(parse_nested_default(element, level));
            optional_separator();
        }
        expect_token(TokenKind::RightBracket);
        return items;
    }

    ThriftValue parse_default_value(const ThriftType& type, int level = 0) {
        // Checked on entry, so recursion through parse_nested_default stops after kMaxNesting
        // levels of nested defaults.
        if (level > kMaxNesting) throw nesting_too_deep(end_offset());
        switch (type.kind) {
            case Kind::Bool: {
                const Token& t = consume_token();
                // Any nonzero number is true: 2 gives true and 0 gives false.
                if (t.kind == TokenKind::Number) return ThriftValue{t.number != 0};
                if ((t.kind == TokenKind::Keyword || t.kind == TokenKind::Identifier) &&
                    (t.text == "true" || t.text == "false")) {
                    return ThriftValue{t.text == "true"};
                }
                throw ParseError::unexpected(t);
            }
            // Narrowing keeps the low bits, without a range check.
            case Kind::Byte:
                // For example, 300 as a byte gives 44, and -1 stays -1 in each width.
                return ThriftValue{static_cast<std::int8_t>(static_cast<std::uint8_t>(parse_i64_default()))};
            case Kind::I16:
                return ThriftValue{static_cast<std::int16_t>(static_cast<std::uint16_t>(parse_i64_default()))};
            case Kind::I32:
                return ThriftValue{static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_i64_default()))};
            case Kind::I64: return ThriftValue{parse_i64_default()};
            // Double defaults accept only what parse_i64_default accepts: integers and enum
            // members, converted to double.
            case Kind::Double: return ThriftValue{static_cast<double>(parse_i64_default())};
            case Kind::String: {
                const Token& t = consume_token();
                // Bare words are also accepted as strings: `= hello` gives "hello".
                if (t.kind != TokenKind::String && t.kind != TokenKind::Identifier && t.kind != TokenKind::Keyword) {
                    throw ParseError::unexpected(t);
                }
                return ThriftValue{t.text};
            }
            case Kind::Binary: {
                const Token& t = consume_token();
                if (t.kind != TokenKind::String) throw ParseError::unexpected(t);
                // The bytes are exactly those between the quotes, because the lexer has no
                // escapes.
                return ThriftValue{ast::BinaryValue{t.text}};
            }
            case Kind::List: return ThriftValue{ast::ListValue{parse_default_sequence(type.element(), level)}};
            case Kind::Set: return ThriftValue{ast::SetValue{parse_default_sequence(type.element(), level)}};
            case Kind::Map: {
                expect_token(TokenKind::LeftBrace);
                ast::MapValue map;
                while (peek() && !next_is(TokenKind::RightBrace)) {
                    ThriftValue key = parse_nested_default(type.key(), level);
                    expect_token(TokenKind::Colon);
                    ThriftValue value = parse_nested_default(type.value(), level);
                    map.entries.emplace_back(std::move(key), std::move(value));
                    optional_separator();
                }
                expect_token(TokenKind::RightBrace);
                return ThriftValue{std::move(map)};
            }
            case Kind::Struct:
                // Struct literals are not modelled: only the type name is kept.
                skip_default_value();
                return ThriftValue{ast::StructValue{type.name, {}}};
        }
        // Reached for any kind without a case above. Through parse_default_or_skip, such a default
        // is dropped.
        throw ParseError::syntax("Unsupported default value", end_offset());
    }

    // Reads a default after `=`; a value that cannot be represented is
    // dropped together with the rest of its tokens.
    std::optional<ThriftValue> parse_default_or_skip(const ThriftType& type) {
        // Any ParseError inside a default, including nesting too deep and end of input, drops the
        // default. Tokens already consumed stay consumed, and skipping resumes from the current
        // position. For `= Status.UNKNOWN`, the path is consumed, the lookup fails, and skipping
        // stops at the following `;` or field number.
        try {
            return parse_default_value(type);
        } catch (const ParseError&) {
            skip_default_value();
            return std::nullopt;
        }
    }

    // Skips the rest of a default from the current token. At top level it stops before a keyword,
    // number, comma, semicolon, `)` or `}`. Inside an open group, every token is consumed until
    // all groups close. For `{ "a": [1, 2] } 3: i32 b`, everything through `}` is skipped and it
    // stops at 3. The first token is always consumed, unless it is itself a stop token.
    void skip_default_value() {
        const Token* t = peek();
        if (!t) return;
        if (t->kind == TokenKind::Comma || t->kind == TokenKind::Semicolon || t->kind == TokenKind::RightParen ||
            t->kind == TokenKind::RightBrace) {
            return;
        }
        int parens = 0, braces = 0, brackets = 0;
        auto open = [&](TokenKind kind, bool nested) {
            int* counter = kind == TokenKind::LeftParen ? &parens
                         : kind == TokenKind::LeftBrace ? &braces
                         : kind == TokenKind::LeftBracket ? &brackets
                                                          : nullptr;
            // A nested opener increments its counter. At top level, a counter that is already zero
            // is simply set to 1.
            if (counter) *counter = nested ? *counter + 1 : 1;
        };
        open(consume_token().kind, false);
        while ((t = peek())) {
            const TokenKind kind = t->kind;
            if (parens > 0 || braces > 0 || brackets > 0) {
                open(kind, true);
                // A closer decrements only its own kind's counter, and never below zero.
                if (kind == TokenKind::RightParen && parens > 0) --parens;
                if (kind == TokenKind::RightBrace && braces > 0) --braces;
                if (kind == TokenKind::RightBracket && brackets > 0) --brackets;
            } else {
                if (kind == TokenKind::Keyword || kind == TokenKind::Number || kind == TokenKind::Comma ||
                    kind == TokenKind::Semicolon || kind == TokenKind::RightParen || kind == TokenKind::RightBrace) {
                    return;
                }
                open(kind, false);
            }
            ++pos;
        }
    }

    // ----------------------------------------------------------- inheritance

    std::optional<Parent> consume_optional_extends() {
        // The parent's name may be dotted, but only its last part is kept. The offset of its first
        // token is kept for errors.
        if (!next_is_keyword("extends")) return std::nullopt;
        ++pos;
        const Token& t = consume_token();
        if (t.kind != TokenKind::Keyword && t.kind != TokenKind::Identifier) throw ParseError::unexpected(t);
        const std::size_t offset = t.offset;
        return Parent{finish_identifier_path(t.text), offset};
    }

    // `name_offsets[i]` is where own field i's name was written.
    std::vector<ast::ThriftField> merge_parent_fields(const std::optional<Parent>& parent,
                                                      std::vector<ast::ThriftField> own,
                                                      const std::vector<std::size_t>& name_offsets) {
        // Without a parent, own fields are returned as they are. A parent must already be parsed,
        // either earlier in this source or in an earlier one, so a forward reference throws.
        if (!parent) return own;
        auto it = parsed_structs.find(parent->name);
        if (it == parsed_structs.end()) {
            throw ParseError::syntax("Unknown parent struct: " + parent->name, parent->offset);
        }
        // The parent's stored fields already include its own inherited fields, so a grandparent's
        // fields come along. Parent fields come first.
        std::vector<ast::ThriftField> result = it->second.fields;
        std::set<std::int16_t> ids;
        std::set<std::string> names;
        for (const auto& f : result) {
            ids.insert(f.id);
            names.insert(f.name);
        }
        for (std::size_t i = 0; i < own.size(); ++i) {
            ast::ThriftField& f = own[i];
            // Own fields are checked against the parent's fields and against earlier own fields.
            // If the parent has `1: a` and the child declares `1: b`, the error points at b's
            // name.
            if (ids.contains(f.id) || names.contains(f.name)) {
                throw ParseError::syntax("Duplicate inherited field '" + f.name + "' in extends " + parent->name,
                                         name_offsets[i]);
            }
            ids.insert(f.id);
            names.insert(f.name);
            result.push_back(std::move(f));
        }
        return result;
    }

    std::vector<ast::ThriftMethod> merge_parent_methods(const std::optional<Parent>& parent,
                                                        std::vector<ast::ThriftMethod> own,
                                                        const std::vector<std::size_t>& name_offsets) {
        if (!parent) return own;
        auto it = parsed_services.find(parent->name);
        if (it == parsed_services.end()) {
            throw ParseError::syntax("Unknown parent service: " + parent->name, parent->offset);
        }
        // Methods are merged like fields: the parent's methods come first, and only names are
        // compared.
        std::vector<ast::ThriftMethod> result = it->second.methods;
        std::set<std::string> names;
        for (const auto& m : result) names.insert(m.name);
        for (std::size_t i = 0; i < own.size(); ++i) {
            ast::ThriftMethod& m = own[i];
            if (names.contains(m.name)) {
                throw ParseError::syntax("Duplicate inherited method '" + m.name + "' in extends " + parent->name,
                                         name_offsets[i]);
            }
            names.insert(m.name);
            result.push_back(std::move(m));
        }
        return result;
    }

    // ---------------------------------------------------------- declarations

    // `name_offset` receives where the field's name was written.
    ast::ThriftField parse_field(std::size_t& name_offset) {
        ast::ThriftField field;
        // The field id is required and keeps the low 16 bits, so 65535 becomes -1.
        field.id = static_cast<std::int16_t>(static_cast<std::uint16_t>(expect_token(TokenKind::Number).number));
        expect_token(TokenKind::Colon);
        if (!peek()) throw ParseError::end_of_input(end_offset());
        if (next_is_keyword("required")) {
            ++pos;
            field.required = true;
        } else if (next_is_keyword("optional")) {
            ++pos;
        }
        field.field_type = parse_type();
        skip_annotations();
        // The name's offset is taken before reading the name, for duplicate-field errors in
        // merge_parent_fields.
        name_offset = peek() ? peek()->offset : end_offset();
        field.name = expect_name();
        if (next_is(TokenKind::Equal)) {
            ++pos;
            field.default_value = parse_default_or_skip(field.field_type);
        }
        skip_annotations();
        optional_separator();
        return field;
    }

    ast::ThriftStruct parse_struct() {
        // Struct, union and exception are all parsed into the same ThriftStruct shape.
        ++pos;  // struct / union / exception
        ast::ThriftStruct s;
        s.name = expect_name();
        const auto parent = consume_optional_extends();
        skip_annotations();
        expect_token(TokenKind::LeftBrace);
        std::vector<ast::ThriftField> fields;
        std::vector<std::size_t> name_offsets;
        while (peek() && !next_is(TokenKind::RightBrace)) {
            // emplace_back gives parse_field a slot to fill, which keeps name_offsets aligned
            // index by index with fields.
            fields.push_back(parse_field(name_offsets.emplace_back()));
        }
        expect_token(TokenKind::RightBrace);
        skip_annotations();
        s.fields = merge_parent_fields(parent, std::move(fields), name_offsets);
        return s;
    }

    std::vector<ast::ThriftField> parse_field_list() {
        expect_token(TokenKind::LeftParen);
        std::vector<ast::ThriftField> fields;
        // Argument and exception lists have no inheritance, so their name offsets are not kept.
        std::size_t name_offset = 0;
        while (peek() && !next_is(TokenKind::RightParen)) {
            fields.push_back(parse_field(name_offset));
            optional_token(TokenKind::Comma);
        }
        expect_token(TokenKind::RightParen);
        return fields;
    }

    ast::ThriftService parse_service() {
        ++pos;  // service
        ast::ThriftService service;
        service.name = expect_name();
        const auto parent = consume_optional_extends();
        skip_annotations();
        expect_token(TokenKind::LeftBrace);
        std::vector<ast::ThriftMethod> methods;
        std::vector<std::size_t> name_offsets;
        while (peek() && !next_is(TokenKind::RightBrace)) {
            ast::ThriftMethod method;
            if (next_is_keyword("oneway")) {
                ++pos;
                method.oneway = true;
            }
            method.return_type = parse_type();
            // Recorded before expect_name, for duplicate-method errors in merge_parent_methods.
            name_offsets.push_back(peek() ? peek()->offset : end_offset());
            method.name = expect_name();
            method.arguments = parse_field_list();
            if (next_is_keyword("throws")) {
                ++pos;
                method.exceptions = parse_field_list();
            }
            skip_annotations();
            optional_separator();
            methods.push_back(std::move(method));
        }
        expect_token(TokenKind::RightBrace);
        skip_annotations();
        service.methods = merge_parent_methods(parent, std::move(methods), name_offsets);
        return service;
    }

    void parse_namespace() {
        ++pos;  // namespace
        // The scope is a word or `*`, and the name may be dotted or a string. `namespace *
        // foo.bar` sets namespaces["*"] to "foo.bar", and a later namespace with the same scope
        // replaces the earlier one.
        const Token& scope_token = consume_token();
        std::string scope;
        if (scope_token.kind == TokenKind::Keyword || scope_token.kind == TokenKind::Identifier) {
            scope = scope_token.text;
        } else if (scope_token.kind == TokenKind::Asterisk) {
            scope = "*";
        } else {
            throw ParseError::unexpected(scope_token);
        }
        const Token& first = consume_token();
        if (first.kind != TokenKind::Keyword && first.kind != TokenKind::Identifier &&
            first.kind != TokenKind::String) {
            throw ParseError::unexpected(first);
        }
        std::string name = finish_qualified_identifier(first.text);
        optional_token(TokenKind::Semicolon);
        doc.namespaces[std::move(scope)] = std::move(name);
    }

    void parse_include() {
        ++pos;  // include
        std::string path = expect_token(TokenKind::String).text;
        optional_token(TokenKind::Semicolon);
        // The stem is registered only when reading includes. The path is recorded as written in
        // every mode.
        if (include_aliases) include_prefixes.insert(include_prefix(path));
        doc.includes.push_back(std::move(path));
    }

    void parse_typedef() {
        ++pos;  // typedef
        int depth = 0;
        ThriftType type = parse_type(0, depth);
        std::string alias = expect_name();
        optional_token(TokenKind::Semicolon);
        // The alias's container depth is kept so that uses of it count toward kMaxNesting.
        // Redefining a name replaces the earlier alias.
        typedefs[std::move(alias)] = Alias{std::move(type), depth};
    }

    void parse_const() {
        ++pos;  // const
        // The value is still parsed against the type so that its tokens are consumed. A value that
        // fails is skipped, the same as a field default.
        const ThriftType type = parse_type();
        expect_name();
        if (next_is(TokenKind::Equal)) {
            ++pos;
            parse_default_or_skip(type);  // constants are not kept
        }
        optional_token(TokenKind::Semicolon);
    }

    void parse_enum() {
        ++pos;  // enum
        ast::ThriftEnum e;
        e.name = expect_name();
        expect_token(TokenKind::LeftBrace);
        // Unsigned so that counting past the top wraps instead of overflowing.
        std::uint32_t next_value = 0;
        while (peek() && !next_is(TokenKind::RightBrace)) {
            const Token& t = consume_token();
            // Members without `=` take the previous value plus one: `A, B = 10, C` gives 0, 10,
            // 11.
            if (t.kind == TokenKind::Comma || t.kind == TokenKind::Semicolon) continue;
            if (t.kind != TokenKind::Identifier) throw ParseError::unexpected(t);
            if (next_is(TokenKind::Equal)) {
                ++pos;
                // An explicit value keeps its low 32 bits, so -1 round-trips to -1.
                next_value = static_cast<std::uint32_t>(expect_token(TokenKind::Number).number);
            }
            // A repeated member name keeps its last value.
            e.values[t.text] = static_cast<std::int32_t>(next_value);
            optional_separator();
            ++next_value;
        }
        expect_token(TokenKind::RightBrace);
        skip_annotations();
        optional_token(TokenKind::Semicolon);

        // Registered only after the body, so fields typed by this enum parse as i32 and their
        // defaults can name its members.
        typedefs[e.name] = Alias{ThriftType::base(Kind::I32), 0};
        enum_values[e.name] = e.values;
        std::string name = e.name;
        doc.enums[std::move(name)] = std::move(e);
    }

    // Adds the declarations of one source to the document.
    void parse_source(const std::vector<Token>& source_tokens) {
        // `source_tokens` must outlive this call. Only `pos` is reset; typedefs, enums, prefixes
        // and the document carry over from earlier sources.
        tokens = &source_tokens;
        pos = 0;
        while (const Token* t = peek()) {
            // Top-level tokens that do not start a declaration are skipped one at a time rather
            // than reported.
            if (t->kind != TokenKind::Keyword) {
                ++pos;
                continue;
            }
            const std::string& word = t->text;
            if (word == "namespace") {
                parse_namespace();
            } else if (word == "include") {
                parse_include();
            } else if (word == "typedef") {
                parse_typedef();
            } else if (word == "const") {
                parse_const();
            } else if (word == "enum") {
                parse_enum();
            } else if (word == "struct" || word == "union" || word == "exception") {
                ast::ThriftStruct s = parse_struct();
                std::string name = s.name;
                // A later declaration with the same name replaces the earlier one. Being stored
                // here makes it visible to later `extends`.
                parsed_structs[std::move(name)] = std::move(s);
            } else if (word == "service") {
                ast::ThriftService s = parse_service();
                std::string name = s.name;
                parsed_services[std::move(name)] = std::move(s);
            } else {
                ++pos;  // extends, throws, oneway, required, optional
            }
        }
    }
};

}  // namespace

// Strips everything up to the last '/', then a ".thrift" suffix: "dir/common.thrift" gives
// "common", and "x.txt" stays "x.txt".
std::string include_prefix(std::string_view path) {
    if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    constexpr std::string_view suffix = ".thrift";
    if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
    return std::string(path);
}

// A single text is parsed with include aliases off, so three-part enum defaults do not resolve
// here.
ast::ThriftDocument parse_document(std::string_view text) {
    const std::vector<Token> tokens = tokenize(text);
    Parser parser;
    parser.parse_source(tokens);
    return std::move(parser.doc);
}

ast::ThriftDocument parse_sources(const std::vector<std::vector<Token>>& sources) {
    Parser parser;
    parser.include_aliases = true;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        try {
            // The error is caught by non-const reference so that `source` can be set on the same
            // object before it is rethrown. include_files maps that index back through its parse
            // order.
            parser.parse_source(sources[i]);
        } catch (ParseError& error) {
            error.source = i;
            throw;
        }
    }
    return std::move(parser.doc);
}

}  // namespace vantrel::idl
