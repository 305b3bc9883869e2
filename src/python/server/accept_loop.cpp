// The running server: binding, the accept loop, and per connection either the
// hand-off of an HTTP probe to its Python callback or the Thrift request loop.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "net/interrupt.hpp"
#include "net/serve_control.hpp"
#include "net/probe.hpp"
#include "net/transport.hpp"
#include "python/asyncio/worker_loops.hpp"
#include "python/rpc/envelope.hpp"
#include "python/server/server.hpp"

namespace vantrel::py {

namespace {

using asio::redirect_error;
using asio::use_awaitable;
using net::awaitable;
using net::IoFailure;
using net::tcp;
using protocol::IoError;
using protocol::IoKind;

[[noreturn]] void fail_other(std::string text) { throw IoFailure(IoError{IoKind::Other, std::move(text)}); }

// ------------------------------------------------------------ awaiting Python

// Runs an awaitable on the calling worker's asyncio loop and waits for it
// without holding the worker. The value comes back as a reference that may
// be dropped without the interpreter lock.
// (Coroutines here take what they need by reference: g++ 12 may destroy a
// by-value argument of a coroutine awaited in the same expression twice.)
awaitable<std::shared_ptr<SharedRef>> await_on_worker_loop(net::Runtime& runtime, SharedRef& awaitable) {
    auto locals = loops::current_worker_python_locals();
    if (auto* error = std::get_if<std::string>(&locals)) fail_other(*error);
    auto box = runtime.mailbox<loops::Outcome>();
    loops::run_on_loop(std::get<0>(locals), std::move(awaitable), box);
    loops::Outcome settled = co_await box->receive(use_awaitable);
    if (settled.failed) fail_other(settled.error);
    co_return std::move(settled.value);
}

// ------------------------------------------------------------ Thrift requests

// One accepted connection, known to the serve's control while it lives.
struct Connection {
    tcp::socket socket;
    net::ServeControl::Id id;
    bool oneway = false;  // of the call being answered
};

struct Request {
    protocol::MessageHeader header;
    const ServedMethod* method = nullptr;
    ast::FieldMap arguments;
};

// Header, method and (when the method is known) arguments, from one message.
Request read_request(const AcceptCtx& ctx, const std::vector<std::uint8_t>& bytes) {
    try {
        return envelope::with_codec(ctx.protocol, [&]<class C>(C) {
            envelope::CallReader<typename C::Reader> reader(bytes.data(), bytes.size());
            Request request{reader.header(), nullptr, {}};
            request.method = ctx.service->find(request.header.name);
            if (request.method)
                request.arguments = reader.arguments(*request.method->arguments, ctx.struct_map.get());
            return request;
        });
    } catch (const protocol::ProtocolError& e) {
        throw IoFailure(e.to_io());
    }
}

protocol::ByteBuffer failure_reply(const AcceptCtx& ctx, const Request& request, std::int32_t code,
                                   std::string_view text) {
    return envelope::build_exception_reply(ctx.protocol, request.header.name, request.header.seqid, code, text);
}

// Watches a connection whose call runs as a task: a peer that goes away
// (an end of stream, or an error) has the task cancelled. Stopped by the
// call's end; an end of stream that the drain caused says nothing of the peer.
struct PeerWatch {
    std::mutex mutex;
    bool active = true;
    int fd;
    net::ServeControl* control;
    net::ServeControl::Id id;
    std::function<void()> cancel;
};

void watch_peer(tcp::socket& socket, const std::shared_ptr<PeerWatch>& watch) {
    socket.async_wait(tcp::socket::wait_read, [watch](const asio::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(watch->mutex);
        if (!watch->active) return;
        char byte;
        ssize_t n = ::recv(watch->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        // Data is the peer's next call: it is still there.
        if (gone && !watch->control->shut_by_drain(watch->id)) watch->cancel();
    });
}

// The reply of a coroutine function: the handler is called, and the
// coroutine run and its result (or declared exception) encoded, all on this
// worker's asyncio loop, so the worker itself never waits for the
// interpreter lock. The task is cancelled when the peer goes away before it
// ends, or at the drain's deadline.
awaitable<protocol::ByteBuffer> dispatch_coroutine(net::Runtime& runtime, const AcceptCtx& ctx,
                                                   const Request& request, const RegisteredHandler& handler,
                                                   Connection& connection) {
    auto found = loops::current_worker_python_locals();
    if (auto* error = std::get_if<std::string>(&found))
        co_return failure_reply(ctx, request, envelope::internal_error, *error);
    std::shared_ptr<const loops::TaskLocals> locals = std::get<0>(std::move(found));
    auto box = runtime.mailbox<loops::Outcome>();
    auto handle = std::make_shared<loops::TaskHandle>();
    // The references stay valid: this frame waits for the box, and the loop
    // (whose worker holds `locals`) is stopped before any frame of the
    // runtime is destroyed.
    const loops::TaskLocals* loop = locals.get();
    loops::submit(*locals, [&ctx, &request, &handler, loop, box, handle] {
        try {
            CallOutcome outcome = invoke_python_handler(*request.method, handler, ctx.struct_map, ctx.protocol,
                                                        request.header, request.arguments);
            auto finish = [&ctx, &request](PyObject* result) {
                return build_reply_body(request.method->method->return_type, result, ctx.struct_map.get(),
                                        request.header.name, request.header.seqid, ctx.protocol);
            };
            auto declared = [&ctx, &request](PyObject* exception) {
                return declared_exception_reply(*request.method, exception, ctx.struct_map.get(), request.header,
                                                ctx.protocol);
            };
            loops::start_task(*loop, outcome.awaitable.get(), box, finish, declared, handle.get());
        } catch (const Error&) {
            box->deliver(loops::Outcome{nullptr, {}, exception_text(), true});
        }
    });
    auto cancel = [locals, handle] { loops::cancel_task(*locals, handle); };
    ctx.control->on_deadline(connection.id, cancel);
    std::shared_ptr<PeerWatch> watch;
    if (!connection.oneway) {
        watch = std::make_shared<PeerWatch>();
        watch->fd = connection.socket.native_handle();
        watch->control = ctx.control.get();
        watch->id = connection.id;
        watch->cancel = cancel;
        watch_peer(connection.socket, watch);
    }
    loops::Outcome settled = co_await box->receive(use_awaitable);
    if (watch) {
        {
            std::lock_guard lock(watch->mutex);
            watch->active = false;
        }
        asio::error_code ignored;
        connection.socket.cancel(ignored);
    }
    if (!settled.failed) co_return std::move(settled.finished);
    co_return failure_reply(ctx, request, envelope::internal_error, settled.error);
}

// The reply to one decoded call whose handler exists.
awaitable<protocol::ByteBuffer> dispatch(net::Runtime& runtime, const AcceptCtx& ctx, const Request& request,
                                         const RegisteredHandler& handler, Connection& connection) {
    if (handler.is_coroutine) co_return co_await dispatch_coroutine(runtime, ctx, request, handler, connection);
    std::string failure;
    {
        WithPython py;
        try {
            co_return invoke_python_handler(*request.method, handler, ctx.struct_map, ctx.protocol, request.header,
                                            request.arguments)
                .reply;
        } catch (const Error&) {
            failure = exception_text();
        }
    }
    co_return failure_reply(ctx, request, envelope::internal_error, failure);
}

awaitable<void> handle_connection(net::Runtime& runtime, Connection& connection, const AcceptCtx& ctx) {
    tcp::socket& socket = connection.socket;
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    net::StreamReader reader(socket);
    net::StreamWriter writer(socket);
    for (;;) {
        net::Received received =
            co_await net::receive_message(reader, ctx.transport, ctx.protocol, net::Side::Server, ctx.max_message_size);
        if (received.bytes.empty()) co_return;  // the peer closed, or a framed length of zero or less
        ctx.control->call_begins(connection.id);
        Request request = read_request(ctx, received.bytes);
        received.bytes = {};
        connection.oneway = request.header.type == std::uint8_t(protocol::MessageType::Oneway);
        protocol::ByteBuffer reply;
        if (!request.method) {
            reply = failure_reply(ctx, request, envelope::unknown_method, "Unknown method: " + request.header.name);
        } else {
            auto found = ctx.handlers->find(request.header.name);
            if (found == ctx.handlers->end())
                reply = failure_reply(ctx, request, envelope::unknown_method,
                                      "No handler registered for: " + request.header.name);
            else
                reply = co_await dispatch(runtime, ctx, request, *found->second, connection);
        }
        if (!connection.oneway) co_await writer.send(reply.data(), reply.size(), ctx.transport);
        if (!ctx.control->call_ends(connection.id)) co_return;  // draining: this was its last call
    }
}

// ------------------------------------------------------------ HTTP probes

// What the callback gave: nothing, the awaitable of a coroutine function, or
// the text of a failure.
struct HttpCallbackOutcome {
    std::shared_ptr<SharedRef> awaitable;
    std::optional<std::string> error;
};

HttpCallbackOutcome run_http_callback(int fd, const RegisteredHandler& http) {
    WithPython py;
    HttpCallbackOutcome outcome;
    try {
        Ref socket_module = own(PyImport_ImportModule("socket"));
        Ref socket_class = own(PyObject_GetAttrString(socket_module.get(), "socket"));
        Ref args = own(PyTuple_New(0));
        Ref kwargs = own(Py_BuildValue("{s:i}", "fileno", fd));
        Ref sock = Ref::steal(PyObject_Call(socket_class.get(), args.get(), kwargs.get()));
        if (!sock) {
            ::close(fd);
            throw Error{};
        }
        // Python's view must match the descriptor's mode.
        own(PyObject_CallMethod(sock.get(), "setblocking", "O", http.is_coroutine ? Py_False : Py_True));
        Ref result = own(
            parking_on_exit([&] { return PyObject_CallFunctionObjArgs(http.handler.get(), sock.get(), nullptr); }));
        if (http.is_coroutine) outcome.awaitable = std::make_shared<SharedRef>(std::move(result));
    } catch (const Error&) {
        outcome.error = exception_text();
    }
    return outcome;
}

awaitable<void> handle_http_connection(net::Runtime& runtime, Connection& connection, const AcceptCtx& ctx) {
    const std::shared_ptr<const RegisteredHandler>& http = ctx.http_handler;
    asio::error_code ec;
    ctx.control->hand_off(connection.id);
    int fd = connection.socket.release(ec);
    if (ec) throw IoFailure(net::io_error(ec));
    int non_blocking = http->is_coroutine ? 1 : 0;
    if (::ioctl(fd, FIONBIO, &non_blocking) != 0) {
        IoError error = net::io_error(asio::error_code(errno, asio::system_category()));
        ::close(fd);
        throw IoFailure(error);
    }
    auto callback = [fd, http] { return run_http_callback(fd, *http); };
    HttpCallbackOutcome outcome = co_await runtime.run_blocking(callback);
    if (outcome.error) fail_other(*outcome.error);
    if (outcome.awaitable) {
        SharedRef awaitable = std::move(*outcome.awaitable);
        co_await await_on_worker_loop(runtime, awaitable);
    }
}

// ------------------------------------------------------------ connections

bool silent(IoKind kind) {
    return kind == IoKind::UnexpectedEof || kind == IoKind::ConnectionReset || kind == IoKind::BrokenPipe;
}

// Removes a connection from the control before its socket closes.
struct Registered {
    net::ServeControl& control;
    net::ServeControl::Id id;
    ~Registered() { control.remove(id); }
};

awaitable<void> connection_task(net::Runtime& runtime, tcp::socket socket, std::shared_ptr<const AcceptCtx> ctx) {
    std::optional<net::ServeControl::Id> id = ctx->control->add(socket.native_handle());
    if (!id) co_return;  // accepted as the drain began: closed unanswered
    Connection connection{std::move(socket), *id};
    Registered registered{*ctx->control, *id};
    try {
        bool http = false;
        if (ctx->http_handler) {
            bool starts = co_await net::stream_starts_with_http_method(connection.socket);
            http = starts;
        }
        if (http) {
            co_await handle_http_connection(runtime, connection, *ctx);
        } else {
            co_await handle_connection(runtime, connection, *ctx);
        }
    } catch (const IoFailure& e) {
        if (!silent(e.error.kind)) print_line(2, "connection error: " + e.error.text);
    } catch (const PythonGone&) {
        // the interpreter is going away: nothing more to say
    } catch (const std::exception& e) {
        print_line(2, std::string("connection error: ") + e.what());
    }
}

// ------------------------------------------------------------ binding

awaitable<std::vector<tcp::endpoint>> resolve(net::Runtime& runtime, const AcceptCtx& ctx) {
    std::vector<tcp::endpoint> endpoints;
    std::string host = ctx.host;
    // A bracketed IPv6 literal, as an address must be written to carry a port.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, ctx.port);
        co_return endpoints;
    }
    std::uint16_t port = ctx.port;
    auto lookup = [host, port] {
        asio::io_context io;
        tcp::resolver resolver(io);
        asio::error_code error;
        auto results = resolver.resolve(host, std::to_string(port), error);
        std::vector<tcp::endpoint> found;
        if (!error)
            for (const auto& entry : results) found.push_back(entry.endpoint());
        return std::make_pair(std::move(found), error);
    };
    auto looked_up = co_await runtime.run_blocking(lookup);
    if (looked_up.second) fail_other("failed to lookup address information: " + looked_up.second.message());
    if (looked_up.first.empty()) throw IoFailure(IoError{IoKind::InvalidInput, "could not resolve to any address"});
    co_return std::move(looked_up.first);
}

awaitable<std::optional<tcp::acceptor>> bind(net::Runtime& runtime, const AcceptCtx& ctx) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<IoError> failure;
    try {
        std::vector<tcp::endpoint> endpoints = co_await resolve(runtime, ctx);
        for (const tcp::endpoint& endpoint : endpoints) {
            tcp::acceptor acceptor(executor);
            asio::error_code ec;
            acceptor.open(endpoint.protocol(), ec);
            if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) acceptor.bind(endpoint, ec);
            if (!ec) acceptor.listen(128, ec);
            if (!ec) co_return std::optional<tcp::acceptor>(std::move(acceptor));
            failure = net::io_error(ec);
        }
    } catch (const IoFailure& e) {
        failure = e.error;
    }
    std::string text = failure ? failure->text : "could not resolve to any address";
    print_line(2, "bind error on " + ctx.addr + ": " + text);
    ctx.state->failed(ctx.serve_id, text);
    co_return std::nullopt;
}

