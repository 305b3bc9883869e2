// ThriftServer from Python: configuration, handler registries, and the
// serve / stop lifecycle of the background server thread.
#include "python/server/server.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <optional>
#include <thread>

#include "net/transport.hpp"
#include "python/asyncio/worker_loops.hpp"
#include "python/binding/wire_settings.hpp"
#include "python/schema/thrift_parser.hpp"

namespace vantrel::py {

// ------------------------------------------------------------ serve state

void ServerState::begin(std::uint64_t id, std::shared_ptr<net::ServeControl> control, std::optional<double> grace) {
    // Each field of the record is replaced, so phase returns to Binding and ended to false. A wait
    // that was satisfied by the previous serve's failure or end keeps waiting for this new serve.
    std::lock_guard lock(mutex_);
    serve_ = Serve{};
    serve_.id = id;
    serve_.grace = grace;
    control_ = std::move(control);
    changed_.notify_all();
}

void ServerState::serving(std::uint64_t id, std::string host, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // A report from an older serve of this object is ignored. A thread that is still winding down
    // after a newer serve() began therefore cannot overwrite the newer record.
    if (serve_.id != id) return;
    serve_.phase = Phase::Serving;
    serve_.host = std::move(host);
    serve_.port = port;
    changed_.notify_all();
}

void ServerState::failed(std::uint64_t id, std::string error) {
    std::lock_guard lock(mutex_);
    if (serve_.id != id) return;
    serve_.phase = Phase::Failed;
    serve_.error = std::move(error);
    changed_.notify_all();
}

void ServerState::ended(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (serve_.id != id) return;
    // A serve that failed to bind stays Failed, so wait_serving still raises its bind error after
    // the thread ends. Binding or Serving becomes Stopped.
    if (serve_.phase != Phase::Failed) serve_.phase = Phase::Stopped;
    serve_.ended = true;
    changed_.notify_all();
}

void ServerState::request_stop() {
    // The control is copied under the mutex and called after it is released. If no serve has
    // begun, control is null and nothing happens.
    std::shared_ptr<net::ServeControl> control;
    {
        std::lock_guard lock(mutex_);
        control = control_;
    }
    if (control) control->request_stop();
}

ServerState::Serve ServerState::latest() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads a consistent record without holding the mutex.
    return serve_;
}

