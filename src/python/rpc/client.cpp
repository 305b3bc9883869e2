// ThriftClient: blocking calls on one TCP connection, driven on a private
// single-threaded runtime while the interpreter lock is released.
#include "python/rpc/client.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "python/rpc/client_settings.hpp"
#include "net/connection.hpp"

namespace vantrel::py {

namespace {

using net::tcp;

using net::Connection;

// Set while this thread runs a client's runtime: it cannot block on another.
thread_local bool driving_runtime = false;

struct ClientObject {
    asio::io_context io{1};
    std::mutex runtime_mutex;  // one thread drives the runtime at a time (a call, or an open's connect)
    ClientSettings settings;
    std::mutex connection_mutex;
    std::unique_ptr<Connection> connection;  // declared after `io`: closed before it goes
};

// A signal handler raised while a wait was under way; its exception is set.
struct Interrupted {};
// The wait outlasted the client's timeout.
struct TimedOut {};

// Runs `body` to completion on the client's runtime, with the interpreter
// lock released by the caller. Failures come back as IoFailure.
template <class T>
T run(ClientObject& self, asio::awaitable<T> body, std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard lock(self.runtime_mutex);
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::cancellation_signal cancel;
    // The lambda outlives the coroutine: run() returns only once it is done.
    auto keep = [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(body)); };
    self.io.restart();
    asio::co_spawn(self.io, keep(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    driving_runtime = true;
    // Python's signal handlers get their turn every 50 ms (on the main
    // thread; elsewhere the check does nothing). One that raises, or the end
    // of the timeout, cancels the wait; a handler's exception stays set for
    // the caller.
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    bool interrupted = false, timed_out = false;
    while (!done) {
        auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(50));
        if (deadline && !timed_out && !interrupted) slice = std::max(Clock::duration(0), std::min(slice, *deadline - Clock::now()));
        self.io.run_for(slice);
        if (done || interrupted || timed_out) continue;
        PyGILState_STATE gil = PyGILState_Ensure();
        interrupted = PyErr_CheckSignals() < 0;
        PyGILState_Release(gil);
        if (!interrupted && deadline && Clock::now() >= *deadline) timed_out = true;
        if (interrupted || timed_out) cancel.emit(asio::cancellation_type::terminal);
    }
    driving_runtime = false;
    if (interrupted) throw Interrupted{};
    if (timed_out) throw TimedOut{};
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Waits for the connection lock without holding the interpreter lock, taking
// the two in the same order as a call does.
std::unique_lock<std::mutex> lock_connection(ClientObject& self) {
    std::unique_lock<std::mutex> lock(self.connection_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        WithoutPython unlocked;
        lock.lock();
    }
    return lock;
}

std::unique_ptr<Connection> open_connection(ClientObject& self) {
    if (driving_runtime) raise(PyExc_RuntimeError, "cannot open a ThriftClient from inside a running runtime");
    std::optional<tcp::socket> socket;
    std::optional<protocol::IoError> failure;
    bool interrupted = false, timed_out = false;
    {
        WithoutPython unlocked;
        try {
            socket.emplace(run(self, net::connect(self.io.get_executor(), self.settings.host, self.settings.port),
                               self.settings.timeout));
        } catch (const Interrupted&) {
            interrupted = true;
        } catch (const TimedOut&) {
            timed_out = true;
        } catch (const net::IoFailure& e) {
            failure = e.error;
        } catch (const std::exception& e) {
            failure = protocol::IoError{protocol::IoKind::Other, e.what()};
        }
    }
    if (interrupted) throw Error{};  // the signal handler's exception
    std::string where = "connect to " + self.settings.host + ":" + std::to_string(self.settings.port);
    if (timed_out) raise_timeout(where, *self.settings.timeout);
    if (failure) raise(PyExc_OSError, where + ": " + failure->text);
    return std::make_unique<Connection>(std::move(*socket));
}

// ------------------------------------------------------------ Python methods

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

constexpr Params<5> client_params{"ThriftClient()", {"service", "host", "port", "transport", "protocol"}, 3};

PyObject* client_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        Ref obj = make<ClientObject>();
        value_of<ClientObject>(obj.get()).settings.configure(client_params, args, kwargs);
        return obj.release();
    });
}

Ref open(ClientObject& self) {
    std::unique_ptr<Connection> fresh = open_connection(self);
    std::unique_ptr<Connection> old;
    {
        auto lock = lock_connection(self);
        old = std::exchange(self.connection, std::move(fresh));
    }
    return none();
}

Ref close(ClientObject& self) {
    std::unique_ptr<Connection> old;
    {
        auto lock = lock_connection(self);
        old = std::move(self.connection);
    }
    return none();
}

Ref is_open(ClientObject& self) {
    auto lock = lock_connection(self);
    return boolean(self.connection != nullptr);
}

