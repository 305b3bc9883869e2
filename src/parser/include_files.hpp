// Reading an IDL file together with every file it includes, recursively, and
// parsing them as one document, the included declarations first.
#pragma once

#include <string>
#include <vector>

#include "ast.hpp"

namespace vantrel::idl {

// A file that could not be used: it is missing or unreadable (`error_number`
// set, `path` the file or include as written), is not UTF-8, or closes an
// include cycle (`error_number` 0).
struct FileError {
    int error_number = 0;
    std::string path;
    std::string message;
};

// A parse failure inside one of the files, with where it happened.
struct FileParseError {
    ast::ParseError error;
    std::string path;
    std::size_t line = 1;
    std::size_t column = 1;
    std::string line_text;
};

// Includes resolve against the including file's folder, then `include_dirs`
// in order; absolute includes are taken as written. A file included from
// several places is read once. Throws FileError or FileParseError.
ast::ThriftDocument parse_file(const std::string& path, const std::vector<std::string>& include_dirs);

}  // namespace vantrel::idl
