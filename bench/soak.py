#!/usr/bin/env python3
"""Soak: a long mixed load on a vantrel server, with faults injected at random.

The server (``rpc.py serve vantrel``) runs in a subprocess on 127.0.0.1 and
serves ``i64 echo(1: i64 x)`` of bench/rpc.thrift. Blocking clients (one
thread each) and asyncio clients (a few calls in flight each, on one event
loop) share the connections and make the calls, every call with a value of
its own, so a reply that reaches the wrong call shows. Meanwhile, at random:
raw sockets send half a call and close, or reset the connection (SO_LINGER
0), or write half a frame and stall before finishing it or closing; asyncio
calls are cancelled while in flight; the server is restarted on the same
port, and the clients connect again. Restarts take turns: the process is
killed (SIGKILL); or its interpreter exits with calls in flight (SIGTERM,
which it turns into sys.exit(0)), which must end it with status 0 and no
abort; or it stops and serves again in the same process (SIGUSR1), under
load.

Checks: no reply carries another call's value; every call that raises is
explained by a fault injected on its connection or by a restart; no exit
aborts; the
server's resident memory stays flat under load; the server's threads and
descriptors, once every client has gone, are what a fresh server has. The
run stops at ``--calls`` or ``--seconds``, whichever comes first, prints a
summary line and exits with status 1 when a check failed.

Run it with ``make soak`` (``SOAK_ARGS="--calls 20000 --seconds 60"``).
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import os
import random
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

from rpc import (CALL, HOST, PROBLEMS, REPLY, T_I64, ServerProcess, ServerSpec, fields, framed_message,
                 free_port, vantrel_service)

RPC = Path(__file__).resolve().parent / "rpc.py"
CALL_TIMEOUT = 10.0      # seconds; a call never waits longer, so the run always ends
RAW_VALUES = 1 << 48     # raw sockets take values past every call's ticket


def echo_value(ticket: int, salt: int) -> int:
    """A distinct signed 64-bit value per ticket: an odd multiplier is a
    bijection modulo 2**64, and the salt makes each run's values new."""
    mixed = (ticket * 0x9E3779B97F4A7C15 + salt) % (1 << 64)
    return mixed - (1 << 64) if mixed >= 1 << 63 else mixed


# --------------------------------------------------------------------------
# The server process, restarted on the same port.

class Server(ServerProcess):
    """rpc.py's vantrel server, started again on the same port after a kill."""

    def __init__(self, port: int, workers: int):
        self.spec = ServerSpec("vantrel", "the vantrel server",
                               [sys.executable, str(RPC), "serve", "vantrel", "{port}",
                                "--workers", str(workers)], "vantrel")
        self.port = port
        self.log = tempfile.TemporaryFile()

    def start(self) -> None:
        command = [part.format(port=self.port) for part in self.spec.command]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self._wait_listening()

    def kill(self) -> None:
        self.process.kill()
        self.process.wait()

    def exit(self) -> str | None:
        """SIGTERM: the interpreter exits with calls in flight. What went
        wrong (an abort, a status other than 0, a fatal error), or None."""
        self.process.terminate()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "did not exit within 30 s of SIGTERM"
        text = self.output(lines=1 << 30)
        for sign in ("terminate called", "Fatal Python error", "Aborted", "Traceback"):
            if sign in text:
                return f"status {status}, printed {sign!r}: {self.output()}"
        return None if status == 0 else f"status {status}: {self.output()}"

    def stop_and_serve(self) -> None:
        """SIGUSR1: the server drains, stops and serves again in the same process."""
        self.log.seek(0)
        served = self.log.read().count(b"listening on")
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.log.seek(0)
            if self.log.read().count(b"listening on") > served:
                break
            time.sleep(0.01)
        self._wait_listening()

    def counts(self) -> tuple[int, int]:
        """Threads and open descriptors."""
        pid = self.process.pid
        return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))

    def settled_counts(self, limit: float = 5.0) -> tuple[int, int]:
        """The counts once they hold still for 0.3 s: a closed connection
        leaves the server's table a moment after the client's."""
        deadline = time.monotonic() + limit
        last, steady = self.counts(), 0
        while steady < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.counts()
            steady = steady + 1 if now == last else 0
            last = now
        return last


