"""The schema the fuzz targets decode against, and what they share."""
import math
import sys
from pathlib import Path

import vantrel

# The tests' own helpers: `plain` reads every field of every struct within.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from helpers import plain as deep  # noqa: E402

parser = vantrel.ThriftParser()
parser.parse_file(str(Path(__file__).with_name("fuzz.thrift")))
ALL_TYPES = parser.get_struct("AllTypes")
SERVICE = parser.get_service("Fuzz")
PROTOCOLS = (vantrel.ProtocolType.Binary, vantrel.ProtocolType.Compact, vantrel.ProtocolType.JSON)

# What a decoder may raise for bytes it refuses; anything else is a fault.
REFUSALS = (OSError, ValueError, TypeError)


def agree(a, b):
    """Equal, with a NaN equal to a NaN (for values made plain by `deep`)."""
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(agree(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(agree(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def refused(exc):
    """Whether an exception is a decoder's refusal of its input."""
    return isinstance(exc, REFUSALS)


def refused_reply(exc):
    """Whether an exception is what a reply may raise: a refusal, a declared
    exception, or the application exception it carries."""
    return refused(exc) or type(exc) is RuntimeError or isinstance(exc, vantrel.ThriftApplicationException)


def write(instance, protocol):
    """The instance's bytes, or None when a required field is missing (the
    one refusal a decoded instance may meet when written)."""
    try:
        return ALL_TYPES.serialize_with_protocol(instance, protocol)
    except TypeError as exc:
        if str(exc) == "Required field 'id' cannot be None":
            return None
        raise


def decoded(data, protocol):
    """The instance the bytes hold, or None when the decoder refuses them."""
    try:
        return ALL_TYPES.deserialize_with_protocol(data, protocol)
    except Exception as exc:
        if refused(exc):
            return None
        raise


def read_back(instance, protocol):
    """Every field of the instance read, then the instance written in
    `protocol` and read back: the two agree."""
    first = deep(instance)
    encoded = write(instance, protocol)
    if encoded is None:
        return
    second = deep(ALL_TYPES.deserialize_with_protocol(encoded, protocol))
    if not agree(first, second):
        raise AssertionError(f"written in {protocol}, read back differently:\n{first!r}\n{second!r}")
