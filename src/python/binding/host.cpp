/*
 * Implements the helpers that host.hpp declares. These are a queue of deferred reference releases,
 * raising Python errors and turning them into text, direct descriptor output, and finalization
 * checks with thread parking. They also cover argument binding and conversion and heap type
 * creation. release_anywhere queues a reference when its thread lacks the lock and sets
 * releases_pending. boundary and WithPython check that flag and call release_pending, which drops
 * the queued references under the lock.
 */
#include "python/binding/host.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <vector>

namespace vantrel::py {

// Read relaxed as a cheap test; the mutex guards the list itself, and a stale false only delays
// the drops to a later entry.
std::atomic<bool> releases_pending{false};

namespace {
std::mutex pending_mutex;
// A leaked heap vector has no static destructor, so releases during process exit still find it.
std::vector<PyObject*>* pending = new std::vector<PyObject*>();  // never freed: used until exit
}  // namespace

// Before initialization or after finalization the reference is simply not dropped. A thread that
// holds the lock drops it at once; any other thread queues it.
void release_anywhere(PyObject* o) noexcept {
    if (!Py_IsInitialized()) return;  // the interpreter is gone; nothing to give back
    if (PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    std::lock_guard lock(pending_mutex);
    pending->push_back(o);
    releases_pending.store(true, std::memory_order_relaxed);
}

// The caller must hold the lock. The swap and the flag reset happen together under the mutex, so a
// push after the swap sets the flag again. The drops run outside the mutex, so finalizers never
// run while it is held.
void release_pending() noexcept {
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(pending_mutex);
        batch.swap(*pending);
        releases_pending.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : batch) Py_DECREF(o);
}

// If decoding fails, its own error stays set instead; Error is thrown either way.
void raise(PyObject* type, std::string_view message) {
    // Through an object, so that messages may hold any text, NUL included.
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw Error{};
}

// Requires a pending exception.
void drop_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
        PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        return;
    }
    throw Error{};
}

// Uses the type's __qualname__ when it is a str, else tp_name; the clear discards any error from
// that lookup. For example, ValueError("bad") gives "ValueError: bad".
std::string exception_text(PyObject* exception) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    std::string text = Py_TYPE(exception)->tp_name;
    if (Ref name = Ref::steal(PyObject_GetAttrString(type, "__qualname__")); name && PyUnicode_Check(name.get())) {
        if (const char* s = PyUnicode_AsUTF8(name.get())) text = s;
    }
    PyErr_Clear();
    text += ": ";
    Ref message = Ref::steal(PyObject_Str(exception));
    const char* s = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (s) {
        text += s;
    } else {
        PyErr_Clear();
        text += "<exception str() failed>";
    }
    return text;
}

// Fetch takes and clears the error, and normalization turns a bare value into an instance; the
// Refs drop all three parts. With nothing pending it returns "unknown error".
std::string exception_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
    if (!v) return "unknown error";
    return exception_text(v.get());
}

// Loops over partial writes and retries EINTR; any other write error ends the output silently.
void print_line(int fd, std::string line) {
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= std::size_t(n);
    }
}

// True both before initialization and once finalization has begun.
bool python_finalizing() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// The forced unwind has no object: the sanitizer takes catching it by
// reference for binding a null reference. (GCC drops the attribute on
// templates, hence these plain functions.)
#define VANTREL_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// The forced unwind is caught and the thread parks instead of rethrowing, so that unwind never
// reaches the caller's frames.
VANTREL_CATCHES_FORCED_UNWIND void run_parking_on_exit(void (*call)(void*), void* context) {
    try {
        call(context);
    } catch (abi::__forced_unwind&) {
        park();
    }
}

// Must be called inside a catch block: the bare throw rethrows the exception being handled.
VANTREL_CATCHES_FORCED_UNWIND void unknown_native_error() noexcept {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        park();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown native error");
    }
}

// All signals are blocked for this thread, so pause cannot return through a handler; the loop
// covers any return anyway.
void park() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

