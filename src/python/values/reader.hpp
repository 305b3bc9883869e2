// Schema-driven reading from any protocol reader: into native value trees
// (no Python objects while reading), or straight into Python objects.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/text.hpp"
#include "protocol/types.hpp"
#include "python/values/instance.hpp"
#include "python/schema/schema.hpp"
#include "python/values/value.hpp"

namespace vantrel::py {

using protocol::ProtocolError;
using protocol::TType;

namespace detail {

inline void enter_native(int& depth) {
    if (++depth > protocol::max_depth) throw ProtocolError::invalid_data(std::string(protocol::depth_error));
}

// A count from a collection header; negative counts are refused.
inline std::size_t checked_count(std::int32_t count) {
    if (count < 0) throw ProtocolError::invalid_data("negative collection size: " + std::to_string(count));
    return std::size_t(count);
}

// Never reserve more than the input can still hold.
template <class R>
std::size_t reservation(const R& r, std::size_t count) {
    return std::min(count, r.remaining());
}

// A field the declaration does not have; its failures read as invalid data.
template <class R>
void skip_unknown_field(R& r, TType type, int depth) {
    try {
        r.skip(type, depth);
    } catch (const ProtocolError& e) {
        throw ProtocolError::invalid_data(e.to_io().text);
    }
}

// Lists and sets differ only in which begin and end operations frame them.
template <class R>
protocol::ListHeader read_sequence_begin(R& r, bool is_list) {
    return is_list ? r.read_list_begin() : r.read_set_begin();
}
template <class R>
void read_sequence_end(R& r, bool is_list) {
    if (is_list)
        r.read_list_end();
    else
        r.read_set_end();
}

inline ast::ThriftValue wrap(auto v) { return ast::ThriftValue{ast::ThriftValue::Storage(std::move(v))}; }

// Whether a value encoded with a wire type reads as the declared type. Binary
// and string share a code, and both compact bool codes read as BOOL.
inline bool encoded_as(TType wire, const ast::ThriftType& type) { return wire == protocol::type_code(type.kind); }

inline bool holds_nothing(TType t) { return t == TType::Stop || t == TType::Void; }

// Notes bytes that the writers would encode otherwise (readers that track it).
template <class R>
void mark_inexact(R& r) {
    if constexpr (requires { r.inexact(); }) r.inexact();
}

// Consumes the `n` values left of a container whose content disagrees with
// the declaration; each one takes input or fails, so `n` bounds nothing.
template <class R>
void skip_values(R& r, TType type, std::size_t n, int depth) {
    if (holds_nothing(type)) return;
    for (std::size_t i = 0; i < n; ++i) r.skip(type, depth);
}
template <class R>
void skip_pairs(R& r, TType key, TType value, std::size_t n, int depth) {
    if (holds_nothing(key) && holds_nothing(value)) return;
    for (std::size_t i = 0; i < n; ++i) {
        r.skip(key, depth);
        r.skip(value, depth);
    }
}

// What every builder carries: whether the value being read disagreed with
// its declaration.
struct Verdict {
    bool disagrees = false;
};

// Reads one value of a declared type into what the builder `b` makes (a value
// tree, a Python object, or nothing when only checking). When the encoding
// disagrees with the declaration somewhere inside the value (an element, key
// or value type of a non-empty container, at any depth short of a nested
// struct, whose fields answer for themselves), sets `b.disagrees` and returns
// an empty value; the value has then been consumed by its wire types.
template <class R, class B>
typename B::Value read_value(R& r, const ast::ThriftType& type, B& b, int depth) {
    using ast::Kind;
    switch (type.kind) {
        case Kind::Bool: return b.scalar(r.read_bool());
        case Kind::Byte: return b.scalar(r.read_byte());
        case Kind::I16: return b.scalar(r.read_i16());
        case Kind::I32: return b.scalar(r.read_i32());
        case Kind::I64: return b.scalar(r.read_i64());
        case Kind::Double: return b.scalar(r.read_double());
        case Kind::String: return b.string(r.read_string());
        case Kind::Binary: return b.binary(r.read_binary());
        case Kind::List:
        case Kind::Set: {
            enter_native(depth);
            bool is_list = type.kind == Kind::List;
            protocol::ListHeader header = read_sequence_begin(r, is_list);
            std::size_t count = checked_count(header.count);
            // An empty one is written with string elements.
            if (count == 0 && header.element != TType::String) mark_inexact(r);
            std::size_t done = 0;
            if (count == 0 || encoded_as(header.element, type.element())) {
                auto items = b.sequence(reservation(r, count));
                for (; done < count; ++done) {
                    auto item = read_value(r, type.element(), b, depth);
                    if (b.disagrees) break;
                    b.append(items, done, std::move(item));
                }
                if (done == count) {
                    read_sequence_end(r, is_list);
                    return b.finish(std::move(items), type.kind);
                }
                ++done;  // the item that disagreed was consumed
            }
            skip_values(r, header.element, count - done, depth);
            read_sequence_end(r, is_list);
            b.disagrees = true;
            return {};
        }
        case Kind::Map: {
            enter_native(depth);
            protocol::MapHeader header = r.read_map_begin();
            std::size_t count = checked_count(header.count);
            if (count == 0 && (header.key != TType::String || header.value != TType::String)) mark_inexact(r);
            std::size_t done = 0;
            if (count == 0 || (encoded_as(header.key, type.key()) && encoded_as(header.value, type.value()))) {
                auto map = b.map(reservation(r, count));
                for (; done < count; ++done) {
                    auto key = read_value(r, type.key(), b, depth);
                    if (b.disagrees) {
                        r.skip(header.value, depth);
                        break;
                    }
                    auto value = read_value(r, type.value(), b, depth);
                    if (b.disagrees) break;
                    b.insert(map, std::move(key), std::move(value));
                }
                if (done == count) {
                    r.read_map_end();
                    return b.finish(std::move(map));
                }
                ++done;  // the pair that disagreed was consumed
            }
            skip_pairs(r, header.key, header.value, count - done, depth);
            r.read_map_end();
            b.disagrees = true;
            return {};
        }
        case Kind::Struct: return b.structure(r, type, depth);
    }
    throw ProtocolError::invalid_data("unknown type kind");
}

// Unreachable once a checking pass has passed the same bytes.
[[noreturn, gnu::cold]] inline void encoding_changed() {
    throw ProtocolError::invalid_data("the value no longer matches its declared type");
}

}  // namespace detail

template <class R>
ast::FieldMap deserialize_decoded_struct(R& r, const schema::StructRecord& record, const schema::StructMap* structs,
                                         int depth);

template <class R>
void scan_struct_fields(R& r, const schema::StructRecord& record, const schema::StructMap* structs, int depth,
                        FieldSlot* slots, std::size_t origin);

namespace detail {

// Builds value trees; needs no Python.
template <class R>
struct TreeBuilder : Verdict {
    using Value = ast::ThriftValue;
    struct Map {
        ast::MapValue value;
    };
    const schema::StructMap* structs;

