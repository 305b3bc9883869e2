// IDL parser: token list to document, with typedef and enum resolution,
// default values and `extends` merging.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast.hpp"

namespace vantrel::idl {

// Tokenizes and parses `text` (valid UTF-8). Throws ast::ParseError.
ast::ThriftDocument parse_document(std::string_view text);

// Parses the token lists of several sources, in order, into one document:
// each source sees what the earlier ones declared, and enum defaults may be
// qualified by an include's alias. A ParseError names its source's index.
ast::ThriftDocument parse_sources(const std::vector<std::vector<ast::Token>>& sources);

// The alias an include path gives: "idl/shared.thrift" -> "shared",
// "common" -> "common".
std::string include_prefix(std::string_view path);

}  // namespace vantrel::idl
