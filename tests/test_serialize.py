"""Schema-driven writing and reading through the Python API: inputs, rules, errors, round trips."""

import gc
import json
import math
import struct

import pytest

import vantrel
from helpers import Mutator, h, plain

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact
JSN = vantrel.ProtocolType.JSON
PROTOCOLS = pytest.mark.parametrize("protocol", [BIN, CMP, JSN], ids=["binary", "compact", "json"])

IDL = """
enum Kind { A = 1, B = 2 }

struct Point { 1: double x, 2: double y }

struct Tag { 1: required string name, 2: optional i32 weight = 1 }

struct Rich {
  1: bool ok,
  2: byte b,
  3: i16 s,
  4: i32 i,
  5: i64 l,
  6: double d,
  7: string text,
  8: binary data,
  9: list<i64> longs,
  10: set<string> words,
  11: map<string, Point> points,
  12: Point origin,
  13: list<Tag> tags,
  14: map<i32, list<string>> groups,
  15: Kind kind,
  16: list<double> reals,
  17: map<double, bool> marks,
  18: map<bool, string> bools,
  19: map<i64, string> names,
  20: Later later,
}

struct Unresolved { 1: Later later = {}, 2: i32 x }

enum Later { X = 1 }

struct Defaults {
  1: i32 x = 5,
  2: string s = "hi",
  3: list<i32> xs = [1, 2],
  4: map<string, i32> m = {"a": 1},
  5: Point p = {"x": 1},
  6: bool b = true,
  7: double d = 3,
  8: binary bin = "abc",
  9: list<i32> empty = [],
  10: byte y = 300,
}

struct Chain { 1: Chain next, 2: i32 v }
struct Node { 1: list<Node> children }
"""

RICH = {
    "ok": True,
    "b": -128,
    "s": 32767,
    "i": -(2**31),
    "l": -(2**63),
    "d": -0.0,
    "text": 'h\u00e9llo w\u00f6rld \u2713 \U0001f600 "q" \\ \x00 end',
    "data": bytes(range(256)),
    "longs": [2**63 - 1, -(2**63), 0, -1],
    "words": ["b", "a", "b"],
    "points": {"o": {"x": 0.0, "y": 1.5}, "\u00fc": {"x": -1e300, "y": 5e-324}},
    "origin": {"x": 1.0, "y": 2.0},
    "tags": [{"name": "t1", "weight": 3}, {"name": "t2"}],
    "groups": {1: ["a", "b"], -5: []},
    "kind": 2,
    "reals": [1.5, float("inf"), float("-inf"), float("nan"), 2.2250738585072014e-308],
    "marks": {0.5: True, -2.0: False},
    "bools": {True: "yes", False: "no"},
    "names": {2**63 - 1: "max", -(2**63): "min"},
}

# What reading RICH back gives: the default weight of the second tag is written.
RICH_READ = dict(RICH, tags=[{"name": "t1", "weight": 3}, {"name": "t2", "weight": 1}], later=None)

DEPTH = "maximum nesting depth of 64 exceeded"


def canon(value):
    """Floats by bit pattern (so -0.0 and NaN compare exactly), recursively."""
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("float", struct.pack(">d", value))
    if isinstance(value, list):
        return [canon(v) for v in value]
    if isinstance(value, dict):
        return {canon(k): canon(v) for k, v in value.items()}
    return value


def canon_read(value):
    return canon(plain(value))


def canon_expected(data):
    """Fill struct-valued dicts of RICH_READ the way reading fills them (absent fields as None)."""
    out = dict(data)
    out["points"] = {k: {"x": None, "y": None, **v} for k, v in data["points"].items()}
    out["origin"] = {"x": None, "y": None, **data["origin"]}
    return canon(out)


@pytest.fixture(scope="module")
def structs():
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    return {name: parser.get_struct(name) for name in parser.list_structs()}


@pytest.fixture
def rich(structs):
    return structs["Rich"]


# ------------------------------------------------------------------ round trips


