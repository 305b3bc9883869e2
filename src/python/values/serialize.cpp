/*
 * Converts one struct between Python data and protocol bytes, and exposes this to Python as
 * ThriftStruct methods, the ThriftStruct call slot and three protocol classes that hold no data.
 * To serialize, the code picks a writer type for the protocol, writes the struct framing around
 * serialize_struct_any directly into a growing bytes object, then trims that object to the written
 * length. To deserialize, it views the bytes object in place: JSON goes to deserialize_json_struct
 * and every other protocol goes to deserialize_lazily. The Python-facing wrappers only bind
 * arguments, resolve the record and protocol, and call these two entry points.
 */
#include "python/values/serialize.hpp"

#include <algorithm>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json.hpp"
#include "python/values/instance.hpp"
#include "python/values/reader.hpp"
#include "python/values/writer.hpp"

namespace vantrel::py {

namespace detail {

// Recursively checks a parsed value against a type: the kinds must match at every level, and
// containers recurse into each element, key and value. A struct value named "A" checked against
// type "B" passes only if both names resolve to the same record in structs.
bool has_type(const ast::ThriftValue& value, const ast::ThriftType& type, const schema::StructMap* structs) {
    if (value.kind() != type.kind) return false;
    auto all = [&](const std::vector<ast::ThriftValue>& items, const ast::ThriftType& t) {
        return std::all_of(items.begin(), items.end(), [&](const auto& v) { return has_type(v, t, structs); });
    };
    switch (type.kind) {
        case ast::Kind::List: return all(std::get<ast::ListValue>(value.v).items, type.element());
        case ast::Kind::Set: return all(std::get<ast::SetValue>(value.v).items, type.element());
        case ast::Kind::Map:
            for (const auto& [k, v] : std::get<ast::MapValue>(value.v).entries)
                if (!has_type(k, type.key(), structs) || !has_type(v, type.value(), structs)) return false;
            return true;
        case ast::Kind::Struct: {
            const auto& s = std::get<ast::StructValue>(value.v);
            // An unnamed struct value never matches a struct type.
            if (!s.name) return false;
            if (*s.name == type.name) return true;
            // Both by name in the same map: the type's resolved record may be
            // another copy of the one the map holds.
            auto entry = schema::find_struct(structs, type.name);
            // The check on entry keeps two names that both fail lookup from matching just because
            // both lookups return null.
            return entry && schema::find_struct(structs, *s.name) == entry;
        }
        // Scalar kinds need only the kind comparison above.
        default: return true;
    }
}

// Errors raised while closing the framing are reported through their I/O text; all other protocol
// errors use display().
void raise_write_error(const ProtocolError& error) { raise(PyExc_OSError, "Write error: " + error.to_io().text); }
void raise_protocol_error(const ProtocolError& error) { raise(PyExc_OSError, error.display()); }
// Sets the Python exception itself, then throws Error to unwind with that exception already in
// place.
void container_changed(const char* what) {
    PyErr_Format(PyExc_RuntimeError, "%s changed size during serialization", what);
    throw Error{};
}
void unknown_struct_in_schema(const std::string& name) { raise(PyExc_ValueError, "Unknown struct in schema: " + name); }
void required_is_none(const std::string& name) {
    raise(PyExc_TypeError, "Required field '" + name + "' cannot be None");
}

}  // namespace detail

namespace {

// The bytes object that serialize returns, written in place: grown as the
// writer needs, cut to the written size at the end.
class BytesOutput {
  public:
    // The contents start uninitialised; a null result leaves the host's exception set, and the
    // constructor throws.
    explicit BytesOutput(std::size_t capacity)
        : bytes_(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(capacity))) {
        if (!bytes_) throw Error{};
    }
    // Uses XDECREF because bytes_ is null after finish, or after a failed resize.
    ~BytesOutput() { Py_XDECREF(bytes_); }
    BytesOutput(const BytesOutput&) = delete;
    BytesOutput& operator=(const BytesOutput&) = delete;

    // The buffer receives this object and resize as its grow callback, along with the current
    // storage and its capacity.
    protocol::ByteBuffer buffer() {
        return protocol::ByteBuffer({this, &resize}, data(), std::size_t(PyBytes_GET_SIZE(bytes_)));
    }
    // Trims the object to the written size, then hands ownership to the returned Ref; bytes_ is
    // left null so the destructor does nothing.
    Ref finish(std::size_t size) {
        resize(this, size);
        return Ref::steal(std::exchange(bytes_, nullptr));
    }

