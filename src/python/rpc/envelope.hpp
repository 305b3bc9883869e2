// The RPC message envelope, written and read once for the client and the
// server over any codec: a message is a header and exactly one struct. On top
// of it: the call reader (no interpreter lock), and the replies a server
// sends: a result, a declared exception, an application exception.
#pragma once

#include <string_view>
#include <type_traits>

#include "net/wire.hpp"
#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"
#include "python/values/reader.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py::envelope {

using protocol::ByteBuffer;
using protocol::MessageHeader;
using protocol::MessageType;

// The reader and writer of one protocol, as a type to dispatch on.
template <class R, class W>
struct Codec {
    using Reader = R;
    using Writer = W;
};

// Calls `f(Codec<...>{})` with the codec of `protocol`.
template <class F>
decltype(auto) with_codec(net::ProtocolType protocol, F&& f) {
    switch (protocol) {
        case net::ProtocolType::Compact: return f(Codec<protocol::CompactReader, protocol::CompactWriter>{});
        case net::ProtocolType::JSON: return f(Codec<protocol::JsonReader, protocol::JsonWriter>{});
        case net::ProtocolType::Binary: break;
    }
    return f(Codec<protocol::BinaryReader, protocol::BinaryWriter>{});
}

// One whole message: the header, then the struct whose fields `fields(w)`
// writes (without its STOP), then the struct's and the message's ends.
template <class W, class Fields>
void write_message(ByteBuffer& out, std::string_view name, MessageType type, std::int32_t seqid, Fields&& fields) {
    W w(out);
    w.write_message_begin(name, std::uint8_t(type), seqid);
    w.write_struct_begin();
    fields(w);
    w.write_field_stop();
    if constexpr (!W::message_closes_body) w.write_struct_end();
    w.write_message_end();
}

// Reads the header and opens the message's struct.
template <class R>
MessageHeader read_message_begin(R& r) {
    MessageHeader header = r.read_message_begin();
    if constexpr (!R::message_opens_body) r.read_struct_begin();
    return header;
}

// An EXCEPTION message carrying an application exception: field 1 the text,
// field 2 the code.
ByteBuffer build_exception_reply(net::ProtocolType protocol, std::string_view name, std::int32_t seqid,
                                 std::int32_t code, std::string_view message);

// Application exception codes that a server sends.
constexpr std::int32_t unknown_method = 1;
constexpr std::int32_t internal_error = 6;

// What a server reads of a call: the header, and the arguments once the
// method is known. Needs no interpreter lock; failures throw ProtocolError.
template <class R>
class CallReader {
  public:
    CallReader(const std::uint8_t* data, std::size_t size) : r_(data, size), header_(read_message_begin(r_)) {}

    const MessageHeader& header() const { return header_; }

    // The argument struct, read as a struct of the method's arguments.
    ast::FieldMap arguments(const schema::StructRecord& arguments, const schema::StructMap* structs) {
        return deserialize_decoded_struct(r_, arguments, structs, 0);
    }

  private:
    R r_;
    MessageHeader header_;
};

}  // namespace vantrel::py::envelope
