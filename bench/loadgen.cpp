// Closed-loop load for a framed strict-Binary Thrift server: N connections,
// one call in flight on each, the next call sent as soon as a reply is in.
// The call is encoded once; only its seqid changes. Every reply is checked
// (frame, REPLY type, method name, seqid) and compared with the expected
// bytes. Prints one line of key=value figures for the window after warm-up.
//
//   loadgen --port P --call HEX [--reply HEX] [--connections N] [--seconds S]
//           [--warmup S] [--ramp S] [--calls N] [--cpu C] [--host A]
//   loadgen --port P --call HEX --connections N --idle
//     (one call on each connection, then "open N", then holds them until
//      standard input closes)
#include <algorithm>
#include <cmath>
#include <ctime>

#include <sched.h>
#include <sys/epoll.h>

#include "wire.hpp"

using namespace wire;

namespace {

// Monotonic clock in nanoseconds, so send and reply timestamps are unaffected by wall-clock
// changes; every latency is a difference of two of these.
std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// Per-connection state: seqid counts calls sent here and starts at 1 for the first call, answered
// marks that a first reply has arrived, which matters for the ramp, and measured counts replies
// timed inside the window.
struct Connection {
    int fd = -1;
    FrameReader reader;
    Writer writer;
    bool watching_output = false;
    bool in_flight = false;
    bool answered = false;
    std::uint32_t seqid = 0;
    std::uint64_t sent_at = 0;
    std::uint64_t measured = 0;
};

// Shared state: call is the encoded call, reply the optional expected reply, and seqid_at the
// offset of the four seqid bytes, which is the same in both. The connection's vector index is its
// epoll user data.
struct Load {
    Bytes call, reply;
    std::size_t seqid_at = 0;
    int epoll = -1;
    std::vector<Connection> connections;
    std::uint64_t mismatched = 0;

    // Re-registers the socket with EPOLLOUT only while its writer still holds bytes;
    // watching_output records the current registration so callers can skip redundant epoll_ctl
    // calls.
    void watch(std::size_t index, bool output) {
        Connection& c = connections[index];
        epoll_event event{};
        event.events = EPOLLIN | (output ? EPOLLOUT : 0u);
        event.data.u64 = index;
        if (epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event) < 0) die("epoll_ctl: %s", std::strerror(errno));
        c.watching_output = output;
    }

    // Appends a copy of the call with the next seqid written big-endian at seqid_at, so seqid 258
    // writes 00 00 01 02. sent_at is taken before the flush, so the latency includes the send. If
    // the socket takes only part of the call, EPOLLOUT is watched and writable() sends the rest.
    void send_call(std::size_t index) {
        Connection& c = connections[index];
        ++c.seqid;
        std::uint8_t* out = c.writer.tail(call.size());
        std::memcpy(out, call.data(), call.size());
        std::uint8_t id[4] = {std::uint8_t(c.seqid >> 24), std::uint8_t(c.seqid >> 16),
                              std::uint8_t(c.seqid >> 8), std::uint8_t(c.seqid)};
        std::memcpy(out + seqid_at, id, 4);
        c.in_flight = true;
        c.sent_at = now_ns();
        if (!c.writer.flush(c.fd)) die("connection %zu: send: %s", index, std::strerror(errno));
        if (!c.writer.empty() && !c.watching_output) watch(index, true);
    }

    // Dies on anything but the REPLY to the call in flight.
    void check(std::size_t index, std::span<const std::uint8_t> frame) {
        Connection& c = connections[index];
        auto fail = [&](const char* what) {
            die("connection %zu: %s (seqid %u): %s", index, what, c.seqid, to_hex(frame).c_str());
        };
        if (!c.in_flight) fail("a reply with no call in flight");
        // A method name of a different length moves the seqid, so a different offset already rules
        // out the called method; names of equal length are compared byte by byte further down.
        if (seqid_offset(frame) != seqid_at) fail("not a reply to the method called");
        // After the four-byte frame length come the version word and message type; the two
        // constants are the strict-Binary REPLY and EXCEPTION forms named in the messages.
        std::uint32_t version = load32(frame.data() + 4);
        if (version == 0x80010003u) fail("the server answered with an EXCEPTION");
        if (version != 0x80010002u) fail("not a strict-Binary REPLY");
        // The method name runs from byte 12, after the frame length, the version word and the name
        // length, up to the seqid.
        if (std::memcmp(frame.data() + 12, call.data() + 12, seqid_at - 12) != 0) fail("another method's name");
        if (load32(frame.data() + seqid_at) != c.seqid) fail("the wrong seqid");
        // in_flight is cleared before the content comparison, so a reply that differs is only
        // counted and does not end the run.
        c.in_flight = false;
        if (reply.empty()) return;
        // Compares everything except the four seqid bytes, which change with every call; equal
        // sizes are required first so the tail comparison stays within both buffers.
        bool same = frame.size() == reply.size() && std::memcmp(frame.data(), reply.data(), seqid_at) == 0 &&
                    std::memcmp(frame.data() + seqid_at + 4, reply.data() + seqid_at + 4,
                                reply.size() - seqid_at - 4) == 0;
        // Only the first difference is printed, with each side cut to 200 bytes of hex; later ones
        // only raise the mismatched count.
        if (!same && mismatched++ == 0)
            std::fprintf(stderr, "loadgen: a reply differs from the expected one\n  got      %s\n  expected %s\n",
                         to_hex(frame, 200).c_str(), to_hex(reply, 200).c_str());
    }

