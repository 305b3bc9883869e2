/*
 * Exposes the native ProtocolType and TransportType values to Python as two enumeration-like
 * classes. add_members creates each member object once and keeps it in the module-level arrays,
 * then publishes it as a class attribute. to_python reads those arrays, so it relies on the class
 * functions having run first. Both classes print as text like "TransportType.Buffered" and convert
 * with int(). Only TransportType can be constructed and compared by value.
 */
#include "python/binding/wire_settings.hpp"

#include <array>
#include <string>

namespace vantrel::py {
namespace {

// Native layouts of the two classes; distinct types keep their type objects apart.
struct ProtocolTypeValue {
    ProtocolType value;
};
struct TransportTypeValue {
    TransportType value;
};

// Position i names the member built from E(i), so the order here fixes each member's numeric
// value: "Compact" is member 1 and "Buffered" is member 1.
constexpr std::array<const char*, 3> protocol_names{"Binary", "Compact", "JSON"};
constexpr std::array<const char*, 2> transport_names{"Framed", "Buffered"};

// Held for the life of the process, like the types themselves.
std::array<PyObject*, protocol_names.size()> protocol_members{};
std::array<PyObject*, transport_names.size()> transport_members{};

Ref protocol_repr(ProtocolTypeValue& self) {
    // The value indexes the names array directly: a value of 2 prints as "ProtocolType.JSON".
    // Instances are only ever built from the in-range E(i) values.
    return str(std::string("ProtocolType.") + protocol_names[std::size_t(self.value)]);
}
Ref protocol_int(ProtocolTypeValue& self) { return integer(int(self.value)); }

Ref transport_repr(TransportTypeValue& self) {
    return str(std::string("TransportType.") + transport_names[std::size_t(self.value)]);
}
Ref transport_int(TransportTypeValue& self) { return integer(int(self.value)); }

PyObject* transport_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        // kwargs is null when the call passes no keywords, so it is tested before its size is
        // read.
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
            raise(PyExc_TypeError, "TransportType() takes no arguments");
        // A fresh object: equal to TransportType.Framed, not identical to it.
        return make<TransportTypeValue>(TransportType::Framed).release();
    });
}

// Equality by integer value with members and with anything that converts to
// an int; everything else is left to Python.
PyObject* transport_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators get NotImplemented from both sides, so Python raises TypeError for them.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return boundary<PyObject*>(nullptr, [&] {
        long long mine = (long long)value_of<TransportTypeValue>(self).value;
        long long theirs = 0;
        if (is_instance<TransportTypeValue>(other)) {
            theirs = (long long)value_of<TransportTypeValue>(other).value;
        } else {
            // PyNumber_Index accepts ints and anything with __index__. For other objects the error
            // is cleared and NotImplemented is returned, so Python falls back to identity:
            // TransportType.Framed == "Framed" gives False.
            Ref index = Ref::steal(PyNumber_Index(other));
            if (!index) {
                drop_conversion_error();
                return Ref::borrow(Py_NotImplemented).release();
            }
            int overflow = 0;
            theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
            // Members hold only 0 and 1, so -1 can never match.
            if (overflow) theirs = -1;  // equal to no member
        }
        // One expression serves both operators. For example, mine 1, theirs 1 and Py_NE give (true
        // == false), which is False.
        return boolean((mine == theirs) == (op == Py_EQ)).release();
    });
}

template <class T, class E, std::size_t N>
void add_members(PyTypeObject* type, std::array<PyObject*, N>& members, const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        // A slot is filled only when empty, so calling the class function again republishes the
        // same objects. The array keeps its own reference for good.
        if (!members[i]) members[i] = make<T>(E(i)).release();
        set_class_attr(type, names[i], Ref::borrow(members[i]));
    }
}

}  // namespace

PyTypeObject* protocol_type_class() {
    PyTypeObject* type = define_type<ProtocolTypeValue>({
        "ProtocolType",
        nullptr,
        {{Py_tp_repr, reinterpret_cast<void*>(&unary<&protocol_repr>)},
         {Py_tp_str, reinterpret_cast<void*>(&unary<&protocol_repr>)},
         {Py_nb_int, reinterpret_cast<void*>(&unary<&protocol_int>)}},
    });
    add_members<ProtocolTypeValue, ProtocolType>(type, protocol_members, protocol_names);
    return type;
}

PyTypeObject* transport_type_class() {
    PyTypeObject* type = define_type<TransportTypeValue>({
        "TransportType",
        "TransportType()\n--\n\n"
        "Transport layer to use when reading/writing Thrift messages over TCP.\n"
        "\n"
        "* `Framed`   \u2013 each message is prefixed by a 4-byte big-endian frame length.\n"
        "* `Buffered` \u2013 messages are written directly to the socket with no framing.",
        {{Py_tp_new, reinterpret_cast<void*>(&transport_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&unary<&transport_repr>)},
         {Py_tp_str, reinterpret_cast<void*>(&unary<&transport_repr>)},
         {Py_tp_richcompare, reinterpret_cast<void*>(&transport_richcompare)},
         {Py_nb_int, reinterpret_cast<void*>(&unary<&transport_int>)}},
    });
    add_members<TransportTypeValue, TransportType>(type, transport_members, transport_names);
    return type;
}

Ref to_python(ProtocolType value) { return Ref::borrow(protocol_members[std::size_t(value)]); }
Ref to_python(TransportType value) { return Ref::borrow(transport_members[std::size_t(value)]); }

ProtocolType protocol_arg(const Arg& arg) {
    // Only real members are accepted. A plain int is rejected even though it compares equal to a
    // TransportType member.
    if (!is_instance<ProtocolTypeValue>(arg.obj)) arg.type_error("ProtocolType");
    return value_of<ProtocolTypeValue>(arg.obj).value;
}

TransportType transport_arg(const Arg& arg) {
    if (!is_instance<TransportTypeValue>(arg.obj)) arg.type_error("TransportType");
    return value_of<TransportTypeValue>(arg.obj).value;
}

}  // namespace vantrel::py
