// The least any server here can do: a single-threaded epoll loop that answers
// each framed call with one precomputed reply, only the seqid copied in from
// the call. What it reaches is what the kernel and the load generator leave.
//
//   responder --reply HEX [--host A] [--port P]
//     prints "listening PORT" once bound (port 0 picks a free one)
#include <memory>

#include <sys/epoll.h>

#include "wire.hpp"

using namespace wire;

namespace {

// Allocated per accepted socket; its pointer is the epoll user data, and a null pointer stands for
// the listener.
struct Connection {
    explicit Connection(int socket) : fd(socket) {}
    int fd;
    FrameReader reader;
    Writer writer;
    bool watching_output = false;
};

// Turns EPOLLOUT on or off; a failed epoll_ctl goes unnoticed here.
void watch(int epoll, Connection* c, bool output) {
    epoll_event event{};
    event.events = EPOLLIN | (output ? EPOLLOUT : 0u);
    event.data.ptr = c;
    epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event);
    c->watching_output = output;
}

// Frees the Connection, so the caller must not touch c afterwards, which is why each call site
// continues at once.
void drop(Connection* c) {
    close(c->fd);  // also leaves the epoll set
    delete c;
}

}  // namespace

int main(int argc, char** argv) {
    Options options(argc, argv);
    Bytes reply = from_hex(options.get("reply"));
    // Offset in the reply where each call's seqid is copied.
    std::size_t reply_seqid_at = seqid_offset(reply);
    if (reply_seqid_at == 0) die("--reply is not a framed strict-Binary message");
    raise_fd_limit();

    // Non-blocking, so the accept loop stops when the queue is empty instead of blocking.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; getsockname reads back the actual port for the "listening"
    // line.
    sockaddr_in addr = address(options.get("host", "127.0.0.1"), options.number("port", 0));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(listener, 4096) < 0)
        die("bind: %s", std::strerror(errno));
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    std::printf("listening %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    // A null pointer marks the listener in the event loop.
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);

    std::vector<epoll_event> events(1024);
    for (;;) {
        int n = epoll_wait(epoll, events.data(), int(events.size()), -1);
        if (n < 0 && errno != EINTR) die("epoll_wait: %s", std::strerror(errno));
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c == nullptr) {
                // Accepts until accept4 fails, which normally means the queue is drained; each new
                // socket is watched for input only.
                for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    tune_socket(fd);
                    auto* fresh = new Connection(fd);
                    epoll_event in{};
                    in.events = EPOLLIN;
                    in.data.ptr = fresh;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &in);
                }
                continue;
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                if (c->reader.fill(c->fd) != FrameReader::Status::ok) {
                    drop(c);
                    continue;
                }
                bool bad = false;
                // Each complete frame gets one copy of the reply with the call's seqid, taken at
                // the offset given by the call's own name length, so a call to any method is
                // answered. A frame too short for a header drops the connection.
                for (auto frame = c->reader.next(); !frame.empty(); frame = c->reader.next()) {
                    std::size_t at = seqid_offset(frame);
                    if (at == 0) {
                        bad = true;
                        break;
                    }
                    std::uint8_t* out = c->writer.tail(reply.size());
                    std::memcpy(out, reply.data(), reply.size());
                    std::memcpy(out + reply_seqid_at, frame.data() + at, 4);
                }
                // Replies already queued for earlier frames are discarded with the connection.
                if (bad || c->reader.oversized) {
                    drop(c);
                    continue;
                }
            }
            // Flushes on every event for this connection, so replies queued just above go out at
            // once and EPOLLOUT events finish partial sends.
            if (!c->writer.flush(c->fd)) {
                drop(c);
                continue;
            }
            // Changes the registration only when it is out of step: pending bytes without an
            // output watch add one, and an empty writer that is still watched removes it.
            if (c->writer.empty() == c->watching_output) watch(epoll, c, !c->writer.empty());
        }
    }
}
