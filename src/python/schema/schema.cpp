/*
 * Turns parsed struct and service declarations into shared, read-only records, and exposes them to
 * Python as the ThriftField, ThriftStruct, PyThriftMethod and PyThriftService classes.
 * build_struct_map makes a record per struct, adds include-prefixed aliases, points every nested
 * struct type at its record, and only then builds each FieldLayout, since a layout copies the
 * field types. A FieldLayout gives each distinct field name one slot, found through a
 * pointer-keyed hash of interned names with a text lookup behind it. The Python getters copy
 * fields out of the records each time they are read, and never change a record.
 */
#include "python/schema/schema.hpp"

#include <algorithm>

#include "python/values/instance.hpp"

#include "parser/parser.hpp"
#include "python/values/serialize.hpp"

#include <string_view>

namespace vantrel::schema {
namespace {

// A repeated id keeps its last position, because each later assignment overwrites the earlier one.
std::unordered_map<std::int16_t, std::size_t> index_by_id(const std::vector<ast::ThriftField>& fields) {
    std::unordered_map<std::int16_t, std::size_t> index;
    for (std::size_t i = 0; i < fields.size(); ++i) index[fields[i].id] = i;
    return index;
}

// Only fields with a declared default enter the defaults map. The record starts with no struct map
// and no layout; callers fill the layout in once types are resolved.
StructRecord make_record(const ast::ThriftStruct& declared) {
    auto defaults = std::make_shared<ast::FieldMap>();
    for (const ast::ThriftField& field : declared.fields)
        if (field.default_value) defaults->set(field.name, *field.default_value);
    // The layout copies the field types, so it is made once they are resolved.
    StructRecord record{declared.name, declared.fields, index_by_id(declared.fields), nullptr, nullptr,
                        std::move(defaults), {}};
    // Ids from 0 to 255 get a direct table. Negative or larger ids go through field_index_by_id.
    // An id inside that range but past the table's end also falls back to the map and comes back
    // -1.
    constexpr std::size_t small_limit = 256;
    for (std::size_t i = 0; i < declared.fields.size(); ++i) {
        std::int16_t id = declared.fields[i].id;
        if (id < 0 || std::size_t(id) >= small_limit) continue;
        // Gaps are filled with -1. For example, ids 1 and 3 give the table [-1, 0, -1, 1]. A
        // repeated id is overwritten by its later position, which agrees with index_by_id.
        if (record.small_ids.size() <= std::size_t(id)) record.small_ids.resize(std::size_t(id) + 1, -1);
        record.small_ids[std::size_t(id)] = int(i);
    }
    return record;
}

}  // namespace

namespace {

// The mask acts as a modulo only because every table size is a power of two, which layout_of_names
// guarantees.
std::size_t name_bucket(PyObject* name, std::size_t size) {
    return (reinterpret_cast<std::uintptr_t>(name) >> 4) & (size - 1);
}

// Names become slots in order of first appearance. For example, ["a", "b", "a"] gives slot_names
// ["a", "b"] and slot_of_field [0, 1, 0]. The keys of `seen` are views into field_names, which
// stays unchanged for the rest of this function.
std::shared_ptr<FieldLayout> layout_of_names(std::vector<std::string> names) {
    auto layout = std::make_shared<FieldLayout>();
    layout->field_names = std::move(names);
    std::unordered_map<std::string_view, std::uint32_t> seen;
    for (const std::string& name : layout->field_names) {
        auto [it, fresh] = seen.try_emplace(name, std::uint32_t(layout->slot_names.size()));
        if (fresh) layout->slot_names.push_back(name);
        layout->slot_of_field.push_back(it->second);
    }
    for (const std::string& name : layout->slot_names) {
        PyObject* text = PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
        // A failed conversion leaves its Python exception set, and py::Error carries that
        // exception out.
        if (!text) throw py::Error{};
        // Interning can swap `text` for an already interned equal string. Attribute names from
        // Python code are then usually the very same object, so slot_of matches them by address.
        PyUnicode_InternInPlace(&text);
        layout->py_names.emplace_back(py::Ref::steal(text));
        // The instance class is immutable: what it hides is known now.
        PyTypeObject* instances = py::type_object<py::InstanceObject>;
        // A null instance type means no name is hidden. _PyType_Lookup returns a borrowed pointer
        // and sets no error.
        layout->class_attribute.push_back(instances && _PyType_Lookup(instances, text));
    }
    // Views into slot_names, which no longer changes.
    for (std::uint32_t slot = 0; slot < layout->slot_names.size(); ++slot)
        layout->slot_by_text.emplace(layout->slot_names[slot], slot);
    // The table size is the smallest power of two that is at least 4 and at least twice the slot
    // count. For example, 3 names give 8. The load stays at or below one half, so at least one
    // entry is always empty and every probe ends.
    std::size_t size = 4;
    while (size < 2 * layout->py_names.size()) size *= 2;
    layout->slot_by_name.assign(size, {nullptr, -1});
    for (std::size_t slot = 0; slot < layout->py_names.size(); ++slot) {
        PyObject* name = layout->py_names[slot].get();
        std::size_t i = name_bucket(name, size);
        while (layout->slot_by_name[i].first) i = (i + 1) & (size - 1);
        layout->slot_by_name[i] = {name, std::int32_t(slot)};
    }
    return layout;
}

}  // namespace

// Needs the interpreter lock, because layout_of_names creates Python strings.
std::shared_ptr<const FieldLayout> FieldLayout::typed(const std::vector<ast::ThriftField>& fields) {
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const ast::ThriftField& field : fields) names.push_back(field.name);
    auto layout = layout_of_names(std::move(names));
    layout->declared = fields;
    layout->slot_field.resize(layout->slot_names.size());
    layout->slot_first_id.assign(layout->slot_names.size(), 0);
    // This loop runs backwards, so the first field of each name writes last. For fields (1, "x")
    // and (2, "x"), slot 0 gets first id 1.
    for (std::size_t i = fields.size(); i-- > 0;) layout->slot_first_id[layout->slot_of_field[i]] = fields[i].id;
    // This loop runs forwards, so the later field of a repeated name wins. In the same example,
    // slot_field[0] is the field with id 2. With no fields, slot_field stays empty and is_typed
    // reports false.
    for (std::size_t i = 0; i < fields.size(); ++i) layout->slot_field[layout->slot_of_field[i]] = fields[i];
    // all_of over an empty list is true, so a struct with no fields counts as scalars only.
    layout->scalars_only = std::all_of(fields.begin(), fields.end(),
                                       [](const ast::ThriftField& f) { return ast::is_scalar(f.field_type.kind); });
    return layout;
}