PyObject* enter(PyObject* o, PyObject*) {
    return boundary<PyObject*>(nullptr, [&] {
        auto guard = use<ClientObject>(o, Use::Shared);
        open(value_of<ClientObject>(o));
        return Ref::borrow(o).release();
    });
}

constexpr Params<3> exit_params{"__exit__()", {"_exc_type", "_exc_value", "_traceback"}};
Ref exit(ClientObject& self, const CallArgs& call) {
    bind(exit_params, call);
    return close(self);
}

// What one exchange on the connection gives back.
struct Exchange {
    std::vector<std::uint8_t> reply;
    std::optional<protocol::IoError> failure;
    bool dropped = false;  // the connection was closed because the stream is out of step
    bool not_open = false;
    bool interrupted = false;  // a signal handler raised: its exception is set
    bool timed_out = false;
};

// One send and (unless oneway) one receive, holding the connection lock. A
// failure part-way leaves the stream out of step with the calls, and a
// stream that ends where a reply was due means the peer has gone: either way
// the connection is dropped, so no later call can read this call's reply.
Exchange run_exchange(ClientObject& self, const ClientSettings::Call& call) {
    Exchange result;
    std::unique_ptr<Connection> dropped;  // closed after the lock is released
    std::lock_guard lock(self.connection_mutex);
    if (!self.connection) {
        result.not_open = true;
        return result;
    }
    try {
        net::Received received =
            run(self,
                net::exchange(*self.connection, call.message.data(), call.message.size(), call.transport, call.protocol,
                              call.method->oneway, call.max_message_size),
                call.timeout);
        result.reply = std::move(received.bytes);
        result.dropped = received.end_of_stream;
    } catch (const net::IoFailure& e) {
        result.failure = e.error;
        result.dropped = true;
    } catch (const Interrupted&) {
        result.interrupted = true;
        result.dropped = true;  // abandoned part-way
    } catch (const TimedOut&) {
        result.timed_out = true;
        result.dropped = true;
    } catch (const std::exception& e) {
        result.failure = protocol::IoError{protocol::IoKind::Other, e.what()};
        result.dropped = true;
    }
    if (result.dropped) dropped = std::move(self.connection);
    return result;
}

Ref call(ClientObject& self, PyObject* args, PyObject* kwargs);

PyObject* call_method(PyObject* o, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        auto guard = use<ClientObject>(o, Use::Shared);
        return call(value_of<ClientObject>(o), args, kwargs).release();
    });
}

Ref call(ClientObject& self, PyObject* args, PyObject* kwargs) {
    ClientSettings::Call call = self.settings.prepare_call(args, kwargs);
    const schema::MethodRecord& method = *call.method;

    if (driving_runtime) raise(PyExc_RuntimeError, "cannot call a ThriftClient from inside a running runtime");
    Exchange result;
    {
        WithoutPython unlocked;
        result = run_exchange(self, call);
    }
    // A signal that came during the wait (Ctrl-C) is handled now, before any
    // Python code runs while decoding could hide it. The exchange is
    // complete, so the connection stays in step and open.
    if (result.interrupted) throw Error{};  // the signal handler's exception
    check(PyErr_CheckSignals());
    if (result.timed_out) raise_timeout("call", *call.timeout);
    if (result.not_open) raise(PyExc_OSError, "ThriftClient is not open; call client.open() first");
    if (result.failure) raise(PyExc_OSError, "I/O error: " + result.failure->text);
    if (method.oneway) return none();
    std::string_view reply(reinterpret_cast<const char*>(result.reply.data()), result.reply.size());
    return decode_reply_bytes(reply, method.return_type, method.exceptions, call.structs, call.protocol);
}

PyMethodDef client_methods[] = {
    {"set_parser", cfunc(&method<&set_parser<ClientObject>, Use::Exclusive>), fastcall,
     "set_parser($self, parser)\n--\n\n"},
    {"open", cfunc(&method_noargs<&open>), METH_NOARGS, "open($self)\n--\n\n"},
    {"close", cfunc(&method_noargs<&close>), METH_NOARGS, "close($self)\n--\n\n"},
    {"is_open", cfunc(&method_noargs<&is_open>), METH_NOARGS, "is_open($self)\n--\n\n"},
    {"__enter__", cfunc(&enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", cfunc(&method<&exit>), fastcall, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"call", cfunc(&call_method), METH_VARARGS | METH_KEYWORDS, "call($self, method_name, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* client_class() {
    return define_type<ClientObject>({"ThriftClient",
                                      "ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                                      "A blocking Thrift client whose socket I/O runs on a private async runtime.",
                                      {{Py_tp_new, reinterpret_cast<void*>(&client_new)},
                                       {Py_tp_methods, client_methods},
                                       {Py_tp_getset, client_getset<ClientObject>}}});
}

}  // namespace vantrel::py
