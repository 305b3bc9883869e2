// ThriftServer: one Thrift service served from Python handlers. The object
// holds the configuration; `serve` snapshots it into an AcceptCtx that a
// background thread runs the accept loop with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/runtime.hpp"
#include "net/serve_control.hpp"
#include "net/wire.hpp"
#include "python/server/handlers.hpp"
#include "python/binding/host.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py {

// What `stop`, `is_running`, the waits and `address` reach, shared by the
// object and every serve. Only the latest serve is followed; one that ends
// never hides a newer one of the same object.
class ServerState {
  public:
    // Which serve holds a bound listener and takes connections (0: none).
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> next_serve{1};
    bool is_running() const { return running.load() != 0; }

    enum class Phase { Binding, Serving, Failed, Stopped };
    struct Serve {
        std::uint64_t id = 0;  // 0: never served
        Phase phase = Phase::Binding;
        std::string host;
        std::uint16_t port = 0;
        std::string error;  // why binding failed
        bool ended = false;  // drained, threads joined
        std::optional<double> grace;
    };

    // A new serve begins binding; its control is what stops it.
    void begin(std::uint64_t id, std::shared_ptr<net::ServeControl> control, std::optional<double> grace);
    void serving(std::uint64_t id, std::string host, std::uint16_t port);
    void failed(std::uint64_t id, std::string error);
    void ended(std::uint64_t id);
    // Latched: the current serve stops at its next step, and its listening
    // socket closes at once.
    void request_stop();

    Serve latest() const;
    // Waits until `done(latest())` or `deadline`; the latest as it then is.
    template <class Done>
    Serve wait_until(Done done, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return done(serve_); });
        return serve_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Serve serve_;
    std::shared_ptr<net::ServeControl> control_;
};

// The service as served: methods by name (the first declared wins).
struct ServedService {
    std::string name;
    std::vector<ServedMethod> methods;
    std::unordered_map<std::string, std::size_t, schema::NameHash, std::equal_to<>> index;

    const ServedMethod* find(std::string_view method) const {
        auto found = index.find(method);
        return found == index.end() ? nullptr : &methods[found->second];
    }
};

struct AcceptCtx {
    std::string host;
    std::uint16_t port = 0;
    std::string addr;  // "host:port"
    std::shared_ptr<const ServedService> service;
    std::shared_ptr<const HandlerMap> handlers;
    std::shared_ptr<const RegisteredHandler> http_handler;  // may be null
    std::shared_ptr<const schema::StructMap> struct_map;
    std::shared_ptr<ServerState> state;
    std::shared_ptr<net::ServeControl> control;
    std::uint64_t serve_id = 0;  // what `running` holds while this serve is bound
    std::optional<double> shutdown_grace;  // seconds; none: without bound
    net::TransportType transport = net::TransportType::Framed;
    net::ProtocolType protocol = net::ProtocolType::Binary;
    std::size_t max_message_size = 0;
};

// Runs on the runtime until stopped or unable to bind.
net::awaitable<void> accept_loop(net::Runtime& runtime, std::shared_ptr<const AcceptCtx> ctx);

PyTypeObject* server_class();

// Stops every running server and waits for their drains (each bounded by its
// shutdown_grace) and threads: run at interpreter exit, before native threads
// may no longer touch Python.
void stop_all_servers_at_exit();

}  // namespace vantrel::py
