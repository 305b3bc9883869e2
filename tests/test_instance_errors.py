"""Instances under failure: reads that raise, errors that must not be dropped, deep chains, hostile containers."""

import os
import threading

import pytest

import vantrel
from helpers import Mutator, h

IDL = """
struct P { 1: i32 x = 5, 2: i32 y }
struct Inner { 1: i32 v }
struct Outer { 1: Inner inner }
struct Weird { 1: map<list<i32>, i32> m, 2: i32 n }
struct WeirdDefault { 1: map<list<i32>, i32> m = {[1]: 2}, 2: i32 n = 3 }
struct Holder { 1: Weird w }
struct Node { 1: Node child, 2: i32 v }
struct Box { 1: list<Node> nodes }
struct Mixed { 1: binary b, 2: list<i32> l, 3: map<i32, i32> m }
"""

BIN = vantrel.ProtocolType.Binary
CMP = vantrel.ProtocolType.Compact

# Weird{m: {[1]: 7}, n: 4} in Binary
WEIRD = h("0d 0001 0f 08 00000001 08 00000001 00000001 00000007 08 0002 00000004 00")
WEIRD_DEFAULT = h("0d 0001 0f 08 00000001 08 00000001 00000001 00000002 08 0002 00000003 00")


@pytest.fixture(scope="module")
def structs():
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    return {name: parser.get_struct(name) for name in parser.list_structs()}


class Boom(Exception):
    """An error of the caller's own code: never to be dropped."""


class Raising:
    """An integer whose __index__ raises `error` once armed."""

    def __init__(self, error=Boom, armed=True):
        self.error, self.armed = error, armed

    def __index__(self):
        if self.armed:
            raise self.error("from __index__")
        return 1


