#!/usr/bin/env python3
"""RPC round trips and server throughput: vantrel against the Thrift servers for Python.

Every server serves the service of bench/rpc.thrift, framed and strict Binary,
in a subprocess of its own:

- vantrel's ThriftServer with a plain handler and with an ``async def`` one,
  for each worker count of ``--workers``;
- thriftpy2's threaded server (``make_server``, Cython transport and protocol);
- Apache thrift's TThreadedServer and TThreadPoolServer (accelerated protocol);
- a native responder (C++, one thread, epoll, no Python) that answers every
  call with a precomputed reply: the limit the kernel and the load leave.

Throughput comes from a native load generator (C++, epoll) with 1 to 256
connections, one call in flight on each, so the client side never bounds the
figure. Round trips come from one blocking client per library on one
connection, client and server pinned to the same CPU; the same pinning for a
1 MiB reply received by vantrel's blocking client buffered and framed, from a
raw responder. Asyncio clients (vantrel's and thriftpy2's) gather 100 calls
per connection against the vantrel server, with one client and with 16.
Memory: the vantrel server's resident memory per idle connection, and its
change over a million calls.

Run it through ``make bench-rpc``, which builds the native tools, installs the
peers and generates the Apache thrift classes first. Options: ``--quick``,
``--markdown``, ``--workers 1,2``, ``--servers``, ``--connections``,
``--method``, ``--pin``, ``--no-round-trip``, ``--no-bulk``,
``--no-async-clients``, ``--no-memory``, ``--json PATH`` (the figures as
JSON, which bench/plot.py draws).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib.metadata
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from serialize import write_json

HERE = Path(__file__).resolve().parent
IDL_PATH = HERE / "rpc.thrift"
DEFAULT_GEN_DIR = HERE.parent / "build" / "bench-gen"
DEFAULT_TOOLS = HERE.parent / "build" / "bench"
HOST = "127.0.0.1"

CONNECTIONS = (1, 16, 64, 256)
POOL_THREADS = 10  # TThreadPoolServer's own default
IDLE_CONNECTIONS = 1000

NOTES: list[str] = []      # caveats printed under the tables
PROBLEMS: list[str] = []   # failures: the run exits with status 1


def note(text: str) -> None:
    if text not in NOTES:
        NOTES.append(text)


def problem(text: str) -> None:
    PROBLEMS.append(text)
    print(f"PROBLEM: {text}", flush=True)


# --------------------------------------------------------------------------
# The wire. The load generator sends one pre-encoded call and expects one
# known reply; both methods echo their argument, so every server's reply is
# the same bytes.

PING = {"seq": 7, "timestamp": 1_733_900_000_123, "host": "api-7.eu-west"}
ECHO_X = 1_234_567_890_123
CALL, REPLY = 1, 2
T_BOOL, T_I32, T_I64, T_STRING, T_STRUCT, T_LIST = 2, 8, 10, 11, 12, 15


def fields(*items: tuple[int, int, bytes]) -> bytes:
    """A Binary struct: (type, id, encoded value) per field, then the stop."""
    return b"".join(struct.pack(">bh", t, i) + v for t, i, v in items) + b"\x00"


def ping_fields(p: dict, ok: bool | None = None) -> bytes:
    host = p["host"].encode()
    items = [
        (T_I32, 1, struct.pack(">i", p["seq"])),
        (T_I64, 2, struct.pack(">q", p["timestamp"])),
        (T_STRING, 3, struct.pack(">i", len(host)) + host),
    ]
    if ok is not None:
        items.append((T_BOOL, 4, b"\x01" if ok else b"\x00"))
    return fields(*items)


def list_of(element_type: int, elements: list[bytes]) -> bytes:
    """A Binary list of already encoded elements."""
    return struct.pack(">bi", element_type, len(elements)) + b"".join(elements)


def message(name: str, mtype: int, body: bytes, seqid: int = 0) -> bytes:
    """A strict Binary message, unframed (as the buffered transport sends it)."""
    encoded = name.encode()
    return (struct.pack(">Ii", 0x80010000 | mtype, len(encoded)) + encoded
            + struct.pack(">i", seqid) + body)


def framed_message(name: str, mtype: int, body: bytes, seqid: int = 0) -> bytes:
    encoded = message(name, mtype, body, seqid)
    return struct.pack(">I", len(encoded)) + encoded


def wire_pair(method: str) -> tuple[bytes, bytes]:
    """The framed call and the framed reply for `method`."""
    if method == "echo":
        x = struct.pack(">q", ECHO_X)
        return (framed_message("echo", CALL, fields((T_I64, 1, x))),
                framed_message("echo", REPLY, fields((T_I64, 0, x))))
    return (framed_message("ping", CALL, fields((T_STRUCT, 1, ping_fields(PING)))),
            framed_message("ping", REPLY, fields((T_STRUCT, 0, ping_fields(PING, ok=True)))))


# --------------------------------------------------------------------------
# Servers, each run as `rpc.py serve KIND PORT` in a subprocess.

def load_thriftpy2():
    import thriftpy2
    return thriftpy2.load(str(IDL_PATH), module_name="bench_rpc_thrift")


def load_apache(gen_dir: Path):
    if not (gen_dir / "bench_rpc" / "Bench.py").exists():
        compiler = shutil.which("thrift")
        if compiler is None:
            raise RuntimeError(f"no generated classes in {gen_dir} and no thrift compiler to make them")
        gen_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run([compiler, "--gen", "py", "-out", str(gen_dir), str(IDL_PATH)], check=True)
    sys.path.insert(0, str(gen_dir))
    try:
        from bench_rpc import Bench, ttypes
    finally:
        sys.path.pop(0)
    return Bench, ttypes


def vantrel_service(name: str = "Bench"):
    import vantrel
    parser = vantrel.ThriftParser()
    parser.parse(IDL_PATH.read_text())
    return vantrel, parser, parser.get_service(name)


def serve_vantrel(port: int, workers: int, use_async: bool) -> None:
    vantrel, parser, service = vantrel_service()
    server = vantrel.ThriftServer(service, transport=vantrel.TransportType.Framed,
                                  workers=workers, protocol=vantrel.ProtocolType.Binary)
    server.set_parser(parser)

    def echo(x):
        return x

    def ping(p):
        return {"seq": p.seq, "timestamp": p.timestamp, "host": p.host, "ok": True}

    async def echo_async(x):
        return x

    async def ping_async(p):
        return {"seq": p.seq, "timestamp": p.timestamp, "host": p.host, "ok": True}

    server.register_handler("echo", echo_async if use_async else echo)
    server.register_handler("ping", ping_async if use_async else ping)

    def stop_and_serve_again(*_):
        # SIGUSR1 (the soak's stop/start under load): drained, then bound again.
        server.stop()
        server.wait_stopped()
        server.serve(HOST, port)
        server.wait_serving()

    signal.signal(signal.SIGUSR1, stop_and_serve_again)
    server.serve(HOST, port)
    try:
        while True:
            time.sleep(3600)
    finally:
        server.stop()


def serve_thriftpy2(port: int) -> None:
    from thriftpy2.protocol import TCyBinaryProtocolFactory
    from thriftpy2.rpc import make_server
    from thriftpy2.transport import TCyFramedTransportFactory

    module = load_thriftpy2()

    class Handler:
        def echo(self, x):
            return x

        def ping(self, p):
            return module.Pong(seq=p.seq, timestamp=p.timestamp, host=p.host, ok=True)

    # No idle timeout (make_server's default closes a connection after 3 s
    # without a call), like the other servers: idle connections are measured.
    server = make_server(module.Bench, Handler(), HOST, port,
                         proto_factory=TCyBinaryProtocolFactory(),
                         trans_factory=TCyFramedTransportFactory(), client_timeout=None)
    server.daemon = True  # connection threads must not hold the exit
    server.serve()


def serve_apache(port: int, gen_dir: Path, pool_threads: int | None) -> None:
    from thrift.protocol.TBinaryProtocol import TBinaryProtocolAcceleratedFactory
    from thrift.server import TServer
    from thrift.transport import TSocket, TTransport

    Bench, ttypes = load_apache(gen_dir)

    class Handler:
        def echo(self, x):
            return x

        def ping(self, p):
            return ttypes.Pong(seq=p.seq, timestamp=p.timestamp, host=p.host, ok=True)

    args = (Bench.Processor(Handler()), TSocket.TServerSocket(host=HOST, port=port),
            TTransport.TFramedTransportFactory(), TBinaryProtocolAcceleratedFactory())
    if pool_threads is None:
        server = TServer.TThreadedServer(*args, daemon=True)
    else:
        server = TServer.TThreadPoolServer(*args, daemon=True)
        server.setNumThreads(pool_threads)
    server.serve()


def serve_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="rpc.py serve")
    parser.add_argument("kind", choices=("vantrel", "vantrel-async", "thriftpy2",
                                         "thrift-threaded", "thrift-pool"))
    parser.add_argument("port", type=int)
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--threads", type=int, default=POOL_THREADS)
    parser.add_argument("--gen-dir", type=Path, default=DEFAULT_GEN_DIR)
    args = parser.parse_args(argv)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # SIGTERM ends the process through SystemExit, so a server's own stop runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.kind.startswith("vantrel"):
        serve_vantrel(args.port, args.workers, args.kind == "vantrel-async")
    elif args.kind == "thriftpy2":
        serve_thriftpy2(args.port)
    else:
        serve_apache(args.port, args.gen_dir, args.threads if args.kind == "thrift-pool" else None)
    return 0


# --------------------------------------------------------------------------
# A raw responder for large replies, `rpc.py respond PORT FILE [--buffered]`:
# it answers every call without arguments with the strict Binary message in
# FILE (unframed), the call's seqid copied in, framed unless --buffered. It
# serves one connection at a time. Nothing but a socket write is in the way,
# so a client's time for a large reply is mostly its own.

def read_exact(stream, size: int) -> bytes:
    data = stream.read(size)
    if len(data) < size:
        raise EOFError
    return data


def read_call_seqid(stream, buffered: bool) -> bytes:
    if buffered:
        # Without a frame the call's end is known only from its content:
        # with no arguments, the argument struct is its STOP byte.
        head = read_exact(stream, 8)
        call = head + read_exact(stream, struct.unpack(">i", head[4:])[0] + 5)
        if call[-1] != 0:
            raise ValueError("the responder answers calls without arguments only")
    else:
        call = read_exact(stream, struct.unpack(">I", read_exact(stream, 4))[0])
    name_length = struct.unpack(">i", call[4:8])[0]
    return call[8 + name_length:12 + name_length]


def respond_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="rpc.py respond")
    parser.add_argument("port", type=int)
    parser.add_argument("reply", type=Path, help="the reply message, strict Binary, unframed")
    parser.add_argument("--buffered", action="store_true")
    args = parser.parse_args(argv)

    reply = bytearray(args.reply.read_bytes())
    seqid_at = 8 + struct.unpack(">i", reply[4:8])[0]
    if not args.buffered:
        reply[:0] = struct.pack(">I", len(reply))
        seqid_at += 4
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with socket.create_server((HOST, args.port)) as listener:
        while True:
            connection, _ = listener.accept()
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with connection, connection.makefile("rb") as stream:
                while True:
                    try:
                        seqid = read_call_seqid(stream, args.buffered)
                    except EOFError:
                        break
                    reply[seqid_at:seqid_at + 4] = seqid
                    connection.sendall(reply)


def responder_spec(reply_file: Path, buffered: bool) -> ServerSpec:
    transport = "buffered" if buffered else "framed"
    return ServerSpec("respond", f"raw responder ({transport})",
                      [sys.executable, str(Path(__file__).resolve()), "respond", "{port}",
                       str(reply_file)] + (["--buffered"] if buffered else []), "native")


# --------------------------------------------------------------------------
# The parent's side of a server subprocess.

PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


@dataclass
class ServerSpec:
    key: str                  # the --servers name
    label: str                # the row title
    command: list[str]        # with {port} to fill in
    family: str               # vantrel, peer or native
    threads: int | None = None  # a pool: only this many connections are served


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class ServerProcess:
    """A server subprocess, optionally pinned to one CPU, ready once its port
    accepts a connection."""

    def __init__(self, spec: ServerSpec, cpu: int | None = None):
        self.spec = spec
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        command = [part.format(port=self.port) for part in spec.command]
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, preexec_fn=pin)
        self._wait_listening()

    def _wait_listening(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.spec.label} exited with status "
                                   f"{self.process.returncode}: {self.output()}")
            try:
                socket.create_connection((HOST, self.port), timeout=1).close()
                return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{self.spec.label} did not listen on port {self.port} "
                                   f"within {timeout:.0f} s: {self.output()}")
            time.sleep(0.02)

    def output(self, lines: int = 2) -> str:
        """The last lines the server printed: a traceback's last is its error."""
        self.log.seek(0)
        text = [line.strip() for line in self.log.read().decode(errors="replace").splitlines()
                if line.strip(" ^~")]
        return " | ".join(text[-lines:]) if text else "(no output)"

    def rss_kib(self) -> int:
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS line")

    def alive(self) -> bool:
        return self.process.poll() is None

    def stop(self) -> None:
        """SIGTERM; a server that crashes on the way out or does not stop
        within 5 s is a problem worth knowing about."""
        if self.log.closed:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                status = self.process.wait(timeout=5)
                if status not in (0, -signal.SIGTERM):
                    problem(f"{self.spec.label} ended with status {status} when stopped: {self.output()}")
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                problem(f"{self.spec.label} did not stop within 5 s of SIGTERM")
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def vantrel_spec(kind: str, workers: int) -> ServerSpec:
    title = "vantrel async" if kind == "vantrel-async" else "vantrel"
    return ServerSpec(kind, f"{title}, workers={workers}",
                      [sys.executable, str(Path(__file__).resolve()), "serve", kind, "{port}",
                       "--workers", str(workers)], "vantrel")


