// Deserialized instances that keep their message: fields are found by one
// checking pass and decoded only when read.
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "python/values/instance.hpp"
#include "python/values/reader.hpp"

namespace vantrel::py {

namespace {

template <class R>
struct Lazy {
    // A struct read from the message: a new instance over the same message.
    // `exact`: the struct's bytes are known to be exactly its encoding.
    static Ref instance(R& r, RecordRef record, std::string_view name, const schema::StructMap* structs,
                        PyObject* source, ProtocolType protocol, std::size_t origin, int depth, bool exact) {
        const schema::StructRecord& entry = *record;
        Ref obj = new_instance(std::move(record), structs);
        // Reading gives it nothing but numbers and text, which hold nothing:
        // untracked, the collector skips it until an assignment may give it more.
        if (entry.layout->scalars_only) PyObject_GC_UnTrack(obj.get());
        InstanceObject& inst = value_of<InstanceObject>(obj.get());
        if (name != entry.name) inst.set_name(std::string(name));
        detail::enter_native(depth);
        r.read_struct_begin();
        if (exact)
            locate_fields(r, entry, inst.slots, origin, depth);
        else
            scan_struct_fields(r, entry, structs, depth, inst.slots, origin);
        r.read_struct_end();
        inst.set_source(source, protocol);
        return obj;
    }

    // The fields of a struct whose bytes are exactly its encoding: each is
    // declared and agrees with its declaration, so finding them is skipping.
    // Such a struct is a nested one, read for its fields: its scalars are
    // marked to be decoded together, when the first of them is read.
    static void locate_fields(R& r, const schema::StructRecord& record, FieldSlot* slots, std::size_t origin,
                              int depth) {
        const schema::FieldLayout& layout = *record.layout;
        for (;;) {
            protocol::FieldHeader header = r.read_field_begin();
            if (header.type == protocol::TType::Stop) break;
            int index = record.index_of(header.id);
            if (index < 0) detail::encoding_changed();
            FieldSlot& slot = slots[layout.slot_of_field[std::size_t(index)]];
            if (header.type == protocol::TType::Bool) {
                slot.hold_bool(FieldSlot::State::located_bool, std::size_t(index), r.read_bool());
            } else {
                std::size_t start = r.position();
                r.skip(header.type, depth);
                bool scalar = ast::is_scalar(record.fields[std::size_t(index)].field_type.kind);
                slot.hold_encoding(scalar ? FieldSlot::State::located : FieldSlot::State::encoded_exact,
                                   std::size_t(index), origin + start, r.position() - start);
            }
            r.read_field_end();
        }
    }

    // Every located scalar not read yet, in one go: no builder, no structs.
    static void decode_scalars(InstanceObject& inst) {
        const schema::FieldLayout& layout = inst.layout();
        try {
            for (std::size_t slot = 0, n = layout.slots(); slot < n; ++slot) {
                const FieldSlot& s = inst.slots[slot];
                if (!s.located() || s.value) continue;
                if (s.is_bool()) {
                    inst.set_value(slot, boolean(s.bool_value()).release());
                    continue;
                }
                R r = reader_at(inst, s.offset());
                Ref value;
                switch (layout.declared[s.field()].field_type.kind) {
                    case ast::Kind::Byte: value = integer(r.read_byte()); break;
                    case ast::Kind::I16: value = integer(r.read_i16()); break;
                    case ast::Kind::I32: value = integer(r.read_i32()); break;
                    case ast::Kind::I64: value = integer(r.read_i64()); break;
                    case ast::Kind::Double: value = own(PyFloat_FromDouble(r.read_double())); break;
                    case ast::Kind::String: value = detail::checked_text(r.read_string()); break;
                    case ast::Kind::Binary: {
                        std::string_view b = r.read_binary();
                        value = own(PyBytes_FromStringAndSize(b.data(), Py_ssize_t(b.size())));
                        break;
                    }
                    default: continue;  // bools were taken while locating
                }
                inst.set_value(slot, value.release());
            }
        } catch (const ProtocolError& e) {
            raise(PyExc_OSError, "Read error: " + e.to_io().text);
        }
    }

    static R reader_at(const InstanceObject& inst, std::size_t offset) {
        PyObject* source = inst.source();
        auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(source));
        R r(data + offset, std::size_t(PyBytes_GET_SIZE(source)) - offset);
        r.trust();  // the scan that made the instance checked these bytes
        return r;
    }

