"""AsyncThriftClient against vantrel's own server: futures, ordering, cancellation, the dropped connection."""

import asyncio
import socket
import subprocess
import sys
import threading
import time

import pytest

import vantrel
from helpers import free_port, plain

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact
JSN = vantrel.ProtocolType.JSON
FRAMED = vantrel.TransportType.Framed
BUFFERED = vantrel.TransportType.Buffered
EXCHANGES = [(FRAMED, BIN), (FRAMED, CMP), (FRAMED, JSN), (BUFFERED, BIN), (BUFFERED, JSN)]
NOT_OPEN = "AsyncThriftClient is not open; await client.open() first"

IDL = """
struct Point { 1: i32 x, 2: i32 y }
exception Oops { 1: string why }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  Point move(1: Point p, 2: i32 dx),
  string fail(1: i32 code) throws (1: Oops oops),
  oneway void note(1: string text),
  i32 slow(1: i32 ms),
  string big(1: i32 size),
}
"""


class Oops(Exception):
    def __init__(self, why):
        self.why = why


@pytest.fixture(scope="module")
def service(parser):
    return parser.get_service("Calc")


NOTES = []


def fail(code):
    if code == 1:
        raise Oops("declared")
    raise ValueError("undeclared")


async def slow(ms):
    await asyncio.sleep(ms / 1000)
    return ms


HANDLERS = {
    "add": lambda a, b: a + b,
    "move": lambda p, dx: {"x": p.x + dx, "y": p.y},
    "fail": fail,
    "note": lambda text: NOTES.append(text),
    "slow": slow,
    "big": lambda size: "x" * size,
}


def serve(parser, service, transport=FRAMED, protocol=BIN):
    server = vantrel.ThriftServer(service, transport, 2, protocol)
    server.set_parser(parser)
    for name, handler in HANDLERS.items():
        server.register_handler(name, handler)
    port = free_port()
    server.serve("127.0.0.1", port)
    deadline = time.monotonic() + 10
    while not server.is_running():
        assert time.monotonic() < deadline
        time.sleep(0.005)
    return server, port


@pytest.fixture(scope="module")
def servers(parser, service):
    """One server per transport and protocol, for the whole module."""
    # (the setting enums compare by value and do not hash: keyed by int)
    started = {(int(t), int(p)): serve(parser, service, t, p) for t, p in EXCHANGES}
    yield {key: port for key, (_, port) in started.items()}
    for server, _ in started.values():
        server.stop()


@pytest.fixture
def client(servers, parser, service):
    def make(transport=FRAMED, protocol=BIN, port=None):
        port = port or servers[(int(transport), int(protocol))]
        c = vantrel.AsyncThriftClient(service, "127.0.0.1", port, transport, protocol)
        c.set_parser(parser)
        return c

    return make


LOOPS = {"asyncio": asyncio.new_event_loop}
try:
    import uvloop

    LOOPS["uvloop"] = uvloop.new_event_loop
except ImportError:  # every test then runs on asyncio's own loop only
    pass

loop_factory = asyncio.new_event_loop


@pytest.fixture(autouse=True, params=list(LOOPS))
def event_loop_kind(request):
    """Every test runs on asyncio's own loop and on uvloop's."""
    global loop_factory
    loop_factory = LOOPS[request.param]
    yield
    loop_factory = asyncio.new_event_loop


def run(coroutine):
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(coroutine)


def test_signatures_defaults_and_properties(service):
    cls = vantrel.AsyncThriftClient
    assert cls.__text_signature__ == "(service, host, port, transport=..., protocol=...)"
    assert "open" in cls.__doc__ and "call" in cls.__doc__ and "close" in cls.__doc__
    assert cls.is_open.__doc__.endswith(
        "Returns `True` if the client currently holds an open TCP connection.\n"
        "A concurrent in-flight call is also reported as open.")
    for name, params in [("open", ""), ("close", ""), ("is_open", ""), ("set_parser", "parser"),
                         ("__aenter__", ""), ("__aexit__", "_exc_type, _exc_value, _traceback"),
                         ("call", "method_name, **kwargs")]:
        assert getattr(cls, name).__text_signature__ == f"($self{', ' if params else ''}{params})"
    c = cls(service, "127.0.0.1", 1)
    assert (c.transport, c.protocol, c.max_message_size, c.is_open()) == (FRAMED, BIN, 100 * 1024 * 1024, False)
    c.transport, c.protocol, c.max_message_size = BUFFERED, JSN, 10
    assert (c.transport, c.protocol, c.max_message_size) == (BUFFERED, JSN, 10)
    with pytest.raises(TypeError, match="'service'"):
        cls("Calc", "127.0.0.1", 1)
    with pytest.raises(OverflowError, match="'port'"):
        cls(service, "127.0.0.1", 70000)


