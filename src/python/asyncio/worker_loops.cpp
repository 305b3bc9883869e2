#include "python/asyncio/worker_loops.hpp"

#include <cxxabi.h>

#include <future>
#include <optional>
#include <system_error>
#include <thread>

namespace vantrel::py::loops {

namespace {

using Initialised = std::variant<std::shared_ptr<const TaskLocals>, std::string>;

// One runtime thread's loop and the thread that runs it.
struct LoopThread {
    std::shared_ptr<TaskLocals> locals;
    std::thread thread;
};

thread_local std::optional<LoopThread> this_thread_loop;

// The Python thread state a runtime thread keeps for its life, so each
// later taking of the lock is only that.
thread_local bool keeps_state = false;
thread_local PyGILState_STATE kept_gil;
thread_local PyThreadState* kept_state = nullptr;

// The Python side of a worker's loop. `settle` reports how an awaitable
// ended in the same step that ends it, so every exception is an outcome to
// report: none escapes into the loop (KeyboardInterrupt, SystemExit would
// stop it), and a task cancelled at shutdown ends as an outcome too. Tasks
// are held in `tasks` until they end: the loop itself keeps only weak ones.
constexpr const char* loop_source = R"(
import asyncio

async def settle(awaitable, done):
    try:
        result = await awaitable
    except BaseException as error:
        done(None, error)
    else:
        done(result, None)

def start(loop, tasks, awaitable, done):
    coroutine = settle(awaitable, done)
    try:
        task = loop.create_task(coroutine)
    except BaseException:
        # never to run: closed, so neither is reported as never awaited
        coroutine.close()
        close_awaitable(awaitable)
        raise
    tasks.add(task)

    def ended(task):
        tasks.discard(task)
        if task.cancelled():
            # cancelled before its first step, so settle never ran
            close_awaitable(awaitable)
            done(None, asyncio.CancelledError())

