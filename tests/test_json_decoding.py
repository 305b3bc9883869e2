"""Decoding rules for integers beyond their declared width and for JSON values written as another type."""

import json
import random
import socket
import struct
import threading

import pytest

import vantrel
from helpers import h, plain

CMP = vantrel.ProtocolType.Compact
JSN = vantrel.ProtocolType.JSON

IDL_HEAD = """
enum Color { RED = 1, BLUE = 2 }

struct Ints {
  1: bool ok,
  2: byte b,
  3: i16 s,
  4: i32 i,
  5: i64 l,
  6: list<i32> xs,
  7: map<i32, string> by_i32,
  8: map<byte, string> by_i8,
  9: map<i64, string> by_i64,
  10: string text,
}

struct Inner { 1: i64 v, 2: string s }
struct RInner { 1: i32 v, 2: string s }

struct W1 { 1: i64 n, 2: string tail }
struct R1 { 1: i32 n, 2: string tail }
struct W2 { 1: list<i64> xs, 2: string tail }
struct R2 { 1: list<i32> xs, 2: string tail }
struct W3 { 1: map<string, list<i64>> m, 2: string tail }
struct R3 { 1: map<string, list<i32>> m, 2: string tail }
struct W4 { 1: string label, 2: string tail }
struct R4 { 1: Inner label, 2: string tail }
struct W5 { 1: list<Inner> items, 2: string tail }
struct R5 { 1: list<RInner> items, 2: string tail }
struct W6 { 1: map<i64, string> m, 2: string tail }
struct R6 { 1: map<i32, string> m, 2: string tail }
struct W7 { 1: map<string, i64> m, 2: string tail }
struct R7 { 1: map<string, i32> m, 2: string tail }
struct W8 { 1: set<i32> xs, 2: string tail }
struct R8 { 1: bool flag, 2: string tail }
struct W9 { 1: string text, 2: binary blob, 3: i32 c, 4: list<string> words }
struct R9 { 1: binary text, 2: string blob, 3: Color c, 4: list<binary> words }
struct W10 { 1: list<map<string, Inner>> deep, 2: string tail }
struct R10 { 1: list<map<string, RInner>> deep, 2: string tail }
struct R11 { 1: list<i32> xs, 2: string tail }
struct Twice { 1: i32 a, 2: string a }

service Replies {
  bool flag(),
  i16 small(),
  i32 number(),
  i64 big(),
  list<i32> numbers(),
  map<i32, string> by_i32(),
  map<i64, string> by_i64(),
}
"""

# A struct of 200 fields, names zero-padded so that their byte order is the declared order:
# i32, string (some with a default), double, i64, list<i32>, Inner by turns.
WIDE_KINDS = ["i32", "string", "double", "i64", "list<i32>", "Inner"]
WIDE = [(f"f{i:03d}", WIDE_KINDS[i % len(WIDE_KINDS)]) for i in range(200)]
WIDE_DEFAULTS = {name: f"d{i}" for i, (name, kind) in enumerate(WIDE) if kind == "string" and i % 4 == 1}
IDL = (
    IDL_HEAD
    + "struct Wide {\n"
    + ",\n".join(
        f"  {i + 1}: {kind} {name}" + (f' = "{WIDE_DEFAULTS[name]}"' if name in WIDE_DEFAULTS else "")
        for i, (name, kind) in enumerate(WIDE)
    )
    + "\n}\n"
    + "struct Rows { 1: list<Wide> rows }\n"
)

TIMEOUT = 10  # bounds every wait of the fake server


@pytest.fixture(scope="module")
def structs(parser):
    return {name: parser.get_struct(name) for name in parser.list_structs()}


INTS_IDS = {"ok": 1, "b": 2, "s": 3, "i": 4, "l": 5}


def protocol_form(**members):
    """A JSON protocol-form document of Ints: field name -> [type name, value]."""
    return json.dumps({str(INTS_IDS[k]): v for k, v in members.items()}).encode()


def payload_form(**fields):
    return json.dumps({"payload": fields}).encode()


