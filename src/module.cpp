// The module entry: multi-phase initialisation whose one execution step adds
// the classes in their fixed order.
#include "python/rpc/async_client.hpp"
#include "python/asyncio/futures.hpp"
#include "python/rpc/client.hpp"
#include "python/binding/wire_settings.hpp"
#include "python/rpc/messages.hpp"
#include "python/binding/host.hpp"
#include "python/values/instance.hpp"
#include "python/schema/schema.hpp"
#include "python/values/serialize.hpp"
#include "python/server/server.hpp"
#include "python/schema/thrift_parser.hpp"

namespace {

using namespace vantrel::py;

struct ClassEntry {
    const char* name;
    PyTypeObject* (*create)();
};

constexpr ClassEntry classes[] = {
    {"ThriftParser", parser_class},
    {"BinaryProtocol", binary_protocol_class},
    {"ThriftStruct", struct_class},
    {"ThriftField", field_class},
    {"ThriftStructInstance", instance_class},
    {"PyThriftService", service_class},
    {"PyThriftMethod", method_class},
    {"ThriftServer", server_class},
    {"ProtocolType", protocol_type_class},
    {"CompactProtocol", compact_protocol_class},
    {"JSONProtocol", json_protocol_class},
    {"TransportType", transport_type_class},
    {"ThriftClient", client_class},
    {"AsyncThriftClient", async_client_class},
    {"ThriftApplicationException", application_exception_class},
};

PyObject* stop_servers_at_exit(PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [] {
        stop_all_servers_at_exit();
        // Then the runtime of the asyncio clients, while its thread may
        // still take the interpreter lock to let its state go.
        WithoutPython unlocked;
        futures::shutdown_shared_runtime();
        return none().release();
    });
}

PyMethodDef at_exit_def = {"_stop_servers_at_exit", stop_servers_at_exit, METH_NOARGS, nullptr};

// Servers still running when the interpreter exits are stopped first, and
// the asyncio clients' runtime with them, while their threads may still take
// the interpreter lock.
void register_at_exit() {
    static bool registered = false;
    if (registered) return;
    Ref callback = own(PyCFunction_New(&at_exit_def, nullptr));
    Ref atexit = own(PyImport_ImportModule("atexit"));
    own(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    registered = true;
}

int exec_module(PyObject* module) {
    return boundary<int>(-1, [&] {
        for (const ClassEntry& entry : classes) {
            PyTypeObject* type = entry.create();
            check(PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(type)));
        }
        check(PyModule_AddStringConstant(module, "__version__", VANTREL_VERSION));
        // Imported here, on an interpreter thread: imported first on one of
        // our native threads, threading would take that thread for the main
        // one and wait for it at exit.
        own(PyImport_ImportModule("threading"));
        register_at_exit();
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vantrel",
    "A Python module implemented natively: Thrift IDL parsing, serialization and RPC.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_vantrel() { return PyModuleDef_Init(&module_def); }
