/*
 * Fills a client's shared settings from its constructor arguments, swaps in a parser's struct map,
 * and turns one call's arguments into a ready Call. configure binds the service, host and port,
 * copies the service's methods and indexes them by name, then resolves them against the current
 * struct map; set_parser resolves them again against a new one. prepare_call looks the method up
 * by name, copies the settings into a Call and encodes the message with a fresh sequence id.
 */
#include "python/rpc/client_settings.hpp"

#include "python/schema/thrift_parser.hpp"

#include <cmath>
#include <cstdio>

namespace vantrel::py {

void ClientSettings::configure(const Params<5>& params, PyObject* args, PyObject* kwargs) {
    auto [service, host_arg, port_arg, transport_value, protocol_value] = bind(params, args, kwargs);
    if (!is_instance<ServiceObject>(service.obj)) service.type_error("PyThriftService");
    std::string host_text(host_arg.str());
    // The range check comes before the uint16 narrowing below, so a port such as 70000 fails here
    // instead of wrapping.
    long long port_number = port_arg.integer(0, 65535);
    if (transport_value.obj) transport = transport_arg(transport_value);
    if (protocol_value.obj) protocol = protocol_arg(protocol_value);
    const schema::ServiceRecord& record = *value_of<ServiceObject>(service.obj).record;
    service_name = record.name;
    methods = record.methods;
    for (std::size_t i = 0; i < methods.size(); ++i) method_index[methods[i]->name] = i;
    use_struct_map(struct_map);
    // Host and port are stored last, once every check above has passed.
    host = std::move(host_text);
    port = std::uint16_t(port_number);
}

void ClientSettings::use_struct_map(std::shared_ptr<const schema::StructMap> structs) {
    std::vector<std::shared_ptr<const schema::MethodRecord>> resolved;
    resolved.reserve(methods.size());
    // Each method is re-resolved into a new vector, and nothing is assigned until all succeed. If
    // one throws, methods and struct_map both stay as they were.
    for (const auto& method : methods) resolved.push_back(schema::resolve_method(*method, *structs));
    methods = std::move(resolved);
    struct_map = std::move(structs);
}

void ClientSettings::set_parser(const CallArgs& call) {
    static constexpr Params<1> params{"set_parser()", {"parser"}};
    auto [parser] = bind(params, call);
    if (!is_instance<ParserObject>(parser.obj)) parser.type_error("ThriftParser");
    use_struct_map(struct_map_of(value_of<ParserObject>(parser.obj)));
}

ClientSettings::Call ClientSettings::prepare_call(PyObject* args, PyObject* kwargs) {
    static constexpr Params<1> params{"call()", {"method_name"}};
    auto [method_name, arguments] = bind_leading(params, args, kwargs);
    std::string name(method_name.str());
    auto found = method_index.find(name);
    if (found == method_index.end()) raise(PyExc_ValueError, "Unknown method: " + name);
    // The Call keeps its own shared pointers and copies of transport, protocol, size limit and
    // timeout, so setters run during the exchange do not touch it.
    Call call{methods[found->second], struct_map, {}, transport, protocol, max_message_size, timeout};
    // The counter wraps modulo 2^32, and the cast turns values past INT32_MAX negative: 2147483648
    // is sent as -2147483648.
    auto seqid = std::int32_t(next_seqid.fetch_add(1, std::memory_order_relaxed));
    // Oneway methods are framed as Oneway messages, all others as Call.
    auto type = call.method->oneway ? protocol::MessageType::Oneway : protocol::MessageType::Call;
    call.message = build_call_frame(*call.method, type, seqid, arguments.get(), call.structs.get(), call.protocol);
    return call;
}

std::optional<double> timeout_arg(const Arg& arg) {
    return arg.seconds_or_none(false, "timeout must be a positive number of seconds or None");
}

void raise_timeout(const std::string& what, double seconds) {
    char limit[32];
    // %g drops a trailing zero, so 30.0 reads "30 s" and 2.5 reads "2.5 s".
    std::snprintf(limit, sizeof limit, "%g", seconds);
    raise(PyExc_TimeoutError, what + " timed out after " + limit + " s");
}

}  // namespace vantrel::py
