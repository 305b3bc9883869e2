/*
 * Turns JSON text into values and back for a field-tagged protocol. DocumentParser checks text
 * against the JSON grammar and records it as a flat tape of nodes, which to_json turns into a Json
 * tree. JsonReader parses its whole input that way on the first read_message_begin, then walks the
 * tree with a stack of frames, one per open struct, list or map. JsonWriter appends text to text_
 * as values arrive and keeps a frame per open container, plus the keys and entry spans of struct
 * and map members, so that closing a container can reorder members by key and drop repeated keys.
 * Both directions share the short type names and the decimal parsing in the middle.
 */
#include "protocol/json.hpp"

#include "protocol/cursor.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vantrel::protocol {

// ---------------------------------------------------------------- documents

namespace {

// Recursive descent over text already checked to be UTF-8; the nesting limit
// bounds the recursion.
class DocumentParser {
  public:
    explicit DocumentParser(std::string_view text, JsonTape& tape)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), tape_(tape) {}

    // Accepts exactly one value with optional whitespace around it, so "1 2" fails with trailing
    // characters at column 3.
    void document() {
        // A leading byte order mark is tolerated.
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
        skip_space();
        value(0);
        skip_space();
        if (p_ != end_) fail(p_, "trailing characters after the document");
    }

  private:
    [[noreturn, gnu::cold]] void fail(const char* at, std::string_view what) const {
        std::size_t line = 1, column = 1;
        for (const char* c = begin_; c < at; ++c) {
            if (*c == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw_invalid_data("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                           std::string(what));
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Appends a node; its `end` is set when the value is complete.
    JsonNode& push(JsonNode::Kind kind) {
        // emplace_back can reallocate the node vector, so callers hold indices rather than this
        // reference across nested parsing.
        JsonNode& node = tape_.nodes.emplace_back();
        node.kind = kind;
        return node;
    }
    // end becomes the index just past the last node the value produced, so each value's nodes
    // occupy [index, end) and a whole subtree can be passed over by jumping to end.
    void close(std::uint32_t index) { tape_.nodes[index].end = static_cast<std::uint32_t>(tape_.nodes.size()); }

    // The value's first node is pushed at the current size, so the index is taken before dispatch
    // and closed after every nested node is on the tape. Containers pass depth+1 to enter, which
    // puts the outermost object or array at depth 1.
    void value(int depth) {
        if (p_ == end_) fail(p_, "unexpected end of input; expected a value");
        auto index = static_cast<std::uint32_t>(tape_.nodes.size());
        switch (*p_) {
        case '{': object(depth + 1); break;
        case '[': array(depth + 1); break;
        case '"': string_node(); break;
        case 't': literal("true", JsonNode::Kind::True); break;
        case 'f': literal("false", JsonNode::Kind::False); break;
        case 'n': literal("null", JsonNode::Kind::Null); break;
        default:
            if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                number();
                break;
            }
            fail(p_, "expected a value");
        }
        close(index);
    }

    // Only the exact word is consumed; a letter after it, as in "[truex]", is left for the caller,
    // which then fails on its separator check.
    void literal(std::string_view word, JsonNode::Kind kind) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            fail(p_, "invalid literal");
        p_ += word.size();
        push(kind);
    }

    // A string without escapes points into the text; one with escapes into
    // the tape's storage, which is sized for the whole text once.
    void string_node() {
        const char* open = p_;
        const char* q = p_ + 1;
        while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
        // The scan stops at a quote, backslash or control byte; only a quote means the string had
        // no escapes, so the node can point straight into the text between the quotes.
        if (q != end_ && *q == '"') {
            JsonNode& node = push(JsonNode::Kind::String);
            node.text = p_ + 1;
            node.count = static_cast<std::uint32_t>(q - p_ - 1);
            p_ = q + 1;
            return;
        }
        if (!tape_.unescaped) tape_.unescaped.reset(new char[static_cast<std::size_t>(end_ - begin_)]);
        scratch_.clear();
        // string() starts again at the opening quote, so the run scanned above is read a second
        // time, now decoding escapes into scratch_.
        string(scratch_);
        char* at = tape_.unescaped.get() + unescaped_used_;
        std::memcpy(at, scratch_.data(), scratch_.size());
        unescaped_used_ += scratch_.size();
        JsonNode& node = push(JsonNode::Kind::String);
        node.text = at;
        node.count = static_cast<std::uint32_t>(scratch_.size());
        (void)open;
    }

    void enter(int depth) const {
        // With the outermost container at depth 1, exactly json_max_depth levels of nesting are
        // accepted.
        if (depth > json_max_depth) fail(p_, "nesting deeper than " + std::to_string(json_max_depth) + " levels");
    }

    void object(int depth) {
        enter(depth);
        ++p_;
        // The object node is reached through this index afterwards, because value() may reallocate
        // the node vector.
        auto index = static_cast<std::uint32_t>(tape_.nodes.size());
        push(JsonNode::Kind::Object);
        std::uint32_t members = 0;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') fail(p_, p_ == end_ ? "unexpected end of input; expected a string key" : "expected a string key");
            // Keys are parsed with string_node directly rather than through value(), so their node
            // is closed here.
            auto key = static_cast<std::uint32_t>(tape_.nodes.size());
            string_node();
            close(key);
            skip_space();
            if (p_ == end_ || *p_ != ':') fail(p_, p_ == end_ ? "unexpected end of input; expected ':'" : "expected ':'");
            ++p_;
            skip_space();
            value(depth);
            ++members;
            // The member count is stored after each member, by index, so it is current even when a
            // later member fails.
            tape_.nodes[index].count = members;
            skip_space();
            if (p_ == end_) fail(p_, "unexpected end of input; expected ',' or '}'");
            if (*p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                return;
            }
            fail(p_, "expected ',' or '}'");
        }
    }

    void array(int depth) {
        enter(depth);
        ++p_;
        auto index = static_cast<std::uint32_t>(tape_.nodes.size());
        push(JsonNode::Kind::Array);
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            value(depth);
            // The array's count is raised by index after each element for the same reallocation
            // reason as in object().
            ++tape_.nodes[index].count;
            skip_space();
            if (p_ == end_) fail(p_, "unexpected end of input; expected ',' or ']'");
            if (*p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                return;
            }
            fail(p_, "expected ',' or ']'");
        }
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Needs four hex digits of either case; "00e9" gives 0xE9. Errors point at the first digit.
    unsigned hex4(const char* at) const {
        if (end_ - at < 4) fail(at, "invalid string: '\\u' must be followed by 4 hex digits");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(at[i]);
            if (d < 0) fail(at, "invalid string: '\\u' must be followed by 4 hex digits");
            v = v << 4 | static_cast<unsigned>(d);
        }
        return v;
    }
    // Writes one code point as 1 to 4 bytes; 0xE9 gives C3 A9 and 0x1F600 gives F0 9F 98 80.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // At the opening quote; appends the unescaped text.
    void string(std::string& out) {
        // The opening quote's position is kept so that an unterminated string is reported where it
        // began.
        const char* open = p_++;
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail(open, "invalid string: missing closing quote");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return;
            }
            if (c != '\\') fail(p_, "invalid string: control characters must be escaped");
            // A backslash as the very last byte leaves no escape letter to read.
            if (end_ - p_ < 2) fail(p_, "invalid string: missing closing quote");
            char e = p_[1];
            p_ += 2;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const char* at = p_ - 2;
                unsigned cp = hex4(p_);
                p_ += 4;
                // A low surrogate is valid only as the second half of a pair, which is consumed
                // below.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail(at, "invalid string: unpaired low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                        fail(at, "invalid string: high surrogate not followed by a low surrogate");
                    unsigned low = hex4(p_ + 2);
                    if (low < 0xDC00 || low > 0xDFFF) fail(at, "invalid string: high surrogate not followed by a low surrogate");
                    p_ += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            // The error points at the backslash of the unknown escape.
            default: fail(p_ - 2, "invalid string: unknown escape");
            }
        }
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?: integers as signed or
    // unsigned 64-bit where they fit, everything else as a double.
    void number() {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        auto digits = [&] {
            const char* d = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - d;
        };
        if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) fail(p_, "invalid number; expected a digit");
        // A leading 0 takes no further digits, so "01" stops after the 0 and the caller fails on
        // the 1.
        if (*p_ == '0') {
            ++p_;
        } else {
            digits();
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            integral = false;
            if (digits() == 0) fail(p_, "invalid number; expected a digit after '.'");
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integral = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) fail(p_, "invalid number; expected a digit in the exponent");
        }
        // Integers that fit go to Signed when a '-' is present and to Unsigned otherwise, so "-0"
        // becomes Signed 0. 18446744073709551616 overflows uint64 and falls through to the double
        // path.
        if (integral) {
            if (negative) {
                std::int64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc()) {
                    push(JsonNode::Kind::Signed).i = v;
                    return;
                }
            } else {
                std::uint64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc()) {
                    push(JsonNode::Kind::Unsigned).u = v;
                    return;
                }
            }
        }
        double d = 0.0;
        auto r = std::from_chars(start, p_, d);
        // from_chars reports tiny and huge magnitudes alike as out of range. strtod_l then gives
        // the rounded tiny value or infinity, and the C locale makes '.' the decimal point
        // whatever the process locale is. The copy supplies the terminating NUL that strtod_l
        // needs.
        if (r.ec == std::errc::result_out_of_range) {
            // Below the smallest double it rounds (to zero or the least
            // subnormal); above the largest it is refused.
            static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
            std::string copy(start, p_);
            d = strtod_l(copy.c_str(), nullptr, c_locale);
            // "1e400" becomes infinity here and is refused.
            if (!std::isfinite(d)) fail(start, "number out of range");
        } else if (r.ec != std::errc()) {
            fail(start, "invalid number");
        }
        push(JsonNode::Kind::Double).d = d;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    JsonTape& tape_;
    std::string scratch_;
    // Bytes of tape_.unescaped already handed to earlier string nodes; the next decoded string
    // goes right after them.
    std::size_t unescaped_used_ = 0;
};

}  // namespace

