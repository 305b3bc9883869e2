// The readers' skips over arbitrary bytes, as the server walks unknown
// fields: the first byte picks Binary, Compact or JSON, the rest is a struct.
// A ProtocolError or the end, never a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json.hpp"

using namespace vantrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* body = data + 1;
    std::size_t n = size - 1;
    try {
        switch (data[0] % 3) {
            case 0: {
                BinaryReader r(body, n);
                r.skip(TType::Struct);
                break;
            }
            case 1: {
                CompactReader r(body, n);
                r.skip(TType::Struct);
                break;
            }
            default: {
                JsonReader r(body, n);
                r.skip(TType::Struct);
                break;
            }
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
