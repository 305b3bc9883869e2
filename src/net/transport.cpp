#include "net/transport.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vantrel::net {

// A note for these coroutines: a co_await stays out of `if` and `while`
// conditions (its result goes to a local first); g++ 12 miscompiles
// `if (!co_await ...)` followed by a throw.

namespace {

using asio::redirect_error;
using asio::use_awaitable;

constexpr const char* early_eof = "early eof";
constexpr const char* unexpected_eof = "unexpected end of file";

[[noreturn]] void fail(IoKind kind, std::string text) { throw IoFailure(IoError{kind, std::move(text)}); }

[[noreturn]] void too_large(std::size_t max_size) {
    fail(IoKind::InvalidData, "message exceeds the maximum message size of " + std::to_string(max_size) + " bytes");
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Reads more of a name, string or frame body, `left` bytes from its end: the
// stream must not end there.
awaitable<void> refill_within(StreamReader& r, std::size_t left) {
    r.expect(left);
    bool more = co_await r.fill();
    if (!more) throw IoFailure(IoError{IoKind::UnexpectedEof, early_eof});
}

// A message that has outgrown the small read buffer is likely to go on for
// a while: its further reads go to the large one.
void expect_more_of(StreamReader& r, const std::vector<std::uint8_t>& message) {
    if (message.size() >= StreamReader::small_capacity) r.expect(StreamReader::capacity);
}

// A walk over one Binary message (header, then the body struct through its
// stop byte), run over whatever bytes have arrived. Its place (the nesting
// stack, the step it is in) stays between calls, so a message that trickles
// in is still looked at once; a header that a refill cuts in two is left in
// the reader and walked whole next time, a few bytes at most. The size limit
// and the end-of-stream texts apply item by item, in the message's order.
class BinaryWalk {
  public:
    BinaryWalk(Side side, std::size_t max_size) : side_(side), max_size_(max_size) {}

    // Where a step stopped: its first `used` bytes belong to the message;
    // then the message is `done`, or the walk waits for `need` bytes in one
    // piece (0 inside a name or a string: any amount will do).
    struct Stop {
        std::size_t used = 0;
        bool done = false;
        std::size_t need = 0;
        const char* eof_text = early_eof;
    };

    Stop step(const std::uint8_t* p, std::size_t n);

    // Nothing of the message has been walked yet.
    bool at_start() const { return at_ == At::Version; }
    // Bytes of a name or string still to come.
    std::size_t left() const { return left_; }

  private:
    enum class At : std::uint8_t { Version, NameLength, Seqid, Bytes, Element, FieldIdHigh, FieldIdLow, Value };
    struct Frame {
        enum Kind : std::uint8_t { Struct, List, Map } kind;
        std::uint8_t first = 0, second = 0;  // element type, or key and value types
        std::int64_t remaining = 0;
        bool key_next = true;
    };

    void push(Frame f) {
        if (stack_.size() > std::size_t(protocol::max_depth))
            fail(IoKind::InvalidData, std::string(protocol::depth_error));
        stack_.push_back(f);
    }
    // Bytes of any length (a name, a string), as they arrive; then `next`.
    void start_bytes(std::size_t n, At next) {
        if (n > max_size_ - taken_) too_large(max_size_);
        left_ = n;
        after_bytes_ = next;
        at_ = At::Bytes;
    }
    [[noreturn]] void unknown_type() const;

    Side side_;
    std::size_t max_size_;
    std::size_t taken_ = 0;  // bytes walked, for the size limit
    At at_ = At::Version;
    At after_bytes_ = At::Seqid;
    std::uint8_t type_ = 0;  // of the value walked next
    std::size_t left_ = 0;
    std::vector<Frame> stack_;
};

void BinaryWalk::unknown_type() const {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", type_);
    fail(IoKind::InvalidData,
         std::string("Unknown field type byte 0x") + hex + (side_ == Side::Server ? " in buffered stream" : ""));
}

// The size of the field (header and value) that starts at `p` when it is a
// scalar or a string and all of it is among the `n` bytes; else 0.
std::size_t field_size(const std::uint8_t* p, std::size_t n) {
    if (n < 3) return 0;
    std::size_t size = 0;
    switch (p[0]) {
        case 2:
        case 3: size = 1; break;
        case 6: size = 2; break;
        case 8: size = 4; break;
        case 4:
        case 10: size = 8; break;
        case 11:
            if (n < 7) return 0;
            size = 4 + std::size_t(be32(p + 3));
            break;
        default: return 0;
    }
    return n - 3 >= size ? 3 + size : 0;
}

BinaryWalk::Stop BinaryWalk::step(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    // The next `k` bytes, once all of them are here.
    auto take = [&](std::size_t k) -> const std::uint8_t* {
        if (n - i < k) return nullptr;
        if (k > max_size_ - taken_) too_large(max_size_);
        taken_ += k;
        i += k;
        return p + i - k;
    };
    auto wait = [&](std::size_t k, const char* eof_text) { return Stop{i, false, k, eof_text}; };
    for (;;) {
        switch (at_) {
            case At::Version:
                if (!take(4)) return wait(4, early_eof);
                at_ = At::NameLength;
                break;
            case At::NameLength: {
                const std::uint8_t* h = take(4);
                if (!h) return wait(4, early_eof);
                std::int32_t length = std::int32_t(be32(h));
                if (length < 0)
                    fail(IoKind::InvalidData, "negative name length " + std::to_string(length) + " in buffered message");
                start_bytes(std::size_t(length), At::Seqid);
                break;
            }
            case At::Seqid:
                if (!take(4)) return wait(4, early_eof);
                stack_.push_back(Frame{Frame::Struct});
                at_ = At::Element;
                break;
            case At::Bytes: {
                std::size_t k = std::min(left_, n - i);
                i += k;
                taken_ += k;
                left_ -= k;
                if (left_ > 0) return wait(0, early_eof);
                at_ = after_bytes_;
                break;
            }
            case At::Element: {
                if (stack_.empty()) return Stop{i, true};
                Frame& frame = stack_.back();
                if (frame.kind == Frame::Struct) {
                    // Fields of fixed size and strings that are here whole
                    // are stepped over in a tight loop.
                    for (;;) {
                        std::size_t whole = field_size(p + i, n - i);
                        if (whole == 0) break;
                        if (whole > max_size_ - taken_) too_large(max_size_);
                        taken_ += whole;
                        i += whole;
                    }
                    // A field header at hand is taken whole; byte by byte
                    // (below) it fails the same way.
                    if (n - i >= 3 && p[i] != 0) {
                        type_ = *take(3);
                        at_ = At::Value;
                        break;
                    }
                    const std::uint8_t* h = take(1);
                    if (!h) return wait(1, unexpected_eof);
                    type_ = *h;
                    if (type_ == 0)
                        stack_.pop_back();
                    else
                        at_ = At::FieldIdHigh;
                } else if (frame.remaining <= 0) {
                    stack_.pop_back();
                } else if (frame.kind == Frame::List) {
                    --frame.remaining;
                    type_ = frame.first;
                    at_ = At::Value;
                } else {
                    type_ = frame.key_next ? frame.first : frame.second;
                    if (!frame.key_next) --frame.remaining;
                    frame.key_next = !frame.key_next;
                    at_ = At::Value;
                }
                break;
            }
            case At::FieldIdHigh:  // the field id, a byte at a time
            case At::FieldIdLow:
                if (!take(1)) return wait(1, unexpected_eof);
                at_ = at_ == At::FieldIdHigh ? At::FieldIdLow : At::Value;
                break;
            case At::Value: {
                std::size_t size = 0;
                const char* eof_text = early_eof;
                switch (type_) {
                    case 2:
                    case 3:
                        size = 1;
                        eof_text = unexpected_eof;
                        break;
                    case 6: size = 2; break;
                    case 8:
                    case 11: size = 4; break;  // a string's length first
                    case 4:
                    case 10: size = 8; break;
                    case 13: size = 6; break;
                    case 14:
                    case 15: size = 5; break;
                    case 12: break;
                    default: unknown_type();
                }
                const std::uint8_t* h = take(size);
                if (!h) return wait(size, eof_text);
                at_ = At::Element;
                if (type_ == 11)
                    start_bytes(be32(h), At::Element);  // the length as an unsigned count
                else if (type_ == 12)
                    push(Frame{Frame::Struct});
                else if (type_ == 13)
                    push(Frame{Frame::Map, h[0], h[1], std::int32_t(be32(h + 2)), true});
                else if (type_ >= 14)
                    push(Frame{Frame::List, h[0], 0, std::int32_t(be32(h + 1)), true});
                break;
            }
        }
    }
}

const Received clean_end{{}, true};

// A frame whose length is over the limit.
[[noreturn]] void frame_too_large(std::int32_t length, std::size_t max_size) {
    fail(IoKind::InvalidData, "message of " + std::to_string(length) + " bytes exceeds the maximum message size of " +
                                  std::to_string(max_size) + " bytes");
}

// A whole frame that is already in the buffer, taken without suspending.
bool take_whole_frame(StreamReader& r, std::size_t max_size, Received& received) {
    if (r.available() < 4) return false;
    std::int32_t length = std::int32_t(be32(r.data()));
    if (length > 0 && std::size_t(length) > max_size) frame_too_large(length, max_size);
    std::size_t body = length > 0 ? std::size_t(length) : 0;
    if (r.available() - 4 < body) return false;
    received.bytes.assign(r.data() + 4, r.data() + 4 + body);
    r.consume(4 + body);
    return true;
}

awaitable<Received> receive_framed(StreamReader& r, std::size_t max_size) {
    Received received;
    if (take_whole_frame(r, max_size, received)) co_return received;
    std::vector<std::uint8_t>& out = received.bytes;
    // The stream ending anywhere in the length is a clean end.
    while (r.available() < 4) {
        if (r.available() > 0) {
            try {
                co_await r.fill_to(4, early_eof);
            } catch (const IoFailure& e) {
                if (e.error.kind == IoKind::UnexpectedEof) co_return clean_end;
                throw;
            }
            break;
        }
        bool more = co_await r.fill();
        if (!more) co_return clean_end;
    }
    std::int32_t length = std::int32_t(be32(r.data()));
    r.consume(4);
    if (length <= 0) co_return received;
    if (std::size_t(length) > max_size) frame_too_large(length, max_size);
    for (std::size_t left = std::size_t(length);;) {
        std::size_t chunk = std::min(left, r.available());
        out.insert(out.end(), r.data(), r.data() + chunk);
        r.consume(chunk);
        left -= chunk;
        if (left == 0) co_return received;
        co_await refill_within(r, left);
    }
}

awaitable<Received> receive_buffered_binary(StreamReader& r, Side side, std::size_t max_size) {
    Received received;
    std::vector<std::uint8_t>& out = received.bytes;
    BinaryWalk walk(side, max_size);
    for (;;) {
        BinaryWalk::Stop stop = walk.step(r.data(), r.available());
        out.insert(out.end(), r.data(), r.data() + stop.used);
        r.consume(stop.used);
        if (stop.done) co_return received;
        expect_more_of(r, out);
        if (stop.need == 0) {
            co_await refill_within(r, walk.left());
            continue;
        }
        try {
            co_await r.fill_to(stop.need, stop.eof_text);
        } catch (const IoFailure& e) {
            // On the server, the stream may end cleanly where a message would begin.
            if (side == Side::Server && walk.at_start() && e.error.kind == IoKind::UnexpectedEof) co_return clean_end;
            throw;
        }
    }
}

// One top-level JSON array or object: brackets are counted outside strings.
awaitable<Received> receive_buffered_json(StreamReader& r, std::size_t max_size) {
    Received received;
    std::vector<std::uint8_t>& out = received.bytes;
    bool started = false, in_string = false, escape = false;
    std::int32_t depth = 0;
    for (;;) {
        bool more = r.available() > 0;
        if (!more) {
            expect_more_of(r, out);
            more = co_await r.fill();
        }
        if (!more) {
            if (!started) co_return clean_end;
            throw IoFailure(IoError{IoKind::UnexpectedEof, unexpected_eof});
        }
        const std::uint8_t* p = r.data();
        std::size_t n = r.available(), i = 0;
        if (!started) {
            while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\f' || p[i] == '\r')) ++i;
            r.consume(i);
            if (i == n) continue;
            if (p[i] != '[' && p[i] != '{')
                fail(IoKind::InvalidData, "expected JSON object or array at start of buffered message");
            started = true;
            depth = 1;
            p += i;
            n -= i;
            i = 1;
        }
        bool done = false;
        // Inside a string only a quote or a backslash matters. Most strings
        // are short and stepped through; past a few bytes the two are
        // searched for instead, and a quote found is kept until the scan
        // passes it, so a string full of escapes is not searched over and
        // over to its end.
        const std::uint8_t* quote = nullptr;
        while (i < n && !done) {
            if (in_string) {
                if (escape) {
                    escape = false;
                    ++i;
                    continue;
                }
                std::size_t stepped = std::min(n, i + 16);
                while (i < stepped && p[i] != '"' && p[i] != '\\') ++i;
                if (i == stepped && i < n) {
                    if (!quote || quote < p + i) {
                        quote = static_cast<const std::uint8_t*>(std::memchr(p + i, '"', n - i));
                        if (!quote) quote = p + n;
                    }
                    const void* backslash = std::memchr(p + i, '\\', std::size_t(quote - (p + i)));
                    i = std::size_t((backslash ? static_cast<const std::uint8_t*>(backslash) : quote) - p);
                }
                if (i == n) break;
                if (p[i++] == '"')
                    in_string = false;
                else
                    escape = true;
                continue;
            }
            std::uint8_t b = p[i++];
            if (b == '"')
                in_string = true;
            else if (b == '[' || b == '{')
                ++depth;
            else if (b == ']' || b == '}')
                done = --depth == 0;
        }
        if (i > max_size - out.size()) too_large(max_size);
        out.insert(out.end(), p, p + i);
        r.consume(i);
        if (done) co_return received;
    }
}

}  // namespace

IoError io_error(const asio::error_code& ec) {
    IoKind kind = IoKind::Other;
    if (ec == asio::error::connection_reset)
        kind = IoKind::ConnectionReset;
    else if (ec == asio::error::broken_pipe)
        kind = IoKind::BrokenPipe;
    else if (ec == asio::error::would_block)
        kind = IoKind::WouldBlock;
    else if (ec == asio::error::eof)
        return IoError{IoKind::UnexpectedEof, early_eof};
    if (ec.category() == asio::system_category())
        return IoError{kind, std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")"};
    return IoError{kind, ec.message()};
}

namespace {

// Free read buffers, per thread: a coroutine may resume on another worker,
// but a buffer is only memory, so any thread's list may take it back.
struct BufferPool {
    static constexpr std::size_t keep = 16;
    std::vector<std::unique_ptr<std::uint8_t[]>> free;