    static Ref to_py(const InstanceObject& inst, std::size_t slot) {
        const FieldSlot& s = inst.slots[slot];
        const ast::ThriftField& field = inst.layout().declared[s.field()];
        if (s.is_bool()) return boolean(s.bool_value());
        R r = reader_at(inst, s.offset());
        // Struct values become instances named as the declared type, like
        // decoded struct values do.
        auto make_struct = [&](R& reader, const ast::ThriftType& type, int depth) {
            const schema::StructRecord* entry = schema::record_of(type, inst.structs);
            if (!entry) raise(PyExc_ValueError, "Unknown struct type: " + type.name);
            return instance(reader, RecordRef(inst.record, entry), type.name, inst.structs, inst.source(),
                            inst.source_protocol(), s.offset(), depth, s.exact());  // the reader starts at offset()
        };
        try {
            // The checking pass found these bytes readable as the field's type.
            if (Ref value = read_python(r, field.field_type, make_struct, 0)) return value;
            detail::encoding_changed();
        } catch (const ProtocolError& e) {
            raise(PyExc_OSError, "Read error: " + e.to_io().text);
        }
    }

    static ast::ThriftValue to_tree(const InstanceObject& inst, std::size_t slot) {
        const FieldSlot& s = inst.slots[slot];
        const ast::ThriftField& field = inst.layout().declared[s.field()];
        if (s.is_bool()) return ast::ThriftValue{ast::ThriftValue::Storage(s.bool_value())};
        R r = reader_at(inst, s.offset());
        try {
            bool disagrees = false;
            ast::ThriftValue value = read_decoded_value(r, field.field_type, inst.structs, 0, disagrees);
            if (disagrees) detail::encoding_changed();
            return value;
        } catch (const ProtocolError& e) {
            raise(PyExc_OSError, "Read error: " + e.to_io().text);
        }
    }
};

}  // namespace

Ref raw_field_to_py(const InstanceObject& inst, std::size_t slot) {
    if (inst.source_protocol() == ProtocolType::Compact) return Lazy<protocol::CompactReader>::to_py(inst, slot);
    return Lazy<protocol::BinaryReader>::to_py(inst, slot);
}

ast::ThriftValue raw_field_to_tree(const InstanceObject& inst, std::size_t slot) {
    if (inst.source_protocol() == ProtocolType::Compact) return Lazy<protocol::CompactReader>::to_tree(inst, slot);
    return Lazy<protocol::BinaryReader>::to_tree(inst, slot);
}

void decode_located_scalars(InstanceObject& inst) {
    if (inst.source_protocol() == ProtocolType::Compact)
        Lazy<protocol::CompactReader>::decode_scalars(inst);
    else
        Lazy<protocol::BinaryReader>::decode_scalars(inst);
}

Ref read_value_over_message(PyObject* message, std::size_t offset, ProtocolType protocol, const ast::ThriftType& type,
                            const std::shared_ptr<const schema::StructMap>& structs) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(message));
    std::size_t size = std::size_t(PyBytes_GET_SIZE(message));
    auto run = [&](auto reader) {
        using R = decltype(reader);
        auto make_struct = [&](R& r, const ast::ThriftType& t, int depth) {
            const schema::StructRecord* entry = schema::record_of(t, structs.get());
            if (!entry) raise(PyExc_ValueError, "Unknown struct type: " + t.name);
            try {
                return Lazy<R>::instance(r, RecordRef(structs, entry), t.name, structs.get(), message, protocol,
                                         offset, depth, false);
            } catch (const ProtocolError& e) {
                raise(PyExc_OSError, "Read error: " + e.to_io().text);  // as a struct read on its own says it
            }
        };
        try {
            return read_python(reader, type, make_struct, 0);
        } catch (const ProtocolError& e) {
            raise(PyExc_OSError, e.display());
        }
    };
    if (protocol == ProtocolType::Compact) return run(protocol::CompactReader(data + offset, size - offset));
    return run(protocol::BinaryReader(data + offset, size - offset));
}

Ref deserialize_lazily(const RecordRef& record, PyObject* bytes, ProtocolType protocol) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes));
    std::size_t size = std::size_t(PyBytes_GET_SIZE(bytes));
    auto run = [&](auto reader) {
        try {
            return Lazy<decltype(reader)>::instance(reader, record, record->name, record->struct_map.get(), bytes,
                                                    protocol, 0, 0, false);
        } catch (const ProtocolError& e) {
            raise(PyExc_OSError, "Read error: " + e.to_io().text);
        }
    };
    if (protocol == ProtocolType::Compact) return run(protocol::CompactReader(data, size));
    return run(protocol::BinaryReader(data, size));
}

}  // namespace vantrel::py
