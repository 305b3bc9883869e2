#include "net/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "net/transport.hpp"

namespace vantrel::net {

namespace {

// The write ends of the watches' pipes, plus one (0 where free). Read by the
// signal handler, so plain atomics and no locks.
constexpr std::size_t max_watches = 1024;
std::array<std::atomic<int>, max_watches> watch_fds{};

std::mutex install_mutex;
std::size_t installed_watches = 0;
struct sigaction previous_action;

// Handlers running now; a watch closes its pipe only once none is, so no
// handler writes to a descriptor number that may have been reused.
std::atomic<int> handlers_running{0};

void on_interrupt(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    handlers_running.fetch_add(1);
    for (auto& slot : watch_fds) {
        int fd = slot.load(std::memory_order_acquire) - 1;
        if (fd >= 0) {
            char byte = 1;
            [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
        }
    }
    handlers_running.fetch_sub(1);
    errno = saved_errno;
    // Then what would have run without us.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) previous_action.sa_sigaction(sig, info, context);
    } else if (previous_action.sa_handler == SIG_DFL) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else if (previous_action.sa_handler != SIG_IGN && previous_action.sa_handler) {
        previous_action.sa_handler(sig);
    }
}

bool ours_installed() {
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == &on_interrupt;
}

[[noreturn]] void fail_with_errno(const char* what) {
    throw IoFailure(IoError{IoKind::Other, std::string(what) + ": " + io_error(asio::error_code(errno, asio::system_category())).text});
}

}  // namespace

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor) : reader_(executor) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fail_with_errno("interrupt watch");
    std::lock_guard lock(install_mutex);
    for (std::size_t i = 0; i < max_watches; ++i) {
        if (watch_fds[i].load() == 0) {
            slot_ = int(i);
            break;
        }
    }
    if (slot_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw IoFailure(IoError{IoKind::Other, "too many interrupt watches"});
    }
    if (installed_watches == 0 || !ours_installed()) {
        struct sigaction found {};
        ::sigaction(SIGINT, nullptr, &found);
        struct sigaction action {};
        action.sa_sigaction = &on_interrupt;
        // Restarted system calls or not, as the process had it: Python's own
        // handler wants blocking calls interrupted, to raise at once.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | (found.sa_flags & SA_RESTART);
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGINT, &action, &found) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            slot_ = -1;
            fail_with_errno("interrupt watch");
        }
        if (!((found.sa_flags & SA_SIGINFO) && found.sa_sigaction == &on_interrupt)) previous_action = found;
    }
    ++installed_watches;
    reader_.assign(fds[0]);
    watch_fds[std::size_t(slot_)].store(fds[1] + 1, std::memory_order_release);
}

InterruptWatch::~InterruptWatch() {
    if (slot_ < 0) return;
    std::lock_guard lock(install_mutex);
    int write_end = watch_fds[std::size_t(slot_)].exchange(0) - 1;
    while (handlers_running.load() != 0) std::this_thread::yield();
    ::close(write_end);
    if (--installed_watches == 0 && ours_installed()) ::sigaction(SIGINT, &previous_action, nullptr);
}

asio::awaitable<void> InterruptWatch::wait() {
    char byte = 0;
    co_await reader_.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}

}  // namespace vantrel::net
