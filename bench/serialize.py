#!/usr/bin/env python3
"""Struct serialization throughput: vantrel against the Thrift libraries for Python.

Every library works on the same data, described once in bench/bench.thrift:
``Order`` and ``Profile`` (nested structs, a list of structs, a map, a set,
strings, binary, integers, a double, a bool; ``Profile`` an enum too) and
``Ping`` (a small flat struct). For each struct, workload and protocol the
table shows operations per second, and for vantrel the ratio to the fastest
Thrift peer (thriftpy2 or thrift). msgspec's MessagePack of the equivalent
dict is printed as a reference for plain Python object <-> bytes speed; it
has no protocol, so its figure repeats on the three protocol rows and never
enters the ratio. Two small tables follow: what re-serializing an untouched
decoded vantrel instance costs next to decoding it, and decoding a large
JSON document in the named-field form.

Run it through ``make bench``, which installs the peers and generates the
Apache thrift classes first. Options: ``--quick``, ``--filter REGEX`` (rows),
``--libs a,b`` (columns), ``--no-memory``, ``--json PATH`` (the figures as
JSON, which bench/plot.py draws).
"""

from __future__ import annotations

import argparse
import gc
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

HERE = Path(__file__).resolve().parent
IDL_PATH = HERE / "bench.thrift"
DEFAULT_GEN_DIR = HERE.parent / "build" / "bench-gen"

PROTOCOLS = ("Binary", "Compact", "JSON")
WORKLOADS = {
    "ser-dict": "serialize from dict",
    "ser-inst": "serialize from instance",
    "de-all": "deserialize + every field",
    "de-deep": "deserialize + nested fields",
    "de-two": "deserialize + two fields",
    "reser": "deserialize + serialize",
}
THRIFT_PEERS = ("thriftpy2", "thrift")
LIBRARIES = ("vantrel",) + THRIFT_PEERS + ("msgspec",)

NOTES: list[str] = []      # caveats printed under the table
PROBLEMS: list[str] = []   # sanity failures and broken cells


def note(text: str) -> None:
    NOTES.append(text)


def problem(text: str) -> None:
    PROBLEMS.append(text)
    print(f"MISMATCH: {text}")


# --------------------------------------------------------------------------
# The data. Plain dicts in the shape vantrel takes: nested structs as dicts,
# lists as lists, the set as a list, the map as a dict, binary as bytes.

def make_order() -> dict:
    address = {
        "street": "Bahnhofstrasse 21",
        "city": "Zürich",
        "country": "CH",
        "postal_code": 8001,
        "latitude": 47.3717,
        "longitude": 8.5394,
    }
    items = [
        {
            "sku": 4_000_000_000 + i * 7919,
            "title": title,
            "quantity": i + 1,
            "unit_price": price,
            "gift": i % 2 == 1,
        }
        for i, (title, price) in enumerate([
            ("Mechanical keyboard", 129.9),
            ("USB-C cable, 2 m", 12.5),
            ("27-inch monitor", 349.0),
            ("Desk lamp", 45.25),
            ("Notebook, dotted", 7.75),
        ])
    ]
    return {
        "order_id": 9_007_199_254_740_993,
        "customer": "Ada Lovelace",
        "email": "ada.lovelace@example.org",
        "shipping": address,
        "billing": dict(address, street="Limmatquai 4", postal_code=8024),
        "items": items,
        "attributes": {
            "channel": "web",
            "campaign": "spring-sale",
            "currency": "CHF",
            "locale": "de_CH",
            "referrer": "newsletter-2024-03",
        },
        "tags": ["priority", "gift-wrap", "fragile", "repeat-customer", "eu"],
        "signature": bytes((i * 37 + 11) % 256 for i in range(320)),
        "created_at": 1_733_900_000_123,
        "total": 1018.65,
        "paid": True,
        "history": [3, 1, 4, 1, 5, 9, 2, 6, 5, 3],
    }


def make_profile() -> dict:
    return {
        "user_id": 1_234_567_890_123,
        "home": {
            "street": "Rue du Rhône 48",
            "city": "Genève",
            "country": "CH",
            "postal_code": 1204,
            "latitude": 46.2044,
            "longitude": 6.1432,
        },
        "devices": [
            {"name": name, "os": os_name, "last_seen": 1_733_900_000_000 - i * 86_400_000,
             "trusted": i < 2}
            for i, (name, os_name) in enumerate([
                ("laptop", "Debian 12"),
                ("phone", "Android 14"),
                ("tablet", "iPadOS 17"),
            ])
        ],
        "interests": ["cycling", "photography", "jazz", "mountaineering", "chess"],
        "counters": {"logins": 1204, "posts": 87, "followers": 2311, "following": 180, "reports": 0},
        "groups": [17, 4, 256, 1024, 3, 99],
        "avatar": bytes((i * 53 + 7) % 256 for i in range(300)),
        "rating": 4.87,
        "verified": True,
        "tier": 1,
    }


def make_ping() -> dict:
    return {
        "seq": 42,
        "timestamp": 1_733_900_000_123,
        "load": 0.75,
        "healthy": True,
        "host": "api-7.eu-west",
    }


