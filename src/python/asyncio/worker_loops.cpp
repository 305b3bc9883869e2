#include "python/asyncio/worker_loops.hpp"

#include <cstdio>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vantrel::py::loops {

namespace {

using Initialised = std::variant<std::shared_ptr<const TaskLocals>, std::string>;

// One runtime thread's loop and the thread that runs it.
struct LoopThread {
    std::shared_ptr<const TaskLocals> locals;
    std::thread thread;
    std::shared_ptr<std::string> failure;  // set when the loop thread ended by an internal failure
};

thread_local std::optional<LoopThread> this_thread_loop;

// The Python thread state a runtime thread keeps for its life, so each
// later taking of the lock is only that.
thread_local bool keeps_state = false;
thread_local PyGILState_STATE kept_gil;
thread_local PyThreadState* kept_state = nullptr;

// Runs `name(*args)` on `obj`; throws Error.
Ref call_method(PyObject* obj, const char* name) { return own(PyObject_CallMethod(obj, name, nullptr)); }

// Runs the jobs of an inbox; called by the loop when its eventfd is readable.
struct InboxReader {
    std::shared_ptr<Inbox> inbox;
};

PyObject* inbox_reader_call(PyObject* o, PyObject*, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        for (auto& job : value_of<InboxReader>(o).inbox->take()) job();
        return none().release();
    });
}

PyTypeObject* inbox_reader_class() {
    return define_type<InboxReader>(
        {"_LoopInbox", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&inbox_reader_call)}}});
}

// Creates the loop, reports it (or why not), runs it, and takes it down.
void loop_thread_body(std::promise<Initialised> initialised, std::shared_ptr<std::string> failure) {
    net::set_thread_name("vantrel-python-");  // Linux keeps 15 bytes of "vantrel-python-loop"
    try {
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
                Ref context = own(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
                Ref create_task = own(PyObject_GetAttrString(loop.get(), "create_task"));
                auto inbox = std::make_shared<Inbox>();
                inbox_reader_class();
                Ref reader = make<InboxReader>(InboxReader{inbox});
                // Registered inside the captured context: jobs run in it, and
                // each task they create takes a copy of it.
                Ref add_reader = own(PyObject_GetAttrString(loop.get(), "add_reader"));
                Ref fd = integer(inbox->fd());
                Ref registered = own(PyContext_Enter(context.get()) == 0
                                         ? PyObject_CallFunctionObjArgs(add_reader.get(), fd.get(), reader.get(), nullptr)
                                         : nullptr);
                check(PyContext_Exit(context.get()));
                auto locals = std::make_shared<TaskLocals>(TaskLocals{
                    SharedRef(loop), SharedRef(std::move(context)), SharedRef(std::move(create_task)), inbox});
                initialised.set_value(std::shared_ptr<const TaskLocals>(std::move(locals)));
            } catch (const Error&) {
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
            call_method(loop.get(), "run_forever");
        } catch (const Error&) {
            PyErr_Print();
        }
        try {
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
        loop = Ref();
        PyGILState_Release(gil);
    } catch (const std::exception& e) {
        *failure = e.what();
    } catch (...) {
        *failure = "python loop thread panicked";
    }
}

std::optional<std::string> ensure_current_worker_python_asyncio() {
    if (this_thread_loop) return std::nullopt;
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
        result = future.get();
    } catch (const std::future_error&) {
        thread.detach();
        return std::string("python loop thread exited before initialization");
    }
    if (auto* error = std::get_if<std::string>(&result)) {
        thread.detach();
        return *error;
    }
    if (this_thread_loop && this_thread_loop->thread.joinable()) this_thread_loop->thread.detach();
    this_thread_loop.emplace(LoopThread{std::get<0>(std::move(result)), std::move(thread), std::move(failure)});
    return std::nullopt;
}

// ---------------------------------------------------------------- the bridge

// Told once how the awaitable ended: (result, None) or (None, exception).
struct BridgeCall {
    std::shared_ptr<OutcomeBox> box;
    Finish finish;
};

PyObject* bridge_call(PyObject* o, PyObject* args, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        BridgeCall& self = value_of<BridgeCall>(o);
        PyObject* result = PyTuple_GET_ITEM(args, 0);
        PyObject* error = PyTuple_GET_ITEM(args, 1);
        Outcome settled;
        if (error != Py_None) {
            settled.error = exception_text(error);
            settled.failed = true;
        } else if (self.finish) {
            try {
                settled.finished = self.finish(result);
            } catch (const Error&) {
                settled.error = exception_text();
                settled.failed = true;
            }
        } else {
            settled.value = std::make_shared<SharedRef>(Ref::borrow(result));
        }
        self.box->deliver(std::move(settled));
        return none().release();
    });
}

