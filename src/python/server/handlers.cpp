/*
 * Turns one decoded call into reply bytes by calling a registered Python handler with the call's
 * arguments as keywords. invoke_python_handler converts the arguments and vectorcalls the handler.
 * A coroutine function's awaitable comes back unencoded, while a plain result is encoded by
 * build_reply_body. A raised exception goes to declared_exception_reply, which matches the class's
 * short name against the method's declared exceptions and writes the exception's attributes as
 * that field of a REPLY; any other exception is put back and propagates as Error. Everything here
 * expects the interpreter lock to be held.
 */
#include "python/server/handlers.hpp"

#include <array>
#include <vector>

#include "python/rpc/envelope.hpp"
#include "python/values/value.hpp"
#include "python/values/writer.hpp"

namespace vantrel::py {

namespace {

using protocol::MessageType;

// A method without a result is recorded as a Struct-kind type named "void".
bool is_void(const ast::ThriftType& type) { return type.kind == ast::Kind::Struct && type.name == "void"; }

// The declared exception field that an exception class named `short_name`
// stands for: the first struct-typed field whose type is that name, bare or
// after an include prefix.
const ast::ThriftField* declared_exception(const schema::MethodRecord& method, std::string_view short_name) {
    for (const ast::ThriftField& field : method.exceptions) {
        if (field.field_type.kind != ast::Kind::Struct) continue;
        std::string_view declared = field.field_type.name;
        if (declared == short_name) return &field;
        // Example: a declared type "shared.NotFound" matches the short name "NotFound" through the
        // text after its last dot.
        if (auto dot = declared.rfind('.'); dot != std::string_view::npos && declared.substr(dot + 1) == short_name)
            return &field;
    }
    return nullptr;
}

// The fields of a declared exception struct taken from the exception's
// attributes; a struct of one field that finds none carries the text.
Ref exception_fields(PyObject* exception, const ast::ThriftField& field, const schema::StructMap* structs) {
    Ref values = new_dict();
    auto record = schema::find_struct(structs, field.field_type.name);
    if (!record) return values;
    for (const ast::ThriftField& f : record->fields) {
        // An attribute that is absent is skipped, but any other lookup failure propagates as
        // Error.
        Ref value = Ref::steal(PyObject_GetAttrString(exception, f.name.c_str()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
            PyErr_Clear();
            continue;
        }
        check(PyDict_SetItemString(values.get(), f.name.c_str(), value.get()));
    }
    // Example: for a struct whose only field is "message", an exception without that attribute
    // gives {"message": the exception's text}.
    if (PyDict_GET_SIZE(values.get()) == 0 && record->fields.size() == 1)
        dict_set(values, str(record->fields[0].name), str(exception_text(exception)));
    return values;
}

protocol::ByteBuffer exception_reply(const ast::ThriftField& field, PyObject* values,
                                              const schema::StructMap* structs, std::string_view name,
                                              std::int32_t seqid, net::ProtocolType protocol) {
    protocol::ByteBuffer out(256);
    try {
        envelope::with_codec(protocol, [&]<class C>(C) {
            using W = typename C::Writer;
            envelope::write_message<W>(out, name, MessageType::Reply, seqid, [&](W& w) {
                // The field carries the declared exception's id, which lets the client tell which
                // exception came back; no field 0 is written.
                w.write_field_begin(protocol::TType::Struct, field.id);
                write_value_with_structs(w, field.field_type, values, structs);
                w.write_field_end();
            });
        });
    } catch (const protocol::ProtocolError& e) {
        // An encoding failure reaches Python as OSError.
        raise(PyExc_OSError, e.display());
    }
    return out;
}

}  // namespace

ServedMethod::ServedMethod(std::shared_ptr<const schema::MethodRecord> m, std::shared_ptr<const schema::StructRecord> a)
    : method(std::move(m)), arguments(std::move(a)) {
    // The keyword tuple is built once per method, in slot order, so every call can reuse it as the
    // vectorcall keyword names.
    const schema::FieldLayout& names = *arguments->layout;
    Ref tuple = own(PyTuple_New(Py_ssize_t(names.slots())));
    for (std::size_t slot = 0; slot < names.slots(); ++slot)
        PyTuple_SET_ITEM(tuple.get(), Py_ssize_t(slot), Ref::borrow(names.py_names[slot].get()).release());
    keywords = SharedRef(std::move(tuple));
}

protocol::ByteBuffer build_reply_body(const ast::ThriftType& return_type, PyObject* result,
                                      const schema::StructMap* structs, std::string_view name, std::int32_t seqid,
                                      net::ProtocolType protocol) {
    protocol::ByteBuffer out(256);
    try {
        envelope::with_codec(protocol, [&]<class C>(C) {
            using W = typename C::Writer;
            envelope::write_message<W>(out, name, MessageType::Reply, seqid, [&](W& w) {
                // The body stays an empty struct, and the result is never inspected.
                if (is_void(return_type)) return;  // the result is ignored
                // Field id 0 holds the success value.
                w.write_field_begin(protocol::type_code(return_type.kind), 0);
                write_value_with_structs(w, return_type, result, structs);
                w.write_field_end();
            });
        });
    } catch (const protocol::ProtocolError& e) {
        raise(PyExc_OSError, e.display());
    }
    return out;
}

CallOutcome invoke_python_handler(const ServedMethod& served, const RegisteredHandler& handler,
                                  const std::shared_ptr<const schema::StructMap>& structs, net::ProtocolType protocol,
                                  const protocol::MessageHeader& header, const ast::FieldMap& arguments) {
    const schema::MethodRecord& method = *served.method;
    const schema::FieldLayout& names = *served.arguments->layout;
    // One keyword per argument name, by vectorcall: no dict per call.
    std::size_t n = names.slots();
    // Up to 16 arguments live in fixed arrays; more go to the vectors. The stack has one extra
    // slot in front, which PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite.
    constexpr std::size_t inline_arguments = 16;
    std::array<Ref, inline_arguments> inline_values;
    std::array<PyObject*, inline_arguments + 1> inline_stack;
    std::vector<Ref> heap_values;
    std::vector<PyObject*> heap_stack;
    Ref* values = inline_values.data();
    PyObject** stack = inline_stack.data();
    if (n > inline_arguments) {
        heap_values.resize(n);
        heap_stack.resize(n + 1);
        values = heap_values.data();
        stack = heap_stack.data();
    }
    for (std::size_t slot = 0; slot < n; ++slot) {
        // A missing argument becomes None. Example: with n = 3, stack[1..3] hold the values and
        // stack[0] stays free.
        const ast::ThriftValue* value = arguments.find(names.slot_names[slot], slot);
        values[slot] = value ? thrift_value_to_py(*value, structs, structs.get()) : none();
        stack[slot + 1] = values[slot].get();
    }
    // The handler may let the lock go and take it again: a thread that
    // finalization ends there parks.
    Ref result = Ref::steal(parking_on_exit([&] {
        // The positional count is 0, so all n values are passed as keywords named by the tuple
        // built in the constructor.
        return PyObject_Vectorcall(handler.handler.get(), stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   served.keywords.get());
    }));
    if (result) {
        // For a coroutine function nothing is encoded here: the reply stays empty and the caller
        // runs the awaitable and encodes its result.
        if (handler.is_coroutine) return CallOutcome{protocol::ByteBuffer(), SharedRef(std::move(result))};
        return CallOutcome{build_reply_body(method.return_type, result.get(), structs.get(), header.name, header.seqid,
                                            protocol),
                           SharedRef()};
    }
    // A raised exception: one of the declared ones goes back as a REPLY.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes the value an exception instance, whose type name is what the declared
    // match reads.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    if (auto reply = declared_exception_reply(served, v.get(), structs.get(), header, protocol))
        return CallOutcome{std::move(*reply), SharedRef()};
    // Ownership goes back to the error indicator, so the thrown Error carries the original
    // exception.
    PyErr_Restore(t.release(), v.release(), tb.release());
    throw Error{};
}

std::optional<protocol::ByteBuffer> declared_exception_reply(const ServedMethod& served, PyObject* exception,
                                                             const schema::StructMap* structs,
                                                             const protocol::MessageHeader& header,
                                                             net::ProtocolType protocol) {
    // tp_name may carry a module path such as "pkg.mod.Class"; only the text after the last dot is
    // compared.
    std::string_view short_name = Py_TYPE(exception)->tp_name;
    if (auto dot = short_name.rfind('.'); dot != std::string_view::npos) short_name.remove_prefix(dot + 1);
    const ast::ThriftField* field = declared_exception(*served.method, short_name);
    // Undeclared exceptions give nullopt and are left to the caller to propagate.
    if (!field) return std::nullopt;
    Ref fields = exception_fields(exception, *field, structs);
    return exception_reply(*field, fields.get(), structs, header.name, header.seqid, protocol);
}

}  // namespace vantrel::py
