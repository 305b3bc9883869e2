/*
 * Builds Python objects from parsed value trees and extracts byte sequences from Python objects,
 * alongside helpers that set a Python exception and throw Error. thrift_value_to_py maps scalars
 * directly, recurses into containers while counting depth through enter, and turns a struct into a
 * typed instance when its name is found in the struct map, or into an untyped instance otherwise.
 */
#include "python/values/value.hpp"

#include "python/values/instance.hpp"

namespace vantrel::py {

using ast::Kind;
using ast::ThriftType;
using ast::ThriftValue;

void not_instance(PyObject* obj, const char* required) {
    // %.200s cuts the type name to at most 200 characters.
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of '%s'", Py_TYPE(obj)->tp_name, required);
    throw Error{};
}

void too_deep() { raise(PyExc_ValueError, protocol::depth_error); }

void integer_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Bytes are viewed in place, while bytearrays and other sequences are copied into storage. Each
// item must convert through extract_int<std::uint8_t>, so [65, 256] fails on the second item with
// OverflowError.
std::string_view extract_bytes(PyObject* obj, std::string& storage) {
    if (PyBytes_Check(obj)) return {PyBytes_AS_STRING(obj), std::size_t(PyBytes_GET_SIZE(obj))};
    if (PyByteArray_Check(obj)) {
        // Copied: Python code run later could resize the array under a view.
        storage.assign(PyByteArray_AS_STRING(obj), std::size_t(PyByteArray_GET_SIZE(obj)));
        return storage;
    }
    // A str is rejected explicitly, because it would otherwise pass the sequence check.
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "'str' object cannot be taken as a byte sequence");
    if (!PySequence_Check(obj)) not_instance(obj, "Sequence");
    // A private copy: an item's __index__ may change the caller's list.
    Ref items = own(PySequence_Tuple(obj));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    storage.clear();
    storage.reserve(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        storage.push_back(char(extract_int<std::uint8_t>(PyTuple_GET_ITEM(items.get(), i))));
    return storage;
}

// depth is passed by value, so siblings share one level. For a list of lists, the outer enter
// raises depth to 1, and each inner list receives 1 and enters at 2.
Ref thrift_value_to_py(const ThriftValue& value, const std::shared_ptr<const void>& owner, const StructMap* structs,
                       int depth) {
    switch (value.kind()) {
        case Kind::Bool: return boolean(std::get<bool>(value.v));
        case Kind::Byte: return integer(std::get<std::int8_t>(value.v));
        case Kind::I16: return integer(std::get<std::int16_t>(value.v));
        case Kind::I32: return integer(std::get<std::int32_t>(value.v));
        case Kind::I64: return integer(std::get<std::int64_t>(value.v));
        case Kind::Double: return own(PyFloat_FromDouble(std::get<double>(value.v)));
        case Kind::String: return str(std::get<std::string>(value.v));
        case Kind::Binary: {
            const std::string& bytes = std::get<ast::BinaryValue>(value.v).bytes;
            return own(PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size())));
        }
        // Sets become Python lists, in the same way as lists.
        case Kind::List:
        case Kind::Set: {
            const auto& items = value.kind() == Kind::List ? std::get<ast::ListValue>(value.v).items
                                                           : std::get<ast::SetValue>(value.v).items;
            enter(depth);
            Ref list = new_list(Py_ssize_t(items.size()));
            for (std::size_t i = 0; i < items.size(); ++i)
                list_set(list, Py_ssize_t(i), thrift_value_to_py(items[i], owner, structs, depth));
            return list;
        }
        case Kind::Map: {
            enter(depth);
            Ref dict = new_dict();
            for (const auto& [k, v] : std::get<ast::MapValue>(value.v).entries) {
                // The key is converted and held before the value is converted.
                Ref key = thrift_value_to_py(k, owner, structs, depth);
                dict_set(dict, key, thrift_value_to_py(v, owner, structs, depth));
            }
            return dict;
        }
        case Kind::Struct: {
            const auto& s = std::get<ast::StructValue>(value.v);
            std::string name = s.name.value_or(std::string());
            // A found record becomes a typed instance whose RecordRef shares owner, which keeps
            // the record alive.
            if (const schema::StructRecord* entry = schema::find_struct(structs, name))
                return new_instance_with_values(RecordRef(owner, entry), structs, s.fields, std::move(name));
            // Without a record, the field names come from field_map in its iteration order.
            std::vector<std::string> names;
            for (const auto& entry_pair : s.field_map()) names.push_back(entry_pair.first);
            return new_untyped_instance(std::move(name), std::move(names), s.fields);
        }
    }
    // Reached only for a kind outside the handled cases.
    raise(PyExc_TypeError, "unknown value kind");
}

}  // namespace vantrel::py
