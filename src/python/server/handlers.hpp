// Running a registered Python handler for one decoded call, and turning what
// it returns or raises into reply bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/wire.hpp"
#include "parser/ast.hpp"
#include "protocol/types.hpp"
#include "python/binding/host.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py {

struct RegisteredHandler {
    SharedRef handler;
    bool is_coroutine = false;
};

using HandlerMap = std::unordered_map<std::string, std::shared_ptr<const RegisteredHandler>>;

// A method as a server serves it: the record, its argument struct, and the
// argument names as the keywords of a call (interpreter lock held to make).
struct ServedMethod {
    std::shared_ptr<const schema::MethodRecord> method;
    std::shared_ptr<const schema::StructRecord> arguments;
    SharedRef keywords;

    ServedMethod(std::shared_ptr<const schema::MethodRecord> m, std::shared_ptr<const schema::StructRecord> a);
};

// What a handler run gives: the reply, or the awaitable that a coroutine
// function returned.
struct CallOutcome {
    protocol::ByteBuffer reply;
    SharedRef awaitable;
};

// Calls the handler with the decoded arguments as keywords (missing ones as
// None). A plain handler's result or declared exception becomes the reply;
// anything else it raises propagates (Error). Interpreter lock held.
CallOutcome invoke_python_handler(const ServedMethod& served, const RegisteredHandler& handler,
                                  const std::shared_ptr<const schema::StructMap>& structs, net::ProtocolType protocol,
                                  const protocol::MessageHeader& header, const ast::FieldMap& arguments);

// The REPLY that carries `exception` when the method declares it (matched by
// the class's name), else nullopt. Interpreter lock held.
std::optional<protocol::ByteBuffer> declared_exception_reply(const ServedMethod& served, PyObject* exception,
                                                             const schema::StructMap* structs,
                                                             const protocol::MessageHeader& header,
                                                             net::ProtocolType protocol);

// The REPLY message for a handler's result; raises (Error) when the result
// does not fit the return type. Interpreter lock held.
protocol::ByteBuffer build_reply_body(const ast::ThriftType& return_type, PyObject* result,
                                      const schema::StructMap* structs, std::string_view name, std::int32_t seqid,
                                      net::ProtocolType protocol);

}  // namespace vantrel::py
