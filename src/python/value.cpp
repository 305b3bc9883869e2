/*
 * Converts between Python objects and ThriftValue trees in both directions. py_any_to_thrift_value
 * guesses a Thrift kind by trying Python kinds in a fixed order. py_to_thrift_value_typed follows
 * a ThriftType and an optional struct map, and it falls back to the untyped path for struct-typed
 * values that are neither instances nor dicts. thrift_value_to_py rebuilds Python objects and
 * looks struct layouts up by name. Every container level passes through enter(depth) on the way
 * down, and DepthBudget checks a finished tree against a nesting budget. Lists and dicts are
 * walked so that Python code run by a conversion cannot make the walk read past the end or see a
 * changed dict.
 */
#include "python/value.hpp"

#include "python/instance.hpp"

namespace vantrel::py {

using ast::Kind;
using ast::ThriftType;
using ast::ThriftValue;

// Sets a TypeError naming the object's type and throws Error, so the caller unwinds instead of
// testing a return value.
void not_instance(PyObject* obj, const char* required) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of '%s'", Py_TYPE(obj)->tp_name, required);
    throw Error{};
}

void too_deep() { raise(PyExc_ValueError, protocol::depth_error); }

void integer_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Raises through too_deep when the value nests deeper than the budget held by this object.
void DepthBudget::check(const ThriftValue& value) {
    if (!fits(value, budget_)) too_deep();
}

// Each List, Set, Map or Struct level costs one unit of budget, and scalars always fit. For
// example, with a budget of 1, [[1]] fails: the outer list enters with 1, and the inner list gets
// 0.
bool DepthBudget::fits(const ThriftValue& value, int budget) {
    switch (value.kind()) {
        case Kind::List:
        case Kind::Set: {
            if (budget <= 0) return false;
            const auto& items = value.kind() == Kind::List ? std::get<ast::ListValue>(value.v).items
                                                           : std::get<ast::SetValue>(value.v).items;
            for (const ThriftValue& item : items)
                if (!fits(item, budget - 1)) return false;
            return true;
        }
        case Kind::Map: {
            if (budget <= 0) return false;
            for (const auto& [k, v] : std::get<ast::MapValue>(value.v).entries)
                if (!fits(k, budget - 1) || !fits(v, budget - 1)) return false;
            return true;
        }
        case Kind::Struct: {
            if (budget <= 0) return false;
            const ast::FieldMap* fields = std::get<ast::StructValue>(value.v).fields.get();
            // A struct with no field map has nothing below it, so it fits once its own level is
            // paid for.
            if (!fields) return true;
            auto known = fits_at_.find(fields);
            // A field map that already fitted with a budget of b also fits with any budget of at
            // least b. A map shared by many values is therefore walked again only when it is
            // reached with less budget than any earlier time.
            if (known != fits_at_.end() && known->second <= budget) return true;
            for (const auto& entry : *fields)
                if (!fits(entry.second, budget - 1)) return false;
            // Only successful walks are recorded, and each one can only lower the stored budget. A
            // map first proven at 5 and later at 3 is stored as 3, which covers every later visit
            // at 3 or more.
            fits_at_[fields] = budget;
            return true;
        }
        default: return true;
    }
}

std::string_view extract_bytes(PyObject* obj, std::string& storage) {
    if (PyBytes_Check(obj)) return {PyBytes_AS_STRING(obj), std::size_t(PyBytes_GET_SIZE(obj))};
    if (PyByteArray_Check(obj)) {
        // Copied: Python code run later could resize the array under a view.
        storage.assign(PyByteArray_AS_STRING(obj), std::size_t(PyByteArray_GET_SIZE(obj)));
        return storage;
    }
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

namespace {

// Places any alternative of ThriftValue::Storage into a ThriftValue, so that each case below stays
// one line.
ThriftValue wrap(auto v) { return ThriftValue{ThriftValue::Storage(std::move(v))}; }

ThriftValue binary_value(std::string_view bytes) { return wrap(ast::BinaryValue{std::string(bytes)}); }

// Items of a list, by index, while both the original length and the
// current length allow: a list changed meanwhile is cut, never overrun.
template <class F>
void for_each_item(PyObject* list, F&& f) {
    // The loop is bounded by the smaller of the starting length and the current length. A list of
    // 5 that shrinks to 3 while item 1 is converted stops after index 2.
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        f(item.get());
    }
}

// Entries of a dict taken as a snapshot, so that code run by a conversion
// cannot change what is being walked.
template <class F>
void for_each_entry(PyObject* dict, F&& f) {
    // PyDict_Items builds a new list of (key, value) tuples, so the loop walks that list rather
    // than the dict.
    Ref items = own(PyDict_Items(dict));
    Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        f(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
}

// Untyped byte-sequence step: only when every item is an int 0..255.
bool try_byte_sequence(PyObject* obj, std::string& out) {
    // A str and any non-sequence return false without raising, so the caller can try the next
    // Python kind.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        std::string storage;
        std::string_view bytes = extract_bytes(obj, storage);
        out.assign(bytes.data(), bytes.size());
        return true;
    }
    // Any item that is not an int in 0..255 makes this step return false, with its error dropped.
    // Because this step comes before the list case, [1, 2, 3] and even [] become binary, while [1,
    // 300] goes on to become a list of I64. A tuple only ever converts here.
    try {
        extract_bytes(obj, out);
        return true;
    } catch (const Error&) {
        drop_conversion_error();
        return false;
    }
}

// Type's qualified name for messages, or "<unknown>".
std::string qualified_name(PyObject* obj) {
    Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (!qualname) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) drop_conversion_error();
        PyErr_Clear();
        return "<unknown>";
    }
    if (!PyUnicode_Check(qualname.get())) return "<unknown>";
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size);
    if (!text) {
        drop_conversion_error();
        return "<unknown>";
    }
    return std::string(text, std::size_t(size));
}

}  // namespace

