// AsyncThriftClient: the calls of ThriftClient as asyncio futures. The I/O
// runs on the asyncio bridge's shared runtime; calls queue for the one
// connection behind a fair asynchronous mutex.
#include "python/rpc/async_client.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/async_mutex.hpp"
#include "net/connection.hpp"
#include "python/asyncio/futures.hpp"
#include "python/rpc/client_settings.hpp"

namespace vantrel::py {

namespace {

using futures::Resolve;
using net::awaitable;

// The connection and the mutex that orders its exchanges, shared with the
// operations in flight: they keep it after the client object is gone.
struct SharedConnection {
    net::AsyncMutex mutex;
    std::unique_ptr<net::Connection> connection;
};

// Whether an io_context still exists, told by a service of it that it shuts
// down as it goes.
struct Liveness {
    std::mutex mutex;
    bool alive = true;
};

class LivenessService : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit LivenessService(asio::execution_context& context) : service(context) {}
    const std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();

  private:
    void shutdown() override {
        std::lock_guard lock(liveness->mutex);
        liveness->alive = false;
    }
};

// The runtime a client's operations run on.
struct Home {
    asio::any_io_executor executor;
    std::shared_ptr<Liveness> liveness;
};

struct AsyncClientObject {
    ClientSettings settings;
    std::shared_ptr<SharedConnection> shared = std::make_shared<SharedConnection>();
    std::optional<Home> home;  // from the first operation on

    AsyncClientObject() = default;
    AsyncClientObject(const AsyncClientObject&) = delete;
    AsyncClientObject& operator=(const AsyncClientObject&) = delete;

    // The socket is the runtime thread's (its io_context takes no lock per
    // socket operation), so the last reference to it goes there, unless no
    // operation ever ran. At interpreter exit, once the runtime has gone,
    // destroying the socket would reach into its freed io_context: the
    // process's exit closes it instead.
    ~AsyncClientObject() {
        if (!home) return;
        std::lock_guard lock(home->liveness->mutex);
        if (home->liveness->alive)
            asio::post(home->executor, [shared = std::move(shared)] {});
        else
            (void)shared->connection.release();
    }
};

Resolve raising(PyObject* type, std::string message) {
    return [type, message] () -> Ref { raise(type, message); };
}

Resolve returning_none() {
    return [] { return none(); };
}

// ------------------------------------------------------------ operations

// What an awaited step gave: its value, or the failure that ended it.
template <class T>
struct Attempt {
    std::optional<T> value;
    std::optional<protocol::IoError> failure;
};

// (Steps are passed by reference: g++ 12 may destroy a by-value argument of
// a coroutine awaited in the same expression twice.)
template <class T>
awaitable<Attempt<T>> attempt(awaitable<T>& step) {
    Attempt<T> result;
    try {
        result.value.emplace(co_await std::move(step));
    } catch (const net::IoFailure& e) {
        result.failure = e.error;
    }
    co_return result;
}

// Runs `step`, bounded by `timeout` when there is one; nullopt when the
// timeout ended it (the step is then cancelled).
template <class T>
awaitable<std::optional<Attempt<T>>> within(awaitable<T>& step, std::optional<double> timeout) {
    if (!timeout) co_return co_await attempt(step);
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(*timeout)));
    auto first = co_await (attempt(step) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

Resolve timed_out(std::string what, double seconds) {
    return [what, seconds]() -> Ref { raise_timeout(what, seconds); };
}

// (Operations take one shared record, not several by-value arguments: they
// start as coroutines, and g++ 12 mishandles by-value coroutine arguments in
// some expressions.)

struct OpenRequest {
    std::shared_ptr<SharedConnection> shared;
    std::string host;
    std::uint16_t port = 0;
    std::shared_ptr<SharedRef> result;  // what the future resolves to; None when null
    std::optional<double> timeout;
};

awaitable<Resolve> open_operation(std::shared_ptr<OpenRequest> request) {
    net::Runtime& runtime = futures::shared_runtime();
    std::string where = "connect to " + request->host + ":" + std::to_string(request->port);
    auto connect = net::connect(runtime.executor(), request->host, request->port);
    auto connected = co_await within(connect, request->timeout);
    if (!connected) co_return timed_out(where, *request->timeout);
    if (connected->failure) co_return raising(PyExc_OSError, where + ": " + connected->failure->text);
    auto fresh = std::make_unique<net::Connection>(std::move(*connected->value));
    co_await request->shared->mutex.lock(runtime);
    {
        net::AsyncLock held(request->shared->mutex);
        std::swap(request->shared->connection, fresh);
    }
    fresh.reset();  // the old one, if any
    auto result = request->result;
    co_return [result] { return result ? Ref::borrow(result->get()) : none(); };
}

awaitable<Resolve> close_operation(std::shared_ptr<SharedConnection> shared) {
    net::Runtime& runtime = futures::shared_runtime();
    co_await shared->mutex.lock(runtime);
    std::unique_ptr<net::Connection> old;
    {
        net::AsyncLock held(shared->mutex);
        old = std::move(shared->connection);
    }
    co_return returning_none();
}

struct CallRequest {
    std::shared_ptr<SharedConnection> shared;
    ClientSettings::Call call;
};

constexpr const char* not_open = "AsyncThriftClient is not open; await client.open() first";

awaitable<Resolve> call_operation(std::shared_ptr<CallRequest> request) {
    net::Runtime& runtime = futures::shared_runtime();
    SharedConnection& shared = *request->shared;
    co_await shared.mutex.lock(runtime);  // cancelled here, the call just leaves the queue
    net::AsyncLock held(shared.mutex);
    if (!shared.connection) co_return raising(PyExc_OSError, not_open);
    const ClientSettings::Call& call = request->call;
    bool oneway = call.method->oneway;

    // A failure or a cancellation part-way leaves the stream out of step with
    // the calls, and a stream that ends where a reply was due means the peer
    // has gone: either way the connection is dropped, so no later call can
    // read this call's reply.
    bool in_step = false;
    struct DropUnlessInStep {
        SharedConnection& shared;
        bool& in_step;
        ~DropUnlessInStep() {
            if (!in_step) shared.connection.reset();
        }
    } drop{shared, in_step};
    auto exchange = net::exchange(*shared.connection, call.message.data(), call.message.size(), call.transport,
                                  call.protocol, oneway, call.max_message_size);
    auto exchanged = co_await within(exchange, call.timeout);
    if (!exchanged) co_return timed_out("call", *call.timeout);
    if (exchanged->failure) co_return raising(PyExc_OSError, "I/O error: " + exchanged->failure->text);
    net::Received received = std::move(*exchanged->value);
    in_step = !received.end_of_stream;
    if (oneway) co_return returning_none();
    auto reply = std::make_shared<std::vector<std::uint8_t>>(std::move(received.bytes));
    co_return [request, reply] {
        const ClientSettings::Call& call = request->call;
        std::string_view bytes(reinterpret_cast<const char*>(reply->data()), reply->size());
        return decode_reply_bytes(bytes, call.method->return_type, call.method->exceptions, call.structs,
                                  call.protocol);
    };
}

// ------------------------------------------------------------ Python methods

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

constexpr Params<5> client_params{"AsyncThriftClient()", {"service", "host", "port", "transport", "protocol"}, 3};


// Starts an operation of the client on the shared runtime (see
// futures::start), noting that runtime the first time.
Ref start(AsyncClientObject& self, std::function<awaitable<Resolve>()> operation) {
    Ref future = futures::start(std::move(operation));
    if (!self.home) {
        net::Runtime& runtime = futures::shared_runtime();  // running: the operation started on it
        asio::execution_context& context = asio::query(runtime.executor(), asio::execution::context);
        self.home = Home{runtime.executor(), asio::use_service<LivenessService>(context).liveness};
    }
    return future;
}

Ref start_open(AsyncClientObject& self, PyObject* result) {
    auto request = std::make_shared<OpenRequest>();
    request->shared = self.shared;
    request->host = self.settings.host;
    request->port = self.settings.port;
    request->timeout = self.settings.timeout;
    if (result) request->result = std::make_shared<SharedRef>(Ref::borrow(result));
    return start(self, [request] { return open_operation(request); });
}

Ref open(AsyncClientObject& self) { return start_open(self, nullptr); }

Ref close(AsyncClientObject& self) {
    auto shared = self.shared;
    return start(self, [shared] { return close_operation(shared); });
}

Ref is_open(AsyncClientObject& self) {
    // Never waits: an operation holding the mutex counts as open.
    if (!self.shared->mutex.try_lock()) return boolean(true);
    bool open = self.shared->connection != nullptr;
    self.shared->mutex.unlock();
    return boolean(open);
}

PyObject* aenter(PyObject* o, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        auto guard = use<AsyncClientObject>(o, Use::Shared);
        return start_open(value_of<AsyncClientObject>(o), o).release();
    });
}

