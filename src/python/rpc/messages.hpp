// RPC messages: a call built from keyword arguments, and a reply decoded into
// the call's result or the exception it raises.
#pragma once

#include <string>
#include <vector>

#include "parser/ast.hpp"
#include "protocol/types.hpp"
#include "python/rpc/envelope.hpp"
#include "python/binding/wire_settings.hpp"
#include "python/binding/host.hpp"
#include "python/values/reader.hpp"
#include "python/schema/schema.hpp"
#include "python/values/writer.hpp"

namespace vantrel::py {

PyTypeObject* application_exception_class();
// A new ThriftApplicationException (message, type code), to raise.
Ref new_application_exception(std::string_view message, std::int32_t type);

// The call message of a method: one field per supplied keyword argument.
protocol::ByteBuffer build_call_frame(const schema::MethodRecord& method, protocol::MessageType type, std::int32_t seqid,
                                      PyObject* kwargs,
                                      const schema::StructMap* structs, ProtocolType protocol);

// The result of a call from its reply message; raises what the reply says.
Ref decode_reply_bytes(std::string_view reply, const ast::ThriftType& return_type,
                       const std::vector<ast::ThriftField>& exceptions,
                       const std::shared_ptr<const schema::StructMap>& structs, ProtocolType protocol);

namespace messages {

template <class W>
void write_call(protocol::ByteBuffer& buffer, const schema::MethodRecord& method, protocol::MessageType type,
                std::int32_t seqid, PyObject* kwargs, const schema::StructMap* structs) {
    const schema::FieldLayout& names = *method.argument_layout;
    try {
        envelope::write_message<W>(buffer, method.name, type, seqid, [&](W& w) {
            for (std::size_t i = 0; i < method.arguments.size(); ++i) {
                const ast::ThriftField& argument = method.arguments[i];
                PyObject* value = nullptr;
                if (kwargs) {
                    value = PyDict_GetItemWithError(kwargs, names.py_names[names.slot_of_field[i]].get());
                    if (!value && PyErr_Occurred()) throw Error{};
                }
                if (!value) continue;
                Ref keep = Ref::borrow(value);
                w.write_field_begin(protocol::type_code(argument.field_type.kind), argument.id);
                write_value_with_structs(w, argument.field_type, value, structs, 0);
                w.write_field_end();
            }
        });
    } catch (const protocol::ProtocolError& e) {
        raise(PyExc_OSError, e.display());
    }
}

// "Service exception '{}' (field {}): {}" for a declared exception field.
[[noreturn]] void raise_declared_exception(const std::string& name, std::int16_t id, PyObject* value);

template <class R>
Ref read_application_exception(R& r) {
    std::string message;
    std::int32_t type = 0;
    try {
        for (;;) {
            protocol::FieldHeader f = r.read_field_begin();
            if (f.type == protocol::TType::Stop) break;
            if (f.id == 1 && f.type == protocol::TType::String)
                message = std::string(r.read_string());
            else if (f.id == 2 && f.type == protocol::TType::I32)
                type = r.read_i32();
            else
                r.skip(f.type);
            r.read_field_end();
        }
    } catch (const protocol::ProtocolError& e) {
        raise(PyExc_OSError, e.to_io().text);
    }
    return new_application_exception(message, type);
}

// Whether a value of the type holds structs.
inline bool holds_structs(const ast::ThriftType& type) {
    if (type.kind == ast::Kind::Struct) return true;
    for (const ast::ThriftType& param : type.params)
        if (holds_structs(param)) return true;
    return false;
}

// A reply's value. Its structs, in Binary and Compact, are instances over a
// copy of the reply, so that they cost what a deserialized struct costs and
// decode a field when it is read; `r` is then moved past the value.
template <class R>
Ref read_reply_value(R& r, std::string_view reply, const ast::ThriftType& type,
                     const std::shared_ptr<const schema::StructMap>& structs) {
    constexpr bool lazy = std::is_same_v<R, protocol::BinaryReader> || std::is_same_v<R, protocol::CompactReader>;
    if constexpr (lazy) {
        if (holds_structs(type)) {
            std::size_t offset = r.position();
            Ref message = own(PyBytes_FromStringAndSize(reply.data(), Py_ssize_t(reply.size())));
            ProtocolType protocol =
                std::is_same_v<R, protocol::BinaryReader> ? ProtocolType::Binary : ProtocolType::Compact;
            Ref value = read_value_over_message(message.get(), offset, protocol, type, structs);
            if (!value) {
                try {
                    r.skip(protocol::type_code(type.kind));
                } catch (const protocol::ProtocolError& e) {
                    raise(PyExc_OSError, e.display());
                }
            }
            return value;
        }
    }
    return read_value_with_structs(r, type, structs);
}

template <class R>
Ref read_reply(std::string_view reply, const ast::ThriftType& return_type,
               const std::vector<ast::ThriftField>& exceptions,
               const std::shared_ptr<const schema::StructMap>& structs) {
    R r(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
    try {
        protocol::MessageHeader header = envelope::read_message_begin(r);
        if (header.type == std::uint8_t(protocol::MessageType::Exception)) {
            Ref exception = read_application_exception(r);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
            throw Error{};
        }
    } catch (const protocol::ProtocolError& e) {
        raise(PyExc_OSError, e.display());
    }
    // The first field of the result struct decides; a field whose encoding
    // disagrees with its declared type reads as absent, so the next one does.
    for (;;) {
        protocol::FieldHeader f;
        try {
            f = r.read_field_begin();
        } catch (const protocol::ProtocolError& e) {
            raise(PyExc_OSError, e.display());
        }
        if (f.type == protocol::TType::Stop) return none();
        const ast::ThriftField* declared = nullptr;
        for (const ast::ThriftField& e : exceptions) {
            if (e.id == f.id) {
                declared = &e;
                break;
            }
        }
        const ast::ThriftType* type = f.id == 0 ? &return_type : declared ? &declared->field_type : nullptr;
        Ref value;
        if (type && detail::encoded_as(f.type, *type)) {
            try {
                value = read_reply_value(r, reply, *type, structs);
            } catch (const Error&) {
                if (f.id == 0) throw;
                drop_conversion_error();  // a declared exception is raised even when its value is unreadable
            }
        } else {
            try {
                r.skip(f.type);
            } catch (const protocol::ProtocolError& e) {
                raise(PyExc_OSError, e.to_io().text);
            }
        }
        if (f.id == 0) {
            if (value) return value;
            r.read_field_end();
            continue;
        }
        raise_declared_exception(declared ? declared->name : "unknown", f.id, value ? value.get() : Py_None);
    }
}

}  // namespace messages

}  // namespace vantrel::py
