// ThriftClient: blocking calls on one TCP connection, driven on a private
// single-threaded runtime while the interpreter lock is released.
#include "python/rpc/client.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "python/rpc/client_settings.hpp"
#include "net/connection.hpp"

namespace vantrel::py {

namespace {

using net::tcp;

using net::Connection;

using Clock = std::chrono::steady_clock;

// How often a wait lets Python's signal handlers run.
constexpr auto signal_slice = std::chrono::milliseconds(50);

// Set while this thread runs a client's runtime: it cannot block on another.
thread_local bool driving_runtime = false;

struct ClientObject {
    asio::io_context io{1};
    ClientSettings settings;
    // Guards the fields below, and only for short changes of them: never
    // while the runtime runs or a signal handler does, since a handler may
    // call into the client whose call it interrupted.
    std::mutex mutex;
    std::condition_variable turn_over;
    bool driven = false;         // an operation runs `io` (a call, or an open's connect)
    bool in_use = false;         // that operation is a call exchanging on `connection`
    bool close_pending = false;  // close() came during that exchange: done when it ends
    std::unique_ptr<Connection> connection;  // declared after `io`: closed before it goes
};

// A signal handler raised while a wait was under way; its exception is set.
struct Interrupted {};
// The wait outlasted the client's timeout.
struct TimedOut {};

// The thread Python runs signal handlers on, as the thread module names it;
// in a child of fork(), the thread that forked.
unsigned long main_thread_ident = 0;

void record_main_thread() {
    static bool recorded = false;
    if (recorded || PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    Ref threading = own(PyImport_ImportModule("threading"));
    Ref thread = own(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = own(PyObject_GetAttrString(thread.get(), "ident"));
    unsigned long main = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw Error{};
    main_thread_ident = main;
    pthread_atfork(nullptr, nullptr, [] { main_thread_ident = PyThread_get_thread_ident(); });
    recorded = true;
}

// Whether this thread may run signal handlers in a wait (interpreter lock
// held). Only the main thread of the main interpreter ever runs them; any
// other that took the lock back mid-call would be ended by finalization.
bool handles_signals() {
    return main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident &&
           PyInterpreterState_Get() == PyInterpreterState_Main();
}

// Runs the signal handlers that are due, taking the interpreter lock for it;
// false when one raised (its exception stays set for the caller).
bool run_signal_handlers() {
    PyGILState_STATE gil = parking_on_exit([] { return PyGILState_Ensure(); });
    bool raised = PyErr_CheckSignals() < 0;
    PyGILState_Release(gil);
    return !raised;
}

// The right to run the client's runtime, held by one operation at a time;
// the others wait for it in turn, with the interpreter lock released.
class Turn {
  public:
    // Waits for the turn. The main thread runs signal handlers meanwhile; one
    // that raises throws Interrupted.
    Turn(ClientObject& self, bool signals) : self_(self) {
        std::unique_lock lock(self.mutex);
        auto free = [&] { return !self.driven; };
        while (!free()) {
            if (!signals) {
                self.turn_over.wait(lock, free);
                break;
            }
            if (self.turn_over.wait_for(lock, signal_slice, free)) break;
            lock.unlock();
            bool raised = !run_signal_handlers();
            lock.lock();
            if (raised) throw Interrupted{};
        }
        self.driven = true;
    }

    // Gives the turn back, closing the connection if close() came while a
    // call used it.
    ~Turn() {
        std::unique_ptr<Connection> closing;
        {
            std::lock_guard lock(self_.mutex);
            self_.driven = self_.in_use = false;
            if (std::exchange(self_.close_pending, false)) closing = std::move(self_.connection);
        }
        self_.turn_over.notify_one();
    }

    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // The connection, marked as in use by a call until the turn ends; null
    // when the client is not open.
    Connection* use_connection() {
        std::lock_guard lock(self_.mutex);
        self_.in_use = self_.connection != nullptr;
        return self_.connection.get();
    }

    // Takes the connection out of the client, to be closed by the caller.
    std::unique_ptr<Connection> take_connection() {
        std::lock_guard lock(self_.mutex);
        return std::move(self_.connection);
    }

    // Puts in a new connection; the old one comes back, to be closed by the caller.
    std::unique_ptr<Connection> replace_connection(std::unique_ptr<Connection> fresh) {
        std::lock_guard lock(self_.mutex);
        return std::exchange(self_.connection, std::move(fresh));
    }

  private:
    ClientObject& self_;
};

// Runs `body` to completion on the client's runtime, holding the turn, with
// the interpreter lock released by the caller. Failures come back as
// IoFailure.
template <class T>
T run(ClientObject& self, asio::awaitable<T> body, std::optional<double> timeout, bool signals) {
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
    // On the main thread Python's signal handlers get their turn every 50
    // ms. One that raises, or the end of the timeout, cancels the wait; a
    // handler's exception stays set for the caller.
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    bool interrupted = false, timed_out = false;
    while (!done) {
        Clock::duration slice = signal_slice;
        if (deadline && !timed_out && !interrupted) slice = std::max(Clock::duration(0), std::min(slice, *deadline - Clock::now()));
        self.io.run_for(slice);
        if (done || interrupted || timed_out) continue;
        if (signals) interrupted = !run_signal_handlers();
        if (!interrupted && deadline && Clock::now() >= *deadline) timed_out = true;
        if (interrupted || timed_out) cancel.emit(asio::cancellation_type::terminal);
    }
    driving_runtime = false;
    if (interrupted) throw Interrupted{};
    if (timed_out) throw TimedOut{};
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// ------------------------------------------------------------ Python methods

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

constexpr Params<5> client_params{"ThriftClient()", {"service", "host", "port", "transport", "protocol"}, 3};


Ref open(ClientObject& self) {
    if (driving_runtime) raise(PyExc_RuntimeError, "cannot open a ThriftClient from inside a running runtime");
    bool signals = handles_signals();
    std::optional<protocol::IoError> failure;
    bool interrupted = false, timed_out = false;
    {
        WithoutPython unlocked;
        std::unique_ptr<Connection> old;  // closed after the turn is given back
        try {
            Turn turn(self, signals);
            tcp::socket socket =
                run(self, net::connect(self.io.get_executor(), self.settings.host, self.settings.port),
                    self.settings.timeout, signals);
            old = turn.replace_connection(std::make_unique<Connection>(std::move(socket)));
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
    return none();
}

// Never waits: a call under way keeps its connection until it ends (the
// caller may be a signal handler that interrupted it), and closes it then.
Ref close(ClientObject& self) {
    std::unique_ptr<Connection> old;
    std::lock_guard lock(self.mutex);
    if (self.in_use)
        self.close_pending = self.connection != nullptr;
    else
        old = std::move(self.connection);
    return none();
}

// Never waits: a call under way counts as open, unless close() came meanwhile.
Ref is_open(ClientObject& self) {
    std::lock_guard lock(self.mutex);
    return boolean(self.connection != nullptr && !self.close_pending);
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

// One send and (unless oneway) one receive, in the client's turn. A failure
// part-way leaves the stream out of step with the calls, and a stream that
// ends where a reply was due means the peer has gone: either way the
// connection is dropped, so no later call can read this call's reply.
Exchange run_exchange(ClientObject& self, const ClientSettings::Call& call, bool signals) {
    Exchange result;
    std::unique_ptr<Connection> dropped;  // closed after the turn is given back
    std::optional<Turn> turn;
    try {
        turn.emplace(self, signals);
    } catch (const Interrupted&) {
        result.interrupted = true;  // before the call began: the connection is untouched
        return result;
    }
    Connection* connection = turn->use_connection();
    if (!connection) {
        result.not_open = true;
        return result;
    }
    try {
        net::Received received =
            run(self,
                net::exchange(*connection, call.message.data(), call.message.size(), call.transport, call.protocol,
                              call.method->oneway, call.max_message_size),
                call.timeout, signals);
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
    if (result.dropped) dropped = turn->take_connection();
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
    bool signals = handles_signals();
    Exchange result;
    {
        WithoutPython unlocked;
        result = run_exchange(self, call, signals);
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
    record_main_thread();
    return define_type<ClientObject>({"ThriftClient",
                                      "ThriftClient(service, host, port, transport=..., protocol=...)\n--\n\n"
                                      "A blocking Thrift client whose socket I/O runs on a private async runtime.",
                                      {{Py_tp_new, reinterpret_cast<void*>(&new_client<ClientObject, client_params>)},
                                       {Py_tp_methods, client_methods},
                                       {Py_tp_getset, client_getset<ClientObject>}}});
}

}  // namespace vantrel::py
