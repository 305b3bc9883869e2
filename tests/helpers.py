"""Small helpers shared by the tests."""

import socket
import struct

import vantrel


def h(text):
    """Bytes from hex text; blanks are ignored."""
    return bytes.fromhex(text.replace(" ", ""))


def plain(value):
    """Instances (recursively) as dicts, for comparisons."""
    if isinstance(value, vantrel.ThriftStructInstance):
        return {k: plain(v) for k, v in value.to_dict().items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


class Mutator:
    """An integer (1) whose __index__ first runs an action, such as changing the container that holds it."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


# ---------------------------------------------------------------- RPC messages


def varint(n):
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append(n & 0x7F | 0x80)
        n >>= 7


def zigzag(n):
    return (n << 1) ^ (n >> 31)


def message(protocol, name, mtype, seqid, body):
    """One whole message around an encoded body struct (JSON: the object text)."""
    raw = name.encode()
    if protocol is vantrel.ProtocolType.Binary:
        return struct.pack(">Ii", 0x80010000 | mtype, len(raw)) + raw + struct.pack(">i", seqid) + body
    if protocol is vantrel.ProtocolType.Compact:
        return bytes([0x82, mtype << 5 | 1]) + varint(zigzag(seqid)) + varint(zigzag(len(raw))) + raw + body
    return b'[1,"%s",%d,%d,%s]' % (raw, mtype, seqid, body)


def frame(data):
    return struct.pack(">i", len(data)) + data


def free_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]
