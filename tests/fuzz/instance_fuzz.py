"""Lazy instances. The first byte picks Binary or Compact (bit 0) and how
many of the following bytes pick fields to read first (bits 1-4); the rest
is the struct. Once the scan accepts the bytes, no read may fail, and the
instance written again reads back the same."""
import vantrel

from fuzz_schema import ALL_TYPES, decoded, read_back

PROTOCOLS = (vantrel.ProtocolType.Binary, vantrel.ProtocolType.Compact)
NAMES = [f.name for f in ALL_TYPES.fields]


def read_some(instance, picks):
    for pick in picks:
        value = getattr(instance, NAMES[pick % len(NAMES)], None)
        if isinstance(value, vantrel.ThriftStructInstance):
            read_some(value, picks[1:3])
        elif isinstance(value, list) and value and isinstance(value[0], vantrel.ThriftStructInstance):
            read_some(value[pick % len(value)], picks[1:3])


def one(data):
    if not data:
        return
    protocol = PROTOCOLS[data[0] & 1]
    count = (data[0] >> 1) & 15
    instance = decoded(data[1 + count:], protocol)
    if instance is not None:
        read_some(instance, data[1:1 + count])
        read_back(instance, protocol)
