// The compact encoding: type nibbles, field-id deltas, folded booleans,
// zigzag varints for every integer, lengths and counts, big-endian doubles.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "protocol/cursor.hpp"
#include "protocol/text.hpp"
#include "protocol/types.hpp"

namespace vantrel::protocol {

namespace compact {

// The first byte of every message; read_message_begin throws on any other.
constexpr std::uint8_t protocol_id = 0x82;
// Occupies the low 5 bits of the second header byte; the message type takes the top 3.
constexpr std::uint8_t version = 1;

// One entry for the initial 0, one for the top-level struct's own, and one
// per nested struct within the depth limit.
constexpr int id_stack_size = max_depth + 2;

// Type code of each nibble; 13 to 15 are refused before the lookup.
constexpr TType nibble_type[16] = {TType::Stop,  TType::Bool,   TType::Bool, TType::Byte, TType::I16, TType::I32,
                                   TType::I64,   TType::Double, TType::String, TType::List, TType::Set, TType::Map,
                                   TType::Struct, TType::Stop,  TType::Stop, TType::Stop};
// Nibble of each type code (BOOL as 1, as collection headers want it).
constexpr std::uint8_t type_nibble[16] = {0, 0, 1, 3, 7, 0, 4, 0, 5, 0, 6, 8, 12, 11, 10, 9};

// Only the low 4 bits of the type code index the table, and codes with no nibble give 0. For
// example, type_nibble[8] is 5 and nibble_type[5] is I32.
inline std::uint8_t nibble(TType t) { return type_nibble[static_cast<std::uint8_t>(t) & 15]; }

inline std::uint32_t zigzag32(std::int32_t v) {
    // Maps small magnitudes of either sign to small unsigned values: 0→0, -1→1, 1→2, -2→3. v >> 31
    // is all ones for negatives, since C++20 defines this shift as arithmetic.
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
inline std::uint64_t zigzag64(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// 0u - (u & 1) is all ones when the low bit is set, which flips the halved value. For example, 3
// gives 1 ^ 0xFFFFFFFF = -2.
inline std::int32_t unzigzag32(std::uint32_t u) { return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))); }
inline std::int64_t unzigzag64(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1))); }

// The significant bits are 64 minus clz, and (70 - clz) / 7 rounds them up to whole 7-bit groups.
// The | 1 keeps clz defined for 0, which gets one byte. For example, 300 has clz 55 and needs
// (70-55)/7 = 2 bytes; the maximum value needs 10.
inline std::size_t varint_size(std::uint64_t v) { return (70 - static_cast<std::size_t>(__builtin_clzll(v | 1))) / 7; }
// Writes exactly varint_size(v) bytes.
inline void put_varint(std::uint8_t* p, std::uint64_t v) {
    // Low 7 bits go first, and every byte but the last carries 0x80. For example, 300 is written
    // as AC 02.
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v) | 0x80;
        v >>= 7;
    }
    *p = static_cast<std::uint8_t>(v);
}

}  // namespace compact

// Besides the cursor, the reader keeps the last field id of each open struct in ids_, indexed by
// top_, and the bool folded into the latest field header in pending_. Field deltas only resolve
// correctly when read_struct_begin and read_struct_end bracket every struct. A bool field's value
// is returned by the next read_bool.
class CompactReader : public ByteCursor {
  public:
    static constexpr bool message_opens_body = false;

    // ids_[0] is the base for field headers read outside any struct; the other entries are set
    // when a struct begins.
    CompactReader(const std::uint8_t* data, std::size_t size) noexcept : ByteCursor(data, size) { ids_[0] = 0; }

    MessageHeader read_message_begin() {
        if (*take(1) != compact::protocol_id) throw_invalid_data("Bad protocol id");
        std::uint8_t b = *take(1);
        // The low 5 bits hold the version and the top 3 hold the message type.
        if ((b & 0x1F) != compact::version) throw_invalid_data("Bad protocol version");
        MessageHeader h;
        h.type = static_cast<std::uint8_t>(b >> 5);
        // The seqid is a zigzag varint and comes before the name, the opposite order to the binary
        // form.
        h.seqid = read_i32();
        h.name = std::string(read_string());
        return h;
    }
    void read_message_end() {}