STRUCTS = {"Order": make_order(), "Profile": make_profile(), "Ping": make_ping()}
# The two fields read by the de-two workload.
TWO_FIELDS = {"Order": ("order_id", "customer"), "Profile": ("user_id", "rating"),
              "Ping": ("seq", "host")}
SET_FIELDS = {"Order": ("tags",), "Profile": ("groups",), "Ping": ()}
MAP_FIELDS = {"Order": ("attributes",), "Profile": ("counters",), "Ping": ()}
# Fields holding structs: the struct's name, or [name] for a list of them.
# The nested structs themselves hold scalars only.
NESTED = {
    "Order": {"shipping": "Address", "billing": "Address", "items": ["LineItem"]},
    "Profile": {"home": "Address", "devices": ["Device"]},
    "Ping": {},
}


def applies(struct: str, workload: str) -> bool:
    # For a flat struct, de-deep would repeat de-all.
    return workload != "de-deep" or bool(NESTED[struct])


def as_peers_write(name: str, data: dict) -> dict:
    """`data` with each set in the order the peers' Python sets iterate, which
    is the order they write it in."""
    return dict(data, **{f: list(set(data[f])) for f in SET_FIELDS[name]})


def canonical(name: str, plain: dict) -> dict:
    """A decoded value in comparable form: sets compare regardless of order."""
    out = dict(plain)
    for field in SET_FIELDS[name]:
        if out.get(field) is not None:
            out[field] = sorted(out[field])
    return out


# --------------------------------------------------------------------------
# Libraries. Each one supplies, per struct and protocol, the statements that
# are timed (source text with a namespace, so that no wrapper call of ours is
# counted), plus encode/decode functions for the sanity checks.

class Op:
    """One timed operation: a statement and the names it uses."""

    def __init__(self, stmt: str, ns: dict):
        self.stmt = stmt
        self.ns = ns


def read_all_expr(var: str, names, attr: bool = True) -> str:
    """Source of a dict display reading every field of `var`."""
    if attr:
        return "{" + ", ".join(f"{n!r}: {var}.{n}" for n in names) + "}"
    return "{" + ", ".join(f"{n!r}: {var}[{n!r}]" for n in names) + "}"


def deep_read(struct: str, attr: bool = True, var: str = "o") -> str:
    """Statements that read every field of `var` into the tuple `r`, nested
    structs and the structs of lists field by field."""
    def get(owner, name):
        return f"{owner}.{name}" if attr else f"{owner}[{name!r}]"

    def fields_of(owner, data):
        return "(" + ", ".join(get(owner, n) for n in data) + ",)"

    lines, parts = [], []
    for name, value in STRUCTS[struct].items():
        nested = NESTED[struct].get(name)
        if isinstance(nested, list):
            parts.append(f"[{fields_of('x', value[0])} for x in {get(var, name)}]")
        elif nested:
            lines.append(f"n_{name} = {get(var, name)}")
            parts.append(fields_of(f"n_{name}", value))
        else:
            parts.append(get(var, name))
    return "\n".join(lines + ["r = (" + ", ".join(parts) + ",)"])


def canonical_read(struct: str, read: tuple) -> tuple:
    """What deep_read gave, sets in sorted order."""
    return tuple(sorted(v) if name in SET_FIELDS[struct] else v
                 for name, v in zip(STRUCTS[struct], read))


def make_builders(classes: dict, set_type: str = "set") -> dict:
    """dict -> object per struct, the way a program using generated classes
    does it: one constructor call, nested structs built in place."""
    builders = {}
    for struct, data in STRUCTS.items():
        args = []
        for name, value in data.items():
            nested = NESTED[struct].get(name)
            if isinstance(nested, list):
                args.append(f"{name}=[{nested[0]}(**x) for x in d[{name!r}]]")
            elif nested:
                args.append(f"{name}={nested}(**d[{name!r}])")
            elif name in SET_FIELDS[struct]:
                args.append(f"{name}={set_type}(d[{name!r}])")
            else:
                args.append(f"{name}=d[{name!r}]")
        source = f"lambda d: {struct}({', '.join(args)})"
        builders[struct] = eval(source, dict(classes, set=set, list=list))
    return builders


def object_to_plain(value):
    """A decoded peer object as nested plain values (for round-trip checks)."""
    if isinstance(value, (set, frozenset)):
        return sorted(object_to_plain(v) for v in value)
    if isinstance(value, list):
        return [object_to_plain(v) for v in value]
    if isinstance(value, dict):
        return {object_to_plain(k): object_to_plain(v) for k, v in value.items()}
    if hasattr(value, "thrift_spec") and hasattr(value, "__dict__"):
        return {k: object_to_plain(v) for k, v in vars(value).items()}
    return value


class Library:
    name = ""
    available = False
    reason = ""

    def op(self, struct: str, workload: str, protocol: str) -> Op | None:
        raise NotImplementedError

    def encode(self, struct: str, protocol: str, data: dict) -> bytes:
        raise NotImplementedError

    def decode_plain(self, struct: str, protocol: str, payload: bytes) -> dict:
        raise NotImplementedError

    def version(self) -> str:
        try:
            return importlib.metadata.version(self.name)
        except importlib.metadata.PackageNotFoundError:
            return "?"