// ------------------------------------------------------------ the loop

awaitable<std::pair<tcp::socket, asio::error_code>> accept_one(tcp::acceptor& acceptor) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    co_return std::make_pair(std::move(socket), ec);
}

// Stops taking calls, lets those received answer within the grace, then
// closes what is left (cancelling the tasks of async def handlers).
awaitable<void> drain(net::Runtime& runtime, const AcceptCtx& ctx) {
    auto idle = runtime.mailbox<bool>();
    ctx.control->begin_drain(idle);
    if (ctx.shutdown_grace && *ctx.shutdown_grace <= 0) {
        ctx.control->close_all();
        co_return;
    }
    if (!ctx.shutdown_grace) {
        co_await idle->receive(use_awaitable);
        co_return;
    }
    // The timer ends the wait by closing the box: the wait ends either way,
    // and nothing is lost when both come at once.
    asio::steady_timer deadline(co_await asio::this_coro::executor,
                                std::chrono::duration_cast<asio::steady_timer::duration>(
                                    std::chrono::duration<double>(*ctx.shutdown_grace)));
    auto expired = std::make_shared<std::atomic<bool>>(false);
    deadline.async_wait([idle, expired](const asio::error_code& ec) {
        if (ec) return;
        expired->store(true);
        idle->deliver(false);
    });
    co_await idle->receive(use_awaitable);
    deadline.cancel();
    if (expired->load()) ctx.control->close_all();
}

}  // namespace

