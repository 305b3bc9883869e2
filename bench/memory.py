#!/usr/bin/env python3
"""Resident memory per received byte: vantrel decoding large messages.

Each measurement runs in a fresh process of its own, so that one does not
leave memory behind for the next: the process reads the message from a file
(or opens a client to a raw responder that sends it), takes its resident
memory, runs the workload and keeps what it decoded, then reports how far its
resident memory grew, at the end and at the peak, and the time it took. The
figures are divided by the message's size: bytes of RSS per received byte.

Messages (from bench/bench.thrift): a ``Bag`` of millions of ``Empty``
structs (one byte each on the wire), a ``Profiles`` list of profiles, and a
``Tinies`` list of a million one-field structs. Options: ``--quick`` (smaller
messages), ``--filter REGEX``.

Run it through ``make bench``, or ``make bench-memory``.
"""

from __future__ import annotations

import argparse
import gc
import re
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from rpc import REPLY, T_I32, T_STRUCT, T_LIST, ServerProcess, fields, list_of, message, responder_spec
from serialize import IDL_PATH, STRUCTS, canonical_read, deep_read

HOST = "127.0.0.1"
BAG_TARGET = 96  # B/B of the Bag read from bytes, held at the end

# Workloads: what is done with the decoded value. Every element is read, and
# what was decoded stays referenced until the memory is taken.
BAG_READ = "d = o.to_dict()\nfor e in d['items']:\n    e.to_dict()"
PROFILES_READ = ("d = o.to_dict()\nfor p in d['items']:\n"
                 + "\n".join("    " + line for line in deep_read("Profile", var="p").splitlines()))


@dataclass
class Case:
    key: str          # the --filter name
    label: str
    struct: str       # the message's struct, and the reply's method in lower case
    source: str       # "bytes": deserialize from a bytes object; "client": ThriftClient call
    read: str         # statements run on `o`, the decoded value
    check: str        # afterwards, untimed: true when the values are right
    target: int | None = None


BAG_CHECK = "len(d['items']) == count and d['items'][-1].to_dict() == {}"
PROFILES_CHECK = "len(d['items']) == count and canonical_read('Profile', r) == expected"

CASES = [
    Case("bag bytes", "Bag of Empty: deserialize + to_dict + each element", "Bag", "bytes",
         BAG_READ, BAG_CHECK, BAG_TARGET),
    Case("bag client", "Bag of Empty: client reply + to_dict + each element", "Bag", "client",
         BAG_READ, BAG_CHECK),
    Case("profiles bytes", "Profiles: deserialize + to_dict + every field", "Profiles", "bytes",
         PROFILES_READ, PROFILES_CHECK),
    Case("profiles client", "Profiles: client reply + to_dict + every field", "Profiles", "client",
         PROFILES_READ, PROFILES_CHECK),
    Case("tinies client", "Tinies, a million: client reply, nothing read", "Tinies", "client",
         "", "len(o.items) == count and o.items[-1].value == count - 1"),
]


# --------------------------------------------------------------------------
# The messages, in Binary: a struct whose field 1 is a list of structs.

def bag(size: int) -> list[bytes]:
    """Empty structs of one byte (their STOP), for a Bag of `size` bytes."""
    return [b"\x00"] * (size - 9)


