// Reading structs from JSON documents: the protocol form that the JSON writer
// produces, and a hand-written form whose "payload" object names the fields.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/text.hpp"
#include "python/values/instance.hpp"
#include "python/values/serialize.hpp"
#include "python/values/value.hpp"

namespace vantrel::py {

using ast::Kind;
using ast::ThriftType;
using ast::ThriftValue;
using protocol::Decimal;
using protocol::JsonNode;
using protocol::JsonTape;
using schema::StructMap;
using Node = JsonNode::Kind;

namespace {

ThriftValue wrap(auto v) { return ThriftValue{ThriftValue::Storage(std::move(v))}; }

// A decimal floating-point number; also NaN and the infinities by name.
bool parse_double(std::string_view text, double& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (end != text.data() + text.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double's range: the nearest value (an infinity or zero).
        out = std::strtod(std::string(text).c_str(), nullptr);
        return true;
    }
    return ec == std::errc();
}

// A JSON integer as a signed 64-bit value, if it is one.
bool json_integer(const JsonNode& j, std::int64_t& out) {
    if (j.kind == Node::Unsigned) {
        if (j.u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
        out = std::int64_t(j.u);
        return true;
    }
    if (j.kind == Node::Signed) {
        out = j.i;
        return true;
    }
    return false;
}

std::int64_t json_i64(const JsonNode& j) {
    std::int64_t v = 0;
    if (json_integer(j, v)) return v;
    if (j.kind == Node::String && protocol::parse_decimal(j.str(), v) == Decimal::Ok) return v;
    raise(PyExc_ValueError, "expected JSON integer");
}

// Which document form is read: a value outside its type's range fails the
// protocol form as the Binary and Compact readers fail, the named-field form
// with a ValueError like its other conversion failures.
enum class Form : std::uint8_t { Payload, Protocol };

[[noreturn]] void fail(Form form, const std::string& text) {
    if (form == Form::Protocol) raise(PyExc_OSError, "Read error: " + text);
    raise(PyExc_ValueError, text);
}

[[noreturn]] void out_of_range(Form form, std::string_view value, Kind kind) {
    fail(form, protocol::out_of_range_text(value, protocol::json_type_name(protocol::type_code(kind))));
}

template <class T>
bool fits(std::int64_t v) {
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// A JSON integer of type T; one beyond T is refused, anything else reads 0.
template <class T>
T protocol_integer(const JsonNode& j, Kind kind) {
    if (j.kind == Node::Signed) {
        if (fits<T>(j.i)) return T(j.i);
        out_of_range(Form::Protocol, std::to_string(j.i), kind);
    }
    if (j.kind == Node::Unsigned) {
        if (j.u <= std::uint64_t(std::numeric_limits<T>::max())) return T(j.u);
        out_of_range(Form::Protocol, std::to_string(j.u), kind);
    }
    return 0;
}

// A JSON integer of type T in the named-field form.
template <class T>
T payload_integer(const JsonNode& j, Kind kind) {
    std::int64_t v = json_i64(j);
    if (!fits<T>(v)) out_of_range(Form::Payload, std::to_string(v), kind);
    return T(v);
}

// A bool from a boolean or the integer 0 or 1; other integers are refused,
// everything else reads false.
bool protocol_bool(const JsonNode& j) {
    switch (j.kind) {
        case Node::True: return true;
        case Node::Signed:
            if (std::uint64_t(j.i) <= 1) return j.i;
            fail(Form::Protocol, protocol::not_a_bool_text(std::to_string(j.i)));
        case Node::Unsigned:
            if (j.u <= 1) return j.u;
            fail(Form::Protocol, protocol::not_a_bool_text(std::to_string(j.u)));
        default: return false;
    }
}

bool json_truth(const JsonNode& j) {
    switch (j.kind) {
        case Node::True: return true;
        case Node::Signed: return j.i != 0;
        case Node::Unsigned: return j.u != 0;
        default: return false;
    }
}

bool is_number(const JsonNode& j) { return j.kind == Node::Signed || j.kind == Node::Unsigned || j.kind == Node::Double; }

double number_value(const JsonNode& j) {
    if (j.kind == Node::Signed) return double(j.i);
    if (j.kind == Node::Unsigned) return double(j.u);
    return j.d;
}

using Member = std::pair<std::string_view, std::uint32_t>;  // name, value index

// Whether an object's member names are strictly ascending, as the writer
// leaves them.
bool in_key_order(const JsonTape& t, std::uint32_t object) {
    std::string_view previous;
    for (std::uint32_t at = JsonTape::first(object); at < t[object].end; at = t.next(t.next(at))) {
        std::string_view key = t[at].str();
        if (at != JsonTape::first(object) && !(previous < key)) return false;
        previous = key;
    }
    return true;
}

// The members of an object in key order, a repeated key keeping its last
// value.
std::vector<Member> sorted_members(const JsonTape& t, std::uint32_t object) {
    std::vector<Member> members;
    members.reserve(t[object].count);
    for (std::uint32_t at = JsonTape::first(object); at < t[object].end; at = t.next(t.next(at)))
        members.emplace_back(t[at].str(), t.next(at));
    if (in_key_order(t, object)) return members;
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    auto kept = members.begin();
    for (auto m = members.begin(); m != members.end(); ++m)
        if (m + 1 == members.end() || m[1].first != m->first) *kept++ = *m;
    members.erase(kept, members.end());
    return members;
}

// The members of an object as sorted_members lists them: f(key, value index).
template <class F>
void for_each_member(const JsonTape& t, std::uint32_t object, F&& f) {
    if (in_key_order(t, object)) {  // no index needed
        for (std::uint32_t at = JsonTape::first(object); at < t[object].end; at = t.next(t.next(at)))
            f(t[at].str(), t.next(at));
        return;
    }
    for (const auto& [key, value] : sorted_members(t, object)) f(key, value);
}

// The value of a member (the last one of that name), or 0 when absent.
std::uint32_t find_member(const JsonTape& t, std::uint32_t object, std::string_view name) {
    std::uint32_t found = 0;
    for (std::uint32_t at = JsonTape::first(object); at < t[object].end; at = t.next(t.next(at)))
        if (t[at].str() == name) found = t.next(at);
    return found;
}

// Looks up many names in one object as find_member does: a search per name
// where the object is small, else one sorted index of its members.
class MemberIndex {
  public:
    MemberIndex(const JsonTape& t, std::uint32_t object) : t_(t), object_(object) {
        if (t[object].count > linear_limit) sorted_ = sorted_members(t, object);
    }

    std::uint32_t find(std::string_view name) const {
        if (t_[object_].count <= linear_limit) return find_member(t_, object_, name);
        auto m = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                  [](const Member& a, std::string_view b) { return a.first < b; });
        return m != sorted_.end() && m->first == name ? m->second : 0;
    }

  private:
    static constexpr std::uint32_t linear_limit = 16;  // members; about where one sort costs what the searches do
    const JsonTape& t_;
    std::uint32_t object_;
    std::vector<Member> sorted_;
};

// Item `k` of an array.
std::uint32_t item(const JsonTape& t, std::uint32_t array, std::uint32_t k) {
    std::uint32_t at = JsonTape::first(array);
    while (k--) at = t.next(at);
    return at;
}

// A map key's text as an integer of type T: 0 when it is not a decimal
// integer, refused when it is one beyond T.
template <class T>
T key_integer(std::string_view text, Kind kind, Form form) {
    std::int64_t v = 0;
    switch (protocol::parse_decimal(text, v)) {
        case Decimal::Ok:
            if (fits<T>(v)) return T(v);
            [[fallthrough]];
        case Decimal::Overflow: out_of_range(form, text, kind);
        case Decimal::Malformed: break;
    }
    return 0;
}

ThriftValue payload_value(const ThriftType& type, const JsonTape& t, std::uint32_t i, const StructMap* structs,
                          int depth);

ThriftValue payload_key(const ThriftType& type, std::string_view text) {
    switch (type.kind) {
        case Kind::Byte: return wrap(key_integer<std::int8_t>(text, type.kind, Form::Payload));
        case Kind::I16: return wrap(key_integer<std::int16_t>(text, type.kind, Form::Payload));
        case Kind::I32: return wrap(key_integer<std::int32_t>(text, type.kind, Form::Payload));
        case Kind::I64: return wrap(key_integer<std::int64_t>(text, type.kind, Form::Payload));
        default: return wrap(std::string(text));
    }
}

// The named fields of one struct from an object: declared fields in order,
// defaults for the absent ones, other members ignored.
std::shared_ptr<ast::FieldMap> payload_fields(const schema::StructRecord& entry, const JsonTape& t, std::uint32_t object,
                                              const StructMap* structs, int depth) {
    auto fields = std::make_shared<ast::FieldMap>();
    // Where no two declared fields share a name, none is set twice and the
    // search for an earlier entry can be skipped.
    bool distinct = entry.layout && entry.layout->slots() == entry.fields.size();
    auto put = [&](const std::string& name, ThriftValue value) {
        if (distinct)
            fields->append(name, std::move(value));
        else
            fields->set(name, std::move(value));
    };
    MemberIndex members(t, object);
    for (const ast::ThriftField& field : entry.fields) {
        if (std::uint32_t member = members.find(field.name))
            put(field.name, payload_value(field.field_type, t, member, structs, depth));
        else if (field.default_value)
            put(field.name, *field.default_value);
    }
    return fields;
}

ThriftValue payload_value(const ThriftType& type, const JsonTape& t, std::uint32_t i, const StructMap* structs,
                          int depth) {
    const JsonNode& j = t[i];
    switch (type.kind) {
        case Kind::Bool: return wrap(json_truth(j));
        case Kind::Byte: return wrap(payload_integer<std::int8_t>(j, type.kind));
        case Kind::I16: return wrap(payload_integer<std::int16_t>(j, type.kind));
        case Kind::I32: return wrap(payload_integer<std::int32_t>(j, type.kind));
        case Kind::I64: return wrap(json_i64(j));
        case Kind::Double: return wrap(is_number(j) ? number_value(j) : 0.0);
        case Kind::String: return wrap(j.kind == Node::String ? std::string(j.str()) : std::string());
        case Kind::Binary: {
            if (j.kind != Node::String) return wrap(ast::BinaryValue{});
            std::string bytes, error;
            if (!protocol::base64_decode(j.str(), bytes, error)) bytes = std::string(j.str());
            return wrap(ast::BinaryValue{std::move(bytes)});
        }
        case Kind::List:
        case Kind::Set: {
            std::vector<ThriftValue> items;
            if (j.kind == Node::Array) {
                enter(depth);
                items.reserve(j.count);
                for (std::uint32_t at = JsonTape::first(i); at < j.end; at = t.next(at))
                    items.push_back(payload_value(type.element(), t, at, structs, depth));
            }
            if (type.kind == Kind::List) return wrap(ast::ListValue{std::move(items)});
            return wrap(ast::SetValue{std::move(items)});
        }
        case Kind::Map: {
            ast::MapValue map;
            if (j.kind == Node::Object) {
                enter(depth);
                for_each_member(t, i, [&](std::string_view key, std::uint32_t value) {
                    ThriftValue k = payload_key(type.key(), key);
                    map.entries.emplace_back(std::move(k), payload_value(type.value(), t, value, structs, depth));
                });
            }
            return wrap(std::move(map));
        }
        case Kind::Struct: {
            const schema::StructRecord* entry = schema::record_of(type, structs);
            if (!entry || j.kind != Node::Object) return wrap(ast::StructValue{type.name, nullptr});
            enter(depth);
            return wrap(ast::StructValue{type.name, payload_fields(*entry, t, i, structs, depth)});
        }
    }
    raise(PyExc_TypeError, "unknown type kind");
}

// ---------------------------------------------------------------- protocol form

// The value at node `i` as the declared type; null when a container in it
// names another element, key or value type than declared (the enclosing
// field then reads as absent). Nested structs judge their own fields.
Ref json_to_py(const JsonTape& t, std::uint32_t i, const ThriftType& type,
               const std::shared_ptr<const StructMap>& structs, int depth);

Ref json_key_to_py(const ThriftType& type, std::string_view text) {
    switch (type.kind) {
        case Kind::Bool: {
            bool truth = text == "1" || (text.size() == 4 && (text[0] | 0x20) == 't' && (text[1] | 0x20) == 'r' &&
                                         (text[2] | 0x20) == 'u' && (text[3] | 0x20) == 'e');
            return boolean(truth);
        }
        case Kind::Byte: return integer(key_integer<std::int8_t>(text, type.kind, Form::Protocol));
        case Kind::I16: return integer(key_integer<std::int16_t>(text, type.kind, Form::Protocol));
        case Kind::I32: return integer(key_integer<std::int32_t>(text, type.kind, Form::Protocol));
        case Kind::I64: return integer(key_integer<std::int64_t>(text, type.kind, Form::Protocol));
        case Kind::Double: {
            double v = 0.0;
            if (!parse_double(text, v)) v = 0.0;
            return own(PyFloat_FromDouble(v));
        }
        default: return str(text);
    }
}

// Whether the type name at node `i` names the wire type of `kind` ("str"
// serving both string and binary).
bool names_type(const JsonTape& t, std::uint32_t i, Kind kind) {
    protocol::TType code;
    return t[i].kind == Node::String && protocol::json_type_from_name(t[i].str(), code) &&
           code == protocol::type_code(kind);
}

// A protocol-form struct object ("id": [type name, value, ...]) as an
// instance whose Python values hold the declared fields. A field written as
// another type than the one declared reads as absent, like an unknown one.
Ref instance_from_members(const schema::StructRecord& entry, const std::string& name, const JsonTape& t,
                          std::uint32_t object, const std::shared_ptr<const StructMap>& structs, int depth) {
    Ref obj = new_instance(RecordRef(structs, &entry), structs.get());
    InstanceObject& inst = value_of<InstanceObject>(obj.get());
    inst.set_name(name);
    for_each_member(t, object, [&](std::string_view key, std::uint32_t value) {
        const JsonNode& v = t[value];
        if (v.kind != Node::Array || v.count < 2) return;
        int index = entry.index_of(protocol::parse_field_id(key));
        if (index < 0) return;
        const ThriftType& type = entry.fields[std::size_t(index)].field_type;
        if (!names_type(t, JsonTape::first(value), type.kind)) return;
        Ref converted = json_to_py(t, item(t, value, 1), type, structs, depth);
        if (converted) inst.set_value(inst.layout().slot_of_field[std::size_t(index)], converted.release());
    });
    return obj;
}

Ref json_to_py(const JsonTape& t, std::uint32_t i, const ThriftType& type,
               const std::shared_ptr<const StructMap>& structs, int depth) {
    const JsonNode& j = t[i];
    switch (type.kind) {
        case Kind::Bool: return boolean(protocol_bool(j));
        case Kind::Byte: return integer(protocol_integer<std::int8_t>(j, type.kind));
        case Kind::I16: return integer(protocol_integer<std::int16_t>(j, type.kind));
        case Kind::I32: return integer(protocol_integer<std::int32_t>(j, type.kind));
        case Kind::I64:
            if (j.kind == Node::String) return integer(key_integer<std::int64_t>(j.str(), type.kind, Form::Protocol));
            return integer(protocol_integer<std::int64_t>(j, type.kind));
        case Kind::Double: {
            double v = 0.0;
            if (is_number(j)) {
                v = number_value(j);
            } else if (j.kind == Node::String) {
                if (!parse_double(j.str(), v)) v = 0.0;
            }
            return own(PyFloat_FromDouble(v));
        }
        case Kind::String: return str(j.kind == Node::String ? j.str() : std::string_view());
        case Kind::Binary: {
            std::string bytes, error;
            if (j.kind == Node::String && !protocol::base64_decode(j.str(), bytes, error))
                raise(PyExc_ValueError, "Base64 error: " + error);
            return own(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())));
        }
        case Kind::List:
        case Kind::Set: {
            if (j.kind != Node::Array) raise(PyExc_TypeError, "Expected JSON array");
            enter(depth);
            std::uint32_t n = j.count < 3 ? 0 : j.count - 2;
            if (n && !names_type(t, JsonTape::first(i), type.element().kind)) return {};
            Ref list = new_list(Py_ssize_t(n));
            std::uint32_t at = n ? item(t, i, 2) : 0;
            for (std::uint32_t k = 0; k < n; ++k, at = t.next(at)) {
                Ref element = json_to_py(t, at, type.element(), structs, depth);
                if (!element) return {};
                list_set(list, Py_ssize_t(k), std::move(element));
            }
            return list;
        }
        case Kind::Map: {
            if (j.kind != Node::Array) raise(PyExc_TypeError, "Expected JSON array for map");
            if (j.count < 4) raise(PyExc_TypeError, "Map array too short");
            std::uint32_t object = item(t, i, 3);
            if (t[object].kind != Node::Object) raise(PyExc_TypeError, "Expected JSON object in map");
            std::uint32_t key_name = JsonTape::first(i);
            if (t[object].count &&
                (!names_type(t, key_name, type.key().kind) || !names_type(t, t.next(key_name), type.value().kind)))
                return {};
            enter(depth);
            Ref dict = new_dict();
            bool mismatch = false;
            for_each_member(t, object, [&](std::string_view key, std::uint32_t value) {
                if (mismatch) return;
                Ref k = json_key_to_py(type.key(), key);
                Ref v = json_to_py(t, value, type.value(), structs, depth);
                if (!v) {
                    mismatch = true;
                    return;
                }
                dict_set(dict, k, v);
            });
            if (mismatch) return {};
            return dict;
        }
        case Kind::Struct: {
            const schema::StructRecord* entry = schema::record_of(type, structs.get());
            if (!entry) raise(PyExc_ValueError, "Unknown struct: " + type.name);
            if (j.kind != Node::Object) raise(PyExc_TypeError, "Expected JSON object for struct");
            enter(depth);
            return instance_from_members(*entry, type.name, t, i, structs, depth);
        }
    }
    raise(PyExc_TypeError, "unknown type kind");
}

// A 4-byte big-endian length that matches the rest of the data, as the
// framed transport writes it.
std::string_view without_length_prefix(std::string_view data) {
    if (data.size() < 4) return data;
    auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(data[i])); };
    std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (length == data.size() - 4) data.remove_prefix(4);
    return data;
}

}  // namespace