class Raised:
    """An expected exception: its exact type and text."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text


def read_error(text):
    return Raised(OSError, "Read error: " + text)


def out_of_range(value, name, wrap=read_error):
    return wrap(f"value {value} out of range for {name}")


def value_error(text):
    return Raised(ValueError, text)


def io_error(text):
    return Raised(OSError, "IO error: " + text)


def assert_reads(read, expected):
    """read() gives `expected`, or raises exactly the Raised one."""
    if isinstance(expected, Raised):
        with pytest.raises(expected.kind) as info:
            read()
        assert type(info.value) is expected.kind and str(info.value) == expected.text
    else:
        assert read() == expected


I8, I16, I32, I64 = (-(2**7), 2**7 - 1), (-(2**15), 2**15 - 1), (-(2**31), 2**31 - 1), (-(2**63), 2**63 - 1)

RANGE_CASES = [
    # the JSON protocol form: each width at both limits, just inside and just outside
    *[
        pytest.param(JSN, protocol_form(**{field: [name, v]}), field, v, id=f"json-{name}-{v}")
        for field, name, (lo, hi) in [("b", "i8", I8), ("s", "i16", I16), ("i", "i32", I32), ("l", "i64", I64)]
        for v in (lo, hi)
    ],
    *[
        pytest.param(JSN, protocol_form(**{field: [name, v]}), field, out_of_range(v, name), id=f"json-{name}-{v}")
        for field, name, (lo, hi) in [("b", "i8", I8), ("s", "i16", I16), ("i", "i32", I32)]
        for v in (lo - 1, hi + 1)
    ],
    pytest.param(JSN, b'{"5":["i64",9223372036854775808]}', "l", out_of_range(2**63, "i64"), id="json-i64-unsigned"),
    pytest.param(JSN, b'{"4":["i32",18446744073709551615]}', "i", out_of_range(2**64 - 1, "i32"), id="json-i32-u64"),
    pytest.param(JSN, b'{"5":["i64","-9223372036854775808"]}', "l", I64[0], id="json-i64-text-min"),
    pytest.param(JSN, b'{"5":["i64","+9223372036854775807"]}', "l", I64[1], id="json-i64-text-max"),
    pytest.param(JSN, b'{"5":["i64","9223372036854775808"]}', "l", out_of_range(2**63, "i64"), id="json-i64-text-over"),
    pytest.param(
        JSN, b'{"5":["i64","-9223372036854775809"]}', "l", out_of_range(-(2**63) - 1, "i64"), id="json-i64-text-under"
    ),
    # the other leniencies stay
    pytest.param(JSN, b'{"5":["i64","12x"]}', "l", 0, id="json-i64-malformed-text"),
    pytest.param(JSN, b'{"4":["i32","5"]}', "i", 0, id="json-i32-text"),
    pytest.param(JSN, b'{"4":["i32",3000000000.0]}', "i", 0, id="json-i32-double"),
    pytest.param(JSN, b'{"1":["tf",0]}', "ok", False, id="json-bool-0"),
    pytest.param(JSN, b'{"1":["tf",1]}', "ok", True, id="json-bool-1"),
    pytest.param(JSN, b'{"1":["tf",true]}', "ok", True, id="json-bool-true"),
    pytest.param(JSN, b'{"1":["tf",false]}', "ok", False, id="json-bool-false"),
    pytest.param(JSN, b'{"1":["tf",2.0]}', "ok", False, id="json-bool-double"),
    pytest.param(JSN, b'{"1":["tf",2]}', "ok", read_error("bool value 2 is neither 0 nor 1"), id="json-bool-2"),
    pytest.param(JSN, b'{"1":["tf",-1]}', "ok", read_error("bool value -1 is neither 0 nor 1"), id="json-bool-minus-1"),
    # inside containers: elements and map keys
    pytest.param(JSN, b'{"6":["lst",["i32",2,1,2147483648]]}', "xs", out_of_range(2**31, "i32"), id="json-list-element"),
    pytest.param(JSN, b'{"7":["map",["i32","str",1,{"2147483647":"a"}]]}', "by_i32", {I32[1]: "a"}, id="json-key-max"),
    pytest.param(
        JSN, b'{"7":["map",["i32","str",1,{"2147483648":"a"}]]}', "by_i32", out_of_range(2**31, "i32"), id="json-key-over"
    ),
    pytest.param(JSN, b'{"8":["map",["i8","str",1,{"-129":"a"}]]}', "by_i8", out_of_range(-129, "i8"), id="json-i8-key"),
    pytest.param(
        JSN,
        b'{"9":["map",["i64","str",1,{"9223372036854775808":"a"}]]}',
        "by_i64",
        out_of_range(2**63, "i64"),
        id="json-i64-key-over",
    ),
    pytest.param(JSN, b'{"7":["map",["i32","str",1,{"x":"a"}]]}', "by_i32", {0: "a"}, id="json-key-not-an-integer"),
    # the named-field form
    pytest.param(JSN, payload_form(b=-128, s="32767", i=2**31 - 1), "s", I16[1], id="payload-limits"),
    pytest.param(JSN, payload_form(b=128), "b", out_of_range(128, "i8", value_error), id="payload-i8"),
    pytest.param(JSN, payload_form(s=-32769), "s", out_of_range(-32769, "i16", value_error), id="payload-i16"),
    pytest.param(JSN, payload_form(i="2147483648"), "i", out_of_range(2**31, "i32", value_error), id="payload-i32-text"),
    pytest.param(
        JSN, payload_form(by_i32={"-2147483649": "a"}), "by_i32", out_of_range(-(2**31) - 1, "i32", value_error),
        id="payload-i32-key",
    ),
    pytest.param(
        JSN, payload_form(by_i64={"9223372036854775808": "a"}), "by_i64", out_of_range(2**63, "i64", value_error),
        id="payload-i64-key",
    ),
    pytest.param(JSN, payload_form(by_i8={"z": "a"}), "by_i8", {0: "a"}, id="payload-key-not-an-integer"),
    # Compact: zigzag varints beyond the width (i32 also reads string lengths)
    pytest.param(CMP, h("34 fe ff 03 00"), "s", I16[1], id="compact-i16-max"),
    pytest.param(CMP, h("34 ff ff 03 00"), "s", I16[0], id="compact-i16-min"),
    pytest.param(CMP, h("34 80 80 04 00"), "s", out_of_range(2**15, "i16"), id="compact-i16-over"),
    pytest.param(CMP, h("34 81 80 04 00"), "s", out_of_range(-(2**15) - 1, "i16"), id="compact-i16-under"),
    pytest.param(CMP, h("45 fe ff ff ff 0f 00"), "i", I32[1], id="compact-i32-max"),
    pytest.param(CMP, h("45 ff ff ff ff 0f 00"), "i", I32[0], id="compact-i32-min"),
    pytest.param(CMP, h("45 80 80 80 80 10 00"), "i", out_of_range(2**31, "i32"), id="compact-i32-over"),
    pytest.param(CMP, h("45 81 80 80 80 10 00"), "i", out_of_range(-(2**31) - 1, "i32"), id="compact-i32-under"),
    pytest.param(CMP, h("a8 80 80 80 80 10 00"), "text", out_of_range(2**31, "i32"), id="compact-string-length"),
]


@pytest.mark.parametrize("protocol, data, field, expected", RANGE_CASES)
def test_integers_beyond_their_width(structs, protocol, data, field, expected):
    assert_reads(lambda: plain(getattr(structs["Ints"].deserialize_with_protocol(data, protocol), field)), expected)


# ------------------------------------------------------------ replies through the protocol reader


def serve_one_reply(method, body):
    """A server that answers one framed JSON call with a reply whose result struct is `body`."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(TIMEOUT)

    def run():
        with listener:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(TIMEOUT)
                wanted, got = None, b""
                while wanted is None or len(got) < wanted:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    got += chunk
                    if wanted is None and len(got) >= 4:
                        wanted = 4 + struct.unpack(">i", got[:4])[0]
                data = b'[1,"%s",2,0,%s]' % (method.encode(), body)
                conn.sendall(struct.pack(">i", len(data)) + data)
                conn.recv(1)  # until the client closes

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