class Vantrel(Library):
    name = "vantrel"

    def __init__(self):
        try:
            import vantrel
        except ImportError as exc:
            self.reason = f"cannot import vantrel ({exc})"
            return
        parser = vantrel.ThriftParser()
        parser.parse(IDL_PATH.read_text())
        self.vantrel = vantrel
        self.parser = parser
        self.structs = {n: parser.get_struct(n) for n in parser.list_structs()}
        if not hasattr(self.structs["Order"], "serialize_with_protocol"):
            self.reason = "this build of vantrel has no struct serialization yet"
            return
        self.protocols = {p: getattr(vantrel.ProtocolType, p) for p in PROTOCOLS}
        self.builders = make_builders(self.structs, set_type="list")
        self.available = True
        self._instances = {}

    def instance(self, struct: str, data: dict | None = None):
        """An instance, nested structs as instances of their own; without
        `data`, the prebuilt one of the benchmark's data."""
        if data is None:
            if struct not in self._instances:
                self._instances[struct] = self.instance(struct, STRUCTS[struct])
            return self._instances[struct]
        return self.builders[struct](data)

    def op(self, struct, workload, protocol):
        s = self.structs[struct]
        ns = {
            "ser": s.serialize_with_protocol,
            "de": s.deserialize_with_protocol,
            "P": self.protocols[protocol],
        }
        if workload == "ser-dict":
            return Op("ser(d, P)", dict(ns, d=STRUCTS[struct]))
        if workload == "ser-inst":
            return Op("ser(inst, P)", dict(ns, inst=self.instance(struct)))
        ns["b"] = self.encode(struct, protocol, STRUCTS[struct])
        if workload == "de-all":
            return Op("de(b, P).to_dict()", ns)
        if workload == "de-deep":
            return Op("o = de(b, P)\n" + deep_read(struct), ns)
        if workload == "reser":
            return Op("ser(de(b, P), P)", ns)
        if workload == "de-only":  # the baseline of the reser table
            return Op("de(b, P)", ns)
        a, b = TWO_FIELDS[struct]
        return Op(f"o = de(b, P); o.{a}; o.{b}", ns)

    def encode(self, struct, protocol, data):
        return self.structs[struct].serialize_with_protocol(data, self.protocols[protocol])

    def decode_plain(self, struct, protocol, payload):
        inst = self.structs[struct].deserialize_with_protocol(payload, self.protocols[protocol])
        return self.to_plain(inst)

    def to_plain(self, value):
        if callable(getattr(value, "to_dict", None)):
            return {k: self.to_plain(v) for k, v in value.to_dict().items()}
        if isinstance(value, list):
            return [self.to_plain(v) for v in value]
        if isinstance(value, dict):
            return {self.to_plain(k): self.to_plain(v) for k, v in value.items()}
        return value


class ThriftPy2(Library):
    name = "thriftpy2"

    def __init__(self):
        try:
            import thriftpy2
            from thriftpy2 import utils
            from thriftpy2.protocol import TCompactProtocolFactory, TJSONProtocolFactory
        except ImportError as exc:
            self.reason = f"cannot import thriftpy2 ({exc})"
            return
        try:
            from thriftpy2.protocol.cybin import TCyBinaryProtocolFactory as binary
        except ImportError:
            from thriftpy2.protocol import TBinaryProtocolFactory as binary
            note("thriftpy2's Cython binary protocol is missing; its Binary rows are pure Python")
        try:
            from thriftpy2.protocol.cycompact import TCyCompactProtocolFactory as compact
        except ImportError:
            compact = TCompactProtocolFactory
            note(f"thriftpy2 {self.version()} ships no Cython compact protocol; "
                 "its Compact rows use the pure-Python TCompactProtocol")
        self.module = thriftpy2.load(str(IDL_PATH), module_name="bench_thrift")
        self.factories = {"Binary": binary(), "Compact": compact(), "JSON": TJSONProtocolFactory()}
        self.ser = utils.serialize
        self.de = utils.deserialize
        self.classes = {n: getattr(self.module, n) for n in STRUCTS}
        self.builders = make_builders(vars(self.module))
        self.available = True

    def op(self, struct, workload, protocol):
        ns = {
            "ser": self.ser,
            "de": self.de,
            "F": self.factories[protocol],
            "build": self.builders[struct],
            "Cls": self.classes[struct],
        }
        data = STRUCTS[struct]
        if workload == "ser-dict":
            return Op("ser(build(d), F)", dict(ns, d=data))
        if workload == "ser-inst":
            return Op("ser(obj, F)", dict(ns, obj=self.builders[struct](data)))
        ns["b"] = self.encode(struct, protocol, data)
        if workload == "de-all":
            return Op("o = de(Cls(), b, F); " + read_all_expr("o", data), ns)
        if workload == "de-deep":
            return Op("o = de(Cls(), b, F)\n" + deep_read(struct), ns)
        if workload == "reser":
            return Op("ser(de(Cls(), b, F), F)", ns)
        a, b = TWO_FIELDS[struct]
        return Op(f"o = de(Cls(), b, F); o.{a}; o.{b}", ns)

    def encode(self, struct, protocol, data):
        return self.ser(self.builders[struct](data), self.factories[protocol])

    def decode_plain(self, struct, protocol, payload):
        obj = self.de(self.classes[struct](), payload, self.factories[protocol])
        return object_to_plain(obj)


