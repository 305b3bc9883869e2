"""Stopping, draining and exiting: what happens to a server, its calls and the process around it."""

import asyncio
import gc
import os
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import vantrel
from helpers import start_server

IDL = """
exception Refused { 1: string why }
service S {
  i32 add(1: i32 a, 2: i32 b),
  i32 slow(1: double seconds) throws (1: Refused refused),
  oneway void note(1: i32 n)
}
"""

TIMEOUT = 10

# ---------------------------------------------------------------- in this process


@pytest.fixture
def serve(parser):
    """serve(handlers, grace=5.0, workers=2) -> (server, port); stopped and waited for afterwards."""
    servers = []

    def make(handlers, grace=5.0, workers=2):
        server, port = start_server(parser, "S", handlers, grace, workers)
        servers.append(server)
        assert server.address == ("127.0.0.1", port) and port != 0
        return server, port

    yield make
    for server in servers:
        server.stop()
        assert server.wait_stopped(TIMEOUT)


def client(parser, port, timeout=TIMEOUT):
    c = vantrel.ThriftClient(parser.get_service("S"), "127.0.0.1", port)
    c.set_parser(parser)
    c.timeout = timeout
    c.open()
    return c


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    return False


class Calls:
    """Calls of `slow` on threads of their own, each on its own connection; outcomes by index."""

    def __init__(self, parser, port, seconds, count=1):
        self.outcomes = [None] * count
        self.threads = [threading.Thread(target=self.run, args=(client(parser, port), i, seconds)) for i in range(count)]
        for t in self.threads:
            t.start()

    def run(self, c, i, seconds):
        try:
            self.outcomes[i] = c.call("slow", seconds=seconds)
        except Exception as e:  # what the caller saw
            self.outcomes[i] = e

    def join(self):
        for t in self.threads:
            t.join(TIMEOUT)
            assert not t.is_alive()
        return self.outcomes


def slow_handlers(started, cancelled):
    """A plain and an async def `slow` that note when they start and when they are cancelled."""

    def plain(seconds):
        started.release()
        time.sleep(seconds)
        return 1

    async def coroutine(seconds):
        started.release()
        try:
            await asyncio.sleep(seconds)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return 1

    return {"plain": plain, "async": coroutine}


@pytest.mark.parametrize("kind", ["plain", "async"])
def test_stop_drains_calls_in_flight_and_refuses_new_connections(parser, serve, kind):
    started, cancelled = threading.Semaphore(0), threading.Event()
    server, port = serve({"slow": slow_handlers(started, cancelled)[kind]})
    idle = client(parser, port)  # connected, no call: closed by the drain
    calls = Calls(parser, port, 0.5, count=2)
    for _ in range(2):
        assert started.acquire(timeout=TIMEOUT)
    began = time.monotonic()
    server.stop()
    assert refused(port)  # at once, while both calls still run
    assert server.address is None and not server.is_running()
    assert calls.join() == [1, 1]  # answered
    assert server.wait_stopped(TIMEOUT) is True
    assert 0.3 < time.monotonic() - began < 4
    assert not cancelled.is_set()
    with pytest.raises(OSError, match="^IO error: failed to fill whole buffer$"):  # the server closed it
        idle.call("add", a=1, b=2)


@pytest.mark.parametrize("kind", ["plain", "async"])
@pytest.mark.parametrize("grace", [0, 0.3])
def test_calls_still_running_at_the_deadline_lose_their_connection(parser, serve, kind, grace):
    started, cancelled = threading.Semaphore(0), threading.Event()
    seconds = 1.5 if kind == "plain" else 30  # a plain handler cannot be cancelled: it runs to its end
    server, port = serve({"slow": slow_handlers(started, cancelled)[kind]}, grace=grace)
    calls = Calls(parser, port, seconds)
    assert started.acquire(timeout=TIMEOUT)
    began = time.monotonic()
    server.stop()
    (outcome,) = calls.join()
    assert isinstance(outcome, OSError)
    assert grace <= time.monotonic() - began < grace + 1
    assert server.wait_stopped(TIMEOUT) is True
    assert cancelled.is_set() == (kind == "async")


def test_grace_none_waits_for_the_call(parser, serve):
    started, cancelled = threading.Semaphore(0), threading.Event()
    server, port = serve({"slow": slow_handlers(started, cancelled)["async"]}, grace=None)
    calls = Calls(parser, port, 1.0)
    assert started.acquire(timeout=TIMEOUT)
    server.stop()
    assert server.wait_stopped(0.5) is False
    assert calls.join() == [1]
    assert server.wait_stopped(TIMEOUT) is True


def test_shutdown_grace_property(parser):
    server = vantrel.ThriftServer(parser.get_service("S"))
    assert server.shutdown_grace == 5.0
    for value in (0, 2.5, None):
        server.shutdown_grace = value
        assert server.shutdown_grace == value
    for bad, error in ((-1, ValueError), (float("inf"), ValueError), ("1", TypeError)):
        with pytest.raises(error):
            server.shutdown_grace = bad


