// One TCP connection that carries messages: connecting, and the client's
// exchange of one call for one reply.
#pragma once

#include <cstdint>
#include <string>

#include "net/transport.hpp"

namespace vantrel::net {

// The socket with its read and write halves. Closing it first shuts the
// sending side down, so the peer sees the end of the stream.
struct Connection {
    tcp::socket socket;
    StreamReader reader;
    StreamWriter writer;

    explicit Connection(tcp::socket s) : socket(std::move(s)), reader(socket), writer(socket) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

// Resolves `host` (off the calling thread unless it is a numeric address) and
// connects to the first address that accepts; TCP_NODELAY is set.
awaitable<tcp::socket> connect(asio::any_io_executor executor, const std::string& host, std::uint16_t port);

// Sends one message and, unless `oneway`, receives the one that answers it.
awaitable<Received> exchange(Connection& connection, const std::uint8_t* message, std::size_t size,
                             TransportType transport, ProtocolType protocol, bool oneway, std::size_t max_size);

}  // namespace vantrel::net