class ApacheThrift(Library):
    name = "thrift"

    def __init__(self, gen_dir: Path):
        try:
            from thrift import TSerialization
            from thrift.protocol.TBinaryProtocol import TBinaryProtocolAcceleratedFactory
            from thrift.protocol.TCompactProtocol import TCompactProtocolAcceleratedFactory
            from thrift.protocol.TJSONProtocol import TJSONProtocolFactory
            from thrift.transport.TTransport import TMemoryBuffer
        except ImportError as exc:
            self.reason = f"cannot import thrift ({exc})"
            return
        if not (gen_dir / "bench_gen" / "ttypes.py").exists() and not generate(gen_dir):
            self.reason = f"no generated classes in {gen_dir} and no thrift compiler to make them"
            return
        sys.path.insert(0, str(gen_dir))
        try:
            from bench_gen import ttypes
        finally:
            sys.path.pop(0)
        try:
            from thrift.protocol import fastbinary  # noqa: F401
        except ImportError as exc:
            note(f"WARNING: thrift's C accelerator (thrift.protocol.fastbinary) is not "
                 f"importable ({exc}); its Binary and Compact rows are pure Python")
        self.factories = {
            "Binary": TBinaryProtocolAcceleratedFactory(),
            "Compact": TCompactProtocolAcceleratedFactory(),
            "JSON": TJSONProtocolFactory(),
        }
        for proto in ("Binary", "Compact"):
            if self.factories[proto].getProtocol(TMemoryBuffer())._fast_encode is None:
                note(f"WARNING: thrift's accelerated {proto} protocol fell back to pure Python")
        self.ser = TSerialization.serialize
        self.de = TSerialization.deserialize
        self.classes = {n: getattr(ttypes, n) for n in STRUCTS}
        self.builders = make_builders(vars(ttypes))
        self.available = True

    op = ThriftPy2.op

    def encode(self, struct, protocol, data):
        return self.ser(self.builders[struct](data), self.factories[protocol])

    def decode_plain(self, struct, protocol, payload):
        obj = self.de(self.classes[struct](), payload, self.factories[protocol])
        return object_to_plain(obj)


class Msgspec(Library):
    name = "msgspec"

    def __init__(self):
        try:
            import msgspec
        except ImportError as exc:
            self.reason = f"cannot import msgspec ({exc})"
            return
        self.enc = msgspec.msgpack.Encoder().encode
        self.dec = msgspec.msgpack.Decoder().decode
        self.available = True

    def op(self, struct, workload, protocol):
        # A dict is msgspec's only value here, so "from instance" does not apply.
        data = STRUCTS[struct]
        ns = {"enc": self.enc, "dec": self.dec}
        if workload == "ser-dict":
            return Op("enc(d)", dict(ns, d=data))
        if workload == "ser-inst":
            return None
        ns["b"] = self.enc(data)
        if workload == "de-all":
            return Op("dec(b)", ns)
        if workload == "de-deep":
            return Op("o = dec(b)\n" + deep_read(struct, attr=False), ns)
        if workload == "reser":
            return Op("enc(dec(b))", ns)
        a, b = TWO_FIELDS[struct]
        return Op(f"o = dec(b); o[{a!r}]; o[{b!r}]", ns)

    def encode(self, struct, protocol, data):
        return self.enc(data)

    def decode_plain(self, struct, protocol, payload):
        return self.dec(payload)


def generate(gen_dir: Path) -> bool:
    """Generate the Apache thrift classes when the set-up step was skipped."""
    compiler = shutil.which("thrift")
    if compiler is None:
        return False
    gen_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run([compiler, "--gen", "py", "-out", str(gen_dir), str(IDL_PATH)], check=True)
    return True


# --------------------------------------------------------------------------
# Sanity: the same bytes and the same data back, before anything is timed.

