// Moving whole messages over one TCP connection: framed (a 4-byte length
// first) or buffered (the end found by walking the message). One algorithm
// serves the client and the server; they differ only where `Side` says.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "protocol/types.hpp"
#include "net/wire.hpp"

namespace vantrel::net {

using asio::awaitable;
using asio::ip::tcp;
using protocol::IoError;
using protocol::IoKind;

// An I/O failure thrown inside the transport's coroutines.
struct IoFailure : std::exception {
    IoError error;
    explicit IoFailure(IoError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.text.c_str(); }
};

// "{description} (os error {number})" for system errors.
IoError io_error(const asio::error_code& ec);

enum class Side : std::uint8_t { Client, Server };

// The message size limit that both sides apply unless configured otherwise.
constexpr std::size_t default_max_message_size = 100 * 1024 * 1024;

// A read buffer over the read direction of a socket. Reads go to a small
// buffer of its own, so an idle connection costs little and a read needs no
// more than the read itself; a message that outgrows it moves to a 64 KiB
// buffer from a pool, given back once the message has been taken out whole.
class StreamReader {
  public:
    explicit StreamReader(tcp::socket& socket) : socket_(socket) {}
    ~StreamReader() { release(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    std::size_t available() const { return end_ - pos_; }
    const std::uint8_t* data() const { return buf_ + pos_; }
    void consume(std::size_t n) { pos_ += n; }

    // Reads more from the socket; false at the end of the stream.
    awaitable<bool> fill();
    // Makes `n` (at most the large buffer's size) bytes available; at the
    // end of the stream fails with an UnexpectedEof error carrying `eof_text`.
    awaitable<void> fill_to(std::size_t n, const char* eof_text);
    // The caller will take at least `n` more bytes: reads may be large.
    void expect(std::size_t n);
    // Gives a large buffer back when nothing unread is left in it.
    void release_if_drained() {
        if (pos_ == end_) release();
    }

    static constexpr std::size_t small_capacity = 2048;
    static constexpr std::size_t capacity = 65536;

  private:
    // Room for `n` bytes from `pos_`, moving what is unread to the front and
    // to the large buffer as needed.
    void make_room(std::size_t n);
    void release();

    tcp::socket& socket_;
    std::uint8_t small_[small_capacity];
    std::uint8_t* buf_ = small_;
    std::size_t size_ = small_capacity;
    std::size_t pos_ = 0, end_ = 0;
};

// One received message. Empty either at a clean end of the stream (then
// `end_of_stream`) or for a framed length of zero or less.
struct Received {
    std::vector<std::uint8_t> bytes;
    bool end_of_stream = false;
};

awaitable<Received> receive_message(StreamReader& reader, TransportType transport, ProtocolType protocol,
                                    Side side, std::size_t max_size);

// The write direction of a socket. A message goes out in one gathered write
// with its frame length, straight from the caller's bytes.
class StreamWriter {
  public:
    explicit StreamWriter(tcp::socket& socket) : socket_(socket) {}

    awaitable<void> send(const std::uint8_t* data, std::size_t size, TransportType transport);

  private:
    tcp::socket& socket_;
};

}  // namespace vantrel::net