# --------------------------------------------------------------------------
# The run's shared state and its bookkeeping.

@dataclass
class Incarnation:
    """One life of the server process, from a start to its kill or stop."""
    counts: tuple[int, int]                       # threads, fds when fresh
    rss: list[int] = field(default_factory=list)  # KiB, sampled under load


class Soak:
    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.vantrel, self.parser, self.service = vantrel_service()
        self.salt = random.getrandbits(64)
        self.tickets = itertools.count()
        self.raw_tickets = itertools.count(RAW_VALUES)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.server_up = threading.Event()
        self.restarts_begun = 0
        self.restarts_done = 0
        self.restart_kinds: Counter[str] = Counter()
        self.aborted_exits = 0
        self.issued = 0
        self.calls = 0      # client calls ended: replied, raised or cancelled
        self.replies = 0
        self.misrouted = 0
        self.lost = 0
        self.faults: Counter[str] = Counter()
        self.explained: Counter[str] = Counter()
        self.problems: list[str] = []
        self.start = time.monotonic()
        self.deadline = self.start + args.seconds

    # -- calls

    def ticket(self) -> int | None:
        """The next call's ticket, or None once the run is over."""
        if self.stop.is_set() or time.monotonic() > self.deadline:
            return None
        ticket = next(self.tickets)
        if ticket >= self.args.calls:
            return None
        self.issued = ticket + 1
        return ticket

    def value(self, ticket: int) -> int:
        return echo_value(ticket, self.salt)

    def replied(self, sent: int, got: object, raw: bool = False) -> None:
        with self.lock:
            self.calls += not raw
            self.replies += 1
            if got != sent:
                self.misrouted += 1
                self.problem(f"misrouted: the call with {sent} got {got!r}")

    def epoch(self) -> int:
        """Taken before a connection opens: a restart begun since then
        explains the connection's failures."""
        return self.restarts_done

    def failed(self, epoch: int, error: BaseException, other: str | None = None, raw: bool = False) -> None:
        """A call that raised: explained by a restart since its connection's
        epoch, or by `other`, an injected fault on its connection; else lost."""
        with self.lock:
            self.calls += not raw
            if self.restarts_begun > epoch:
                self.explained["restart"] += 1
            elif other is not None:
                self.explained[other] += 1
            else:
                self.lost += 1
                self.problem(f"lost: {type(error).__name__}: {error}")

    def fault(self, kind: str, call_ended: bool = False) -> None:
        with self.lock:
            self.faults[kind] += 1
            self.calls += call_ended

    def problem(self, text: str) -> None:
        self.problems.append(text)
        if len(self.problems) <= 20:
            print(f"PROBLEM: {text}", file=sys.stderr, flush=True)

    def running(self) -> bool:
        return not self.stop.is_set() and time.monotonic() <= self.deadline

    def wait_server(self) -> bool:
        """Until the server is up; False when the run ends first."""
        while self.running():
            if self.server_up.wait(0.1):
                return True
        return False

    # -- blocking clients, one thread each

    def open_blocking(self):
        while self.wait_server():
            epoch = self.epoch()
            client = self.vantrel.ThriftClient(self.service, HOST, self.args.port)
            client.timeout = CALL_TIMEOUT
            try:
                client.open()
                return client, epoch
            except OSError as error:
                self.open_failed(epoch, error)
                time.sleep(0.05)
        return None, 0

    def open_failed(self, epoch: int, error: OSError) -> None:
        if self.restarts_begun <= epoch:
            with self.lock:
                self.problem(f"connect failed: {error}")

    def blocking_client(self) -> None:
        client, epoch = None, 0
        try:
            while (ticket := self.ticket()) is not None:
                if client is None:
                    client, epoch = self.open_blocking()
                    if client is None:
                        break
                x = self.value(ticket)
                try:
                    got = client.call("echo", x=x)
                except (OSError, self.vantrel.ThriftApplicationException) as error:
                    self.failed(epoch, error)
                    client.close()
                    client = None
                    continue
                self.replied(x, got)
        finally:
            if client is not None:
                client.close()

    # -- asyncio clients, several calls in flight on each connection

    async def async_clients(self, count: int) -> None:
        await asyncio.gather(*(self.async_client() for _ in range(count)))

    async def async_client(self) -> None:
        state = AsyncState(self.vantrel.AsyncThriftClient(self.service, HOST, self.args.port))
        state.client.timeout = CALL_TIMEOUT
        if await self.async_reopen(state, state.generation):
            await asyncio.gather(*(self.async_caller(state) for _ in range(self.args.in_flight)))
        await state.client.close()

    async def async_reopen(self, state: AsyncState, generation: int) -> bool:
        """Connects again unless another caller did since `generation`."""
        async with state.lock:
            if state.generation != generation:
                return True
            while self.running():
                if not self.server_up.is_set():
                    await asyncio.sleep(0.02)
                    continue
                epoch = self.epoch()
                try:
                    await state.client.open()
                except OSError as error:
                    self.open_failed(epoch, error)
                    await asyncio.sleep(0.05)
                    continue
                state.generation += 1
                state.epoch = epoch
                return True
            return False

    async def async_caller(self, state: AsyncState) -> None:
        while (ticket := self.ticket()) is not None:
            x = self.value(ticket)
            generation, epoch = state.generation, state.epoch
            future = asyncio.ensure_future(state.client.call("echo", x=x))
            cancel = random.random() < self.args.cancel_rate
            try:
                if cancel:
                    for _ in range(random.randrange(4)):
                        await asyncio.sleep(0)
                    if not future.done():
                        # Cancelled while it queues or while it is on the wire;
                        # the latter drops the connection, and the calls queued
                        # behind it on this generation fail with it.
                        future.cancel()
                        state.cancelled.add(generation)
                        self.fault("asyncio cancel", call_ended=True)
                got = await future
            except asyncio.CancelledError:
                if not future.cancelled() or not cancel:
                    raise
                continue
            except (OSError, self.vantrel.ThriftApplicationException) as error:
                self.failed(epoch, error, "asyncio cancel" if generation in state.cancelled else None)
                if not await self.async_reopen(state, generation):
                    return
                continue
            self.replied(x, got)

    # -- raw sockets: faults on connections of their own

    def raw_call(self) -> tuple[int, bytes]:
        x = echo_value(next(self.raw_tickets), self.salt)
        return x, framed_message("echo", CALL, fields((T_I64, 1, struct.pack(">q", x))))

    def raw_faults(self) -> None:
        held: list[Held] = []
        rng = random.Random()
        try:
            while self.running():
                time.sleep(rng.expovariate(self.args.faults_per_second))
                self.finish_held(held, time.monotonic())
                if not self.wait_server():
                    break
                epoch = self.epoch()
                x, call = self.raw_call()
                kind = rng.choice(("closed mid-request", "reset", "reset after call", "stalled frame"))
                try:
                    sock = socket.create_connection((HOST, self.args.port), timeout=CALL_TIMEOUT)
                except OSError as error:
                    self.open_failed(epoch, error)
                    continue
                self.fault(kind)
                cut = rng.randrange(1, len(call))
                try:
                    if kind == "closed mid-request":
                        sock.sendall(call[:cut])
                        sock.close()
                    elif kind.startswith("reset"):
                        sock.sendall(call if kind == "reset after call" else call[:cut])
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                    else:
                        # Half a frame, then a pause; afterwards the rest and
                        # the reply is checked, or the connection just closes.
                        sock.sendall(call[:cut])
                        rest = call[cut:] if rng.random() < 0.5 else None
                        held.append(Held(sock, time.monotonic() + rng.uniform(0.1, 2.0), rest, x, epoch))
                except OSError as error:
                    sock.close()
                    self.failed(epoch, error, raw=True)
        finally:
            self.finish_held(held, float("inf"))

    def finish_held(self, held: list[Held], now: float) -> None:
        for entry in [entry for entry in held if entry.due <= now]:
            held.remove(entry)
            try:
                if entry.rest is not None:
                    entry.sock.sendall(entry.rest)
                    self.replied(entry.x, read_echo_reply(entry.sock), raw=True)
            except OSError as error:
                self.failed(entry.epoch, error, raw=True)
            finally:
                entry.sock.close()

    # -- restarts

    RESTARTS = ("kill", "exit", "stop and serve")

    def restart(self, server: Server, incarnations: list[Incarnation]) -> None:
        kind = self.RESTARTS[sum(self.restart_kinds.values()) % len(self.RESTARTS)]
        self.restart_kinds[kind] += 1
        self.server_up.clear()
        with self.lock:
            self.restarts_begun += 1
        if kind == "stop and serve":
            server.stop_and_serve()
        else:
            if kind == "kill":
                server.kill()
            elif (failure := server.exit()) is not None:
                self.aborted_exits += 1
                self.problem(f"the interpreter's exit with calls in flight failed: {failure}")
            server.log.seek(0)
            server.log.truncate()
            server.start()
        incarnations.append(Incarnation(server.settled_counts()))
        with self.lock:
            self.restarts_done += 1
        self.server_up.set()