// slot_field stays empty, so is_typed is false and scalars_only keeps its false default.
std::shared_ptr<const FieldLayout> FieldLayout::untyped(std::vector<std::string> names) {
    return layout_of_names(std::move(names));
}

// The address probe stops at the first empty entry, and one always exists. A str equal in text but
// not the interned object misses here and is found by text below.
int FieldLayout::slot_of(PyObject* name) const {
    std::size_t mask = slot_by_name.size() - 1;
    for (std::size_t i = name_bucket(name, slot_by_name.size());; i = (i + 1) & mask) {
        const auto& [entry, slot] = slot_by_name[i];
        if (entry == name) return slot;
        if (!entry) break;
    }
    // A non-str attribute name can never name a field.
    if (!PyUnicode_Check(name)) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        py::drop_conversion_error();  // a name that has no UTF-8 form names no field
        return -1;
    }
    // Text lookup covers names that were not interned, or that were interned as a different
    // object.
    return slot_of(std::string_view(text, std::size_t(size)));
}

// slot_by_text is keyed by string_view, so the lookup copies nothing.
int FieldLayout::slot_of(std::string_view name) const {
    auto found = slot_by_text.find(name);
    return found == slot_by_text.end() ? -1 : int(found->second);
}

// A null map finds nothing. The map's transparent hash lets a string_view be looked up without
// building a std::string.
const StructRecord* find_struct(const StructMap* map, std::string_view name) {
    if (!map) return nullptr;
    auto found = map->find(name);
    return found == map->end() ? nullptr : found->second.get();
}

namespace {

// Points every struct type inside `type` at its record in `structs`; a name
// the map lacks stays unresolved and is looked up (and missed) as before.
void resolve(ast::ThriftType& type, const StructMap& structs) {
    // Parameters are resolved first, so in list<Point> the Point element points at its record too.
    // A name the map lacks sets `resolved` to null.
    for (ast::ThriftType& param : type.params) resolve(param, structs);
    if (type.kind == ast::Kind::Struct) type.resolved = find_struct(&structs, type.name);
}

void resolve(std::vector<ast::ThriftField>& fields, const StructMap& structs) {
    for (ast::ThriftField& field : fields) resolve(field.field_type, structs);
}

}  // namespace

