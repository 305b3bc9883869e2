// ThriftServer: one Thrift service served from Python handlers. The object
// holds the configuration; `serve` snapshots it into an AcceptCtx that a
// background thread runs the accept loop with.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/runtime.hpp"
#include "net/wire.hpp"
#include "python/server/handlers.hpp"
#include "python/binding/host.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py {

// What `stop` and `is_running` reach, shared by the object and every serve.
// A stop request is latched: the accept loop sees it whenever it comes.
class ServerState {
  public:
    // Which serve holds a bound listener (0: none). One that ends clears it
    // only while it is still its own, so an ending server never hides a
    // newer one of the same object.
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> next_serve{1};
    bool is_running() const { return running.load() != 0; }

    std::uint64_t stop_requests() {
        std::lock_guard lock(mutex_);
        return stop_requests_;
    }
    void request_stop();
    // The box is delivered at the first stop request after `since`, or at
    // once when one came already.
    void watch_stop(std::uint64_t since, const std::shared_ptr<net::Mailbox<bool>>& box);

  private:
    std::mutex mutex_;
    std::uint64_t stop_requests_ = 0;
    std::vector<std::weak_ptr<net::Mailbox<bool>>> watchers_;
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
    std::uint64_t stop_requests_seen = 0;
    std::uint64_t serve_id = 0;  // what `running` holds while this serve is bound
    net::TransportType transport = net::TransportType::Framed;
    net::ProtocolType protocol = net::ProtocolType::Binary;
    std::size_t max_message_size = 0;
};

// Runs on the runtime until stopped or unable to bind.
net::awaitable<void> accept_loop(net::Runtime& runtime, std::shared_ptr<const AcceptCtx> ctx);

PyTypeObject* server_class();

// Stops every running server and waits, bounded, for their threads: run at
// interpreter exit, before native threads may no longer touch Python.
void stop_all_servers_at_exit();

}  // namespace vantrel::py