// The text belongs to the str object's cached UTF-8; a failed encoding, such as a lone surrogate
// or a non-str, leaves the exception set and throws.
std::string_view utf8(PyObject* s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) throw Error{};
    return {data, std::size_t(size)};
}

// ---------------------------------------------------------------- arguments

void Arg::type_error(const char* expected) const {
    // %.200s caps the type name at 200 bytes.
    PyErr_Format(PyExc_TypeError, "%s argument '%s' must be %s, not %.200s", func, name, expected,
                 Py_TYPE(obj)->tp_name);
    throw Error{};
}

std::string_view Arg::str() const {
    if (!PyUnicode_Check(obj)) type_error("str");
    return utf8(obj);
}

PyObject* Arg::dict() const {
    if (!PyDict_Check(obj)) type_error("dict");
    return obj;
}

// The AndOverflow variant reports out-of-range values through a flag instead of raising. For
// example, integer(0, 65535) given 70000 raises "... out of range (0 to 65535)".
long long Arg::integer(long long min, long long max) const {
    if (!PyLong_Check(obj)) type_error("int");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) throw Error{};
    if (overflow || v < min || v > max) {
        PyErr_Format(PyExc_OverflowError, "%s argument '%s' out of range (%lld to %lld)", func, name, min, max);
        throw Error{};
    }
    return v;
}

// An int goes through PyFloat_AsDouble, where a huge int raises OverflowError. NaN fails both
// comparisons and infinity fails isfinite, so both get the ValueError. With zero false, 0 is
// rejected; with zero true, it returns 0.0.
std::optional<double> Arg::seconds_or_none(bool zero, const char* message) const {
    if (obj == Py_None) return std::nullopt;
    if (!PyFloat_Check(obj) && !PyLong_Check(obj)) type_error("float, int or None");
    double seconds = PyFloat_AsDouble(obj);
    if (seconds == -1.0 && PyErr_Occurred()) throw Error{};
    if (!(zero ? seconds >= 0 : seconds > 0) || !std::isfinite(seconds)) raise(PyExc_ValueError, message);
    return seconds;
}

std::uint64_t Arg::unsigned64() const {
    if (!PyLong_Check(obj)) type_error("int");
    std::uint64_t v = PyLong_AsUnsignedLongLong(obj);
    if (v == std::uint64_t(-1) && PyErr_Occurred()) {
        // A negative int raises OverflowError too, so it gets the same range message.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw Error{};
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s argument '%s' out of range (0 to %llu)", func, name,
                     (unsigned long long)UINT64_MAX);
        throw Error{};
    }
    return v;
}

PyObject* Arg::bytes() const {
    if (!PyBytes_Check(obj)) type_error("bytes");
    return obj;
}

// Every slot starts null, then positionals fill the leading slots. Keyword values follow the
// positionals in call.args and match names exactly. For example, with names {"a","b"} and required
// 1, f(1, a=2) raises "multiple values for argument 'a'".
void bind_into(const char* func, const char* const* names, std::size_t count, std::size_t required,
               const CallArgs& call, Arg* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = Arg{nullptr, func, names[i]};
    if (std::size_t(call.nargs) > count) {
        PyErr_Format(PyExc_TypeError, "%s takes at most %zu argument%s (%zd given)", func, count,
                     count == 1 ? "" : "s", call.nargs);
        throw Error{};
    }
    for (Py_ssize_t i = 0; i < call.nargs; ++i) out[i].obj = call.args[i];

    Py_ssize_t nkw = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(call.kwnames, k);
        std::string_view keyword = utf8(key);
        std::size_t i = 0;
        while (i < count && keyword != names[i]) ++i;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", func, key);
            throw Error{};
        }
        if (out[i].obj) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", func, names[i]);
            throw Error{};
        }
        out[i].obj = call.args[call.nargs + k];
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i].obj) {
            PyErr_Format(PyExc_TypeError, "%s missing required argument '%s' (pos %zu)", func, names[i], i + 1);
            throw Error{};
        }
    }
}

