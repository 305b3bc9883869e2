/*
 * Implements the Python type for struct instances. Each instance owns an array of field slots
 * sized by its record's layout, plus one tagged word saying where absent fields come from:
 * declared defaults, a source message, or an Extra holding stored values and a name. Attribute
 * reads go through read_field. It returns the cached Python value, or else decodes the message,
 * converts a stored value or yields None, and caches the result in the slot. Assignment marks a
 * slot assigned, so the message and stored values are no longer consulted for it. Factories build
 * typed instances with defaults or from a dict, and untyped ones from keyword arguments.
 */
#include "python/values/instance.hpp"

#include <optional>

#include "python/values/value.hpp"

namespace vantrel::py {

using schema::FieldLayout;
using schema::StructMap;

InstanceObject::InstanceObject(RecordRef record_, const StructMap* structs_)
    : record(std::move(record_)), structs(structs_) {
    // From the interpreter's small-object allocator: instances live and die
    // under the interpreter lock.
    if (std::size_t n = record->layout->slots()) {
        // With zero layout slots no memory is taken and slots stays null, which the destructor
        // checks before touching the array.
        void* memory = PyMem_Malloc(n * sizeof(FieldSlot));
        if (!memory) throw std::bad_alloc();
        slots = static_cast<FieldSlot*>(memory);
        // Value construction gives each slot a null value and the absent state, so a field first
        // reads from the stored values or as None.
        std::uninitialized_value_construct_n(slots, n);
    }
}

InstanceObject::~InstanceObject() {
    if (slots) {
        for (std::size_t i = 0, n = layout().slots(); i < n; ++i) Py_XDECREF(slots[i].value);
        PyMem_Free(slots);
    }
    // Tags 2 and 3 mean word_ itself holds the owned message pointer. Tag 1 (defaults) owns
    // nothing, and tag 0 is an Extra pointer or null.
    if (tag() >= binary_source) {
        Py_DECREF(source());
    } else if (Extra* e = extra()) {
        Py_XDECREF(e->source);
        delete e;
    }
}

// Moves whatever the tagged word held into a new Extra so a name or stored values can sit beside
// it. The message reference is handed over without a new count, and declared defaults become the
// stored values. Empty defaults leave stored null, which stored_values reads as empty just the
// same.
InstanceObject::Extra& InstanceObject::make_extra() {
    if (Extra* e = extra()) return *e;
    auto* e = new Extra;
    if (tag() >= binary_source) {
        e->source = source();
        e->protocol = source_protocol();
    } else if (tag() == defaults_tag && !record->defaults->empty()) {
        e->stored = record->defaults;
    }
    // Tag 0 from here on: new returns pointer-aligned memory, so the low two bits of e are clear.
    word_ = reinterpret_cast<std::uintptr_t>(e);
    return *e;
}

std::string_view InstanceObject::name() const {
    const Extra* e = extra();
    return e && !e->name.empty() ? std::string_view(e->name) : std::string_view(record->name);
}

void InstanceObject::set_source(PyObject* bytes, ProtocolType protocol) {
    Py_INCREF(bytes);
    if (Extra* e = extra()) {
        e->source = bytes;
        e->protocol = protocol;
        return;
    }
    // Without an Extra, the pointer and the protocol share one word. An object pointer's low two
    // bits are zero, leaving room for tag 2 (Binary) or 3 (Compact). This overwrites a defaults
    // tag if one was set.
    word_ = reinterpret_cast<std::uintptr_t>(bytes) | (protocol == ProtocolType::Compact ? compact_source : binary_source);
}

void InstanceObject::set_stored(std::shared_ptr<const ast::FieldMap> stored) {
    // A null or empty map is ignored, so no Extra is allocated to hold nothing.
    if (stored && !stored->empty()) make_extra().stored = std::move(stored);
}

void InstanceObject::set_name(std::string name) {
    // Only a differing name is stored, keeping the common case free of an Extra, since name()
    // falls back to the record's name.
    if (name != record->name) make_extra().name = std::move(name);
}

const ast::FieldMap& InstanceObject::stored_values() const {
    static const ast::FieldMap empty;
    // The defaults tag reads the record's defaults directly, without an Extra.
    if (tag() == defaults_tag) return *record->defaults;
    const Extra* e = extra();
    return e && e->stored ? *e->stored : empty;
}

void InstanceObject::set_value(std::size_t slot, PyObject* obj) {
    PyObject* old = slots[slot].value;
    slots[slot].value = obj;
    Py_XDECREF(old);  // last: releasing may run code that looks at this instance
}

void InstanceObject::assign(std::size_t slot, PyObject* obj) {
    // The state changes first, so from now on read_field and stored_value ignore this slot's
    // message position and stored value.
    slots[slot].assign();
    set_value(slot, obj);
}

const ast::ThriftValue* InstanceObject::stored_value(int slot, std::string_view name, ast::ThriftValue& scratch) const {
    if (slot >= 0) {
        const FieldSlot& s = slots[std::size_t(slot)];
        if (s.in_message()) {
            // A field still in the message is decoded into scratch on every call and never cached
            // here.
            scratch = raw_field_to_tree(*this, std::size_t(slot));
            return &scratch;
        }
        // An assigned field has no stored value; its Python value is the current one.
        if (s.assigned()) return nullptr;
    }
    // A name with no slot still searches the stored values, passing 0 as the slot hint.
    return stored_values().find(name, slot >= 0 ? std::size_t(slot) : 0);
}

Ref new_instance(RecordRef record, const StructMap* structs, bool defaults) {
    Ref obj = make<InstanceObject>(std::move(record), structs);
    if (defaults) value_of<InstanceObject>(obj.get()).use_defaults();
    return obj;
}

Ref new_instance_with_values(RecordRef record, const StructMap* structs, std::shared_ptr<const ast::FieldMap> stored,
                             std::string name) {
    Ref obj = make<InstanceObject>(std::move(record), structs);
    InstanceObject& inst = value_of<InstanceObject>(obj.get());
    inst.set_stored(std::move(stored));
    if (!name.empty()) inst.set_name(std::move(name));
    return obj;
}

Ref new_untyped_instance(std::string name, std::vector<std::string> field_names,
                         std::shared_ptr<const ast::FieldMap> stored) {
    // A fresh record for each call, with an untyped layout and empty defaults; structs is null for
    // these instances.
    auto record = std::make_shared<schema::StructRecord>();
    record->name = std::move(name);
    record->layout = FieldLayout::untyped(std::move(field_names));
    record->defaults = std::make_shared<const ast::FieldMap>();
    return new_instance_with_values(std::move(record), nullptr, std::move(stored));
}

namespace {

InstanceObject& instance_of(PyObject* o) { return value_of<InstanceObject>(o); }

// Reads one field: the Python value, else the stored value converted and
// cached, else None (cached too). A stored value that does not convert
// raises and stays as it is, so that it is still written.
Ref read_field(InstanceObject& self, std::size_t slot) {
    const FieldSlot& s = self.slots[slot];
    // A slot with a Python value ignores the message and stored values until that value is
    // cleared.
    if (PyObject* v = s.value) return Ref::borrow(v);
    Ref result;
    if (s.in_message()) {
        if (s.located()) {
            // Decoding one located scalar decodes all of them into their slots, so this slot's
            // value is usually present afterwards and the raw decode below is skipped.
            decode_located_scalars(self);
            if (PyObject* v = s.value) return Ref::borrow(v);
        }
        result = raw_field_to_py(self, slot);
    } else if (const ast::ThriftValue* stored =
                   s.assigned() ? nullptr : self.stored_values().find(self.layout().slot_names[slot], slot)) {
        result = thrift_value_to_py(*stored, self.record, self.structs);
    } else {
        result = none();
    }
    // The slot takes its own reference and result keeps another for the caller. A conversion that
    // raised never reaches this line, so nothing is cached for it.
    self.set_value(slot, Ref(result).release());
    return result;
}

[[noreturn]] void no_attribute(const InstanceObject& self, PyObject* name) {
    Ref type_name = str(self.name());
    PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%U'", type_name.get(), name);
    throw Error{};
}

PyObject* instance_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        // `struct_name` by position or keyword; every other keyword is a field.
        static constexpr Params<1> params{"ThriftStructInstance()", {"struct_name"}};
        // fields holds every keyword other than struct_name, or is empty when there were none.
        auto [struct_name, fields] = bind_leading(params, args, kwargs);
        std::vector<std::string> names;
        std::vector<Ref> objects;  // held: allocating below may run code
        if (fields) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(fields.get(), &pos, &key, &value)) {
                names.emplace_back(utf8(key));
                objects.push_back(Ref::borrow(value));
            }
        }
        Ref obj = new_untyped_instance(std::string(struct_name.str()), std::move(names), nullptr);
        InstanceObject& self = instance_of(obj.get());
        // Value k goes to slot k, the position at which its name was passed to the untyped layout.
        for (std::size_t slot = 0; slot < objects.size(); ++slot) self.set_value(slot, objects[slot].release());
        return obj.release();
    });
}