// String nodes without escapes point into `text`, so the text must outlive the returned tape.
JsonTape parse_json_tape(std::string_view text) {
    // UTF-8 is checked once here, so the parser itself never checks it.
    if (!is_valid_utf8(text)) throw_invalid_data("stream did not contain valid UTF-8");
    // Node indices, ends and counts are 32-bit, so larger texts are refused before parsing starts.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) throw_invalid_data("JSON document too large");
    JsonTape tape;
    // A guess of one node per four bytes plus four: 1000 bytes reserves 254 nodes, and the guess
    // is capped at 65536.
    tape.nodes.reserve(std::min<std::size_t>(text.size() / 4 + 4, 1 << 16));
    DocumentParser(text, tape).document();
    return tape;
}

// Recursive over the tape; strings are copied into the Json, so the result no longer depends on
// the tape or the text.
Json to_json(const JsonTape& tape, std::uint32_t i) {
    const JsonNode& node = tape[i];
    switch (node.kind) {
    case JsonNode::Kind::Null: return Json(nullptr);
    case JsonNode::Kind::False: return Json(false);
    case JsonNode::Kind::True: return Json(true);
    case JsonNode::Kind::Signed: return Json(node.i);
    case JsonNode::Kind::Unsigned: return Json(node.u);
    case JsonNode::Kind::Double: return Json(node.d);
    case JsonNode::Kind::String: return Json(std::string(node.str()));
    case JsonNode::Kind::Array: {
        Json v = Json::array();
        auto& items = v.get_ref<Json::array_t&>();
        items.reserve(node.count);
        // Children are visited from first(i) for as long as their index is below the array node's
        // end.
        for (std::uint32_t at = JsonTape::first(i); at < node.end; at = tape.next(at)) items.push_back(to_json(tape, at));
        return v;
    }
    case JsonNode::Kind::Object: {
        Json v = Json::object();
        auto& members = v.get_ref<Json::object_t&>();
        // Keys and values alternate on the tape, so each step passes over one key and one value.
        for (std::uint32_t at = JsonTape::first(i); at < node.end; at = tape.next(tape.next(at)))
            members.insert_or_assign(std::string(tape[at].str()), to_json(tape, tape.next(at)));  // a repeated key replaces
        return v;
    }
    }
    return Json(nullptr);
}

