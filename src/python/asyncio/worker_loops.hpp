// Every worker thread of a server with coroutine handlers gets its own
// asyncio event loop, run by a thread of its own, so coroutines (async def
// handlers and HTTP callbacks) can be awaited from the runtime without
// blocking it; and the bridge that runs an awaitable as a task of such a loop
// and hands its outcome to a waiting coroutine.
#pragma once

#include <atomic>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "net/runtime.hpp"
#include "protocol/types.hpp"
#include "python/asyncio/loop_channel.hpp"
#include "python/binding/host.hpp"

namespace vantrel::py::loops {

// A worker's loop: the loop, the contextvars context captured with it, the
// tasks it runs (held until they end), and the channel to it.
struct TaskLocals {
    SharedRef loop;
    SharedRef context;
    SharedRef tasks;  // a set
    std::shared_ptr<LoopChannel> channel;
    std::atomic<bool> stopping{false};
};

// Thread hooks for runtime workers that run coroutines: each thread keeps one
// Python thread state for its life and starts its loop on the way in; on the
// way out the loop's tasks are cancelled, the loop closed and its thread
// joined. Errors are printed.
void on_runtime_thread_start() noexcept;
void on_runtime_thread_stop() noexcept;

// The same, for threads that need no asyncio loop: only the Python thread
// state kept for the thread's life.
void keep_thread_state() noexcept;
void release_thread_state() noexcept;

// The calling runtime thread's loop, started first when it has none; an
// error text when it cannot be. Called without the interpreter lock.
std::variant<std::shared_ptr<const TaskLocals>, std::string> current_worker_python_locals();

// How an awaitable ended: its result (or what `finish` made of it), or the
// text of its exception.
struct Outcome {
    std::shared_ptr<SharedRef> value;
    protocol::ByteBuffer finished;
    std::string error;
    bool failed = false;
};

using OutcomeBox = net::Mailbox<Outcome>;

// Turns a result into bytes on the loop's thread, which holds the
// interpreter lock then anyway; raises (Error) when it cannot.
using Finish = std::function<protocol::ByteBuffer(PyObject* result)>;
// Turns an exception into bytes on the loop's thread when it is a declared
// one; nullopt when it is not.
using Declared = std::function<std::optional<protocol::ByteBuffer>(PyObject* exception)>;

// A task once started, so it can be cancelled from the runtime.
struct TaskHandle {
    SharedRef task;  // set and read on the loop's thread
};

// Runs `job` on the loop of `locals`, with the interpreter lock held there.
// Needs no lock; `job` must report its own failures.
inline void submit(const TaskLocals& locals, std::function<void()> job) { locals.channel->post(std::move(job)); }

// On the loop's thread: runs `awaitable` as a task of that loop, held until
// it ends; `box` receives the outcome. Never raises: a failure to start is an
// outcome too.
void start_task(const TaskLocals& locals, PyObject* awaitable, const std::shared_ptr<OutcomeBox>& box,
                Finish finish = nullptr, Declared declared = nullptr, TaskHandle* handle = nullptr);

// From any thread: cancels the task of `handle`, if it still runs.
void cancel_task(const TaskLocals& locals, std::shared_ptr<TaskHandle> handle);

// From any thread: start_task on the loop of `locals`.
void run_on_loop(const std::shared_ptr<const TaskLocals>& locals, SharedRef awaitable, std::shared_ptr<OutcomeBox> box);

}  // namespace vantrel::py::loops
