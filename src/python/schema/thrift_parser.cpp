/*
 * Defines the Python ThriftParser class. It parses Thrift IDL from text or from a file with its
 * includes, keeps the resulting document on the parser object, and answers listing and lookup
 * calls from that document. The struct map for get_struct is built lazily, cached, and dropped
 * after every successful parse. parse and parse_file leave the previous document in place when
 * they fail. A parse failure raises ValueError with lineno, colno and filename attributes and a
 * note showing a caret under the failing character. A file failure raises the matching OSError
 * subclass, or ValueError when it carries no error number.
 */
#include "python/schema/thrift_parser.hpp"

#include <string>
#include <vector>

#include "parser/include_files.hpp"
#include "parser/parser.hpp"

namespace vantrel::py {
namespace {

// Widest excerpt of a source line that a parse error's note shows.
constexpr std::size_t kExcerptChars = 100;

// The part of `line` around character `column` (1-based) that a note shows,
// and a caret line under that character. Tabs are kept in the caret line so
// that it lines up under the text as a terminal shows it.
std::string excerpt_with_caret(std::string_view line, std::size_t column) {
    // Columns count characters, not bytes. A byte is a UTF-8 continuation exactly when its top
    // bits are 10, so the other bytes begin characters.
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    const std::size_t chars = starts.size();
    // Indices past the last character map to the end of the line, so `at(last)` is valid when
    // `last` equals `chars`.
    auto at = [&](std::size_t c) { return c < chars ? starts[c] : line.size(); };
    // The line's indentation is left out, as tracebacks do.
    std::size_t indent = 0;
    while (indent + 1 < column && indent < chars && (line[at(indent)] == ' ' || line[at(indent)] == '\t')) ++indent;
    std::size_t first = indent;
    // Only long lines whose column lies past the window's midpoint shift the window. For 300
    // characters, no indent and column 200, `first` is 150 and `last` is 250. With column 290,
    // `first` is capped at 200, so the window ends at the line's end with no trailing "...".
    if (chars - indent > kExcerptChars && column > indent + kExcerptChars / 2) {
        first = std::min(column - kExcerptChars / 2, chars - kExcerptChars);
    }
    const std::size_t last = std::min(chars, first + kExcerptChars);
    const bool cut_front = first > indent;
    // Both lines start with four spaces of indentation, and the text is sliced by the byte offsets
    // of whole characters.
    std::string out = "    ";
    if (cut_front) out += "...";
    out += line.substr(at(first), at(last) - at(first));
    if (last < chars) out += "...";
    out += "\n    ";
    // Three spaces match the leading "...", so the caret stays under its character.
    if (cut_front) out += "   ";
    // The caret goes one step past each character before the column. In the 300-character example,
    // 49 fills follow index 150, and the caret lands on character 200. A column past the window
    // leaves the caret just after the shown text.
    for (std::size_t c = first; c + 1 < column && c < last; ++c) out += line[at(c)] == '\t' ? '\t' : ' ';
    out += '^';
    return out;
}

// Raises the ValueError of a failed parse, with `lineno`, `colno` and
// `filename` attributes and a note that shows the place.
[[noreturn]] void raise_parse_error(const ast::ParseError& error, PyObject* filename, std::size_t line,
                                    std::size_t column, std::string_view line_text) {
    Ref message = str("Parse error: " + error.display());
    Ref exc = own(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    check(PyObject_SetAttrString(exc.get(), "lineno", integer((long long)line).get()));
    check(PyObject_SetAttrString(exc.get(), "colno", integer((long long)column).get()));
    check(PyObject_SetAttrString(exc.get(), "filename", filename));
    Ref note = own(PyUnicode_FromFormat("at line %zu, column %zu", line, column));
    // %S gives str() of the file name, and %U inserts the note built so far.
    if (filename != Py_None) note = own(PyUnicode_FromFormat("%U of %S", note.get(), filename));
    note = own(PyUnicode_FromFormat("%U\n%U", note.get(), str(excerpt_with_caret(line_text, column)).get()));
#if PY_VERSION_HEX >= 0x030B0000
    own(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
#else
    // Before Python 3.11 there is no add_note, so the note is stored as a one-item __notes__ list
    // instead.
    Ref notes = own(PyList_New(0));
    check(PyList_Append(notes.get(), note.get()));
    check(PyObject_SetAttrString(exc.get(), "__notes__", notes.get()));
#endif
    // The prepared instance is raised as it is, and Error unwinds the C++ stack with that
    // exception set.
    PyErr_SetObject(PyExc_ValueError, exc.get());
    throw Error{};
}

// A path argument (str, bytes or os.PathLike) in the file system's encoding.
std::string fs_path(const Arg& arg) {
    // Only a TypeError is reworded into the argument's own message. Any other failure from
    // PyOS_FSPath propagates unchanged.
    PyObject* path = PyOS_FSPath(arg.obj);
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Error{};
        PyErr_Clear();
        arg.type_error("str, bytes or os.PathLike");
    }
    Ref fspath = Ref::steal(path);
    // A str path is encoded with the file system encoding, and a bytes path is kept as it is.
    Ref encoded = PyBytes_Check(path) ? std::move(fspath) : own(PyUnicode_EncodeFSDefault(path));
    std::string bytes(PyBytes_AS_STRING(encoded.get()), std::size_t(PyBytes_GET_SIZE(encoded.get())));
    // Operating system path calls stop at a null byte, so a path containing one is refused.
    if (bytes.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "%s argument '%s' contains a null byte", arg.func, arg.name);
        throw Error{};
    }
    return bytes;
}

// Decodes bytes back with the file system encoding, for error messages and filename attributes.
Ref fs_str(const std::string& bytes) {
    return own(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), Py_ssize_t(bytes.size())));
}

