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

// One field of an instance: its Python value, when it has one, and where its
// value comes from otherwise. Reading a field from the message caches the
// Python value and keeps the state: a cleared value (the collector breaking a
// cycle) decodes again.
class FieldSlot {
  public:
    // In an order that makes each question below one comparison.
    enum class State : std::uint8_t {
        absent,         // neither in the message nor assigned: the stored values, else None
        assigned,       // a value was assigned: the stored value is stale
        encoded,        // in the message, decoded when read
        encoded_exact,  // in the message, and encoding its value again gives back these very bytes
        located,        // an exactly encoded scalar of a struct read for its fields: decoded with the others
        located_bool,   // a bool of a struct read for its fields: decoded with the located scalars
        scanned_bool,   // a bool taken while scanning
    };

    PyObject* value = nullptr;  // the Python value (owned), or null

    State state() const { return State(word_ >> state_shift); }
    bool assigned() const { return state() == State::assigned; }
    bool in_message() const { return state() >= State::encoded; }
    bool located() const { return within(State::located, State::located_bool); }
    bool is_bool() const { return state() >= State::located_bool; }
    // Its bytes in the message can be copied instead of encoding the value.
    bool exact() const { return within(State::encoded_exact, State::located); }
    // In the message as this declared field (an index into the record's
    // fields); out of the message the field is none.
    bool encodes(std::size_t field) const { return field_ == field; }

    // In the message only: the declared field it is encoded as; for a bool,
    // its value; else where the encoded value starts and, when exact, its length.
    std::size_t field() const { return field_; }
    bool bool_value() const { return (word_ & low_mask) != 0; }
    std::size_t offset() const { return std::size_t(word_ & low_mask); }
    std::size_t length() const { return length_; }

    void assign() { become(State::assigned, no_field, 0); }
    // A bool: scanned_bool or located_bool.
    void hold_bool(State state, std::size_t field, bool value) { become(state, field, value); }
    // Any other value: encoded, encoded_exact or located. A length past 32
    // bits is not kept: such a field is merely encoded, and written by
    // encoding its value again, which gives the same bytes.
    void hold_encoding(State state, std::size_t field, std::size_t offset, std::size_t length) {
        if (length > UINT32_MAX) [[unlikely]] {
            state = State::encoded;
            length = 0;
        }
        become(state, field, offset);
        length_ = std::uint32_t(length);
    }

  private:
    // The state in the top byte of one word, the offset (or a bool) below it:
    // 56 bits hold any offset, as no address space holds a larger message.
    static constexpr int state_shift = 56;
    static constexpr std::uint64_t low_mask = (std::uint64_t(1) << state_shift) - 1;
    static constexpr std::uint32_t no_field = UINT32_MAX;  // out of the message

    bool within(State first, State last) const {
        return std::uint8_t(std::uint8_t(state()) - std::uint8_t(first)) <= std::uint8_t(last) - std::uint8_t(first);
    }
    void become(State state, std::size_t field, std::uint64_t low) {
        word_ = low | std::uint64_t(state) << state_shift;
        field_ = std::uint32_t(field);
    }

    std::uint64_t word_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t field_ = no_field;
};
static_assert(sizeof(FieldSlot) <= 24, "three words a slot");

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
    FieldSlot* slots = nullptr;        // one per layout slot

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