Json parse_json_document(std::string_view text) {
    // The tape lives only inside this call; to_json has copied everything the result needs.
    JsonTape tape = parse_json_tape(text);
    return to_json(tape);
}

// ---------------------------------------------------------------- type names

std::string_view json_type_name(TType type) {
    // Every type missing from the table, Stop included, is named "stop", which json_type_from_name
    // does not accept back.
    switch (type) {
    case TType::Bool: return "tf";
    case TType::Byte: return "i8";
    case TType::Double: return "dbl";
    case TType::I16: return "i16";
    case TType::I32: return "i32";
    case TType::I64: return "i64";
    case TType::String: return "str";
    case TType::Struct: return "rec";
    case TType::Map: return "map";
    case TType::Set: return "set";
    case TType::List: return "lst";
    default: return "stop";
    }
}

bool json_type_from_name(const Json& name, TType& type) {
    // A name that is not a JSON string is rejected like an unknown name.
    return name.is_string() && json_type_from_name(std::string_view(name.get_ref<const Json::string_t&>()), type);
}

bool json_type_from_name(std::string_view s, TType& type) {
    static constexpr struct {
        std::string_view name;
        TType type;
    } names[] = {{"tf", TType::Bool},   {"i8", TType::Byte},    {"dbl", TType::Double}, {"i16", TType::I16},
                 {"i32", TType::I32},   {"i64", TType::I64},    {"str", TType::String}, {"rec", TType::Struct},
                 {"map", TType::Map},   {"set", TType::Set},    {"lst", TType::List}};
    // A linear search over the eleven names; `type` is left untouched when nothing matches.
    for (const auto& n : names) {
        if (n.name == s) {
            type = n.type;
            return true;
        }
    }
    return false;
}

