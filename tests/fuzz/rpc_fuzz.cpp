// The server's call reader and the clients' reply decoder over a service of
// every type. The first byte picks the protocol, the side, and for a reply
// the method it answers. A call read whole becomes the handler's Python
// arguments; a reply gives a result or raises what it says.
#include "python_host.hpp"

#include <vector>

#include "python/rpc/envelope.hpp"
#include "python/rpc/messages.hpp"
#include "python/values/instance.hpp"
#include "python/schema/thrift_parser.hpp"

using namespace vantrel;

namespace {

// A service method resolved against the schema, paired with the struct record that describes its
// arguments, which is used to read calls.
struct Method {
    std::shared_ptr<const schema::MethodRecord> record;
    std::shared_ptr<const schema::StructRecord> arguments;
};

// These globals are set once in LLVMFuzzerInitialize and shared by every input.
std::shared_ptr<const schema::StructMap> structs;
std::vector<Method> methods;
PyObject* deep = nullptr;
PyObject* refused = nullptr;

// Python values of every argument of a call the server has read.
template <class R>
void read_call(const std::uint8_t* data, std::size_t size) {
    // arguments and method are declared outside the try so they survive past it for the conversion
    // to Python.
    std::optional<ast::FieldMap> arguments;
    const Method* method = nullptr;
    try {
        py::envelope::CallReader<R> reader(data, size);
        // The search is linear on the header's name, and a later method of the same name replaces
        // an earlier match. A call to a name that no method has is dropped.
        for (const Method& m : methods)
            if (m.record->name == reader.header().name) method = &m;
        if (!method) return;
        // A ProtocolError here means malformed input, which is expected and ends this input
        // quietly.
        arguments = reader.arguments(*method->arguments, structs.get());
    } catch (const protocol::ProtocolError&) {
        return;
    }
    // Failures from here on are not caught locally: a py::Error reaches LLVMFuzzerTestOneInput,
    // which calls fuzz::fail.
    py::Ref instance = py::new_instance_with_values(py::RecordRef(structs, method->arguments.get()), structs.get(),
                                                    std::make_shared<const ast::FieldMap>(std::move(*arguments)));
    py::own(PyObject_CallOneArg(deep, instance.get()));
}

void read_reply(const std::uint8_t* data, std::size_t size, const Method& method, py::ProtocolType protocol) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    const schema::MethodRecord& m = *method.record;
    // The lambda turns a thrown py::Error into a null result, so the pending Python exception can
    // be examined below instead of failing at once.
    py::Ref result = py::Ref::steal(
        [&]() -> PyObject* {
            try {
                return py::decode_reply_bytes(reply, m.return_type, m.exceptions, structs, protocol).release();
            } catch (const py::Error&) {
                return nullptr;
            }
        }());
    if (!result) {
        PyObject *type, *value, *traceback;
        // PyErr_Fetch clears the error indicator. Normalizing ensures that value is an exception
        // instance when it is handed to refused_reply.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        py::Ref t = py::Ref::steal(type), v = py::Ref::steal(value), tb = py::Ref::steal(traceback);
        py::Ref verdict = py::own(PyObject_CallOneArg(refused, v.get()));
        // Only an identity match with Py_True accepts the exception as an outcome the reply may
        // produce. Otherwise the fetched error is restored and rethrown, which fails the run.
        if (verdict.get() == Py_True) return;
        PyErr_Restore(t.release(), v.release(), tb.release());
        throw py::Error{};
    }
    py::own(PyObject_CallOneArg(deep, result.get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    PyObject* schema = fuzz::import("fuzz_schema");
    structs = py::struct_map_of(py::value_of<py::ParserObject>(fuzz::attribute(schema, "parser")));
    const schema::ServiceRecord& service = *py::value_of<py::ServiceObject>(fuzz::attribute(schema, "SERVICE")).record;
    for (const auto& declared : service.methods) {
        auto method = schema::resolve_method(*declared, *structs);
        methods.push_back(Method{method, schema::arguments_record(*method)});
    }
    deep = fuzz::attribute(schema, "deep");
    refused = fuzz::attribute(schema, "refused_reply");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte is split three ways. For example, a byte of 13 gives protocol 13 % 3 = 1; 13
    // / 3 = 4, which is even, so the side is a call; and 13 / 6 = 2 selects the method at index 2
    // modulo the method count.
    auto protocol = py::ProtocolType(data[0] % 3);
    bool call = data[0] / 3 % 2 == 0;
    // The modulo needs at least one method in the service. The method is chosen even for a call
    // but is used only for a reply, since a call finds its method by name.
    const Method& method = methods[data[0] / 6 % methods.size()];
    try {
        if (call) {
            // with_codec picks the codec from the runtime protocol, and the template lambda
            // instantiates read_call with that codec's Reader.
            py::envelope::with_codec(protocol, [&]<class C>(C) { read_call<typename C::Reader>(data + 1, size - 1); });
        } else {
            read_reply(data + 1, size - 1, method, protocol);
        }
    } catch (const py::Error&) {
        fuzz::fail("rpc");
    }
    return 0;
}