    template <class T>
    Value scalar(T v) { return wrap(v); }
    Value string(std::string_view s) { return wrap(std::string(s)); }
    Value binary(std::string_view s) { return wrap(ast::BinaryValue{std::string(s)}); }
    std::vector<Value> sequence(std::size_t room) {
        std::vector<Value> items;
        items.reserve(room);
        return items;
    }
    void append(std::vector<Value>& items, std::size_t, Value&& v) { items.push_back(std::move(v)); }
    Value finish(std::vector<Value>&& items, ast::Kind kind) {
        if (kind == ast::Kind::List) return wrap(ast::ListValue{std::move(items)});
        return wrap(ast::SetValue{std::move(items)});
    }
    Map map(std::size_t room) {
        Map m;
        m.value.entries.reserve(room);
        return m;
    }
    void insert(Map& m, Value&& k, Value&& v) { m.value.entries.emplace_back(std::move(k), std::move(v)); }
    Value finish(Map&& m) { return wrap(std::move(m.value)); }
    Value structure(R& r, const ast::ThriftType& type, int depth) {
        const schema::StructRecord* entry = schema::record_of(type, structs);
        if (!entry) throw ProtocolError::invalid_data("Unknown struct type: " + type.name);
        enter_native(depth);
        r.read_struct_begin();
        auto fields = std::make_shared<ast::FieldMap>(deserialize_decoded_struct(r, *entry, structs, depth));
        r.read_struct_end();
        return wrap(ast::StructValue{type.name, std::move(fields)});
    }
};

// Builds nothing: checks the value exactly as the other builders read it.
template <class R>
struct CheckBuilder : Verdict {
    struct Value {};
    const schema::StructMap* structs;