def first_difference(a: bytes, b: bytes) -> int:
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def sanity(libs: dict[str, Library]) -> None:
    print("\nSanity checks")
    peers = [libs[n] for n in THRIFT_PEERS if n in libs]
    vantrel = libs.get("vantrel")

    for struct, data in STRUCTS.items():
        expected = canonical(struct, data)

        # The Binary format is standard: every Thrift library must agree byte for byte.
        reference = None
        for lib in peers:
            payload = lib.encode(struct, "Binary", data)
            if reference is None:
                reference = (lib.name, payload)
            elif payload != reference[1]:
                problem(f"{struct}: {lib.name} Binary differs from {reference[0]} "
                        f"at byte {first_difference(payload, reference[1])}")
            else:
                print(f"  ok  {struct}: {lib.name} Binary equals {reference[0]}'s")
        if vantrel is not None and reference is not None:
            same_order = as_peers_write(struct, data)
            for source in ("dict", "instance"):
                try:
                    value = same_order if source == "dict" else vantrel.instance(struct, same_order)
                    payload = vantrel.encode(struct, "Binary", value)
                except Exception as exc:
                    problem(f"{struct}: vantrel Binary from {source} raised {exc!r}")
                    continue
                if payload != reference[1]:
                    problem(f"{struct}: vantrel Binary from {source} differs from {reference[0]} "
                            f"at byte {first_difference(payload, reference[1])} "
                            f"({len(payload)} vs {len(reference[1])} bytes)")
                else:
                    print(f"  ok  {struct}: vantrel Binary from {source} equals {reference[0]}'s "
                          f"({len(payload)} bytes)")

        # Every library gets its own data back, in every protocol.
        for lib in libs.values():
            sizes = []
            for protocol in PROTOCOLS if lib.name != "msgspec" else ("msgpack",):
                try:
                    payload = lib.encode(struct, protocol, data)
                    back = canonical(struct, lib.decode_plain(struct, protocol, payload))
                except Exception as exc:  # report and keep measuring the rest
                    problem(f"{struct}: {lib.name} {protocol} round trip raised {exc!r}")
                    continue
                if back != expected:
                    diff = sorted(k for k in expected.keys() | back.keys()
                                  if back.get(k) != expected.get(k))
                    problem(f"{struct}: {lib.name} {protocol} round trip changed {diff}")
                    continue
                sizes.append(f"{protocol} {len(payload)} B")
            if sizes:
                print(f"  ok  {struct}: {lib.name} round trips ({', '.join(sizes)})")

        # thriftpy2's JSON document has the named-field form that vantrel also reads.
        if vantrel is not None and "thriftpy2" in libs:
            document = libs["thriftpy2"].encode(struct, "JSON", data)
            try:
                back = canonical(struct, vantrel.decode_plain(struct, "JSON", document))
            except Exception as exc:
                problem(f"{struct}: vantrel cannot read thriftpy2's JSON document: {exc!r}")
            else:
                # thriftpy2 writes a map as a list of {"key", "value"} objects,
                # which the named-field form does not take (it reads as empty).
                maps = MAP_FIELDS[struct]
                if {k: v for k, v in back.items() if k not in maps} != {k: v for k, v in expected.items() if k not in maps}:
                    problem(f"{struct}: vantrel reads thriftpy2's JSON document differently")
                else:
                    print(f"  ok  {struct}: vantrel reads thriftpy2's JSON document (map fields aside)")

        check_workloads(libs, struct)


def check_workloads(libs: dict[str, Library], struct: str) -> None:
    """The timed statements of de-deep and reser do what they say: the nested
    reads find the data, and what is serialized again reads back as it."""
    problems_before = len(PROBLEMS)
    expected_read = None
    if applies(struct, "de-deep"):
        namespace = {"o": STRUCTS[struct]}
        exec(deep_read(struct, attr=False), namespace)
        expected_read = canonical_read(struct, namespace["r"])
    for lib in libs.values():
        for protocol in PROTOCOLS if lib.name != "msgspec" else PROTOCOLS[:1]:
            label = f"{struct}: {lib.name} {protocol}"
            try:
                if expected_read is not None:
                    op = lib.op(struct, "de-deep", protocol)
                    exec(op.stmt, op.ns)
                    if canonical_read(struct, op.ns.pop("r")) != expected_read:
                        problem(f"{label} de-deep reads other values")
                op = lib.op(struct, "reser", protocol)
                again = eval(op.stmt, op.ns)
                if lib.name == "vantrel" and again != op.ns["b"]:
                    problem(f"{label} reser writes other bytes than it read "
                            f"(at byte {first_difference(again, op.ns['b'])})")
                elif canonical(struct, lib.decode_plain(struct, protocol, again)) != canonical(struct, STRUCTS[struct]):
                    problem(f"{label} reser writes other values")
            except Exception as exc:  # report and keep checking the rest
                problem(f"{label} de-deep or reser raised {exc!r}")
    if len(PROBLEMS) == problems_before:
        print(f"  ok  {struct}: every library's {'de-deep reads and ' * (expected_read is not None)}"
              "reser writes check out (vantrel's reser: the same bytes)")


# --------------------------------------------------------------------------
# Timing.

def sized_loop(op: Op, target: float) -> tuple[timeit.Timer, int]:
    """A timer of `op` and the loop count that takes about `target` seconds."""
    # Collection stays on: allocation-heavy decoders pay for it in real programs too.
    timer = timeit.Timer(op.stmt, setup="gc.enable()", timer=time.perf_counter,
                         globals=dict(op.ns, gc=gc))
    timer.timeit(1)  # raises here if the statement does not work
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= target / 5:
            return timer, max(1, int(number * target / elapsed))
        number *= 10 if elapsed < target / 50 else 2


def ops_per_second(op: Op, target: float, repeats: int) -> float:
    """Best of `repeats` runs of a loop sized to take about `target` seconds."""
    timer, number = sized_loop(op, target)
    return number / min(timer.timeit(number) for _ in range(repeats))


