// AsyncThriftClient: asyncio calls on one connection, over the shared runtime.
#pragma once

#include "python/binding/host.hpp"

namespace vantrel::py {

PyTypeObject* async_client_class();

}  // namespace vantrel::py