    std::uint8_t* take() {
        if (free.empty()) return new std::uint8_t[StreamReader::capacity];
        std::uint8_t* buf = free.back().release();
        free.pop_back();
        return buf;
    }
    void give(std::uint8_t* buf) {
        if (free.size() < keep)
            free.emplace_back(buf);
        else
            delete[] buf;
    }
};

thread_local BufferPool buffer_pool;

}  // namespace

void StreamReader::release() {
    if (buf_ == small_) return;
    std::size_t left = end_ - pos_;
    if (left > small_capacity) return;  // still needed
    std::memcpy(small_, buf_ + pos_, left);
    buffer_pool.give(std::exchange(buf_, small_));
    size_ = small_capacity;
    pos_ = 0;
    end_ = left;
}

void StreamReader::make_room(std::size_t n) {
    if (pos_ == end_) pos_ = end_ = 0;
    if (size_ - pos_ >= n && end_ < size_) return;
    std::size_t left = end_ - pos_;
    if (n > size_ || (left == size_ && size_ < capacity)) {
        std::uint8_t* large = buffer_pool.take();
        std::memcpy(large, buf_ + pos_, left);
        if (buf_ != small_) buffer_pool.give(buf_);
        buf_ = large;
        size_ = capacity;
    } else {
        std::memmove(buf_, buf_ + pos_, left);
    }
    pos_ = 0;
    end_ = left;
}

void StreamReader::expect(std::size_t n) {
    if (buf_ == small_ && n > small_capacity - (end_ - pos_)) make_room(capacity);
}

awaitable<bool> StreamReader::fill() {
    make_room(1);
    asio::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buf_ + end_, size_ - end_),
                                                     redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return false;
    if (ec) throw IoFailure(io_error(ec));
    end_ += n;
    co_return true;
}