  private:
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_)); }
    // Resizing may move the storage, so the callback returns the new data address.
    static std::uint8_t* resize(void* self, std::size_t capacity) {
        auto& out = *static_cast<BytesOutput*>(self);
        // Unshared until returned, so it may change size; on failure it is gone.
        if (_PyBytes_Resize(&out.bytes_, Py_ssize_t(capacity)) < 0) throw Error{};
        return out.data();
    }
    PyObject* bytes_;
};

// The struct's framing is the same call sequence for every protocol: Binary
// writes nothing for begin and end, JSON nothing for STOP.
template <class W>
Ref serialize_as(const schema::StructRecord& record, PyObject* data) {
    // The first capacity is a guess: a record with 4 fields starts at 128 + 16 * 4 = 192 bytes,
    // and anything longer grows through resize.
    BytesOutput output(128 + 16 * record.fields.size());
    protocol::ByteBuffer buffer = output.buffer();
    W writer(buffer);
    // Errors in the body and the STOP marker are raised as protocol errors; errors from the
    // closing step are raised as write errors.
    try {
        writer.write_struct_begin();
        // The nesting depth starts at 0 for the top-level struct.
        serialize_struct_any(writer, record, data, record.struct_map.get(), 0);
        writer.write_field_stop();
    } catch (const ProtocolError& e) {
        detail::raise_protocol_error(e);
    }
    try {
        writer.write_struct_end();
    } catch (const ProtocolError& e) {
        detail::raise_write_error(e);
    }
    // buffer.size() is the number of bytes written, so the result carries no unused capacity.
    return output.finish(buffer.size());
}

}  // namespace

// Each case instantiates serialize_as with the writer for that protocol.
Ref serialize_struct(const schema::StructRecord& record, PyObject* data, ProtocolType protocol) {
    switch (protocol) {
        case ProtocolType::Binary: return serialize_as<protocol::BinaryWriter>(record, data);
        case ProtocolType::Compact: return serialize_as<protocol::CompactWriter>(record, data);
        case ProtocolType::JSON: return serialize_as<protocol::JsonWriter>(record, data);
    }
    // Reached only for a value outside the three handled protocols.
    raise(PyExc_ValueError, "unknown protocol");
}

Ref deserialize_struct(const RecordRef& record, PyObject* data, ProtocolType protocol) {
    // Read in place: the bytes object is immutable, and instances keep it.
    std::string_view bytes(PyBytes_AS_STRING(data), std::size_t(PyBytes_GET_SIZE(data)));
    if (protocol == ProtocolType::JSON) return deserialize_json_struct(record, bytes);
    // Binary and Compact both take the lazy path, which receives the bytes object itself rather
    // than only the view.
    return deserialize_lazily(record, data, protocol);
    raise(PyExc_ValueError, "unknown protocol");
}

namespace {

// Flags for methods that take a vector of arguments plus keyword names.
constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

// Each parameter list gives a function's display name and its argument names in order; bind
// matches the call's arguments against it.
constexpr Params<1> serialize_params{"serialize()", {"data"}};
constexpr Params<2> serialize_with_params{"serialize_with_protocol()", {"data", "protocol"}};
constexpr Params<1> deserialize_params{"deserialize()", {"data"}};
constexpr Params<2> deserialize_with_params{"deserialize_with_protocol()", {"data", "protocol"}};
constexpr Params<1> from_dict_params{"new_instance_from_dict()", {"items"}};
constexpr Params<2> serialize_struct_params{"serialize_struct()", {"struct_def", "data"}};
constexpr Params<2> deserialize_struct_params{"deserialize_struct()", {"struct_def", "data"}};

// Plain serialize always uses the Binary protocol; deserialize below does the same.
Ref struct_serialize(StructObject& self, const CallArgs& call) {
    auto [data] = bind(serialize_params, call);
    return serialize_struct(*self.record, data.obj, ProtocolType::Binary);
}
Ref struct_serialize_with(StructObject& self, const CallArgs& call) {
    auto [data, protocol] = bind(serialize_with_params, call);
    return serialize_struct(*self.record, data.obj, protocol_arg(protocol));
}
Ref struct_deserialize(StructObject& self, const CallArgs& call) {
    auto [data] = bind(deserialize_params, call);
    return deserialize_struct(self.record, data.bytes(), ProtocolType::Binary);
}
Ref struct_deserialize_with(StructObject& self, const CallArgs& call) {
    auto [data, protocol] = bind(deserialize_with_params, call);
    // protocol_arg turns the Python argument into a ProtocolType before dispatch.
    ProtocolType p = protocol_arg(protocol);
    return deserialize_struct(self.record, data.bytes(), p);
}
Ref struct_new(StructObject& self) { return struct_new_instance(self.record); }
Ref struct_new_from_dict(StructObject& self, const CallArgs& call) {
    auto [items] = bind(from_dict_params, call);
    return struct_new_instance_from_dict(self.record, items.dict());
}

// The type is checked first, so value_of is reached only for a StructObject.
const RecordRef& struct_def_ref(const Arg& arg) {
    if (!is_instance<StructObject>(arg.obj)) arg.type_error("ThriftStruct");
    return value_of<StructObject>(arg.obj).record;
}
const schema::StructRecord& struct_def_arg(const Arg& arg) { return *struct_def_ref(arg); }

template <ProtocolType P>
Ref protocol_serialize(const CallArgs& call) {
    auto [struct_def, data] = bind(serialize_struct_params, call);
    return serialize_struct(struct_def_arg(struct_def), data.obj, P);
}

template <ProtocolType P>
Ref protocol_deserialize(const CallArgs& call) {
    auto [struct_def, data] = bind(deserialize_struct_params, call);
    // The RecordRef is passed rather than the bare record, because deserialize_struct takes the
    // reference form.
    return deserialize_struct(struct_def_ref(struct_def), data.bytes(), P);
}

template <class Tag>
PyObject* protocol_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
            raise(PyExc_TypeError, "the protocol classes take no arguments");
        return make<Tag>().release();
    });
}