    task.add_done_callback(ended)
    return task

def close_awaitable(awaitable):
    close = getattr(awaitable, "close", None)
    if close is not None:
        close()

def close(loop, tasks):
    try:
        if tasks:
            for task in tasks:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
        shutdown_executor = getattr(loop, "shutdown_default_executor", None)
        if shutdown_executor is not None:
            loop.run_until_complete(shutdown_executor())
    finally:
        loop.close()
        asyncio.set_event_loop(None)
)";

// The functions of loop_source, made once (interpreter lock held).
struct LoopFunctions {
    PyObject* start;
    PyObject* close;
};

const LoopFunctions& loop_functions() {
    static LoopFunctions* functions = nullptr;  // lives for the process, like our types
    if (functions) return *functions;
    Ref globals = new_dict();
    check(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref code = own(Py_CompileString(loop_source, "<vantrel>", Py_file_input));
    own(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* start = PyDict_GetItemString(globals.get(), "start");
    PyObject* close = PyDict_GetItemString(globals.get(), "close");
    if (!start || !close) raise(PyExc_RuntimeError, "loop functions missing");
    functions = new LoopFunctions{Ref::borrow(start).release(), Ref::borrow(close).release()};
    return *functions;
}

// Calls into Python on a loop thread: a thread ended there by finalization
// parks before any frame of ours unwinds.
Ref call(PyObject* callable, PyObject* a = nullptr, PyObject* b = nullptr) {
    return own(parking_on_exit([&] { return PyObject_CallFunctionObjArgs(callable, a, b, nullptr); }));
}

Ref call_method(PyObject* obj, const char* name) {
    return own(parking_on_exit([&] { return PyObject_CallMethod(obj, name, nullptr); }));
}

// A new loop for this thread, with its context, task set and channel.
std::shared_ptr<TaskLocals> make_loop() {
    loop_functions();
    Ref asyncio = own(PyImport_ImportModule("asyncio"));
    Ref loop = call_method(asyncio.get(), "new_event_loop");
    Ref set_loop = own(PyObject_GetAttrString(asyncio.get(), "set_event_loop"));
    call(set_loop.get(), loop.get());
    Ref contextvars = own(PyImport_ImportModule("contextvars"));
    Ref context = call_method(contextvars.get(), "copy_context");
    auto locals = std::make_shared<TaskLocals>();
    locals->channel = LoopChannel::attach(loop.get(), context.get());
    locals->tasks = SharedRef(own(PySet_New(nullptr)));
    locals->loop = SharedRef(std::move(loop));
    locals->context = SharedRef(std::move(context));
    return locals;
}

// Runs the loop until asked to stop. Whatever escapes it (SystemExit from a
// callback, say) is reported and the loop runs on: calls routed to it must
// not wait on a dead loop.
void run_loop(TaskLocals& locals) {
    while (!locals.stopping.load()) {
        Ref ran = Ref::steal(parking_on_exit([&] { return PyObject_CallMethod(locals.loop.get(), "run_forever", nullptr); }));
        if (!ran) PyErr_WriteUnraisable(locals.loop.get());
    }
    Ref closed = Ref::steal(parking_on_exit(
        [&] { return PyObject_CallFunctionObjArgs(loop_functions().close, locals.loop.get(), locals.tasks.get(), nullptr); }));
    if (!closed) PyErr_WriteUnraisable(locals.loop.get());
}

// Creates the loop, reports it (or why not), runs it, and takes it down.
void loop_thread_body(std::promise<Initialised>& initialised) {
    net::set_thread_name("vantrel-python-");  // Linux keeps 15 bytes of "vantrel-python-loop"
    if (python_finalizing()) {
        initialised.set_value(std::string("the interpreter is shutting down"));
        return;
    }
    PyGILState_STATE gil = parking_on_exit([] { return PyGILState_Ensure(); });
    std::shared_ptr<TaskLocals> locals;
    try {
        locals = make_loop();
    } catch (const Error&) {
        initialised.set_value(exception_text());
        PyGILState_Release(gil);
        return;
    }
    initialised.set_value(std::shared_ptr<const TaskLocals>(locals));
    // Serving: asyncio lets the lock go while the loop waits.
    run_loop(*locals);
    locals.reset();
    PyGILState_Release(gil);
}

// (The forced unwind has no object: the sanitizer takes catching it by
// reference for binding a null reference.)
__attribute__((no_sanitize("null"))) void loop_thread_main(std::promise<Initialised>& initialised) {
    try {
        loop_thread_body(initialised);
    } catch (abi::__forced_unwind&) {
        park();
    } catch (const std::exception& e) {
        try {
            initialised.set_value(std::string(e.what()));
        } catch (const std::future_error&) {
            print_line(2, std::string("python asyncio loop error: ") + e.what());
        }
    }
}

std::optional<std::string> ensure_current_worker_python_asyncio() {
    if (this_thread_loop) return std::nullopt;
    auto promise = std::make_shared<std::promise<Initialised>>();
    std::future<Initialised> future = promise->get_future();
    std::thread thread;
    try {
        thread = std::thread([promise] { loop_thread_main(*promise); });
    } catch (const std::system_error& e) {
        return "spawn python loop thread: " + std::string(e.what());
    }
    Initialised result = future.get();
    if (auto* error = std::get_if<std::string>(&result)) {
        thread.detach();
        return *error;
    }
    auto locals = std::const_pointer_cast<TaskLocals>(std::get<0>(std::move(result)));
    this_thread_loop.emplace(LoopThread{std::move(locals), std::move(thread)});
    return std::nullopt;
}

// ---------------------------------------------------------------- the bridge

// Told once how the awaitable ended: (result, None) or (None, exception).
struct BridgeCall {
    std::shared_ptr<OutcomeBox> box;
    Finish finish;
    Declared declared;
};

Outcome outcome_of(BridgeCall& self, PyObject* result, PyObject* error) {
    Outcome outcome;
    try {
        if (error != Py_None) {
            if (self.declared) {
                if (auto reply = self.declared(error)) {
                    outcome.finished = std::move(*reply);
                    return outcome;
                }
            }
            outcome.error = exception_text(error);
            outcome.failed = true;
        } else if (self.finish) {
            outcome.finished = self.finish(result);
        } else {
            outcome.value = std::make_shared<SharedRef>(Ref::borrow(result));
        }
    } catch (const Error&) {
        outcome.error = exception_text();
        outcome.failed = true;
    }
    return outcome;
}

PyObject* bridge_call(PyObject* o, PyObject* args, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        BridgeCall& self = value_of<BridgeCall>(o);
        self.box->deliver(outcome_of(self, PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)));
        return none().release();
    });
}

