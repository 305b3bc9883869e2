/*
 * Builds the application-exception reply a server sends: an EXCEPTION message whose struct holds
 * the text as string field 1 and the code as i32 field 2, encoded with the codec that protocol
 * selects.
 */
#include "python/rpc/envelope.hpp"

namespace vantrel::py::envelope {

ByteBuffer build_exception_reply(net::ProtocolType protocol, std::string_view name, std::int32_t seqid,
                                 std::int32_t code, std::string_view message) {
    ByteBuffer out(64);
    with_codec(protocol, [&]<class C>(C) {
        write_message<typename C::Writer>(out, name, MessageType::Exception, seqid, [&](auto& w) {
            w.write_field_begin(protocol::TType::String, 1);
            w.write_string(message);
            w.write_field_end();
            w.write_field_begin(protocol::TType::I32, 2);
            w.write_i32(code);
            w.write_field_end();
        });
    });
    return out;
}

}  // namespace vantrel::py::envelope
