/*
 * Peeks at the first bytes of a fresh connection, without consuming them, to decide whether they
 * begin an HTTP method token. One helper checks for a whole token, the other for a prefix that
 * more bytes could complete; the coroutine repeats the peek after a readiness wait or a growing
 * timer.
 */
#include "net/probe.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <string_view>

namespace vantrel::net {

namespace {

constexpr std::array<std::string_view, 9> http_methods{"GET ",   "PUT ",   "POST ",    "HEAD ",   "DELETE ",
                                                       "PATCH ", "TRACE ", "OPTIONS ", "CONNECT "};

bool is_method(std::string_view seen) {
    for (std::string_view m : http_methods)
        if (seen.starts_with(m)) return true;
    return false;
}

bool may_become_method(std::string_view seen) {
    for (std::string_view m : http_methods)
        if (m.starts_with(seen)) return true;
    return false;
}

}  // namespace

awaitable<bool> stream_starts_with_http_method(tcp::socket& socket) {
    using asio::redirect_error;
    using asio::use_awaitable;
    std::array<char, 8> peeked{};
    auto backoff = std::chrono::milliseconds(1);
    constexpr auto longest_backoff = std::chrono::milliseconds(64);
    for (;;) {
        // MSG_PEEK leaves the bytes for whoever reads next, and MSG_DONTWAIT gives EAGAIN instead
        // of blocking the worker, which then waits through async_wait.
        ssize_t n = ::recv(socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK)
                throw IoFailure(io_error(asio::error_code(err, asio::system_category())));
            asio::error_code ec;
            co_await socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
            if (ec) throw IoFailure(io_error(ec));
            continue;
        }
        std::string_view seen(peeked.data(), std::size_t(n));
        // The peer closed before sending anything.
        if (n == 0) co_return false;
        if (is_method(seen)) co_return true;
        // Eight bytes hold the longest tokens, "OPTIONS " and "CONNECT ", so a full peek without a
        // match never becomes one; "POS" waits, "XYZ" is false.
        if (seen.size() == peeked.size() || !may_become_method(seen)) co_return false;
        // A partial token: give the peer time for the rest, ever less eagerly.
        asio::steady_timer timer(socket.get_executor(), backoff);
        co_await timer.async_wait(use_awaitable);
        // Waits go 1, 2, 4, ... 64 ms, then stay at 64.
        backoff = std::min(backoff * 2, longest_backoff);
    }
}

}  // namespace vantrel::net