PyTypeObject* bridge_class() {
    return define_type<BridgeCall>({"_AwaitBridge", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&bridge_call)}}});
}

}  // namespace

void on_runtime_thread_start() noexcept {
    try {
        if (auto error = ensure_current_worker_python_asyncio())
            print_line(2, std::string("python asyncio worker init error: ") + *error);
    } catch (const std::exception& e) {
        print_line(2, std::string("python asyncio worker init error: ") + e.what());
    }
    keep_thread_state();
}

void keep_thread_state() noexcept {
    if (keeps_state || python_finalizing()) return;
    kept_gil = parking_on_exit([] { return PyGILState_Ensure(); });
    kept_state = PyEval_SaveThread();
    keeps_state = true;
}

void release_thread_state() noexcept {
    if (keeps_state && !python_finalizing()) {
        parking_on_exit([] { PyEval_RestoreThread(kept_state); });
        PyGILState_Release(kept_gil);
    }
    keeps_state = false;
}

void on_runtime_thread_stop() noexcept {
    if (this_thread_loop) {
        LoopThread loop = std::move(*this_thread_loop);
        this_thread_loop.reset();
        std::shared_ptr<TaskLocals> locals = std::move(loop.locals);
        try {
            TaskLocals* stopping = locals.get();
            submit(*locals, [stopping] {
                stopping->stopping.store(true);
                Ref stopped = Ref::steal(PyObject_CallMethod(stopping->loop.get(), "stop", nullptr));
                if (!stopped) PyErr_WriteUnraisable(stopping->loop.get());
            });
        } catch (const std::bad_alloc&) {
            locals->stopping.store(true);  // seen when the loop next wakes
        }
        locals.reset();
        // A loop thread that finalization has parked never ends.
        if (python_finalizing())
            loop.thread.detach();
        else
            loop.thread.join();
    }
    release_thread_state();
}

std::variant<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals() {
    if (auto error = ensure_current_worker_python_asyncio()) return *error;
    return std::shared_ptr<const TaskLocals>(this_thread_loop->locals);
}

void start_task(const TaskLocals& locals, PyObject* awaitable, const std::shared_ptr<OutcomeBox>& box, Finish finish,
                Declared declared, TaskHandle* handle) {
    try {
        bridge_class();
        Ref done = make<BridgeCall>(BridgeCall{box, std::move(finish), std::move(declared)});
        PyObject* args[] = {locals.loop.get(), locals.tasks.get(), awaitable, done.get()};
        Ref task = Ref::steal(PyObject_Vectorcall(loop_functions().start, args, 4, nullptr));
        if (!task) throw Error{};
        if (handle) handle->task = SharedRef(std::move(task));
    } catch (const Error&) {
        box->deliver(Outcome{nullptr, {}, exception_text(), true});
    }
}

void cancel_task(const TaskLocals& locals, std::shared_ptr<TaskHandle> handle) {
    submit(locals, [handle] {
        if (!handle->task) return;
        Ref cancelled = Ref::steal(PyObject_CallMethod(handle->task.get(), "cancel", nullptr));
        if (!cancelled) PyErr_WriteUnraisable(handle->task.get());
        handle->task = SharedRef();
    });
}

void run_on_loop(const std::shared_ptr<const TaskLocals>& locals, SharedRef awaitable, std::shared_ptr<OutcomeBox> box) {
    auto held = std::make_shared<SharedRef>(std::move(awaitable));
    // A job holds no reference to its loop's locals (they hold the channel):
    // they live while the loop runs its jobs.
    const TaskLocals* loop = locals.get();
    submit(*locals, [loop, held, box] { start_task(*loop, held->get(), box); });
}

}  // namespace vantrel::py::loops
