// What the blocking and the asyncio client share: their configuration, the
// constructor's arguments, set_parser, the properties, and the synchronous
// part of a call (the method found and its message built).
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/transport.hpp"
#include "python/binding/wire_settings.hpp"
#include "python/rpc/messages.hpp"
#include "python/binding/host.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py {

struct ClientSettings {
    std::string service_name;
    std::vector<std::shared_ptr<const schema::MethodRecord>> methods;  // resolved against struct_map
    std::unordered_map<std::string, std::size_t> method_index;
    std::string host;
    std::uint16_t port = 0;
    TransportType transport = TransportType::Framed;
    ProtocolType protocol = ProtocolType::Binary;
    std::size_t max_message_size = net::default_max_message_size;
    std::shared_ptr<const schema::StructMap> struct_map = std::make_shared<const schema::StructMap>();
    std::atomic<std::uint32_t> next_seqid{0};
    std::optional<double> timeout;  // seconds; none: no limit

    // From the constructor's (service, host, port, transport=..., protocol=...);
    // `func` names the constructor in argument errors.
    void configure(const Params<5>& params, PyObject* args, PyObject* kwargs);

    // Replaces the struct map, and the methods with copies resolved against
    // it; all or nothing, so the methods never point into a map let go.
    void use_struct_map(std::shared_ptr<const schema::StructMap> structs);
    void set_parser(const CallArgs& call);

    // One call, ready to go: its own copies of what the exchange and the
    // decoding need. ValueError "Unknown method: {}" and argument errors
    // are raised here.
    struct Call {
        std::shared_ptr<const schema::MethodRecord> method;  // holds the map its types point into with `structs`
        std::shared_ptr<const schema::StructMap> structs;
        protocol::ByteBuffer message;
        TransportType transport;
        ProtocolType protocol;
        std::size_t max_message_size;
        std::optional<double> timeout;
    };
    Call prepare_call(PyObject* args, PyObject* kwargs);
};

// The properties of both clients, on any object type T with a `settings`.
// The constructor of a client class whose object holds `settings`;
// `params` names it in argument errors.
template <class T, const Params<5>& params>
PyObject* new_client(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        Ref obj = make<T>();
        value_of<T>(obj.get()).settings.configure(params, args, kwargs);
        return obj.release();
    });
}

template <class T>
Ref get_transport(T& self) {
    return to_python(self.settings.transport);
}
template <class T>
Ref get_protocol(T& self) {
    return to_python(self.settings.protocol);
}
template <class T>
Ref get_max_message_size(T& self) {
    return own(PyLong_FromSize_t(self.settings.max_message_size));
}
template <class T>
void set_transport(T& self, const Arg& arg) {
    self.settings.transport = transport_arg(arg);
}
template <class T>
void set_protocol(T& self, const Arg& arg) {
    self.settings.protocol = protocol_arg(arg);
}
template <class T>
void set_max_message_size(T& self, const Arg& arg) {
    self.settings.max_message_size = std::size_t(arg.integer(1, std::numeric_limits<long long>::max()));
}
template <class T>
Ref get_timeout(T& self) {
    return self.settings.timeout ? own(PyFloat_FromDouble(*self.settings.timeout)) : none();
}
// None, or a positive number of seconds.
std::optional<double> timeout_arg(const Arg& arg);
template <class T>
void set_timeout(T& self, const Arg& arg) {
    self.settings.timeout = timeout_arg(arg);
}
// The OSError subclass TimeoutError, naming the limit: "{what} timed out after {t} s".
[[noreturn]] void raise_timeout(const std::string& what, double seconds);

template <class T>
Ref set_parser(T& self, const CallArgs& call) {
    self.settings.set_parser(call);
    return none();
}

template <class T>
inline PyGetSetDef client_getset[] = {
    {"transport", getter<&get_transport<T>>, property_setter<&set_transport<T>>, nullptr, const_cast<char*>("transport")},
    {"protocol", getter<&get_protocol<T>>, property_setter<&set_protocol<T>>, nullptr, const_cast<char*>("protocol")},
    {"max_message_size", getter<&get_max_message_size<T>>, property_setter<&set_max_message_size<T>>,
     const_cast<char*>("Largest reply, in bytes, that a call accepts; a larger one fails the call and drops the connection."),
     const_cast<char*>("max_message_size")},
    {"timeout", getter<&get_timeout<T>>, property_setter<&set_timeout<T>>,
     const_cast<char*>("Seconds that a connect and each call's exchange may take, or None (the default) for no limit; "
                       "on expiry the call raises TimeoutError and the connection is dropped."),
     const_cast<char*>("timeout")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vantrel::py
