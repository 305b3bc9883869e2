"""Writing a deserialized instance again: untouched fields come from the message's bytes, and the
result is byte for byte what encoding the decoded values gives, whatever the input's own encoding."""

import pytest

import vantrel
from helpers import h, plain

IDL = """
struct Inner { 1: i32 x, 2: bool f }
struct S {
  1: i32 a, 2: Inner inner, 3: list<i32> l, 4: map<string, i32> m, 5: string s, 6: list<bool> flags,
  7: bool ok
}
"""

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact

# S{a=1, inner={x=2, f=true}, l=[3], m={"k": 4}, s="hi", flags=[true], ok=false}
CANONICAL = {
    BIN: h(
        "08 0001 00000001  0c 0002 08 0001 00000002 02 0002 01 00  0f 0003 08 00000001 00000003"
        "  0d 0004 0b 08 00000001 00000001 6b 00000004  0b 0005 00000002 6869  0f 0006 02 00000001 01"
        "  02 0007 00  00"
    ),
    CMP: h("15 02  1c 15 04 11 00  19 15 06  1b 02 85 02 6b 08  18 04 6869  19 11 01  12  00"),
}

# (input, what writing it again gives)
BINARY_CASES = {
    "nested out of order": ("0c 0002 02 0002 01 08 0001 00000002 00 00", "0c 0002 08 0001 00000002 02 0002 01 00 00"),
    "nested unknown field": ("0c 0002 08 0001 00000002 08 0009 00000007 00 00", "0c 0002 08 0001 00000002 00 00"),
    "nested repeated field": ("0c 0002 08 0001 00000002 08 0001 00000005 00 00", "0c 0002 08 0001 00000005 00 00"),
    "nested bool byte": ("0c 0002 02 0002 02 00 00", "0c 0002 02 0002 01 00 00"),
    "nested field of another type": ("0c 0002 0b 0001 00000001 61 00 00", "0c 0002 00 00"),
    "empty list element type": ("0f 0003 08 00000000 00", "0f 0003 0b 00000000 00"),
    "empty map types": ("0d 0004 08 08 00000000 00", "0d 0004 0b 0b 00000000 00"),
    "bool element byte": ("0f 0006 02 00000002 02 00 00", "0f 0006 02 00000002 01 00 00"),
    "top-level bool byte": ("02 0007 05 00", "02 0007 01 00"),
    "top-level unknown field": ("08 0009 00000001 08 0001 00000001 00", "08 0001 00000001 00"),
}

COMPACT_CASES = {
    "nested overlong varint": ("2c 15 84 00 00 00", "2c 15 04 00 00"),
    "nested long-form field header": ("2c 05 0001 04 00 00", "2c 15 04 00 00"),
    "nested out of order": ("2c 21 05 0001 04 00 00", "2c 15 04 11 00 00"),
    "nested unknown field": ("2c 15 04 85 0a 00 00", "2c 15 04 00 00"),
    "long list header for a short list": ("39 f5 02 06 00", "39 15 06 00"),
    "bool element byte": ("69 21 00 01 00", "69 21 02 01 00"),
    "bool element type 2": ("69 12 01 00", "69 11 01 00"),
    "empty list element type": ("39 05 00", "39 08 00"),
    "empty map": ("4b 00 00", "4b 00 00"),
    "top-level overlong varint": ("15 82 00 00", "15 02 00"),
    "top-level long-form header": ("05 0001 02 00", "15 02 00"),
}


@pytest.fixture(scope="module")
def S():
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    return parser.get_struct("S")


@pytest.mark.parametrize("protocol", [BIN, CMP], ids=["binary", "compact"])
def test_untouched_canonical_message_is_written_back_unchanged(S, protocol):
    data = CANONICAL[protocol]
    assert S.serialize_with_protocol(S.deserialize_with_protocol(data, protocol), protocol) == data


@pytest.mark.parametrize(
    "protocol, data, expected",
    [(BIN, h(i), h(o)) for i, o in BINARY_CASES.values()] + [(CMP, h(i), h(o)) for i, o in COMPACT_CASES.values()],
    ids=[f"binary: {k}" for k in BINARY_CASES] + [f"compact: {k}" for k in COMPACT_CASES],
)
def test_untouched_fields_are_written_as_their_decoded_values(S, protocol, data, expected):
    inst = S.deserialize_with_protocol(data, protocol)
    assert S.serialize_with_protocol(inst, protocol) == expected
    # The same bytes once every field has been read and is written from Python.
    assert plain(S.deserialize_with_protocol(expected, protocol).to_dict()) == plain(inst.to_dict())


@pytest.mark.parametrize("source, target", [(BIN, CMP), (CMP, BIN)], ids=["binary to compact", "compact to binary"])
def test_untouched_fields_change_protocol(S, source, target):
    inst = S.deserialize_with_protocol(CANONICAL[source], source)
    assert S.serialize_with_protocol(inst, target) == CANONICAL[target]


@pytest.mark.parametrize("protocol", [BIN, CMP], ids=["binary", "compact"])
def test_fields_read_or_assigned_are_written_from_python(S, protocol):
    inst = S.deserialize_with_protocol(CANONICAL[protocol], protocol)
    inst.l.append(9)  # read, then changed in place
    inst.inner.x = 7  # a nested instance changed
    inst.s = "yo"
    back = S.deserialize_with_protocol(S.serialize_with_protocol(inst, protocol), protocol)
    assert back.l == [3, 9] and back.inner.x == 7 and back.inner.f is True and back.s == "yo"
    assert back.m == {"k": 4} and back.flags == [True] and back.a == 1 and back.ok is False


def test_nested_instance_written_on_its_own(S):
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    inner = S.deserialize(h("0c 0002 02 0002 01 08 0001 00000002 00 00")).inner
    assert parser.get_struct("Inner").serialize(inner) == h("08 0001 00000002 02 0002 01 00")


# A name declared twice (i16 and i64) is one field; the message holds either declaration, or both.
TWICE = {
    "first only": ("06 0001 0007 00", "14 0e 00"),
    "second only": ("0a 0002 0000000000000007 00", "26 0e 00"),
    "second, then first": ("0a 0002 0000000000000007 06 0001 0009 00", "26 0e 04 0001 12 00"),
    "first, then second": ("06 0001 0009 0a 0002 0000000000000007 00", "14 12 16 0e 00"),
}


@pytest.mark.parametrize(
    "protocol, data",
    [(BIN, h(b)) for b, _ in TWICE.values()] + [(CMP, h(c)) for _, c in TWICE.values()],
    ids=[f"binary: {k}" for k in TWICE] + [f"compact: {k}" for k in TWICE],
)
def test_untouched_name_declared_twice_is_written_under_each_declaration(protocol, data):
    parser = vantrel.ThriftParser()
    parser.parse("struct T { 1: i16 n, 2: i64 n }")
    T = parser.get_struct("T")
    decoded = T.deserialize_with_protocol(data, protocol).to_dict()
    assert T.serialize_with_protocol(T.deserialize_with_protocol(data, protocol), protocol) == (
        T.serialize_with_protocol(decoded, protocol)
    )