// Accepts an optional '+', but not "+-", then whatever from_chars accepts for int64 over the whole
// text. out is written only on Ok: "+12" is Ok, while "12x" and "" are Malformed.
Decimal parse_decimal(std::string_view text, std::int64_t& out) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return Decimal::Malformed;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end is checked before overflow, so "99999999999999999999x" is Malformed rather than
    // Overflow.
    if (end != text.data() + text.size()) return Decimal::Malformed;
    if (ec == std::errc::result_out_of_range) return Decimal::Overflow;
    if (ec != std::errc()) return Decimal::Malformed;
    out = v;
    return Decimal::Ok;
}

// Malformed names and ids outside the int16 range both give 0: "40000" and "x" give 0, "-5" gives
// -5.
std::int16_t parse_field_id(std::string_view text) {
    std::int64_t id = 0;
    parse_decimal(text, id);
    return id >= std::numeric_limits<std::int16_t>::min() && id <= std::numeric_limits<std::int16_t>::max()
               ? static_cast<std::int16_t>(id)
               : 0;
}

// ---------------------------------------------------------------- writer

namespace {

[[noreturn]] void stack_underflow() { throw ProtocolError::from({IoKind::Other, "stack underflow"}); }

template <class Int>
void append_int(std::string& out, Int v) {
    // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
    char digits[24];
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
}

// A JSON string literal: the text must be UTF-8; quotes, backslashes and
// control characters are escaped, everything else is kept as it is.
void append_json_string(std::string& out, std::string_view s) {
    // The whole string is checked before any output, so a bad string appends nothing to out.
    validate_utf8(s);
    out.push_back('"');
    const char* p = s.data();
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        // Bytes from 0x20 up, apart from quote and backslash, stay in the current run and are
        // copied in bulk; this includes '/' and 0x7F.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(p + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(u, 6);
        }
        }
    }
    out.append(p + run, s.size() - run);
    out.push_back('"');
}

void append_type_name(std::string& out, TType type) {
    out.push_back('"');
    out.append(json_type_name(type));
    out.push_back('"');
}

}  // namespace

JsonWriter::Frame& JsonWriter::open(Frame::Kind kind) {
    // outer is what end_value later receives when the container closes.
    std::size_t outer = begin_value();
    Frame& f = frames_.emplace_back();
    f.kind = kind;
    f.outer = outer;
    // The buffer sizes are recorded so that close_top can rebuild the container's text from start
    // and truncate entries_ and keys_ back to what the enclosing frame owns.
    f.start = text_.size();
    f.entries = entries_.size();
    f.keys = keys_.size();
    return f;
}

// The field id goes into keys_ as decimal text so members can be sorted by it on close. Field 3 of
// type I32 writes `"3":["i32",`, with a comma first only if the frame already has an entry.
// Sorting is by text, so "10" sorts before "9".
void JsonWriter::member_prefix(Frame& f) {
    f.key_at = keys_.size();
    append_int(keys_, f.field_id);
    if (entries_.size() > f.entries) text_.push_back(',');
    text_.push_back('"');
    text_.append(keys_, f.key_at);
    text_.append("\":");
    text_.push_back('[');
    append_type_name(text_, f.type);
    text_.push_back(',');
}