awaitable<void> StreamReader::fill_to(std::size_t n, const char* eof_text) {
    make_room(n);
    while (available() < n) {
        bool more = co_await fill();
        if (!more) throw IoFailure(IoError{IoKind::UnexpectedEof, eof_text});
    }
}

namespace {

awaitable<Received> receive_any(StreamReader& reader, TransportType transport, ProtocolType protocol, Side side,
                                std::size_t max_size) {
    if (transport == TransportType::Framed) co_return co_await receive_framed(reader, max_size);
    switch (protocol) {
        case ProtocolType::Binary: co_return co_await receive_buffered_binary(reader, side, max_size);
        case ProtocolType::JSON: co_return co_await receive_buffered_json(reader, max_size);
        case ProtocolType::Compact: break;
    }
    fail(IoKind::InvalidInput, "buffered RPC transport currently supports Binary and JSON protocols");
}

}  // namespace

awaitable<Received> receive_message(StreamReader& reader, TransportType transport, ProtocolType protocol,
                                    Side side, std::size_t max_size) {
    Received received;
    if (transport == TransportType::Framed) {
        if (reader.available() == 0) {
            bool more = co_await reader.fill();
            if (!more) co_return Received{{}, true};
        }
        if (take_whole_frame(reader, max_size, received)) {
            reader.release_if_drained();
            co_return received;
        }
    }
    received = co_await receive_any(reader, transport, protocol, side, max_size);
    reader.release_if_drained();
    co_return received;
}

awaitable<void> StreamWriter::send(const std::uint8_t* data, std::size_t size, TransportType transport) {
    if (size > std::size_t(std::numeric_limits<std::int32_t>::max()))
        fail(IoKind::InvalidInput, "message of " + std::to_string(size) +
                                       " bytes is too large to send (the limit is 2147483647 bytes)");
    std::array<std::uint8_t, 4> length{std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                       std::uint8_t(size)};
    std::size_t header = transport == TransportType::Framed ? 4 : 0;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(length.data(), header), asio::buffer(data, size)};
    // Most messages fit the socket's send buffer: written at once, the send
    // costs no trip through the scheduler.
    asio::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    std::size_t sent = ec ? 0 : socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw IoFailure(io_error(ec));
    if (sent == header + size) co_return;
    ec = {};
    auto rest = asio::buffer_sequence_begin(buffers);
    std::array<asio::const_buffer, 2> left{rest[0] + std::min(sent, header), rest[1] + (sent > header ? sent - header : 0)};
    co_await asio::async_write(socket_, left, redirect_error(use_awaitable, ec));
    if (ec) throw IoFailure(io_error(ec));
}

}  // namespace vantrel::net
