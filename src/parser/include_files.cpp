/*
 * Loads an IDL file and every file reachable through its include directives, then parses all of
 * them as one document in which each file comes after the files it includes. Each file is read
 * whole, stripped of a UTF-8 byte order mark, checked for valid UTF-8 and tokenized, and its
 * include strings are taken from the tokens before any parsing. Files are keyed by a resolved
 * filesystem identity, so a file reached from several includers is loaded once. An include that
 * reaches a file still on the depth-first stack is reported as a cycle. Read, resolve and parse
 * failures become FileError or FileParseError.
 */
#include "include_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "lexer.hpp"
#include "parser.hpp"
#include "protocol/text.hpp"

namespace vantrel::idl {

namespace {

namespace fs = std::filesystem;

// Per-file state. `tokens` is moved out when the sources are handed to the parser, so after that
// only `path` and `text` stay usable, which is all fail_parse needs.
struct SourceFile {
    std::string path;  // as shown in messages
    std::string text;
    std::vector<ast::Token> tokens;
    std::vector<std::string> includes;  // as written
};

[[noreturn]] void fail(int error_number, std::string path, std::string message) {
    throw FileError{error_number, std::move(path), std::move(message)};
}

std::string read_whole(const std::string& path) {
    // The deleter closes the file on every exit, including the exceptions thrown by fail below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) fail(errno, path, std::strerror(errno));
    std::string text;
    char chunk[65536];
    for (;;) {
        // A short read means end of file or an error, and ferror below tells the two apart. A
        // 70000-byte file reads 65536 bytes, then 4464, and the loop stops.
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, n);
        if (n < sizeof chunk) break;
    }
    // A directory opens but does not read (EISDIR).
    if (std::ferror(file.get())) fail(errno, path, std::strerror(errno));
    return text;
}

// `text` must be the exact text the tokens came from, after byte order mark removal, so that the
// error's byte offset maps to the right line and column.
[[noreturn]] void fail_parse(const ast::ParseError& error, const SourceFile& file) {
    const ast::SourcePosition at = ast::locate(file.text, error.offset);
    throw FileParseError{error, file.path, at.line, at.column, std::string(at.line_text)};
}

SourceFile load(const std::string& path) {
    SourceFile file{path, read_whole(path), {}, {}};
    // Editors on some systems start UTF-8 files with a byte order mark.
    if (file.text.starts_with("\xEF\xBB\xBF")) file.text.erase(0, 3);
    // Invalid UTF-8 is rejected before tokenizing, with error_number 0.
    if (protocol::Utf8Fault fault; !protocol::utf8_scan(file.text, 0, fault)) {
        fail(0, path, path + ": " + protocol::utf8_message(fault));
    }
    try {
        file.tokens = tokenize(file.text);
    } catch (const ast::ParseError& error) {
        fail_parse(error, file);
    }
    const auto& tokens = file.tokens;
    // Include targets are collected by scanning for the keyword followed by a string,
    // independently of the parser, so an `include` token pair counts wherever it appears. The
    // bound `i + 1 < size` also covers an empty token list.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i].kind == ast::TokenKind::Keyword && tokens[i].text == "include" &&
            tokens[i + 1].kind == ast::TokenKind::String) {
            file.includes.push_back(tokens[i + 1].text);
        }
    }
    return file;
}