PyObject* instance_getattro(PyObject* o, PyObject* name) {
    // Non-string names cannot be fields and take the generic lookup unchanged.
    if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(o, name);
    // Class attributes win over fields; which field names they hide is known
    // per layout, so a field read asks the type nothing.
    return boundary<PyObject*>(nullptr, [&] {
        InstanceObject& self = instance_of(o);
        const FieldLayout& layout = self.layout();
        int slot = layout.slot_of(name);
        if (slot >= 0 && !layout.class_attribute[std::size_t(slot)]) {
            if (PyObject* value = self.slots[slot].value) return Py_NewRef(value);  // read before: nothing runs
            // Decoding or converting can run Python code, so the slow path holds exclusive use of
            // the instance while it fills the slot.
            auto guard = use<InstanceObject>(o, Use::Exclusive);
            return read_field(self, std::size_t(slot)).release();
        }
        // A name that is neither a field nor on the type raises with the struct's own name, e.g.
        // 'Point' object has no attribute 'z'. A field hidden by a class attribute falls through
        // to the generic lookup.
        if (slot < 0 && !_PyType_Lookup(Py_TYPE(o), name)) no_attribute(self, name);
        return own(PyObject_GenericGetAttr(o, name)).release();
    });
}

int instance_setattro(PyObject* o, PyObject* name, PyObject* value) {
    return boundary<int>(-1, [&] {
        // Deletion is refused, so a slot value is replaced here but never removed.
        if (!value) raise(PyExc_AttributeError, "can't delete attribute");
        auto guard = use<InstanceObject>(o, Use::Exclusive);
        InstanceObject& self = instance_of(o);
        int slot = self.layout().slot_of(name);
        // Only layout slots can be set; there is no per-instance attribute store.
        if (slot < 0) no_attribute(self, name);
        // Kept as given: converted only when written.
        if (PyObject_IS_GC(value) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
        self.assign(std::size_t(slot), Ref::borrow(value).release());
        return 0;
    });
}

Ref to_dict(InstanceObject& self) {
    Ref dict = new_dict();
    const FieldLayout& layout = self.layout();
    // Walks fields in declared order, mapped to slots through slot_of_field. Each read decodes and
    // caches any field not yet read, which is why to_dict and repr are bound for exclusive use.
    for (std::size_t i = 0; i < layout.field_names.size(); ++i) {
        std::size_t slot = layout.slot_of_field[i];
        Ref key = Ref::borrow(layout.py_names[slot].get());
        dict_set(dict, key, read_field(self, slot));
    }
    return dict;
}

Ref instance_repr(InstanceObject& self) {
    Ref parts = new_list();
    const FieldLayout& layout = self.layout();
    for (std::size_t i = 0; i < layout.field_names.size(); ++i) {
        std::size_t slot = layout.slot_of_field[i];
        Ref value = read_field(self, slot);
        // Each part is name=repr of the value, so two fields give e.g. Point(x=1, y=2).
        Ref text = own(PyUnicode_FromFormat("%U=%R", layout.py_names[slot].get(), value.get()));
        check(PyList_Append(parts.get(), text.get()));
    }
    Ref sep = str(", ");
    Ref joined = own(PyUnicode_Join(sep.get(), parts.get()));
    Ref name = str(self.name());
    return own(PyUnicode_FromFormat("%U(%U)", name.get(), joined.get()));
}

Ref field_names(InstanceObject& self) {
    const FieldLayout& layout = self.layout();
    const auto& names = layout.field_names;
    Ref list = new_list(Py_ssize_t(names.size()));
    // Names come in declared field order, each item a new reference to the layout's cached str.
    for (std::size_t i = 0; i < names.size(); ++i)
        list_set(list, Py_ssize_t(i), Ref::borrow(layout.py_names[layout.slot_of_field[i]].get()));
    return list;
}

Ref struct_name(InstanceObject& self) { return str(self.name()); }

int instance_traverse(PyObject* o, visitproc visit, void* arg) {
    // When the box's alive flag is off, the slots are not read and nothing is visited.
    if (!box<InstanceObject>(o)->alive) return 0;
    const InstanceObject& self = instance_of(o);
    for (std::size_t i = 0, n = self.layout().slots(); i < n; ++i) Py_VISIT(self.slots[i].value);
    // Instances of a heap type hold a reference to it, so the type is visited as well.
    Py_VISIT(Py_TYPE(o));
    return 0;
}

int instance_clear(PyObject* o) {
    if (!box<InstanceObject>(o)->alive) return 0;
    InstanceObject& self = instance_of(o);
    // Only the values are cleared and each slot keeps its state. A field still in the message
    // decodes again on its next read, while an assigned one then reads as None.
    for (std::size_t i = 0, n = self.layout().slots(); i < n; ++i) Py_CLEAR(self.slots[i].value);
    return 0;
}

PyMethodDef instance_methods[] = {
    {"field_names", cfunc(&method_noargs<&field_names>), METH_NOARGS, "field_names($self)\n--\n\n"},
    {"to_dict", cfunc(&method_noargs<&to_dict, Use::Exclusive>), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef instance_getset[] = {
    {"struct_name", getter<&struct_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Declared defaults fill absent fields, and nested structs resolve through the record's own struct
// map.
Ref struct_new_instance(const RecordRef& record) { return new_instance(record, record->struct_map.get(), true); }

Ref struct_new_instance_from_dict(const RecordRef& record, PyObject* items) {
    Ref obj = struct_new_instance(record);
    InstanceObject& self = instance_of(obj.get());
    const FieldLayout& layout = self.layout();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Released after the walk (two keys of one text, from str subclasses):
    // releasing may run code that changes the dict.
    std::vector<Ref> replaced;
    while (PyDict_Next(items, &pos, &key, &value)) {
        // Keys that are not strings or not fields are skipped silently, unlike attribute
        // assignment, which raises.
        if (!PyUnicode_Check(key)) continue;
        int slot = layout.slot_of(key);
        if (slot < 0) continue;
        FieldSlot& s = self.slots[std::size_t(slot)];
        // Taking the old value out first leaves assign nothing to release during the walk.
        if (s.value) replaced.push_back(Ref::steal(std::exchange(s.value, nullptr)));
        self.assign(std::size_t(slot), Ref::borrow(value).release());
    }
    // replaced releases its values here, once the walk is over.
    return obj;
}

PyTypeObject* instance_class() {
    // A collector-aware type with no per-instance dict; attribute access is routed through the
    // field slots by the handlers above.
    return define_type<InstanceObject>({
        "ThriftStructInstance",
        "ThriftStructInstance(struct_name, **kwargs)\n--\n\n"
        "A live instance of a Thrift struct.\n"
        "\n"
        "Fields are accessible as Python attributes (``instance.field_name``).\n"
        "Unknown attribute names raise ``AttributeError``.",
        {{Py_tp_new, reinterpret_cast<void*>(&instance_new)},
         {Py_tp_getattro, reinterpret_cast<void*>(&instance_getattro)},
         {Py_tp_setattro, reinterpret_cast<void*>(&instance_setattro)},
         {Py_tp_repr, reinterpret_cast<void*>(&unary<&instance_repr, Use::Exclusive>)},
         {Py_tp_traverse, reinterpret_cast<void*>(&instance_traverse)},
         {Py_tp_clear, reinterpret_cast<void*>(&instance_clear)},
         {Py_tp_methods, instance_methods},
         {Py_tp_getset, instance_getset}},
        Py_TPFLAGS_HAVE_GC,
    });
}

}  // namespace vantrel::py