@dataclass
class AsyncState:
    client: object
    generation: int = 0
    epoch: int = 0
    cancelled: set[int] = field(default_factory=set)
    lock: asyncio.Lock = field(default_factory=asyncio.Lock)


@dataclass
class Held:
    sock: socket.socket
    due: float
    rest: bytes | None
    x: int
    epoch: int


def read_echo_reply(sock: socket.socket) -> int | bytes:
    """The value of an echo REPLY, or the message's bytes when it is anything else."""
    def exact(size: int) -> bytes:
        data = b""
        while len(data) < size:
            chunk = sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("the server closed the connection before its reply")
            data += chunk
        return data

    message = exact(struct.unpack(">I", exact(4))[0])
    head = struct.pack(">Ii", 0x80010000 | REPLY, 4) + b"echo"
    # seqid (4), field header (3), the i64 (8), stop (1)
    if len(message) != len(head) + 16 or not message.startswith(head) or message[-1] != 0:
        return message
    return struct.unpack(">q", message[-9:-1])[0]


# --------------------------------------------------------------------------

def run(args: argparse.Namespace) -> int:
    soak = Soak(args)
    server = Server(args.port, args.workers)
    server.start()
    incarnations = [Incarnation(server.settled_counts())]
    soak.server_up.set()

    blocking = args.connections // 2
    asynchronous = args.connections - blocking
    threads = [threading.Thread(target=soak.blocking_client, daemon=True) for _ in range(blocking)]
    threads.append(threading.Thread(target=lambda: asyncio.run(soak.async_clients(asynchronous)), daemon=True))
    injector = threading.Thread(target=soak.raw_faults, daemon=True)
    for thread in threads + [injector]:
        thread.start()

    # Restarts fall in the first 60% of the run, so that the last server
    # carries a long stretch of load with every other fault.
    restart_at = sorted(random.uniform(0.1, 0.6) for _ in range(args.restarts))
    while any(thread.is_alive() for thread in threads):
        time.sleep(args.sample_interval)
        if not server.alive():
            soak.problem(f"the server died: status {server.process.returncode}: {server.output()}")
            soak.server_up.clear()
            soak.stop.set()
            break
        incarnations[-1].rss.append(server.rss_kib())
        progress = max(soak.issued / args.calls, (time.monotonic() - soak.start) / args.seconds)
        if restart_at and progress >= restart_at[0] and soak.running():
            restart_at.pop(0)
            soak.restart(server, incarnations)

    # Stragglers are bounded by the call timeout.
    soak.stop.set()
    join_by = time.monotonic() + CALL_TIMEOUT + 5
    for thread in threads + [injector]:
        thread.join(max(0.0, join_by - time.monotonic()))
    if any(thread.is_alive() for thread in threads + [injector]):
        soak.problem("client threads did not end within the call timeout")
    elapsed = time.monotonic() - soak.start

    last = incarnations[-1]
    after = server.settled_counts() if server.alive() else last.counts
    for number, incarnation in enumerate(incarnations[1:], 1):
        if incarnation.counts != incarnations[0].counts:
            soak.problem(f"restart {number}: a fresh server has threads, fds {incarnation.counts}, "
                         f"the first had {incarnations[0].counts}")
    if after[0] != last.counts[0]:
        soak.problem(f"threads: {last.counts[0]} when fresh, {after[0]} after the load")
    if after[1] != last.counts[1]:
        soak.problem(f"descriptors: {last.counts[1]} when fresh, {after[1]} after the load")

    # Resident memory of the last server, after a fifth of its life as warm-up:
    # the median of its last samples against the median of its first ones.
    samples = last.rss[len(last.rss) // 5:]
    window = max(1, min(5, len(samples) // 3))
    growth = (statistics.median(samples[-window:]) - statistics.median(samples[:window])) if samples else 0
    if growth > args.rss_limit_kib:
        soak.problem(f"the server's resident memory grew by {growth:.0f} KiB under load "
                     f"(limit {args.rss_limit_kib} KiB; samples {last.rss})")

    # rpc.py's stop: SIGTERM, which the server must end by with status 0.
    connection_errors = server.output(lines=1 << 30).count("connection error:")
    server.stop()
    for text in PROBLEMS:
        soak.problem(text)

    print(f"faults: {dict(soak.faults)}; failures explained: {dict(soak.explained)}; "
          f"replies (raw sockets too): {soak.replies}; server connection errors logged: {connection_errors}; "
          f"RSS samples of the last server (KiB): first {samples[:1]}, last {samples[-1:]}")
    if soak.calls < args.calls:
        print(f"note: the run ended after {soak.calls} of {args.calls} calls")
    print(f"soak: {soak.calls} calls, {soak.misrouted} misrouted, {soak.lost} lost, "
          f"{sum(soak.faults.values())} faults injected, {len(incarnations) - 1} restarts "
          f"({', '.join(f'{n} {kind}' for kind, n in soak.restart_kinds.items()) or 'none'}), "
          f"{soak.aborted_exits} aborted exits, "
          f"server RSS {growth:+.0f} KiB, threads {last.counts[0]}->{after[0]}, "
          f"fds {last.counts[1]}->{after[1]}, {elapsed:.1f} s", flush=True)
    if soak.problems:
        print(f"soak: FAILED, {len(soak.problems)} problems", flush=True)
        return 1
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls in all (default 1,000,000)")
    parser.add_argument("--connections", type=int, default=100,
                        help="client connections, half blocking, half asyncio (default 100)")
    parser.add_argument("--seconds", type=float, default=1800, help="time bound (default 1800)")
    parser.add_argument("--restarts", type=int, default=6,
                        help="server restarts, taking turns: kill, exit, stop and serve (default 6)")
    parser.add_argument("--faults-per-second", type=float, default=20,
                        help="raw-socket faults per second (default 20)")
    parser.add_argument("--cancel-rate", type=float, default=0.002,
                        help="share of asyncio calls cancelled in flight (default 0.002)")
    parser.add_argument("--in-flight", type=int, default=4, help="calls in flight per asyncio client (default 4)")
    parser.add_argument("--workers", type=int, default=2, help="server workers (default 2)")
    parser.add_argument("--rss-limit-kib", type=int, default=4096,
                        help="allowed growth of the server's resident memory under load (default 4096)")
    parser.add_argument("--sample-interval", type=float, default=0.25, help="seconds between RSS samples")
    parser.add_argument("--port", type=int, default=0, help="server port (default: a free one)")
    args = parser.parse_args()
    if args.connections < 2 or args.calls < 1 or args.seconds <= 0:
        parser.error("--connections must be at least 2, --calls and --seconds positive")
    args.port = args.port or free_port()
    return run(args)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
