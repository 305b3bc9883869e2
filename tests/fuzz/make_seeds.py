"""Writes the seed corpora of the targets that decode structs and messages
(tests/fuzz/corpus/<target>/) from values made with vantrel itself. Run it
with the built package: .venv/bin/python tests/fuzz/make_seeds.py"""
import hashlib
import math
import socket
import struct
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).parent
sys.path.insert(0, str(HERE))

import vantrel  # noqa: E402
from fuzz_schema import ALL_TYPES, PROTOCOLS, SERVICE, parser  # noqa: E402

BINARY, COMPACT, JSON = PROTOCOLS

VALUES = [
    {"id": 1},
    {"id": -3, "flag": True, "b": -128, "small": 32767, "medium": -2**31, "large": 2**63 - 1, "real": -0.0,
     "text": "h\u00e9llo \U0001f600", "blob": b"\x00\xff", "color": 7},
    {"id": 2, "real": math.inf, "reals": [1.5, -math.inf, math.nan, 5e-324], "ints": [0, 1, -1],
     "texts": ["", "a\"b\\c\n"], "longs": [1, -2**63, 1], "names": ["x", "y"], "weights": {"w": 0.25},
     "leaf": {"n": 1, "s": "leaf"}, "leaves": {3: {"n": 3}}, "grid": [[1, 2], [], [-1]],
     "groups": {"g": [{"n": 1}, {"s": "t"}]}, "blobs": [b"", b"ab"], "flags": {1: True, 7: False},
     "nested": {5: {"k": -1}}, "bools": [True, False]},
    {"id": 4, "children": [{"id": 5, "text": "child"}, {"id": 6, "child": {"id": 7, "ints": [9]}}],
     "child": {"id": 8, "leaf": {"n": -1, "s": ""}}},
]


def save(target, data):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def struct_seeds():
    for value in VALUES:
        instance = ALL_TYPES.new_instance_from_dict(value)
        encoded = {p: ALL_TYPES.serialize_with_protocol(instance, p) for p in PROTOCOLS}
        for i, p in enumerate(PROTOCOLS):
            save("decode", bytes([i]) + encoded[p])
            for j in range(3):
                save("roundtrip", bytes([i + 3 * j]) + encoded[p])
        save("instance", bytes([0]) + encoded[BINARY])
        save("instance", bytes([1 | 3 << 1, 6, 19, 9]) + encoded[COMPACT])
        save("json", encoded[JSON])
    # The named-field form.
    save("json", b'{"payload": {"id": 1, "flag": true, "text": "x", "ints": [1, 2], "leaf": {"n": 2}}}')
    save("json", b'{"payload": {"id": 9, "weights": {"a": 1.5}, "children": [{"id": 1}], "blob": "AAE="}}')


def read_frame(sock):
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out
    (length,) = struct.unpack(">i", exactly(4))
    return exactly(length)


def rpc_seeds():
    """Calls and replies of every method, caught by a proxy between a
    vantrel client and a vantrel server."""
    for index, protocol in enumerate(PROTOCOLS):
        server = vantrel.ThriftServer(SERVICE, protocol=protocol)
        server.set_parser(parser)

        class Oops(Exception):
            def __init__(self, why, code):
                self.why, self.code = why, code

        def echo(value, n, leaves, tags):
            if n == 13:
                raise Oops("unlucky", 13)
            if n == 14:
                raise KeyError("unexpected")
            return value

        server.register_handler("echo", echo)
        server.register_handler("many", lambda ids: [{"n": i} for i in sorted(ids or ())])
        server.register_handler("note", lambda text: None)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        threading.Thread(target=server.serve, args=("127.0.0.1", port), daemon=True).start()
        time.sleep(0.3)
        listener = socket.create_server(("127.0.0.1", 0))
        calls = [("echo", {"value": v, "n": 1, "leaves": [{"n": 2}], "tags": {"a": "b"}}) for v in VALUES]
        calls += [("echo", {"value": VALUES[0], "n": 13}), ("echo", {"value": VALUES[0], "n": 14}),
                  ("many", {"ids": [3, 1, 2]}), ("many", {}), ("note", {"text": "hi"})]

        def proxy():
            for _ in calls:
                downstream, _ = listener.accept()
                with downstream, socket.create_connection(("127.0.0.1", port)) as upstream:
                    call = read_frame(downstream)
                    save("rpc", bytes([index]) + call)
                    frame = struct.pack(">i", len(call)) + call
                    save("walk", bytes([0 | index << 1, 255]) + frame + frame)
                    save("walk", bytes([1 | index << 1 | 8, 7]) + call + call)
                    upstream.sendall(frame)
                    if b"note" in call[:20]:
                        continue
                    reply = read_frame(upstream)
                    method = 1 if b"many" in reply[:20] else 0
                    save("rpc", bytes([index + 3 + 6 * method]) + reply)
                    save("walk", bytes([1 | index << 1, 0]) + reply)
                    downstream.sendall(struct.pack(">i", len(reply)) + reply)

        thread = threading.Thread(target=proxy, daemon=True)
        thread.start()
        for method, kwargs in calls:
            client = vantrel.ThriftClient(SERVICE, "127.0.0.1", listener.getsockname()[1], protocol=protocol)
            client.set_parser(parser)
            client.timeout = 5
            with client:
                try:
                    client.call(method, **kwargs)
                except Exception:
                    pass
        thread.join(5)
        listener.close()
        server.stop()


if __name__ == "__main__":
    struct_seeds()
    rpc_seeds()
    for target in ("decode", "instance", "json", "roundtrip", "rpc", "walk"):
        print(target, len(list((HERE / "corpus" / target).iterdir())))
