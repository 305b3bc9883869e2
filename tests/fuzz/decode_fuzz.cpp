// Struct decoding into value trees, as a server reads a call's arguments:
// the Binary, Compact and JSON readers and skips over a struct of every type
// (the first byte picks the protocol). A tree read whole then becomes Python
// values, as a handler's arguments do, and every one of them is read.
#include "python_host.hpp"

#include <optional>

#include "protocol/binary.hpp"
#include "protocol/compact.hpp"
#include "protocol/json.hpp"
#include "python/values/instance.hpp"
#include "python/values/reader.hpp"
#include "python/schema/thrift_parser.hpp"

using namespace vantrel;

namespace {

std::shared_ptr<const schema::StructMap> structs;
py::RecordRef record;
PyObject* deep = nullptr;

template <class R>
std::optional<ast::FieldMap> decode(const std::uint8_t* data, std::size_t size) {
    R r(data, size);
    try {
        r.read_struct_begin();
        ast::FieldMap fields = py::deserialize_decoded_struct(r, *record, structs.get(), 0);
        r.read_struct_end();
        return fields;
    } catch (const protocol::ProtocolError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_python();
    PyObject* schema = fuzz::import("fuzz_schema");
    structs = py::struct_map_of(py::value_of<py::ParserObject>(fuzz::attribute(schema, "parser")));
    record = py::RecordRef(structs, schema::find_struct(structs.get(), "AllTypes"));
    deep = fuzz::attribute(schema, "deep");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::optional<ast::FieldMap> fields;
    switch (data[0] % 3) {
        case 0: fields = decode<protocol::BinaryReader>(data + 1, size - 1); break;
        case 1: fields = decode<protocol::CompactReader>(data + 1, size - 1); break;
        default: fields = decode<protocol::JsonReader>(data + 1, size - 1); break;
    }
    if (!fields) return 0;
    try {
        py::Ref instance = py::new_instance_with_values(
            record, structs.get(), std::make_shared<const ast::FieldMap>(std::move(*fields)));
        py::Ref values = py::own(PyObject_CallOneArg(deep, instance.get()));
    } catch (const py::Error&) {
        fuzz::fail("decode");
    }
    return 0;
}
