// The Python host for the targets that need it: one interpreter for the whole
// run, with vantrel built in and this folder on sys.path, so that a target's
// Python half (NAME_fuzz.py) and the shared schema (fuzz_schema.py) import.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" PyObject* PyInit_vantrel();

namespace fuzz {

// A failure that got this far is a fault: show the Python exception (if
// any) and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* where) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "uncaught failure in %s\n", where);
    std::abort();
}

inline PyObject* checked(PyObject* result, const char* where) {
    if (!result) fail(where);
    return result;
}

inline void start_python() {
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;  // every object through the sanitizer's allocator
    Py_PreInitialize(&pre);
    PyImport_AppendInittab("vantrel", PyInit_vantrel);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.site_import = 0;
    PyConfig_SetBytesString(&config, &config.home, FUZZ_PYTHON_HOME);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    PyObject* path = PySys_GetObject("path");
    PyObject* dir = checked(PyUnicode_FromString(FUZZ_DIR), "start");
    if (PyList_Insert(path, 0, dir) < 0) fail("start");
    Py_DECREF(dir);
}

inline PyObject* import(const char* module) { return checked(PyImport_ImportModule(module), module); }

inline PyObject* attribute(PyObject* obj, const char* name) {
    return checked(PyObject_GetAttrString(obj, name), name);
}

}  // namespace fuzz

// A target whose checks are all in Python: `one(data: bytes)` of MODULE
// runs per input and raises only for a fault.
#define FUZZ_PYTHON_TARGET(MODULE)                                                          \
    static PyObject* fuzz_one = nullptr;                                                    \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                                    \
        fuzz::start_python();                                                               \
        fuzz_one = fuzz::attribute(fuzz::import(MODULE), "one");                            \
        return 0;                                                                           \
    }                                                                                       \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {     \
        PyObject* bytes = fuzz::checked(                                                    \
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), Py_ssize_t(size)), MODULE); \
        PyObject* result = PyObject_CallOneArg(fuzz_one, bytes);                            \
        Py_DECREF(bytes);                                                                   \
        fuzz::checked(result, MODULE);                                                      \
        Py_DECREF(result);                                                                  \
        return 0;                                                                           \
    }
