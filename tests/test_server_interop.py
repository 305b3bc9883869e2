"""ThriftServer against independent Thrift clients over strict Binary, framed and buffered."""

import asyncio
import time

import pytest

import vantrel
from helpers import SHAPE, SHAPES_IDL, SHAPES_METHODS, SHAPE_TYPE, free_port, read_struct, write_struct

thriftpy2 = pytest.importorskip("thriftpy2")
pytest.importorskip("thrift")
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from thriftpy2.protocol import TBinaryProtocolFactory  # noqa: E402
from thriftpy2.rpc import make_client  # noqa: E402
from thriftpy2.thrift import TApplicationException as Thriftpy2ApplicationException  # noqa: E402
from thriftpy2.transport import TBufferedTransportFactory, TFramedTransportFactory  # noqa: E402


def with_methods(*methods):
    return SHAPES_IDL.replace("  string broken(),\n", "  string broken(),\n" + "".join(f"  {m},\n" for m in methods))


# The server declares one method it has no handler for; the peers also know
# two that the server never heard of, with arguments it has to skip.
SERVED_IDL = with_methods("i32 unhandled()")
PEER_IDL = with_methods("i32 unhandled()", "i32 vanished(1: Shape shape)", "oneway void lost(1: string event)")


def wait_until(condition):
    deadline = time.monotonic() + 30  # a guard against hanging, not a measurement
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not change state")
        time.sleep(0.005)


# ---------------------------------------------------------------- the vantrel server


class NotFound(Exception):
    """Named like the IDL exception: its attributes become the exception struct."""

    def __init__(self, what, code):
        super().__init__(what)
        self.what = what
        self.code = code


def find(name):
    if name != "a":
        raise NotFound(name, 404)
    return {"x": 1, "y": 2}


def broken():
    raise ValueError("it broke")


@pytest.fixture(scope="module", params=["Framed", "Buffered"])
def server(request):
    transport = getattr(vantrel.TransportType, request.param)
    parser = vantrel.ThriftParser()
    parser.parse(SERVED_IDL)
    server = vantrel.ThriftServer(
        parser.get_service("Shapes"), transport=transport, workers=1, protocol=vantrel.ProtocolType.Binary
    )
    server.set_parser(parser)
    events = []

    async def total(values, groups):
        await asyncio.sleep(0)
        return sum(values) + sum(sum(g) for g in groups.values())

    async def recorded():
        return list(events)

    for name, handler in {
        "echo": lambda shape: shape,
        "total": total,
        "find": find,
        "reset": events.clear,
        "record": lambda event: events.append(event),
        "events": recorded,
        "broken": broken,
    }.items():
        server.register_handler(name, handler)
    port = free_port()
    server.serve("127.0.0.1", port)
    wait_until(server.is_running)
    yield port, transport
    server.stop()
    wait_until(lambda: not server.is_running())


# ---------------------------------------------------------------- the peers


def thriftpy2_plain(value):
    """thriftpy2 structs (recursively) as dicts."""
    if hasattr(value, "thrift_spec"):
        return {spec[1]: thriftpy2_plain(getattr(value, spec[1])) for spec in value.thrift_spec.values()}
    if isinstance(value, list):
        return [thriftpy2_plain(v) for v in value]
    if isinstance(value, dict):
        return {k: thriftpy2_plain(v) for k, v in value.items()}
    return value


class Thriftpy2Peer:
    """A thriftpy2 client of the IDL loaded at run time."""

    def __init__(self, module, port, transport):
        framed = transport is vantrel.TransportType.Framed
        factory = TFramedTransportFactory() if framed else TBufferedTransportFactory()
        self.module = module
        self.client = make_client(
            module.Shapes,
            "127.0.0.1",
            port,
            proto_factory=TBinaryProtocolFactory(strict_read=True, strict_write=True),
            trans_factory=factory,
            timeout=60_000,  # only against hanging
        )
        self.NotFound = module.NotFound
        self.ApplicationException = Thriftpy2ApplicationException

    def call(self, name, /, **args):
        if args.get("shape") is not None:
            args["shape"] = self.shape(args["shape"])
        return thriftpy2_plain(getattr(self.client, name)(**args))

    def shape(self, value):
        Point, fields = self.module.Point, dict(value)
        if fields.get("points") is not None:
            fields["points"] = [Point(**p) for p in fields["points"]]
        if fields.get("centre") is not None:
            fields["centre"] = Point(**fields["centre"])
        if fields.get("tags") is not None:
            fields["tags"] = set(fields["tags"])
        return self.module.Shape(**fields)

    def close(self):
        self.client.close()


class ApacheNotFound(Exception):
    """The Apache peer's own NotFound, as generated code would declare it."""

    def __init__(self, what=None, code=None):
        super().__init__(what)
        self.what, self.code = what, code