@PROTOCOLS
def test_rich_round_trip(rich, protocol):
    data = rich.serialize_with_protocol(RICH, protocol)
    back = rich.deserialize_with_protocol(data, protocol)
    assert back.struct_name == "Rich"
    assert canon_read(back) == canon_expected(RICH_READ)
    # written again from what was read: first as decoded, then after every field was read
    again = rich.deserialize_with_protocol(data, protocol)
    assert rich.serialize_with_protocol(again, protocol) == data
    again.to_dict()
    assert rich.serialize_with_protocol(again, protocol) == data


@PROTOCOLS
def test_dict_and_instances_give_the_same_bytes(rich, protocol):
    expected = rich.serialize_with_protocol(RICH, protocol)
    assert rich.serialize_with_protocol(rich(**RICH), protocol) == expected
    assert rich.serialize_with_protocol(rich.new_instance_from_dict(RICH), protocol) == expected
    # an instance built directly knows no types: values are matched by field name
    assert rich.serialize_with_protocol(vantrel.ThriftStructInstance("Other", **RICH), protocol) == expected
    inst = rich.new_instance()
    for key, value in RICH.items():
        setattr(inst, key, value)
    assert rich.serialize_with_protocol(inst, protocol) == expected


@PROTOCOLS
def test_subclasses_of_dict_and_list_are_accepted(rich, protocol):
    class D(dict):
        pass

    class L(list):
        pass

    plain_data = {"longs": [1, 2], "points": {"a": {"x": 1.0}}}
    sub_data = D(longs=L([1, 2]), points=D(a=D(x=1.0)))
    assert rich.serialize_with_protocol(sub_data, protocol) == rich.serialize_with_protocol(plain_data, protocol)


# ------------------------------------------------------- required, None, defaults


def test_required_optional_and_default_rules(structs):
    tag = structs["Tag"]
    # absent required field without default: omitted without error; absent default: written
    assert tag.serialize({}) == h("08 0002 00000001 00")
    # None for an optional field omits it, even over a default
    assert tag.serialize({"weight": None}) == h("00")
    assert tag.serialize({"name": "n", "weight": 2, "other": 1}) == h("0b 0001 00000001 6e 08 0002 00000002 00")
    with pytest.raises(TypeError) as info:
        tag.serialize({"name": None})
    assert str(info.value) == "Required field 'name' cannot be None"
    with pytest.raises(TypeError) as info:
        structs["Rich"].serialize({"tags": [{"name": "a"}, {"name": None}]})
    assert str(info.value) == "Required field 'name' cannot be None"


def test_instances_get_no_required_check_and_omit_none(structs):
    tag = structs["Tag"]
    assert tag.serialize(vantrel.ThriftStructInstance("Tag", name=None)) == h("00")
    inst = tag.new_instance()
    assert tag.serialize(inst) == h("08 0002 00000001 00")
    inst.weight = None
    assert tag.serialize(inst) == h("00")


DEFAULTS_BINARY = h(
    "08 0001 00000005"
    "0b 0002 00000002 6869"
    "0f 0003 08 00000002 00000001 00000002"
    "0d 0004 0b 08 00000001 00000001 61 00000001"
    "0c 0005 00"
    "02 0006 01"
    "04 0007 4008000000000000"
    "0b 0008 00000003 616263"
    "0f 0009 0b 00000000"
    "03 000a 2c"
    "00"
)


def test_declared_defaults_are_written(structs):
    s = structs["Defaults"]
    assert s.serialize({}) == DEFAULTS_BINARY
    assert s.serialize(s.new_instance()) == DEFAULTS_BINARY
    assert s.serialize(s()) == DEFAULTS_BINARY
    back = s.deserialize(DEFAULTS_BINARY)
    assert plain(back) == {
        "x": 5,
        "s": "hi",
        "xs": [1, 2],
        "m": {"a": 1},
        "p": {"x": None, "y": None},
        "b": True,
        "d": 3.0,
        "bin": b"abc",
        "empty": [],
        "y": 44,
    }


# ------------------------------------------------------------------ writer errors