REPLY_CASES = [
    ("small", b'{"0":["i16",-32768]}', I16[0]),
    ("small", b'{"0":["i16",32768]}', io_error("value 32768 out of range for i16")),
    ("number", b'{"0":["i32",-2147483649]}', io_error("value -2147483649 out of range for i32")),
    ("big", b'{"0":["i64","9223372036854775807"]}', I64[1]),
    ("big", b'{"0":["i64","9223372036854775808"]}', io_error("value 9223372036854775808 out of range for i64")),
    ("big", b'{"0":["i64",9223372036854775808]}', io_error("value 9223372036854775808 out of range for i64")),
    ("big", b'{"0":["i64","x"]}', 0),
    ("flag", b'{"0":["tf",1]}', True),
    ("flag", b'{"0":["tf",2]}', io_error("bool value 2 is neither 0 nor 1")),
    ("numbers", b'{"0":["lst",["i32",2,7,4294967296]]}', io_error("value 4294967296 out of range for i32")),
    ("by_i32", b'{"0":["map",["i32","str",2,{"-2147483648":"a","x":"b"}]]}', {I32[0]: "a", 0: "b"}),
    ("by_i32", b'{"0":["map",["i32","str",1,{"2147483648":"a"}]]}', io_error("value 2147483648 out of range for i32")),
    (
        "by_i32",
        b'{"0":["map",["i32","str",1,{"99999999999999999999":"a"}]]}',
        io_error("value 99999999999999999999 out of range for i32"),
    ),
    (
        "by_i64",
        b'{"0":["map",["i64","str",1,{"-9223372036854775809":"a"}]]}',
        io_error("value -9223372036854775809 out of range for i64"),
    ),
]


