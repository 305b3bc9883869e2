// The one way native threads hand work to a Python event loop: jobs queue in
// a channel and one eventfd, watched by the loop, wakes it once for all that
// queued meanwhile. Jobs run on the loop's thread with the interpreter lock
// held. Used by the server's worker loops and by the asyncio client alike.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "python/binding/host.hpp"

namespace vantrel::py {

class LoopChannel {
  public:
    // A channel watched by `loop` (its add_reader), the jobs run inside
    // `context` when one is given. Interpreter lock held; raises (Error).
    static std::shared_ptr<LoopChannel> attach(PyObject* loop, PyObject* context = nullptr);

    // The channel of `loop`, made on first use and kept for the calling
    // thread while that loop lives. Interpreter lock held; raises (Error).
    static std::shared_ptr<LoopChannel> of_loop(PyObject* loop);

    LoopChannel();
    ~LoopChannel();
    LoopChannel(const LoopChannel&) = delete;
    LoopChannel& operator=(const LoopChannel&) = delete;

    // From any thread, no lock needed. A job reports its own failures. Jobs
    // posted to a loop that never runs again are dropped with the channel.
    void post(std::function<void()> job);

    // On the loop's thread: runs what queued since the last call.
    void run_jobs();

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> jobs_;
    bool woken_ = false;
    int fd_ = -1;
};

}  // namespace vantrel::py