def server_specs(args, vantrel_ok: bool) -> list[ServerSpec]:
    """Every server, in table order; vantrel's once per worker count."""
    script = [sys.executable, str(Path(__file__).resolve()), "serve"]
    gen = ["--gen-dir", str(args.gen_dir)]
    specs = []
    if vantrel_ok:
        for kind in ("vantrel", "vantrel-async"):
            specs += [vantrel_spec(kind, w) for w in args.workers]
    specs += [
        ServerSpec("thriftpy2", "thriftpy2 threaded", script + ["thriftpy2", "{port}"], "peer"),
        ServerSpec("thrift-threaded", "thrift TThreadedServer",
                   script + ["thrift-threaded", "{port}"] + gen, "peer"),
        ServerSpec("thrift-pool", f"thrift TThreadPoolServer ({args.pool_threads} thr.)",
                   script + ["thrift-pool", "{port}", "--threads", str(args.pool_threads)] + gen,
                   "peer", threads=args.pool_threads),
        ServerSpec("native", "native responder",
                   [str(args.tools / "responder"), "--reply", args.reply.hex(), "--port", "{port}"],
                   "native"),
    ]
    return specs


# --------------------------------------------------------------------------
# The load generator.

@dataclass
class Load:
    rate: float
    p50: float
    p99: float
    mean: float
    calls: int
    active: int
    mismatched: int


