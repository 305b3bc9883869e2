"""JSON documents of a struct, in the named-field form ({"payload": {...}})
and the protocol form. Once a document is accepted, no read may fail, and
the instance written as JSON reads back the same."""
import vantrel

from fuzz_schema import decoded, read_back

JSON = vantrel.ProtocolType.JSON


def one(data):
    instance = decoded(data, JSON)
    if instance is not None:
        read_back(instance, JSON)
