"""ThriftServer: configuration, replies on the wire, connection errors, HTTP probes, lifecycle."""

import asyncio
import contextvars
import os
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import vantrel
from helpers import EVERY, EVERY_IDL, every_with_pieces, free_port, frame, h, message, plain, send_in_pieces

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact
JSN = vantrel.ProtocolType.JSON
FRAMED = vantrel.TransportType.Framed
BUFFERED = vantrel.TransportType.Buffered
EXCHANGES = pytest.mark.parametrize(
    "transport, protocol",
    [(FRAMED, BIN), (FRAMED, CMP), (FRAMED, JSN), (BUFFERED, BIN), (BUFFERED, JSN)],
    ids=["framed-binary", "framed-compact", "framed-json", "buffered-binary", "buffered-json"],
)
TIMEOUT = 10
CALL, REPLY, EXCEPTION, ONEWAY = 1, 2, 3, 4

IDL = EVERY_IDL + """
struct Point { 1: i32 x, 2: i32 y }
exception Oops { 1: string why, 2: i32 code }
exception Gone { 1: string text }

service Calc {
  i32 add(1: i32 a, 2: i32 b),
  void ping(),
  oneway void notify(1: string text),
  Point move(1: Point p, 2: i32 dx),
  string fail(1: i32 code) throws (1: Oops oops, 2: Gone gone),
  i32 unhandled(),
  i32 count(1: Every e),
}

// argument and result structs, to build calls and expected replies with
struct AddArgs { 1: i32 a, 2: i32 b }
struct NotifyArgs { 1: string text }
struct MoveArgs { 1: Point p, 2: i32 dx }
struct FailArgs { 1: i32 code }
struct CountArgs { 1: Every e }
struct Empty {}
struct AddResult { 0: i32 success }
struct PointResult { 0: Point success }
struct FailResult { 0: string success, 1: Oops oops, 2: Gone gone }
struct AppError { 1: string message, 2: i32 type }
"""


class Oops(Exception):
    def __init__(self, why, code):
        super().__init__(why)
        self.why, self.code = why, code


class Gone(Exception):
    pass


@pytest.fixture(scope="module")
def service(parser):
    return parser.get_service("Calc")


def wait_for(condition, timeout=TIMEOUT, describe=lambda: ""):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting {describe()}")
        time.sleep(0.002)


def fail(code):
    if code == 1:
        raise Oops("bad", 7)
    if code == 2:
        raise Gone("no more")
    if code == 3:
        raise KeyError("k")
    if code == 4:
        raise KeyboardInterrupt("stop")
    if code == 5:
        raise GeneratorExit("closing")
    return "fine"


HANDLERS = {
    "add": lambda a, b: a + b,
    "ping": lambda: 5,  # a void method ignores what its handler returns
    "notify": lambda text: None,
    "move": lambda p, dx: {"x": p.x + dx, "y": p.y},
    "fail": fail,
}


@pytest.fixture
def start(parser, service):
    """start(handlers, transport=..., protocol=..., http=None) -> (server, port), stopped afterwards."""
    started = []

    def make(handlers=HANDLERS, transport=FRAMED, protocol=BIN, http=None, workers=1):
        server = vantrel.ThriftServer(service, transport, workers, protocol)
        server.set_parser(parser)
        for name, handler in handlers.items():
            server.register_handler(name, handler)
        if http is not None:
            server.register_http_handler(http)
        port = free_port()
        server.serve("127.0.0.1", port)
        started.append(server)
        assert server.wait_serving(TIMEOUT) == ("127.0.0.1", port)
        return server, port

    yield make
    for server in started:
        server.stop()
    wait_for(lambda: not our_threads(), describe=our_threads)  # every server has ended and said so


def task_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:  # the thread has just ended
            pass
    return names


def our_threads():
    """The threads of servers (the asyncio clients' shared runtime stays)."""
    return [name for name in task_names() if name.startswith("vantrel") and name != "vantrel-client"]