@pytest.mark.parametrize("method, body, expected", REPLY_CASES)
def test_reply_integers_beyond_their_width(parser, method, body, expected):
    port, thread = serve_one_reply(method, body)
    client = vantrel.ThriftClient(
        parser.get_service("Replies"), "127.0.0.1", port, vantrel.TransportType.Framed, JSN
    )
    client.set_parser(parser)
    client.open()
    try:
        assert_reads(lambda: client.call(method), expected)
    finally:
        client.close()
        thread.join(TIMEOUT)


# ------------------------------------------------------------ values written as another type


def evolved(**fields):
    return dict(fields, tail="end")


SCHEMA_CHANGES = [
    pytest.param("W1", evolved(n=5), "R1", evolved(n=None), id="i64-read-as-i32"),
    pytest.param("W2", evolved(xs=[1, 2]), "R2", evolved(xs=None), id="list-element"),
    pytest.param("W2", evolved(xs=[]), "R2", evolved(xs=[]), id="empty-list"),
    pytest.param("W3", evolved(m={"a": [], "b": [1]}), "R3", evolved(m=None), id="list-in-map-value"),
    pytest.param("W3", evolved(m={"a": []}), "R3", evolved(m={"a": []}), id="empty-list-in-map"),
    pytest.param("W4", evolved(label="x"), "R4", evolved(label=None), id="string-read-as-struct"),
    pytest.param(
        "W5",
        evolved(items=[{"v": 1, "s": "a"}, {"s": "b"}]),
        "R5",
        evolved(items=[{"v": None, "s": "a"}, {"v": None, "s": "b"}]),
        id="struct-field-in-list",
    ),
    pytest.param("W6", evolved(m={1: "a"}), "R6", evolved(m=None), id="map-key"),
    pytest.param("W6", evolved(m={}), "R6", evolved(m={}), id="empty-map"),
    pytest.param("W7", evolved(m={"a": 1}), "R7", evolved(m=None), id="map-value"),
    pytest.param("W8", evolved(xs=[1]), "R2", evolved(xs=None), id="set-read-as-list"),
    pytest.param("W1", evolved(n=1), "R8", {"flag": None, "tail": "end"}, id="i64-read-as-bool"),
    pytest.param(
        "W9",
        {"text": "AP8=", "blob": b"b", "c": 2, "words": ["AP8="]},
        "R9",
        {"text": b"\x00\xff", "blob": "Yg==", "c": 2, "words": [b"\x00\xff"]},
        id="string-binary-and-enum-agree",
    ),
    pytest.param(
        "W10",
        evolved(deep=[{"k": {"v": 1, "s": "x"}}, {}]),
        "R10",
        evolved(deep=[{"k": {"v": None, "s": "x"}}, {}]),
        id="struct-in-map-in-list",
    ),
]


@pytest.mark.parametrize("writer, data, reader, expected", SCHEMA_CHANGES)
def test_values_written_as_another_type_read_as_absent(structs, writer, data, reader, expected):
    document = structs[writer].serialize_with_protocol(data, JSN)
    assert plain(structs[reader].deserialize_with_protocol(document, JSN)) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ('{"1":["lst",["i32",1,7]],"2":["str","end"]}', [7]),
        ('{"1":["lst",["i32",0]],"2":["str","end"]}', []),
        ('{"1":["set",["i32",1,7]],"2":["str","end"]}', None),
        ('{"1":["xyz",["i32",1,7]],"2":["str","end"]}', None),
        ('{"1":[5,["i32",1,7]],"2":["str","end"]}', None),
        ('{"1":["lst",["xyz",1,7]],"2":["str","end"]}', None),
        ('{"1":["lst",[7,1,7]],"2":["str","end"]}', None),
        ('{"1":["lst",[7,0]],"2":["str","end"]}', []),
        # a repeated id: the last member that reads wins, one written as another type is ignored
        ('{"01":["lst",["i32",1,8]],"1":["lst",["i32",1,7]],"2":["str","end"]}', [7]),
        ('{"01":["lst",["i32",1,8]],"1":["i32",7],"2":["str","end"]}', [8]),
    ],
)
def test_type_names_of_hand_written_documents(structs, text, expected):
    inst = structs["R11"].deserialize_with_protocol(text.encode(), JSN)
    assert (inst.xs, inst.tail) == (expected, "end")


# ------------------------------------------------------------ the named-field form: member lookup