@pytest.mark.parametrize(
    "data, message",
    [
        (5, "'int' object is not an instance of 'dict'"),
        ([("ok", True)], "'list' object is not an instance of 'dict'"),
        (None, "'NoneType' object is not an instance of 'dict'"),
    ],
)
@PROTOCOLS
def test_data_must_be_a_dict_or_an_instance(rich, protocol, data, message):
    with pytest.raises(TypeError) as info:
        rich.serialize_with_protocol(data, protocol)
    assert str(info.value) == message


RANGE = "out of range integral type conversion attempted"

FIELD_ERRORS = [
    ("ok", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("ok", "true", TypeError, "'str' object is not an instance of 'bool'"),
    ("b", 128, OverflowError, RANGE),
    ("b", -129, OverflowError, RANGE),
    ("s", 2**15, OverflowError, RANGE),
    ("i", 2**31, OverflowError, RANGE),
    ("i", -(2**31) - 1, OverflowError, RANGE),
    ("i", "5", TypeError, None),
    ("i", 1.0, TypeError, None),
    ("l", 2**63, OverflowError, None),
    ("l", "5", TypeError, None),
    ("d", "1.5", TypeError, None),
    ("text", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("text", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("data", "abc", TypeError, None),
    ("data", [1, 256], OverflowError, RANGE),
    ("data", [-1], OverflowError, RANGE),
    ("longs", (1, 2), TypeError, "'tuple' object is not an instance of 'list'"),
    ("longs", [1, None], TypeError, None),
    ("words", {"a"}, TypeError, "'set' object is not an instance of 'list'"),
    ("words", frozenset(), TypeError, "'frozenset' object is not an instance of 'list'"),
    ("points", [("a", {})], TypeError, "'list' object is not an instance of 'dict'"),
    ("points", {"a": 5}, TypeError, "'int' object is not an instance of 'dict'"),
    ("origin", 5, TypeError, "'int' object is not an instance of 'dict'"),
    ("groups", {"x": ["a"]}, TypeError, None),
    ("groups", {1: "ab"}, TypeError, "'str' object is not an instance of 'list'"),
    ("kind", 2**31, OverflowError, RANGE),
]


@pytest.mark.parametrize("field, value, error, message", FIELD_ERRORS)
@PROTOCOLS
def test_field_value_errors(rich, protocol, field, value, error, message):
    with pytest.raises(error) as info:
        rich.serialize_with_protocol({field: value}, protocol)
    if message is not None:
        assert str(info.value) == message
    # the same value assigned to an instance is accepted, and fails only when written
    inst = rich.new_instance()
    setattr(inst, field, value)
    assert getattr(inst, field) is value
    with pytest.raises(error):
        rich.serialize_with_protocol(inst, protocol)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("i", Index(7), "08 0004 00000007"),
        ("l", Index(-1), "0a 0005 ffffffffffffffff"),
        ("b", Index(-128), "03 0002 80"),
        ("d", 3, "04 0006 4008000000000000"),
        ("d", Real(), "04 0006 4004000000000000"),
        ("d", 2**70, "04 0006 4450000000000000"),
        ("data", bytearray(b"\x01\x02"), "0b 0008 00000002 0102"),
        ("data", [1, 2], "0b 0008 00000002 0102"),
        ("data", [], "0b 0008 00000000"),
        ("origin", vantrel.ThriftStructInstance("Whatever", x=1.0, junk=5), "0c 000c 04 0001 3ff0000000000000 00"),
        ("longs", [Index(3)], "0f 0009 0a 00000001 0000000000000003"),
    ],
)
def test_accepted_python_values(rich, field, value, expected):
    expected = h(expected + "00")
    assert rich.serialize({field: value}) == expected
    inst = rich.new_instance()
    setattr(inst, field, value)
    assert rich.serialize(inst) == expected


def test_struct_values_may_be_instances_of_the_struct(structs, rich):
    point = structs["Point"](x=1.0)
    assert rich.serialize({"origin": point}) == rich.serialize({"origin": {"x": 1.0}})
    decoded_point = structs["Point"].deserialize(structs["Point"].serialize({"y": 2.0}))
    assert rich.serialize({"points": {"p": decoded_point}}) == rich.serialize({"points": {"p": {"y": 2.0}}})


@PROTOCOLS
def test_nested_struct_types_outlive_the_parser(protocol):
    parser = vantrel.ThriftParser()
    parser.parse(
        'include "idl/geo.thrift"\n'
        "struct Point { 1: i32 x, 2: i32 y }\n"
        "struct Path { 1: geo.Point start, 2: list<Point> steps, 3: map<string, geo.Point> marks }"
    )
    path = parser.get_struct("Path")
    # the parser's own map goes, and its next document declares Point otherwise
    parser.parse("struct Point { 1: string x }")
    del parser
    gc.collect()
    data = {"start": {"x": 1, "y": 2}, "steps": [{"x": 3}, {"y": 4}], "marks": {"m": {"x": 5, "y": 6}}}
    encoded = path.serialize_with_protocol(data, protocol)
    back = path.deserialize_with_protocol(encoded, protocol)
    assert back.start.struct_name == "geo.Point"
    assert plain(back) == {
        "start": {"x": 1, "y": 2},
        "steps": [{"x": 3, "y": None}, {"x": None, "y": 4}],
        "marks": {"m": {"x": 5, "y": 6}},
    }
    assert path.serialize_with_protocol(back, protocol) == encoded


def test_unresolved_type_name_default_is_written_as_an_empty_struct(structs):
    s = structs["Unresolved"]
    assert s.serialize({}) == h("0c 0001 00 00")
    inst = s.new_instance()
    assert s.serialize(inst) == h("0c 0001 00 00")
    assert repr(inst) == "Unresolved(later=Later(), x=None)"
    with pytest.raises(ValueError) as info:
        s.serialize({"later": {}})
    assert str(info.value) == "Unknown struct in schema: Later"


def test_unknown_struct_type(rich):
    # Later is an enum declared after its use, so the field's type is an unknown struct name
    with pytest.raises(ValueError) as info:
        rich.serialize({"later": 1})
    assert str(info.value) == "Unknown struct in schema: Later"
    with pytest.raises(ValueError) as info:
        rich.serialize(vantrel.ThriftStructInstance("Rich", later=1))
    assert str(info.value) == "Unknown struct in schema: Later"
    with pytest.raises(OSError) as info:
        rich.deserialize(h("0c 0014 00 00"))
    assert str(info.value) == "Read error: Unknown struct type: Later"
    with pytest.raises(ValueError) as info:
        rich.deserialize_with_protocol(b'{"20":["rec",{}]}', JSN)
    assert str(info.value) == "Unknown struct: Later"
    # written as another type than the declared struct: absent, not converted
    assert rich.deserialize_with_protocol(b'{"20":["i32",1]}', JSN).later is None


# ------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda s: s.deserialize(bytearray(b"\x00")), "data"),
        (lambda s: s.deserialize(memoryview(b"\x00")), "data"),
        (lambda s: s.deserialize("\x00"), "data"),
        (lambda s: s.deserialize_with_protocol(bytearray(b"\x00"), BIN), "data"),
        (lambda s: s.deserialize_with_protocol(b"\x00", 0), "protocol"),
        (lambda s: s.serialize_with_protocol({}, "binary"), "protocol"),
        (lambda s: vantrel.BinaryProtocol.serialize_struct("Rich", {}), "struct_def"),
        (lambda s: vantrel.CompactProtocol.deserialize_struct(None, b"\x00"), "struct_def"),
        (lambda s: vantrel.JSONProtocol.deserialize_struct(s, "{}"), "data"),
    ],
)
def test_argument_type_errors_name_the_argument(rich, call, argument):
    with pytest.raises(TypeError) as info:
        call(rich)
    assert f"'{argument}'" in str(info.value) or f" {argument} " in str(info.value)