def slow_call(seqid, seconds):
    """A framed Binary call of slow(seconds)."""
    body = b"\x04\x00\x01" + struct.pack(">d", seconds) + b"\x00"
    data = struct.pack(">Ii", 0x80010001, 4) + b"slow" + struct.pack(">i", seqid) + body
    return struct.pack(">i", len(data)) + data


def test_an_async_handler_whose_peer_goes_is_cancelled(parser, serve):
    started, cancelled = threading.Semaphore(0), threading.Event()
    _, port = serve({"slow": slow_handlers(started, cancelled)["async"]})
    c = client(parser, port, timeout=0.3)
    with pytest.raises(TimeoutError):
        c.call("slow", seconds=30)  # the timeout closes the connection
    assert cancelled.wait(TIMEOUT)
    # A pipelined next call is not a peer that went away; its end is.
    cancelled.clear()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(slow_call(1, 30) + slow_call(2, 30))
    assert started.acquire(timeout=TIMEOUT)
    assert not cancelled.wait(0.3)
    sock.close()
    assert cancelled.wait(TIMEOUT)


def test_async_tasks_are_held_until_they_end(parser, serve, capfd):
    # The task's only references are its own cycle (task, coroutine, event,
    # waiter): a collection must not destroy it mid-call.
    refs = []

    async def slow(seconds):
        event = asyncio.Event()
        refs.append((asyncio.get_running_loop(), weakref.ref(event)))
        await event.wait()
        return 7

    _, port = serve({"slow": slow})
    calls = Calls(parser, port, 0)
    deadline = time.monotonic() + TIMEOUT
    while not refs and time.monotonic() < deadline:
        time.sleep(0.01)
    gc.collect()
    loop, ref = refs[0]
    event = ref()
    assert event is not None
    loop.call_soon_threadsafe(event.set)
    assert calls.join() == [7]
    assert "destroyed" not in capfd.readouterr().err


@pytest.mark.parametrize("port_kind", ["busy", "never served"])
def test_wait_serving_reports_why_it_is_not_serving(parser, port_kind):
    server = vantrel.ThriftServer(parser.get_service("S"))
    if port_kind == "never served":
        with pytest.raises(RuntimeError, match="call serve"):
            server.wait_serving(1)
        assert server.wait_stopped(0) is True
        return
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        server.serve("127.0.0.1", port)
        with pytest.raises(OSError, match=r"^Address already in use \(os error 98\)$"):
            server.wait_serving(TIMEOUT)
    assert server.address is None
    assert server.wait_stopped(TIMEOUT) is True


def test_wait_arguments(parser, serve):
    server, _ = serve({"add": lambda a, b: a + b})
    for wait in (server.wait_serving, server.wait_stopped):
        with pytest.raises(ValueError, match="non-negative"):
            wait(-1)
        with pytest.raises(TypeError):
            wait("1")
    assert server.wait_stopped(0.05) is False
    assert server.wait_stopped(timeout=0) is False


def test_address_follows_the_latest_serve(parser, serve):
    server, port = serve({"add": lambda a, b: a + b})
    server.stop()
    assert server.wait_stopped(TIMEOUT)
    assert server.address is None
    with pytest.raises(RuntimeError, match="stopped"):
        server.wait_serving(1)
    server.serve("127.0.0.1", 0)
    host, again = server.wait_serving(TIMEOUT)
    assert server.address == (host, again)


def test_stop_is_never_lost_while_connections_arrive(parser):
    # Connections arrive without pause; each stop must take effect whatever
    # else the accept loop had in hand.
    server = vantrel.ThriftServer(parser.get_service("S"), workers=2)
    server.set_parser(parser)
    server.register_handler("add", lambda a, b: a + b)
    server.serve("127.0.0.1", 0)
    _, port = server.wait_serving(TIMEOUT)
    done = threading.Event()

    def churn():
        while not done.is_set():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                pass

    churners = [threading.Thread(target=churn) for _ in range(4)]
    for t in churners:
        t.start()
    try:
        for _ in range(30):
            server.stop()
            assert server.wait_stopped(TIMEOUT) is True
            assert refused(port)
            server.serve("127.0.0.1", port)
            assert server.wait_serving(TIMEOUT) == ("127.0.0.1", port)
    finally:
        done.set()
        for t in churners:
            t.join()
        server.stop()
        assert server.wait_stopped(TIMEOUT)


def test_stop_with_every_worker_busy_closes_the_port_at_once(parser, serve):
    release = threading.Event()
    started = threading.Semaphore(0)

    def slow(seconds):
        started.release()
        release.wait(TIMEOUT)
        return 2

    server, port = serve({"slow": slow}, workers=1)
    calls = Calls(parser, port, 0)
    assert started.acquire(timeout=TIMEOUT)
    waiting = socket.create_connection(("127.0.0.1", port))  # in the backlog: the one worker is busy
    server.stop()
    assert refused(port)
    release.set()
    assert calls.join() == [2]
    assert server.wait_stopped(TIMEOUT)
    waiting.close()