@pytest.mark.parametrize("transport, protocol", EXCHANGES)
def test_calls_in_every_exchange(client, transport, protocol):
    async def main():
        c = client(transport, protocol)
        await c.open()
        assert c.is_open()
        assert await c.call("add", a=2, b=3) == 5
        assert plain(await c.call("move", p={"x": 1, "y": 2}, dx=3)) == {"x": 4, "y": 2}
        assert await asyncio.gather(*[c.call("add", a=i, b=100) for i in range(10)]) == [i + 100 for i in range(10)]
        with pytest.raises(RuntimeError, match="Service exception 'oops' \\(field 1\\)"):
            await c.call("fail", code=1)
        with pytest.raises(vantrel.ThriftApplicationException, match="ValueError: undeclared"):
            await c.call("fail", code=2)
        assert await c.call("note", text="hi") is None
        assert await c.call("add", a=1, b=1) == 2  # the connection stayed in step
        assert await c.close() is None
        assert not c.is_open()
        assert await c.close() is None  # closing a closed client

    run(main())


def test_errors_raised_at_the_call_and_by_the_future(client, service):
    async def main():
        c = client()
        with pytest.raises(OSError, match="^" + NOT_OPEN.replace("(", "\\(").replace(")", "\\)") + "$"):
            await c.call("add", a=1, b=2)
        with pytest.raises(ValueError, match="^Unknown method: nope$"):
            c.call("nope")  # at once: no future
        with pytest.raises(TypeError):
            c.call("add", a="one")  # at once: the argument cannot be written
        port = free_port()
        refused = vantrel.AsyncThriftClient(service, "127.0.0.1", port)
        with pytest.raises(OSError, match=f"^connect to 127.0.0.1:{port}: "):
            await refused.open()

    run(main())


@pytest.mark.parametrize("method", ["open", "close", "__aenter__", "call"])
def test_no_running_loop_fails_at_once(client, method):
    c = client()
    args = ("add",) if method == "call" else ()
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(c, method)(*args)
    with pytest.raises(RuntimeError, match="no running event loop"):
        c.__aexit__(None, None, None)


def test_async_with_and_is_open_during_a_call(client):
    async def main():
        async with client() as c:
            assert isinstance(c, vantrel.AsyncThriftClient) and c.is_open()
            pending = c.call("slow", ms=100)
            await asyncio.sleep(0.02)
            assert c.is_open()  # a call in flight holds the connection
            assert await pending == 100
        assert not c.is_open()

    run(main())


def test_a_call_never_awaited_is_still_sent(client):
    async def main():
        c = client()
        await c.open()
        c.call("note", text="unawaited")
        c.call("add", a=1, b=2)  # never awaited either
        assert await c.call("add", a=0, b=0) == 0  # queued behind both
        await c.close()

    NOTES.clear()
    run(main())
    assert NOTES == ["unawaited"]


def test_cancelled_while_receiving_drops_the_connection(client):
    async def main():
        c = client()
        await c.open()
        cut = asyncio.ensure_future(c.call("slow", ms=300))
        queued = asyncio.ensure_future(c.call("add", a=1, b=1))
        await asyncio.sleep(0.05)
        cut.cancel()
        with pytest.raises(OSError, match="not open"):
            await queued  # never reads the reply meant for the cancelled call
        assert not c.is_open()
        await c.open()
        assert await c.call("add", a=2, b=2) == 4
        await c.close()

    run(main())