namespace {

// ------------------------------------------------------------ server threads

// The servers whose threads still run, so interpreter exit can stop them and
// wait for them.
struct LiveServers {
    // Guards states and threads, and is waited on through ended by stop_all_servers_at_exit.
    std::mutex mutex;
    std::condition_variable ended;
    // Weak pointers, so that this list does not keep a dropped server's state alive. Expired
    // entries are pruned in serve().
    std::vector<std::weak_ptr<ServerState>> states;
    // Counts server threads from just before spawn until their last step. It is raised before the
    // thread exists, so the exit wait cannot miss a thread that is just starting.
    std::size_t threads = 0;
};

LiveServers& live_servers() {
    static auto* live = new LiveServers();  // never freed: server threads may outlive static destruction
    return *live;
}

// Runs one serve to its end on a detached thread. block_on returns when the accept loop stops or
// fails, and an exception from it is printed rather than raised, since no Python caller is waiting
// on this thread.
void server_thread(std::unique_ptr<net::Runtime> runtime, std::shared_ptr<const AcceptCtx> ctx) {
    net::set_thread_name("vantrel-server");
    try {
        runtime->block_on(accept_loop(*runtime, ctx));
    } catch (const std::exception& e) {
        print_line(2, std::string("accept error: ") + e.what());
    }
    // running is cleared only while it still holds this serve's id. If stop() already set 0, or it
    // holds another id (say 3 while this serve is 2), the exchange fails and the value is left as
    // it is.
    std::uint64_t serve_id = ctx->serve_id, mine = serve_id;
    ctx->state->running.compare_exchange_strong(mine, 0);
    // The state is kept past ctx.reset() so the end can be reported after the context and the
    // runtime are released. ended() comes after runtime.reset(), so wait_stopped returns only once
    // the workers are gone.
    std::shared_ptr<ServerState> state = ctx->state;
    ctx.reset();
    runtime.reset();  // stops the workers and their asyncio loops
    state->ended(serve_id);
    state.reset();
    LiveServers& live = live_servers();
    std::lock_guard lock(live.mutex);
    // This is the last step, after the runtime and the context are released. The exit wait
    // therefore sees zero only once no server thread still needs them.
    --live.threads;
    live.ended.notify_all();
}

// ------------------------------------------------------------ the object

struct ServerObject {
    // Taken from the service object at construction; serve() resolves its methods against
    // struct_map every time it runs.
    std::shared_ptr<const schema::ServiceRecord> service;
    // Registrations by method name; serve() copies the map, so later registrations affect only
    // later serves.
    HandlerMap handlers;
    std::shared_ptr<const RegisteredHandler> http_handler;
    std::shared_ptr<const schema::StructMap> struct_map = std::make_shared<const schema::StructMap>();
    std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
    // 0 picks a count from the available CPUs in serve(); any other value is capped at 4096 there.
    std::uint64_t workers = 1;
    TransportType transport = TransportType::Framed;
    ProtocolType protocol = ProtocolType::Binary;
    std::size_t max_message_size = net::default_max_message_size;
    // Seconds given to in-flight calls at stop; nullopt waits without bound.
    std::optional<double> shutdown_grace = 5.0;
};

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

// The methods with their types resolved against the struct map in force.
std::shared_ptr<const ServedService> serve_service(const schema::ServiceRecord& record,
                                                   const schema::StructMap& structs) {
    // try_emplace keeps the first index for a repeated name while every method is still appended.
    // For methods a, b, a, the index holds a→0 and b→1, and methods holds 3 entries.
    auto served = std::make_shared<ServedService>();
    served->name = record.name;
    for (const auto& declared : record.methods) {
        auto method = schema::resolve_method(*declared, structs);
        served->index.try_emplace(method->name, served->methods.size());
        served->methods.push_back(ServedMethod{method, schema::arguments_record(*method)});
    }
    return served;
}

constexpr Params<4> server_params{"ThriftServer()", {"service", "transport", "workers", "protocol"}, 1};

PyObject* server_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        // Only service is required; each other argument left out keeps its default below. All four
        // are checked before the object is made, so a bad argument creates nothing.
        auto [service, transport, workers, protocol] = bind(server_params, args, kwargs);
        if (!is_instance<ServiceObject>(service.obj)) service.type_error("PyThriftService");
        TransportType transport_value = transport.obj ? transport_arg(transport) : TransportType::Framed;
        std::uint64_t worker_count = workers.obj ? workers.unsigned64() : 1;
        ProtocolType protocol_value = protocol.obj ? protocol_arg(protocol) : ProtocolType::Binary;
        Ref obj = make<ServerObject>();
        ServerObject& self = value_of<ServerObject>(obj.get());
        self.service = value_of<ServiceObject>(service.obj).record;
        self.transport = transport_value;
        self.workers = worker_count;
        self.protocol = protocol_value;
        return obj.release();
    });
}

constexpr Params<1> set_parser_params{"set_parser()", {"parser"}};
Ref set_parser(ServerObject& self, const CallArgs& call) {
    auto [parser] = bind(set_parser_params, call);
    if (!is_instance<ParserObject>(parser.obj)) parser.type_error("ThriftParser");
    // Replaces the struct map for later serve() calls. A serve already running keeps the map it
    // copied.
    self.struct_map = struct_map_of(value_of<ParserObject>(parser.obj));
    return none();
}

