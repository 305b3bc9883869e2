// The asyncio bridge: operations started from a coroutine run on one runtime
// shared by the process, and settle an asyncio future of the caller's loop.
#pragma once

#include <functional>

#include "net/runtime.hpp"
#include "python/binding/host.hpp"

namespace vantrel::py::futures {

// The shared runtime, started on first use (interpreter lock held).
net::Runtime& shared_runtime();

// Stops the shared runtime, if it runs: at interpreter exit, with the lock
// released.
void shutdown_shared_runtime() noexcept;

// Turns what an operation ended with into its Python result, on the
// future's loop with the interpreter lock held; raises (Error) for a failure.
using Resolve = std::function<Ref()>;

// Creates a future on the calling thread's running loop (asyncio's own error
// when none runs), spawns `operation` on the shared runtime, and settles the
// future with what the Resolve it ends with makes, run on the loop through
// its channel and in the caller's context. Cancelling the future
// cancels the operation at its next suspension. Interpreter lock held.
Ref start(std::function<net::awaitable<Resolve>()> operation);

}  // namespace vantrel::py::futures