class Peer:
    """A raw client socket that speaks one transport."""

    def __init__(self, port, transport=FRAMED):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.framed = transport is FRAMED

    def send(self, data):
        self.sock.sendall(frame(data) if self.framed else data)

    def read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError(f"stream ended after {data!r}")
            data += chunk
        return data

    def reply(self, expected_size):
        """One reply: by its frame, or (buffered) by the size expected."""
        if self.framed:
            (size,) = struct.unpack(">i", self.read(4))
            return self.read(size)
        return self.read(expected_size)

    def closed(self):
        """True when the server closes the connection without sending anything."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:  # closed with our bytes unread
            return True

    def close(self):
        self.sock.close()


def body(parser, protocol, struct_name, **values):
    return parser.get_struct(struct_name).serialize_with_protocol(values, protocol)


def call(parser, protocol, name, args_struct, seqid=0, mtype=CALL, **values):
    return message(protocol, name, mtype, seqid, body(parser, protocol, args_struct, **values))


# ---------------------------------------------------------------- configuration


def test_construction_defaults_properties_and_docs(service):
    server = vantrel.ThriftServer(service)
    assert (server.workers, server.transport, server.protocol) == (1, FRAMED, BIN)
    assert server.max_message_size == 100 * 1024 * 1024
    assert server.is_running() is False
    server.workers = 0
    server.transport, server.protocol = BUFFERED, JSN
    server.max_message_size = 10
    assert (server.workers, server.transport, server.protocol, server.max_message_size) == (0, BUFFERED, JSN, 10)
    assert server.stop() is None and server.clear_http_handler() is None  # harmless when idle
    assert vantrel.ThriftServer.__text_signature__ == "(service, transport=..., workers=1, protocol=...)"
    assert vantrel.ThriftServer.__doc__.strip() == ""
    for name, params in [("serve", "host, port"), ("stop", ""), ("is_running", ""), ("set_parser", "parser"),
                         ("register_handler", "method_name, handler"), ("register_http_handler", "handler"),
                         ("clear_http_handler", "")]:
        assert getattr(vantrel.ThriftServer, name).__text_signature__ == f"($self{', ' if params else ''}{params})"
    assert vantrel.ThriftServer.stop.__doc__.endswith(
        "Stop the running server (if any). This will notify the accept loop to exit\nand clear the `running` flag.")
    assert vantrel.ThriftServer.clear_http_handler.__doc__.endswith(
        "Remove the HTTP probe callback so all connections use Thrift only.")
    doc = vantrel.ThriftServer.register_http_handler.__doc__
    order = ["peeks", "`GET `", "socket.socket", "fileno=", "handler(sock)", "Thrift decoding",
             "health checks", "`GET /metrics`", "curl", "not a full HTTP server", "async def"]
    assert [doc.index(word) for word in order] == sorted(doc.index(word) for word in order)


@pytest.mark.parametrize(
    "make, error, name",
    [
        (lambda s: vantrel.ThriftServer("Calc"), TypeError, "service"),
        (lambda s: vantrel.ThriftServer(s, workers=-1), OverflowError, "workers"),
        (lambda s: vantrel.ThriftServer(s, workers=2**64), OverflowError, "workers"),
        (lambda s: vantrel.ThriftServer(s, transport=1), TypeError, "transport"),
        (lambda s: vantrel.ThriftServer(s).serve("127.0.0.1", 65536), OverflowError, "port"),
        (lambda s: vantrel.ThriftServer(s).serve(b"127.0.0.1", 1), TypeError, "host"),
        (lambda s: vantrel.ThriftServer(s).register_handler(1, len), TypeError, "method_name"),
        (lambda s: vantrel.ThriftServer(s).set_parser(None), TypeError, "parser"),
    ],
)
def test_argument_errors_name_the_argument(service, make, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        make(service)


def test_registration_asks_inspect_once_and_keeps_the_registry_on_failure(service, monkeypatch):
    import inspect

    server = vantrel.ThriftServer(service)
    assert server.register_handler("add", 42) is None  # not callable, and not checked now
    monkeypatch.setattr(inspect, "iscoroutinefunction", lambda f: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        server.register_handler("add", len)
    with pytest.raises(ZeroDivisionError):
        server.register_http_handler(len)


# ---------------------------------------------------------------- replies on the wire


def add_reply(parser, protocol, value, seqid):
    return message(protocol, "add", REPLY, seqid, body(parser, protocol, "AddResult", success=value))


def app_error(parser, protocol, name, seqid, text, code):
    return message(protocol, name, EXCEPTION, seqid, body(parser, protocol, "AppError", message=text, type=code))


# (method, args struct, arguments, reply message type, result struct or None for an AppError, result values)
REPLY_CASES = [
    ("add", "AddArgs", {"a": 2, "b": 3}, REPLY, "AddResult", {"success": 5}),
    ("add", "AddArgs", {"a": 2}, EXCEPTION, None, {"message": "TypeError: unsupported operand type(s) for +: "
                                                   "'int' and 'NoneType'", "type": 6}),
    ("ping", "Empty", {}, REPLY, "Empty", {}),
    ("move", "MoveArgs", {"p": {"x": 1, "y": 2}, "dx": 3}, REPLY, "PointResult", {"success": {"x": 4, "y": 2}}),
    ("fail", "FailArgs", {"code": 0}, REPLY, "FailResult", {"success": "fine"}),
    ("fail", "FailArgs", {"code": 1}, REPLY, "FailResult", {"oops": {"why": "bad", "code": 7}}),
    ("fail", "FailArgs", {"code": 2}, REPLY, "FailResult", {"gone": {"text": "Gone: no more"}}),
    ("fail", "FailArgs", {"code": 3}, EXCEPTION, None, {"message": "KeyError: 'k'", "type": 6}),
    ("fail", "FailArgs", {"code": 4}, EXCEPTION, None, {"message": "KeyboardInterrupt: stop", "type": 6}),
    ("fail", "FailArgs", {"code": 5}, EXCEPTION, None, {"message": "GeneratorExit: closing", "type": 6}),
    ("nope", "Empty", {}, EXCEPTION, None, {"message": "Unknown method: nope", "type": 1}),
    ("unhandled", "Empty", {}, EXCEPTION, None, {"message": "No handler registered for: unhandled", "type": 1}),
]


def as_coroutine_function(handler):
    async def run(*args, **kwargs):
        await asyncio.sleep(0)
        return handler(*args, **kwargs)
    return run


@EXCHANGES
@pytest.mark.parametrize("asynchronous", [False, True], ids=["plain", "async"])
def test_reply_bytes_for_every_path(start, parser, transport, protocol, asynchronous):
    # An async def handler answers exactly as a plain one, declared exceptions included.
    handlers = {name: as_coroutine_function(h) for name, h in HANDLERS.items()} if asynchronous else HANDLERS
    _, port = start(handlers, transport=transport, protocol=protocol)
    peer = Peer(port, transport)
    for seqid, (method, args, values, mtype, result, expected) in enumerate(REPLY_CASES, start=40):
        peer.send(call(parser, protocol, method, args, seqid, **values))
        want = message(protocol, method, mtype, seqid, body(parser, protocol, result or "AppError", **expected))
        assert peer.reply(len(want)) == want, method
    peer.close()


def test_binary_reply_bytes_by_hand(start, parser):
    _, port = start()
    peer = Peer(port)
    peer.send(call(parser, BIN, "add", "AddArgs", 9, a=1, b=2))
    assert peer.reply(0) == h("80010002 00000003 616464 00000009  08 0000 00000003  00")
    peer.send(call(parser, BIN, "nope", "Empty", 10))
    assert peer.reply(0) == h(
        "80010003 00000004 6e6f7065 0000000a  0b 0001 00000014") + b"Unknown method: nope" + h("08 0002 00000001 00")


@EXCHANGES
def test_oneway_calls_get_no_reply_of_any_kind(start, parser, transport, protocol):
    seen = []
    handlers = dict(HANDLERS, notify=lambda text: seen.append(text), fail=lambda code: 1 / 0)
    _, port = start(handlers, transport=transport, protocol=protocol)
    peer = Peer(port, transport)
    peer.send(call(parser, protocol, "notify", "NotifyArgs", 1, ONEWAY, text="hi"))
    peer.send(call(parser, protocol, "fail", "FailArgs", 2, ONEWAY, code=1))  # fails: still silent
    peer.send(call(parser, protocol, "nope", "Empty", 3, ONEWAY))
    peer.send(call(parser, protocol, "unhandled", "Empty", 4, ONEWAY))
    peer.send(call(parser, protocol, "add", "AddArgs", 5, a=1, b=1))
    want = add_reply(parser, protocol, 2, 5)
    assert peer.reply(len(want)) == want  # the first bytes on the wire answer the two-way call
    assert seen == ["hi"]


def test_message_types_other_than_oneway_are_calls(start, parser):
    _, port = start()
    peer = Peer(port)
    for mtype in (REPLY, EXCEPTION, 0, 99):
        peer.send(call(parser, BIN, "add", "AddArgs", mtype, mtype, a=mtype, b=1))
        assert peer.reply(0) == add_reply(parser, BIN, mtype + 1, mtype)


# 1: cut at every offset; 3 and 7: cuts inside headers, strings and list and
# map headers, with part of the header already read; 50: past the stretch of
# a long JSON string that is stepped through rather than searched.
@pytest.mark.parametrize("size", [1, 3, 7, 50])
@pytest.mark.parametrize("protocol", [BIN, JSN], ids=["binary", "json"])
def test_buffered_calls_arriving_in_pieces(start, parser, capfd, protocol, size):
    seen = []
    _, port = start({"count": lambda e: seen.append(plain(e)) or len(seen)}, transport=BUFFERED, protocol=protocol)
    capfd.readouterr()
    peer = Peer(port, BUFFERED)
    # back to back: a piece may hold the end of one call and the start of the next
    send_in_pieces(peer.sock, b"".join(call(parser, protocol, "count", "CountArgs", seqid, e=EVERY) for seqid in (1, 2)), size)
    for seqid in (1, 2):
        want = message(protocol, "count", REPLY, seqid, body(parser, protocol, "AddResult", success=seqid))
        assert peer.reply(len(want)) == want
    assert seen == [EVERY, EVERY]
    peer.sock.shutdown(socket.SHUT_WR)
    assert peer.closed()  # a clean end where the next call would begin
    assert lines(capfd.readouterr().err) == []


def test_buffered_call_trickling_in_byte_by_byte(start, parser):
    # Over 200 KB of small fields, a byte per segment: most reads bring one
    # byte or a few, and each goes on with the walk where the last one left it.
    _, port = start({"count": lambda e: len(e.groups["many"])}, transport=BUFFERED)
    data = call(parser, BIN, "count", "CountArgs", 1, e=every_with_pieces(12000))
    assert len(data) > 200_000
    peer = Peer(port, BUFFERED)
    send_in_pieces(peer.sock, data, 1, pause=0)
    want = message(BIN, "count", REPLY, 1, body(parser, BIN, "AddResult", success=12000))
    assert peer.reply(len(want)) == want


@EXCHANGES
def test_async_handlers(start, parser, transport, protocol):
    var = contextvars.ContextVar("var", default="unset")

    async def add(a, b):
        loop = asyncio.get_running_loop()
        await asyncio.sleep(0)
        var.set("set")  # each call runs in its own copy of the context
        return a + b + (loop is asyncio.get_running_loop())

    async def move(p, dx):
        return var.get()  # not a Point: the reply cannot be written

    _, port = start({"add": add, "move": move}, transport=transport, protocol=protocol)
    peer = Peer(port, transport)
    for seqid in range(2):
        peer.send(call(parser, protocol, "add", "AddArgs", seqid, a=1, b=2))
        want = add_reply(parser, protocol, 4, seqid)
        assert peer.reply(len(want)) == want
    peer.send(call(parser, protocol, "move", "MoveArgs", 3, dx=1))
    want = app_error(parser, protocol, "move", 3, "TypeError: 'str' object is not an instance of 'dict'", 6)
    assert peer.reply(len(want)) == want


@pytest.mark.parametrize("asynchronous", [False, True])
def test_calls_on_several_workers(start, parser, service, asynchronous):
    import threading

    async def async_add(a, b):
        return a + b

    _, port = start({"add": async_add if asynchronous else (lambda a, b: a + b)}, workers=2)
    failures = []

    def calls(offset):
        try:
            with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
                for i in range(300):
                    assert client.call("add", a=offset, b=i) == offset + i
        except Exception as error:  # reported below, not lost in the thread
            failures.append(error)

    threads = [threading.Thread(target=calls, args=(1000 * n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


SERVE_IN_A_CHILD = """
import sys, time
import vantrel
p = vantrel.ThriftParser()
p.parse(sys.stdin.read())
server = vantrel.ThriftServer(p.get_service("Calc"), workers=2)
server.set_parser(p)
async def add(a, b):
    return a + b