std::shared_ptr<const StructMap> build_struct_map(const ast::ThriftDocument& document) {
    // Records stay mutable here until their types and layouts are set. After that they are only
    // reached through const pointers.
    auto inner = std::make_shared<StructMap>();
    std::vector<std::shared_ptr<StructRecord>> records;
    for (const auto& [name, declared] : document.structs) {
        records.push_back(std::make_shared<StructRecord>(make_record(declared)));
        inner->emplace(name, records.back());
    }

    // Aliases come from the declared names only, never from other aliases.
    const StructMap declared = *inner;
    for (const std::string& path : document.includes) {
        std::string prefix = idl::include_prefix(path);
        // try_emplace keeps an existing entry, so a declared name that equals an alias is never
        // replaced.
        for (const auto& [name, record] : declared) inner->try_emplace(prefix + "." + name, record);
    }
    // Raw pointers into the inner map: every record of the result holds it.
    for (const auto& record : records) {
        // Resolution runs after all aliases exist, so include-prefixed field types find their
        // records as well.
        resolve(record->fields, *inner);
        record->layout = FieldLayout::typed(record->fields);
    }

    // Each result record is a copy whose struct_map is the frozen inner map. Its copied field
    // types still point at the inner records, which that map keeps alive.
    auto result = std::make_shared<StructMap>();
    std::shared_ptr<const StructMap> frozen = inner;
    for (const auto& [key, record] : *frozen) {
        // The copy shares the layout and defaults pointers, and its struct_map is set on the next
        // line.
        auto linked = std::make_shared<StructRecord>(*record);  // shares the layout
        linked->struct_map = frozen;
        result->emplace(key, std::move(linked));
    }
    return result;
}

// Method types are left unresolved here; resolve_method points them at a struct map. Building each
// argument layout needs the interpreter lock.
ServiceRecord build_service(const ast::ThriftService& service) {
    ServiceRecord record{service.name, {}};
    for (const ast::ThriftMethod& method : service.methods) {
        record.methods.push_back(std::make_shared<const MethodRecord>(
            MethodRecord{method.name, method.arguments, method.exceptions, method.return_type,
                         index_by_id(method.arguments), method.oneway, FieldLayout::typed(method.arguments)}));
    }
    return record;
}

std::shared_ptr<const StructRecord> arguments_record(const MethodRecord& method) {
    // The record is named after the method with "_args" appended, and its struct_map is null. Its
    // fields are whatever `method.arguments` holds, resolved only if `method` came from
    // resolve_method.
    auto record = std::make_shared<StructRecord>(make_record(ast::ThriftStruct{method.name + "_args", method.arguments}));
    record->layout = FieldLayout::typed(record->fields);
    return record;
}

// The argument layout is shared with `method`, not rebuilt from the resolved arguments.
std::shared_ptr<const MethodRecord> resolve_method(const MethodRecord& method, const StructMap& structs) {
    auto resolved = std::make_shared<MethodRecord>(method);  // shares the argument layout
    resolve(resolved->arguments, structs);
    resolve(resolved->exceptions, structs);
    resolve(resolved->return_type, structs);
    return resolved;
}

}  // namespace vantrel::schema