def members_text(*members):
    """A named-field document from member texts (a JSON encoder cannot repeat a name)."""
    return ("{\"payload\":{" + ",".join(members) + "}}").encode()


# Enough unknown members that the object is large enough to be indexed.
PADDING = [f'"x{k}":{k}' for k in range(40, 0, -1)]


@pytest.mark.parametrize("padding", [[], PADDING], ids=["small-object", "large-object"])
@pytest.mark.parametrize(
    "members, field, expected",
    [
        pytest.param(['"i":1', '"i":2'], "i", 2, id="last-wins"),
        pytest.param(['"i":1', '"i":2', '"i":3'], "i", 3, id="last-of-three"),
        pytest.param(['"i":1', '"\\u0069":2'], "i", 2, id="escaped-name"),
        pytest.param(['"b":999', '"b":5'], "b", 5, id="earlier-out-of-range-ignored"),
        pytest.param(['"b":5', '"b":999'], "b", out_of_range(999, "i8", value_error), id="last-out-of-range"),
        pytest.param(['"i":"7"', '"i":null'], "i", value_error("expected JSON integer"), id="last-not-an-integer"),
        pytest.param(['"text":"a"', '"i":4', '"text":"b"'], "text", "b", id="apart"),
        pytest.param(['"text":"a"', '"texts":"b"', '"tex":"c"'], "text", "a", id="prefixes-are-other-names"),
        pytest.param(['"I":1', '"i ":2'], "i", None, id="no-exact-match"),
    ],
)
def test_named_fields_repeated_names(structs, padding, members, field, expected):
    # the padding goes between the repeats, which are out of key order
    data = members_text(members[0], *padding, *members[1:])
    assert_reads(lambda: plain(getattr(structs["Ints"].deserialize_with_protocol(data, JSN), field)), expected)


def test_named_fields_repeated_payload(structs):
    data = b'{"payload":{"i":1,"s":2},"payload":{"i":3}}'
    inst = structs["Ints"].deserialize_with_protocol(data, JSN)
    assert (inst.i, inst.s) == (3, None)


def test_named_fields_of_a_repeated_declared_name(structs):
    # both declared fields read the member; the later one's value is kept
    inst = structs["Twice"].deserialize_with_protocol(b'{"payload":{"a":5}}', JSN)
    assert inst.to_dict() == {"a": ""}


def wide_value(i, kind, version):
    return {
        "i32": i * 1000 + version,
        "string": f"s{i}.{version}",
        "double": i + version / 4,
        "i64": 2**40 * i + version,
        "list<i32>": [i, version],
        "Inner": {"v": i, "s": str(version)},
    }[kind]


@pytest.mark.parametrize("order", ["key-order", "reversed", "shuffled"])
def test_named_fields_of_a_wide_struct(structs, order):
    present = [(name, kind, i) for i, (name, kind) in enumerate(WIDE) if i % 7 != 3]
    members = [(name, wide_value(i, kind, 0)) for name, kind, i in present]
    members += [(f"zz{k}", k) for k in range(5)] + [("f", 1), ("f0000", 2)]  # unknown: ignored
    repeated = []
    if order == "key-order":  # as the writer orders members: nothing repeats
        members.sort()
    else:
        if order == "reversed":
            members.reverse()
        else:
            random.Random(11).shuffle(members)
        # a few fields repeated later in the document: the last one wins
        repeated = present[::40]
        members += [(name, wide_value(i, kind, 1)) for name, kind, i in repeated]
    data = members_text(*(f"{json.dumps(name)}:{json.dumps(value)}" for name, value in members))

    expected = {name: WIDE_DEFAULTS.get(name) for name, _ in WIDE}
    expected.update({name: wide_value(i, kind, 0) for name, kind, i in present})
    expected.update({name: wide_value(i, kind, 1) for name, kind, i in repeated})
    inst = structs["Wide"].deserialize_with_protocol(data, JSN)
    assert plain(inst) == expected
    assert list(inst.to_dict()) == [name for name, _ in WIDE]


def test_named_fields_of_wide_structs_in_a_list(structs):
    # every element is indexed on its own
    rows = [{name: wide_value(i, kind, r) for i, (name, kind) in enumerate(WIDE) if (i + r) % 3} for r in range(4)]
    data = json.dumps({"payload": {"rows": [dict(reversed(row.items())) for row in rows]}}).encode()
    got = plain(structs["Rows"].deserialize_with_protocol(data, JSN).rows)
    assert got == [{name: row.get(name, WIDE_DEFAULTS.get(name)) for name, _ in WIDE} for row in rows]