    void read_struct_begin() {
        // The check comes before the increment, so top_ stays below id_stack_size.
        if (top_ + 1 >= compact::id_stack_size) throw_depth();
        ids_[++top_] = 0;
    }
    void read_struct_end() {
        // An unmatched end leaves top_ at 0 instead of going negative.
        if (top_ > 0) --top_;
    }

    FieldHeader read_field_begin() {
        std::uint8_t b = *take(1);
        std::uint8_t nib = b & 0x0F;
        if (nib == 0) return {TType::Stop, 0};
        if (nib >= 13) throw_invalid_field_type();
        std::int16_t id;
        // The writers take the short form exactly when the delta is 1 to 15.
        if ((b >> 4) == 0) {
            id = static_cast<std::int16_t>(load_be16(take(2)));
            int delta = int(id) - int(ids_[top_]);
            if (delta >= 1 && delta <= 15) [[unlikely]] inexact();
        } else {
            int wide = int(ids_[top_]) + (b >> 4);
            id = static_cast<std::int16_t>(static_cast<std::uint16_t>(wide));
            // Example: a previous id of 32760 and a delta of 10 give 32770. It is stored wrapped
            // as -32766, and inexact() is called.
            if (wide > 32767) [[unlikely]] inexact();
        }
        // The id becomes the base for the next delta whichever form was used, matching the
        // writer's field_header.
        ids_[top_] = id;
        // Nibbles 1 and 2 are both Bool fields whose value sits in the header: 1 is true and 2 is
        // false. The value is parked in pending_ for the next read_bool.
        if (nib <= 2) pending_ = nib == 1 ? 1 : 0;
        return {compact::nibble_type[nib], id};
    }
    void read_field_end() {}

    bool read_bool() {
        // A pending folded value is returned once and cleared. Otherwise the bool is its own byte:
        // 1 is true, anything else is false, and values other than 1 or 2 call inexact().
        if (pending_ >= 0) {
            bool v = pending_ == 1;
            pending_ = -1;
            return v;
        }
        std::uint8_t b = *take(1);
        if (b != 1 && b != 2) [[unlikely]] inexact();
        return b == 1;
    }
    std::int8_t read_byte() { return static_cast<std::int8_t>(*take(1)); }
    // A zigzag value wider than the type is refused, not truncated.
    std::int16_t read_i16() {
        std::uint64_t v = read_varint();
        // The check applies to the zigzag form, before decoding. 0xFFFF decodes to -32768, while
        // 0x10000 is refused.
        if (v > 0xFFFF) [[unlikely]] out_of_range(v, "i16");
        return static_cast<std::int16_t>(compact::unzigzag32(static_cast<std::uint32_t>(v)));
    }
    std::int32_t read_i32() {
        std::uint64_t v = read_varint();
        if (v > 0xFFFFFFFF) [[unlikely]] out_of_range(v, "i32");
        return compact::unzigzag32(static_cast<std::uint32_t>(v));
    }
    // A 64-bit varint always fits, so no range check is needed here.
    std::int64_t read_i64() { return compact::unzigzag64(read_varint()); }
    double read_double() { return std::bit_cast<double>(load_be64(take(8))); }

    // Views into the input buffer.
    std::string_view read_string() {
        std::string_view s = read_binary();
        return trusted_ ? s : validated_utf8(s);
    }
    std::string_view read_binary() { return take_bytes(read_i32()); }

    ListHeader read_list_begin() {
        std::uint8_t h = *take(1);
        // A high nibble of 0 to 14 is the count itself; 15 means a zigzag varint count follows.
        // For example, byte 0x35 is three I32 elements.
        std::int32_t count = (h >> 4) == 15 ? read_i32() : (h >> 4);
        std::uint8_t nib = h & 0x0F;
        if (nib >= 13) throw_invalid_field_type();
        // A long-form count of 0 to 14 and an element nibble of 2 both decode, but the writers
        // never produce them, so inexact() is called.
        if (((h >> 4) == 15 && count >= 0 && count <= 14) || nib == 2) [[unlikely]] inexact();
        return {compact::nibble_type[nib], count};
    }
    void read_list_end() {}
    ListHeader read_set_begin() { return read_list_begin(); }
    void read_set_end() {}

