// The IDL lexer and parser on arbitrary text: a ParseError or a document,
// never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parser/ast.hpp"
#include "parser/parser.hpp"
#include "protocol/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!vantrel::protocol::is_valid_utf8(text)) return 0;  // callers check UTF-8 first
    try {
        vantrel::idl::parse_document(text);
    } catch (const vantrel::ast::ParseError&) {
    }
    return 0;
}
