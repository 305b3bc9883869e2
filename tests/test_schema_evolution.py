"""Values that cross declarations: data written under one version of a struct
and read under another, and instances written as another struct."""

import pytest

import vantrel
from helpers import plain

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact
JSN = vantrel.ProtocolType.JSON
PROTOCOLS = pytest.mark.parametrize("protocol", [BIN, CMP, JSN], ids=["binary", "compact", "json"])

# The writer's version of the structs, and the reader's.
WRITER = """
struct Item { 1: i64 v, 2: string s }
struct Rec {
  1: i64 n,
  2: list<i64> xs,
  3: map<string, list<i64>> deep,
  4: string label,
  5: list<Item> items,
  6: set<i64> empty,
  7: binary blob,
  8: bool flag,
  9: string tail,
}
struct Box { 1: list<Rec> recs, 2: Rec one }
"""
READER = """
struct Item { 1: i32 v, 2: string s }
struct Rec {
  1: i32 n,                        // widened scalar
  2: list<i32> xs,                 // changed element type
  3: map<string, list<i32>> deep,  // changed nested element type
  4: Item label,                   // string read as struct
  5: list<Item> items,             // nested structs drop only their own field
  6: set<i32> empty,               // an empty container's element type is not compared
  7: string blob,                  // binary and string share one wire type
  8: i32 flag,                     // bool (a folded compact header) read as i32
  9: string tail,
}
struct Box { 1: list<Rec> recs, 2: Rec one }
"""

WRITTEN = {
    "n": 2**40,
    "xs": [1, 2],
    "deep": {"a": [1]},
    "label": "x",
    "items": [{"v": 1, "s": "a"}, {"v": 2, "s": "b"}],
    "empty": [],
    "blob": b"hi",
    "flag": True,
    "tail": "end",
}
READ = {
    "n": None,
    "xs": None,
    "deep": None,
    "label": None,
    "items": [{"v": None, "s": "a"}, {"v": None, "s": "b"}],
    "empty": [],
    "blob": "hi",
    "flag": None,
    "tail": "end",
}


def structs(idl):
    parser = vantrel.ThriftParser()
    parser.parse(idl)
    return {name: parser.get_struct(name) for name in parser.list_structs()}


@PROTOCOLS
@pytest.mark.parametrize(
    "path",
    [
        "fields",  # each field read from the instance
        "reserialized",  # written again untouched, then read
        "nested",  # inside a list of structs and a struct field
    ],
)
def test_fields_of_another_type_read_as_absent_and_the_rest_intact(writer, reader, protocol, path):
    expected = READ if protocol is not JSN else {**READ, "blob": "aGk="}  # JSON binary is Base64 text
    if path == "nested":
        data = writer["Box"].serialize_with_protocol({"recs": [WRITTEN, WRITTEN], "one": WRITTEN}, protocol)
        box = reader["Box"].deserialize_with_protocol(data, protocol)
        assert plain(box) == {"recs": [expected, expected], "one": expected}
        return
    data = writer["Rec"].serialize_with_protocol(WRITTEN, protocol)
    rec = reader["Rec"].deserialize_with_protocol(data, protocol)
    if path == "reserialized":
        rec = reader["Rec"].deserialize_with_protocol(reader["Rec"].serialize_with_protocol(rec, protocol), protocol)
    assert plain(rec) == expected


# ------------------------------------------------------------- writing as another struct

OTHER = """
struct A { 1: string name, 2: i64 count, 3: list<i64> sizes, 4: P p }
struct B { 1: i32 name, 2: i32 count, 3: list<i32> sizes, 4: Q p }
struct C { 1: string name, 2: i16 count, 4: string p }
struct P { 1: i64 x }
struct Q { 1: i32 x, 2: i32 y }
"""


@pytest.fixture(scope="module")
def writer():
    return structs(WRITER)


@pytest.fixture(scope="module")
def reader():
    return structs(READER)


@pytest.fixture(scope="module")
def other():
    return structs(OTHER)


@PROTOCOLS
@pytest.mark.parametrize(
    "values, target, expected",
    [
        # stored values that fit the target's types are converted and written as them
        ({"count": 5, "sizes": [1, 2], "p": {"x": 3}}, "B", {"name": None, "count": 5, "sizes": [1, 2], "p": {"x": 3, "y": None}}),
        ({"name": "n", "count": -3}, "C", {"name": "n", "count": -3, "p": None}),
        # the ones that do not fit raise the typed conversion's error, never write other bytes
        ({"name": "n"}, "B", TypeError),
        ({"count": 2**40}, "B", OverflowError),
        ({"sizes": [2**40]}, "B", OverflowError),
        ({"count": 2**20}, "C", OverflowError),
        ({"p": {"x": 1}}, "C", TypeError),
    ],
)
def test_stored_values_written_as_another_struct(other, protocol, values, target, expected):
    # decoded, so every field is a stored value and none a Python object
    inst = other["A"].deserialize_with_protocol(other["A"].serialize_with_protocol(values, protocol), protocol)
    if isinstance(expected, type):
        with pytest.raises(expected):
            other[target].serialize_with_protocol(inst, protocol)
        return
    data = other[target].serialize_with_protocol(inst, protocol)
    assert plain(other[target].deserialize_with_protocol(data, protocol)) == expected


def test_defaults_written_as_another_struct():
    s = structs('struct D { 1: string name = "x", 2: i64 count = 7 } struct E { 1: i32 name, 2: i32 count }')
    d, e = s["D"], s["E"]
    inst = d.new_instance()
    with pytest.raises(TypeError):
        e.serialize(inst)
    inst.name = None  # omitted
    assert plain(e.deserialize(e.serialize(inst))) == {"name": None, "count": 7}
