#include "net/interrupt.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "net/transport.hpp"

namespace vantrel::net {

namespace {

// The listening sockets of the watches, plus one (0 where free), and the
// interrupts so far. Read by the signal handler, so plain atomics and no
// locks; shutdown() is safe in a signal handler.
constexpr std::size_t max_watches = 1024;
std::array<std::atomic<int>, max_watches> watch_fds{};
std::atomic<std::uint64_t> interrupts{0};

std::mutex install_mutex;
std::size_t installed_watches = 0;
struct sigaction previous_action;

// Handlers running now; a watch lets its socket be closed only once none is,
// so no handler shuts a descriptor number that may have been reused.
std::atomic<int> handlers_running{0};

void on_interrupt(int sig, siginfo_t* info, void* context) {
    int saved_errno = errno;
    handlers_running.fetch_add(1);
    interrupts.fetch_add(1);
    for (auto& slot : watch_fds) {
        int fd = slot.load(std::memory_order_acquire) - 1;
        if (fd >= 0) ::shutdown(fd, SHUT_RD);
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

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &on_interrupt;
}

[[noreturn]] void fail_with_errno(const char* what) {
    throw IoFailure(
        IoError{IoKind::Other, std::string(what) + ": " + io_error(asio::error_code(errno, asio::system_category())).text});
}

}  // namespace

InterruptWatch::InterruptWatch(int listen_fd) {
    std::lock_guard lock(install_mutex);
    struct sigaction found {};
    if (::sigaction(SIGINT, nullptr, &found) != 0) fail_with_errno("interrupt watch");
    if (!is_ours(found) && !(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) return;
    int slot = -1;
    for (std::size_t i = 0; i < max_watches; ++i) {
        if (watch_fds[i].load() == 0) {
            slot = int(i);
            break;
        }
    }
    if (slot < 0) throw IoFailure(IoError{IoKind::Other, "interrupt watch: too many servers"});
    if (!is_ours(found)) {
        struct sigaction action {};
        action.sa_sigaction = &on_interrupt;
        // Restarted system calls or not, as the process had it: Python's own
        // handler wants blocking calls interrupted, to raise at once.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | (found.sa_flags & SA_RESTART);
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGINT, &action, &found) != 0) fail_with_errno("interrupt watch");
        previous_action = found;
    }
    ++installed_watches;
    slot_ = slot;
    seen_ = interrupts.load();
    watch_fds[std::size_t(slot_)].store(listen_fd + 1, std::memory_order_release);
}

InterruptWatch::~InterruptWatch() {
    if (slot_ < 0) return;
    std::lock_guard lock(install_mutex);
    watch_fds[std::size_t(slot_)].store(0);
    while (handlers_running.load() != 0) std::this_thread::yield();
    struct sigaction current {};
    if (--installed_watches == 0 && ::sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current))
        ::sigaction(SIGINT, &previous_action, nullptr);
}

bool InterruptWatch::fired() const { return slot_ >= 0 && interrupts.load() != seen_; }

}  // namespace vantrel::net