def test_cancelled_while_sending_drops_the_connection(parser, service):
    # A peer that accepts and never reads: a large call stays part-sent.
    listener = socket.create_server(("127.0.0.1", 0))
    held = []
    threading.Thread(target=lambda: held.append(listener.accept()), daemon=True).start()

    async def main():
        c = vantrel.AsyncThriftClient(service, "127.0.0.1", listener.getsockname()[1])
        c.set_parser(parser)
        await c.open()
        stuck = asyncio.ensure_future(c.call("note", text="x" * 20_000_000))
        queued = asyncio.ensure_future(c.call("add", a=1, b=1))
        await asyncio.sleep(0.1)
        assert c.is_open() and not stuck.done()
        stuck.cancel()
        with pytest.raises(OSError, match="not open"):
            await queued
        assert not c.is_open()

    try:
        run(main())
    finally:
        for conn, _ in held:
            conn.close()
        listener.close()


def test_cancelled_while_queued_leaves_the_queue_only(client):
    async def main():
        c = client()
        await c.open()
        first = c.call("slow", ms=100)
        waiting = asyncio.ensure_future(c.call("add", a=1, b=1))
        last = c.call("add", a=2, b=2)
        await asyncio.sleep(0.02)
        waiting.cancel()
        assert await first == 100
        assert await last == 4
        assert c.is_open()
        await c.close()

    run(main())


def test_wait_for_timeout_drops_the_connection(client):
    async def main():
        c = client()
        await c.open()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.call("slow", ms=500), 0.05)
        for _ in range(100):
            if not c.is_open():
                break
            await asyncio.sleep(0.005)
        assert not c.is_open()

    run(main())


def test_reply_over_the_size_limit_drops_the_connection(client):
    async def main():
        c = client()
        c.max_message_size = 1000
        await c.open()
        assert len(await c.call("big", size=100)) == 100
        with pytest.raises(OSError, match="^I/O error: .*exceeds the maximum message size of 1000 bytes"):
            await c.call("big", size=5000)
        assert not c.is_open()

    run(main())


@pytest.mark.parametrize("when", ["calls in flight", "calls just ended", "calls never awaited"])
def test_clients_dropped_without_close(client, when):
    """The socket of a client let go of while the runtime may still be using
    it: its last reference must not be dropped on this thread."""

    async def main():
        for n in range(100):
            c = client()
            await c.open()
            calls = [c.call("add", a=n, b=i) for i in range(4)]
            if when == "calls just ended":
                assert await asyncio.gather(*calls) == [n + i for i in range(4)]
            del c
            if when == "calls in flight":
                assert await asyncio.gather(*calls) == [n + i for i in range(4)]
        # a client opened afterwards still gets its replies
        c = client()
        await c.open()
        assert await c.call("add", a=1, b=2) == 3
        await c.close()

    run(main())


def test_result_after_the_loop_closed_is_dropped_quietly(client, capfd):
    loop = loop_factory()
    c = client()
    pending = []

    async def start():
        await c.open()
        pending.append(c.call("slow", ms=100))  # answered after the loop is gone

    loop.run_until_complete(start())
    loop.close()
    time.sleep(0.3)
    captured = capfd.readouterr()
    assert pending and "Traceback" not in captured.err and "closed" not in captured.err


EXIT_SCRIPT = """
import asyncio, atexit, sys, time
held = []
if sys.argv[2] == "let go last":
    atexit.register(held.clear)  # runs after vantrel's own exit hook, which stops the runtime
import vantrel
p = vantrel.ThriftParser()
p.parse("service S { i32 add(1: i32 a, 2: i32 b), i32 slow(1: i32 ms) }")
service = p.get_service("S")
server = vantrel.ThriftServer(service)
async def slow(ms):
    await asyncio.sleep(ms / 1000)
    return ms
server.register_handler("slow", slow)
server.serve("127.0.0.1", int(sys.argv[1]))
while not server.is_running():
    time.sleep(0.005)

async def main():
    c = vantrel.AsyncThriftClient(service, "127.0.0.1", int(sys.argv[1]))
    await c.open()
    if sys.argv[2] == "let go last":
        assert await c.call("slow", ms=1) == 1
        held.append(c)  # open, and let go of once the runtime has stopped
    else:
        c.call("slow", ms=5000)  # still in flight at exit
    await asyncio.sleep(0.1)

asyncio.run(main())
sys.exit(4)
"""


@pytest.mark.parametrize("client_goes", ["with main()", "let go last"])
def test_interpreter_exit_with_calls_in_flight_is_clean(client_goes):
    run = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(free_port()), client_goes], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 4, run.stderr
    assert "Fatal" not in run.stderr and "Traceback" not in run.stderr