void JsonWriter::key_prefix(Frame& f) {
    if (entries_.size() > f.entries) text_.push_back(',');
    // The key held by hold_key is written as a JSON string, so key text 7 becomes "7": here.
    append_json_string(text_, std::string_view(keys_).substr(f.key_at));
    text_.push_back(':');
}

// Map keys become member names: strings as themselves, numbers and
// containers as their JSON text.
void JsonWriter::hold_key(Frame& f, std::size_t b, const std::string_view* raw) {
    f.key_at = keys_.size();
    // raw can view text_ itself, as write_binary's does, so it is copied into keys_ before text_
    // is cut back to b.
    if (raw)
        keys_.append(*raw);
    else
        keys_.append(text_, b);
    // The key's text is removed from the output; it reappears through key_prefix once the value is
    // written.
    text_.resize(b);
    f.pending = true;
}

void JsonWriter::add_entry(Frame& f, std::size_t key_at, std::size_t key_len, std::size_t b) {
    bool first = entries_.size() == f.entries;
    // When the entry is not the frame's first, the byte at b is the separating comma, so begin
    // skips it. Each entry is then just the member, and close_top can join entries with commas of
    // its own.
    Entry e{key_at, key_len, b + (first ? 0 : 1), text_.size()};
    if (!first) {
        const Entry& prev = entries_.back();
        // The test is >=, so equal keys also clear sorted, which forces the rebuild that removes
        // duplicates.
        if (std::string_view(keys_).substr(prev.key_at, prev.key_len) >= std::string_view(keys_).substr(key_at, key_len))
            f.sorted = false;
    }
    entries_.push_back(e);
}

JsonWriter::Frame JsonWriter::close_top() {
    Frame f = frames_.back();
    frames_.pop_back();
    // Members in key order, the last of equal keys kept; null when they already are.
    auto members = [&](std::size_t& count) -> std::string {
        std::vector<std::size_t> order(entries_.size() - f.entries);
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = f.entries + i;
        auto key = [&](std::size_t i) { return std::string_view(keys_).substr(entries_[i].key_at, entries_[i].key_len); };
        // The stable sort keeps equal keys in writing order, so skipping all but the last of each
        // run keeps the last one written; keys b, a, b emit a, then the second b, with count 2.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
        std::string out;
        out.reserve(text_.size() - f.start);
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && key(order[i]) == key(order[i + 1])) continue;
            if (!first) out.push_back(',');
            first = false;
            ++count;
            const Entry& e = entries_[order[i]];
            out.append(text_, e.begin, e.end - e.begin);
        }
        return out;
    };
    switch (f.kind) {
    case Frame::Struct:
        // Members already in strictly ascending key order are final in place; only the closing
        // brace is added.
        if (f.sorted) {
            text_.push_back('}');
        } else {
            std::size_t count = 0;
            std::string body = members(count);
            text_.resize(f.start);
            text_.push_back('{');
            text_.append(body);
            text_.push_back('}');
        }
        break;
    case Frame::List:
        // The count written in the header is replaced in place when the number of items counted
        // differs from it; declared 3 with 2 written turns "3" into "2".
        if (f.count != f.declared) {
            std::string digits;
            append_int(digits, f.count);
            text_.replace(f.count_at, f.count_len, digits);
        }
        text_.push_back(']');
        break;
    case Frame::Map: {
        std::size_t n = entries_.size() - f.entries;
        // A map is rebuilt when its keys arrived out of order or repeated, or when their number
        // differs from the declared count. Keys "b","a" under `["str","i32",2,{` come out as
        // `["str","i32",2,{"a":…,"b":…}]`, with the count of distinct keys.
        if (f.sorted && n == f.declared) {
            text_.append("}]");
        } else {
            std::size_t distinct = 0;
            std::string body = members(distinct);
            text_.resize(f.start);
            text_.push_back('[');
            append_type_name(text_, f.type);
            text_.push_back(',');
            append_type_name(text_, f.value_type);
            text_.push_back(',');
            append_int(text_, distinct);
            text_.append(",{");
            text_.append(body);
            text_.append("}]");
        }
        break;
    }
    case Frame::Message:
        text_.back() = ']';  // the header alone: its trailing comma closes it
        break;
    }
    // The closed frame's keys and entries are dropped, which leaves the enclosing frame's records
    // on top again.
    entries_.resize(f.entries);
    keys_.resize(f.keys);
    return f;
}