def paired_ops_per_second(ops: list[Op], target: float, repeats: int) -> list[float]:
    """ops_per_second of each op, their loops taking turns, so that a busy
    moment of the machine falls on all of them alike."""
    loops = [sized_loop(op, target) for op in ops]
    best = [float("inf")] * len(ops)
    for _ in range(repeats):
        for i, (timer, number) in enumerate(loops):
            best[i] = min(best[i], timer.timeit(number))
    return [number / t for (_, number), t in zip(loops, best)]


def fmt_rate(value) -> str:
    if isinstance(value, str):
        return value
    return f"{value:,.0f}"


def run_table(libs: dict[str, Library], all_libs: dict[str, Library],
              pattern: re.Pattern | None, target: float, repeats: int) -> list[dict]:
    """Prints the table; returns its rows, each cell a rate or the text shown."""
    columns = [n for n in LIBRARIES if n in all_libs]
    rows = [(s, w, p) for s in STRUCTS for w in WORKLOADS for p in PROTOCOLS
            if applies(s, w) and (pattern is None or pattern.search(f"{s} {w} {p}"))]
    if not rows:
        print("\nno row matches --filter")
        return []

    header = (f"{'struct':<8}  {'workload':<30}{'protocol':<9}"
              + "".join(f"{c:>12}" for c in columns) + "   vantrel / best Thrift peer")
    print("\nOperations per second (best of %d; higher is better)\n" % repeats)
    print(header)
    print("-" * len(header))

    msgspec_cache: dict[tuple[str, str], object] = {}
    measured = []
    for struct, workload, protocol in rows:
        rates: dict[str, object] = {}
        for name in columns:
            lib = all_libs[name]
            if name not in libs:
                rates[name] = "skipped"
                continue
            if not lib.available:
                rates[name] = "n/a"
                continue
            # msgpack has no protocol: measure it once per struct and workload.
            key = (struct, workload)
            if name == "msgspec" and key in msgspec_cache:
                rates[name] = msgspec_cache[key]
                continue
            try:
                op = lib.op(struct, workload, protocol)
                rates[name] = "-" if op is None else ops_per_second(op, target, repeats)
            except Exception as exc:  # one broken cell must not stop the run
                rates[name] = "err"
                PROBLEMS.append(f"{struct} {workload} {protocol} {name}: {exc!r}")
            if name == "msgspec":
                msgspec_cache[key] = rates[name]

        peers = [(rates[n], n) for n in THRIFT_PEERS if isinstance(rates.get(n), float)]
        mine = rates.get("vantrel")
        if isinstance(mine, float) and peers:
            best, who = max(peers)
            ratio = f"{mine / best:6.2f}x  ({who})"
        else:
            ratio = "n/a"
        print(f"{struct:<8}  {WORKLOADS[workload]:<30}{protocol:<9}"
              + "".join(f"{fmt_rate(rates[c]):>12}" for c in columns) + f"   {ratio}",
              flush=True)
        measured.append({"struct": struct, "workload": workload, "title": WORKLOADS[workload],
                         "protocol": protocol, "ops_per_second": rates})
    return measured


# --------------------------------------------------------------------------
# Re-serializing an untouched decoded instance, next to decoding it.

RESER_ROWS = [(s, p) for s in ("Profile", "Order") for p in ("Binary", "Compact")]
RESER_TARGET = 1.1
RESER_REPEATS = 3  # times the main table's: the ratio is a difference of two small times


def reser_table(vantrel: Library, pattern: re.Pattern | None, target: float,
                repeats: int) -> list[dict]:
    """Per struct and protocol: the serialize cost of a freshly deserialized,
    untouched instance divided by the deserialize cost. The serialize cost is
    (deserialize + serialize) minus deserialize. Returns the rows measured."""
    rows = [(s, p) for s, p in RESER_ROWS
            if pattern is None or pattern.search(f"{s} reser-ratio {p}")]
    measured: list[dict] = []
    if not rows:
        return measured
    print(f"\nRe-serializing an untouched decoded vantrel instance, per operation (best of "
          f"{RESER_REPEATS * repeats}, the two loops taking turns; ratio = serialize / deserialize, "
          f"target at most {RESER_TARGET:.2f})\n")
    header = (f"{'struct':<8}  {'protocol':<9}{'deserialize':>14}{'de + ser':>12}"
              f"{'serialize':>12}{'ratio':>10}")
    print(header)
    print("-" * len(header))
    if not vantrel.available:
        print(f"  n/a: {vantrel.reason}")
        return measured
    for struct, protocol in rows:
        try:
            de, both = (1e6 / rate for rate in paired_ops_per_second(
                [vantrel.op(struct, w, protocol) for w in ("de-only", "reser")],
                target, RESER_REPEATS * repeats))
        except Exception as exc:
            PROBLEMS.append(f"{struct} reser-ratio {protocol} vantrel: {exc!r}")
            print(f"{struct:<8}  {protocol:<9}{'err':>14}")
            continue
        ser = both - de
        print(f"{struct:<8}  {protocol:<9}{de:>11.2f} µs{both:>9.2f} µs{ser:>9.2f} µs"
              f"{ser / de:>9.2f}x", flush=True)
        measured.append({"struct": struct, "protocol": protocol, "deserialize_us": de,
                         "deserialize_serialize_us": both})
    return measured