class ApachePeer:
    """What a generated Apache thrift client does: the arguments struct out, the result struct back."""

    METHODS = dict(
        SHAPES_METHODS,
        unhandled=({}, {0: ("success", "i32")}),
        vanished=({1: ("shape", SHAPE_TYPE)}, {0: ("success", "i32")}),
        lost=({1: ("event", "string")}, None),
    )
    NotFound = ApacheNotFound
    ApplicationException = TApplicationException

    def __init__(self, port, transport):
        socket = TSocket.TSocket("127.0.0.1", port)
        socket.setTimeout(60_000)  # only against hanging
        factory = (
            TTransport.TFramedTransportFactory()
            if transport is vantrel.TransportType.Framed
            else TTransport.TBufferedTransportFactory()
        )
        self.trans = factory.getTransport(socket)
        self.trans.open()
        self.prot = TBinaryProtocol.TBinaryProtocol(self.trans, strictRead=True, strictWrite=True)
        self.seqid = 0

    def call(self, name, /, **args):
        arg_fields, result_fields = self.METHODS[name]
        self.seqid += 1
        mtype = TMessageType.CALL if result_fields is not None else TMessageType.ONEWAY
        self.prot.writeMessageBegin(name, mtype, self.seqid)
        write_struct(self.prot, arg_fields, args)
        self.prot.writeMessageEnd()
        self.trans.flush()
        if result_fields is None:
            return None
        reply_name, reply_type, reply_seqid = self.prot.readMessageBegin()
        assert (reply_name, reply_seqid) == (name, self.seqid)
        if reply_type == TMessageType.EXCEPTION:
            error = TApplicationException()
            error.read(self.prot)
            self.prot.readMessageEnd()
            raise error
        assert reply_type == TMessageType.REPLY
        result = read_struct(self.prot, result_fields)
        self.prot.readMessageEnd()
        if result.get("missing") is not None:
            raise ApacheNotFound(**result["missing"])
        if result_fields and result["success"] is None:  # as generated code does
            raise TApplicationException(TApplicationException.MISSING_RESULT, f"{name} failed: unknown result")
        return result.get("success")

    def close(self):
        self.trans.close()


@pytest.fixture(scope="module")
def thriftpy2_module(tmp_path_factory):
    path = tmp_path_factory.mktemp("idl") / "shapes.thrift"
    path.write_text(PEER_IDL)
    return thriftpy2.load(str(path), module_name="shapes_server_interop_thrift")


@pytest.fixture(params=["thriftpy2", "apache"])
def client(request, server, thriftpy2_module):
    port, transport = server
    if request.param == "thriftpy2":
        peer = Thriftpy2Peer(thriftpy2_module, port, transport)
    else:
        peer = ApachePeer(port, transport)
    yield peer
    peer.close()


# ---------------------------------------------------------------- the tests


def test_struct_argument_and_result(client):
    back = client.call("echo", shape=SHAPE)
    assert sorted(back.pop("tags")) == sorted(SHAPE["tags"])  # thriftpy2 gives sets as lists
    assert back == {k: v for k, v in SHAPE.items() if k != "tags"}
    # absent fields stay absent both ways
    assert client.call("echo", shape={"name": "bare"}) == dict.fromkeys(SHAPE) | {"name": "bare"}


def test_messages_larger_than_the_socket_buffers(client):
    # Both directions cross several buffer fills.
    shape = {"name": "x" * 200_000, "points": [{"x": i, "y": -i} for i in range(20_000)], "blob": bytes(100_000)}
    assert client.call("echo", shape=shape) == dict.fromkeys(SHAPE) | shape


def test_containers_reach_an_async_handler(client):
    values = [2**62, 2**62 - 1, -5]
    groups = {"a": [1, 2, 3], "b": [], "\u00fc": [-(2**31)]}
    assert client.call("total", values=values, groups=groups) == sum(values) + 6 - 2**31
    assert client.call("total", values=[], groups={}) == 0


def test_declared_exception_and_result(client):
    assert client.call("find", name="a") == {"x": 1, "y": 2}
    with pytest.raises(client.NotFound) as info:
        client.call("find", name="nope \u2713")
    assert (info.value.what, info.value.code) == ("nope \u2713", 404)
    assert client.call("find", name="a") == {"x": 1, "y": 2}


def test_void_and_oneway_calls(client):
    assert client.call("reset") is None
    assert client.call("record", event="first") is None
    assert client.call("lost", event="unknown to the server") is None
    assert client.call("record", event="second \u2713") is None
    # answered with its own reply: nothing was sent back for the oneway calls
    assert client.call("events") == ["first", "second \u2713"]


@pytest.mark.parametrize(
    "name, args, type_, text",
    [
        ("vanished", {"shape": SHAPE}, 1, "Unknown method: vanished"),
        ("unhandled", {}, 1, "No handler registered for: unhandled"),
        ("broken", {}, 6, "ValueError: it broke"),
        # the async handler's sum does not fit the declared i64
        ("total", {"values": [2**62, 2**62], "groups": {}}, 6, "OverflowError: "),
    ],
    ids=["unknown", "unhandled", "handler-failure", "result-out-of-range"],
)
def test_application_exception_to_the_peer(client, name, args, type_, text):
    with pytest.raises(client.ApplicationException) as info:
        client.call(name, **args)
    assert info.value.type == type_
    assert info.value.message.startswith(text)
    assert client.call("total", values=[1], groups={}) == 1
