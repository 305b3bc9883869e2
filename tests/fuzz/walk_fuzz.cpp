// The transport's message boundaries: framed lengths and the buffered
// walkers (Binary, JSON) over a stream that arrives in pieces. The first
// byte picks the transport, protocol, side and size limit, the second the
// size of the pieces; the rest is what the peer sends, then it closes.
// Every message received must be bytes of the stream, in order.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "net/transport.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    auto transport = net::TransportType(data[0] & 1);
    auto protocol = net::ProtocolType((data[0] >> 1) % 3);
    auto side = (data[0] & 8) ? net::Side::Server : net::Side::Client;
    std::size_t max_size = (data[0] & 16) ? 300 : net::default_max_message_size;
    std::size_t piece = std::size_t(data[1]) + 1;
    const std::uint8_t* stream = data + 2;
    std::size_t n = size - 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    asio::io_context io;
    net::tcp::socket socket(io);
    socket.assign(net::tcp::v4(), fds[0]);
    net::StreamReader reader(socket);

    std::size_t matched = 0;  // stream bytes up to the end of the last message
    bool finished = false;
    auto receive = [&]() -> net::awaitable<void> {
        try {
            for (;;) {
                net::Received m = co_await net::receive_message(reader, transport, protocol, side, max_size);
                if (m.end_of_stream) break;
                if (m.bytes.empty()) continue;
                auto at = std::search(stream + matched, stream + n, m.bytes.begin(), m.bytes.end());
                if (at == stream + n) std::abort();  // not what was sent
                matched = std::size_t(at - stream) + m.bytes.size();
            }
        } catch (const net::IoFailure&) {
        }
        finished = true;
    };
    asio::co_spawn(io, receive(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    for (std::size_t sent = 0; sent < n && !finished; sent += piece) {
        std::size_t len = std::min(piece, n - sent);
        if (write(fds[1], stream + sent, len) != ssize_t(len)) break;  // the reader may have gone
        io.restart();
        io.poll();
    }
    close(fds[1]);
    io.restart();
    io.run();
    if (!finished) std::abort();
    return 0;
}