// Raises ValueError until a parse has succeeded.
const ast::ThriftDocument& document_of(ParserObject& self) {
    if (!self.document) raise(PyExc_ValueError, "No document parsed yet");
    return *self.document;
}

// Keys come back in the map's own iteration order.
template <class Map>
Ref key_list(const Map& map) {
    Ref list = new_list(Py_ssize_t(map.size()));
    Py_ssize_t i = 0;
    for (const auto& entry : map) list_set(list, i++, str(entry.first));
    return list;
}

// ThriftParser takes no arguments, positional or keyword. The object comes back as a released new
// reference, with nullptr as the failure value given to boundary.
PyObject* parser_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return boundary<PyObject*>(nullptr, [&] {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0))
            raise(PyExc_TypeError, "ThriftParser() takes no arguments");
        return make<ParserObject>().release();
    });
}

constexpr Params<1> parse_params{"parse()", {"content"}};
// The assignment happens only after parsing succeeds, so a parse error keeps the old document and
// its cached struct map.
Ref parse(ParserObject& self, const CallArgs& call) {
    auto [content] = bind(parse_params, call);
    std::string_view text = content.str();
    try {
        self.document = idl::parse_document(text);
    } catch (const ast::ParseError& error) {
        // The error's byte offset becomes a 1-based line and column and the text of that line. No
        // file is involved, so filename is None.
        const ast::SourcePosition at = ast::locate(text, error.offset);
        raise_parse_error(error, Py_None, at.line, at.column, at.line_text);
    }
    self.struct_map.reset();
    return none();
}

constexpr Params<2> parse_file_params{"parse_file()", {"path", "include_dirs"}, 1};
Ref parse_file(ParserObject& self, const CallArgs& call) {
    auto [path_arg, dirs_arg] = bind(parse_file_params, call);
    const std::string path = fs_path(path_arg);
    std::vector<std::string> include_dirs;
    // A missing or None include_dirs means no extra folders.
    if (dirs_arg.obj && dirs_arg.obj != Py_None) {
        if (PyUnicode_Check(dirs_arg.obj) || PyBytes_Check(dirs_arg.obj)) {
            // One folder given bare would be read as a list of one-letter folders.
            dirs_arg.type_error("an iterable of paths");
        }
        Ref iterator = Ref::steal(PyObject_GetIter(dirs_arg.obj));
        if (!iterator) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Error{};
            PyErr_Clear();
            dirs_arg.type_error("an iterable of paths");
        }
        // PyIter_Next returns null both at the end and on error, and the check after the loop
        // tells the two apart.
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            include_dirs.push_back(fs_path(Arg{item.get(), "parse_file()", "include_dirs"}));
        }
        if (PyErr_Occurred()) throw Error{};
    }
    try {
        ast::ThriftDocument document;
        {
            // The lock is released while files are read and parsed. The work only touches locals,
            // and `self` is updated after the lock is taken back.
            WithoutPython unlocked;
            document = idl::parse_file(path, include_dirs);
        }
        self.document = std::move(document);
    } catch (const idl::FileParseError& failure) {
        // The reported filename is the path of the file that failed to parse, which can be an
        // included file.
        raise_parse_error(failure.error, fs_str(failure.path).get(), failure.line, failure.column, failure.line_text);
    } catch (const idl::FileError& failure) {
        Ref message = fs_str(failure.message);
        // An error number of zero means the failure is not an operating system error, so it is
        // raised as ValueError.
        if (failure.error_number == 0) {
            PyErr_SetObject(PyExc_ValueError, message.get());
            throw Error{};
        }
        // OSError picks the subclass from the number (FileNotFoundError, ...).
        Ref exc = own(PyObject_CallFunction(PyExc_OSError, "iOO", failure.error_number, message.get(),
                                            fs_str(failure.path).get()));
        // The instance's own type is raised, so `except FileNotFoundError` matches.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
        throw Error{};
    }
    // The cache is cleared only after a successful parse, so the next get_struct rebuilds it from
    // the new document.
    self.struct_map.reset();
    return none();
}

