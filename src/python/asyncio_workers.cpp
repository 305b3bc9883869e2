/*
 * Gives each runtime thread a private asyncio event loop, run by a thread spawned for it, and runs
 * awaitables on that loop. The spawned thread creates the loop and a contextvars context and hands
 * both back through a promise; the runtime thread stores them in the thread-local loop_slot.
 * on_runtime_thread_start then takes the lock once and keeps the thread state. run_on_loop queues
 * a BridgeCall object on the loop; on its first call it starts the awaitable, and on its second
 * call it delivers the outcome to a SettledBox. on_runtime_thread_stop asks the loop to stop,
 * joins its thread and gives the kept thread state back.
 */
#include "python/asyncio_workers.hpp"

#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vantrel::py::workers {

namespace {

using Initialised = std::variant<std::shared_ptr<const TaskLocals>, std::string>;

// A single raw write to descriptor 2, with the result ignored; it needs no Python objects, so it
// works without the lock and during shutdown.
void print_error(const std::string& prefix, const std::string& text) {
    std::string line = prefix + text + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(2, line.data(), line.size());
}

// One runtime thread's loop and the thread that runs it.
struct LoopThread {
    // Handed out by current_worker_python_locals; on_runtime_thread_stop uses its loop to schedule
    // stop().
    std::shared_ptr<const TaskLocals> locals;
    std::thread thread;
    // Written only by the loop thread and read only after join, so the join orders the write
    // before the read.
    std::shared_ptr<std::string> failure;  // set when the loop thread ended by an internal failure
};

// Empty until ensure_current_worker_python_asyncio succeeds, and emptied again by
// on_runtime_thread_stop; it holds at most one loop per runtime thread.
thread_local std::optional<LoopThread> loop_slot;

// The Python thread state a runtime thread keeps for its life, so each
// later taking of the lock is only that.
thread_local bool keeps_state = false;
// The state from PyGILState_Ensure and then the saved thread state; on_runtime_thread_stop
// restores them in reverse order.
thread_local PyGILState_STATE kept_gil;
thread_local PyThreadState* kept_state = nullptr;

// Runs `name(*args)` on `obj`; throws Error.
Ref call_method(PyObject* obj, const char* name) { return own(PyObject_CallMethod(obj, name, nullptr)); }

// Creates the loop, reports it (or why not), runs it, and takes it down.
void loop_thread_body(std::promise<Initialised> initialised, std::shared_ptr<std::string> failure) {
    net::set_thread_name("vantrel-python-");  // Linux keeps 15 bytes of "vantrel-python-loop"
    try {
        // Every path must settle the promise or end the thread, or the runtime thread blocked in
        // future.get would wait for ever; this check also avoids asking a finalizing interpreter
        // for its lock.
        if (python_finalizing()) {
            initialised.set_value(std::string("the interpreter is shutting down"));
            return;
        }
        PyGILState_STATE gil = PyGILState_Ensure();
        Ref loop;
        {
            std::optional<std::string> error;
            try {
                Ref asyncio = own(PyImport_ImportModule("asyncio"));
                loop = own(PyObject_CallMethod(asyncio.get(), "new_event_loop", nullptr));
                own(PyObject_CallMethod(asyncio.get(), "set_event_loop", "O", loop.get()));
                Ref contextvars = own(PyImport_ImportModule("contextvars"));
                // Captured once on this thread; run_on_loop passes it as the context of every
                // scheduled call.
                Ref context = own(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
                // Only loop and context are filled; the other TaskLocals fields stay empty here.
                auto locals = std::make_shared<TaskLocals>(TaskLocals{SharedRef(loop), SharedRef(std::move(context))});
                initialised.set_value(std::shared_ptr<const TaskLocals>(std::move(locals)));
            } catch (const Error&) {
                // Must run while the lock is still held: it reads and clears the pending
                // exception.
                error = exception_text();
            }
            if (error) {
                initialised.set_value(*error);
                PyGILState_Release(gil);
                return;
            }
        }
        // Serving: asyncio lets the lock go while the loop waits.
        try {
            // Returns once stop() runs on the loop, which on_runtime_thread_stop schedules with
            // call_soon_threadsafe.
            call_method(loop.get(), "run_forever");
        } catch (const Error&) {
            PyErr_Print();
        }
        try {
            // Teardown order: finish async generators, then the default executor (only where the
            // loop has that method), then close; all of it is skipped when the loop is already
            // closed.
            Ref closed = call_method(loop.get(), "is_closed");
            if (!PyObject_IsTrue(closed.get())) {
                Ref gens = call_method(loop.get(), "shutdown_asyncgens");
                own(PyObject_CallMethod(loop.get(), "run_until_complete", "O", gens.get()));
                if (PyObject_HasAttrString(loop.get(), "shutdown_default_executor")) {
                    Ref executor = call_method(loop.get(), "shutdown_default_executor");
                    own(PyObject_CallMethod(loop.get(), "run_until_complete", "O", executor.get()));
                }
                call_method(loop.get(), "close");
            }
        } catch (const Error&) {
            PyErr_Print();
        }
        if (PyObject* asyncio = PyImport_ImportModule("asyncio")) {
            PyObject* none = PyObject_CallMethod(asyncio, "set_event_loop", "O", Py_None);
            Py_XDECREF(none);
            Py_DECREF(asyncio);
        }
        PyErr_Clear();
        // Drops the loop reference while the lock is still held.
        loop = Ref();
        PyGILState_Release(gil);
    } catch (const std::exception& e) {
        *failure = e.what();
    } catch (...) {
        *failure = "python loop thread panicked";
    }
}

// Blocks until the new loop thread reports success or an error text. For example, if that thread
// throws before set_value, its promise is destroyed unset and future.get throws future_error. On
// every failure path the thread is detached, because it ends on its own.
std::optional<std::string> ensure_current_worker_python_asyncio() {
    if (loop_slot) return std::nullopt;
    std::promise<Initialised> promise;
    std::future<Initialised> future = promise.get_future();
    auto failure = std::make_shared<std::string>();
    std::thread thread;
    try {
        thread = std::thread(loop_thread_body, std::move(promise), failure);
    } catch (const std::system_error& e) {
        return "spawn python loop thread: " + std::string(e.what());
    }
    Initialised result;
    try {
        // The caller must not hold the interpreter lock: the loop thread takes it before it sets
        // the promise, so waiting here while holding the lock would never end.
        result = future.get();
    } catch (const std::future_error&) {
        thread.detach();
        return std::string("python loop thread exited before initialization");
    }
    if (auto* error = std::get_if<std::string>(&result)) {
        thread.detach();
        return *error;
    }
    if (loop_slot && loop_slot->thread.joinable()) loop_slot->thread.detach();
    loop_slot.emplace(LoopThread{std::get<0>(std::move(result)), std::move(thread), std::move(failure)});
    return std::nullopt;
}

// ---------------------------------------------------------------- the bridge

// Called once with no argument on the loop (starts the awaitable), then once
// with the finished future.
struct BridgeCall {
    // Kept only until the first call, which drops it once ensure_future holds it.
    SharedRef awaitable;
    std::shared_ptr<SettledBox> box;
};

void settle_failed(BridgeCall& self, std::string text) { self.box->deliver(Settled{nullptr, std::move(text), true}); }

// The argument count selects the step. With none, it is the call queued by run_on_loop on the loop
// thread. With one, it is the done callback receiving the finished future. Because the BridgeCall
// object is the callback itself, the future keeps it, and its box, alive until the future is done.
PyObject* bridge_call(PyObject* o, PyObject* args, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        BridgeCall& self = value_of<BridgeCall>(o);
        try {
            if (PyTuple_GET_SIZE(args) == 0) {
                Ref asyncio = own(PyImport_ImportModule("asyncio"));
                // Runs inside the context passed to call_soon_threadsafe, so a Task created here
                // copies that context.
                Ref future = own(PyObject_CallMethod(asyncio.get(), "ensure_future", "O", self.awaitable.get()));
                self.awaitable = SharedRef();
                own(PyObject_CallMethod(future.get(), "add_done_callback", "O", o));
                return none().release();
            }
            PyObject* future = PyTuple_GET_ITEM(args, 0);
            // A cancelled future raises here, so the catch below settles the box with the
            // CancelledError text.
            Ref exception = own(PyObject_CallMethod(future, "exception", nullptr));  // raises when cancelled
            if (exception.get() != Py_None) {
                settle_failed(self, exception_text(exception.get()));
                return none().release();
            }
            Ref result = own(PyObject_CallMethod(future, "result", nullptr));
            // The result is wrapped in a SharedRef, so whoever takes it from the box may drop it
            // without the lock.
            self.box->deliver(Settled{std::make_shared<SharedRef>(std::move(result)), {}, false});
        } catch (const Error&) {
            settle_failed(self, exception_text());
        }
        return none().release();
    });
}

