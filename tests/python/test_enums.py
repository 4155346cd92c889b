"""RelationKind and SymbolKind: exported members, strict equality, no ordering or
arithmetic, out-of-member values, pickling."""

import copy
import operator
import pickle

import pytest

import qel
from test_module import RELATIONS, SYMBOL_KINDS

ENUMS = [(qel.RelationKind, RELATIONS), (qel.SymbolKind, SYMBOL_KINDS)]


@pytest.mark.parametrize("cls, names", ENUMS)
def test_members_in_value_order_and_exported(cls, names):
    assert list(cls.__members__) == names
    for value, name in enumerate(names):
        member = getattr(cls, name)
        assert getattr(qel, name) is member
        assert cls.__members__[name] is member
        assert (member.value, int(member), operator.index(member)) == (value, value, value)
        assert member.name == name
        assert repr(member) == f"<{cls.__name__}.{name}: {value}>"
        assert str(member) == f"{cls.__name__}.{name}"
        assert hash(member) == value
        assert member.__getstate__() == value


@pytest.mark.parametrize("cls, names", ENUMS)
def test_doc_lists_members(cls, names):
    assert cls.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name in names)


def test_members_dict_is_a_new_dict_each_time():
    first = qel.RelationKind.__members__
    first.clear()
    assert len(qel.RelationKind.__members__) == 14


def test_constructed_instance_is_equal_but_distinct():
    made = qel.RelationKind(8)
    assert made == qel.RelationKind.Calls and made is not qel.RelationKind.Calls
    assert not (made != qel.Calls)
    assert made.name == "Calls"


@pytest.mark.parametrize("a, b", [
    (qel.RelationKind.Calls, 8),
    (qel.RelationKind.Inherits, qel.SymbolKind.Function),
    (qel.SymbolKind.File, 11),
    (qel.RelationKind.Calls, None),
    (qel.RelationKind.Calls, "Calls"),
])
def test_strict_equality(a, b):
    assert a != b and not (a == b)
    assert b != a and not (b == a)


def test_hash_equals_value_but_int_keys_do_not_find_members():
    table = {8: "eight"}
    assert hash(qel.Calls) == 8
    assert qel.Calls not in table
    assert {qel.Calls: 1}[qel.RelationKind(8)] == 1


@pytest.mark.parametrize("cls, value, text", [
    (qel.RelationKind, 99, "RelationKind.???"),
    (qel.RelationKind, -1, "RelationKind.???"),
    (qel.RelationKind, -2**31, "RelationKind.???"),
    (qel.RelationKind, 2**31 - 1, "RelationKind.???"),
    (qel.SymbolKind, 255, "SymbolKind.???"),
    (qel.SymbolKind, 12, "SymbolKind.Unknown"),
])
def test_values_without_or_with_members(cls, value, text):
    instance = cls(value)
    assert instance.value == value
    assert str(instance) == text
    assert repr(instance) == f"<{text}: {value}>"


@pytest.mark.parametrize("cls, value", [
    (qel.RelationKind, 2**31), (qel.RelationKind, -2**31 - 1), (qel.RelationKind, 8.0),
    (qel.RelationKind, "Calls"), (qel.RelationKind, None),
    (qel.SymbolKind, 256), (qel.SymbolKind, -1), (qel.SymbolKind, 1.0),
])
def test_constructor_refuses(cls, value):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        cls(value)


def test_constructor_accepts_keyword_value_and_index_objects():
    assert qel.RelationKind(value=9) == qel.CalledBy
    # Members convert through __index__ where an int is expected.
    assert qel.RelationKind(qel.Calls) == qel.Calls
    assert qel.SymbolKind(qel.Calls) == qel.SymbolKind(8)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge,
                                operator.or_, operator.and_, operator.xor, operator.add,
                                operator.sub, operator.mul])
def test_no_ordering_or_arithmetic(op):
    with pytest.raises(TypeError):
        op(qel.RelationKind.Calls, qel.RelationKind.CalledBy)


def test_invert_and_negation_are_undefined():
    with pytest.raises(TypeError):
        ~qel.Calls
    with pytest.raises(TypeError):
        -qel.Calls


def test_members_are_not_ints():
    assert not isinstance(qel.RelationKind.Calls, int)
    assert not isinstance(qel.SymbolKind.File, int)


@pytest.mark.parametrize("member", [qel.RelationKind.Calls, qel.SymbolKind.Interface,
                                    qel.RelationKind(99)])
def test_pickle_and_copy(member):
    for clone in (pickle.loads(pickle.dumps(member)), copy.copy(member), copy.deepcopy(member)):
        assert clone == member and clone is not member
        assert type(clone) is type(member)


def test_setstate_and_init_do_not_change_an_instance():
    assert qel.RelationKind.Calls.__setstate__(0) is None
    assert qel.RelationKind.Calls.__init__(3) is None
    assert qel.RelationKind.Calls.value == 8
    assert qel.Calls.name == "Calls"


def test_members_are_read_only_properties():
    with pytest.raises(AttributeError):
        qel.Calls.value = 3
    with pytest.raises(AttributeError):
        qel.Calls.name = "x"
    with pytest.raises(AttributeError):
        qel.Calls.extra = 1
