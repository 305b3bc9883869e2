#include "python/asyncio/futures.hpp"

#include <memory>
#include <mutex>

#include "python/asyncio/worker_loops.hpp"

namespace vantrel::py::futures {

namespace {

// The shared runtime, and whether threads outside it may still post to it.
std::mutex runtime_mutex;
net::Runtime* runtime = nullptr;  // never freed while others may post: see shutdown_shared_runtime

// One operation in flight: what cancels it and what its future lives on.
struct Operation {
    asio::cancellation_signal signal;  // used on the runtime's thread only
    SharedRef loop;
    SharedRef future;
    SharedRef context;
};

bool post_to_runtime(std::function<void()> work) {
    std::lock_guard lock(runtime_mutex);
    if (!runtime) return false;
    asio::post(runtime->executor(), std::move(work));
    return true;
}

// Settles a future on its loop's thread, unless it is done already (cancelled).
struct FutureSetter {
    SharedRef future;
    SharedRef value;
    SharedRef error;
};

PyObject* future_setter_call(PyObject* o, PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        FutureSetter& self = value_of<FutureSetter>(o);
        Ref done = own(PyObject_CallMethod(self.future.get(), "done", nullptr));
        if (PyObject_IsTrue(done.get())) return none().release();
        if (self.error)
            own(PyObject_CallMethod(self.future.get(), "set_exception", "O", self.error.get()));
        else
            own(PyObject_CallMethod(self.future.get(), "set_result", "O", self.value.get()));
        return none().release();
    });
}

// A done callback of the future: a cancelled future cancels its operation.
struct Canceller {
    std::weak_ptr<Operation> operation;
};

PyObject* canceller_call(PyObject* o, PyObject* args, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        PyObject* future = PyTuple_GET_ITEM(args, 0);
        Ref cancelled = own(PyObject_CallMethod(future, "cancelled", nullptr));
        if (PyObject_IsTrue(cancelled.get())) {
            if (auto operation = value_of<Canceller>(o).operation.lock())
                post_to_runtime([operation] { operation->signal.emit(asio::cancellation_type::terminal); });
        }
        return none().release();
    });
}

PyTypeObject* future_setter_class() {
    return define_type<FutureSetter>(
        {"_FutureSetter", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&future_setter_call)}}});
}

PyTypeObject* canceller_class() {
    return define_type<Canceller>({"_Canceller", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&canceller_call)}}});
}

// The current Python exception, taken out as an object.
Ref take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Ref t = Ref::steal(type), tb = Ref::steal(traceback);
    return Ref::steal(value);
}

// Hands the outcome to the future's loop. A loop that is closed gets
// nothing: nobody can await its futures any more.
void deliver(Operation& operation, Ref value, Ref error) {
    Ref closed = own(PyObject_CallMethod(operation.loop.get(), "is_closed", nullptr));
    if (PyObject_IsTrue(closed.get())) return;
    future_setter_class();
    Ref setter = make<FutureSetter>(FutureSetter{SharedRef(Ref::borrow(operation.future.get())), SharedRef(std::move(value)),
                                                 SharedRef(std::move(error))});
    Ref schedule = own(PyObject_GetAttrString(operation.loop.get(), "call_soon_threadsafe"));
    Ref args = own(PyTuple_Pack(1, setter.get()));
    Ref kwargs = own(Py_BuildValue("{s:O}", "context", operation.context.get()));
    Ref scheduled = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!scheduled) {
        // The loop closed after the check: the same as closed before it.
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw Error{};
        PyErr_Clear();
    }
}

// Runs on a runtime thread when the operation ends.
void complete(const std::shared_ptr<Operation>& operation, std::exception_ptr failure, Resolve settle) noexcept {
    try {
        WithPython py;
        try {
            Ref value, error;
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::system_error& e) {
                    if (e.code() == asio::error::operation_aborted) return;  // cancelled: the future is done
                    error = own(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
                } catch (const std::exception& e) {
                    error = own(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
                }
            } else {
                try {
                    value = settle();
                } catch (const Error&) {
                    error = take_exception();
                }
            }
            deliver(*operation, std::move(value), std::move(error));
        } catch (const Error&) {
            PyErr_WriteUnraisable(operation->future.get());  // no caller left to raise it to
        }
    } catch (const PythonGone&) {
        // the interpreter is going away: nobody waits for the result
    }
}

}  // namespace

net::Runtime& shared_runtime() {
    std::lock_guard lock(runtime_mutex);
    // One worker: every client's sockets and waits are served from it, and
    // decoding a reply takes the interpreter lock, which more threads would
    // only contend for.
    if (!runtime)
        runtime = new net::Runtime(1, net::Runtime::Hooks{&loops::keep_thread_state, &loops::release_thread_state},
                                   "vantrel-client");
    return *runtime;
}

void shutdown_shared_runtime() noexcept {
    net::Runtime* stopping = nullptr;
    {
        std::lock_guard lock(runtime_mutex);
        stopping = std::exchange(runtime, nullptr);
    }
    if (!stopping) return;
    stopping->shutdown();
    delete stopping;
}

Ref start(std::function<net::awaitable<Resolve>()> operation) {
    static PyObject* asyncio = nullptr;
    static PyObject* contextvars = nullptr;
    if (!asyncio) asyncio = own(PyImport_ImportModule("asyncio")).release();
    if (!contextvars) contextvars = own(PyImport_ImportModule("contextvars")).release();
    Ref loop = own(PyObject_CallMethod(asyncio, "get_running_loop", nullptr));
    Ref context = own(PyObject_CallMethod(contextvars, "copy_context", nullptr));
    Ref future = own(PyObject_CallMethod(loop.get(), "create_future", nullptr));

    auto op = std::make_shared<Operation>();
    op->loop = SharedRef(Ref::borrow(loop.get()));
    op->future = SharedRef(Ref::borrow(future.get()));
    op->context = SharedRef(std::move(context));
    canceller_class();
    Ref canceller = make<Canceller>(Canceller{op});
    own(PyObject_CallMethod(future.get(), "add_done_callback", "O", canceller.get()));

    net::Runtime* rt = nullptr;
    {
        std::lock_guard lock(runtime_mutex);
        rt = runtime;
    }
    if (!rt) {
        // Started without the lock: a runtime that fails to start joins its
        // thread, whose start hook waits for the lock.
        WithoutPython unlocked;
        rt = &shared_runtime();
    }
    asio::co_spawn(rt->executor(), operation(),
                   asio::bind_cancellation_slot(op->signal.slot(), [op](std::exception_ptr failure, Resolve settle) {
                       complete(op, failure, std::move(settle));
                   }));
    return future;
}

}  // namespace vantrel::py::futures