def test_keywords_and_bytes_subclasses(rich):
    class B(bytes):
        pass

    data = rich.serialize_with_protocol(data={"i": 1}, protocol=CMP)
    assert rich.deserialize_with_protocol(data=B(data), protocol=CMP).i == 1
    assert rich.deserialize(data=B(rich.serialize(data={"i": 2}))).i == 2


# ------------------------------------------------------------ reading into Python


def test_decoded_containers_become_python_objects(rich):
    data = h(
        "0e 000a 0b 00000003 00000001 61 00000001 62 00000001 61"  # set with a repeated element
        "0d 0013 0a 0b 00000002 0000000000000001 00000001 78 0000000000000001 00000001 79"  # repeated key
        "0b 0008 00000002 00ff"
        "00"
    )
    inst = rich.deserialize(data)
    assert inst.words == ["a", "b", "a"]
    assert inst.names == {1: "y"}
    assert type(inst.data) is bytes and inst.data == b"\x00\xff"


# ------------------------------------------------------------ JSON named-field form


def named(payload, prefix=False):
    body = json.dumps({"payload": payload}).encode()
    return struct.pack(">I", len(body)) + body if prefix else body


@pytest.mark.parametrize("prefix", [False, True], ids=["bare", "length-prefixed"])
def test_json_named_field_form(rich, prefix):
    payload = {
        "ok": 2,
        "b": "-128",
        "s": -1,
        "i": "12",
        "l": "-9223372036854775808",
        "d": 1,
        "text": "x",
        "data": "AP8=",
        "longs": [1, "+2"],
        "words": ["a"],
        "points": {"p": {"x": 1.5}},
        "origin": {"y": 2},
        "tags": [{"name": "n"}],
        "groups": {"3": ["g"], "bad": []},
        "kind": 2,
        "marks": {"0.5": True},
        "names": {"-7": "m"},
        "unknown": 1,
    }
    inst = rich.deserialize_with_protocol(named(payload, prefix), JSN)
    assert canon_read(inst) == canon(
        {
            "ok": True,
            "b": -128,
            "s": -1,
            "i": 12,
            "l": -(2**63),
            "d": 1.0,
            "text": "x",
            "data": b"\x00\xff",
            "longs": [1, 2],
            "words": ["a"],
            "points": {"p": {"x": 1.5, "y": None}},
            "origin": {"x": None, "y": 2.0},
            "tags": [{"name": "n", "weight": 1}],
            "groups": {3: ["g"], 0: []},
            "kind": 2,
            "reals": None,
            "marks": {"0.5": True},
            "bools": None,
            "names": {-7: "m"},
            "later": None,
        }
    )