awaitable<void> accept_loop(net::Runtime& runtime, std::shared_ptr<const AcceptCtx> ctx) {
    std::optional<tcp::acceptor> acceptor = co_await bind(runtime, *ctx);
    if (!acceptor) co_return;
    std::optional<net::InterruptWatch> watch;
    try {
        watch.emplace(acceptor->native_handle());
    } catch (const IoFailure& e) {
        print_line(2, "serve error on " + ctx->addr + ": " + e.error.text);
        ctx->state->failed(ctx->serve_id, e.error.text);
        co_return;
    }
    asio::error_code ec;
    tcp::endpoint local = acceptor->local_endpoint(ec);
    // Shown as running in the same step that lets a stop close the port: a
    // stop that comes first, or at once after, is never undone.
    auto serving = [&] {
        ctx->state->running.store(ctx->serve_id);
        ctx->state->serving(ctx->serve_id, local.address().to_string(), local.port());
    };
    if (!ctx->control->listen(acceptor->native_handle(), serving)) {
        // stopped while binding: never shown as running
        print_line(1, "shutdown requested");
        co_return;
    }
    for (;;) {
        auto [socket, failure] = co_await accept_one(*acceptor);
        // Checked after every accept, whatever it gave: a stop or an
        // interrupt is never lost to a connection that came at the same time.
        if (watch->fired()) {
            print_line(1, "received Ctrl+C, shutting down");
            break;
        }
        if (ctx->control->stop_requested()) {
            print_line(1, "shutdown requested");
            break;
        }
        if (failure) {
            print_line(2, "accept error: " + net::io_error(failure).text);
            continue;
        }
        asio::co_spawn(runtime.executor(), connection_task(runtime, std::move(socket), ctx), asio::detached);
    }
    std::uint64_t mine = ctx->serve_id;
    ctx->state->running.compare_exchange_strong(mine, 0);
    watch.reset();
    ctx->control->unlisten();
    acceptor->close(ec);
    co_await drain(runtime, *ctx);
}

}  // namespace vantrel::py