def run_loadgen(args, port: int, connections: int, seconds: float | None = None,
                calls: int | None = None, cpu: int | None = None) -> Load:
    command = [str(args.tools / "loadgen"), "--port", str(port), "--call", args.call.hex(),
               "--reply", args.reply.hex(), "--connections", str(connections),
               "--warmup", str(args.warmup)]
    if calls is not None:
        command += ["--calls", str(calls)]
        limit = 600
    else:
        command += ["--seconds", str(seconds if seconds is not None else args.seconds)]
        limit = 60 + args.warmup + (seconds or args.seconds)
    if cpu is not None:
        command += ["--cpu", str(cpu)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=limit)
    if done.returncode != 0:
        raise RuntimeError(f"loadgen: {done.stderr.strip() or done.stdout.strip()}")
    figures = dict(item.split("=", 1) for item in done.stdout.split())
    result = Load(float(figures["rate"]), float(figures["p50_us"]), float(figures["p99_us"]),
                  float(figures["mean_us"]), int(figures["calls"]), int(figures["active"]),
                  int(figures["mismatched"]))
    if result.mismatched:
        raise RuntimeError(f"{result.mismatched} replies differ from the expected bytes: "
                           f"{done.stderr.strip()}")
    return result


# --------------------------------------------------------------------------
# Round trips: one blocking client on one connection, pinned with its server.

@dataclass
class RoundTrip:
    label: str
    p50: float | None = None
    mean: float | None = None
    skipped: bool = False
    key: str = ""  # client -> server, for the JSON figures


def expected_result(method: str):
    return ECHO_X if method == "echo" else dict(PING, ok=True)


def vantrel_client(port: int, method: str):
    vantrel, parser, service = vantrel_service()
    client = vantrel.ThriftClient(service, HOST, port, vantrel.TransportType.Framed,
                                  vantrel.ProtocolType.Binary)
    client.set_parser(parser)
    client.open()
    if method == "echo":
        return (lambda: client.call("echo", x=ECHO_X)), client.close, lambda r: r
    return ((lambda: client.call("ping", p=PING)), client.close,
            lambda r: {k: getattr(r, k) for k in ("seq", "timestamp", "host", "ok")})


def thriftpy2_client(port: int, method: str):
    from thriftpy2.protocol import TCyBinaryProtocolFactory
    from thriftpy2.rpc import make_client
    from thriftpy2.transport import TCyFramedTransportFactory

    module = load_thriftpy2()
    client = make_client(module.Bench, HOST, port, proto_factory=TCyBinaryProtocolFactory(),
                         trans_factory=TCyFramedTransportFactory())
    return peer_calls(client, module.Ping, method, client.close)


def apache_client(port: int, method: str, gen_dir: Path):
    from thrift.protocol.TBinaryProtocol import TBinaryProtocolAccelerated
    from thrift.transport import TSocket, TTransport

    Bench, ttypes = load_apache(gen_dir)
    transport = TTransport.TFramedTransport(TSocket.TSocket(HOST, port))
    protocol = TBinaryProtocolAccelerated(transport)
    if protocol._fast_encode is None:
        note("WARNING: thrift's accelerated binary protocol fell back to pure Python")
    client = Bench.Client(protocol)
    transport.open()
    return peer_calls(client, ttypes.Ping, method, transport.close)


def peer_calls(client, ping_class, method: str, close):
    if method == "echo":
        return (lambda: client.echo(ECHO_X)), close, lambda r: r
    ping = ping_class(**PING)
    return ((lambda: client.ping(ping)), close,
            lambda r: {k: getattr(r, k) for k in ("seq", "timestamp", "host", "ok")})


def time_calls(call, count: int) -> list[int]:
    clock = time.perf_counter_ns
    samples = []
    for _ in range(count):
        started = clock()
        call()
        samples.append(clock() - started)
    return samples


@dataclass
class Pair:
    """A client and its server: `make_client(port)` gives (call, close, plain),
    and the first call's plain(result) must equal `expected`."""
    label: str
    spec: ServerSpec
    make_client: object
    expected: object