@pytest.mark.parametrize(
    "payload, field, expected",
    [
        ({"ok": 1.5}, "ok", False),
        ({"ok": "true"}, "ok", False),
        ({"ok": True}, "ok", True),
        ({"text": 5}, "text", ""),
        ({"d": "1.5"}, "d", 0.0),
        ({"data": "not base64!"}, "data", b"not base64!"),
        ({"data": "AP9="}, "data", b"AP9="),
        ({"data": 5}, "data", b""),
        ({"longs": 5}, "longs", []),
        ({"points": []}, "points", {}),
        ({"origin": 5}, "origin", {"x": None, "y": None}),
        ({"i": 2147483647}, "i", 2147483647),
    ],
)
def test_json_named_field_mismatches(rich, payload, field, expected):
    assert plain(getattr(rich.deserialize_with_protocol(named(payload), JSN), field)) == expected


def test_json_named_field_defaults(structs):
    s = structs["Defaults"]
    inst = s.deserialize_with_protocol(named({"x": 9}), JSN)
    assert inst.x == 9 and inst.s == "hi" and inst.xs == [1, 2] and inst.y == 44
    assert s.serialize(inst) == s.serialize({"x": 9})


@pytest.mark.parametrize(
    "payload",
    [{"i": 1.5}, {"i": "1.0"}, {"l": "9223372036854775808"}, {"l": "-"}, {"l": "+"}, {"l": None}, {"l": 2**63}],
)
def test_json_named_field_integer_errors(rich, payload):
    with pytest.raises(ValueError) as info:
        rich.deserialize_with_protocol(named(payload), JSN)
    assert str(info.value) == "expected JSON integer"