# --------------------------------------------------------------------------
# A large JSON document in the named-field form: {"payload": {field name:
# value}}, as thriftpy2's TJSONProtocol writes it, which vantrel reads too.
# Its struct holds a list of rows of a 200-field struct (no maps: thriftpy2
# writes those in a shape the named-field form does not take).

WIDE_FIELDS = 200
WIDE_TYPES = ("i64", "string", "double", "bool", "i32")
NAMED_DOCUMENT_BYTES = 4_500_000


def wide_idl() -> str:
    fields = "\n".join(f"  {i}: {WIDE_TYPES[(i - 1) % len(WIDE_TYPES)]} f{i}"
                       for i in range(1, WIDE_FIELDS + 1))
    return f"struct Wide {{\n{fields}\n}}\n\nstruct WideRows {{\n  1: list<Wide> rows\n}}\n"


def wide_row(row: int) -> dict:
    def value(i):
        kind = WIDE_TYPES[(i - 1) % len(WIDE_TYPES)]
        return {
            "i64": 1_700_000_000_000 + row * 1000 + i,
            "string": f"value {row}-{i}",
            "double": row + i / 1024,
            "bool": (row + i) % 3 == 0,
            "i32": row * 7 - i,
        }[kind]
    return {f"f{i}": value(i) for i in range(1, WIDE_FIELDS + 1)}


def named_document() -> tuple[list[dict], bytes]:
    """Rows of about NAMED_DOCUMENT_BYTES in all, and their document as
    thriftpy2 writes it: a 4-byte length, then the JSON text."""
    rows, size = [], 0
    while size < NAMED_DOCUMENT_BYTES:
        rows.append(wide_row(len(rows)))
        size += len(json.dumps(rows[-1])) + 2
    text = json.dumps({"metadata": {"version": 1}, "payload": {"rows": rows}}).encode()
    return rows, len(text).to_bytes(4, "big") + text


def named_ops(name: str, document: bytes) -> tuple[Op, Op] | None:
    """(decode, decode + read every field) for one library; None when it has
    no reader for the named-field form."""
    read_rows = "r = [(" + ", ".join(f"x.f{i}" for i in range(1, WIDE_FIELDS + 1)) + ",) for x in o.rows]"
    if name == "vantrel":
        import vantrel
        parser = vantrel.ThriftParser()
        parser.parse(wide_idl())
        ns = {"de": parser.get_struct("WideRows").deserialize_with_protocol,
              "P": vantrel.ProtocolType.JSON, "b": document}
        return Op("de(b, P)", ns), Op("o = de(b, P)\n" + read_rows, ns)
    if name == "thriftpy2":
        import thriftpy2
        from thriftpy2 import utils
        from thriftpy2.protocol import TJSONProtocolFactory
        with tempfile.NamedTemporaryFile("w", suffix=".thrift") as idl:
            idl.write(wide_idl())
            idl.flush()
            module = thriftpy2.load(idl.name, module_name="bench_wide_thrift")
        ns = {"de": utils.deserialize, "Cls": module.WideRows, "F": TJSONProtocolFactory(),
              "b": document}
        return Op("de(Cls(), b, F)", ns), Op("o = de(Cls(), b, F)\n" + read_rows, ns)
    if name == "msgspec":
        import msgspec
        ns = {"dec": msgspec.json.Decoder().decode, "b": document[4:]}
        read_dicts = ("r = [(" + ", ".join(f"x['f{i}']" for i in range(1, WIDE_FIELDS + 1))
                      + ",) for x in o['payload']['rows']]")
        return Op("dec(b)", ns), Op("o = dec(b)\n" + read_dicts, ns)
    return None  # thrift's TJSONProtocol has field ids only


def named_json_table(libs: dict[str, Library], pattern: re.Pattern | None,
                     repeats: int) -> dict | None:
    """Prints the table; returns the document's size and milliseconds per
    library, [decode, decode + read all]."""
    if pattern is not None and not pattern.search("WideRows de-named JSON"):
        return None
    rows, document = named_document()
    expected = [tuple(row.values()) for row in rows]
    print(f"\nDecoding a {len(document) / 1e6:.1f} MB JSON document in the named-field form "
          f"({len(rows):,} rows of a {WIDE_FIELDS}-field struct), milliseconds per document "
          f"(best of {repeats}; lower is better)\n")
    header = f"{'library':<12}{'decode':>12}{'decode + read all':>20}"
    print(header)
    print("-" * len(header))
    figures = {}
    for name, lib in libs.items():
        try:
            ops = named_ops(name, document) if lib.available else None
            if ops is None:
                print(f"{name:<12}{'-' if lib.available else 'n/a':>12}")
                continue
            decode, read = ops
            exec(read.stmt, read.ns)
            if read.ns.pop("r") != expected:
                problem(f"WideRows: {name} reads the named-field document differently")
                continue
            figures[name] = [1e3 / ops_per_second(op, 0.5, repeats) for op in ops]
        except Exception as exc:  # one broken library must not stop the run
            PROBLEMS.append(f"WideRows de-named JSON {name}: {exc!r}")
            print(f"{name:<12}{'err':>12}")
            continue
        print(f"{name:<12}{figures[name][0]:>9.1f} ms{figures[name][1]:>17.1f} ms", flush=True)
    if "vantrel" in figures and "thriftpy2" in figures:
        print(f"vantrel / thriftpy2 (decode + read all): "
              f"{figures['thriftpy2'][1] / figures['vantrel'][1]:.2f}x as fast")
    return {"bytes": len(document), "rows": len(rows), "ms": figures}