// The first call creates the type and later calls return it. It has no Py_tp_new, so Python code
// cannot instantiate it.
PyTypeObject* bridge_class() {
    return define_type<BridgeCall>({"_AwaitBridge", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&bridge_call)}}});
}

}  // namespace

// Starts the loop before taking the lock, which ensure_current_worker_python_asyncio requires. It
// then takes the lock once and saves the thread state at once, so this thread keeps a registered
// Python thread state for its life. Errors are printed and the thread carries on.
void on_runtime_thread_start() noexcept {
    try {
        if (auto error = ensure_current_worker_python_asyncio())
            print_error("python asyncio worker init error: ", *error);
        if (!python_finalizing()) {
            kept_gil = PyGILState_Ensure();
            kept_state = PyEval_SaveThread();
            keeps_state = true;
        }
    } catch (const std::exception& e) {
        print_error("python asyncio worker init error: ", e.what());
    }
}

// Takes the loop out of the slot first, then stops it from this thread under the lock. Resetting
// locals inside the WithPython scope lets release_anywhere drop the loop and context references
// immediately instead of queueing them.
void on_runtime_thread_stop() noexcept {
    try {
        if (loop_slot) {
            LoopThread loop = std::move(*loop_slot);
            loop_slot.reset();
            std::optional<std::string> error;
            if (python_finalizing()) {
                error = "the interpreter is shutting down";
            } else {
                WithPython py;
                try {
                    Ref closed = call_method(loop.locals->loop.get(), "is_closed");
                    if (!PyObject_IsTrue(closed.get())) {
                        Ref stop = own(PyObject_GetAttrString(loop.locals->loop.get(), "stop"));
                        own(PyObject_CallMethod(loop.locals->loop.get(), "call_soon_threadsafe", "O", stop.get()));
                    }
                } catch (const Error&) {
                    error = exception_text();
                }
                loop.locals.reset();
            }
            if (error) {
                // Detached rather than joined: the loop may never have been told to stop, and a
                // join could hang.
                loop.thread.detach();
                print_error("python asyncio worker shutdown error: ", *error);
            } else {
                loop.thread.join();
                if (!loop.failure->empty()) print_error("python asyncio worker shutdown error: ", *loop.failure);
            }
        }
        // Skipped once the interpreter finalizes, so a dying interpreter's thread state is not
        // touched.
        if (keeps_state && !python_finalizing()) {
            PyEval_RestoreThread(kept_state);
            PyGILState_Release(kept_gil);
        }
        keeps_state = false;
    } catch (const std::exception& e) {
        print_error("python asyncio worker shutdown error: ", e.what());
    }
}

std::variant<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals() {
    if (auto error = ensure_current_worker_python_asyncio()) return *error;
    if (!loop_slot) return std::string("the Python asyncio loop is not bound to the current runtime worker thread");
    return loop_slot->locals;
}

void run_on_loop(const TaskLocals& locals, PyObject* awaitable, std::shared_ptr<SettledBox> box) {
    // make reads type_object<BridgeCall>, which is null until bridge_class has run.
    bridge_class();
    Ref call = make<BridgeCall>(BridgeCall{SharedRef(Ref::borrow(awaitable)), std::move(box)});
    Ref schedule = own(PyObject_GetAttrString(locals.loop.get(), "call_soon_threadsafe"));
    Ref args = own(PyTuple_Pack(1, call.get()));
    Ref kwargs = own(Py_BuildValue("{s:O}", "context", locals.context.get()));
    // On the loop thread this calls the bridge with no arguments inside locals.context, which
    // takes the first branch of bridge_call.
    own(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
}

}  // namespace vantrel::py::workers