    // Reads what connection `index` has; returns the whole replies in it,
    // each handed to `on_reply` after its check.
    template <class F>
    void readable(std::size_t index, F&& on_reply) {
        Connection& c = connections[index];
        // One fill is a single recv and may hold several whole frames, so each reply is checked
        // and timestamped as it is taken out.
        auto status = c.reader.fill(c.fd);
        if (status != FrameReader::Status::ok)
            die("connection %zu: %s", index,
                status == FrameReader::Status::closed ? "closed by the server" : std::strerror(errno));
        for (auto frame = c.reader.next(); !frame.empty(); frame = c.reader.next()) {
            check(index, frame);
            on_reply(now_ns());
        }
        // next() returns an empty frame for an oversized length, which ends the loop, so the flag
        // is checked after it.
        if (c.reader.oversized) die("connection %zu: a frame longer than %u bytes", index, max_frame);
    }

    // Runs on EPOLLOUT: sends the rest of a partly sent call and drops the output watch once
    // nothing is pending.
    void writable(std::size_t index) {
        Connection& c = connections[index];
        if (!c.writer.flush(c.fd)) die("connection %zu: send: %s", index, std::strerror(errno));
        if (c.writer.empty()) watch(index, false);
    }

    // Connects blocking, one connection at a time. tune_socket then sets TCP_NODELAY and
    // non-blocking mode, and each socket is registered for input only; output is watched only when
    // a send stays partial.
    void open(const sockaddr_in& addr, std::size_t count) {
        epoll = epoll_create1(0);
        connections.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) die("socket: %s", std::strerror(errno));
            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
                die("connection %zu: connect: %s", i, std::strerror(errno));
            tune_socket(fd);
            connections[i].fd = fd;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) < 0) die("epoll_ctl: %s", std::strerror(errno));
        }
    }
};

// Nearest rank: rank = ceil(p*n) - 1, clamped to n - 1. For n = 1000 and p = 0.5 that gives rank
// 499, the 500th value. Samples are nanoseconds, so dividing by 1000 reports microseconds.
double percentile(std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t rank = std::min(sorted.size() - 1, std::size_t(std::ceil(p * double(sorted.size())) - 1));
    return sorted[rank] / 1000.0;
}