    MapHeader read_map_begin() {
        // The count comes first, because an empty map is a single zero byte with no type byte.
        std::int32_t count = read_i32();
        // No types for an empty map: reported as the writers' choice for one.
        if (count == 0) return {TType::String, TType::String, 0};
        std::uint8_t b = *take(1);
        if ((b >> 4) >= 13 || (b & 0x0F) >= 13) throw_invalid_field_type();
        if ((b >> 4) == 2 || (b & 0x0F) == 2) [[unlikely]] inexact();
        // The key type is in the high nibble and the value type in the low nibble.
        return {compact::nibble_type[b >> 4], compact::nibble_type[b & 0x0F], count};
    }
    void read_map_end() {}

    // Consumes one value of the wire type; `depth` counts the structs and
    // containers already open around it.
    void skip(TType type, int depth = 0) {
        switch (type) {
        // Going through read_bool consumes a bool folded into the field header from pending_
        // rather than reading a byte.
        case TType::Bool: read_bool(); return;
        case TType::Byte: take(1); return;
        case TType::I16:
        case TType::I32:
        case TType::I64: read_varint(); return;
        case TType::Double: take(8); return;
        case TType::String: read_string(); return;
        case TType::Struct: skip_struct(*this, depth); return;
        case TType::List:
        case TType::Set: {
            if (depth >= max_depth) throw_depth();
            ListHeader h = read_list_begin();
            skip_elements(h.element, h.count, depth + 1);
            return;
        }
        case TType::Map: {
            if (depth >= max_depth) throw_depth();
            MapHeader h = read_map_begin();
            // When both sides are Stop or Void the entries take no bytes, so even a huge count
            // returns at once.
            if (h.count <= 0 || (empty(h.key) && empty(h.value))) return;
            for (std::int32_t i = 0; i < h.count; ++i) {
                skip(h.key, depth + 1);
                skip(h.value, depth + 1);
            }
            return;
        }
        // Stop, Void and unknown codes consume nothing.
        default: return;
        }
    }

  private:
    static bool empty(TType t) { return t == TType::Stop || t == TType::Void; }

    void skip_elements(TType element, std::int32_t count, int depth) {
        if (count <= 0 || empty(element)) return;
        auto n = static_cast<std::size_t>(count);
        switch (element) {
        case TType::Byte: take(n); return;
        // Byte and Double elements have fixed width and are taken in one step. For example, 100
        // doubles take 800 bytes.
        case TType::Double: take(8 * n); return;
        case TType::Bool:
            // Bool elements are taken as single bytes in bulk only when no folded bool is pending.
            // Otherwise each element goes through read_bool, and the first one returns the pending
            // value without reading a byte.
            if (pending_ < 0) {
                take(n);
                return;
            }
            break;
        default: break;
        }
        for (std::int32_t i = 0; i < count; ++i) skip(element, depth);
    }

