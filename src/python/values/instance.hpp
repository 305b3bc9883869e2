// ThriftStructInstance: the live value of one struct. Each field is kept as
// the Python object last assigned or read, and/or as a stored value that
// converts to Python only when the field is first read. A deserialized
// instance keeps its message and only the positions of its fields: a field
// is decoded when it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "parser/ast.hpp"
#include "python/binding/wire_settings.hpp"
#include "python/binding/host.hpp"
#include "python/schema/schema.hpp"

namespace vantrel::py {

// One field of an instance.
struct Slot {
    PyObject* value = nullptr;    // the Python value (owned), or null
    std::size_t raw_offset = 0;   // where the encoded value starts in the message
    std::size_t raw_length = 0;   // and its length
    std::int32_t raw_field = -1;  // the declared field it is encoded as; -1 when not in the message
    std::int8_t raw_bool = -1;    // a bool field's value, taken while scanning
    bool exact = false;           // encoding the value again gives back these very bytes
    bool shadowed = false;        // a value was assigned: the stored value is stale
    bool located = false;         // a scalar of a struct read for its fields: decoded with the others

    bool is_raw() const { return raw_field >= 0; }
};

struct InstanceObject {
    // What an instance reads absent fields from, besides its message.
    struct Extra {
        std::shared_ptr<const ast::FieldMap> stored;  // decoded values; may be null
        std::string name;                             // when it differs from the record's
        PyObject* source = nullptr;                   // the message (owned), when there is a name too
        ProtocolType protocol = ProtocolType::Binary;
    };

    RecordRef record;
    const schema::StructMap* structs;  // for nested structs; may be null
    Slot* slots = nullptr;             // one per layout slot

    InstanceObject(RecordRef record, const schema::StructMap* structs);
    InstanceObject(const InstanceObject&) = delete;
    InstanceObject& operator=(const InstanceObject&) = delete;
    ~InstanceObject();

    const schema::FieldLayout& layout() const { return *record->layout; }
    std::string_view name() const;
    // The message of raw fields (borrowed), or null.
    PyObject* source() const {
        if (tag() >= binary_source) return reinterpret_cast<PyObject*>(word_ & ~tag_mask);
        const Extra* e = extra();
        return e ? e->source : nullptr;
    }
    ProtocolType source_protocol() const {
        if (tag() >= binary_source) return tag() == compact_source ? ProtocolType::Compact : ProtocolType::Binary;
        const Extra* e = extra();
        return e ? e->protocol : ProtocolType::Binary;
    }
    // Set once, on a new instance.
    void set_source(PyObject* bytes, ProtocolType protocol);  // takes a new reference
    void use_defaults() { word_ = defaults_tag; }
    void set_stored(std::shared_ptr<const ast::FieldMap> stored);
    void set_name(std::string name);

    const ast::FieldMap& stored_values() const;
    // Python value of a slot (borrowed), or null.
    PyObject* value(std::size_t slot) const { return slots[slot].value; }
    // Replaces the Python value of a slot (steals `obj`; null clears it).
    void set_value(std::size_t slot, PyObject* obj);
    // Assigns a slot: the value wins over what the message or stored values hold.
    void assign(std::size_t slot, PyObject* obj);
    // The stored value of a field: decoded from the message into `scratch`
    // when it is raw, else looked up (`slot` is -1 for a name without one).
    const ast::ThriftValue* stored_value(int slot, std::string_view name, ast::ThriftValue& scratch) const;

  private:
    static constexpr std::uintptr_t tag_mask = 3, defaults_tag = 1, binary_source = 2, compact_source = 3;
    std::uintptr_t tag() const { return word_ & tag_mask; }
    Extra* extra() const { return tag() == 0 ? reinterpret_cast<Extra*>(word_) : nullptr; }
    Extra& make_extra();
    // Tagged: an Extra* (or null) | defaults | the source `bytes` and its protocol.
    std::uintptr_t word_ = 0;
};

PyTypeObject* instance_class();

// A new instance of `record` with no values: absent fields read as None, or
// as the declared defaults with `defaults`.
Ref new_instance(RecordRef record, const schema::StructMap* structs, bool defaults = false);
// A new instance over stored values; `name` when it differs from the record's.
Ref new_instance_with_values(RecordRef record, const schema::StructMap* structs,
                             std::shared_ptr<const ast::FieldMap> stored, std::string name = {});
// An instance of no declared struct: its fields are the names given.
Ref new_untyped_instance(std::string name, std::vector<std::string> field_names,
                         std::shared_ptr<const ast::FieldMap> stored);

// The factories of ThriftStruct: new_instance(), new_instance_from_dict(items), and calling it.
Ref struct_new_instance(const RecordRef& record);
Ref struct_new_instance_from_dict(const RecordRef& record, PyObject* items);

// Raw fields (defined with the readers).
Ref raw_field_to_py(const InstanceObject& instance, std::size_t slot);
ast::ThriftValue raw_field_to_tree(const InstanceObject& instance, std::size_t slot);
// Decodes every located scalar not read yet, the first time one is read.
void decode_located_scalars(InstanceObject& instance);
// One value of a declared type read from a Binary or Compact message (a
// `bytes` object) at `offset`, its structs instances over the message; null
// when its encoding disagrees with the declaration. Failures: OSError.
Ref read_value_over_message(PyObject* message, std::size_t offset, ProtocolType protocol, const ast::ThriftType& type,
                            const std::shared_ptr<const schema::StructMap>& structs);
// A new instance over a Binary or Compact message held in `bytes`.
Ref deserialize_lazily(const RecordRef& record, PyObject* bytes, ProtocolType protocol);

}  // namespace vantrel::py
