// Schema-driven writing of struct and field values to any protocol writer:
// Python objects by their declared types, or value trees by their own kinds.
#pragma once

#include <memory>
#include <string>

#include "parser/ast.hpp"
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/types.hpp"
#include "python/values/instance.hpp"
#include "python/schema/schema.hpp"
#include "python/values/value.hpp"

namespace vantrel::py {

using protocol::ProtocolError;
using protocol::TType;
using protocol::type_code;

template <class W>
void write_thrift_value(W& w, const ast::ThriftValue& value, const schema::StructMap* structs, int depth = 0);

namespace detail {

// Lists and sets differ only in which begin and end operations frame them.
template <class W>
void write_sequence_begin(W& w, bool is_list, TType element, std::size_t count) {
    // The two helpers are called in pairs with the same is_list, so a sequence opened as a set is
    // always closed as a set.
    if (is_list)
        w.write_list_begin(element, count);
    else
        w.write_set_begin(element, count);
}
template <class W>
void write_sequence_end(W& w, bool is_list) {
    if (is_list)
        w.write_list_end();
    else
        w.write_set_end();
}

// Recursive walk of a value tree, following each value's own kind. Scalars map one to one onto
// writer calls. Lists, sets, maps and structs call enter(depth) before writing their header.
// Because depth is a by-value parameter, whatever enter does to it stays within this call and its
// children.
template <class W>
void write_tree(W& w, const ast::ThriftValue& value, const schema::StructMap* structs, int depth) {
    using ast::Kind;
    switch (value.kind()) {
        case Kind::Bool: w.write_bool(std::get<bool>(value.v)); return;
        case Kind::Byte: w.write_byte(std::get<std::int8_t>(value.v)); return;
        case Kind::I16: w.write_i16(std::get<std::int16_t>(value.v)); return;
        case Kind::I32: w.write_i32(std::get<std::int32_t>(value.v)); return;
        case Kind::I64: w.write_i64(std::get<std::int64_t>(value.v)); return;
        case Kind::Double: w.write_double(std::get<double>(value.v)); return;
        case Kind::String: w.write_string(std::get<std::string>(value.v)); return;
        case Kind::Binary: w.write_binary(std::get<ast::BinaryValue>(value.v).bytes); return;
        case Kind::List:
        case Kind::Set: {
            enter(depth);
            bool is_list = value.kind() == Kind::List;
            const auto& items = is_list ? std::get<ast::ListValue>(value.v).items : std::get<ast::SetValue>(value.v).items;
            // An empty list or set has no item to take a type from, so its header announces String
            // with a count of 0 and no element follows. Otherwise the first item's kind decides:
            // for example, [1, 2] of I32 items gives an I32 header.
            TType element = items.empty() ? TType::String : type_code(items.front().kind());
            write_sequence_begin(w, is_list, element, items.size());
            for (const auto& item : items) write_tree(w, item, structs, depth);
            write_sequence_end(w, is_list);
            return;
        }
        case Kind::Map: {
            enter(depth);
            const auto& entries = std::get<ast::MapValue>(value.v).entries;
            // As with sequences, an empty map announces String keys and String values. A non-empty
            // one takes both codes from its first entry.
            TType key = entries.empty() ? TType::String : type_code(entries.front().first.kind());
            TType val = entries.empty() ? TType::String : type_code(entries.front().second.kind());
            w.write_map_begin(key, val, entries.size());
            for (const auto& [k, v] : entries) {
                write_tree(w, k, structs, depth);
                write_tree(w, v, structs, depth);
            }
            w.write_map_end();
            return;
        }
        case Kind::Struct: {
            enter(depth);
            const auto& s = std::get<ast::StructValue>(value.v);
            const ast::FieldMap& fields = s.field_map();
            w.write_struct_begin();
            // A named struct whose name the schema resolves is written by its declaration. An
            // unnamed struct, or one whose name find_struct does not resolve, falls back to the
            // field map's own order.
            auto entry = s.name ? schema::find_struct(structs, *s.name) : nullptr;
            if (entry) {
                // Declared fields only, in declaration order, with the id of the
                // first declaration of each name and the value's own kind.
                const schema::FieldLayout& layout = *entry->layout;
                for (std::size_t i = 0; i < entry->fields.size(); ++i) {
                    // slot_of_field maps a declaration index to the layout's slot. The lookup
                    // passes both the slot's name and the slot index.
                    std::size_t slot = layout.slot_of_field[i];
                    const ast::ThriftValue* v = fields.find(layout.slot_names[slot], slot);
                    // A declared field that the value does not hold is left out; no default is
                    // written for it.
                    if (!v) continue;
                    w.write_field_begin(type_code(v->kind()), layout.slot_first_id[slot]);
                    write_tree(w, *v, structs, depth);
                    w.write_field_end();
                }
            } else {
                // Without a declaration there are no ids to use, so every field goes out with id 0
                // and the wire type of its own kind.
                for (const auto& [name, v] : fields) {
                    w.write_field_begin(type_code(v.kind()), 0);
                    write_tree(w, v, structs, depth);
                    w.write_field_end();
                }
            }
            w.write_field_stop();
            w.write_struct_end();
            return;
        }
    }
}

// Whether `w` writes the encoding of `protocol`, byte for byte.
template <class W>
bool writes_encoding(const W&, ProtocolType protocol) {
    // This is resolved at compile time. Only BinaryWriter and CompactWriter can answer true, each
    // for its own protocol; any other writer type answers false.
    if constexpr (std::is_same_v<W, protocol::BinaryWriter>)
        return protocol == ProtocolType::Binary;
    else if constexpr (std::is_same_v<W, protocol::CompactWriter>)
        return protocol == ProtocolType::Compact;
    else
        return false;
}

template <class W>
void write_raw(W& w, std::string_view bytes) {
    // The requires-expression drops the call for a writer type that has no write_raw member, so
    // this template instantiates for every writer.
    if constexpr (requires { w.write_raw(bytes); }) w.write_raw(bytes);
}

// Whether a value tree has exactly the declared type, elements, keys, values
// and struct records included.
bool has_type(const ast::ThriftValue& value, const ast::ThriftType& type, const schema::StructMap* structs);

// These helpers never return. Their callers rely on that: after a null record,
// unknown_struct_in_schema stops the write before the entry is dereferenced.
[[noreturn]] void raise_write_error(const ProtocolError& error);
[[noreturn]] void raise_protocol_error(const ProtocolError& error);
[[noreturn]] void container_changed(const char* what);
[[noreturn]] void unknown_struct_in_schema(const std::string& name);
[[noreturn]] void required_is_none(const std::string& name);

}  // namespace detail

// A value tree, written by its own kinds. Writer failures: OSError "Write error: {}".
template <class W>
void write_thrift_value(W& w, const ast::ThriftValue& value, const schema::StructMap* structs, int depth) {
    // Only ProtocolError is translated; any other exception passes through unchanged.
    try {
        detail::write_tree(w, value, structs, depth);
    } catch (const ProtocolError& e) {
        detail::raise_write_error(e);
    }
}

// This forward declaration is needed because write_value_with_structs and serialize_struct_any
// call each other for nested structs.
template <class W>
void serialize_struct_any(W& w, const schema::StructRecord& record, PyObject* value, const schema::StructMap* structs,
                          int depth);

// One Python value of a declared type, nested structs included.
template <class W>
void write_value_with_structs(W& w, const ast::ThriftType& type, PyObject* obj, const schema::StructMap* structs,
                              int depth = 0) {
    using ast::Kind;
    switch (type.kind) {
        case Kind::Bool: w.write_bool(extract_bool(obj)); return;
        case Kind::Byte: w.write_byte(extract_int<std::int8_t>(obj)); return;
        case Kind::I16: w.write_i16(extract_int<std::int16_t>(obj)); return;
        case Kind::I32: w.write_i32(extract_int<std::int32_t>(obj)); return;
        case Kind::I64: w.write_i64(extract_int<std::int64_t>(obj)); return;
        case Kind::Double: w.write_double(extract_double(obj)); return;
        case Kind::String: w.write_string(extract_str(obj)); return;
        case Kind::Binary: {
            // storage lives in this scope so that whatever extract_bytes places in it stays alive
            // through write_binary.
            std::string storage;
            w.write_binary(extract_bytes(obj, storage));
            return;
        }
        case Kind::List:
        case Kind::Set: {
            // Lists and sets alike must arrive as a Python list; anything else goes to
            // not_instance.
            if (!PyList_Check(obj)) not_instance(obj, "list");
            enter(depth);
            // n is read once and announced as the count, so the list must still hold n items after
            // every element is written.
            Py_ssize_t n = PyList_GET_SIZE(obj);
            TType element = type_code(type.element().kind);
            bool is_list = type.kind == Kind::List;
            detail::write_sequence_begin(w, is_list, element, std::size_t(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::borrow(PyList_GET_ITEM(obj, i));
                write_value_with_structs(w, type.element(), item.get(), structs, depth);
                // Code run by a conversion may have changed the list under us.
                if (PyList_GET_SIZE(obj) != n) detail::container_changed("list");
            }
            detail::write_sequence_end(w, is_list);
            return;
        }
        case Kind::Map: {
            if (!PyDict_Check(obj)) not_instance(obj, "dict");
            enter(depth);
            // The header announces n entries, and written counts what PyDict_Next yields. For
            // example, if a 2-entry dict gains a key while its first value converts, the size
            // becomes 3, which differs from 2, and the write stops rather than sending 2 announced
            // entries followed by 3.
            Py_ssize_t n = PyDict_GET_SIZE(obj);
            w.write_map_begin(type_code(type.key().kind), type_code(type.value().kind), std::size_t(n));
            PyObject *k, *v;
            Py_ssize_t pos = 0, written = 0;
            while (PyDict_Next(obj, &pos, &k, &v)) {
                Ref key = Ref::borrow(k), val = Ref::borrow(v);
                write_value_with_structs(w, type.key(), key.get(), structs, depth);
                write_value_with_structs(w, type.value(), val.get(), structs, depth);
                ++written;
                if (PyDict_GET_SIZE(obj) != n || written > n) detail::container_changed("dict");
            }
            // Once iteration ends, the number of entries written must equal the count the header
            // announced.
            if (written != n) detail::container_changed("dict");
            w.write_map_end();
            return;
        }
        case Kind::Struct: {
            // A null record means the schema names a struct type it does not hold.
            const schema::StructRecord* entry = schema::record_of(type, structs);
            if (!entry) detail::unknown_struct_in_schema(type.name);
            w.write_struct_begin();
            serialize_struct_any(w, *entry, obj, structs, depth);
            w.write_field_stop();
            w.write_struct_end();
            return;
        }
    }
}

// The fields of one struct from an instance or a dict, without the struct's
// begin, STOP and end.
template <class W>
void serialize_struct_any(W& w, const schema::StructRecord& record, PyObject* value, const schema::StructMap* structs,
                          int depth) {
    enter(depth);
    const auto& fields = record.fields;
    const schema::FieldLayout& declared = *record.layout;
    // Two input forms are accepted: an InstanceObject, read through its slots, or a plain dict,
    // handled after this branch.
    if (is_instance<InstanceObject>(value)) {
        // The guard lives to the end of this branch, so it covers every slot read in the loop
        // below.
        auto guard = use<InstanceObject>(value, Use::Shared);
        const InstanceObject& inst = value_of<InstanceObject>(value);
        // When the instance was built on this record's own layout, the declared slot index is used
        // directly. Otherwise each field is looked up by name in the instance's layout, where a
        // negative slot means it has no such field.
        bool same_layout = inst.record->layout.get() == &declared;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const ast::ThriftField& field = fields[i];
            int slot = same_layout ? int(declared.slot_of_field[i]) : inst.layout().slot_of(field.name);
            if (slot >= 0) {
                // A Python value held in the slot takes priority. None counts as absent and writes
                // nothing; required fields are not checked on this path.
                if (PyObject* v = inst.value(std::size_t(slot))) {
                    if (v == Py_None) continue;
                    Ref keep = Ref::borrow(v);
                    w.write_field_begin(type_code(field.field_type.kind), field.id);
                    write_value_with_structs(w, field.field_type, v, structs, depth);
                    w.write_field_end();
                    continue;
                }
            }
            // In the message as this very field: it has the type, and it is
            // untouched since it was read.
            bool decoded_as_field = same_layout && inst.slots[std::size_t(slot)].encodes(i);
            if (decoded_as_field) {
                // From the message, not through a tree.
                const FieldSlot& s = inst.slots[std::size_t(slot)];
                // A bool decoded from the message is held in the slot itself and written directly.
                if (s.is_bool()) {
                    w.write_field_begin(TType::Bool, field.id);
                    w.write_bool(s.bool_value());
                    w.write_field_end();
                    continue;
                }
                // The field's bytes are copied straight from the source message at the slot's
                // offset and length. This happens only when the slot marks them exact and this
                // writer produces the source's protocol. For example, a Compact-decoded instance
                // written by a BinaryWriter falls through to the tree path.
                if (s.exact() && detail::writes_encoding(w, inst.source_protocol())) {
                    w.write_field_begin(type_code(field.field_type.kind), field.id);
                    const char* message = PyBytes_AS_STRING(inst.source());
                    detail::write_raw(w, std::string_view(message + s.offset(), s.length()));
                    w.write_field_end();
                    continue;
                }
            }
            // scratch is handed to stored_value and stays in scope until the returned tree has
            // been written. If no tree comes back, the field is omitted.
            ast::ThriftValue scratch;
            if (const ast::ThriftValue* tree = inst.stored_value(slot, field.name, scratch)) {
                w.write_field_begin(type_code(field.field_type.kind), field.id);
                // A field decoded as this very declaration is trusted. Any other tree is checked
                // whole by has_type before being written as it stands.
                if (decoded_as_field || detail::has_type(*tree, field.field_type, structs)) {
                    write_thrift_value(w, *tree, structs, depth);
                } else {
                    // Stored for another declaration (an instance written as another
                    // struct): converted, so the header never announces a different body.
                    Ref obj = thrift_value_to_py(*tree, inst.record, inst.structs);
                    write_value_with_structs(w, field.field_type, obj.get(), structs, depth);
                }
                w.write_field_end();
            }
        }
        return;
    }
    if (!PyDict_Check(value)) not_instance(value, "dict");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ast::ThriftField& field = fields[i];
        // The keys are the layout's prepared Python name objects, one per declaration, reached
        // through that declaration's slot.
        PyObject* name = declared.py_names[declared.slot_of_field[i]].get();
        // PyDict_GetItemWithError returns a borrowed reference. It returns null both for a missing
        // key and for an error raised while hashing or comparing; PyErr_Occurred below tells the
        // two apart.
        PyObject* found = PyDict_GetItemWithError(value, name);
        if (found) {
            if (found == Py_None) {
                // An explicit None on a required field is an error. On any other field it simply
                // omits that field.
                if (field.required) detail::required_is_none(field.name);
                continue;
            }
            // found is only borrowed from the dict, so it is held in keep while code run by its
            // conversion could change the dict.
            Ref keep = Ref::borrow(found);
            w.write_field_begin(type_code(field.field_type.kind), field.id);
            write_value_with_structs(w, field.field_type, found, structs, depth);
            w.write_field_end();
        } else {
            if (PyErr_Occurred()) throw Error{};
            // A missing key writes the declared default tree if there is one; otherwise the field
            // is left out.
            if (!field.default_value) continue;
            w.write_field_begin(type_code(field.field_type.kind), field.id);
            write_thrift_value(w, *field.default_value, structs, depth);
            w.write_field_end();
        }
    }
}

}  // namespace vantrel::py