    std::uint64_t read_varint() {
        const std::uint8_t* p = cur_;
        // With at least 10 bytes left, the longest varint fits, so the loop skips per-byte end
        // checks. Otherwise read_varint_near_end does the checked reads.
        if (static_cast<std::size_t>(end_ - p) >= 10) [[likely]] {
            // Room for the longest varint: no bounds check per byte.
            std::uint64_t v = 0;
            for (int i = 0; i < 10; ++i) {
                std::uint64_t b = p[i];
                v |= (b & 0x7F) << (7 * i);
                if (b < 0x80) {
                    cur_ = p + i + 1;
                    // A final 0 byte after other bytes is a padded encoding, and a tenth byte
                    // above 1 carries bits past 64. Both still decode but call inexact(). For
                    // example, 80 00 decodes to 0 and is flagged.
                    if ((b == 0 && i > 0) || (i == 9 && b > 1)) [[unlikely]] inexact();
                    return v;
                }
            }
            // Ten bytes that all carry the continuation bit.
            too_long();
        }
        return read_varint_near_end();
    }
    // At most 10 bytes, the most a 64-bit value needs; bits past 64 are dropped.
    [[gnu::noinline]] std::uint64_t read_varint_near_end() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            // The input ends before a byte without the continuation bit.
            if (cur_ == end_) short_input();
            std::uint8_t b = *cur_++;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) {
                if ((b == 0 && shift > 0) || (shift == 63 && b > 1)) inexact();
                return v;
            }
        }
        too_long();
    }
    [[noreturn, gnu::cold, gnu::noinline]] static void too_long() { throw_invalid_data("varint longer than 10 bytes"); }
    [[noreturn, gnu::cold, gnu::noinline]] static void out_of_range(std::uint64_t varint, std::string_view type) {
        // Reports the decoded signed value, not the raw zigzag varint.
        throw_out_of_range(compact::unzigzag64(varint), type);
    }

    // Index of the innermost open struct's entry in ids_.
    int top_ = 0;
    std::int8_t pending_ = -1;  // folded bool of the last field header: -1 none, 0, 1
    // The last field id read at each open struct depth; deltas are measured from it.
    std::int16_t ids_[compact::id_stack_size];
};

// Mirrors the reader's per-struct id stack. A bool field's header is held back until write_bool so
// its value can fold into the type nibble, which means write_field_begin(Bool, id) must be
// followed by write_bool before any other write.
class CompactWriter {
  public:
    static constexpr bool message_closes_body = false;

    explicit CompactWriter(ByteBuffer& out) noexcept : out_(out) { ids_[0] = 0; }

    void write_message_begin(std::string_view name, std::uint8_t type, std::int32_t seqid) {
        std::int32_t n = checked_length(name.size());
        // Both the seqid and the name length are zigzagged first, so all sizes are known before
        // the single extend.
        std::uint32_t zseq = compact::zigzag32(seqid), zlen = compact::zigzag32(n);
        std::size_t sseq = compact::varint_size(zseq), slen = compact::varint_size(zlen);
        std::uint8_t* p = out_.extend(2 + sseq + slen + name.size());
        p[0] = compact::protocol_id;
        // The type is shifted into the top 3 bits and the version fills the low 5, which the
        // reader splits with b >> 5 and b & 0x1F.
        p[1] = static_cast<std::uint8_t>(type << 5) | compact::version;
        compact::put_varint(p + 2, zseq);
        compact::put_varint(p + 2 + sseq, zlen);
        if (n) std::memcpy(p + 2 + sseq + slen, name.data(), name.size());
    }
    void write_message_end() {}

    void write_struct_begin() {
        // Same bound as the reader, so the writer refuses the same depths the reader refuses.
        if (top_ + 1 >= compact::id_stack_size) throw_depth();
        ids_[++top_] = 0;
    }
    void write_struct_end() {
        if (top_ > 0) --top_;
    }

    void write_field_begin(TType type, std::int16_t id) {
        if (type == TType::Bool) {
            // Nothing is written yet; only the id is kept for write_bool.
            bool_pending_ = true;
            bool_id_ = id;
            return;
        }
        field_header(compact::nibble(type), id);
    }
    void write_field_end() {}
    void write_field_stop() { out_.push(0); }
    // Bytes that already are an encoded value.
    void write_raw(std::string_view bytes) { out_.append(bytes.data(), bytes.size()); }