    template <class T>
    Value scalar(T) { return {}; }
    Value string(std::string_view) { return {}; }
    Value binary(std::string_view) { return {}; }
    Value sequence(std::size_t) { return {}; }
    void append(Value&, std::size_t, Value) {}
    Value finish(Value, ast::Kind) { return {}; }
    Value map(std::size_t) { return {}; }
    void insert(Value&, Value, Value) {}
    Value finish(Value) { return {}; }
    Value structure(R& r, const ast::ThriftType& type, int depth) {
        const schema::StructRecord* entry = schema::record_of(type, structs);
        if (!entry) throw ProtocolError::invalid_data("Unknown struct type: " + type.name);
        enter_native(depth);
        r.read_struct_begin();
        scan_struct_fields(r, *entry, structs, depth, nullptr, 0);
        r.read_struct_end();
        return {};
    }
};

// A str of text the reader has checked to be UTF-8: ASCII is copied, not decoded.
inline Ref checked_text(std::string_view s) {
    if (protocol::ascii_prefix(s.data(), s.size()) != s.size()) return str(s);
    Ref text = own(PyUnicode_New(Py_ssize_t(s.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(text.get()), s.data(), s.size());
    return text;
}

// Builds Python objects; `make_struct(r, type, depth)` reads a struct.
template <class R, class MakeStruct>
struct PythonBuilder : Verdict {
    using Value = Ref;
    struct List {
        Ref list;
        std::size_t room;
    };
    MakeStruct& make_struct;

    template <class T>
    Value scalar(T v) {
        if constexpr (std::is_same_v<T, bool>)
            return boolean(v);
        else if constexpr (std::is_same_v<T, double>)
            return own(PyFloat_FromDouble(v));
        else
            return integer(v);
    }
    Value string(std::string_view s) { return checked_text(s); }
    Value binary(std::string_view s) { return own(PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }
    List sequence(std::size_t room) { return {new_list(Py_ssize_t(room)), room}; }
    void append(List& l, std::size_t i, Value&& v) {
        if (i < l.room)
            list_set(l.list, Py_ssize_t(i), std::move(v));
        else
            check(PyList_Append(l.list.get(), v.get()));
    }
    Value finish(List&& l, ast::Kind) { return std::move(l.list); }
    Ref map(std::size_t) { return new_dict(); }
    void insert(Ref& dict, Value&& k, Value&& v) { dict_set(dict, k, v); }
    Value finish(Ref&& dict) { return std::move(dict); }
    Value structure(R& r, const ast::ThriftType& type, int depth) { return make_struct(r, type, depth); }
};

}  // namespace detail

// One value of a declared type into a value tree. When its encoding
// disagrees with the declaration, sets `disagrees` and returns an empty value
// (the value consumed).
template <class R>
ast::ThriftValue read_decoded_value(R& r, const ast::ThriftType& type, const schema::StructMap* structs, int depth,
                                    bool& disagrees) {
    detail::TreeBuilder<R> b{{}, structs};
    ast::ThriftValue value = detail::read_value(r, type, b, depth);
    disagrees = b.disagrees;
    return value;
}

// Checks one value of a declared type as read_decoded_value reads it.
template <class R>
bool scan_value(R& r, const ast::ThriftType& type, const schema::StructMap* structs, int depth) {
    detail::CheckBuilder<R> b{{}, structs};
    detail::read_value(r, type, b, depth);
    return !b.disagrees;
}

// One struct body (field headers, values, STOP) into field name -> value.
// The caller brackets it with the reader's struct begin and end. A field
// whose encoding disagrees with its declaration is skipped like an unknown one.
template <class R>
ast::FieldMap deserialize_decoded_struct(R& r, const schema::StructRecord& record, const schema::StructMap* structs,
                                         int depth) {
    const schema::FieldLayout& layout = *record.layout;
    ast::FieldMap fields;
    // Where each slot's value sits in `fields`, so a repeated field replaces.
    constexpr std::size_t inline_slots = 64;
    std::array<int, inline_slots> inline_pos;
    std::vector<int> heap_pos;
    int* pos_of_slot = inline_pos.data();
    if (layout.slots() > inline_slots) {
        heap_pos.assign(layout.slots(), -1);
        pos_of_slot = heap_pos.data();
    } else {
        std::fill_n(pos_of_slot, layout.slots(), -1);
    }
    for (;;) {
        protocol::FieldHeader header = r.read_field_begin();
        if (header.type == TType::Stop) break;
        int index = record.index_of(header.id);
        const ast::ThriftField* field = index >= 0 ? &record.fields[std::size_t(index)] : nullptr;
        if (field && detail::encoded_as(header.type, field->field_type)) {
            std::size_t slot = layout.slot_of_field[std::size_t(index)];
            bool disagrees = false;
            ast::ThriftValue value = read_decoded_value(r, field->field_type, structs, depth, disagrees);
            if (disagrees) {
                // read as absent
            } else if (pos_of_slot[slot] >= 0) {
                fields.value_at(std::size_t(pos_of_slot[slot])) = std::move(value);
            } else {
                // Room for what the input holds, not for every declared field.
                if (fields.size() == 0) fields.reserve(std::min(layout.slots(), r.remaining() / 2 + 1));
                pos_of_slot[slot] = int(fields.size());
                fields.append(layout.slot_names[slot], std::move(value));
            }
        } else {
            detail::skip_unknown_field(r, header.type, depth);
        }
        r.read_field_end();
    }
    return fields;
}

// Checks one struct body as deserialize_decoded_struct reads it. With
// `slots`, records where each declared field's value starts and ends
// (`origin` is the reader's start in the message) and whether those bytes are
// exactly the value's encoding; the last readable occurrence of a field wins.
// Without, a struct whose fields are not exactly what the writers give (each
// declared field once, in order, nothing else) marks the reader inexact.
template <class R>
void scan_struct_fields(R& r, const schema::StructRecord& record, const schema::StructMap* structs, int depth,
                        FieldSlot* slots, std::size_t origin) {
    const schema::FieldLayout& layout = *record.layout;
    bool canonical = layout.field_names.size() == layout.slots();  // a repeated name is written twice
    int last_index = -1;
    for (;;) {
        protocol::FieldHeader header = r.read_field_begin();
        if (header.type == TType::Stop) break;
        int index = record.index_of(header.id);
        const ast::ThriftField* field = index >= 0 ? &record.fields[std::size_t(index)] : nullptr;
        if (field && detail::encoded_as(header.type, field->field_type)) {
            if (index <= last_index) canonical = false;
            last_index = index;
            if (!slots) {
                if (!scan_value(r, field->field_type, structs, depth)) canonical = false;
            } else if (field->field_type.kind == ast::Kind::Bool) {
                // Compact carries a bool field in its header: take it now.
                slots[layout.slot_of_field[std::size_t(index)]].hold_bool(FieldSlot::State::scanned_bool,
                                                                          std::size_t(index), r.read_bool());
            } else {
                std::size_t start = r.position();
                r.reset_exact();
                if (scan_value(r, field->field_type, structs, depth)) {
                    slots[layout.slot_of_field[std::size_t(index)]].hold_encoding(
                        r.exact() ? FieldSlot::State::encoded_exact : FieldSlot::State::encoded, std::size_t(index),
                        origin + start, r.position() - start);
                }
            }
        } else {
            canonical = false;
            detail::skip_unknown_field(r, header.type, depth);
        }
        r.read_field_end();
    }
    if (!canonical && !slots) detail::mark_inexact(r);
}

// A new instance of `entry` read from the reader; nested struct names resolve
// through the entry's own struct map. Failures: OSError "Read error: {}".
template <class R>
Ref deserialize_struct_fields_as_instance(R& r, const std::shared_ptr<const void>& owner, const schema::StructRecord& entry,
                                          const schema::StructMap* structs, int depth = 0) {
    std::shared_ptr<const ast::FieldMap> fields;
    try {
        detail::enter_native(depth);
        r.read_struct_begin();
        fields = std::make_shared<ast::FieldMap>(deserialize_decoded_struct(r, entry, structs, depth));
        r.read_struct_end();
    } catch (const ProtocolError& e) {
        raise(PyExc_OSError, "Read error: " + e.to_io().text);
    }
    return new_instance_with_values(RecordRef(owner, &entry), structs, std::move(fields));
}

// One value of a declared type straight into a Python object, or a null
// reference (with the value consumed) when its encoding disagrees with the
// declaration. `make_struct(r, type, depth)` reads a struct value.
template <class R, class MakeStruct>
Ref read_python(R& r, const ast::ThriftType& type, MakeStruct& make_struct, int depth) {
    detail::PythonBuilder<R, MakeStruct> b{{}, make_struct};
    return detail::read_value(r, type, b, depth);  // null when it disagrees
}

// One value of a declared type straight into a Python object; null when its
// encoding disagrees with the declaration. Protocol failures: OSError with the
// protocol error's display text.
template <class R>
Ref read_value_with_structs(R& r, const ast::ThriftType& type, const std::shared_ptr<const schema::StructMap>& structs,
                            int depth = 0) {
    auto make_struct = [&](R& reader, const ast::ThriftType& t, int d) {
        const schema::StructRecord* entry = schema::record_of(t, structs.get());
        if (!entry) raise(PyExc_ValueError, "Unknown struct type: " + t.name);
        return deserialize_struct_fields_as_instance(reader, structs, *entry, structs.get(), d);
    };
    try {
        return read_python(r, type, make_struct, depth);
    } catch (const ProtocolError& e) {
        raise(PyExc_OSError, e.display());
    }
}

}  // namespace vantrel::py
