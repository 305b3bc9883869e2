/*
 * Defines ThriftApplicationException, an Exception subclass built from a type spec with read-only
 * message and type_ members. Also holds the out-of-line RPC message code: building a call frame,
 * decoding a reply, and raising the RuntimeError for a declared service exception.
 * build_call_frame and decode_reply_bytes pick a codec through envelope::with_codec and pass its
 * concrete writer or reader to the templates in messages. The exception type is created on first
 * request and cached in a file-level pointer.
 */
#include "python/rpc/messages.hpp"

#include <structmember.h>


namespace vantrel::py {

// ---------------------------------------------------------------- ThriftApplicationException

namespace {

// An Exception with two read-only members.
struct ApplicationException {
    PyBaseExceptionObject base;
    PyObject* message;
    std::int32_t type;
};

PyTypeObject* application_exception_type = nullptr;

ApplicationException* as_application_exception(PyObject* o) { return reinterpret_cast<ApplicationException*>(o); }

constexpr Params<2> application_exception_params{"ThriftApplicationException()", {"message", "type_"}};

// The message and type code from (message, type_), by position or keyword.
std::pair<PyObject*, std::int32_t> application_exception_args(PyObject* args, PyObject* kwargs) {
    auto [message, type] = bind(application_exception_params, args, kwargs);
    // Called only for its argument check; the text itself is not kept.
    message.str();
    // type_ must fit in int32, or binding raises.
    return {message.obj, std::int32_t(type.integer(INT32_MIN, INT32_MAX))};
}

PyObject* application_exception_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        auto [message, code] = application_exception_args(args, kwargs);
        // The base Exception gets (message, code) as positions, so args holds both even when the
        // caller used keywords.
        Ref positional = own(Py_BuildValue("(Oi)", message, code));
        Ref self = own(reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_new(type, positional.get(), nullptr));
        // The instance takes its own reference to message, which clear and dealloc release.
        as_application_exception(self.get())->message = Ref::borrow(message).release();
        as_application_exception(self.get())->type = code;
        return self.release();
    });
}

// Keyword construction works too: the arguments become `args` as positions.
int application_exception_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary<int>(-1, [&] {
        auto [message, code] = application_exception_args(args, kwargs);
        Ref positional = own(Py_BuildValue("(Oi)", message, code));
        // Exception's own init rejects keyword arguments, so it gets only the rebuilt positional
        // tuple.
        return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self, positional.get(), nullptr);
    });
}

PyObject* application_exception_repr(PyObject* self) {
    return boundary<PyObject*>(nullptr, [&] {
        auto* e = as_application_exception(self);
        // A missing message shows as empty text.
        std::string text = e->message ? std::string(utf8(e->message)) : std::string();
        return str("ThriftApplicationException(type=" + std::to_string(e->type) + ", message=" + ast::quote(text) + ")")
            .release();
    });
}

PyObject* application_exception_str(PyObject* self) {
    PyObject* message = as_application_exception(self)->message;
    // str() returns the message object itself, or None when it is unset.
    return Ref::borrow(message ? message : Py_None).release();
}

int application_exception_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_application_exception(self)->message);
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

int application_exception_clear(PyObject* self) {
    Py_CLEAR(as_application_exception(self)->message);
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

void application_exception_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The object is untracked before its member is cleared, so the collector never walks a
    // half-torn object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_application_exception(self)->message);
    reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_dealloc(self);
    // The type pointer was saved before the base dealloc freed the object. This drops the
    // reference the instance held on its type.
    Py_DECREF(type);
}