// Any error from status, such as a permission failure on a folder, makes the candidate unusable
// instead of throwing. Directories are refused here, so they are never passed on to load.
bool usable(const fs::path& candidate) {
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

// The file an include names, searched for where the including file is and
// then in the include folders.
std::string resolve(const std::string& include, const SourceFile& includer,
                    const std::vector<std::string>& include_dirs) {
    const fs::path written(include);
    if (written.is_absolute()) {
        if (usable(written)) return written.lexically_normal().string();
    } else {
        // The includer's own folder is tried first. For an includer path with no folder,
        // parent_path is empty and the candidate is just the include as written, which is relative
        // to the current directory. The message below shows that folder as ".".
        std::vector<fs::path> folders{fs::path(includer.path).parent_path()};
        for (const auto& dir : include_dirs) folders.emplace_back(dir);
        for (const auto& folder : folders) {
            const fs::path candidate = folder / written;
            // The normalized path becomes the included file's path in messages. For example,
            // "dir/./x.thrift" becomes "dir/x.thrift".
            if (usable(candidate)) return candidate.lexically_normal().string();
        }
    }
    std::string message = "include \"";
    message += include;
    message += "\" of ";
    message += includer.path;
    message += " not found";
    if (!written.is_absolute()) {
        const std::string folder = fs::path(includer.path).parent_path().string();
        message += " (looked in ";
        message += folder.empty() ? "." : folder;
        for (const auto& dir : include_dirs) {
            message += ", ";
            message += dir;
        }
        message += ')';
    }
    // The error carries ENOENT and the include as written, not a resolved path.
    fail(ENOENT, include, std::move(message));
}

// weakly_canonical resolves symlinks and `..` for the parts that exist, so two spellings of one
// file map to the same key in index_of. On error, the absolute lexical path is used instead.
std::string identity(const std::string& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path).lexically_normal().string() : canonical.string();
}

}  // namespace

ast::ThriftDocument parse_file(const std::string& path, const std::vector<std::string>& include_dirs) {
    std::vector<SourceFile> files;
    std::map<std::string, std::size_t> index_of;  // identity -> files index
    // done[i] becomes true once file i and all its includes are in `order`. A file in index_of
    // that is not yet done is still on the stack.
    std::vector<bool> done;
    std::vector<std::size_t> order;  // files in parse order: includes first

    struct Frame {
        std::size_t file;
        std::size_t next_include = 0;
    };
    files.push_back(load(path));
    index_of.emplace(identity(path), 0);
    done.push_back(false);
    std::vector<Frame> stack{{0}};

    // Depth first, without recursion: include chains may be long.
    while (!stack.empty()) {
        // `top` and the `include` reference below are used only before `stack` and `files` grow at
        // the end of the iteration, since push_back may reallocate either one.
        Frame& top = stack.back();
        if (top.next_include == files[top.file].includes.size()) {
            done[top.file] = true;
            order.push_back(top.file);
            stack.pop_back();
            continue;
        }
        const std::string& include = files[top.file].includes[top.next_include++];
        const std::string found = resolve(include, files[top.file], include_dirs);
        // A new file is given the index it will take once it is pushed. If load then throws, the
        // exception ends the whole call.
        const auto [it, added] = index_of.emplace(identity(found), files.size());
        if (!added) {
            // A file that is already complete is skipped. If A includes B and C, and both include
            // D, then D is loaded once and the order is D, B, C, A.
            if (done[it->second]) continue;
            // Not done yet means it is still on the stack: a cycle.
            std::string chain;
            bool in_cycle = false;
            // The chain runs from the repeated file's frame to the top of the stack. If A includes
            // B and B includes A, the stack is [A, B] and the message reads "Include cycle: A -> B
            // -> A".
            for (const Frame& frame : stack) {
                in_cycle = in_cycle || frame.file == it->second;
                if (in_cycle) chain += files[frame.file].path + " -> ";
            }
            fail(0, found, "Include cycle: " + chain + found);
        }
        files.push_back(load(found));
        done.push_back(false);
        stack.push_back(Frame{files.size() - 1});
    }

    std::vector<std::vector<ast::Token>> sources;
    sources.reserve(order.size());
    // `order` lists includes before their includers. The tokens are moved out, and `files` keeps
    // each path and text for error reporting.
    for (std::size_t i : order) sources.push_back(std::move(files[i].tokens));
    try {
        return parse_sources(sources);
    } catch (const ast::ParseError& error) {
        // error.source indexes `sources`, which follow `order`, so it is mapped back through
        // `order` to the file that failed.
        fail_parse(error, files[order[error.source]]);
    }
}

}  // namespace vantrel::idl