void JsonWriter::end_container() {
    if (frames_.empty()) stack_underflow();
    Frame f = close_top();
    end_value(f.outer);
}

void JsonWriter::emit(std::size_t b) {
    // Moves everything written from b onward to out_ and truncates text_ back to b.
    out_.append(text_.data() + b, text_.size() - b);
    text_.resize(b);
}

void JsonWriter::write_message_begin(std::string_view name, std::uint8_t type, std::int32_t seqid) {
    open(Frame::Message);
    // The header array is 1, name, type, seqid, then the body; JsonReader reads the name, type,
    // seqid and body at indexes 1 to 4.
    text_.append("[1,");
    append_json_string(text_, name);
    text_.push_back(',');
    append_int(text_, type);
    text_.push_back(',');
    append_int(text_, seqid);
    text_.push_back(',');  // the body follows
}

void JsonWriter::write_message_end() {
    // Needs the body's frame above the message frame: the body is closed first, then the message.
    if (frames_.size() < 2) stack_underflow();
    close_top();  // the body: its text stays after the message header
    Frame m = frames_.back();
    frames_.pop_back();
    if (m.kind != Frame::Message) {
        entries_.resize(m.entries);
        keys_.resize(m.keys);
        text_.resize(m.outer);
        return;
    }
    // The body's text stays after the header's trailing comma, and this bracket ends the message
    // array.
    text_.push_back(']');
    end_value(m.outer);
}