def raising_qualname(error):
    """An object whose type's __qualname__ raises `error`."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                raise error("no name")
            return super().__getattribute__(name)

    return Meta("Nameless", (), {})()


# ------------------------------------------------ stored values that do not convert


# Each gives (instance with the field m, a write of what holds it, the message it came from).
def from_message(s, protocol):
    weird = s["Weird"]
    data = weird.serialize_with_protocol(weird.deserialize(WEIRD), protocol)
    inst = weird.deserialize_with_protocol(data, protocol)
    return inst, lambda: weird.serialize_with_protocol(inst, protocol), data


def from_default(s):
    inst = s["WeirdDefault"].new_instance()
    return inst, lambda: s["WeirdDefault"].serialize(inst), WEIRD_DEFAULT


def from_nested_message(s):
    data = h("0c 0001") + WEIRD + h("00")
    holder = s["Holder"].deserialize(data)
    return holder.w, lambda: s["Holder"].serialize(holder), data


@pytest.mark.parametrize(
    "make",
    [lambda s: from_message(s, BIN), lambda s: from_message(s, CMP), from_default, from_nested_message],
    ids=["binary", "compact", "default", "nested"],
)
def test_read_that_fails_raises_and_caches_nothing(structs, make):
    inst, write, original = make(structs)
    for _ in range(2):
        for read in (lambda: inst.m, inst.to_dict, lambda: repr(inst)):
            with pytest.raises(TypeError, match="unhashable"):
                read()
    assert write() == original
    assert inst.n in (3, 4)
    inst.m = {}
    assert inst.m == {}


# ------------------------------------------------ errors that are not dropped


def set_field(s, value):
    p = s["P"].new_instance()
    p.x = value
    s["P"].serialize(p)


def through_instance(s, error):
    inner = s["Inner"].new_instance()
    late = Raising(error, armed=False)
    inner.v = late
    late.armed = True
    s["Outer"].serialize(s["Outer"](inner=inner))


# Values are kept as given and converted when written: each way in, fed an
# object whose conversion raises an error that is not a conversion failure,
# lets it propagate from the write.
DROP_SITES = [
    ("keywords", lambda s, e: s["P"].serialize(s["P"](x=Raising(e)))),
    ("from_dict", lambda s, e: s["P"].serialize(s["P"].new_instance_from_dict({"x": Raising(e)}))),
    ("assignment", lambda s, e: set_field(s, Raising(e))),
    ("instance_value", through_instance),
    ("dict_typed", lambda s, e: s["Outer"].serialize(s["Outer"](inner={"v": Raising(e)}))),
    ("enum_compare", lambda s, e: vantrel.TransportType.Framed == Raising(e)),
]


@pytest.mark.parametrize("run", [run for _, run in DROP_SITES], ids=[site for site, _ in DROP_SITES])
def test_foreign_errors_propagate_from_drop_sites(structs, run):
    with pytest.raises(Boom):
        run(structs, Boom)


@pytest.mark.parametrize("run", [run for _, run in DROP_SITES[:3]], ids=[site for site, _ in DROP_SITES[:3]])
def test_keyboard_interrupt_propagates(structs, run):
    with pytest.raises(KeyboardInterrupt):
        run(structs, KeyboardInterrupt)


def test_value_that_fails_to_convert_is_kept_and_fails_the_write(structs):
    p = structs["P"](x=1)
    bad = Raising()
    p.x = bad
    assert p.x is bad
    with pytest.raises(Boom):
        structs["P"].serialize(p)
    p.x = 1
    assert structs["P"].serialize(p) == h("08 0001 00000001 00")


def test_conversion_that_writes_the_instance_raises(structs):
    p = structs["P"].new_instance()

    class Sneaky:
        def __index__(self):
            p.y = 2
            return 1

    p.x = Sneaky()
    with pytest.raises(RuntimeError, match="already in use"):
        structs["P"].serialize(p)
    assert p.y is None


def assigned(inst, name, value):
    setattr(inst, name, value)
    return getattr(inst, name) is value


def untyped():
    return vantrel.ThriftStructInstance("U", a=1)


# Ordinary conversion failures at the same sites are still dropped.
DROPPED = [
    ("keywords", lambda s: s["P"](x="not a number").x == "not a number"),
    ("from_dict", lambda s: s["P"].new_instance_from_dict({"x": 2**40}).x == 2**40),
    ("assignment_type", lambda s: assigned(s["P"].new_instance(), "x", "abc")),
    ("assignment_value", lambda s: assigned(s["P"].new_instance(), "x", Raising(ValueError))),
    ("assignment_none", lambda s: assigned(s["P"].new_instance(), "x", None)),
    ("instance_value", lambda s: s["Outer"](inner=s["Inner"](v="text")).inner.v == "text"),
    ("dict_fallbacks", lambda s: s["Outer"](inner={"v": "x", "w": {1, 2}}).inner["w"] == {1, 2}),
    ("untyped_set", lambda s: assigned(untyped(), "a", {1, 2})),
    ("untyped_list", lambda s: assigned(untyped(), "a", [300, "a"])),
    ("untyped_tuple", lambda s: assigned(untyped(), "a", (1, "a"))),
    ("untyped_overflow", lambda s: assigned(untyped(), "a", Raising(OverflowError))),
    ("qualname", lambda s: assigned(untyped(), "a", raising_qualname(AttributeError))),
    ("enum_compare", lambda s: (vantrel.TransportType.Framed == "Framed") is False),
    ("enum_compare_index", lambda s: vantrel.TransportType.Framed != Raising(TypeError)),
]


@pytest.mark.parametrize("check", [check for _, check in DROPPED], ids=[site for site, _ in DROPPED])
def test_conversion_failures_are_still_dropped(structs, check):
    assert check(structs)


def test_field_name_without_utf8_form_names_no_field():
    with pytest.raises(AttributeError, match="has no attribute"):
        setattr(untyped(), "\udcff", 1)


# ------------------------------------------------ deep chains


def test_deep_chain_of_direct_instances_is_freed():
    prev = None
    for _ in range(1_000_000):
        prev = vantrel.ThriftStructInstance("Node", child=prev)
    del prev


def test_deep_chain_of_typed_instances_is_freed(structs):
    top = cur = structs["Node"].new_instance()
    for _ in range(1_000_000):
        nxt = structs["Node"].new_instance()
        cur.child = nxt
        cur = nxt
    del top, cur, nxt


def test_stored_values_copied_from_instances_stay_within_the_nesting_limit(structs):
    # Each instance converted into the next copies the stored values it holds.
    # Unbounded, the copies would nest as deep as the chain and be freed by
    # recursion, which overflows this small stack.
    node, box = structs["Node"], structs["Box"]
    errors = []

    def run():
        try:
            prev = node.new_instance()
            for _ in range(5000):
                prev = node(child=prev)
            holder = box(nodes=[prev])
            holder.nodes.clear()  # only the stored copy holds the chain now
            del prev
            del holder
        except BaseException as error:  # reported below
            errors.append(error)

    # sanitizer builds have larger frames, for the conversions as for the release
    old = threading.stack_size((1024 if "ASAN_OPTIONS" in os.environ else 256) * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    assert not errors


# ------------------------------------------------ containers changed by their own items


def hostile_list(kind):
    items = [2, 3]
    actions = {"clear": items.clear, "shrink": items.pop, "append": lambda: items.extend([4] * 100)}
    items.insert(0, Mutator(actions[kind]))
    return items


def hostile_dict(kind):
    data = {2: 2, 3: 3}
    actions = {
        "clear": data.clear,
        "shrink": lambda: data.pop(3, None),
        "append": lambda: data.update({i: i for i in range(10, 110)}),
    }
    data[Mutator(actions[kind])] = 1
    return data


def make_hostile(field, kind):
    return hostile_dict(kind) if field == "m" else hostile_list(kind)


@pytest.mark.parametrize("kind", ["clear", "shrink", "append"])
@pytest.mark.parametrize("field", ["b", "l", "m"])
@pytest.mark.parametrize("way", ["assign", "keywords", "from_dict", "serialize"])
def test_containers_changed_by_their_items(structs, field, kind, way):
    s = structs["Mixed"]
    value = make_hostile(field, kind)
    if way == "serialize":
        if field == "b":  # converted from a copy taken before any item ran
            assert s.serialize({"b": value}) == s.serialize({"b": b"\x01\x02\x03"})
        else:  # the writer refuses a container changed under it
            with pytest.raises(RuntimeError):
                s.serialize({field: value})
        return
    if way == "assign":
        inst = s.new_instance()
        setattr(inst, field, value)
    elif way == "keywords":
        inst = s(**{field: value})
    else:
        inst = s.new_instance_from_dict({field: value})
    assert getattr(inst, field) is value