constexpr Params<3> aexit_params{"__aexit__()", {"_exc_type", "_exc_value", "_traceback"}};
Ref aexit(AsyncClientObject& self, const CallArgs& call) {
    bind(aexit_params, call);
    return close(self);
}

Ref call(AsyncClientObject& self, PyObject* args, PyObject* kwargs) {
    auto request = std::make_shared<CallRequest>(CallRequest{self.shared, self.settings.prepare_call(args, kwargs)});
    return start(self, [request] { return call_operation(request); });
}

PyObject* call_method(PyObject* o, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        auto guard = use<AsyncClientObject>(o, Use::Shared);
        return call(value_of<AsyncClientObject>(o), args, kwargs).release();
    });
}

PyMethodDef client_methods[] = {
    {"set_parser", cfunc(&method<&set_parser<AsyncClientObject>, Use::Exclusive>), fastcall,
     "set_parser($self, parser)\n--\n\n"},
    {"open", cfunc(&method_noargs<&open>), METH_NOARGS, "open($self)\n--\n\n"},
    {"close", cfunc(&method_noargs<&close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"is_open", cfunc(&method_noargs<&is_open>), METH_NOARGS,
     "is_open($self)\n--\n\nReturns `True` if the client currently holds an open TCP connection.\n"
     "A concurrent in-flight call is also reported as open."},
    {"__aenter__", cfunc(&aenter), METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", cfunc(&method<&aexit>), fastcall, "__aexit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"call", cfunc(&call_method), METH_VARARGS | METH_KEYWORDS, "call($self, method_name, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* async_client_class() {
    return define_type<AsyncClientObject>(
        {"AsyncThriftClient",
         "AsyncThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
         "An async Thrift client whose `open`, `call` and `close` return awaitables for the running asyncio loop. "
         "Its I/O runs on the asyncio bridge's shared native runtime.",
         {{Py_tp_new, reinterpret_cast<void*>(&new_client<AsyncClientObject, client_params>)},
          {Py_tp_methods, client_methods},
          {Py_tp_getset, client_getset<AsyncClientObject>}}});
}

}  // namespace vantrel::py
