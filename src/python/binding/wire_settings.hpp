// The wire protocol and framing settings, as Python enumeration classes whose
// members are one object each per process.
#pragma once

#include <cstdint>

#include "net/wire.hpp"
#include "python/binding/host.hpp"

namespace vantrel::py {

using net::ProtocolType;
using net::TransportType;

PyTypeObject* protocol_type_class();
PyTypeObject* transport_type_class();

// The member object for a native value (a new reference to the one object).
Ref to_python(ProtocolType value);
Ref to_python(TransportType value);

// The native value of a member; a TypeError naming the argument otherwise.
ProtocolType protocol_arg(const Arg& arg);
TransportType transport_arg(const Arg& arg);

}  // namespace vantrel::py