ThriftValue py_any_to_thrift_value(PyObject* obj, int depth) {
    if (obj == Py_None) raise(PyExc_TypeError, "None has no ThriftValue representation");
    // Bool is tested before int because bool is an int subclass. Without this test, True would
    // become I64 1.
    if (PyBool_Check(obj)) return wrap(obj == Py_True);
    {
        long long v = PyLong_AsLongLong(obj);
        // A result of -1 together with a pending error means that the object is not an integer or
        // does not fit in 64 bits. An int like 2**64 then passes to the float step and becomes the
        // double 1.8446744073709552e19.
        if (!(v == -1 && PyErr_Occurred())) return wrap(std::int64_t(v));
        drop_conversion_error();
    }
    if (PyFloat_CheckExact(obj)) return wrap(PyFloat_AS_DOUBLE(obj));
    {
        double v = PyFloat_AsDouble(obj);
        if (!(v == -1.0 && PyErr_Occurred())) return wrap(v);
        drop_conversion_error();
    }
    // A str becomes a Thrift string and is never tried as a byte sequence, since try_byte_sequence
    // refuses str.
    if (PyUnicode_Check(obj)) return wrap(std::string(utf8(obj)));
    {
        std::string bytes;
        if (try_byte_sequence(obj, bytes)) return wrap(ast::BinaryValue{std::move(bytes)});
    }
    // Only list and dict are converted as containers. A tuple that is not a valid byte sequence,
    // or a set, reaches the TypeError at the end.
    if (PyList_Check(obj)) {
        enter(depth);
        ast::ListValue list;
        for_each_item(obj, [&](PyObject* item) { list.items.push_back(py_any_to_thrift_value(item, depth)); });
        return wrap(std::move(list));
    }
    if (PyDict_Check(obj)) {
        enter(depth);
        ast::MapValue map;
        for_each_entry(obj, [&](PyObject* k, PyObject* v) {
            // The key is converted before the value, so an error in a key is raised before its
            // value runs any Python code.
            ThriftValue key = py_any_to_thrift_value(k, depth);
            map.entries.emplace_back(std::move(key), py_any_to_thrift_value(v, depth));
        });
        return wrap(std::move(map));
    }
    // A struct instance is converted with no record, so its fields are taken as they stand.
    if (is_instance<InstanceObject>(obj)) return instance_to_struct_value(obj, nullptr, depth);

    raise(PyExc_TypeError, "Cannot convert Python value of type '" + qualified_name(obj) + "' to ThriftValue");
}

namespace {

// A dict given for a struct-typed value.
ThriftValue dict_to_struct_value(PyObject* dict, const ThriftType& type, const StructMap* structs, int depth) {
    // Without a record for the type, every value is converted untyped. With a record, a declared
    // field is tried as its declared type first and then untyped. A value that fails both is
    // stored as an empty string instead of raising. Keys must be str: extract_str runs outside the
    // try blocks, so a non-str key still raises.
    const schema::StructRecord* entry = schema::record_of(type, structs);
    auto fields = std::make_shared<ast::FieldMap>();
    for_each_entry(dict, [&](PyObject* key, PyObject* value) {
        std::string_view name = extract_str(key);
        if (!entry) {
            fields->set(name, py_any_to_thrift_value(value, depth));
            return;
        }
        const ast::ThriftField* declared = nullptr;
        int slot = entry->layout->slot_of(name);
        // A name with no slot in the layout (slot < 0) keeps declared null, so that field goes
        // straight to the untyped conversion.
        if (slot >= 0) declared = &entry->layout->slot_field[std::size_t(slot)];
        try {
            if (declared) {
                try {
                    fields->set(name, py_to_thrift_value_typed(value, declared->field_type, structs, depth));
                    return;
                } catch (const Error&) {
                    drop_conversion_error();
                }
            }
            fields->set(name, py_any_to_thrift_value(value, depth));
        } catch (const Error&) {
            drop_conversion_error();
            fields->set(name, wrap(std::string()));
        }
    });
    return wrap(ast::StructValue{type.name, std::move(fields)});
}

}  // namespace

