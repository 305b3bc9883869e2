"""The API used the way a program would, for the type checkers (mypy --strict
and pyright in strict mode) to check against the installed stubs.
assert_type pins what each call is declared to return. It also runs: a
server on a free local port, called by both clients."""

# pyright: strict

import asyncio
import socket
import sys
import tempfile
from pathlib import Path
from typing import Any

from typing_extensions import assert_type

import vantrel

IDL = """
namespace py demo
enum Color { RED, GREEN = 5 }
struct Point { 1: i32 x = 0, 2: i32 y = 0 }
struct Shape { 1: required string name, 2: list<Point> points, 3: Color color = Color.GREEN }
exception NotFound { 1: string message }
service Canvas {
  Shape get(1: string name) throws (1: NotFound nf),
  i32 count(),
  oneway void clear(),
}
"""


class NotFound(Exception):
    """Named like the declared exception; its attributes fill the struct."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.message = f"no shape {name}"


SHAPES: dict[str, dict[str, Any]] = {"tri": {"name": "tri", "points": [{"x": 1, "y": 2}]}}


def get(name: str) -> dict[str, Any]:
    if name not in SHAPES:
        raise NotFound(name)
    return SHAPES[name]


async def count() -> int:
    await asyncio.sleep(0)
    return len(SHAPES)


def health(sock: socket.socket) -> None:
    with sock:
        sock.recv(4096)
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


async def async_health(sock: socket.socket) -> None:
    loop = asyncio.get_running_loop()
    with sock:
        await loop.sock_recv(sock, 4096)
        await loop.sock_sendall(sock, b"HTTP/1.1 204 No Content\r\n\r\n")


def schema() -> vantrel.ThriftParser:
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    assert_type(parser.list_structs(), list[str])
    assert_type(parser.list_services(), list[str])
    assert_type(parser.list_enums(), list[str])
    assert_type(parser.list_includes(), list[str])
    assert_type(parser.namespaces(), dict[str, str])
    assert_type(parser.get_enum("Color"), dict[str, int] | None)
    assert parser.get_struct("Nope") is None

    shape = parser.get_struct("Shape")
    assert shape is not None
    assert_type(shape.name, str)
    for field in shape.fields:
        assert_type(field, vantrel.ThriftField)
        assert_type((field.id, field.name, field.required), tuple[int, str, bool])

    service = parser.get_service("Canvas")
    assert service is not None
    assert_type(service.name, str)
    assert_type(service.methods, list[vantrel.PyThriftMethod])
    method = service.get_method("get")
    assert method is not None
    assert_type(method.name, str)
    assert_type(method.arguments, list[vantrel.ThriftField])
    assert_type(method.exceptions, list[vantrel.ThriftField])
    assert_type(method.oneway, bool)
    return parser


def parse_files() -> None:
    with tempfile.TemporaryDirectory() as folder:
        shared = Path(folder, "shared")
        shared.mkdir()
        (shared / "shared.thrift").write_text("struct Point { 1: i32 x }\n")
        main = Path(folder, "main.thrift")
        main.write_text('include "shared.thrift"\nstruct Line { 1: shared.Point a, 2: shared.Point b }\n')
        parser = vantrel.ThriftParser()
        assert_type(parser.parse_file(main, include_dirs=[shared]), None)
        parser.parse_file(str(main), (str(shared),))
        assert parser.get_struct("shared.Point") is not None
        parser.parse_file(shared / "shared.thrift")


def serialization(parser: vantrel.ThriftParser) -> None:
    point = parser.get_struct("Point")
    shape = parser.get_struct("Shape")
    assert point is not None and shape is not None

    inst = shape(name="square", points=[point(x=3)])
    assert_type(inst, vantrel.ThriftStructInstance)
    assert_type(inst.struct_name, str)
    assert_type(inst.field_names(), list[str])
    assert_type(inst.to_dict(), dict[str, Any])
    # Fields are attributes whose types the schema gives at run time.
    color: int = inst.color
    inst.points = [point.new_instance(), point.new_instance_from_dict({"x": 1})]

    data = shape.serialize({"name": "tri", "points": [{"x": 1, "y": 2}]})
    assert_type(data, bytes)
    assert_type(shape.deserialize(data), vantrel.ThriftStructInstance)
    for protocol in (vantrel.ProtocolType.Binary, vantrel.ProtocolType.Compact, vantrel.ProtocolType.JSON):
        assert_type(protocol, vantrel.ProtocolType)
        encoded = shape.serialize_with_protocol(inst, protocol)
        assert_type(encoded, bytes)
        again = shape.deserialize_with_protocol(encoded, protocol=protocol)
        assert again.name == "square" and again.color == color

    for codec in (vantrel.BinaryProtocol, vantrel.CompactProtocol, vantrel.JSONProtocol):
        encoded = codec.serialize_struct(point, {"x": 1})
        assert_type(codec.deserialize_struct(struct_def=point, data=encoded), vantrel.ThriftStructInstance)
    assert vantrel.JSONProtocol().serialize_struct(point, point(y=2)) == b'{"1":["i32",0],"2":["i32",2]}'

    loose = vantrel.ThriftStructInstance("Point", x=1, y=2)
    assert point.serialize(loose) == point.serialize({"x": 1, "y": 2})

    assert_type(int(vantrel.ProtocolType.JSON), int)
    assert vantrel.TransportType.Buffered == 1
    assert vantrel.TransportType() == vantrel.TransportType.Framed


def make_server(parser: vantrel.ThriftParser) -> tuple[vantrel.ThriftServer, int]:
    service = parser.get_service("Canvas")
    assert service is not None
    server = vantrel.ThriftServer(service, workers=1, protocol=vantrel.ProtocolType.Binary)
    assert_type((server.workers, server.max_message_size), tuple[int, int])
    assert_type(server.transport, vantrel.TransportType)
    assert_type(server.protocol, vantrel.ProtocolType)
    server.workers = 2
    server.transport = vantrel.TransportType.Framed
    server.max_message_size = 1 << 20
    assert_type(server.shutdown_grace, float | None)
    server.shutdown_grace = None
    server.shutdown_grace = 2.5
    assert_type(server.address, tuple[str, int] | None)
    server.set_parser(parser)
    server.register_handler("get", get)
    server.register_handler("count", count)
    server.register_handler("clear", lambda: None)
    server.register_http_handler(async_health)
    server.clear_http_handler()
    server.register_http_handler(health)

    assert_type(server.serve("127.0.0.1", 0), None)
    host, port = server.wait_serving(timeout=10)
    assert_type(host, str)
    assert server.address == (host, port)
    return server, port


def blocking_calls(parser: vantrel.ThriftParser, port: int) -> None:
    service = parser.get_service("Canvas")
    assert service is not None
    client = vantrel.ThriftClient(service, "127.0.0.1", port, transport=vantrel.TransportType.Framed)
    client.set_parser(parser)
    assert_type(client.timeout, float | None)
    assert_type(client.max_message_size, int)
    assert_type(client.protocol, vantrel.ProtocolType)
    assert_type(client.transport, vantrel.TransportType)
    client.timeout = 5
    client.max_message_size = 1 << 20
    with client as same:
        assert_type(same, vantrel.ThriftClient)
        assert_type(client.is_open(), bool)
        # The result's type is the method's declared one, known at run time only.
        shape: vantrel.ThriftStructInstance = client.call("get", name="tri")
        assert shape.name == "tri"
        assert client.call("count") == 1
        assert client.call("clear") is None
        try:
            client.call("get", name="circle")
        except RuntimeError as error:  # a declared exception
            assert "nf" in str(error)
        try:
            client.call("unknown")
        except ValueError:
            pass
    client.timeout = None
    client.close()

    app_error = vantrel.ThriftApplicationException("no such method", type_=1)
    assert_type((app_error.message, app_error.type_), tuple[str, int])
    assert isinstance(app_error, Exception)


async def async_calls(parser: vantrel.ThriftParser, port: int) -> None:
    service = parser.get_service("Canvas")
    assert service is not None
    client = vantrel.AsyncThriftClient(service, "127.0.0.1", port, protocol=vantrel.ProtocolType.Binary)
    client.set_parser(parser)
    assert_type(client.timeout, float | None)
    assert_type(client.max_message_size, int)
    assert_type((client.transport, client.protocol), tuple[vantrel.TransportType, vantrel.ProtocolType])
    client.timeout = 2.5
    async with client as same:
        assert_type(same, vantrel.AsyncThriftClient)
        pending = client.call("count")
        assert_type(pending, asyncio.Future[Any])
        counts = await asyncio.gather(*(client.call("count") for _ in range(3)))
        assert counts == [1, 1, 1] and await pending == 1
        shape = await asyncio.wait_for(client.call("get", name="tri"), timeout=5)
        assert shape.name == "tri"
    assert not client.is_open()
    opened = client.open()
    assert_type(opened, asyncio.Future[None])
    await opened
    await client.close()


def main() -> None:
    assert_type(vantrel.__version__, str)
    parser = schema()
    parse_files()
    serialization(parser)
    server, port = make_server(parser)
    try:
        blocking_calls(parser, port)
        asyncio.run(async_calls(parser, port))
    finally:
        server.stop()
        assert_type(server.wait_stopped(10), bool)
    print("usage: ok", file=sys.stderr)


if __name__ == "__main__":
    main()