// One call on every connection, then hold them open until stdin closes.
int hold_idle(Load& load) {
    // Counts connections still without their first reply. Each connection sends one call and a
    // second reply would fail check, so each connection lowers the count at most once.
    std::size_t waiting = load.connections.size();
    for (std::size_t i = 0; i < load.connections.size(); ++i) load.send_call(i);
    std::vector<epoll_event> events(1024);
    // A 60 s overall limit; the one-second epoll_wait timeout makes sure the deadline is tested
    // even when no event comes.
    std::uint64_t deadline = now_ns() + 60'000'000'000u;
    while (waiting > 0) {
        if (now_ns() > deadline) die("%zu connections had no reply after 60 s", waiting);
        int n = epoll_wait(load.epoll, events.data(), int(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
            std::size_t index = events[i].data.u64;
            if (events[i].events & EPOLLOUT) load.writable(index);
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                load.readable(index, [&](std::uint64_t) { --waiting; });
        }
    }
    // "open N" signals that every connection has been answered; reading standard input until EOF
    // or an error then keeps the sockets open.
    std::printf("open %zu\n", load.connections.size());
    std::fflush(stdout);
    char sink[256];
    while (read(0, sink, sizeof sink) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options(argc, argv);
    Load load;
    load.call = from_hex(options.get("call"));
    load.reply = from_hex(options.get("reply", ""));
    // 0 means the call lacks a complete header; a reply must put its seqid at the same offset,
    // which requires a method name of the same length.
    load.seqid_at = seqid_offset(load.call);
    if (load.seqid_at == 0) die("--call is not a framed strict-Binary message");
    if (!load.reply.empty() && seqid_offset(load.reply) != load.seqid_at) die("--reply does not match --call");
    // number() parses with strtol, so a non-numeric value reads as 0.
    long count = options.number("connections", 1);
    double seconds = std::strtod(options.get("seconds", "3"), nullptr);
    double warmup = std::strtod(options.get("warmup", "0.5"), nullptr);
    double ramp = std::strtod(options.get("ramp", "5"), nullptr);
    long call_limit = options.number("calls", 0);
    long cpu = options.number("cpu", -1);
    if (count < 1) die("--connections must be at least 1");
    // The CPU is pinned before any connection is opened, so the whole run stays on that core.
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(int(cpu), &set);
        if (sched_setaffinity(0, sizeof set, &set) < 0) die("sched_setaffinity: %s", std::strerror(errno));
    }
    // Raised before opening what may be thousands of sockets.
    raise_fd_limit();
    load.open(address(options.get("host", "127.0.0.1"), options.number("port", 0)), std::size_t(count));
    // Options turns a lone --idle into "1".
    if (std::string_view(options.get("idle", "0")) == "1") return hold_idle(load);

    // Threaded servers start a thread per connection, and a full accept
    // queue delays a connection by a SYN retry: the warm-up starts once every
    // connection has had its first reply, or after --ramp seconds.
    std::vector<std::uint32_t> latencies;
    // Reserved so up to about a million samples can be stored without reallocating during the
    // window.
    latencies.reserve(1 << 20);
    std::uint64_t ramp_end = now_ns() + std::uint64_t(ramp * 1e9);
    // UINT64_MAX means not yet set: no reply can be at or after an unset window_start, so nothing
    // is recorded before the window is fixed.
    std::uint64_t window_start = UINT64_MAX, window_end = UINT64_MAX;
    std::uint64_t last = 0;
    std::size_t answered = 0;
    bool done = false;
    for (std::size_t i = 0; i < load.connections.size(); ++i) load.send_call(i);

    std::vector<epoll_event> events(1024);
    while (!done) {
        std::uint64_t t = now_ns();
        // The window is fixed once and begins warmup seconds from now. If all connections answer
        // at time t, with warmup 0.5 and seconds 3, replies from t+0.5 s to t+3.5 s are measured.
        // Under --calls, window_end stays unset and the run ends on the count.
        if (window_start == UINT64_MAX && (answered == load.connections.size() || t >= ramp_end)) {
            // last starts at window_start, so under --calls the elapsed time is 0 until a reply is
            // measured.
            window_start = last = t + std::uint64_t(warmup * 1e9);
            if (call_limit == 0) window_end = window_start + std::uint64_t(seconds * 1e9);
        }
        if (t >= window_end) break;
        // While window_end is unset the wait is 10 ms, so the ramp condition is rechecked often.
        // Otherwise the wait is the milliseconds left plus one, capped at 100: with 2.5 ms left it
        // waits 3 ms.
        int timeout = window_end == UINT64_MAX ? 10 : int(std::min<std::uint64_t>(100, (window_end - t) / 1'000'000 + 1));
        int n = epoll_wait(load.epoll, events.data(), int(events.size()), timeout);
        // On EINTR n is negative, so the event loop below does nothing.
        if (n < 0 && errno != EINTR) die("epoll_wait: %s", std::strerror(errno));
        // Stops processing events as soon as the call limit is reached.
        for (int i = 0; i < n && !done; ++i) {
            std::size_t index = events[i].data.u64;
            Connection& c = load.connections[index];
            if (events[i].events & EPOLLOUT) load.writable(index);
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            // Latencies are clamped to UINT32_MAX nanoseconds, about 4.29 s, to fit the 32-bit
            // samples.
            load.readable(index, [&](std::uint64_t at) {
                if (!c.answered) {
                    c.answered = true;
                    ++answered;
                }
                if (at >= window_start && at < window_end) {
                    latencies.push_back(std::uint32_t(std::min<std::uint64_t>(at - c.sent_at, UINT32_MAX)));
                    ++c.measured;
                    last = at;
                    if (call_limit > 0 && latencies.size() >= std::size_t(call_limit)) done = true;
                }
                // The next call goes out at once, closing the loop. After the window ends, or when
                // done is set, the connection stays idle.
                if (!done && at < window_end) load.send_call(index);
            });
        }
    }

    // Under --calls, elapsed runs from the window start to the last measured reply; otherwise it
    // is the full window length.
    double elapsed = window_start == UINT64_MAX ? 0 : (call_limit > 0 ? last - window_start : window_end - window_start) / 1e9;
    // Counts connections that had at least one reply inside the window.
    std::size_t active = std::count_if(load.connections.begin(), load.connections.end(),
                                       [](const Connection& c) { return c.measured > 0; });
    // The mean is accumulated in double before sorting and reported in microseconds.
    double mean = 0;
    for (auto l : latencies) mean += l;
    mean = latencies.empty() ? 0 : mean / double(latencies.size()) / 1000.0;
    std::sort(latencies.begin(), latencies.end());
    std::printf("calls=%zu seconds=%.3f rate=%.1f mean_us=%.2f p50_us=%.2f p99_us=%.2f max_us=%.2f "
                "connections=%ld answered=%zu active=%zu mismatched=%llu\n",
                latencies.size(), elapsed, elapsed > 0 ? double(latencies.size()) / elapsed : 0.0, mean,
                percentile(latencies, 0.50), percentile(latencies, 0.99),
                latencies.empty() ? 0.0 : latencies.back() / 1000.0, count, answered, active,
                static_cast<unsigned long long>(load.mismatched));
    return 0;
}