Ref list_structs(ParserObject& self) { return key_list(document_of(self).structs); }
Ref list_services(ParserObject& self) { return key_list(document_of(self).services); }
Ref list_enums(ParserObject& self) { return key_list(document_of(self).enums); }

Ref list_includes(ParserObject& self) {
    const auto& includes = document_of(self).includes;
    Ref list = new_list(Py_ssize_t(includes.size()));
    for (std::size_t i = 0; i < includes.size(); ++i) list_set(list, Py_ssize_t(i), str(includes[i]));
    return list;
}

Ref namespaces(ParserObject& self) {
    Ref dict = new_dict();
    for (const auto& [scope, name] : document_of(self).namespaces) dict_set(dict, str(scope), str(name));
    return dict;
}

constexpr Params<1> get_struct_params{"get_struct()", {"name"}};
// document_of runs only for its check: without it, an unparsed parser would get an empty map and
// return None instead of raising. The key may be an include-prefixed alias.
Ref get_struct(ParserObject& self, const CallArgs& call) {
    auto [name] = bind(get_struct_params, call);
    std::string key(name.str());
    document_of(self);
    auto map = struct_map_of(self);
    auto found = map->find(key);
    if (found == map->end()) return none();
    return make<StructObject>(found->second);
}

constexpr Params<1> get_service_params{"get_service()", {"name"}};
// A new ServiceRecord is built on every call, and its method types are not resolved against the
// struct map.
Ref get_service(ParserObject& self, const CallArgs& call) {
    auto [name] = bind(get_service_params, call);
    std::string key(name.str());
    const auto& services = document_of(self).services;
    auto found = services.find(key);
    if (found == services.end()) return none();
    return make<ServiceObject>(std::make_shared<const schema::ServiceRecord>(schema::build_service(found->second)));
}

constexpr Params<1> get_enum_params{"get_enum()", {"name"}};
// Returns a new dict from each member name to its integer value.
Ref get_enum(ParserObject& self, const CallArgs& call) {
    auto [name] = bind(get_enum_params, call);
    std::string key(name.str());
    const auto& enums = document_of(self).enums;
    auto found = enums.find(key);
    if (found == enums.end()) return none();
    Ref dict = new_dict();
    for (const auto& [member, value] : found->second.values) dict_set(dict, str(member), integer(value));
    return dict;
}

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef parser_methods[] = {
    {"parse", cfunc(&method<&parse, Use::Exclusive>), fastcall, "parse($self, content)\n--\n\n"},
    {"parse_file", cfunc(&method<&parse_file, Use::Exclusive>), fastcall,
     "parse_file($self, path, include_dirs=None)\n--\n\n"
     "Parses the IDL file at `path` together with every file it includes,\n"
     "as one document with the included declarations first. Includes are\n"
     "looked for in the including file's folder, then in `include_dirs`."},
    {"list_structs", cfunc(&method_noargs<&list_structs>), METH_NOARGS, "list_structs($self)\n--\n\n"},
    {"get_struct", cfunc(&method<&get_struct>), fastcall, "get_struct($self, name)\n--\n\n"},
    {"list_services", cfunc(&method_noargs<&list_services>), METH_NOARGS, "list_services($self)\n--\n\n"},
    {"list_includes", cfunc(&method_noargs<&list_includes>), METH_NOARGS, "list_includes($self)\n--\n\n"},
    {"namespaces", cfunc(&method_noargs<&namespaces>), METH_NOARGS, "namespaces($self)\n--\n\n"},
    {"list_enums", cfunc(&method_noargs<&list_enums>), METH_NOARGS, "list_enums($self)\n--\n\n"},
    {"get_enum", cfunc(&method<&get_enum>), fastcall, "get_enum($self, name)\n--\n\n"},
    {"get_service", cfunc(&method<&get_service>), fastcall, "get_service($self, name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// With no document, an empty map is returned and nothing is cached. A caller holding the returned
// pointer keeps its map alive after a later parse clears the cache.
std::shared_ptr<const schema::StructMap> struct_map_of(ParserObject& self) {
    if (!self.document) return std::make_shared<const schema::StructMap>();
    if (!self.struct_map) self.struct_map = schema::build_struct_map(*self.document);
    return self.struct_map;
}

// tp_new is parser_new, so construction rejects any arguments.
PyTypeObject* parser_class() {
    return define_type<ParserObject>({"ThriftParser",
                                      "ThriftParser()\n--\n\n",
                                      {{Py_tp_new, reinterpret_cast<void*>(&parser_new)},
                                       {Py_tp_methods, parser_methods}}});
}

}  // namespace vantrel::py
