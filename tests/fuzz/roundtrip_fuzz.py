"""Decode in one protocol, encode in another (the first byte picks both),
decode again: the two decodes agree."""
from fuzz_schema import PROTOCOLS, decoded, read_back


def one(data):
    if not data:
        return
    instance = decoded(data[1:], PROTOCOLS[data[0] % 3])
    if instance is not None:
        read_back(instance, PROTOCOLS[data[0] // 3 % 3])
