// The multi-threaded runtime that servers and asynchronous clients run on: an
// io_context run by N worker threads, a pool for blocking work that grows on
// demand, hooks that run on every thread of both as it starts and stops, and
// mailboxes through which threads outside the runtime hand values to its
// coroutines.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace vantrel::net {

using asio::awaitable;

// In a catch-all: rethrows the forced unwind of a thread being ended (which
// must never be kept), else returns.
void rethrow_if_forced_unwind();


class MailboxBase;

// Every mailbox of one runtime, so that shutdown can close those still
// waiting before the io_context goes. Outlives the runtime.
struct MailboxRegistry {
    std::mutex mutex;
    std::unordered_set<MailboxBase*> live;
    bool closed = false;
};

class MailboxBase {
  public:
    explicit MailboxBase(std::shared_ptr<MailboxRegistry> registry);
    virtual ~MailboxBase() = default;
    MailboxBase(const MailboxBase&) = delete;
    MailboxBase& operator=(const MailboxBase&) = delete;

    // Drops the waiting coroutine (its frame is destroyed with the
    // io_context) and refuses every later delivery.
    virtual void close() = 0;

  protected:
    // Called first by the most derived destructor, so a shutdown never
    // closes a half-destroyed mailbox.
    void unregister();

  private:
    std::shared_ptr<MailboxRegistry> registry_;
};

// One value handed from any thread to the coroutine that receives it. A value
// that arrives before the receive waits is kept; one that arrives after the
// runtime has shut down is dropped. A receive completes with
// operation_aborted when cancelled through its cancellation slot.
template <class T>
class Mailbox final : public MailboxBase, public std::enable_shared_from_this<Mailbox<T>> {
  public:
    using Signature = void(asio::error_code, T);

    explicit Mailbox(std::shared_ptr<MailboxRegistry> registry) : MailboxBase(std::move(registry)) {}
    ~Mailbox() override { unregister(); }

    // From any thread. Returns false when the value was dropped.
    bool deliver(T value) {
        // The completion may run on another worker before the lock is
        // released, and end the last other owner.
        auto keep = this->shared_from_this();
        std::lock_guard lock(mutex_);  // held while posting: close() waits, so the io_context is alive
        if (closed_ || value_) return false;
        if (!waiter_) {
            value_.emplace(std::move(value));
            return true;
        }
        std::exchange(waiter_, nullptr)(asio::error_code{}, std::move(value));
        return true;
    }

    template <class CompletionToken = asio::use_awaitable_t<>>
    auto receive(CompletionToken&& token = {}) {
        return asio::async_initiate<CompletionToken, Signature>(
            [self = this->shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
    }

    void close() override {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiter = std::exchange(waiter_, nullptr);
        }
        // Destroyed here, while the io_context it belongs to still exists.
    }

  private:
    // Posts the stored handler's completion to its own executor.
    using Waiter = std::function<void(asio::error_code, T)>;

    template <class Handler>
    void start(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto keep = this->shared_from_this();  // as in deliver()
        Waiter waiter = [executor, shared](asio::error_code ec, T value) {
            asio::post(executor, [shared, ec, value = std::move(value)]() mutable {
                asio::get_associated_cancellation_slot(*shared).clear();  // no stale cancel reaches a later receive
                (*shared)(ec, std::move(value));
            });
        };
        std::lock_guard lock(mutex_);
        if (value_) {
            T value = std::move(*value_);
            value_.reset();
            waiter(asio::error_code{}, std::move(value));
            return;
        }
        if (closed_) return;  // the handler goes with this frame
        waiter_ = std::move(waiter);
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel();
            });
        }
    }

    void cancel() {
        auto keep = this->shared_from_this();  // as in deliver()
        std::lock_guard lock(mutex_);
        if (waiter_) std::exchange(waiter_, nullptr)(asio::error::operation_aborted, T{});
    }

    std::mutex mutex_;
    std::optional<T> value_;
    Waiter waiter_;
    bool closed_ = false;
};

// Threads for blocking work, started on demand and kept until shutdown.
class BlockingPool {
  public:
    BlockingPool(std::function<void()> on_start, std::function<void()> on_stop, std::size_t max_threads = 512);
    ~BlockingPool();

    void submit(std::function<void()> task);
    // Finishes the queued and running tasks and joins every thread.
    void shutdown();

  private:
    void run();

    std::function<void()> on_start_, on_stop_;
    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class Runtime {
  public:
    struct Hooks {
        std::function<void()> on_thread_start;
        std::function<void()> on_thread_stop;
    };

    // Starts `workers` threads at once (at least one), named `name`, with
    // their hooks; the blocking pool's threads run `pool_hooks`.
    Runtime(std::size_t workers, Hooks hooks, Hooks pool_hooks, const char* name = "vantrel-worker");
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    std::size_t workers() const { return workers_.size(); }

    template <class T>
    std::shared_ptr<Mailbox<T>> mailbox() {
        return std::make_shared<Mailbox<T>>(mailboxes_);
    }

    // Runs `work` on the blocking pool; the coroutine waits without holding a
    // worker. Exceptions thrown by `work` come back to the awaiting coroutine.
    template <class F>
    awaitable<std::invoke_result_t<F>> run_blocking(const F& work) {
        using R = std::invoke_result_t<F>;
        using Outcome = std::pair<std::optional<R>, std::exception_ptr>;
        auto box = mailbox<std::shared_ptr<Outcome>>();
        pool_.submit([box, work]() mutable {
            auto outcome = std::make_shared<Outcome>();
            run_into(work, *outcome);
            box->deliver(std::move(outcome));
        });
        std::shared_ptr<Outcome> outcome = co_await box->receive();
        if (outcome->second) std::rethrow_exception(outcome->second);
        co_return std::move(*outcome->first);
    }

    // Runs `work`, keeping its value or its exception; a thread being ended
    // is not a failure to hand on.
    template <class F, class Outcome>
    static void run_into(const F& work, Outcome& outcome) {
        try {
            outcome.first.emplace(work());
        } catch (...) {
            rethrow_if_forced_unwind();
            outcome.second = std::current_exception();
        }
    }

    // Runs `task` on the workers and blocks the calling thread until it ends.
    void block_on(awaitable<void> task);

    // Stops the workers (tasks still open are dropped at their suspension),
    // finishes the blocking work, and closes the mailboxes. Idempotent.
    void shutdown();

  private:
    void run_worker();

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    Hooks hooks_;
    std::shared_ptr<MailboxRegistry> mailboxes_ = std::make_shared<MailboxRegistry>();
    BlockingPool pool_;
    std::vector<std::thread> workers_;
    bool shut_down_ = false;
};

// Names the calling thread as the OS shows it (15 bytes at most on Linux).
void set_thread_name(const char* name);

}  // namespace vantrel::net
