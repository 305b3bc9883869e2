// The two settings that say how messages look on a connection: the codec and
// the framing. Shared by the codecs' users, the transports and the bindings.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::net {

enum class ProtocolType : std::uint8_t { Binary = 0, Compact = 1, JSON = 2 };
enum class TransportType : std::uint8_t { Framed = 0, Buffered = 1 };

constexpr std::string_view name_of(TransportType t) { return t == TransportType::Framed ? "Framed" : "Buffered"; }

}  // namespace vantrel::net