// Rebuilds the fastcall layout: positional values, then the keyword values in dict order. Each key
// gets a new reference because PyTuple_SET_ITEM steals one.
void bind_tuple_into(const char* func, const char* const* names, std::size_t count, std::size_t required,
                     PyObject* args, PyObject* kwargs, Arg* out) {
    // Borrowed: the tuple and the dict outlive the call.
    std::vector<PyObject*> values(std::size_t(PyTuple_GET_SIZE(args)));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = PyTuple_GET_ITEM(args, Py_ssize_t(i));
    Ref kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = own(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        PyObject *key, *value;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k++, Ref::borrow(key).release());
            values.push_back(value);
        }
    }
    bind_into(func, names, count, required, CallArgs{values.data(), PyTuple_GET_SIZE(args), kwnames.get()}, out);
}

// With no positionals and the name given as a keyword, it returns that value plus a copy of kwargs
// without it; for example, name "x" and f(x=1, y=2) give x=1 and rest {"y": 2}. Otherwise exactly
// one positional is required, and rest borrows kwargs unchanged, possibly null.
Leading bind_leading(const Params<1>& params, PyObject* args, PyObject* kwargs) {
    const char* name = params.names[0];
    if (PyTuple_GET_SIZE(args) == 0 && kwargs) {
        Ref key = str(name);
        PyObject* named = PyDict_GetItemWithError(kwargs, key.get());
        if (!named && PyErr_Occurred()) throw Error{};
        if (named) {
            Ref rest = own(PyDict_Copy(kwargs));  // keeps the keywords' order
            check(PyDict_DelItem(rest.get(), key.get()));
            return {Arg{named, params.func, name}, std::move(rest)};
        }
    }
    Arg arg;
    bind_into(params.func, params.names.data(), 1, 1,
              CallArgs{&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr}, &arg);
    return {arg, Ref::borrow(kwargs)};
}

// ---------------------------------------------------------------- use flags

void UseGuard::busy(PyObject* o) {
    PyErr_Format(PyExc_RuntimeError, "%.200s object is already in use", Py_TYPE(o)->tp_name);
    throw Error{};
}

// ---------------------------------------------------------------- types

PyTypeObject* create_type(const TypeSpec& spec, int basicsize, destructor dealloc) {
    // Adds the dealloc slot, the doc slot and the zero sentinel PyType_FromSpec needs. A type
    // without Py_tp_new cannot be instantiated from Python.
    std::vector<PyType_Slot> slots = spec.slots;
    bool has_new = false;
    for (const PyType_Slot& slot : slots) has_new = has_new || slot.slot == Py_tp_new;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({0, nullptr});

    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | spec.flags;
    if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // A dotted name gives the type its `__module__`; the name itself stays bare.
    // Types live for the process, and so may the name text CPython keeps;
    // the list keeps it reachable.
    static std::forward_list<std::string> qualified_names;
    // PyType_FromSpec takes __module__ from the text before the last dot, so "_AwaitBridge"
    // becomes module "vantrel". The forward_list keeps each string's address stable as more are
    // added.
    const char* qualified = qualified_names.emplace_front(std::string("vantrel.") + spec.name).c_str();
    PyType_Spec type_spec{qualified, basicsize, 0, flags, slots.data()};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
    if (!type) throw Error{};
    // The type keeps this pointer, so spec.name must stay valid for the type's life; string
    // literals do.
    type->tp_name = spec.name;
    return type;
}

void set_class_attr(PyTypeObject* type, const char* name, const Ref& value) {
    // Writes tp_dict directly because immutable types refuse attribute assignment; PyType_Modified
    // then invalidates the cached lookups.
    check(PyDict_SetItemString(type->tp_dict, name, value.get()));
    PyType_Modified(type);
}

}  // namespace vantrel::py