PyMemberDef application_exception_members[] = {
    {"message", T_OBJECT, offsetof(ApplicationException, message), READONLY, nullptr},
    {"type_", T_INT, offsetof(ApplicationException, type), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject* application_exception_class() {
    // The type is built once and reused.
    if (application_exception_type) return application_exception_type;
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(&application_exception_new)},
        {Py_tp_init, reinterpret_cast<void*>(&application_exception_init)},
        {Py_tp_repr, reinterpret_cast<void*>(&application_exception_repr)},
        {Py_tp_str, reinterpret_cast<void*>(&application_exception_str)},
        {Py_tp_traverse, reinterpret_cast<void*>(&application_exception_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&application_exception_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&application_exception_dealloc)},
        {Py_tp_members, application_exception_members},
        {Py_tp_doc, const_cast<char*>("ThriftApplicationException(message, type_)\n--\n\n"
                                      "A Thrift application-level exception returned by the remote server.")},
        {0, nullptr},
    };
    PyType_Spec spec{"vantrel.ThriftApplicationException", int(sizeof(ApplicationException)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    Ref bases = own(PyTuple_Pack(1, PyExc_Exception));
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
    if (!type) throw Error{};
    // The dotted spec name in tp_name is replaced by the bare class name.
    type->tp_name = "ThriftApplicationException";
    application_exception_type = type;
    return type;
}

Ref new_application_exception(std::string_view message, std::int32_t type) {
    // s# passes an explicit length, so the text needs no terminator and may hold NUL bytes.
    Ref args = own(Py_BuildValue("(s#i)", message.data(), Py_ssize_t(message.size()), type));
    // Calling the type runs both new and init, as a Python-side construction would.
    return own(PyObject_Call(reinterpret_cast<PyObject*>(application_exception_class()), args.get(), nullptr));
}

// ---------------------------------------------------------------- call frames

namespace messages {

void raise_declared_exception(const std::string& name, std::int16_t id, PyObject* value) {
    // The text is left empty when the value has no readable repr; anything
    // but an ordinary conversion error (an interrupt, say) propagates.
    std::string text;
    try {
        Ref repr = own(PyObject_Repr(value));
        Ref s = own(PyObject_Str(repr.get()));
        text = utf8(s.get());
    } catch (const Error&) {
        drop_conversion_error();
    }
    // For name io_error and id 1 the text starts "Service exception 'io_error' (field 1): ",
    // followed by the quoted repr.
    std::string message = "Service exception '" + name + "' (field " + std::to_string(id) + "): " + ast::quote(text);
    // The same RuntimeError, carrying what code needs to act on it without
    // parsing the message.
    Ref exception = own(PyObject_CallFunction(PyExc_RuntimeError, "s#", message.data(), Py_ssize_t(message.size())));
    // A failure to set any attribute raises at once, before the RuntimeError is set.
    check(PyObject_SetAttrString(exception.get(), "field_name", str(name).get()));
    check(PyObject_SetAttrString(exception.get(), "field_id", integer(id).get()));
    check(PyObject_SetAttrString(exception.get(), "value", value));
    // The instance is set as the pending error, and Error is thrown to unwind to the boundary that
    // reports it.
    PyErr_SetObject(PyExc_RuntimeError, exception.get());
    throw Error{};
}

}  // namespace messages

protocol::ByteBuffer build_call_frame(const schema::MethodRecord& method, protocol::MessageType type, std::int32_t seqid,
                                      PyObject* kwargs, const schema::StructMap* structs, ProtocolType protocol) {
    protocol::ByteBuffer buffer(256);
    envelope::with_codec(protocol, [&]<class C>(C) {
        // The writer template receives the concrete writer of the chosen protocol.
        messages::write_call<typename C::Writer>(buffer, method, type, seqid, kwargs, structs);
    });
    return buffer;
}

Ref decode_reply_bytes(std::string_view reply, const ast::ThriftType& return_type,
                       const std::vector<ast::ThriftField>& exceptions,
                       const std::shared_ptr<const schema::StructMap>& structs, ProtocolType protocol) {
    // Reply decoding dispatches on the protocol the same way. The result, or the raised exception,
    // comes from read_reply.
    return envelope::with_codec(protocol, [&]<class C>(C) {
        return messages::read_reply<typename C::Reader>(reply, return_type, exceptions, structs);
    });
}

}  // namespace vantrel::py