    void write_bool(bool v) {
        if (bool_pending_) {
            bool_pending_ = false;
            // The header carries the value itself: nibble 1 is true, 2 is false, and no separate
            // byte follows. For example, after id 0, a true field with id 1 is the single byte
            // 0x11.
            field_header(v ? 1 : 2, bool_id_);
        } else {
            // Inside containers each bool is its own byte, 1 or 2.
            out_.push(v ? 1 : 2);
        }
    }
    void write_byte(std::int8_t v) { out_.push(static_cast<std::uint8_t>(v)); }
    // The i16 is widened to i32 before zigzag, so -1 becomes the single byte 01.
    void write_i16(std::int16_t v) { varint(compact::zigzag32(v)); }
    void write_i32(std::int32_t v) { varint(compact::zigzag32(v)); }
    void write_i64(std::int64_t v) { varint(compact::zigzag64(v)); }
    void write_double(double v) { store_be64(out_.extend(8), std::bit_cast<std::uint64_t>(v)); }

    void write_string(std::string_view s) { write_binary(s); }
    void write_binary(std::string_view s) {
        // The length is zigzagged like any i32, so a 5-byte string starts with varint 10.
        std::uint32_t z = compact::zigzag32(checked_length(s.size()));
        std::size_t sz = compact::varint_size(z);
        std::uint8_t* p = out_.extend(sz + s.size());
        compact::put_varint(p, z);
        if (!s.empty()) std::memcpy(p + sz, s.data(), s.size());
    }

    void write_list_begin(TType element, std::size_t count) {
        std::int32_t n = checked_length(count);
        std::uint8_t nib = compact::nibble(element);
        // Counts up to 14 fit in the high nibble, and 15 marks a varint count. For example, 3 I32
        // elements give 0x35, while 20 gives F5 then 28.
        if (n <= 14) {
            out_.push(static_cast<std::uint8_t>(n << 4) | nib);
        } else {
            std::uint32_t z = compact::zigzag32(n);
            std::size_t sz = compact::varint_size(z);
            std::uint8_t* p = out_.extend(1 + sz);
            p[0] = 0xF0 | nib;
            compact::put_varint(p + 1, z);
        }
    }
    void write_list_end() {}
    void write_set_begin(TType element, std::size_t count) { write_list_begin(element, count); }
    void write_set_end() {}

    void write_map_begin(TType key, TType value, std::size_t count) {
        std::int32_t n = checked_length(count);
        if (n == 0) {
            // A single varint 0 with no type byte; the reader reports String and String for it.
            out_.push(0);
            return;
        }
        std::uint32_t z = compact::zigzag32(n);
        std::size_t sz = compact::varint_size(z);
        std::uint8_t* p = out_.extend(sz + 1);
        compact::put_varint(p, z);
        p[sz] = static_cast<std::uint8_t>(compact::nibble(key) << 4) | compact::nibble(value);
    }
    void write_map_end() {}

  private:
    void varint(std::uint64_t v) {
        // Values below 128 are one byte, so varint_size is not needed.
        if (v < 0x80) {
            out_.push(static_cast<std::uint8_t>(v));
            return;
        }
        std::size_t n = compact::varint_size(v);
        compact::put_varint(out_.extend(n), v);
    }

    void field_header(std::uint8_t nib, std::int16_t id) {
        int delta = int(id) - int(ids_[top_]);
        // The short form is used when the id is 1 to 15 above the previous id in this struct.
        // Otherwise the nibble goes alone, followed by a 2-byte big-endian id. For example, ids 1
        // then 20 give one byte, then three bytes for the jump of 19.
        if (delta >= 1 && delta <= 15) {
            out_.push(static_cast<std::uint8_t>(delta << 4) | nib);
        } else {
            std::uint8_t* p = out_.extend(3);
            p[0] = nib;
            store_be16(p + 1, static_cast<std::uint16_t>(id));
        }
        // The id becomes the base for the next delta even after the long form, as on the reader
        // side.
        ids_[top_] = id;
    }

    ByteBuffer& out_;
    int top_ = 0;
    // Set between write_field_begin(Bool) and the write_bool that emits the held-back header.
    bool bool_pending_ = false;
    std::int16_t bool_id_ = 0;
    // ids_[0] is the base for fields written outside any struct; the other entries reset to 0 on
    // each write_struct_begin.
    std::int16_t ids_[compact::id_stack_size];
};

}  // namespace vantrel::protocol
