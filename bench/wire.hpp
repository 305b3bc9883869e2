// Framed strict-Binary plumbing shared by the load generator and the native
// responder: buffers over non-blocking sockets and the few header fields the
// two of them look at. Plain POSIX, so neither depends on the library under test.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t max_frame = 16u << 20;

[[noreturn]] inline void die(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline Bytes from_hex(std::string_view text) {
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        die("not a hex digit: %c", c);
    };
    if (text.size() % 2) die("odd number of hex digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes, std::size_t limit = 64) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

// Where the seqid of a framed strict-Binary message starts (the length prefix
// included), or 0 when the header does not fit in the frame.
inline std::size_t seqid_offset(std::span<const std::uint8_t> frame) {
    if (frame.size() < 16) return 0;
    std::uint32_t name_length = load32(frame.data() + 8);
    if (name_length > frame.size() - 16) return 0;
    return 12 + name_length;
}

// Command-line options as --name value pairs; a lone --name reads as "1".
struct Options {
    std::vector<std::pair<std::string, std::string>> pairs;

    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            std::string name = argv[i];
            if (name.rfind("--", 0) != 0) die("unexpected argument: %s", argv[i]);
            bool has_value = i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0;
            pairs.emplace_back(name.substr(2), has_value ? argv[++i] : "1");
        }
    }
    const char* get(std::string_view name, const char* fallback = nullptr) const {
        for (auto& [key, value] : pairs)
            if (key == name) return value.c_str();
        if (!fallback) die("missing option --%.*s", int(name.size()), name.data());
        return fallback;
    }
    long number(std::string_view name, long fallback) const {
        return std::strtol(get(name, std::to_string(fallback).c_str()), nullptr, 10);
    }
};

// Thousands of sockets need more descriptors than the usual soft limit.
inline void raise_fd_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline void tune_socket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline sockaddr_in address(const char* host, long port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) die("not an IPv4 address: %s", host);
    return addr;
}

// Bytes read from a non-blocking socket, handed out a whole frame at a time.
class FrameReader {
  public:
    enum class Status { ok, closed, failed };

    // One read of what the socket holds. The buffer starts small: a thousand
    // idle connections should not cost a megabyte each.
    Status fill(int fd) {
        constexpr std::size_t chunk = 4096;
        if (start_ == end_) start_ = end_ = 0;
        if (buffer_.size() - end_ < chunk) {
            if (start_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
                end_ -= start_;
                start_ = 0;
            }
            if (buffer_.size() - end_ < chunk) buffer_.resize(std::max(2 * buffer_.size(), end_ + chunk));
        }
        ssize_t n = recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
        if (n > 0) {
            end_ += std::size_t(n);
            return Status::ok;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Status::ok;
        return n == 0 ? Status::closed : Status::failed;
    }

    // The next whole frame with its length prefix; empty while incomplete.
    // A length past max_frame sets `oversized`.
    std::span<const std::uint8_t> next() {
        std::size_t have = end_ - start_;
        if (have < 4) return {};
        std::uint32_t length = load32(buffer_.data() + start_);
        if (length > max_frame) {
            oversized = true;
            return {};
        }
        if (have < 4 + std::size_t(length)) return {};
        std::span<const std::uint8_t> frame(buffer_.data() + start_, 4 + std::size_t(length));
        start_ += frame.size();
        return frame;
    }

    bool oversized = false;

  private:
    Bytes buffer_;
    std::size_t start_ = 0, end_ = 0;
};

// Bytes waiting to go out on a non-blocking socket.
class Writer {
  public:
    // Room for `size` more bytes at the end, to be filled by the caller.
    std::uint8_t* tail(std::size_t size) {
        pending_.resize(pending_.size() + size);
        return pending_.data() + pending_.size() - size;
    }
    bool empty() const { return sent_ == pending_.size(); }

    // Writes what the socket takes; false on an error.
    bool flush(int fd) {
        while (sent_ < pending_.size()) {
            ssize_t n = send(fd, pending_.data() + sent_, pending_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            sent_ += std::size_t(n);
        }
        pending_.clear();
        sent_ = 0;
        return true;
    }

  private:
    Bytes pending_;
    std::size_t sent_ = 0;
};

}  // namespace wire