Ref deserialize_json_struct(const RecordRef& record, std::string_view data) {
    // The record's control block keeps the map alive, and the record itself.
    std::shared_ptr<const StructMap> structs(record, record->struct_map.get());
    std::string_view unprefixed = without_length_prefix(data);
    // Named-field form first: {"payload": {"field": value, ...}}.
    JsonTape tape;
    bool parsed = false;
    try {
        tape = protocol::parse_json_tape(unprefixed);
        parsed = true;
    } catch (const protocol::ProtocolError&) {
    }
    if (parsed && tape[0].kind == Node::Object) {
        std::uint32_t payload = find_member(tape, 0, "payload");
        if (payload && tape[payload].kind == Node::Object) {
            auto fields = payload_fields(*record, tape, payload, structs.get(), 0);
            return new_instance_with_values(record, structs.get(), std::move(fields));
        }
    }
    // Otherwise the protocol form, read from all of the data.
    if (!parsed || unprefixed.size() != data.size()) {
        try {
            tape = protocol::parse_json_tape(data);
        } catch (const protocol::ProtocolError& e) {
            raise(PyExc_ValueError, "JSON parse error: " + e.to_io().text);
        }
    }
    if (tape[0].kind != Node::Object) raise(PyExc_TypeError, "Expected JSON object for struct");
    return instance_from_members(*record, record->name, tape, 0, structs, 0);
}

}  // namespace vantrel::py
