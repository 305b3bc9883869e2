// A fair asynchronous mutex: coroutines acquire it first come, first served,
// and one that is cancelled while it waits just leaves the queue.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

#include "net/runtime.hpp"

namespace vantrel::net {

class AsyncMutex {
  public:
    // Waits for the mutex in turn, on `runtime`. Cancelled (through the
    // awaiting coroutine's cancellation slot) while waiting, it throws
    // operation_aborted and holds nothing.
    awaitable<void> lock(Runtime& runtime) {
        std::shared_ptr<Mailbox<bool>> turn;
        {
            std::lock_guard guard(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return;
            }
            turn = runtime.mailbox<bool>();
            waiters_.push_back(turn);
        }
        asio::error_code ec;
        co_await turn->receive(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return;
        // Cancelled: leave the queue, or pass on a turn handed over meanwhile.
        bool handed_over = false;
        {
            std::lock_guard guard(mutex_);
            auto it = std::find(waiters_.begin(), waiters_.end(), turn);
            if (it != waiters_.end())
                waiters_.erase(it);
            else
                handed_over = true;
        }
        if (handed_over) unlock();
        throw std::system_error(asio::error::operation_aborted);
    }

    // Without waiting: true when the mutex was free and is now held.
    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // Hands the mutex to the first waiter, or frees it.
    void unlock() {
        std::shared_ptr<Mailbox<bool>> next;
        {
            std::lock_guard guard(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->deliver(true);
    }

  private:
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Mailbox<bool>>> waiters_;
};

// Holds an AsyncMutex until the end of a scope.
class AsyncLock {
  public:
    explicit AsyncLock(AsyncMutex& m) : mutex_(&m) {}
    ~AsyncLock() {
        if (mutex_) mutex_->unlock();
    }
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

  private:
    AsyncMutex* mutex_;
};

}  // namespace vantrel::net
