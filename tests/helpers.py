"""Small helpers shared by the tests."""

import asyncio
import socket
import struct
import time

import vantrel


def h(text):
    """Bytes from hex text; blanks are ignored."""
    return bytes.fromhex(text.replace(" ", ""))


def plain(value):
    """Instances (recursively) as dicts, for comparisons."""
    if isinstance(value, vantrel.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


class Mutator:
    """An integer (1) whose __index__ first runs an action, such as changing the container that holds it."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


# ---------------------------------------------------------------- RPC messages


def varint(n):
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append(n & 0x7F | 0x80)
        n >>= 7


def zigzag(n):
    return (n << 1) ^ (n >> 31)


def message(protocol, name, mtype, seqid, body):
    """One whole message around an encoded body struct (JSON: the object text)."""
    raw = name.encode()
    if protocol is vantrel.ProtocolType.Binary:
        return struct.pack(">Ii", 0x80010000 | mtype, len(raw)) + raw + struct.pack(">i", seqid) + body
    if protocol is vantrel.ProtocolType.Compact:
        return bytes([0x82, mtype << 5 | 1]) + varint(zigzag(seqid)) + varint(zigzag(len(raw))) + raw + body
    return b'[1,"%s",%d,%d,%s]' % (raw, mtype, seqid, body)


def frame(data):
    return struct.pack(">i", len(data)) + data


def start_server(parser, service_name, handlers, grace=5.0, workers=2):
    """A server of `service_name` on a free port of 127.0.0.1, serving once this returns: (server, port)."""
    server = vantrel.ThriftServer(parser.get_service(service_name), workers=workers)
    server.set_parser(parser)
    for name, handler in handlers.items():
        server.register_handler(name, handler)
    server.shutdown_grace = grace
    server.serve("127.0.0.1", 0)
    return server, server.wait_serving(10)[1]


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def send_in_pieces(sock, data, size, pause=0.0002):
    """Sends `data` `size` bytes at a time, each piece its own segment, so the peer reads them apart."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    view = memoryview(data)
    for i in range(0, len(data), size):
        sock.sendall(view[i : i + size])
        if pause:
            time.sleep(pause)


# ---------------------------------------------------------------- a message with every kind of value

# For the buffered transports, which find a message's end by walking it.
EVERY_IDL = """
struct Piece { 1: i32 v, 2: string s }
struct Every {
  1: bool b, 2: byte y, 3: i16 s, 4: double d, 5: i64 l, 6: binary raw, 7: set<i64> ids,
  8: map<string, list<Piece>> groups, 9: list<map<i32, string>> maps, 10: Piece one,
}
"""

# Strings longer than a few bytes, with quotes, backslashes and brackets that
# a JSON walker must see as text.
EVERY = {
    "b": True,
    "y": -3,
    "s": 300,
    "d": -2.5e-300,
    "l": -(2**40),
    "raw": bytes(range(256)),
    "ids": [7],
    "groups": {'a]"}\\' + "x" * 40: [{"v": 1, "s": "p" * 20 + '\\"' + "q" * 20 + "]}"}], "": []},
    "maps": [{1: "one", -2: ""}, {}],
    "one": {"v": 5, "s": "five"},
}


def every_with_pieces(count):
    """EVERY with `count` more small structs."""
    return dict(EVERY, groups=dict(EVERY["groups"], many=[{"v": i, "s": "s%d" % i} for i in range(count)]))


# ---------------------------------------------------------------- the Shapes service of the interop tests

SHAPES_IDL = """
struct Point { 1: i32 x, 2: i32 y }

struct Shape {
  1: string name,
  2: list<Point> points,
  3: map<string, i64> attrs,
  4: set<string> tags,
  5: optional Point centre,
  6: double area,
  7: bool closed,
  8: binary blob,
  9: map<i32, list<string>> groups,
}

exception NotFound { 1: string what, 2: i32 code }

service Shapes {
  Shape echo(1: Shape shape),
  i64 total(1: list<i64> values, 2: map<string, list<i32>> groups),
  Point find(1: string name) throws (1: NotFound missing),
  void reset(),
  oneway void record(1: string event),
  list<string> events(),
  string broken(),
}
"""

SHAPE = {
    "name": "tri\u00e4ngle \u2713",
    "points": [{"x": 0, "y": 0}, {"x": -(2**31), "y": 2**31 - 1}],
    "attrs": {"min": -(2**63), "max": 2**63 - 1, "": 0},
    "tags": ["b", "a"],
    "centre": {"x": 1, "y": 2},
    "area": -1.5e-300,
    "closed": True,
    "blob": bytes(range(256)),
    "groups": {-1: ["x", ""], 7: []},
}

# Its structs for Apache thrift's protocol classes, as field tables like the
# ones generated code holds. A type is a base type's name, ("list" | "set",
# element), ("map", key, value) or ("struct", {id: (name, type)}).
POINT = ("struct", {1: ("x", "i32"), 2: ("y", "i32")})
SHAPE_TYPE = (
    "struct",
    {
        1: ("name", "string"),
        2: ("points", ("list", POINT)),
        3: ("attrs", ("map", "string", "i64")),
        4: ("tags", ("set", "string")),
        5: ("centre", POINT),
        6: ("area", "double"),
        7: ("closed", "bool"),
        8: ("blob", "binary"),
        9: ("groups", ("map", "i32", ("list", "string"))),
    },
)
NOT_FOUND = ("struct", {1: ("what", "string"), 2: ("code", "i32")})

# name: (argument fields, result fields); a oneway method has no result.
SHAPES_METHODS = {
    "echo": ({1: ("shape", SHAPE_TYPE)}, {0: ("success", SHAPE_TYPE)}),
    "total": (
        {1: ("values", ("list", "i64")), 2: ("groups", ("map", "string", ("list", "i32")))},
        {0: ("success", "i64")},
    ),
    "find": ({1: ("name", "string")}, {0: ("success", POINT), 1: ("missing", NOT_FOUND)}),
    "reset": ({}, {}),
    "record": ({1: ("event", "string")}, None),
    "events": ({}, {0: ("success", ("list", "string"))}),
    "broken": ({}, {0: ("success", "string")}),
}


def wire_type(desc):
    from thrift.Thrift import TType  # only the Apache peers' tests get here, after their importorskip

    name = desc if isinstance(desc, str) else desc[0]
    return getattr(TType, "STRING" if name == "binary" else name.upper())


def read_value(iprot, desc):
    if isinstance(desc, str):
        return getattr(iprot, "read" + desc.capitalize())()
    kind, *inner = desc
    if kind == "struct":
        return read_struct(iprot, inner[0])
    begin, end = (getattr(iprot, f"read{kind.capitalize()}{part}") for part in ("Begin", "End"))
    size = begin()[-1]
    if kind == "map":
        value = {}
        for _ in range(size):
            key = read_value(iprot, inner[0])
            value[key] = read_value(iprot, inner[1])
    else:
        value = (set if kind == "set" else list)(read_value(iprot, inner[0]) for _ in range(size))
    end()
    return value


def read_struct(iprot, fields):
    """A dict of every field, None where absent; unknown fields are skipped."""
    value = dict.fromkeys(name for name, _ in fields.values())
    iprot.readStructBegin()
    while True:
        _, ftype, fid = iprot.readFieldBegin()
        if ftype == wire_type("stop"):
            break
        if fid in fields and wire_type(fields[fid][1]) == ftype:
            value[fields[fid][0]] = read_value(iprot, fields[fid][1])
        else:
            iprot.skip(ftype)
        iprot.readFieldEnd()
    iprot.readStructEnd()
    return value


def write_value(oprot, desc, value):
    if isinstance(desc, str):
        getattr(oprot, "write" + desc.capitalize())(value)
        return
    kind, *inner = desc
    if kind == "struct":
        write_struct(oprot, inner[0], value)
        return
    begin, end = (getattr(oprot, f"write{kind.capitalize()}{part}") for part in ("Begin", "End"))
    begin(*map(wire_type, inner), len(value))
    if kind == "map":
        for key, item in value.items():
            write_value(oprot, inner[0], key)
            write_value(oprot, inner[1], item)
    else:
        for item in value:
            write_value(oprot, inner[0], item)
    end()


def write_struct(oprot, fields, value):
    oprot.writeStructBegin("S")
    for fid, (name, desc) in sorted(fields.items()):
        if value.get(name) is not None:
            oprot.writeFieldBegin(name, wire_type(desc), fid)
            write_value(oprot, desc, value[name])
            oprot.writeFieldEnd()
    oprot.writeFieldStop()
    oprot.writeStructEnd()


class Awaited:
    """An AsyncThriftClient driven by tests written for the blocking client:
    each operation is awaited on a loop of its own."""

    NOT_OPEN = "AsyncThriftClient is not open; await client.open() first"

    def __init__(self, client):
        object.__setattr__(self, "client", client)
        object.__setattr__(self, "loop", asyncio.new_event_loop())

    def run(self, method):
        async def run():
            return await method()

        return self.loop.run_until_complete(run())

    def call(self, method_name, **kwargs):
        return self.run(lambda: self.client.call(method_name, **kwargs))

    def open(self):
        return self.run(self.client.open)

    def close(self):
        return self.run(self.client.close)

    def __getattr__(self, name):  # is_open, set_parser, the properties
        return getattr(self.client, name)

    def __setattr__(self, name, value):
        setattr(self.client, name, value)