server.register_handler("add", add)
server.serve("127.0.0.1", int(sys.argv[1]))
time.sleep(60)
"""


def test_async_replies_that_settle_before_the_worker_waits(parser):
    # A server of its own process, so nothing slows its loop down: the
    # coroutine often ends before the worker waits for it, and the worker
    # resumes on the other thread.
    port = free_port()
    child = subprocess.Popen([sys.executable, "-c", SERVE_IN_A_CHILD, str(port)], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        child.stdin.write(IDL)
        child.stdin.close()
        for _ in range(500):
            try:
                peer = Peer(port)
                break
            except OSError:
                time.sleep(0.01)
        for seqid in range(5000):
            peer.send(call(parser, BIN, "add", "AddArgs", seqid, a=seqid, b=1))
            assert peer.reply(0) == add_reply(parser, BIN, seqid + 1, seqid)
        assert child.poll() is None
    finally:
        child.kill()
        child.wait()


def test_own_client_in_every_exchange(start, parser, service):
    for transport, protocol in [(FRAMED, BIN), (FRAMED, CMP), (FRAMED, JSN), (BUFFERED, BIN), (BUFFERED, JSN)]:
        _, port = start(transport=transport, protocol=protocol)
        with vantrel.ThriftClient(service, "127.0.0.1", port, transport, protocol) as client:
            client.set_parser(parser)
            assert client.call("add", a=20, b=22) == 42
            assert plain(client.call("move", p={"x": 1, "y": 1}, dx=-1)) == {"x": 0, "y": 1}
            assert client.call("ping") is None
            assert client.call("notify", text="x") is None
            with pytest.raises(RuntimeError, match="Service exception 'oops' \\(field 1\\)"):
                client.call("fail", code=1)
            with pytest.raises(vantrel.ThriftApplicationException, match="KeyError: 'k'"):
                client.call("fail", code=3)
            assert client.call("fail", code=0) == "fine"


def test_plain_handler_may_call_another_server(start, parser, service):
    _, backend = start()
    client = vantrel.ThriftClient(service, "127.0.0.1", backend)
    client.set_parser(parser)
    client.open()
    _, front = start({"add": lambda a, b: client.call("add", a=a, b=b) * 10})
    with vantrel.ThriftClient(service, "127.0.0.1", front) as c:
        assert c.call("add", a=1, b=2) == 30
    client.close()


def test_system_exit_in_a_handler_is_an_internal_error(start, parser, service):
    def add(a, b):
        raise SystemExit(3)

    _, port = start({"add": add, "ping": lambda: None})
    with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
        with pytest.raises(vantrel.ThriftApplicationException, match="^SystemExit: 3$"):
            client.call("add", a=1, b=2)
        assert client.call("ping") is None  # the worker lives on


def test_registered_non_callable_fails_at_call_time(start, parser, service):
    _, port = start({"add": 42})
    with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
        with pytest.raises(vantrel.ThriftApplicationException, match="TypeError: 'int' object is not callable"):
            client.call("add", a=1, b=2)


# ---------------------------------------------------------------- connection errors


def lines(text):
    return [line for line in text.splitlines() if line]


ADD_HEADER = h("80010001 00000003 616464 00000001")


@pytest.mark.parametrize(
    "transport, protocol, data, error",
    [
        (FRAMED, BIN, b"", None),  # connects and closes
        (FRAMED, BIN, frame(b""), None),  # a framed length of zero closes like the end of the stream
        (FRAMED, BIN, struct.pack(">i", -5), None),
        (FRAMED, BIN, struct.pack(">i", 10) + b"\x80\x01", None),  # ends inside the frame
        (FRAMED, BIN, frame(ADD_HEADER + h("08 0001")), None),  # ends inside the arguments
        (FRAMED, BIN, frame(h("80020001 00000003 616464 00000001 00")), "Bad version"),
        (FRAMED, BIN, frame(ADD_HEADER + h("7f")), "Invalid type"),
        (FRAMED, BIN, struct.pack(">i", 100 * 1024 * 1024 + 1), "exceeds the maximum message size"),
        (FRAMED, BIN, b"GETX" + bytes(20), "exceeds the maximum message size"),  # no space: Thrift, not HTTP
        (BUFFERED, BIN, b"", None),
        (BUFFERED, BIN, h("8001"), None),  # ends inside the first header
        (BUFFERED, BIN, ADD_HEADER + h("08 0001 0000"), None),  # ends inside the arguments
        (BUFFERED, BIN, ADD_HEADER + h("07 0001 00000003 00"), "connection error: Unknown field type byte 0x07 in buffered stream"),
        (BUFFERED, BIN, ADD_HEADER + h("0d 0001 0b 05 00000001 00000000 00 00"),
         "connection error: Unknown field type byte 0x05 in buffered stream"),
        (BUFFERED, BIN, h("80010001 ffffffff 616464"), "connection error: negative name length -1 in buffered message"),
        (BUFFERED, BIN, ADD_HEADER + h("0f 0001") + h("0f 00000001") * 70, "connection error: maximum nesting depth of 64 exceeded"),
        (BUFFERED, BIN, ADD_HEADER + h("0b 0001 00000010 6162"), None),  # ends inside a string
        (BUFFERED, BIN, ADD_HEADER + h("0b 0001 7fffffff"), "connection error: message exceeds the maximum message size"),
        (BUFFERED, JSN, b" \r\n", None),
        (BUFFERED, JSN, b'[1,"add",1,1,{"1":["str","]}', None),
        (BUFFERED, JSN, b" x[]", "connection error: expected JSON object or array at start of buffered message"),
    ],
)
def test_connection_errors_end_only_that_connection(start, parser, capfd, transport, protocol, data, error):
    _, port = start(transport=transport, protocol=protocol)
    capfd.readouterr()
    peer = Peer(port)
    peer.sock.sendall(data)
    peer.sock.shutdown(socket.SHUT_WR)
    assert peer.closed()
    with vantrel.ThriftClient(parser.get_service("Calc"), "127.0.0.1", port, transport, protocol) as client:
        client.set_parser(parser)
        assert client.call("add", a=1, b=1) == 2  # the others are served on
    err = lines(capfd.readouterr().err)
    if error is None:
        assert err == []
    else:
        assert len(err) == 1 and err[0].startswith("connection error: ") and error in err[0], err


def test_reset_in_the_middle_of_a_request_is_silent(start, capfd):
    _, port = start()
    capfd.readouterr()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(struct.pack(">i", 100) + b"\x80\x01")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    time.sleep(0.1)
    assert lines(capfd.readouterr().err) == []


def stderr_lines(capfd, count):
    """Waits for `count` lines on standard error and returns them."""
    seen = []
    wait_for(lambda: len(seen.extend(lines(capfd.readouterr().err)) or seen) >= count)
    return seen


def test_compact_has_no_buffered_transport(start, parser, capfd):
    _, port = start(transport=BUFFERED, protocol=CMP)
    capfd.readouterr()
    peer = Peer(port, BUFFERED)
    peer.send(call(parser, CMP, "add", "AddArgs", 1, a=1, b=1))
    assert peer.closed()
    assert stderr_lines(capfd, 1) == [
        "connection error: buffered RPC transport currently supports Binary and JSON protocols"]


def test_max_message_size_is_per_server(start, parser):
    server, port = start()
    server.stop()
    wait_for(lambda: not server.is_running())
    server.max_message_size = 30
    server.serve("127.0.0.1", port)
    wait_for(server.is_running)
    small = call(parser, BIN, "add", "AddArgs", 1, a=1, b=1)
    peer = Peer(port)
    peer.send(small)
    assert peer.reply(0) == add_reply(parser, BIN, 2, 1)
    peer.send(small + bytes(31 - len(small)))
    assert peer.closed()


# ---------------------------------------------------------------- HTTP probes


def http_get(port, request=b"GET /health HTTP/1.0\r\nHost: x\r\n\r\n", pause_after=None):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        if pause_after:
            sock.sendall(request[:pause_after])
            time.sleep(0.01)
            sock.sendall(request[pause_after:])
        else:
            sock.sendall(request)
        data = b""
        while chunk := sock.recv(4096):
            data += chunk
        return data


def plain_probe(seen):
    def probe(sock):
        seen.append(sock.getblocking())
        request = b""
        while not request.endswith(b"\r\n\r\n"):
            request += sock.recv(4096)
        sock.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + request.split(b" ")[0])
        sock.close()

    return probe


@pytest.mark.parametrize(
    "request_bytes, pause_after",
    [
        (b"GET /health HTTP/1.0\r\n\r\n", None),
        (b"DELETE /x HTTP/1.0\r\n\r\n", None),
        (b"DELETE /x HTTP/1.0\r\n\r\n", 5),  # "DELET", then the rest
        (b"OPTIONS * HTTP/1.0\r\n\r\n", 2),
        (b"CONNECT a:1 HTTP/1.0\r\n\r\n", None),
    ],
)
def test_plain_http_callback_gets_the_whole_request_on_a_blocking_socket(start, request_bytes, pause_after):
    seen = []
    _, port = start(http=plain_probe(seen))
    method = request_bytes.split(b" ")[0]
    assert http_get(port, request_bytes, pause_after) == b"HTTP/1.0 200 OK\r\n\r\n" + method
    assert seen == [True]


def test_async_http_callback_gets_a_non_blocking_socket(start):
    seen = []

    async def probe(sock):
        loop = asyncio.get_running_loop()
        seen.append(sock.getblocking())
        request = b""
        while not request.endswith(b"\r\n\r\n"):
            request += await loop.sock_recv(sock, 4096)
        await loop.sock_sendall(sock, b"HTTP/1.0 204 No Content\r\n\r\n")
        sock.close()

    _, port = start(http=probe)
    assert http_get(port) == b"HTTP/1.0 204 No Content\r\n\r\n"
    assert seen == [False]


@pytest.mark.parametrize("asynchronous", [False, True])
def test_failing_http_callback_is_a_connection_error(start, capfd, asynchronous):
    def probe(sock):
        raise ValueError("boom")

    async def async_probe(sock):
        raise ValueError("boom")

    _, port = start(http=async_probe if asynchronous else probe)
    capfd.readouterr()
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert stderr_lines(capfd, 1) == ["connection error: ValueError: boom"]


def test_thrift_still_served_beside_a_probe_and_http_without_a_probe_is_thrift(start, parser, service):
    _, port = start(http=plain_probe([]))
    with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
        client.set_parser(parser)
        assert client.call("add", a=1, b=2) == 3
    server, port = start()
    assert http_get(port) == b""  # read as a Thrift frame far too large: closed


# ---------------------------------------------------------------- lifecycle


def test_start_line_bind_and_stop(start, service, capfd):
    server, port = start(workers=3)
    out = capfd.readouterr().out
    assert out == f"ThriftServer (Framed, 3 workers) listening on 127.0.0.1:{port}\n"
    with pytest.raises(RuntimeError, match="^server already running$"):
        server.serve("127.0.0.1", port)
    other = vantrel.ThriftServer(service, BUFFERED)
    assert other.serve("127.0.0.1", port) is None
    time.sleep(0.2)
    captured = capfd.readouterr()
    assert captured.out == f"ThriftServer (Buffered, 1 workers) listening on 127.0.0.1:{port}\n"
    assert captured.err == f"bind error on 127.0.0.1:{port}: Address already in use (os error 98)\n"
    assert other.is_running() is False
    server.stop()
    assert server.wait_stopped(TIMEOUT) is True
    assert not server.is_running()
    assert capfd.readouterr().out == "shutdown requested\n"
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)


async def coroutine_add(a, b):
    return a + b


async def coroutine_probe(sock):
    await asyncio.get_running_loop().sock_recv(sock, 64)
    sock.close()


@pytest.mark.parametrize("handler, http, loops", [
    (lambda a, b: a + b, None, 0),
    (lambda a, b: a + b, plain_probe([]), 0),
    (coroutine_add, None, 3),
    (lambda a, b: a + b, coroutine_probe, 3),
], ids=["plain", "plain-http", "coroutine", "coroutine-http"])
def test_asyncio_loops_only_where_a_coroutine_can_run(start, handler, http, loops):
    _, port = start({"add": handler}, http=http, workers=3)
    # The blocking pool's threads (the hand-off of probes) never get one either.
    for _ in range(3 if http else 0):
        with socket.create_connection(("127.0.0.1", port)) as probe:
            probe.sendall(b"GET / HTTP/1.0\r\n\r\n")
            probe.recv(1)
    wait_for(lambda: task_names().count("vantrel-python-") == loops)
    time.sleep(0.1)
    names = task_names()
    assert names.count("vantrel-python-") == loops
    assert names.count("vantrel-worker") == 3
    assert (names.count("vantrel-blocker") > 0) == (http is not None)


def test_host_names_are_resolved(service, parser):
    server = vantrel.ThriftServer(service)
    server.set_parser(parser)
    server.register_handler("add", lambda a, b: a + b)
    port = free_port()
    server.serve("localhost", port)
    try:
        wait_for(server.is_running)
        with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
            assert client.call("add", a=1, b=2) == 3
    finally:
        server.stop()
        wait_for(lambda: not our_threads())


def test_worker_count_zero_means_the_cpus_but_at_least_two(service, capfd):
    server = vantrel.ThriftServer(service, workers=0)
    port = free_port()
    server.serve("127.0.0.1", port)
    server.stop()
    wait_for(lambda: not our_threads())
    assert capfd.readouterr().out.startswith(
        f"ThriftServer (Framed, {max(2, len(os.sched_getaffinity(0)))} workers) listening on 127.0.0.1:{port}\n")
    assert server.workers == 0


def test_serve_snapshots_the_handlers(start, parser, service):
    server, port = start({"add": lambda a, b: a + b})
    server.register_handler("add", lambda a, b: a * b)
    with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
        assert client.call("add", a=3, b=4) == 7
    server.stop()
    wait_for(lambda: not server.is_running())
    server.serve("127.0.0.1", port)
    wait_for(server.is_running)
    with vantrel.ThriftClient(service, "127.0.0.1", port) as client:
        assert client.call("add", a=3, b=4) == 12


def test_serve_stop_cycles_lose_no_stop_and_leave_nothing_behind(service, capfd):
    def fds():
        return len(os.listdir("/proc/self/fd"))

    server = vantrel.ThriftServer(service)
    port = free_port()
    wait_for(lambda: not our_threads(), describe=our_threads)  # servers of earlier tests have ended
    descriptors = fds()
    cycles = 1000
    for _ in range(cycles):
        server.serve("127.0.0.1", port)
        server.stop()  # often before the loop has bound: the request is latched
    # Every serve's thread is named before serve() returns: once none is left,
    # each has said why it ended.
    wait_for(lambda: not our_threads(), describe=our_threads)
    out, err = capfd.readouterr()
    assert out.count("shutdown requested") + err.count("bind error") == cycles
    assert fds() == descriptors
    assert server.is_running() is False
    with socket.create_server(("127.0.0.1", port)):
        pass  # the port is free


SCRIPT_PRELUDE = """
import asyncio, os, signal, socket, sys, time
import vantrel
p = vantrel.ThriftParser()
p.parse("service S { i32 add(1: i32 a, 2: i32 b) }")
server = vantrel.ThriftServer(p.get_service("S"), workers=2)
server.set_parser(p)
async def add(a, b):
    await asyncio.sleep(0)
    return a + b