void JsonWriter::write_i64(std::int64_t v) {
    std::size_t b = begin_value();
    char digits[24];
    // The digits are written quoted in the text, while raw holds them unquoted for use as a map
    // key; -5 writes "-5" as a value and -5 as a key.
    std::string_view raw(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    text_.push_back('"');
    text_.append(raw);
    text_.push_back('"');
    end_value(b, &raw);
}

void JsonWriter::write_double(double v) {
    std::size_t b = begin_value();
    if (!std::isfinite(v)) {
        // Non-finite values are written as quoted strings, which read_double's string branch
        // parses back.
        std::string_view raw = std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity";
        text_.push_back('"');
        text_.append(raw);
        text_.push_back('"');
        return end_value(b, &raw);
    }
    // Shortest text that reads back as the same double, kept recognisably
    // floating point.
    char digits[32];
    std::size_t n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    text_.append(digits, n);
    // to_chars may give an integer-looking text, which gets ".0" added: 1.0 gives "1" and then
    // "1.0", while 1e20 gives "1e+20" and is kept as it is.
    if (std::string_view(digits, n).find_first_of(".e") == std::string_view::npos) text_.append(".0");
    end_value(b);
}

void JsonWriter::write_string(std::string_view s) {
    std::size_t b = begin_value();
    append_json_string(text_, s);
    // As a map key the string is used unescaped; append_json_string escapes it again in
    // key_prefix.
    end_value(b, &s);
}

void JsonWriter::write_binary(std::string_view bytes) {
    std::size_t b = begin_value();
    std::size_t quote = text_.size();
    text_.push_back('"');
    base64_encode_to(bytes, text_);
    text_.push_back('"');
    // raw views the base64 inside text_, without its quotes.
    std::string_view raw(text_.data() + quote + 1, text_.size() - quote - 2);
    end_value(b, &raw);
}

void JsonWriter::write_list_begin(TType element, std::size_t count) {
    checked_length(count);
    Frame& f = open(Frame::List);
    f.type = element;
    f.declared = count;
    text_.push_back('[');
    append_type_name(text_, element);
    text_.push_back(',');
    // The count's position and length are recorded so close_top can replace the digits when fewer
    // or more items are written.
    f.count_at = text_.size();
    append_int(text_, count);
    f.count_len = text_.size() - f.count_at;
}

void JsonWriter::write_map_begin(TType key, TType value, std::size_t count) {
    checked_length(count);
    Frame& f = open(Frame::Map);
    f.type = key;
    f.value_type = value;
    f.declared = count;
    text_.push_back('[');
    append_type_name(text_, key);
    text_.push_back(',');
    append_type_name(text_, value);
    text_.push_back(',');
    append_int(text_, count);
    // The map stays open as `["k","v",n,{`; close_top adds the closing "}]".
    text_.append(",{");
}

// ---------------------------------------------------------------- reader

void JsonReader::parse() {
    parsed_ = true;
    // The whole input is parsed into root_ once; every later read walks that tree.
    root_ = parse_json_document({reinterpret_cast<const char*>(data_), size_});
}

// The frame iterates the object's members in the Json object's own order, and left counts those
// not yet read.
void JsonReader::open_struct(const Json& object) {
    const auto& members = object.get_ref<const Json::object_t&>();
    Frame& f = frames_.emplace_back(Frame::Struct);
    f.it = members.begin();
    f.end = members.end();
    f.left = members.size();
}

MessageHeader JsonReader::read_message_begin() {
    if (!parsed_) parse();
    // root_taken_ allows one message per reader; a second call sees no root and fails with an
    // invalid field type.
    const Json* root = root_taken_ ? nullptr : &root_;
    root_taken_ = true;
    if (!root || !root->is_array()) throw_invalid_field_type();
    const auto& a = root->get_ref<const Json::array_t&>();
    if (a.size() < 5) throw_invalid_data("JSON message array too short");
    MessageHeader h;
    if (a[1].is_string()) h.name = a[1].get_ref<const Json::string_t&>();
    // The type defaults to 1 unless the element is a non-negative integer, which is then cut to 8
    // bits, so 300 gives 44.
    h.type = 1;
    if (a[2].is_number_unsigned())
        h.type = static_cast<std::uint8_t>(a[2].get_ref<const Json::number_unsigned_t&>());
    else if (a[2].is_number_integer() && a[2].get_ref<const Json::number_integer_t&>() >= 0)
        h.type = static_cast<std::uint8_t>(a[2].get_ref<const Json::number_integer_t&>());
    h.seqid = static_cast<std::int32_t>(integer(a[3]));
    // A body that is not an object opens no frame, so the first read_field_begin reports Stop.
    if (a[4].is_object()) open_struct(a[4]);
    return h;
}

void JsonReader::read_struct_begin() {
    const Json& v = take();
    if (!v.is_object()) throw_invalid_field_type();
    open_struct(v);
}

FieldHeader JsonReader::read_field_begin() {
    // The end of a struct is known only from its exhausted members, so Stop is returned whenever
    // there is no struct frame or no member left.
    if (frames_.empty()) return {TType::Stop, 0};
    Frame& f = frames_.back();
    if (f.kind != Frame::Struct || f.it == f.end) return {TType::Stop, 0};
    const auto& [name, value] = *f.it;
    ++f.it;
    --f.left;
    FieldHeader h;
    // A member name that is not a number in the int16 range becomes field id 0.
    h.id = parse_field_id(name);
    if (!value.is_array()) throw_invalid_field_type();
    const auto& a = value.get_ref<const Json::array_t&>();
    // Each member must be ["type name", value]; current points at the value, which the next read
    // takes.
    if (a.size() < 2 || !json_type_from_name(a[0], h.type)) throw_invalid_field_type();
    f.current = &a[1];
    return h;
}

// Lenient: values of any other kind, and strings that do not parse, read as 0.0 rather than
// failing. Strings follow parse_decimal's sign rule, so "+-1" gives 0.0.
double JsonReader::read_double() {
    const Json& v = take();
    switch (v.type()) {
    case Json::value_t::number_float: return v.get_ref<const Json::number_float_t&>();
    case Json::value_t::number_integer: return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::string: {
        std::string_view s = v.get_ref<const Json::string_t&>();
        if (s.starts_with('+')) {
            s.remove_prefix(1);
            if (s.starts_with('-')) return 0.0;
        }
        double d = 0.0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        return ec == std::errc() && end == s.data() + s.size() ? d : 0.0;
    }
    default: return 0.0;
    }
}

// bytes_ is reused, so the returned view is valid only until the next read_binary; a non-string
// reads as empty, and bad base64 throws with error_.
std::string_view JsonReader::read_binary() {
    const Json& v = take();
    bytes_.clear();
    if (!v.is_string()) return {};
    if (!base64_decode(v.get_ref<const Json::string_t&>(), bytes_, error_)) throw_invalid_data(error_);
    return bytes_;
}

ListHeader JsonReader::read_list_begin() {
    const Json& v = take();
    if (!v.is_array()) throw_invalid_field_type();
    // Elements start at index 2, after the type name and the declared count, so ["i32",3,1,2,3]
    // holds three items.
    const auto& a = v.get_ref<const Json::array_t&>();
    ListHeader h;
    if (a.size() < 2 || !json_type_from_name(a[0], h.element)) throw_invalid_field_type();
    h.count = static_cast<std::int32_t>(integer(a[1]));
    Frame& f = frames_.emplace_back(Frame::List);
    f.key_type = h.element;
    f.items = &a;
    f.index = 2;
    return h;
}

MapHeader JsonReader::read_map_begin() {
    const Json& v = take();
    if (!v.is_array()) throw_invalid_field_type();
    // A map is ["key type","value type",count,{pairs}]; the count is taken from the header, not
    // from the object's size.
    const auto& a = v.get_ref<const Json::array_t&>();
    MapHeader h;
    if (a.size() < 4 || !json_type_from_name(a[0], h.key) || !json_type_from_name(a[1], h.value) || !a[3].is_object())
        throw_invalid_field_type();
    h.count = static_cast<std::int32_t>(integer(a[2]));
    const auto& pairs = a[3].get_ref<const Json::object_t&>();
    Frame& f = frames_.emplace_back(Frame::Map);
    f.key_type = h.key;
    f.value_type = h.value;
    f.it = pairs.begin();
    f.end = pairs.end();
    f.left = pairs.size();
    return h;
}

const Json* JsonReader::pop_entry(Frame& f) {
    if (f.it == f.end) return nullptr;
    if (!f.key_next) {
        const Json* v = &f.it->second;
        ++f.it;
        --f.left;
        f.key_next = true;
        return v;
    }
    f.key_next = false;
    const std::string& text = f.it->first;
    switch (f.key_type) {
    case TType::Byte:
    case TType::I16:
    case TType::I32: {
        // Checked against the key's width when it is read.
        std::int64_t v = 0;
        // Malformed key text gives 0 and only overflow throws; Byte, I16 and I32 all go through
        // the int64 path.
        if (parse_decimal(text, v) == Decimal::Overflow) throw_out_of_range(text, json_type_name(f.key_type));
        f.key = v;
        break;
    }
    // Only "1" and "true" are true; any other key text is false.
    case TType::Bool: f.key = std::int64_t(text == "1" || text == "true" ? 1 : 0); break;
    default: f.key = text; break;
    }
    return &f.key;
}

void JsonReader::skip(TType type, int depth) {
    switch (type) {
    case TType::Stop:
    case TType::Void: return;
    case TType::Struct: skip_struct(*this, depth); return;
    case TType::List:
    case TType::Set: {
        if (depth >= max_depth) throw_depth();
        ListHeader h = read_list_begin();
        // Lists and sets are skipped by their declared count, with each element one level deeper.
        for (std::int32_t i = 0; i < h.count; ++i) skip(h.element, depth + 1);
        read_list_end();
        return;
    }
    case TType::Map: {
        if (depth >= max_depth) throw_depth();
        MapHeader h = read_map_begin();
        for (std::int32_t i = 0; i < h.count; ++i) {
            skip(h.key, depth + 1);
            skip(h.value, depth + 1);
        }
        read_map_end();
        return;
    }
    // Any other type is a single value and is consumed whole.
    default: take(); return;
    }
}

std::size_t JsonReader::remaining() const {
    // Before parsing the answer is a byte count; afterwards it is the number of values left in the
    // innermost frame, or whether the root is still unread.
    if (!parsed_) return size_;
    if (frames_.empty()) return root_taken_ ? 0 : 1;
    const Frame& f = frames_.back();
    switch (f.kind) {
    // A struct counts its unread members plus the value of the field just begun, if there is one.
    case Frame::Struct: return f.left + (f.current ? 1 : 0);
    case Frame::List: return f.items->size() - f.index;
    case Frame::Map: return f.left;
    }
    return 0;
}

std::int64_t JsonReader::string_i64(std::string_view text) {
    std::int64_t v = 0;
    // Malformed text gives 0; only overflow raises an error.
    if (parse_decimal(text, v) == Decimal::Overflow) throw_out_of_range(text, "i64");
    return v;
}

// The error names the number by its JSON text, as dump() writes it.
void JsonReader::out_of_range(const Json& number, TType type) { throw_out_of_range(number.dump(), json_type_name(type)); }

void JsonReader::not_a_bool(const Json& number) { throw_not_a_bool(number.dump()); }

}  // namespace vantrel::protocol