// One method table per protocol value; the all-null entry ends the table.
template <ProtocolType P>
PyMethodDef protocol_methods[] = {
    {"serialize_struct", cfunc(&static_method<&protocol_serialize<P>>), fastcall | METH_STATIC,
     "serialize_struct(struct_def, data)\n--\n\n"},
    {"deserialize_struct", cfunc(&static_method<&protocol_deserialize<P>>), fastcall | METH_STATIC,
     "deserialize_struct(struct_def, data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The protocol classes hold no data; distinct tags keep their types apart.
struct BinaryTag {};
struct CompactTag {};
struct JsonTag {};

// Each Tag gives define_type a distinct C++ type, so each protocol gets its own Python type.
template <class Tag, ProtocolType P>
PyTypeObject* protocol_class(const char* name, const char* doc) {
    return define_type<Tag>({name,
                             doc,
                             {{Py_tp_new, reinterpret_cast<void*>(&protocol_new<Tag>)},
                              {Py_tp_methods, protocol_methods<P>}}});
}

}  // namespace

PyMethodDef struct_methods[] = {
    {"new_instance", cfunc(&method_noargs<&struct_new>), METH_NOARGS,
     "new_instance($self)\n--\n\nConstruct an empty ThriftStructInstance with all fields set to None."},
    {"new_instance_from_dict", cfunc(&method<&struct_new_from_dict>), fastcall,
     "new_instance_from_dict($self, items)\n--\n\n"},
    {"serialize", cfunc(&method<&struct_serialize>), fastcall,
     "serialize($self, data)\n--\n\nSerialize a struct from either a `ThriftStructInstance` or a plain `dict`."},
    {"serialize_with_protocol", cfunc(&method<&struct_serialize_with>), fastcall,
     "serialize_with_protocol($self, data, protocol)\n--\n\n"
     "Serialize a struct from either a `ThriftStructInstance` or a plain `dict` using specific protocol."},
    {"deserialize", cfunc(&method<&struct_deserialize>), fastcall,
     "deserialize($self, data)\n--\n\nDeserialize bytes into a `ThriftStructInstance`."},
    {"deserialize_with_protocol", cfunc(&method<&struct_deserialize_with>), fastcall,
     "deserialize_with_protocol($self, data, protocol)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only keyword arguments are accepted: ThriftStruct() builds an empty instance, while
// ThriftStruct(x=1) passes the kwargs dict {"x": 1} as the field values.
PyObject* struct_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        if (PyTuple_GET_SIZE(args) != 0) {
            PyErr_Format(PyExc_TypeError, "ThriftStruct() takes no positional arguments (%zd given)",
                         PyTuple_GET_SIZE(args));
            throw Error{};
        }
        const RecordRef& record = value_of<StructObject>(self).record;
        if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return struct_new_instance(record).release();
        return struct_new_instance_from_dict(record, kwargs).release();
    });
}

// Binary, Compact and JSON each map to one protocol class through its own tag.
PyTypeObject* binary_protocol_class() {
    return protocol_class<BinaryTag, ProtocolType::Binary>("BinaryProtocol", "BinaryProtocol()\n--\n\n");
}
PyTypeObject* compact_protocol_class() {
    return protocol_class<CompactTag, ProtocolType::Compact>("CompactProtocol", "CompactProtocol()\n--\n\n");
}
PyTypeObject* json_protocol_class() {
    return protocol_class<JsonTag, ProtocolType::JSON>("JSONProtocol", "JSONProtocol()\n--\n\n");
}

}  // namespace vantrel::py