# --------------------------------------------------------------------------
# Memory: resident set size before and after many operations.

PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_KIB


def memory_growth(vantrel: Library, count: int) -> None:
    print(f"\nResident memory change over {count:,} vantrel operations "
          "(serialize + deserialize + to_dict on Ping, after a warm-up)")
    if not vantrel.available:
        print(f"  n/a: {vantrel.reason}")
        return
    s = vantrel.structs["Ping"]
    ser, de = s.serialize_with_protocol, s.deserialize_with_protocol
    data = STRUCTS["Ping"]
    for protocol in PROTOCOLS:
        P = vantrel.protocols[protocol]

        def loop(n):
            for _ in range(n):
                de(ser(data, P), P).to_dict()

        try:
            loop(max(1, count // 10))
        except Exception as exc:
            print(f"  {protocol:<8} err: {exc!r}")
            continue
        gc.collect()
        before = rss_kib()
        started = time.perf_counter()
        loop(count)
        elapsed = time.perf_counter() - started
        gc.collect()
        after = rss_kib()
        print(f"  {protocol:<8}{after - before:+8d} KiB   (RSS {after:,} KiB, {elapsed:.1f} s)",
              flush=True)


# --------------------------------------------------------------------------

def write_json(path: Path, figures: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(figures, indent=1, ensure_ascii=False) + "\n")
    print(f"\nfigures written to {path}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="shorter timing runs and 200,000 operations for memory")
    parser.add_argument("--filter", metavar="REGEX",
                        help="only rows whose 'struct workload protocol' matches, "
                             "for example 'Ping.*Binary' or 'de-two'")
    parser.add_argument("--libs", metavar="LIST",
                        help=f"comma-separated columns to time (of {', '.join(LIBRARIES)})")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--gen-dir", type=Path, default=DEFAULT_GEN_DIR,
                        help="where the Apache thrift classes were generated")
    parser.add_argument("--json", type=Path, metavar="PATH",
                        help="also write the figures measured to PATH as JSON (bench/plot.py draws them)")
    args = parser.parse_args(argv)

    target, repeats, mem_count = (0.03, 3, 200_000) if args.quick else (0.12, 5, 1_000_000)
    pattern = re.compile(args.filter, re.IGNORECASE) if args.filter else None
    wanted = set(LIBRARIES)
    if args.libs:
        wanted = {n.strip() for n in args.libs.split(",") if n.strip()}
        unknown = wanted - set(LIBRARIES)
        if unknown:
            parser.error(f"unknown libraries: {', '.join(sorted(unknown))}")

    print(f"Python {sys.version.split()[0]}; data shapes from {IDL_PATH.name}")
    all_libs = {
        "vantrel": Vantrel(),
        "thriftpy2": ThriftPy2(),
        "thrift": ApacheThrift(args.gen_dir),
        "msgspec": Msgspec(),
    }
    for lib in all_libs.values():
        state = "" if lib.available else f"   (n/a: {lib.reason})"
        print(f"  {lib.name:<10}{lib.version():<10}{state}")

    ready = {n: lib for n, lib in all_libs.items() if lib.available}
    sanity(ready)
    timed = {n: lib for n, lib in all_libs.items() if n in wanted}
    rows = run_table(timed, all_libs, pattern, target, repeats)
    reser = reser_table(all_libs["vantrel"], pattern, target, repeats) if "vantrel" in wanted else []
    named = named_json_table({n: lib for n, lib in all_libs.items() if n in wanted}, pattern, repeats)

    if NOTES:
        print()
        for text in NOTES:
            print(f"note: {text}")
    if PROBLEMS:
        print(f"\n{len(PROBLEMS)} problem(s):")
        for text in PROBLEMS:
            print(f"  {text}")

    if not args.no_memory and "vantrel" in wanted:
        memory_growth(all_libs["vantrel"], mem_count)
    if args.json:
        write_json(args.json, {
            "benchmark": "serialize", "options": sys.argv[1:] if argv is None else list(argv),
            "quick": args.quick, "python": sys.version.split()[0],
            "versions": {n: lib.version() for n, lib in all_libs.items()},
            "rows": rows, "reser": reser, "named_json": named, "notes": NOTES,
            "problems": PROBLEMS})
    return 1 if PROBLEMS else 0


if __name__ == "__main__":
    sys.exit(main())
