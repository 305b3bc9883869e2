// Telling HTTP from Thrift on a fresh connection without consuming a byte.
#pragma once

#include "net/transport.hpp"

namespace vantrel::net {

// Whether the stream begins with an HTTP method token and its space ("GET ",
// "POST ", ...). Peeks up to 8 bytes; while what arrived is a prefix of a
// token, waits and peeks again, 1 ms at first and doubling up to 64 ms.
awaitable<bool> stream_starts_with_http_method(tcp::socket& socket);

}  // namespace vantrel::net