def test_json_forms_and_prefix(rich):
    protocol_form = rich.serialize_with_protocol({"i": 3}, JSN)
    assert rich.deserialize_with_protocol(protocol_form, JSN).i == 3
    # a protocol-form document behind a length prefix is parsed whole and fails
    with pytest.raises(ValueError, match="^JSON parse error: "):
        rich.deserialize_with_protocol(struct.pack(">I", len(protocol_form)) + protocol_form, JSN)
    # a prefix that does not match the length is not a prefix
    body = named({"i": 1})
    with pytest.raises(ValueError, match="^JSON parse error: "):
        rich.deserialize_with_protocol(struct.pack(">I", len(body) + 1) + body, JSN)
    # "payload" that is not an object: the document is read in the protocol form
    inst = rich.deserialize_with_protocol(b'{"payload":5,"4":["i32",3]}', JSN)
    assert inst.i == 3
    # a decoded named-field instance holds value trees and writes them
    assert rich.serialize(rich.deserialize_with_protocol(named({"i": 3}), JSN)) == rich.serialize({"i": 3})


# ------------------------------------------------------------ JSON protocol form


@pytest.mark.parametrize(
    "text, field, expected",
    [
        ('{"4":["i32","5"]}', "i", 0),
        ('{"5":["i64","5"]}', "l", 5),
        ('{"5":["i64","x"]}', "l", 0),
        ('{"5":["i64",1.5]}', "l", 0),
        ('{"4":["i32",1.5]}', "i", 0),
        ('{"1":["tf",0]}', "ok", False),
        ('{"1":["tf",1.5]}', "ok", False),
        ('{"1":["tf",true]}', "ok", True),
        ('{"1":["tf","1"]}', "ok", False),
        ('{"6":["dbl","1.5"]}', "d", 1.5),
        ('{"6":["dbl","x"]}', "d", 0.0),
        ('{"6":["dbl",3]}', "d", 3.0),
        ('{"7":["str",5]}', "text", ""),
        ('{"8":["str",5]}', "data", b""),
        ('{"8":["str","AP8="]}', "data", b"\x00\xff"),
        ('{"9":["lst",["i64",2,7,8]]}', "longs", [7, 8]),
        ('{"9":["lst",["i64",2]]}', "longs", []),
        ('{"9":["lst",["i64",5,7]]}', "longs", [7]),
        ('{"14":["map",["i32","lst",1,{"x":["str",1,"a"]}]]}', "groups", {0: ["a"]}),
        ('{"17":["map",["dbl","tf",1,{"0.5":1,"y":0}]]}', "marks", {0.5: True, 0.0: False}),
        ('{"18":["map",["tf","str",3,{"TRUE":"a","1":"b","yes":"c"}]]}', "bools", {True: "a", False: "c"}),
        ('{"4":["str",5]}', "i", None),
        ('{"abc":["i32",5],"4":7}', "i", None),
        ('{"4":["i32"]}', "i", None),
        ('{"99":["i32",5]}', "i", None),
    ],
)
def test_json_protocol_form_reads(rich, text, field, expected):
    assert plain(getattr(rich.deserialize_with_protocol(text.encode(), JSN), field)) == expected


@pytest.mark.parametrize(
    "text, error, message",
    [
        ('{"5":["i64",18446744073709551615]}', OSError, "Read error: value 18446744073709551615 out of range for i64"),
        ('{"4":["i32",4294967297]}', OSError, "Read error: value 4294967297 out of range for i32"),
        ('{"2":["i8",255]}', OSError, "Read error: value 255 out of range for i8"),
        ('{"4":["i32",18446744073709551615]}', OSError, "Read error: value 18446744073709551615 out of range for i32"),
        ('{"1":["tf",2]}', OSError, "Read error: bool value 2 is neither 0 nor 1"),
        ('{"9":["lst",{}]}', TypeError, "Expected JSON array"),
        ('{"9":["lst",5]}', TypeError, "Expected JSON array"),
        ('{"14":["map",{}]}', TypeError, "Expected JSON array for map"),
        ('{"14":["map",["i32","lst",1]]}', TypeError, "Map array too short"),
        ('{"14":["map",["i32","lst",1,[]]]}', TypeError, "Expected JSON object in map"),
        ('{"12":["rec",[]]}', TypeError, "Expected JSON object for struct"),
        (b"[]", TypeError, "Expected JSON object for struct"),
        (b'"x"', TypeError, "Expected JSON object for struct"),
        (b"5", TypeError, "Expected JSON object for struct"),
        ('{"8":["str","@@@@"]}', ValueError, "^Base64 error: "),
        ('{"8":["str","AP9="]}', ValueError, "^Base64 error: "),
        ('{"8":["str","AP8"]}', ValueError, "^Base64 error: "),
        (b"nope", ValueError, "^JSON parse error: "),
        (b"{} x", ValueError, "^JSON parse error: "),
        (b"{", ValueError, "^JSON parse error: "),
        (b"", ValueError, "^JSON parse error: "),
        (b'{"7":["str","\xff"]}', ValueError, "^JSON parse error: "),
    ],
)
def test_json_protocol_form_errors(rich, text, error, message):
    data = text.encode() if isinstance(text, str) else text
    with pytest.raises(error) as info:
        rich.deserialize_with_protocol(data, JSN)
    if message.startswith("^"):
        assert str(info.value).startswith(message[1:]) and len(str(info.value)) > len(message) - 1
    else:
        assert str(info.value) == message


