/*
 * Opens client TCP connections and runs one request and reply over them. connect uses a literal IP
 * address directly and otherwise resolves the name asynchronously, then tries each endpoint in
 * order and returns the first socket that connects, with TCP_NODELAY set. exchange writes one
 * whole message through the connection's writer and, unless the call is oneway, reads one message
 * back through its reader.
 */
#include "net/connection.hpp"

#include <vector>

namespace vantrel::net {

using asio::redirect_error;
using asio::use_awaitable;

// Shutting down the sending side before closing gives the peer an orderly end of stream; errors
// are ignored because a destructor cannot report them.
Connection::~Connection() {
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

awaitable<tcp::socket> connect(asio::any_io_executor executor, const std::string& host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    // A numeric address skips the resolver.
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        tcp::resolver resolver(executor);
        auto results = co_await resolver.async_resolve(host, std::to_string(port), redirect_error(use_awaitable, ec));
        if (ec) throw IoFailure(IoError{IoKind::Other, "failed to lookup address information: " + ec.message()});
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) throw IoFailure(IoError{IoKind::InvalidInput, "could not resolve to any address"});
    }
    // Holds the error from the last endpoint tried, which is what gets reported when none of them
    // connects.
    asio::error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::socket socket(executor);
        co_await socket.async_connect(endpoint, redirect_error(use_awaitable, last));
        if (!last) {
            asio::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            co_return socket;
        }
    }
    throw IoFailure(io_error(last));
}

awaitable<Received> exchange(Connection& connection, const std::uint8_t* message, std::size_t size,
                             TransportType transport, ProtocolType protocol, bool oneway, std::size_t max_size) {
    co_await connection.writer.send(message, size, transport);
    // A oneway call expects no answer, so it returns an empty Received without reading.
    if (oneway) co_return Received{};
    co_return co_await receive_message(connection.reader, transport, protocol, Side::Client, max_size);
}

}  // namespace vantrel::net