# ---------------------------------------------------------------- the process around it

CHILD_PRELUDE = f"""
import asyncio, os, signal, socket, sys, threading, time
import vantrel
sys.path.insert(0, {os.path.dirname(__file__)!r})
from helpers import start_server

IDL = {IDL!r}
p = vantrel.ThriftParser()
p.parse(IDL)
started = threading.Semaphore(0)


def serve(handlers, workers=2, grace=5.0):
    return start_server(p, "S", handlers, grace, workers)


def connect(port, timeout=30):
    c = vantrel.ThriftClient(p.get_service("S"), "127.0.0.1", port)
    c.set_parser(p)
    c.timeout = timeout
    c.open()
    return c


def call_in_background(port, seconds, count):
    def run():
        try:
            connect(port).call("slow", seconds=seconds)
        except Exception:
            pass
    for _ in range(count):
        threading.Thread(target=run, daemon=True).start()


def add(a, b):
    return a + b


def busy(seconds):
    started.release()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass
    return 1


async def waits(seconds):
    started.release()
    await asyncio.sleep(seconds)
    return 1


def say(*words):
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())
"""


def run_child(body, timeout=60):
    began = time.monotonic()
    run = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body)], capture_output=True,
                         text=True, timeout=timeout)
    return run, time.monotonic() - began


EXIT_SITUATIONS = {
    "a connection accepted": """
        server, port = serve({"add": add})
        assert connect(port).call("add", a=1, b=2) == 3
    """,
    "async calls in flight": """
        server, port = serve({"slow": waits})
        call_in_background(port, 30, 3)
        for _ in range(3):
            started.acquire()
    """,
    "a plain handler still busy": """
        server, port = serve({"slow": busy}, grace=0.2)
        call_in_background(port, 30, 1)
        started.acquire()
    """,
    "calls queued behind a busy worker": """
        server, port = serve({"slow": busy}, workers=1, grace=0.2)
        call_in_background(port, 30, 4)
        started.acquire()
        time.sleep(0.1)
    """,
}

ENDINGS = {
    "end of script": ("", 0),
    "sys.exit": ("sys.exit(3)", 3),
    "Ctrl+C": ("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", -signal.SIGINT),
}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("situation", EXIT_SITUATIONS)
def test_the_process_exits_as_asked_whatever_the_server_is_doing(situation, ending):
    code, status = ENDINGS[ending]
    run, took = run_child(textwrap.dedent(EXIT_SITUATIONS[situation]) + code)
    assert run.returncode == status, run.stderr
    if ending == "Ctrl+C":
        lines = run.stderr.splitlines()
        assert lines[0] == "Traceback (most recent call last):" and lines[-1] == "KeyboardInterrupt", run.stderr
        assert "Exception ignored" not in run.stderr and "terminate" not in run.stderr
    else:
        assert run.stderr == ""
    assert took < 20


def test_ctrl_c_from_another_process_stops_the_server_while_clients_connect():
    child = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent("""
        server, port = serve({"add": add})
        def churn():
            while True:
                try:
                    connect(port, timeout=1).call("add", a=1, b=2)
                except Exception:
                    pass
        for _ in range(4):
            threading.Thread(target=churn, daemon=True).start()
        say("ready")
        try:
            server.wait_stopped()
        except KeyboardInterrupt:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                say("still accepting")
            except ConnectionRefusedError:
                say("refused")
        say("stopped", server.wait_stopped(10), server.is_running())
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while "ready" not in child.stdout.readline():
            pass
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert "received Ctrl+C, shutting down" in lines and "refused" in lines  # from two threads, in either order
    assert lines[-1] == "stopped True False"
    assert err == ""


def test_a_process_that_ignores_ctrl_c_keeps_serving():
    run, _ = run_child("""
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        server, port = serve({"add": add})
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)
        say("serving", server.is_running(), connect(port).call("add", a=2, b=2))
    """)
    assert run.returncode == 0, run.stderr
    assert "serving True 4" in run.stdout.splitlines()
    assert "received Ctrl+C" not in run.stdout


def test_system_exit_escaping_a_worker_loop_is_reported_and_the_loop_serves_on():
    run, _ = run_child("""
        async def exits(a, b):
            asyncio.get_running_loop().call_soon(sys.exit, 5)
            return a + b
        server, port = serve({"add": exits}, workers=1)
        c = connect(port, timeout=5)
        say("answers", [c.call("add", a=i, b=1) for i in range(3)])
    """)
    assert run.returncode == 0, run.stderr
    assert "answers [1, 2, 3]" in run.stdout.splitlines()
    assert run.stderr.count("SystemExit: 5") == 3