def pinned_round_trips(pairs: list[Pair], args, calls: int, rounds: int = 1) -> list[RoundTrip]:
    """Every pair's servers and clients at once, all pinned to args.cpu; after
    a warm-up, the pairs take turns `rounds` times, calls / rounds calls each,
    so that a busy moment of the machine falls on all of them alike."""
    results = [RoundTrip(pair.label) for pair in pairs]
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {args.cpu})
    try:
        with contextlib.ExitStack() as stack:
            calls_of = []
            for pair in pairs:
                server = stack.enter_context(ServerProcess(pair.spec, cpu=args.cpu))
                call, close, plain = pair.make_client(server.port)
                stack.callback(close)
                got = plain(call())
                if got != pair.expected:
                    shown = repr(got)
                    raise RuntimeError(f"{pair.label} returned "
                                       f"{shown[:80]}{'...' if len(shown) > 80 else ''}")
                calls_of.append(call)
            for call in calls_of:
                time_calls(call, calls // 5)
            samples = [[] for _ in pairs]
            for _ in range(rounds):
                for mine, call in zip(samples, calls_of):
                    mine += time_calls(call, calls // rounds)
        for result, mine in zip(results, samples):
            result.p50 = statistics.median(mine) / 1000
            result.mean = statistics.fmean(mine) / 1000
    except Exception as exc:  # one broken pair must not stop the run
        problem(f"round trip {' / '.join(pair.label for pair in pairs)}: {exc}")
    finally:
        os.sched_setaffinity(0, before)
    return results


def pinned_round_trip(label: str, spec: ServerSpec, make_client, args) -> RoundTrip:
    pair = Pair(label, spec, make_client, expected_result(args.method))
    return pinned_round_trips([pair], args, args.rt_calls)[0]


def loadgen_round_trip(spec: ServerSpec, args, label: str) -> RoundTrip:
    """The native load generator as the client: what the server alone costs."""
    result = RoundTrip(label)
    try:
        with ServerProcess(spec, cpu=args.cpu) as server:
            load = run_loadgen(args, server.port, 1, seconds=args.rt_seconds, cpu=args.cpu)
        result.p50, result.mean = load.p50, load.mean
    except Exception as exc:
        problem(f"round trip {label}: {exc}")
    return result


def round_trips(args, specs: dict[str, ServerSpec]) -> list[RoundTrip]:
    print(f"\nRound trip of one blocking client on one connection, client and server pinned "
          f"to CPU {args.cpu} ({args.rt_calls:,} calls of {args.method} after a warm-up)", flush=True)
    rows = []
    if "vantrel" in specs:
        workers = specs["vantrel"].label.split(", ")[-1]
        rows.append(pinned_round_trip(f"vantrel client -> vantrel server ({workers})",
                                      specs["vantrel"], lambda port: vantrel_client(port, args.method),
                                      args))
    else:
        rows.append(RoundTrip("vantrel client -> vantrel server", skipped=True))
    rows[-1].key = "vantrel -> vantrel"
    rows.append(pinned_round_trip("thriftpy2 client -> thriftpy2 threaded server",
                                  specs["thriftpy2"], lambda port: thriftpy2_client(port, args.method),
                                  args))
    rows[-1].key = "thriftpy2 -> thriftpy2"
    rows.append(pinned_round_trip("thrift client -> thrift TThreadedServer",
                                  specs["thrift-threaded"],
                                  lambda port: apache_client(port, args.method, args.gen_dir),
                                  args))
    rows[-1].key = "thrift -> thrift-threaded"
    if "vantrel" in specs:
        rows.append(loadgen_round_trip(specs["vantrel"], args, f"loadgen -> vantrel server ({workers})"))
        rows[-1].key = "loadgen -> vantrel"
    rows.append(loadgen_round_trip(specs["native"], args, "loadgen -> native responder (1 connection)"))
    rows[-1].key = "loadgen -> native"
    return rows


def round_trip_lines(rows: list[RoundTrip], markdown: bool = False) -> list[str]:
    native = rows[-1].p50
    lines = []
    if markdown:
        lines += ["Round trip of one blocking client, client and server pinned to one CPU", "",
                  "| client -> server | p50 µs | mean µs | p50 / native |", "|---|---:|---:|---:|"]
    else:
        header = f"{'client -> server':<52}{'p50 µs':>10}{'mean µs':>10}{'p50 / native':>14}"
        lines += [header, "-" * len(header)]
    for row in rows:
        if row.p50 is None:
            cells = ["n/a" if row.skipped else "err", "", ""]
        else:
            ratio = f"{row.p50 / native:.2f}x" if native else "-"
            cells = [f"{row.p50:.1f}", f"{row.mean:.1f}", ratio]
        if markdown:
            lines.append(f"| {row.label} | " + " | ".join(cells) + " |")
        else:
            lines.append(f"{row.label:<52}{cells[0]:>10}{cells[1]:>10}{cells[2]:>14}")
    peers = [r.p50 for r in rows[1:-1] if r.p50 and not r.label.startswith("loadgen")]
    if rows[0].p50 and peers:
        if markdown:
            lines.append("")
        lines.append(f"vantrel's round trip: {min(peers) / rows[0].p50:.2f}x as fast as the fastest peer's")
    return lines


# --------------------------------------------------------------------------
# Large replies, buffered against framed: the vantrel blocking client receives
# a 1 MiB reply from the raw responder, client and responder pinned to one CPU.

BULK_BYTES = 1 << 20
BULK_TARGET = 1.2


@dataclass
class BulkRow:
    label: str
    framed: RoundTrip
    buffered: RoundTrip


def bulk_replies() -> dict[str, tuple[str, bytes, object, object]]:
    """Per method of Bulk: its label, its reply message (unframed), the plain
    form of a result and the plain form expected."""
    blob = bytes(range(256)) * (BULK_BYTES // 256)
    pongs = [dict(PING, seq=i, ok=True) for i in range(BULK_BYTES // len(ping_fields(PING, ok=True)))]
    encoded = [ping_fields(p, ok=True) for p in pongs]
    return {
        "blob": (f"blob: binary of {len(blob):,} bytes",
                 message("blob", REPLY, fields((T_STRING, 0, struct.pack(">i", len(blob)) + blob))),
                 lambda r: r, blob),
        "pongs": (f"pongs: list<Pong> of {len(pongs):,}",
                  message("pongs", REPLY, fields((T_LIST, 0, list_of(T_STRUCT, encoded)))),
                  lambda r: [{k: getattr(p, k) for k in ("seq", "timestamp", "host", "ok")} for p in r],
                  pongs),
    }


def vantrel_bulk_client(port: int, method: str, transport: str, plain):
    vantrel, parser, service = vantrel_service("Bulk")
    client = vantrel.ThriftClient(service, HOST, port, getattr(vantrel.TransportType, transport),
                                  vantrel.ProtocolType.Binary)
    client.set_parser(parser)
    client.open()
    return (lambda: client.call(method)), client.close, plain


def bulk(args) -> list[BulkRow]:
    print(f"\nA 1 MiB reply to the vantrel blocking client, buffered against framed, from a raw "
          f"responder, client and responder pinned to CPU {args.cpu} ({args.bulk_calls:,} calls "
          f"each after a warm-up, the two transports taking turns every tenth)", flush=True)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        for method, (label, reply, plain, expected) in bulk_replies().items():
            path = Path(folder) / method
            path.write_bytes(reply)
            pairs = [Pair(f"{label}, {transport.lower()}", responder_spec(path, transport == "Buffered"),
                          lambda port, t=transport: vantrel_bulk_client(port, method, t, plain),
                          expected)
                     for transport in ("Framed", "Buffered")]
            rows.append(BulkRow(label, *pinned_round_trips(pairs, args, args.bulk_calls, rounds=10)))
    return rows


def bulk_lines(rows: list[BulkRow], markdown: bool = False) -> list[str]:
    titles = ["reply", "framed p50 µs", "buffered p50 µs", "buffered / framed"]
    body = []
    for row in rows:
        framed, buffered = row.framed.p50, row.buffered.p50
        ratio = f"{buffered / framed:.2f}x" if framed and buffered else "err"
        body.append([row.label, f"{framed:,.0f}" if framed else "err",
                     f"{buffered:,.0f}" if buffered else "err", ratio])
    if markdown:
        lines = ["A 1 MiB reply to the vantrel blocking client, pinned to one CPU with the responder", "",
                 "| " + " | ".join(titles) + " |", "|---|---:|---:|---:|"]
        lines += ["| " + " | ".join(cells) + " |" for cells in body] + [""]
    else:
        header = f"{titles[0]:<36}" + "".join(f"{t:>19}" for t in titles[1:])
        lines = [header, "-" * len(header)]
        lines += [f"{cells[0]:<36}" + "".join(f"{c:>19}" for c in cells[1:]) for cells in body]
    lines.append(f"(target: buffered / framed at most {BULK_TARGET:.1f}x)")
    return lines


# --------------------------------------------------------------------------
# Throughput.

@dataclass
class Row:
    spec: ServerSpec
    cells: dict[int, Load | str] = field(default_factory=dict)


PLACEMENTS = {
    "none": "server and load generator free to run on any CPU",
    "split": "load generator on CPU {a}, server on CPU {b}",
    "same": "server and load generator both on CPU {b}",
}


def throughput(args, specs: list[ServerSpec]) -> list[Row]:
    cpus = sorted(os.sched_getaffinity(0))
    a, b = cpus[0], cpus[-1]
    server_cpu = None if args.pin == "none" else b
    load_cpu = {"none": None, "split": a, "same": b}[args.pin]
    print(f"\nServer throughput: the native load generator keeps N connections busy, one call of "
          f"{args.method} in flight on each; best of {args.repeats} runs of {args.seconds:g} s "
          f"after a {args.warmup:g} s warm-up; {PLACEMENTS[args.pin].format(a=a, b=b)}", flush=True)
    rows = []
    for spec in specs:
        row = Row(spec)
        rows.append(row)
        try:
            server = ServerProcess(spec, cpu=server_cpu)
        except Exception as exc:
            problem(f"{spec.label}: {exc}")
            row.cells = {n: "err" for n in args.connections}
            continue
        with server:
            for n in args.connections:
                try:
                    runs = [run_loadgen(args, server.port, n, cpu=load_cpu) for _ in range(args.repeats)]
                    row.cells[n] = cell = max(runs, key=lambda r: r.rate)
                    if cell.active < n and not capped(spec, n):
                        note(f"{spec.label}, {n} connections: only {cell.active} connections "
                             "had a reply in the measured time")
                except Exception as exc:
                    alive = "" if server.alive() else f" (the server died: {server.output()})"
                    problem(f"{spec.label}, {n} connections: {exc}{alive}")
                    row.cells[n] = "err"
                    if not server.alive():
                        break
        for n in args.connections:
            row.cells.setdefault(n, "err")
        print("  " + spec.label + ": " + ", ".join(
            f"{n}: {fmt_rate(row.cells[n])}" for n in args.connections), flush=True)
    return rows


def fmt_rate(cell) -> str:
    return cell if isinstance(cell, str) else f"{cell.rate:,.0f}"


def capped(spec: ServerSpec, n: int) -> bool:
    return spec.threads is not None and n > spec.threads


def rate_cell(spec: ServerSpec, cell, n: int) -> str:
    text = fmt_rate(cell)
    return text + ("*" if capped(spec, n) and not isinstance(cell, str) else "")


def best(rows: list[Row], family: str, n: int):
    """The fastest row of a family at `n` connections, leaving out a pool
    that could not serve them all."""
    found = [(r.cells[n].rate, r.spec.label) for r in rows
             if r.spec.family == family and isinstance(r.cells.get(n), Load) and not capped(r.spec, n)]
    return max(found) if found else None


def throughput_lines(args, rows: list[Row], markdown: bool = False) -> list[str]:
    ns = args.connections
    lines: list[str] = []

    def table(title_cells, body, width=12, first=40):
        if markdown:
            lines.append("| " + " | ".join(title_cells) + " |")
            lines.append("|---|" + "---:|" * (len(title_cells) - 1))
            for cells in body:
                lines.append("| " + " | ".join(cells) + " |")
        else:
            header = f"{title_cells[0]:<{first}}" + "".join(f"{c:>{width}}" for c in title_cells[1:])
            lines.append(header)
            lines.append("-" * len(header))
            for cells in body:
                lines.append(f"{cells[0]:<{first}}" + "".join(f"{c:>{width}}" for c in cells[1:]))

    conn_titles = [f"{n} conn." for n in ns]
    body = [[r.spec.label] + [rate_cell(r.spec, r.cells[n], n) for n in ns] for r in rows]
    ratios_peer, ratios_native, who = ["vantrel / best peer"], ["vantrel / native responder"], ["(best peer)"]
    for n in ns:
        mine, peer, native = best(rows, "vantrel", n), best(rows, "peer", n), best(rows, "native", n)
        ratios_peer.append(f"{mine[0] / peer[0]:.2f}x" if mine and peer else "n/a")
        ratios_native.append(f"{mine[0] / native[0]:.2f}x" if mine and native else "n/a")
        who.append(short_peer(peer[1]) if peer else "-")
    body += [ratios_peer, who, ratios_native]
    lines.append("Calls per second (higher is better)" + ("" if markdown else "\n"))
    if markdown:
        lines.append("")
    table(["server"] + conn_titles, body)

    lines.append("")
    lines.append("Latency p50 / p99 in µs" + ("" if markdown else "\n"))
    if markdown:
        lines.append("")
    latency = [[r.spec.label] + [
        c if isinstance(c := r.cells[n], str) else f"{c.p50:,.0f} / {c.p99:,.0f}" + ("*" if capped(r.spec, n) else "")
        for n in ns] for r in rows]
    table(["server"] + conn_titles, latency, width=16)
    pools = {r.spec.threads for r in rows if r.spec.threads is not None}
    if pools and any(n > t for t in pools for n in ns):
        lines.append("")
        lines.append(f"* more connections than the pool's {', '.join(map(str, sorted(pools)))} threads: "
                     "a pool thread serves one connection until it closes, the others wait "
                     "unanswered, so the figure is for that many connections; such cells are "
                     "left out of the ratios.")
    return lines


def throughput_figures(spec: ServerSpec, cell, n: int):
    """A throughput cell for the JSON figures; capped: left out of the ratios."""
    if isinstance(cell, str):
        return cell
    return {"rate": cell.rate, "p50_us": cell.p50, "p99_us": cell.p99, "mean_us": cell.mean,
            "calls": cell.calls, "active": cell.active, "capped": capped(spec, n)}


def short_peer(label: str) -> str:
    if label.startswith("thriftpy2"):
        return "thriftpy2"
    return "threaded" if "Threaded" in label else "pool"


# --------------------------------------------------------------------------
# Asyncio clients against the vantrel server: many calls in flight on each
# connection. Each run is `rpc.py aclient KIND PORT` in a process of its own,
# on asyncio's default event loop.

ASYNC_KINDS = ("vantrel", "thriftpy2")
ASYNC_CALLS = 100                                  # calls gathered per client and round
ASYNC_WORKLOADS = (("A", 1), ("B", 16))            # (name, clients)


async def open_async_clients(kind: str, port: int, method: str, count: int):
    """`count` connected clients, each a (call(i), close) pair; call(i) sends
    the i-th argument of a round, so every reply can be matched to its call."""
    opened = []
    if kind == "vantrel":
        vantrel, parser, service = vantrel_service()
        name, key, values = (("echo", "x", [ECHO_X + i for i in range(ASYNC_CALLS)]) if method == "echo"
                             else ("ping", "p", [dict(PING, seq=i) for i in range(ASYNC_CALLS)]))
        for _ in range(count):
            client = vantrel.AsyncThriftClient(service, HOST, port, vantrel.TransportType.Framed,
                                               vantrel.ProtocolType.Binary)
            client.set_parser(parser)
            await client.open()
            opened.append(((lambda i, c=client: c.call(name, **{key: values[i]})), client.close))
        return opened

    from thriftpy2.contrib.aio.rpc import make_client
    from thriftpy2.contrib.aio.transport import TAsyncFramedTransportFactory

    module = load_thriftpy2()
    values = ([ECHO_X + i for i in range(ASYNC_CALLS)] if method == "echo"
              else [module.Ping(**dict(PING, seq=i)) for i in range(ASYNC_CALLS)])
    for _ in range(count):
        client = await make_client(module.Bench, HOST, port,
                                   trans_factory=TAsyncFramedTransportFactory())
        send = getattr(client, method)
        # Its client reads whichever reply comes next: two calls in flight on
        # one connection take each other's replies, so one at a time.
        lock = asyncio.Lock()

        async def call(i, send=send, lock=lock):
            async with lock:
                return await send(values[i])

        async def close(client=client):
            client.close()

        opened.append((call, close))
    return opened


async def async_load(kind: str, port: int, method: str, clients: int,
                     seconds: float, warmup: float) -> tuple[int, float]:
    """Every client gathers ASYNC_CALLS calls, round after round, until the
    time is up; returns the calls and the seconds they took, the last round
    included."""
    opened = await open_async_clients(kind, port, method, clients)
    if method == "echo":
        want, seen = [ECHO_X + i for i in range(ASYNC_CALLS)], lambda results: results
    else:
        want, seen = list(range(ASYNC_CALLS)), lambda results: [r.seq for r in results]
    try:
        first = await opened[0][0](0)
        got = first if method == "echo" else {k: getattr(first, k) for k in ("seq", "timestamp", "host", "ok")}
        if got != (ECHO_X if method == "echo" else dict(PING, seq=0, ok=True)):
            raise RuntimeError(f"returned {got!r}")

        async def rounds(call, until: float) -> int:
            done = 0
            while time.perf_counter() < until:
                results = await asyncio.gather(*[call(i) for i in range(ASYNC_CALLS)])
                if seen(results) != want:
                    raise RuntimeError(f"replies out of order or wrong: {seen(results)[:5]!r}...")
                done += ASYNC_CALLS
            return done

        async def timed(length: float) -> tuple[int, float]:
            started = time.perf_counter()
            counts = await asyncio.gather(*(rounds(call, started + length) for call, _ in opened))
            return sum(counts), time.perf_counter() - started

        await timed(warmup)
        return await timed(seconds)
    finally:
        for _, close in opened:
            await close()


def aclient_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="rpc.py aclient")
    parser.add_argument("kind", choices=ASYNC_KINDS)
    parser.add_argument("port", type=int)
    parser.add_argument("--method", choices=("ping", "echo"), default="ping")
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--warmup", type=float, default=0.5)
    args = parser.parse_args(argv)
    calls, elapsed = asyncio.run(async_load(args.kind, args.port, args.method, args.clients,
                                            args.seconds, args.warmup))
    print(f"calls={calls} seconds={elapsed:.6f} rate={calls / elapsed:.1f}")
    return 0


def run_async_client(args, kind: str, port: int, clients: int, cpu: int | None) -> float:
    command = [sys.executable, str(Path(__file__).resolve()), "aclient", kind, str(port),
               "--method", args.method, "--clients", str(clients),
               "--seconds", str(args.seconds), "--warmup", str(args.warmup)]
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    done = subprocess.run(command, capture_output=True, text=True, preexec_fn=pin,
                          timeout=60 + args.warmup + args.seconds)
    if done.returncode != 0:
        lines = [line.strip() for line in done.stderr.splitlines() if line.strip(" ^~")]
        raise RuntimeError(lines[-1] if lines else f"exit status {done.returncode}")
    return float(dict(item.split("=", 1) for item in done.stdout.split())["rate"])


@dataclass
class AsyncRow:
    title: str
    cells: dict[str, float | str] = field(default_factory=dict)


def async_placement(args) -> str:
    cpus = sorted(os.sched_getaffinity(0))
    text = PLACEMENTS[args.pin].format(a=cpus[0], b=cpus[-1])
    return text.replace("load generator", "client process")


def async_clients(args, spec: ServerSpec) -> list[AsyncRow]:
    cpus = sorted(os.sched_getaffinity(0))
    server_cpu = None if args.pin == "none" else cpus[-1]
    client_cpu = {"none": None, "split": cpus[0], "same": cpus[-1]}[args.pin]
    print(f"\nAsyncio clients against the vantrel server (plain handler, workers=1): "
          f"{ASYNC_CALLS} calls of {args.method} gathered per client, round after round, each "
          f"client on its own connection; best of {args.repeats} runs of {args.seconds:g} s after "
          f"a {args.warmup:g} s warm-up, the two clients taking turns; each run in a process "
          f"of its own on asyncio's default event loop; {async_placement(args)}", flush=True)
    note("thriftpy2's asyncio client has one call at a time in flight per connection, under an "
         "asyncio.Lock per client: with several in flight their replies interleave and it fails")
    rows = [AsyncRow(f"{name}: {n} client{'s' if n > 1 else ''} x {ASYNC_CALLS} gathered")
            for name, n in ASYNC_WORKLOADS]
    kinds = list(ASYNC_KINDS)
    import vantrel
    if not hasattr(vantrel, "AsyncThriftClient"):
        kinds.remove("vantrel")
        for row in rows:
            row.cells["vantrel"] = "n/a"
        print("  vantrel: n/a (this build of vantrel has no AsyncThriftClient)")
    try:
        server = ServerProcess(spec, cpu=server_cpu)
    except Exception as exc:
        problem(f"asyncio clients: {spec.label}: {exc}")
        for row in rows:
            row.cells = {k: "err" for k in ASYNC_KINDS}
        return rows
    with server:
        for row, (_, clients) in zip(rows, ASYNC_WORKLOADS):
            rates: dict[str, list[float]] = {k: [] for k in kinds}
            for repeat in range(args.repeats):
                for kind in (kinds if repeat % 2 == 0 else kinds[::-1]):
                    if row.cells.get(kind) == "err" or not server.alive():
                        continue
                    try:
                        rates[kind].append(run_async_client(args, kind, server.port, clients, client_cpu))
                    except Exception as exc:
                        alive = "" if server.alive() else f" (the server died: {server.output()})"
                        problem(f"asyncio {kind} client, {row.title}: {exc}{alive}")
                        row.cells[kind] = "err"
            for kind in kinds:
                row.cells.setdefault(kind, max(rates[kind]) if rates[kind] else "err")
            print(f"  {row.title}: " + ", ".join(
                f"{k} {fmt_async(row.cells[k])}" for k in ASYNC_KINDS), flush=True)
    return rows


def fmt_async(cell) -> str:
    return cell if isinstance(cell, str) else f"{cell:,.0f}"


def async_lines(args, rows: list[AsyncRow], markdown: bool = False) -> list[str]:
    titles = ["workload", "vantrel calls/s", "thriftpy2 calls/s", "vantrel / thriftpy2"]
    body = []
    for row in rows:
        mine, peer = row.cells.get("vantrel"), row.cells.get("thriftpy2")
        ratio = f"{mine / peer:.2f}x" if isinstance(mine, float) and isinstance(peer, float) else "n/a"
        body.append([row.title, fmt_async(mine or "err"), fmt_async(peer or "err"), ratio])
    lines = []
    if markdown:
        lines += [f"Asyncio clients against the vantrel server (workers=1), method {args.method}; "
                  f"{async_placement(args)}", "",
                  "| " + " | ".join(titles) + " |", "|---|---:|---:|---:|"]
        lines += ["| " + " | ".join(cells) + " |" for cells in body]
        lines += ["", "thriftpy2's asyncio client: one call at a time per connection, under an "
                      "asyncio.Lock per client (with several in flight its replies interleave)."]
    else:
        header = f"{titles[0]:<34}" + "".join(f"{t:>22}" for t in titles[1:])
        lines += [header, "-" * len(header)]
        lines += [f"{cells[0]:<34}" + "".join(f"{c:>22}" for c in cells[1:]) for cells in body]
    return lines


# --------------------------------------------------------------------------
# Memory of the vantrel server.

def idle_memory(args, spec: ServerSpec) -> str:
    """RSS per connection with IDLE_CONNECTIONS open, each after one call."""
    with ServerProcess(spec) as server:
        run_loadgen(args, server.port, 1, seconds=0.2)
        time.sleep(0.2)
        before = server.rss_kib()
        holder = subprocess.Popen(
            [str(args.tools / "loadgen"), "--port", str(server.port), "--call", args.call.hex(),
             "--connections", str(IDLE_CONNECTIONS), "--idle"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = holder.stdout.readline()
            if not line.startswith("open"):
                raise RuntimeError(f"loadgen: {holder.stderr.read().strip() or 'no open line'}")
            time.sleep(0.5)
            after = server.rss_kib()
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
    per = (after - before) * 1024 / IDLE_CONNECTIONS
    return (f"{spec.label:<40}{per / 1024:8.1f} KiB per connection   "
            f"(RSS {before:,} -> {after:,} KiB with {IDLE_CONNECTIONS:,} connections)")


def call_memory(args, spec: ServerSpec) -> str:
    """RSS change over args.mem_calls calls on 16 connections, after a warm-up."""
    with ServerProcess(spec) as server:
        run_loadgen(args, server.port, 16, calls=max(1, args.mem_calls // 10))
        before = server.rss_kib()
        started = time.perf_counter()
        load = run_loadgen(args, server.port, 16, calls=args.mem_calls)
        elapsed = time.perf_counter() - started
        time.sleep(0.2)
        after = server.rss_kib()
    return (f"{spec.label:<40}{after - before:+8d} KiB over {load.calls:,} calls   "
            f"(RSS {before:,} -> {after:,} KiB, {elapsed:.1f} s)")


def memory(args, specs: list[ServerSpec]) -> list[str]:
    lines = []

    def measure(title: str, chosen: list[ServerSpec], measure_one) -> None:
        if chosen:
            print(f"\n{title}", flush=True)
        for spec in chosen:
            try:
                text = measure_one(args, spec)
            except Exception as exc:  # report and measure the next server
                problem(f"{measure_one.__name__.replace('_', ' ')} {spec.label}: {exc}")
                text = f"{spec.label:<40}err"
            print("  " + text, flush=True)
            lines.append(text)

    measure(f"Server resident memory per idle connection ({IDLE_CONNECTIONS:,} connections, "
            "each idle after one call; the threaded peers for reference)", specs, idle_memory)
    measure(f"Server resident memory change over {args.mem_calls:,} calls "
            "(16 connections, after a warm-up of a tenth as many)",
            [s for s in specs if s.family == "vantrel"], call_memory)
    return lines


# --------------------------------------------------------------------------

def vantrel_state() -> tuple[bool, str]:
    try:
        import vantrel
    except ImportError as exc:
        return False, f"cannot import vantrel ({exc})"
    if not hasattr(vantrel, "ThriftServer"):
        return False, "this build of vantrel has no ThriftServer yet"
    return True, ""


def preflight(args, specs: list[ServerSpec]) -> list[ServerSpec]:
    """Drops the vantrel rows whose server does not start or answer one call,
    with a line that says why."""
    failed = {}
    for spec in specs:
        if spec.family != "vantrel" or spec.key in failed:
            continue
        try:
            with ServerProcess(spec) as server:
                if run_loadgen(args, server.port, 1, seconds=0.1).calls == 0:
                    raise RuntimeError("no reply to a call")
        except Exception as exc:
            failed[spec.key] = f"{exc}"
    for key, reason in failed.items():
        problem(f"{key} rows skipped, the server fails: {reason}")
    return [s for s in specs if s.key not in failed]


def version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def int_list(text: str) -> list[int]:
    return [int(part) for part in text.split(",") if part.strip()]


SERVER_KEYS = ("vantrel", "vantrel-async", "thriftpy2", "thrift-threaded", "thrift-pool", "native")


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["serve"]:
        return serve_main(argv[1:])
    if argv[:1] == ["aclient"]:
        return aclient_main(argv[1:])
    if argv[:1] == ["respond"]:
        return respond_main(argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="shorter loads, fewer round trips, 200,000 calls for memory")
    parser.add_argument("--markdown", action="store_true", help="also print the tables as Markdown")
    parser.add_argument("--workers", type=int_list, default=[1, 2],
                        help="vantrel worker counts, one row each (default 1,2)")
    parser.add_argument("--servers", default=",".join(SERVER_KEYS),
                        help=f"comma-separated throughput rows (of {', '.join(SERVER_KEYS)})")
    parser.add_argument("--connections", type=int_list, default=list(CONNECTIONS),
                        help="connection counts (default 1,16,64,256)")
    parser.add_argument("--method", choices=("ping", "echo"), default="ping",
                        help="ping: a small struct each way (default); echo: one i64")
    parser.add_argument("--seconds", type=float, help="each load's measured time (2, --quick 0.5)")
    parser.add_argument("--repeats", type=int, help="loads per cell, the best counts (3, --quick 2)")
    parser.add_argument("--pin", choices=tuple(PLACEMENTS), default="none",
                        help="CPUs of the throughput runs: none (default), split (load generator "
                             "and server on different CPUs) or same (both on one CPU)")
    parser.add_argument("--pool-threads", type=int, default=POOL_THREADS,
                        help=f"TThreadPoolServer's threads (default {POOL_THREADS}, its own default)")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the CPU for the pinned round trips (default: the last one)")
    parser.add_argument("--no-round-trip", action="store_true", help="skip the pinned round trips")
    parser.add_argument("--no-bulk", action="store_true",
                        help="skip the 1 MiB replies received buffered and framed")
    parser.add_argument("--no-async-clients", action="store_true",
                        help="skip the asyncio clients (vantrel's and thriftpy2's) against the vantrel server")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurements")
    parser.add_argument("--gen-dir", type=Path, default=DEFAULT_GEN_DIR,
                        help="where the Apache thrift classes were generated")
    parser.add_argument("--tools", type=Path, default=DEFAULT_TOOLS,
                        help="where the loadgen and responder binaries are")
    parser.add_argument("--json", type=Path, metavar="PATH",
                        help="also write the figures measured to PATH as JSON (bench/plot.py draws them)")
    args = parser.parse_args(argv)

    servers = {s.strip() for s in args.servers.split(",") if s.strip()}
    unknown = servers - set(SERVER_KEYS)
    if unknown:
        parser.error(f"unknown servers: {', '.join(sorted(unknown))}")
    args.servers = servers
    if args.seconds is None:
        args.seconds = 0.5 if args.quick else 2.0
    if args.repeats is None:
        args.repeats = 2 if args.quick else 3
    args.warmup = 0.3 if args.quick else 0.5
    args.rt_calls = 3_000 if args.quick else 20_000
    args.rt_seconds = 1.0 if args.quick else 3.0
    args.bulk_calls = 100 if args.quick else 500
    args.mem_calls = 200_000 if args.quick else 1_000_000
    args.call, args.reply = wire_pair(args.method)
    for tool in ("loadgen", "responder"):
        if not (args.tools / tool).exists():
            parser.error(f"{args.tools / tool} is missing: build it with make bench-rpc")

    vantrel_ok, args.vantrel_reason = vantrel_state()
    print(f"Python {sys.version.split()[0]}; {os.cpu_count()} CPUs; service from {IDL_PATH.name}, "
          f"framed strict Binary; method {args.method} ({len(args.call)}-byte call, "
          f"{len(args.reply)}-byte reply)")
    for name in ("vantrel", "thriftpy2", "thrift"):
        state = "" if name != "vantrel" or vantrel_ok else f"   (vantrel rows skipped: {args.vantrel_reason})"
        print(f"  {name:<10}{version(name):<10}{state}")

    specs = preflight(args, server_specs(args, vantrel_ok))
    first = {}
    for spec in specs:
        first.setdefault(spec.key, spec)

    sections: list[tuple[str, list[str]]] = []
    figures: dict = {"benchmark": "rpc", "options": argv, "quick": args.quick,
                     "python": sys.version.split()[0], "cpus": os.cpu_count(),
                     "method": args.method, "pin": args.pin,
                     "versions": {n: version(n) for n in ("vantrel", "thriftpy2", "thrift")}}
    if not args.no_round_trip:
        rows = round_trips(args, first)
        figures["round_trip"] = [{"key": r.key, "label": r.label, "p50_us": r.p50, "mean_us": r.mean}
                                 for r in rows]
        print("\n".join(round_trip_lines(rows)), flush=True)
        sections.append(("rt", round_trip_lines(rows, markdown=True)))

    if not args.no_bulk:
        if vantrel_ok:
            rows = bulk(args)
            figures["bulk"] = [{"label": r.label, "framed_p50_us": r.framed.p50,
                                "buffered_p50_us": r.buffered.p50} for r in rows]
            print("\n".join(bulk_lines(rows)), flush=True)
            sections.append(("bulk", bulk_lines(rows, markdown=True)))
        else:
            print(f"\n1 MiB replies: skipped ({args.vantrel_reason})")

    rows = throughput(args, [s for s in specs if s.key in args.servers])
    figures["throughput"] = [{"server": r.spec.key, "label": r.spec.label, "family": r.spec.family,
                              "cells": {str(n): throughput_figures(r.spec, c, n)
                                        for n, c in r.cells.items()}}
                             for r in rows]
    print()
    print("\n".join(throughput_lines(args, rows)), flush=True)
    sections.append(("tp", throughput_lines(args, rows, markdown=True)))

    if not args.no_async_clients:
        if "vantrel" in first:
            spec = next((s for s in specs if s.key == "vantrel" and s.label.endswith("workers=1")),
                        None) or vantrel_spec("vantrel", 1)
            rows = async_clients(args, spec)
            figures["async_clients"] = [{"workload": name, "clients": clients, "title": r.title,
                                         "calls_per_second": r.cells}
                                        for r, (name, clients) in zip(rows, ASYNC_WORKLOADS)]
            print()
            print("\n".join(async_lines(args, rows)), flush=True)
            sections.append(("async", async_lines(args, rows, markdown=True)))
        else:
            print(f"\nAsyncio clients: skipped, no vantrel server "
                  f"({args.vantrel_reason or 'it failed to start'})")

    if not args.no_memory:
        if not vantrel_ok:
            print(f"\nvantrel memory: n/a ({args.vantrel_reason})")
        keys = ("vantrel", "vantrel-async", "thriftpy2", "thrift-threaded")
        sections.append(("mem", memory(args, [first[k] for k in keys if k in first])))
        figures["memory"] = sections[-1][1]

    if NOTES:
        print()
        for text in NOTES:
            print(f"note: {text}")
    if args.markdown:
        print("\n---- Markdown ----\n")
        for name, lines in sections:
            if name == "mem":
                print("Memory\n\n```\n" + "\n".join(lines) + "\n```")
            else:
                print("\n".join(lines))
            print()
    if PROBLEMS:
        print(f"\n{len(PROBLEMS)} problem(s):")
        for text in PROBLEMS:
            print(f"  {text}")
    if args.json:
        write_json(args.json, dict(figures, notes=NOTES, problems=PROBLEMS))
    return 1 if PROBLEMS else 0


if __name__ == "__main__":
    sys.exit(main())
