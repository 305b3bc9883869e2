// Every runtime thread gets its own asyncio event loop, run by a thread of
// its own, so coroutines (async def handlers and HTTP callbacks) can be
// awaited from the runtime without blocking it; and the bridge that runs an
// awaitable on such a loop and hands its outcome to a waiting coroutine.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "net/runtime.hpp"
#include "protocol/types.hpp"
#include "python/host.hpp"

namespace vantrel::py::workers {

// A loop and the contextvars context captured with it.
struct TaskLocals {
    SharedRef loop;
    SharedRef context;
    // Kept for scheduling from other threads without a lookup per call.
    SharedRef create_task;
    SharedRef call_soon_threadsafe;
    SharedRef context_keyword;  // ("context",)
    // Collects the awaitables handed to the loop, to start them in batches.
    SharedRef starter;
};

// Thread hooks for a runtime whose threads run Python: each thread keeps one
// Python thread state for its life and starts its loop on the way in; on the
// way out the loop is stopped and its thread joined. Errors are printed.
void on_runtime_thread_start() noexcept;
void on_runtime_thread_stop() noexcept;

// The calling runtime thread's loop, started first when it has none; an
// error text when it cannot be. Called without the interpreter lock.
std::variant<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals();

// How an awaitable ended: its result (or what `finish` made of it), or the
// text of its exception.
struct Settled {
    std::shared_ptr<SharedRef> value;
    protocol::ByteBuffer finished;
    std::string error;
    bool failed = false;
};

using SettledBox = net::Mailbox<Settled>;

// Turns a result into bytes on the loop's thread, which holds the
// interpreter lock then anyway; raises (Error) when it cannot.
using Finish = std::function<protocol::ByteBuffer(PyObject* result)>;

// Schedules `awaitable` on the loop of `locals`, inside its context; `box`
// receives the outcome. Needs the interpreter lock; a failure to schedule
// raises (Error).
void run_on_loop(const TaskLocals& locals, PyObject* awaitable, std::shared_ptr<SettledBox> box,
                 Finish finish = nullptr);

}  // namespace vantrel::py::workers