ThriftValue py_to_thrift_value_typed(PyObject* obj, const ThriftType& type, const StructMap* structs, int depth) {
    // None is refused for every kind, including struct and container kinds.
    if (obj == Py_None) raise(PyExc_TypeError, "None has no ThriftValue representation");
    switch (type.kind) {
        case Kind::Bool: return wrap(extract_bool(obj));
        case Kind::Byte: return wrap(extract_int<std::int8_t>(obj));
        case Kind::I16: return wrap(extract_int<std::int16_t>(obj));
        case Kind::I32: return wrap(extract_int<std::int32_t>(obj));
        case Kind::I64: return wrap(extract_int<std::int64_t>(obj));
        case Kind::Double: return wrap(extract_double(obj));
        case Kind::String: return wrap(std::string(extract_str(obj)));
        case Kind::Binary: {
            std::string storage;
            return binary_value(extract_bytes(obj, storage));
        }
        case Kind::List:
        case Kind::Set: {
            // Set is filled from a Python list too; the only difference from List is the
            // alternative wrapped at the end.
            if (!PyList_Check(obj)) not_instance(obj, "list");
            enter(depth);
            std::vector<ThriftValue> items;
            // The reservation uses the length before any item runs Python code; for_each_item
            // still bounds the walk by the current length.
            items.reserve(std::size_t(PyList_GET_SIZE(obj)));
            for_each_item(obj, [&](PyObject* item) {
                items.push_back(py_to_thrift_value_typed(item, type.element(), structs, depth));
            });
            if (type.kind == Kind::List) return wrap(ast::ListValue{std::move(items)});
            return wrap(ast::SetValue{std::move(items)});
        }
        case Kind::Map: {
            if (!PyDict_Check(obj)) not_instance(obj, "dict");
            enter(depth);
            ast::MapValue map;
            map.entries.reserve(std::size_t(PyDict_GET_SIZE(obj)));
            for_each_entry(obj, [&](PyObject* k, PyObject* v) {
                ThriftValue key = py_to_thrift_value_typed(k, type.key(), structs, depth);
                map.entries.emplace_back(std::move(key), py_to_thrift_value_typed(v, type.value(), structs, depth));
            });
            return wrap(std::move(map));
        }
        case Kind::Struct: {
            // An instance is converted with the record found for this type, which is null when the
            // struct map has no entry.
            if (is_instance<InstanceObject>(obj)) {
                return instance_to_struct_value(obj, schema::record_of(type, structs), depth);
            }
            if (PyDict_Check(obj)) {
                enter(depth);
                return dict_to_struct_value(obj, type, structs, depth);
            }
            // Any other object for a struct-typed value goes through the untyped guesser, so the
            // result's kind need not be Struct.
            return py_any_to_thrift_value(obj, depth);
        }
    }
    // Reached only for a kind value that none of the cases above handles.
    raise(PyExc_TypeError, "unknown type kind");
}

Ref thrift_value_to_py(const ThriftValue& value, const std::shared_ptr<const StructMap>& structs, int depth) {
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
        case Kind::List:
        // Both List and Set come back as a Python list.
        case Kind::Set: {
            const auto& items = value.kind() == Kind::List ? std::get<ast::ListValue>(value.v).items
                                                           : std::get<ast::SetValue>(value.v).items;
            enter(depth);
            Ref list = new_list(Py_ssize_t(items.size()));
            for (std::size_t i = 0; i < items.size(); ++i)
                list_set(list, Py_ssize_t(i), thrift_value_to_py(items[i], structs, depth));
            return list;
        }
        case Kind::Map: {
            enter(depth);
            Ref dict = new_dict();
            for (const auto& [k, v] : std::get<ast::MapValue>(value.v).entries) {
                // The key is built before its value. Each pair is then set on the new dict in
                // entry order.
                Ref key = thrift_value_to_py(k, structs, depth);
                dict_set(dict, key, thrift_value_to_py(v, structs, depth));
            }
            return dict;
        }
        case Kind::Struct: {
            const auto& s = std::get<ast::StructValue>(value.v);
            // An unnamed struct is looked up under the empty name.
            std::string name = s.name.value_or(std::string());
            std::shared_ptr<const schema::FieldLayout> layout;
            if (auto entry = schema::find_struct(structs.get(), name)) {
                layout = entry->layout;
            } else {
                std::vector<std::string> names;
                for (const auto& entry_pair : s.field_map()) names.push_back(entry_pair.first);
                layout = schema::FieldLayout::untyped(std::move(names));
            }
            // The struct's field map pointer itself is handed to the new instance, together with
            // the struct map used for any nested lookups.
            return new_instance(std::move(name), std::move(layout), s.fields, structs);
        }
    }
    raise(PyExc_TypeError, "unknown value kind");
}

}  // namespace vantrel::py
