// Every runtime thread gets its own asyncio event loop, run by a thread of
// its own, so coroutines (async def handlers and HTTP callbacks) can be
// awaited from the runtime without blocking it; and the bridge that runs an
// awaitable on such a loop and hands its outcome to a waiting coroutine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "net/runtime.hpp"
#include "protocol/types.hpp"
#include "python/binding/host.hpp"

namespace vantrel::py::loops {

// Work handed to a loop by threads that need not hold the interpreter
// lock: jobs queue here and one eventfd, watched by the loop, wakes it once
// for all that queued meanwhile.
class Inbox {
  public:
    Inbox();
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int fd() const { return fd_; }
    // From any thread.
    void post(std::function<void()> job);
    // On the loop's thread: what queued since the last call.
    std::vector<std::function<void()>> take();

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> jobs_;
    bool woken_ = false;
    int fd_ = -1;
};

// A loop and the contextvars context captured with it.
struct TaskLocals {
    SharedRef loop;
    SharedRef context;
    SharedRef create_task;  // the loop's bound method
    std::shared_ptr<Inbox> inbox;
};

// Thread hooks for a runtime whose threads run Python: each thread keeps one
// Python thread state for its life and starts its loop on the way in; on the
// way out the loop is stopped and its thread joined. Errors are printed.
void on_runtime_thread_start() noexcept;
void on_runtime_thread_stop() noexcept;

// The same, for runtimes whose threads need no asyncio loop: only the
// Python thread state kept for the thread's life.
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

// Runs `job` on the loop of `locals`, with the interpreter lock held there.
// Needs no lock; `job` must report its own failures.
inline void submit(const TaskLocals& locals, std::function<void()> job) { locals.inbox->post(std::move(job)); }

// On the loop's thread: runs `awaitable` as a task of that loop; `box`
// receives the outcome. Never raises: a failure to start is an outcome too.
void start_task(const TaskLocals& locals, PyObject* awaitable, const std::shared_ptr<OutcomeBox>& box,
                Finish finish = nullptr);

// From any thread: start_task on the loop of `locals`.
void run_on_loop(const std::shared_ptr<const TaskLocals>& locals, SharedRef awaitable, std::shared_ptr<OutcomeBox> box);

}  // namespace vantrel::py::loops