server.register_handler("add", add)
port = int(sys.argv[1])
server.serve("127.0.0.1", port)
while not server.is_running():
    time.sleep(0.005)
client = vantrel.ThriftClient(p.get_service("S"), "127.0.0.1", port)
client.open()
assert client.call("add", a=1, b=2) == 3
"""


def run_script(body, *args):
    script = SCRIPT_PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, str(free_port()), *args], capture_output=True, text=True,
                          timeout=60)


def test_announced_length_commits_no_memory_before_the_bytes_arrive():
    run = run_script("""
        import resource
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(4)]
        for sock in socks:
            sock.sendall((99 * 1024 * 1024).to_bytes(4, "big") + bytes(1000))
        time.sleep(0.3)
        assert client.call("add", a=2, b=2) == 4  # served meanwhile
        print("grown", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before, flush=True)
    """)
    assert run.returncode == 0, run.stderr
    (grown,) = [int(line.split()[1]) for line in run.stdout.splitlines() if line.startswith("grown ")]
    assert grown < 30_000  # KiB: far below the 4 x 99 MiB announced


def test_ctrl_c_stops_the_server_and_still_reaches_python():
    run = run_script("""
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            sys.stdout.write("no KeyboardInterrupt\\n")  # one write: another thread prints too
        except KeyboardInterrupt:
            sys.stdout.write("KeyboardInterrupt\\n")  # one write: another thread prints too
        while server.is_running():
            time.sleep(0.005)
        time.sleep(0.2)  # the watch is removed once the loop has ended
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            sys.stdout.write("KeyboardInterrupt again\\n")  # one write: another thread prints too
    """)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert sorted(out[1:3]) == ["KeyboardInterrupt", "received Ctrl+C, shutting down"]  # from two threads
    assert out[3:] == ["KeyboardInterrupt again"]  # the watch is gone, Python's own handler remains


def test_ctrl_c_interrupts_a_blocking_call_of_the_main_thread():
    run = run_script("""
        import threading
        quiet, other = socket.socketpair()  # nothing ever arrives
        quiet.settimeout(5)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            quiet.recv(1)
        except KeyboardInterrupt:
            sys.stdout.write("KeyboardInterrupt after %.1f s\\n" % (time.monotonic() - started))
    """)
    assert run.returncode == 0, run.stderr
    (took,) = [float(line.split()[2]) for line in run.stdout.splitlines() if line.startswith("KeyboardInterrupt after")]
    assert 0.1 < took < 3  # at the signal, not at the socket's 5 s timeout


def test_interpreter_exit_while_serving_is_clean():
    run = run_script("""
        client.close()
        sys.exit(3)
    """)
    assert run.returncode == 3, run.stderr
    assert run.stderr == ""
    assert run.stdout.splitlines()[-1] == "shutdown requested"


def test_interpreter_exit_with_a_call_in_a_coroutine_handler():
    run = run_script("""
        async def slow(a, b):
            await asyncio.sleep(30)
        server.stop()
        while server.is_running():
            time.sleep(0.005)
        server.register_handler("add", slow)
        server.serve("127.0.0.1", port)
        while not server.is_running():
            time.sleep(0.005)
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(bytes.fromhex("00000013 80010001 00000003 616464 00000000 00"))
        time.sleep(0.2)
    """)
    assert run.returncode == 0, run.stderr
    assert "Fatal" not in run.stderr
