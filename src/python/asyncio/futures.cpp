#include "python/asyncio/futures.hpp"

#include <memory>
#include <mutex>

#include "python/asyncio/loop_channel.hpp"
#include "python/asyncio/worker_loops.hpp"

namespace vantrel::py::futures {

namespace {

// The shared runtime, and whether threads outside it may still post to it.
std::mutex runtime_mutex;
net::Runtime* runtime = nullptr;  // never freed while others may post: see shutdown_shared_runtime

// One operation in flight: what cancels it and where its future lives.
struct Operation {
    asio::cancellation_signal signal;  // used on the runtime's thread only
    std::shared_ptr<LoopChannel> channel;
    SharedRef future;
    SharedRef context;
};

bool post_to_runtime(std::function<void()> work) {
    std::lock_guard lock(runtime_mutex);
    if (!runtime) return false;
    asio::post(runtime->executor(), std::move(work));
    return true;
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

// On the future's loop, in the caller's context: the Python outcome, unless
// the future is done already (cancelled).
void settle_future(Operation& operation, const std::exception_ptr& failure, const Resolve& resolve) {
    PyObject* future = operation.future.get();
    Ref done = own(PyObject_CallMethod(future, "done", nullptr));
    if (PyObject_IsTrue(done.get())) return;
    Ref value, error;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            error = own(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
        }
    } else {
        try {
            value = resolve();
        } catch (const Error&) {
            error = take_exception();
        }
    }
    if (error)
        own(PyObject_CallMethod(future, "set_exception", "O", error.get()));
    else
        own(PyObject_CallMethod(future, "set_result", "O", value.get()));
}

// Runs on a runtime thread when the operation ends; the rest is the loop's.
void complete(const std::shared_ptr<Operation>& operation, std::exception_ptr failure, Resolve resolve) noexcept {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted) return;  // cancelled: the future is done
        } catch (...) {
        }
    }
    try {
        operation->channel->post([operation, failure, resolve = std::move(resolve)] {
            try {
                check(PyContext_Enter(operation->context.get()));
                try {
                    settle_future(*operation, failure, resolve);
                } catch (const Error&) {
                    PyContext_Exit(operation->context.get());
                    throw;
                }
                check(PyContext_Exit(operation->context.get()));
            } catch (const Error&) {
                PyErr_WriteUnraisable(operation->future.get());  // no caller left to raise it to
            }
        });
    } catch (const std::bad_alloc&) {
        // nothing can carry the outcome: the future stays pending, as for a closed loop
    }
}

}  // namespace

net::Runtime& shared_runtime() {
    std::lock_guard lock(runtime_mutex);
    // One worker: every client's sockets and waits are served from it, and
    // decoding a reply takes the interpreter lock, which more threads would
    // only contend for.
    if (!runtime)
    {
        net::Runtime::Hooks hooks{&loops::keep_thread_state, &loops::release_thread_state};
        runtime = new net::Runtime(1, hooks, hooks, "vantrel-client");
    }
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
    op->channel = LoopChannel::of_loop(loop.get());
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