PyTypeObject* bridge_class() {
    return define_type<BridgeCall>({"_AwaitBridge", nullptr, {{Py_tp_call, reinterpret_cast<void*>(&bridge_call)}}});
}

// The task that runs an awaitable reports its end itself, in the same step
// that ends it. Every exception is an outcome to report: none escapes into
// the loop, which would stop it (KeyboardInterrupt, SystemExit).
constexpr const char* settle_source = R"(
async def settle(awaitable, done):
    try:
        result = await awaitable
    except GeneratorExit:
        raise
    except BaseException as error:
        done(None, error)
    else:
        done(result, None)
)";

PyObject* settle_function() {
    static PyObject* settle = nullptr;  // lives for the process, like our types
    if (settle) return settle;
    Ref globals = new_dict();
    check(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    Ref code = own(Py_CompileString(settle_source, "<vantrel>", Py_file_input));
    own(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* found = PyDict_GetItemString(globals.get(), "settle");
    if (!found) raise(PyExc_RuntimeError, "settle() missing");
    settle = Ref::borrow(found).release();
    return settle;
}

}  // namespace

void on_runtime_thread_start() noexcept {
    try {
        if (auto error = ensure_current_worker_python_asyncio())
            print_line(2, std::string("python asyncio worker init error: ") + *error);
        keep_thread_state();
    } catch (const std::exception& e) {
        print_line(2, std::string("python asyncio worker init error: ") + e.what());
    }
}

void keep_thread_state() noexcept {
    if (keeps_state || python_finalizing()) return;
    kept_gil = PyGILState_Ensure();
    kept_state = PyEval_SaveThread();
    keeps_state = true;
}

void release_thread_state() noexcept {
    if (keeps_state && !python_finalizing()) {
        PyEval_RestoreThread(kept_state);
        PyGILState_Release(kept_gil);
    }
    keeps_state = false;
}

void on_runtime_thread_stop() noexcept {
    try {
        if (this_thread_loop) {
            LoopThread loop = std::move(*this_thread_loop);
            this_thread_loop.reset();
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
                loop.thread.detach();
                print_line(2, std::string("python asyncio worker shutdown error: ") + *error);
            } else {
                loop.thread.join();
                if (!loop.failure->empty())
                    print_line(2, std::string("python asyncio worker shutdown error: ") + *loop.failure);
            }
        }
        release_thread_state();
    } catch (const std::exception& e) {
        print_line(2, std::string("python asyncio worker shutdown error: ") + e.what());
    }
}

std::variant<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals() {
    if (auto error = ensure_current_worker_python_asyncio()) return *error;
    if (!this_thread_loop) return std::string("the Python asyncio loop is not bound to the current runtime worker thread");
    return this_thread_loop->locals;
}

Inbox::Inbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

Inbox::~Inbox() { ::close(fd_); }

void Inbox::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (woken_) return;
    woken_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd_, &one, sizeof one);
}

std::vector<std::function<void()>> Inbox::take() {
    // Reset the eventfd first: a job posted after it wakes the loop again.
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = ::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    woken_ = false;
    return std::exchange(jobs_, {});
}

void start_task(const TaskLocals& locals, PyObject* awaitable, const std::shared_ptr<OutcomeBox>& box, Finish finish) {
    try {
        bridge_class();
        Ref done = make<BridgeCall>(BridgeCall{box, std::move(finish)});
        Ref task = own(PyObject_CallFunctionObjArgs(settle_function(), awaitable, done.get(), nullptr));
        Ref created = Ref::steal(PyObject_CallOneArg(locals.create_task.get(), task.get()));
        if (!created) {
            std::string text = exception_text();
            Ref closed = Ref::steal(PyObject_CallMethod(task.get(), "close", nullptr));
            if (!closed) PyErr_Clear();
            box->deliver(Outcome{nullptr, {}, std::move(text), true});
        }
    } catch (const Error&) {
        box->deliver(Outcome{nullptr, {}, exception_text(), true});
    }
}

void run_on_loop(const std::shared_ptr<const TaskLocals>& locals, SharedRef awaitable, std::shared_ptr<OutcomeBox> box) {
    auto held = std::make_shared<SharedRef>(std::move(awaitable));
    // A job holds no reference to its loop's locals (they hold the queue):
    // they live while the loop runs its jobs.
    const TaskLocals* loop = locals.get();
    submit(*locals, [loop, held, box] { start_task(*loop, held->get(), box); });
}

}  // namespace vantrel::py::loops