# ------------------------------------------------------------ nesting depth


def chain(levels):
    value = {"v": 1}
    for _ in range(levels - 1):
        value = {"next": value}
    return value


def tree(levels):
    value = {"children": []}
    for _ in range(levels - 1):
        value = {"children": [value]}
    return value


@PROTOCOLS
def test_nesting_limit_on_write(structs, protocol):
    c, n = structs["Chain"], structs["Node"]
    inst = c.deserialize_with_protocol(c.serialize_with_protocol(chain(60), protocol), protocol)
    for _ in range(59):
        inst = inst.next
    assert inst.v == 1
    n.serialize_with_protocol(tree(20), protocol)
    for s, value in [(c, chain(70)), (n, tree(70))]:
        with pytest.raises(ValueError) as info:
            s.serialize_with_protocol(value, protocol)
        assert DEPTH in str(info.value)


@PROTOCOLS
def test_self_referencing_values_hit_the_nesting_limit(structs, protocol):
    loop = {}
    loop["next"] = loop
    node = {"children": []}
    node["children"].append(node)
    inst = structs["Chain"].new_instance()
    inst.next = inst
    for s, value in [(structs["Chain"], loop), (structs["Node"], node), (structs["Chain"], inst)]:
        with pytest.raises(ValueError) as info:
            s.serialize_with_protocol(value, protocol)
        assert DEPTH in str(info.value)


def json_tree(levels):
    doc = "{}"
    for _ in range(levels - 1):
        doc = '{"1":["lst",["rec",1,' + doc + "]]}"
    return doc.encode()


def test_nesting_limit_on_json_read(structs):
    n = structs["Node"]
    inst = n.deserialize_with_protocol(json_tree(20), JSN)
    for _ in range(19):
        (inst,) = inst.children
    assert inst.children is None
    # 40 levels stay within the JSON document limit but exceed the value nesting limit
    with pytest.raises(ValueError) as info:
        n.deserialize_with_protocol(json_tree(40), JSN)
    assert DEPTH in str(info.value)


# ------------------------------------------------------ containers changed mid-write


@PROTOCOLS
def test_list_or_dict_changed_while_written(rich, protocol):
    shrinking = [2, 3]
    shrinking.insert(0, Mutator(shrinking.clear))
    growing = [2, 3]
    growing.insert(0, Mutator(lambda: growing.append(4)))
    grown = {}
    grown[Mutator(lambda: grown.__setitem__(99, []))] = ["a"]
    swapped = {5: ["b"]}
    swapped[Mutator(lambda: (swapped.pop(5), swapped.__setitem__(6, [])))] = ["a"]
    for data in ({"longs": shrinking}, {"longs": growing}, {"groups": grown}, {"groups": swapped}):
        with pytest.raises(RuntimeError):
            rich.serialize_with_protocol(data, protocol)


@PROTOCOLS
def test_struct_dict_cleared_while_written(rich, protocol):
    data = {"text": "x"}
    data["i"] = Mutator(data.clear)
    try:
        out = rich.serialize_with_protocol(data, protocol)
    except RuntimeError:
        return
    assert out == rich.serialize_with_protocol({"i": 1}, protocol)