namespace vantrel::py {
namespace {

// Each FieldObject holds its own copy of the field, and the list is rebuilt on every read.
Ref field_list(const std::vector<ast::ThriftField>& fields) {
    Ref list = new_list(Py_ssize_t(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) list_set(list, Py_ssize_t(i), make<FieldObject>(fields[i]));
    return list;
}

// For example, two items give "[a, b]" and no items give "[]".
template <class T, class Render>
std::string join(const std::vector<T>& items, Render render) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += render(items[i]);
    }
    return out + "]";
}

// ThriftField

Ref field_id(FieldObject& self) { return integer(self.field.id); }
Ref field_name(FieldObject& self) { return str(self.field.name); }
Ref field_required(FieldObject& self) { return boolean(self.field.required); }
// The field type appears only in the repr, since no getter exposes it.
Ref field_repr(FieldObject& self) {
    return str("ThriftField(id=" + std::to_string(self.field.id) + ", name=" + ast::quote(self.field.name) +
               ", required=" + (self.field.required ? "true" : "false") +
               ", field_type=" + ast::render(self.field.field_type) + ")");
}

// Every entry has a null setter, so the attributes are read-only. The all-null entry ends the
// table.
PyGetSetDef field_getset[] = {
    {"id", getter<&field_id>, nullptr, nullptr, nullptr},
    {"name", getter<&field_name>, nullptr, nullptr, nullptr},
    {"required", getter<&field_required>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ThriftStruct

Ref struct_name(StructObject& self) { return str(self.record->name); }
// A new list is built on every read, so changing it in Python leaves the record untouched.
Ref struct_fields(StructObject& self) { return field_list(self.record->fields); }
Ref struct_repr(StructObject& self) {
    return str("ThriftStruct(name=" + ast::quote(self.record->name) + ", fields=" +
               join(self.record->fields, [](const ast::ThriftField& f) { return ast::render(f); }) + ")");
}

PyGetSetDef struct_getset[] = {
    {"name", getter<&struct_name>, nullptr, nullptr, nullptr},
    {"fields", getter<&struct_fields>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyThriftMethod

Ref method_name(MethodObject& self) { return str(self.record->name); }
Ref method_arguments(MethodObject& self) { return field_list(self.record->arguments); }
Ref method_exceptions(MethodObject& self) { return field_list(self.record->exceptions); }
Ref method_oneway(MethodObject& self) { return boolean(self.record->oneway); }
// Shows only the name and the return type, not the arguments or exceptions.
Ref method_repr(MethodObject& self) {
    return str("ThriftMethod(name=" + ast::quote(self.record->name) +
               ", return_type=" + ast::render(self.record->return_type) + ")");
}

PyGetSetDef method_getset[] = {
    {"name", getter<&method_name>, nullptr, nullptr, nullptr},
    {"arguments", getter<&method_arguments>, nullptr, nullptr, nullptr},
    {"exceptions", getter<&method_exceptions>, nullptr, nullptr, nullptr},
    {"oneway", getter<&method_oneway>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyThriftService

Ref service_name(ServiceObject& self) { return str(self.record->name); }
// Each MethodObject shares the record's shared_ptr rather than copying the method.
Ref service_methods(ServiceObject& self) {
    const auto& methods = self.record->methods;
    Ref list = new_list(Py_ssize_t(methods.size()));
    for (std::size_t i = 0; i < methods.size(); ++i) list_set(list, Py_ssize_t(i), make<MethodObject>(methods[i]));
    return list;
}
Ref service_repr(ServiceObject& self) {
    return str("ThriftService(name=" + ast::quote(self.record->name) + ", methods=" +
               join(self.record->methods, [](const auto& m) { return ast::quote(m->name); }) + ")");
}

constexpr Params<1> get_method_params{"get_method()", {"name"}};
// A linear search returns the first method with that name, or None when there is none.
Ref service_get_method(ServiceObject& self, const CallArgs& call) {
    auto [name] = bind(get_method_params, call);
    std::string_view wanted = name.str();
    for (const auto& method : self.record->methods)
        if (method->name == wanted) return make<MethodObject>(method);
    return none();
}

PyGetSetDef service_getset[] = {
    {"name", getter<&service_name>, nullptr, nullptr, nullptr},
    {"methods", getter<&service_methods>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The docstring begins with a "$self" text signature, which Python shows as the method's
// signature.
PyMethodDef service_methods_table[] = {
    {"get_method", cfunc(&method<&service_get_method>), METH_FASTCALL | METH_KEYWORDS,
     "get_method($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* field_class() {
    return define_type<FieldObject>({"ThriftField",
                                     nullptr,
                                     {{Py_tp_getset, field_getset},
                                      {Py_tp_repr, reinterpret_cast<void*>(&unary<&field_repr>)}}});
}

// ThriftStruct objects are also callable through tp_call.
PyTypeObject* struct_class() {
    return define_type<StructObject>({"ThriftStruct",
                                      nullptr,
                                      {{Py_tp_getset, struct_getset},
                                       {Py_tp_methods, struct_methods},
                                       {Py_tp_call, reinterpret_cast<void*>(&struct_call)},
                                       {Py_tp_repr, reinterpret_cast<void*>(&unary<&struct_repr>)}}});
}

PyTypeObject* method_class() {
    return define_type<MethodObject>({"PyThriftMethod",
                                      nullptr,
                                      {{Py_tp_getset, method_getset},
                                       {Py_tp_repr, reinterpret_cast<void*>(&unary<&method_repr>)}}});
}

PyTypeObject* service_class() {
    return define_type<ServiceObject>({"PyThriftService",
                                       nullptr,
                                       {{Py_tp_getset, service_getset},
                                        {Py_tp_methods, service_methods_table},
                                        {Py_tp_repr, reinterpret_cast<void*>(&unary<&service_repr>)}}});
}

}  // namespace vantrel::py