// The handler with its coroutine-function flag, asked of `inspect` now.
std::shared_ptr<const RegisteredHandler> registered(PyObject* handler) {
    // Asked once, at registration, so each handler's kind is fixed then. check raises when
    // PyObject_IsTrue fails with -1.
    Ref inspect = own(PyImport_ImportModule("inspect"));
    Ref answer = own(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", handler));
    int is_coroutine = PyObject_IsTrue(answer.get());
    check(is_coroutine);
    return std::make_shared<const RegisteredHandler>(RegisteredHandler{SharedRef(Ref::borrow(handler)), is_coroutine == 1});
}

constexpr Params<2> register_params{"register_handler()", {"method_name", "handler"}};
Ref register_handler(ServerObject& self, const CallArgs& call) {
    auto [method_name, handler] = bind(register_params, call);
    std::string name(method_name.str());
    auto entry = registered(handler.obj);
    // Registering the same name again replaces the earlier handler. The name is not checked
    // against the service's methods here.
    self.handlers[name] = std::move(entry);
    return none();
}

constexpr Params<1> register_http_params{"register_http_handler()", {"handler"}};
Ref register_http_handler(ServerObject& self, const CallArgs& call) {
    auto [handler] = bind(register_http_params, call);
    self.http_handler = registered(handler.obj);
    return none();
}

Ref clear_http_handler(ServerObject& self) {
    self.http_handler.reset();
    return none();
}

Ref is_running(ServerObject& self) { return boolean(self.state->is_running()); }

std::size_t available_cpus() {
    cpu_set_t set;
    // Counts the CPUs in this process's affinity mask. If that call fails, it falls back to
    // hardware_concurrency, and then to 1 when that reports 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::size_t(CPU_COUNT(&set));
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

constexpr Params<2> serve_params{"serve()", {"host", "port"}};
Ref serve(ServerObject& self, const CallArgs& call) {
    auto [host, port] = bind(serve_params, call);
    std::string host_text(host.str());
    auto port_number = std::uint16_t(port.integer(0, 65535));
    // Checked only after the arguments bind, so a bad host or port raises its own error even while
    // a serve runs.
    if (self.state->is_running()) raise(PyExc_RuntimeError, "server already running");

    auto ctx = std::make_shared<AcceptCtx>();
    ctx->host = host_text;
    ctx->port = port_number;
    ctx->addr = host_text + ":" + std::to_string(port_number);
    ctx->service = serve_service(*self.service, *self.struct_map);
    // The handler map is copied into a const map shared with the thread, so registrations after
    // this call cannot change a running serve.
    ctx->handlers = std::make_shared<const HandlerMap>(self.handlers);
    ctx->http_handler = self.http_handler;
    ctx->struct_map = self.struct_map;
    ctx->state = self.state;
    ctx->control = std::make_shared<net::ServeControl>();
    // fetch_add hands out 1, 2, 3 and so on, starting from next_serve's initial 1, so 0 stays free
    // to mean "none" in running and Serve::id.
    ctx->serve_id = self.state->next_serve.fetch_add(1);
    ctx->shutdown_grace = self.shutdown_grace;
    ctx->transport = self.transport;
    ctx->protocol = self.protocol;
    ctx->max_message_size = self.max_message_size;

    // An explicit count is capped at 4096. A count of 0 becomes at least 2, for example 8 on an
    // 8-CPU mask and 2 on a 1-CPU mask.
    std::size_t workers = self.workers ? std::size_t(std::min<std::uint64_t>(self.workers, 4096))
                                       : std::max<std::size_t>(2, available_cpus());
    // Workers get an asyncio loop only when something can run on it.
    bool coroutines = ctx->http_handler && ctx->http_handler->is_coroutine;
    for (const auto& [name, handler] : self.handlers) coroutines = coroutines || handler->is_coroutine;
    // The second hooks argument is plain either way; only the first switches to the loop hooks
    // when some handler is a coroutine function.
    net::Runtime::Hooks plain{&loops::keep_thread_state, &loops::release_thread_state};
    net::Runtime::Hooks with_loops{&loops::on_runtime_thread_start, &loops::on_runtime_thread_stop};
    // Imported here, not first on a loop thread.
    if (coroutines) own(PyImport_ImportModule("asyncio"));
    std::unique_ptr<net::Runtime> runtime;
    std::optional<std::string> build_error;
    {
        // Without the lock: a runtime that fails part-way joins the workers
        // it started, and their start hooks wait for the lock.
        WithoutPython unlocked;
        try {
            runtime = std::make_unique<net::Runtime>(workers, coroutines ? with_loops : plain, plain);
        } catch (const std::exception& e) {
            build_error = e.what();
        }
    }
    // Raised only after the lock is held again, since raising needs the interpreter.
    if (build_error) raise(PyExc_OSError, "failed to build async runtime: " + *build_error);
    print_line(1, "ThriftServer (" + std::string(net::name_of(self.transport)) + ", " + std::to_string(workers) +
                      " workers) listening on " + ctx->addr);

    // begin() must come before the thread starts. Otherwise serving() or failed() from the new
    // thread would carry an id the state does not yet hold and would be dropped.
    self.state->begin(ctx->serve_id, ctx->control, ctx->shutdown_grace);
    LiveServers& live = live_servers();
    {
        std::lock_guard lock(live.mutex);
        // Pruning on every serve keeps the list from growing with the states of dropped server
        // objects.
        std::erase_if(live.states, [](const auto& weak) { return weak.expired(); });
        live.states.push_back(self.state);
        ++live.threads;
    }
    // Held here until the thread has it: if it cannot start, the runtime
    // is taken down with the lock released, since its workers wait for it.
    auto payload = std::make_shared<std::pair<std::unique_ptr<net::Runtime>, std::shared_ptr<const AcceptCtx>>>(
        std::move(runtime), std::move(ctx));
    try {
        // The lambda captures the shared pointer, so payload stays valid here if std::thread
        // throws, and the catch below can still tear it down.
        std::thread thread([payload] { server_thread(std::move(payload->first), std::move(payload->second)); });
        // Named here too, so it shows as ours before it first runs.
        pthread_setname_np(thread.native_handle(), "vantrel-server");
        thread.detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(live.mutex);
            --live.threads;
        }
        {
            WithoutPython unlocked;
            payload->first.reset();
        }
        self.state->ended(payload->second->serve_id);
        raise(PyExc_RuntimeError, "failed to spawn thread");
    }
    return none();
}

// On a server that never served, control is null and running is already 0, so this does nothing
// and raises nothing.
Ref stop(ServerObject& self) {
    // In this order: a serve that begins to run before the request is cleared.
    self.state->request_stop();
    self.state->running.store(0);
    return none();
}

// Waits, with the interpreter lock released, until `done` holds for the
// latest serve or the timeout passes. Signal handlers get their turn every
// 50 ms (on the main thread); one that raises ends the wait.
template <class Done>
ServerState::Serve wait_for_serve(ServerState& state, Done done, std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    // With no timeout, the deadline is effectively unbounded and only a satisfied predicate or a
    // raising signal handler ends the loop.
    Clock::time_point deadline = Clock::time_point::max();
    if (timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
    for (;;) {
        // Each slice ends at the sooner of the deadline and 50 ms from now. A 0.12 s timeout waits
        // about 50, 50 and then 20 ms, and a timeout of 0 makes a single pass.
        Clock::time_point slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        ServerState::Serve serve;
        {
            WithoutPython unlocked;
            serve = state.wait_until(done, slice);
        }
        // A satisfied predicate or a passed deadline returns before signals are checked again.
        if (done(serve) || Clock::now() >= deadline) return serve;
        // check raises when a signal handler raised, and that exception propagates out of the
        // wait.
        check(PyErr_CheckSignals());
    }
}

constexpr Params<1> wait_params{"wait_serving()", {"timeout"}, 0};
constexpr Params<1> wait_stopped_params{"wait_stopped()", {"timeout"}, 0};
constexpr const char* wait_timeout_message = "timeout must be a non-negative number of seconds or None";

// The wait ends when no serve ever began (id 0) or when the latest serve has left Binding.
Ref wait_serving(ServerObject& self, const CallArgs& call) {
    auto [timeout] = bind(wait_params, call);
    // Omitted or None both mean no timeout; a negative number raises with wait_timeout_message.
    std::optional<double> limit = timeout.obj ? timeout.seconds_or_none(true, wait_timeout_message) : std::nullopt;
    using Phase = ServerState::Phase;
    ServerState::Serve serve = wait_for_serve(
        *self.state, [](const ServerState::Serve& s) { return s.id == 0 || s.phase != Phase::Binding; }, limit);
    if (serve.id == 0) raise(PyExc_RuntimeError, "the server was never started: call serve() first");
    switch (serve.phase) {
        case Phase::Serving:
            return own(Py_BuildValue("(sH)", serve.host.c_str(), serve.port));
        case Phase::Failed:
            raise(PyExc_OSError, serve.error);
        case Phase::Stopped:
            raise(PyExc_RuntimeError, "the server has stopped");
        // Still Binding means the deadline passed first, which falls through to the TimeoutError
        // below.
        case Phase::Binding:
            break;
    }
    raise(PyExc_TimeoutError, "the server was not serving within the timeout");
}

Ref wait_stopped(ServerObject& self, const CallArgs& call) {
    auto [timeout] = bind(wait_stopped_params, call);
    std::optional<double> limit = timeout.obj ? timeout.seconds_or_none(true, wait_timeout_message) : std::nullopt;
    ServerState::Serve serve =
        wait_for_serve(*self.state, [](const ServerState::Serve& s) { return s.id == 0 || s.ended; }, limit);
    // Returns false only when the deadline passed before the latest serve ended.
    return boolean(serve.id == 0 || serve.ended);
}

// ------------------------------------------------------------ properties

Ref get_workers(ServerObject& self) { return own(PyLong_FromUnsignedLongLong(self.workers)); }
Ref get_transport(ServerObject& self) { return to_python(self.transport); }
Ref get_protocol(ServerObject& self) { return to_python(self.protocol); }
Ref get_max_message_size(ServerObject& self) { return own(PyLong_FromSize_t(self.max_message_size)); }
Ref get_shutdown_grace(ServerObject& self) {
    return self.shutdown_grace ? own(PyFloat_FromDouble(*self.shutdown_grace)) : none();
}
Ref get_address(ServerObject& self) {
    ServerState::Serve serve = self.state->latest();
    // Both checks are needed. After stop() clears running, the phase may still read Serving until
    // the thread ends, and this returns None in that gap.
    if (serve.phase != ServerState::Phase::Serving || self.state->running.load() != serve.id) return none();
    return own(Py_BuildValue("(sH)", serve.host.c_str(), serve.port));
}


// 0 is accepted and selects the CPU-based count at the next serve(). This and every other setter
// affect only later serves.
void set_workers(ServerObject& self, const Arg& arg) { self.workers = arg.unsigned64(); }
void set_transport(ServerObject& self, const Arg& arg) { self.transport = transport_arg(arg); }
void set_protocol(ServerObject& self, const Arg& arg) { self.protocol = protocol_arg(arg); }
void set_shutdown_grace(ServerObject& self, const Arg& arg) {
    self.shutdown_grace = arg.seconds_or_none(true, "shutdown_grace must be a non-negative number of seconds or None");
}
void set_max_message_size(ServerObject& self, const Arg& arg) {
    // The value must be at least 1, so every message size limit is positive.
    self.max_message_size = std::size_t(arg.integer(1, std::numeric_limits<long long>::max()));
}

PyGetSetDef server_getset[] = {
    {"workers", getter<&get_workers>, property_setter<&set_workers>, nullptr, const_cast<char*>("workers")},
    {"transport", getter<&get_transport>, property_setter<&set_transport>, nullptr, const_cast<char*>("transport")},
    {"protocol", getter<&get_protocol>, property_setter<&set_protocol>, nullptr, const_cast<char*>("protocol")},
    {"max_message_size", getter<&get_max_message_size>, property_setter<&set_max_message_size>,
     const_cast<char*>("Largest request, in bytes, that the server reads; a larger one ends its connection."),
     const_cast<char*>("max_message_size")},
    {"shutdown_grace", getter<&get_shutdown_grace>, property_setter<&set_shutdown_grace>,
     const_cast<char*>("Seconds that stop() lets calls already received finish and answer before their "
                       "connections close and async def handlers still running are cancelled; None waits "
                       "without bound, 0 closes at once."),
     const_cast<char*>("shutdown_grace")},
    {"address", getter<&get_address>, nullptr,
     const_cast<char*>("The bound (host, port) while the server serves, else None."), const_cast<char*>("address")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* register_http_doc =
    "register_http_handler($self, handler)\n--\n\n"
    "Register a callback for plain HTTP requests that arrive on the service port.\n\n"
    "After `accept` the server peeks at the first bytes of the stream. If they match a\n"
    "common HTTP method prefix (`GET `, `POST `, `PUT `, `HEAD `, `DELETE `, `PATCH `,\n"
    "`TRACE `, `OPTIONS `, `CONNECT `), the TCP socket is turned into a Python\n"
    "`socket.socket` (through its `fileno=` argument) and passed to `handler(sock)`.\n"
    "The server then lets go of the connection and runs no Thrift decoding on it.\n"
    "Other traffic is unchanged.\n\n"
    "This allows same-port coexistence where operations expect HTTP on the service\n"
    "port, for example load-balancer or orchestrator health checks (`GET /health`),\n"
    "metrics scrapes (`GET /metrics`), manual `curl` checks, or older monitors that\n"
    "speak only HTTP, without opening a second listening port or changing service\n"
    "discovery. This is not a full HTTP server: the callback owns parsing and the\n"
    "response. `handler` may be a plain function or an `async def` function, detected\n"
    "the same way as RPC handlers.";

PyMethodDef server_methods[] = {
    {"set_parser", cfunc(&method<&set_parser, Use::Exclusive>), fastcall, "set_parser($self, parser)\n--\n\n"},
    {"register_handler", cfunc(&method<&register_handler, Use::Exclusive>), fastcall,
     "register_handler($self, method_name, handler)\n--\n\n"},
    {"register_http_handler", cfunc(&method<&register_http_handler, Use::Exclusive>), fastcall, register_http_doc},
    {"clear_http_handler", cfunc(&method_noargs<&clear_http_handler, Use::Exclusive>), METH_NOARGS,
     "clear_http_handler($self)\n--\n\nRemove the HTTP probe callback so all connections use Thrift only."},
    {"is_running", cfunc(&method_noargs<&is_running>), METH_NOARGS, "is_running($self)\n--\n\n"},
    {"serve", cfunc(&method<&serve>), fastcall, "serve($self, host, port)\n--\n\n"},
    {"stop", cfunc(&method_noargs<&stop>), METH_NOARGS,
     "stop($self)\n--\n\nStop the running server (if any). This will notify the accept loop to exit\n"
     "and clear the `running` flag."},
    {"wait_serving", cfunc(&method<&wait_serving>), fastcall,
     "wait_serving($self, timeout=None)\n--\n\n"
     "Wait until the server accepts connections and return the bound (host, port).\n"
     "Raises OSError if binding failed, TimeoutError when the timeout passes first,\n"
     "and RuntimeError if serve() was never called or the server stopped first."},
    {"wait_stopped", cfunc(&method<&wait_stopped>), fastcall,
     "wait_stopped($self, timeout=None)\n--\n\n"
     "Wait until the server has fully stopped (calls drained, threads ended).\n"
     "Returns True once it has (or if it never started), False when the timeout passes first."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Every server state still alive is stopped, and then the wait lasts until every server thread has
// ended. The states are copied out under the mutex, and the stops run after it is released.
void stop_all_servers_at_exit() {
    LiveServers& live = live_servers();
    std::vector<std::shared_ptr<ServerState>> states;
    {
        std::lock_guard lock(live.mutex);
        for (auto& weak : live.states)
            if (auto state = weak.lock()) states.push_back(std::move(state));
    }
    // Each drain is bounded by its own grace; then a little for the threads.
    using Clock = std::chrono::steady_clock;
    double longest = 0.0;
    bool unbounded = false;
    // A state whose serve already ended adds its grace too, but the wait predicate sees threads ==
    // 0 at once and returns.
    for (auto& state : states) {
        state->request_stop();
        state->running.store(0);
        std::optional<double> grace = state->latest().grace;
        if (grace)
            longest = std::max(longest, *grace);
        else
            unbounded = true;
    }
    // Their threads need the interpreter lock to answer and to stop the
    // asyncio loops.
    WithoutPython unlocked;
    std::unique_lock lock(live.mutex);
    auto ended = [&] { return live.threads == 0; };
    // One serve with a None grace makes the wait unbounded, since its drain has no limit.
    if (unbounded) {
        live.ended.wait(lock, ended);
        return;
    }
    // The longest grace plus one second. With graces of 5 and 2, the wait lasts up to 6 s before
    // returning with threads possibly still running.
    auto bound = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest + 1.0));
    live.ended.wait_for(lock, bound, ended);
}

PyTypeObject* server_class() {
    // Builds the Python type from the constructor, the method table and the property table defined
    // above.
    return define_type<ServerObject>({"ThriftServer",
                                      "ThriftServer(service, transport=..., workers=1, protocol=...)\n--\n\n",
                                      {{Py_tp_new, reinterpret_cast<void*>(&server_new)},
                                       {Py_tp_methods, server_methods},
                                       {Py_tp_getset, server_getset}}});
}

}  // namespace vantrel::py