def profiles(size: int) -> list[bytes]:
    import vantrel
    parser = vantrel.ThriftParser()
    parser.parse(IDL_PATH.read_text())
    one = parser.get_struct("Profile").serialize(STRUCTS["Profile"])
    return [one] * (size // len(one))


def tinies(count: int = 1_000_000) -> list[bytes]:
    """A million structs of eight bytes: field 1, an i32, then the STOP."""
    return [fields((T_I32, 1, value.to_bytes(4, "big", signed=True))) for value in range(count)]


def list_struct(items: list[bytes]) -> bytes:
    """A struct whose field 1 is the list of `items`."""
    return fields((T_LIST, 1, list_of(T_STRUCT, items)))


def reply(struct: str, body: bytes) -> bytes:
    """The REPLY of the Replies service's method for `struct`, unframed."""
    return message(struct.lower(), REPLY, fields((T_STRUCT, 0, body)))


# --------------------------------------------------------------------------
# One measurement: `memory.py measure CASE FILE --count N [--port P]`, in a
# process of its own. Prints key=value figures.

def status_kib(name: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name} line")


def reset_peak() -> bool:
    """Starts the peak (VmHWM) over from the current RSS; False where the
    kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def measure_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="memory.py measure")
    parser.add_argument("case", choices=[c.key for c in CASES])
    parser.add_argument("file", type=Path)
    parser.add_argument("--port", type=int)
    parser.add_argument("--count", type=int, required=True, help="elements in the list")
    args = parser.parse_args(argv)
    case = next(c for c in CASES if c.key == args.case)

    import vantrel
    idl = vantrel.ThriftParser()
    idl.parse(IDL_PATH.read_text())
    client = None
    if case.source == "bytes":
        data = args.file.read_bytes()
        size = len(data)

        def decode():
            return idl.get_struct(case.struct).deserialize(data)
    else:
        size = args.file.stat().st_size + 4  # the frame's length too
        client = vantrel.ThriftClient(idl.get_service("Replies"), HOST, args.port,
                                      vantrel.TransportType.Framed, vantrel.ProtocolType.Binary)
        client.set_parser(idl)
        client.open()

        def decode():
            return client.call(case.struct.lower())
    namespace: dict = {}
    read = compile(case.read or "pass", "read", "exec")

    gc.collect()
    peak_known = reset_peak()
    before = status_kib("VmRSS")
    started = time.perf_counter()
    namespace["o"] = decode()
    exec(read, namespace)
    elapsed = time.perf_counter() - started
    after = status_kib("VmRSS")
    peak = status_kib("VmHWM") if peak_known else -1
    if client is not None:
        client.close()
    expected = {"o": STRUCTS["Profile"]}
    exec(deep_read("Profile", attr=False), expected)
    checked = eval(case.check, dict(namespace, count=args.count, canonical_read=canonical_read,
                                    expected=canonical_read("Profile", expected["r"])))
    print(f"bytes={size} seconds={elapsed:.3f} before_kib={before} held_kib={after - before} "
          f"peak_kib={peak - before if peak_known else -1} checked={int(bool(checked))}")
    return 0


# --------------------------------------------------------------------------
# The parent: writes the messages, starts the responder, runs each case.

@dataclass
class Result:
    size: int
    seconds: float
    held_kib: int
    peak_kib: int


def run_case(case: Case, file: Path, count: int, port: int | None) -> Result:
    command = [sys.executable, str(Path(__file__).resolve()), "measure", case.key, str(file),
               "--count", str(count)]
    if port is not None:
        command += ["--port", str(port)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        lines = [line.strip() for line in done.stderr.splitlines() if line.strip(" ^~")]
        raise RuntimeError(lines[-1] if lines else f"exit status {done.returncode}")
    figures = dict(item.split("=", 1) for item in done.stdout.split())
    if figures["checked"] != "1":
        raise RuntimeError("the decoded values are not the message's")
    return Result(int(figures["bytes"]), float(figures["seconds"]), int(figures["held_kib"]),
                  int(figures["peak_kib"]))


COLUMNS = ("message", "time", "held", "B/B", "peak", "B/B")


def line(label: str, r: Result | str, target: int | None = None) -> str:
    if isinstance(r, str):
        cells = [r] + [""] * (len(COLUMNS) - 1)
    else:
        cells = [f"{r.size / 1e6:.1f} MB", f"{r.seconds:.2f} s",
                 f"{r.held_kib / 1024:,.0f} MiB", f"{r.held_kib * 1024 / r.size:.1f}"]
        cells += ([f"{r.peak_kib / 1024:,.0f} MiB", f"{r.peak_kib * 1024 / r.size:.1f}"]
                  if r.peak_kib >= 0 else ["n/a", "n/a"])
    text = f"{label:<56}" + "".join(f"{c:>11}" for c in cells)
    if target is not None:
        text += f"   (target: held B/B at most {target})"
    return text


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["measure"]:
        return measure_main(argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="2 MB messages in place of 8 MB")
    parser.add_argument("--filter", metavar="REGEX",
                        help="only cases whose name matches, of: " + ", ".join(c.key for c in CASES))
    args = parser.parse_args(argv)
    pattern = re.compile(args.filter, re.IGNORECASE) if args.filter else None
    cases = [c for c in CASES if pattern is None or pattern.search(c.key)]
    try:
        import vantrel  # noqa: F401
    except ImportError as exc:
        print(f"vantrel memory: n/a (cannot import vantrel: {exc})")
        return 1

    size = 2_000_000 if args.quick else 8_000_000
    items = {"Bag": bag(size), "Profiles": profiles(size), "Tinies": tinies()}
    print(f"Resident memory per received byte, each case in a fresh process: growth of RSS "
          f"over the workload, at its end with the decoded value kept (held) and at its peak, "
          f"divided by the message's bytes (B/B)\n")
    header = f"{'case':<56}" + "".join(f"{c:>11}" for c in COLUMNS)
    print(header)
    print("-" * len(header))
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        for case in cases:
            file = Path(folder) / f"{case.struct}.{case.source}"
            if not file.exists():
                body = list_struct(items[case.struct])
                file.write_bytes(body if case.source == "bytes" else reply(case.struct, body))
            count = len(items[case.struct])
            try:
                if case.source == "bytes":
                    result = run_case(case, file, count, None)
                else:
                    with ServerProcess(responder_spec(file, buffered=False)) as responder:
                        result = run_case(case, file, count, responder.port)
            except Exception as exc:  # report and measure the next case
                problems.append(f"{case.key}: {exc}")
                result = "err"
            print(line(case.label, result, case.target), flush=True)
    for text in problems:
        print(f"PROBLEM: {text}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
