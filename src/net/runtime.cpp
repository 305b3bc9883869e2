#include "net/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <future>

namespace vantrel::net {

MailboxBase::MailboxBase(std::shared_ptr<MailboxRegistry> registry) : registry_(std::move(registry)) {
    std::lock_guard lock(registry_->mutex);
    if (!registry_->closed) registry_->live.insert(this);
}

void MailboxBase::unregister() {
    std::lock_guard lock(registry_->mutex);
    registry_->live.erase(this);
}

BlockingPool::BlockingPool(std::function<void()> on_start, std::function<void()> on_stop, std::size_t max_threads)
    : on_start_(std::move(on_start)), on_stop_(std::move(on_stop)), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < max_threads_)
        threads_.emplace_back([this] { run(); });
    else
        ready_.notify_one();
}

void BlockingPool::run() {
    set_thread_name("vantrel-blocker");  // 15 bytes at most: a longer name is refused
    if (on_start_) on_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!tasks_.empty()) {
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // what it holds goes before the next wait
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        ready_.wait(lock);
        --idle_;
    }
    lock.unlock();
    if (on_stop_) on_stop_();
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    ready_.notify_all();
    for (std::thread& t : threads) t.join();
}

// With one worker, Asio queues what a handler starts on that thread's own
// list instead of waking the reactor for it, and takes no lock per socket
// operation: sockets are only ever used from that thread (other threads
// only post to it, which stays locked).
Runtime::Runtime(std::size_t workers, Hooks hooks, Hooks pool_hooks, const char* name)
    : io_(workers <= 1 ? ASIO_CONCURRENCY_HINT_UNSAFE_IO : int(std::min<std::size_t>(workers, 1 << 16))),
      work_(asio::make_work_guard(io_)), hooks_(std::move(hooks)),
      pool_(std::move(pool_hooks.on_thread_start), std::move(pool_hooks.on_thread_stop)) {
    if (workers == 0) workers = 1;
    workers_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this, name] {
                set_thread_name(name);
                if (hooks_.on_thread_start) hooks_.on_thread_start();
                run_worker();
                if (hooks_.on_thread_stop) hooks_.on_thread_stop();
            });
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_worker() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception& e) {
            // Tasks report their own failures; this is a last resort that
            // keeps the worker alive.
            std::fprintf(stderr, "runtime worker error: %s\n", e.what());
        }
    }
}

void Runtime::block_on(awaitable<void> task) {
    std::promise<void> done;
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
        if (e)
            done.set_exception(e);
        else
            done.set_value();
    });
    done.get_future().get();
}

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    work_.reset();
    io_.stop();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    pool_.shutdown();
    {
        std::lock_guard lock(mailboxes_->mutex);
        mailboxes_->closed = true;
        for (MailboxBase* box : mailboxes_->live) box->close();
    }
}

// (The forced unwind has no object: the sanitizer takes catching it by
// reference for binding a null reference.)
__attribute__((no_sanitize("null"))) void rethrow_if_forced_unwind() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace vantrel::net
