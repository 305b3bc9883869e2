/*
 * Builds the display text of protocol errors and holds the out-of-line throwing helpers. Each
 * helper throws a ProtocolError; all but the eof, invalid-type and invalid-field-type ones wrap
 * their text as an Io error of kind InvalidData.
 */
#include "protocol/types.hpp"

namespace vantrel::protocol {

// An InvalidFieldType kind breaks out to the shared final return. Byte 200 gives "Invalid type:
// 200".
std::string ProtocolError::display() const {
    switch (kind) {
    case Kind::Io: return "IO error: " + io.text;
    case Kind::InvalidType: return "Invalid type: " + std::to_string(byte);
    case Kind::InvalidFieldType: break;
    }
    return "Invalid field type";
}

// Io errors keep their own kind, such as UnexpectedEof; the other kinds become InvalidData
// carrying the display text.
IoError ProtocolError::to_io() const {
    if (kind == Kind::Io) return io;
    return IoError::invalid_data(display());
}

void throw_eof() { throw ProtocolError::eof(); }
void throw_invalid_type(std::uint8_t byte) { throw ProtocolError::invalid_type(byte); }
void throw_invalid_field_type() { throw ProtocolError::invalid_field_type(); }
void throw_invalid_data(std::string text) { throw ProtocolError::invalid_data(std::move(text)); }
void throw_depth() { throw ProtocolError::invalid_data(std::string(depth_error)); }
void throw_negative_length(std::int64_t length) {
    throw ProtocolError::invalid_data("negative length " + std::to_string(length));
}

// Value "300" with type "i8" gives "value 300 out of range for i8".
std::string out_of_range_text(std::string_view value, std::string_view type) {
    std::string text = "value ";
    text.append(value).append(" out of range for ").append(type);
    return text;
}
std::string not_a_bool_text(std::string_view value) {
    std::string text = "bool value ";
    text.append(value).append(" is neither 0 nor 1");
    return text;
}
void throw_out_of_range(std::string_view value, std::string_view type) {
    throw ProtocolError::invalid_data(out_of_range_text(value, type));
}
// An integer is turned into its decimal text first, so -5 and "-5" yield the same message.
void throw_out_of_range(std::int64_t value, std::string_view type) { throw_out_of_range(std::to_string(value), type); }
void throw_not_a_bool(std::string_view value) { throw ProtocolError::invalid_data(not_a_bool_text(value)); }

}  // namespace vantrel::protocol
